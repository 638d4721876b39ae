// A scripted stand-in for the service's side of the notifier's alert share, run as a separate
// process by the tests. It opens the share the notifier made and runs its arguments in order:
//   alert:<code>:<direction>:<address>        writes an alert into the ring (the service's writer)
//   request:<pid>:<connection>:<host>:<ms>    queues a trust request due in ms milliseconds
//   responses:<n>                             takes answers until n came (20 s at most), printing
//                                             "response <pid> <connection> <decision> <host>"
//   configure                                 creates the service's configure event, so that the
//                                             service counts as running while this process lives
//   wait:<ms>                                 stays that long (the service's lifetime in a script)
// It prints "ready" once the share is open and "done" at the end.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/object_names.h"
#include "common/shared_memory.h"
#include "platform/base/clock.h"
#include "platform/kobj/objects.h"
#include "protocol/reports/alert_share.h"
#include "protocol/reports/report_lines.h"
#include "protocol/service/named_objects.h"

namespace {

using namespace nfx;

// Empty parts are kept, so "request:5:7::100" gives five parts with an empty host. There is no way
// to escape a colon: an address that contains one yields extra parts and fails the count check in
// main. The result has at least one part, which lets main read parts[0] unchecked.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        // For the last part colon is npos, and substr stops at the end of the text.
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

// The text must start with a decimal number: std::stoul throws otherwise, and no caller here
// catches it.
std::uint32_t Number(const std::string& text) {
    return static_cast<std::uint32_t>(std::stoul(text));
}

}  // namespace

