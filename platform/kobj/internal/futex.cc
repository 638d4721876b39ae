#include "platform/kobj/internal/futex.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/state_root.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace nfx::kobj::internal {
namespace {

constexpr long kNanosPerSecond = 1'000'000'000L;

timespec Now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec AddMilliseconds(timespec t, std::uint32_t ms) {
    t.tv_sec += static_cast<time_t>(ms / 1000u);
    t.tv_nsec += static_cast<long>(ms % 1000u) * 1'000'000L;
    if (t.tv_nsec >= kNanosPerSecond) {
        t.tv_sec += 1;
        t.tv_nsec -= kNanosPerSecond;
    }
    return t;
}

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The kernel's own record of one futex_waitv entry (struct futex_waitv).
struct KernelWaitv {
    std::uint64_t val;
    std::uint64_t uaddr;
    std::uint32_t flags;
    std::uint32_t reserved;
};
static_assert(sizeof(KernelWaitv) == 24);
constexpr std::uint32_t kFutex2SizeU32 = 2;
constexpr std::size_t kWaitvMax = 128;

std::atomic<bool> g_waitv_refused{false};
std::atomic<int> g_forced{-1};  // -1: read the environment on first use

BusPage* MapSharedBus(const std::string& run_dir) {
    const std::string dir = run_dir + "/kobj";
    const std::string path = dir + "/bus";
    // The folder and the bus are everybody's: set their modes past the umask.
    if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
        ::fchmod(fd, 0666);
    } else {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) return nullptr;
    struct stat st {};
    void* page = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_size < static_cast<off_t>(sizeof(BusPage)) &&
            ::ftruncate(fd, static_cast<off_t>(::getpagesize())) != 0) {
            ::close(fd);
            return nullptr;
        }
        page = ::mmap(nullptr, sizeof(BusPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    return page == MAP_FAILED ? nullptr : static_cast<BusPage*>(page);
}

}  // namespace

Deadline DeadlineAfter(std::uint32_t timeout_ms) {
    if (timeout_ms == 0xFFFFFFFFu) return std::nullopt;
    return AddMilliseconds(Now(), timeout_ms);
}

bool DeadlinePassed(const Deadline& deadline) { return deadline && !Before(Now(), *deadline); }

Deadline EarlierOf(const Deadline& deadline, std::uint32_t slice_ms) {
    const timespec slice_end = AddMilliseconds(Now(), slice_ms);
    if (!deadline || Before(slice_end, *deadline)) return slice_end;
    return deadline;
}

int FutexWait(std::uint32_t* word, std::uint32_t expected, const Deadline& deadline) {
    const timespec* abs = deadline ? &*deadline : nullptr;
    const long rc = ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, abs, nullptr,
                              FUTEX_BITSET_MATCH_ANY);
    return rc == 0 ? 0 : errno;
}

void FutexWake(std::uint32_t* word, int count) {
    ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

int FutexWaitv(std::span<const WaitvEntry> entries, const Deadline& deadline) {
    if (entries.size() > kWaitvMax) return -EINVAL;
    KernelWaitv waitv[kWaitvMax];
    for (std::size_t i = 0; i < entries.size(); ++i) {
        waitv[i] =
            KernelWaitv{entries[i].expected, reinterpret_cast<std::uintptr_t>(entries[i].word),
                        kFutex2SizeU32, 0};
    }
    const timespec* abs = deadline ? &*deadline : nullptr;
    const long rc = ::syscall(SYS_futex_waitv, waitv, static_cast<unsigned>(entries.size()), 0u,
                              abs, CLOCK_MONOTONIC);
    return rc >= 0 ? static_cast<int>(rc) : -errno;
}

bool UseWaitv() {
    int forced = g_forced.load(std::memory_order_relaxed);
    if (forced < 0) {
        const char* setting = std::getenv("NFX_KOBJ_NO_WAITV");
        forced = (setting != nullptr && std::strcmp(setting, "1") == 0) ? 1 : 0;
        int expected = -1;
        g_forced.compare_exchange_strong(expected, forced);
        forced = g_forced.load();
    }
    return forced == 0 && !g_waitv_refused.load(std::memory_order_relaxed);
}

void NoteWaitvRefused() { g_waitv_refused.store(true); }

void ForceWaitFallback(bool forced) { g_forced.store(forced ? 1 : 0); }

BusPage* CurrentBus() {
    static std::mutex lock;  // guards buses
    static std::map<std::string, BusPage*>* const buses = new std::map<std::string, BusPage*>();
    const std::string run_dir = platform::CurrentStatePaths().run_dir;
    std::lock_guard<std::mutex> guard(lock);
    BusPage*& page = (*buses)[run_dir];
    if (page == nullptr) {
        page = MapSharedBus(run_dir);
        if (page == nullptr) page = new BusPage{0, 0};
    }
    return page;
}

void NotifyBus(BusPage* bus) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (Atomic(bus->waiters).load() == 0) return;
    Atomic(bus->seq).fetch_add(1);
    FutexWake(&bus->seq, INT_MAX);
}

}  // namespace nfx::kobj::internal
