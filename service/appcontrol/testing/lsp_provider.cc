// A layered provider for the tests of the Windows 9x path, loaded by the service as
// "<Windows folder>/system/nfxlsp.dll". It keeps an event queue, answers the service's messages
// through ProcessMessage, and holds each reported operation until the service sets one of the
// two event handles it made for it (eventfds of the process, handle_events.h) or the verdict
// time-out passes. Its name, path and digest fields come from the reporter, as the provider
// fills them itself.
//
// The queue signal (the service's semaphore) is the test's: NfxTestLspSetSignal installs it, on
// the module instance the service loads (the test opens the same file first). Its state is the
// module's globals: the provider's entry points are plain C functions with no instance pointer.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "protocol/appcontrol/app_messages.h"

namespace {

std::mutex g_lock;  // guards everything below
std::deque<DriverMessage> g_queue;
bool g_open = false;
std::uint32_t g_mask = 0;
std::uint32_t g_options = 0;
std::uint32_t g_timeout_ms = 60000;
void (*g_signal)() = nullptr;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void NfxTestLspSetSignal(void (*signal)()) {
    std::lock_guard lock(g_lock);
    g_signal = signal;
}

__attribute__((visibility("default"))) std::uint32_t NfxTestLspOptions() {
    std::lock_guard lock(g_lock);
    return g_open ? g_options : 0;
}

__attribute__((visibility("default"))) int ProcessMessage(DriverMessage* message) {
    if (message == nullptr) return 87;
    if (std::strncmp(message->tag, NFX_DEFAULT_MESSAGE_TAG, NFX_MESSAGE_TAG) != 0) return 9;
    std::lock_guard lock(g_lock);
    switch (message->type) {
        case MSG_INIT_EVENT_QUEUE:
            if (message->mask == 0) return 87;
            g_open = true;
            g_mask = message->mask;
            return 0;
        case MSG_DEINIT_EVENT_QUEUE:
            g_open = false;
            for (const DriverMessage& queued : g_queue) {  // still-queued events go on as allowed
                const std::uint64_t one = 1;
                if (queued.allowHandle != 0) {
                    (void)!write(static_cast<int>(queued.allowHandle), &one, sizeof one);
                    close(static_cast<int>(queued.allowHandle));
                }
                if (queued.blockHandle != 0) close(static_cast<int>(queued.blockHandle));
            }
            g_queue.clear();
            return 0;
        case MSG_GET_NEXT_EVENT:
            if (g_queue.empty()) return 1;
            *message = g_queue.front();
            g_queue.pop_front();
            return 0;
        case MSG_PRE_NOTIFY_TIMEOUT:
            g_timeout_ms = message->value;
            return 0;
        case MSG_TDI_OPTIONS:
            g_options = message->value;
            return 0;
        default:
            return 1;
    }
}

// Reports one operation (name, text, digest and the rest filled by the caller). A pre-operation
// event while the queue is open is held: 1 when the service allowed it, 0 when it blocked it or
// its time-out passed while the options deny on time-out. Other events are queued and give 1.
__attribute__((visibility("default"))) int NfxTestLspReport(const DriverMessage* event) {
    DriverMessage queued = *event;
    int allow = -1, block = -1;
    std::uint32_t timeout_ms = 0;
    bool deny_on_timeout = false;
    void (*signal)() = nullptr;
    {
        std::lock_guard lock(g_lock);
        if (!g_open || (queued.flags & g_mask & ~0x80000000u) == 0) return 1;
        queued.allowHandle = queued.blockHandle = 0;
        if (queued.flags & 0x80000000u) {
            const int allow_handle = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            const int block_handle = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            // The service closes its handles after its verdict; the provider waits on its own.
            allow = allow_handle >= 0 ? dup(allow_handle) : -1;
            block = block_handle >= 0 ? dup(block_handle) : -1;
            if (allow < 0 || block < 0) {
                for (int fd : {allow_handle, block_handle, allow, block}) {
                    if (fd >= 0) close(fd);
                }
                return 1;
            }
            queued.allowHandle = static_cast<std::uint32_t>(allow_handle);
            queued.blockHandle = static_cast<std::uint32_t>(block_handle);
            timeout_ms = g_timeout_ms;
            deny_on_timeout = (g_options & 0x01) != 0;
        }
        g_queue.push_back(queued);
        signal = g_signal;
    }
    if (signal != nullptr) signal();
    if (allow < 0) return 1;
    pollfd fds[2] = {{allow, POLLIN, 0}, {block, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(timeout_ms));
    const bool allowed = ready > 0
                             ? (fds[0].revents & POLLIN) != 0 && (fds[1].revents & POLLIN) == 0
                             : !deny_on_timeout;
    close(allow);
    close(block);
    return allowed ? 1 : 0;
}

}  // extern "C"
