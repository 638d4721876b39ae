#include "platform/kobj/internal/fault_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace nfx::kobj::internal {
namespace {

constexpr std::size_t kMaxRanges = 4096;

// Read by the signal handler without a lock: a slot is published by storing its length after its
// start, and withdrawn by clearing its start.
struct Range {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> length{0};
};

Range g_ranges[kMaxRanges];
std::atomic<std::size_t> g_used{0};  // slots ever used (the handler scans these)
std::atomic<std::uint64_t> g_lost{0};
std::mutex g_lock;  // guards slot allocation and g_previous while (re)installing
struct sigaction g_previous {};

void PassOn(int signal_number, siginfo_t* info, void* context) {
    const struct sigaction previous = g_previous;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal_number, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
        previous.sa_handler != nullptr) {
        previous.sa_handler(signal_number);
        return;
    }
    // The default action: the faulting instruction runs again and the fault ends the process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(signal_number, &dfl, nullptr);
    if (info->si_code <= 0) ::raise(signal_number);  // sent, not a fault: deliver it again
}

void OnBusError(int signal_number, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::size_t used = g_used.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < used; ++i) {
        const std::uintptr_t start = g_ranges[i].start.load(std::memory_order_acquire);
        const std::size_t length = g_ranges[i].length.load(std::memory_order_acquire);
        if (start == 0 || address < start || address - start >= length) continue;
        void* replaced = ::mmap(reinterpret_cast<void*>(start), length, PROT_READ | PROT_WRITE,
                                MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (replaced != MAP_FAILED) {
            g_lost.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        break;
    }
    PassOn(signal_number, info, context);
}

// With g_lock held: makes OnBusError the SIGBUS handler, keeping whichever handler it replaces.
void InstallLocked() {
    struct sigaction current {};
    if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnBusError) return;
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    ::sigemptyset(&action.sa_mask);
    g_previous = current;
    ::sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

GuardId GuardRange(void* start, std::size_t length) {
    std::lock_guard<std::mutex> guard(g_lock);
    InstallLocked();
    const std::size_t used = g_used.load(std::memory_order_relaxed);
    std::size_t slot = used;
    for (std::size_t i = 0; i < used; ++i) {
        if (g_ranges[i].start.load(std::memory_order_relaxed) == 0) {
            slot = i;
            break;
        }
    }
    if (slot == kMaxRanges) return 0;
    g_ranges[slot].length.store(length, std::memory_order_release);
    g_ranges[slot].start.store(reinterpret_cast<std::uintptr_t>(start), std::memory_order_release);
    if (slot == used) g_used.store(used + 1, std::memory_order_release);
    return static_cast<GuardId>(slot + 1);
}

void UnguardRange(GuardId id) {
    if (id == 0 || id > kMaxRanges) return;
    std::lock_guard<std::mutex> guard(g_lock);
    g_ranges[id - 1].start.store(0, std::memory_order_release);
}

bool ShrinkableByOthers(const struct stat& file) {
    return file.st_uid != ::geteuid() || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::uint64_t LostRanges() { return g_lost.load(std::memory_order_relaxed); }

}  // namespace nfx::kobj::internal