// The exit code tells a test what stopped the script: 2 for objects that could not be opened or
// created and for a bad argument, 3 for a queue mutex not obtained within 5 seconds, 0 after the
// last argument.
int main(int argc, char** argv) {
    // The notifier makes its objects at its first tick: they are waited for (20 s at most).
    common::SharedMemoryView share;
    kobj::Mutex request_mutex, response_mutex;
    kobj::Event request_event, response_event;
    const auto all = kobj::kAllAccess;
    const auto open_all = [&] {
        // A share opened by an earlier try is kept. The four named objects are opened again on
        // each try, and the chain stops at the first one that does not exist yet.
        if (share.view() == nullptr) {
            share.Open(common::GlobalObjectName(appcontrol::kAlertShareName),
                       appcontrol::kAlertShareSize);
        }
        return share.view() != nullptr &&
               kobj::Mutex::Open(common::GlobalObjectName(appcontrol::kRequestMutexName), all,
                                 request_mutex) == 0 &&
               kobj::Mutex::Open(common::GlobalObjectName(appcontrol::kResponseMutexName), all,
                                 response_mutex) == 0 &&
               kobj::Event::Open(common::GlobalObjectName(appcontrol::kRequestEventName), all,
                                 request_event) == 0 &&
               kobj::Event::Open(common::GlobalObjectName(appcontrol::kResponseEventName), all,
                                 response_event) == 0;
    };
    const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(20'000);
    // The first try comes before any sleep, so objects that already exist cost no delay. Later
    // tries are 50 ms apart.
    bool opened = open_all();
    while (!opened && platform::TickCount64() < deadline) {
        ::usleep(50'000);
        opened = open_all();
    }
    if (!opened) {
        std::puts("error open");
        return 2;
    }
    const std::span<std::byte> bytes(static_cast<std::byte*>(share.view()),
                                     appcontrol::kAlertShareSize);
    std::puts("ready");
    // Standard output to a pipe is buffered, so without the flush a parent waiting for "ready"
    // might not see it until much later.
    std::fflush(stdout);

    // Declared outside the loop so that the event outlives its own argument and is still held
    // while later ones, such as a wait, run.
    kobj::Event configure_event;
    for (int i = 1; i < argc; ++i) {
        const auto parts = Split(argv[i]);
        if (parts[0] == "configure") {
            if (kobj::Event::Create(common::GlobalObjectName(engine::kConfigureEventName), false,
                                    false, nullptr, configure_event) > 183) {
                std::puts("error configure");
                return 2;
            }
        } else if (parts[0] == "wait" && parts.size() == 2) {
            // No code here sets this event, so the wait ends by its timeout and serves as a sleep.
            kobj::Event never;
            (void)kobj::Event::Create("", true, false, nullptr, never);
            (void)never.WaitFor(Number(parts[1]));
        } else if (parts[0] == "alert" && parts.size() == 4) {
            host::AlertSlot slot;
            std::memset(&slot, 0, sizeof slot);
            // The code keeps only its low 8 bits: 256 would be written as 0.
            slot.code = static_cast<std::uint8_t>(Number(parts[1]));
            slot.direction = Number(parts[2]);
            slot.tick = platform::TickCount();
            host::SetField(slot.address, parts[3]);
            (void)host::WriteRingSlot(bytes, slot);
        } else if (parts[0] == "request" && parts.size() == 5) {
            TrustRequest request;
            std::memset(&request, 0, sizeof request);
            host::SetField(request.name, "client");
            host::SetField(request.path, "/usr/bin/client");
            host::SetField(request.host, parts[3]);
            request.pid = Number(parts[1]);
            request.connectionId = Number(parts[2]);
            request.reason = appcontrol::kReasonProgram;
            // The deadline is a point on the tick clock, not a length: now plus the script's
            // milliseconds.
            request.deadline = platform::TickCount() + Number(parts[4]);
            // The mutex is held from reading the count to writing it back, since another process
            // changes the same queue.
            if (!request_mutex.WaitFor(5000)) return 3;
            const std::uint32_t count =
                appcontrol::ReadQueueCount(bytes, appcontrol::kShareRequestCount);
            // The count is also the index of the first free place: with 2 requests queued, the new
            // one goes to index 2. It is copied in before the count is raised, so the count does
            // not cover an entry that is still unwritten. The event is set after the mutex is
            // released, so a woken reader need not wait for this process.
            std::memcpy(bytes.data() + appcontrol::kShareRequests + count * sizeof request,
                        &request, sizeof request);
            const std::uint32_t next = count + 1;
            std::memcpy(bytes.data() + appcontrol::kShareRequestCount, &next, sizeof next);
            (void)request_mutex.Release();
            (void)request_event.Set();
        } else if (parts[0] == "responses" && parts.size() == 2) {
            std::uint32_t wanted = Number(parts[1]);
            const std::uint64_t end = platform::TickCount64() + 20'000;
            // The result of the event wait is ignored: the queue is looked at after every wait of
            // up to 200 ms, so answers queued before this argument began are found too. Running
            // out of time is no error, and the script goes on, so a test has to count the printed
            // lines.
            while (wanted > 0 && platform::TickCount64() < end) {
                (void)response_event.WaitFor(200);
                if (!response_mutex.WaitFor(5000)) return 3;
                std::uint32_t count =
                    appcontrol::ReadQueueCount(bytes, appcontrol::kShareResponseCount);
                // Answers are taken from the end, so with 3 queued the order is index 2, 1, 0.
                // When enough have come the rest stay in place, and the count written back after
                // each one leaves them for a later "responses" argument.
                while (count > 0 && wanted > 0) {
                    --count;
                    --wanted;
                    TrustResponse response;
                    std::memcpy(
                        &response,
                        bytes.data() + appcontrol::kShareResponses + count * sizeof response,
                        sizeof response);
                    std::memcpy(bytes.data() + appcontrol::kShareResponseCount, &count,
                                sizeof count);
                    // Copied out so that printf gets plain 32-bit values to match its %u.
                    const std::uint32_t pid = response.pid, connection = response.connectionId,
                                        decision = response.decision;
                    // The string copy supplies the terminating null that %s needs and a view does
                    // not promise.
                    std::printf("response %u %u %u %s\n", pid, connection, decision,
                                std::string(host::FieldView(response.host)).c_str());
                }
                (void)response_mutex.Release();
                std::fflush(stdout);
            }
        } else {
            // Also reached by a known word with the wrong number of parts, such as "alert:1:0".
            std::printf("error argument %s\n", argv[i]);
            return 2;
        }
    }
    std::puts("done");
    return 0;
}
