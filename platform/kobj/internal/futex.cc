/*
 * Puts threads to sleep on shared 32-bit words, wakes them, and finds the bus page through which
 * waiters on several objects hear of a change. A time-out becomes one absolute deadline, so
 * repeated sleeps do not stretch it. Buses are looked up by run folder, mapped from their files on
 * first use and kept; where a file cannot be had, a private page marked unreliable takes its
 * place. NotifyBus must run after the state change it announces.
 */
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

#include "platform/base/admin_group.h"
#include "platform/base/state_root.h"
#include "platform/kobj/internal/fault_guard.h"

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
    // Both parts are below one second, so one carry is enough: 10.7 s plus 1500 ms gives 11 s and
    // 1,200,000,000 ns, which becomes 12.2 s.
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

// Makes a bus file under name: sized and with its mode before anybody can see it.
int MakeBusFile(int dir_fd, const char* name, mode_t mode) {
    const int fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const bool ready =
        ::ftruncate(fd, static_cast<off_t>(::getpagesize())) == 0 &&
        (::geteuid() != 0 || ::fchown(fd, 0, platform::AdministratorsGroup()) == 0) &&
        ::fchmod(fd, mode) == 0;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // linkat never replaces an existing name, so when two processes race, the loser gets EEXIST
    // and MapBusFile goes round again to open the winner's file.
    if (!ready || ::linkat(AT_FDCWD, self.c_str(), dir_fd, name, AT_SYMLINK_FOLLOW) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Decides whether a file found under the name may serve as the bus. The size check keeps both
// words of the page inside the file. The users' bus may have any owner but must be readable and
// writable by all; the main bus must belong to the folder's owner.
bool BusFileTrusted(const struct stat& st, const struct stat& folder, bool users) {
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(BusPage))) return false;
    if (users) return (st.st_mode & 0666) == 0666;
    return st.st_uid == folder.st_uid && (st.st_mode & S_IWOTH) == 0 &&
           ((st.st_mode & S_IWGRP) == 0 || st.st_gid == platform::AdministratorsGroup());
}

// Maps the bus file of the kobj folder; nullptr when it cannot be had.
BusPage* MapBusFile(const std::string& dir, bool users) {
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return nullptr;
    struct stat folder {};
    const char* name = users ? "bus.users" : "bus";
    const mode_t mode = users ? 0666 : (::geteuid() == 0 ? 0664 : 0644);
    int fd = -1;
    if (::fstat(dir_fd, &folder) == 0) {
        // A planted file met by root takes two rounds: the first unlinks it, the second gets
        // ENOENT and makes a new one. The limit of four ends the loop if others keep changing the
        // name.
        for (int round = 0; round < 4 && fd < 0; ++round) {
            fd = ::openat(dir_fd, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0 && BusFileTrusted(st, folder, users)) break;
            if (fd >= 0) {
                // Planted or damaged: root puts its own in its place.
                ::close(fd);
                fd = -1;
                if (::geteuid() != 0 || ::unlinkat(dir_fd, name, 0) != 0) break;
                continue;
            }
            if (errno != ENOENT) break;
            // The owner's bus is made only by the folder's owner.
            if (!users && folder.st_uid != ::geteuid()) break;
            fd = MakeBusFile(dir_fd, name, mode);
            if (fd < 0 && errno != EEXIST) break;
        }
    }
    ::close(dir_fd);
    if (fd < 0) return nullptr;
    void* page = ::mmap(nullptr, sizeof(BusPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    struct stat st {};
    // A failed fstat counts as shrinkable. Mode 0664 has group write, so a main bus made by root
    // is guarded too.
    const bool guard = ::fstat(fd, &st) != 0 || ShrinkableByOthers(st);
    ::close(fd);
    if (page == MAP_FAILED) return nullptr;
    if (guard && GuardRange(page, sizeof(BusPage)) == 0) {
        ::munmap(page, sizeof(BusPage));
        return nullptr;
    }
    return static_cast<BusPage*>(page);
}

struct RunBuses {
    Bus main;
    Bus users;
    uid_t owner = 0;  // of the kobj folder
};

// An empty dir gives a private page without trying a file. That page is never freed, because
// pointers to the bus are handed out.
Bus MakeBus(const std::string& dir, bool users) {
    Bus bus;
    bus.page = dir.empty() ? nullptr : MapBusFile(dir, users);
    bus.reliable = bus.page != nullptr;
    if (bus.page == nullptr) bus.page = new BusPage{0, 0};
    return bus;
}

// The buses of the run folder in force. Without a kobj folder (no named object can exist yet),
// private pages stand in, and the run folder is looked at again next time.
RunBuses& BusesOfRunFolder() {
    static std::mutex lock;  // guards buses
    // Map nodes do not move on insertion, so bus pointers handed out earlier stay valid when
    // another run folder is added.
    static std::map<std::string, RunBuses>* const buses = new std::map<std::string, RunBuses>();
    static RunBuses* const standing_in =
        new RunBuses{MakeBus(std::string(), false), MakeBus(std::string(), true), ::geteuid()};
    const std::string dir = platform::CurrentStatePaths().run_dir + "/kobj";
    std::lock_guard<std::mutex> guard(lock);
    auto it = buses->find(dir);
    if (it != buses->end()) return it->second;
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return *standing_in;
    RunBuses made;
    made.owner = folder.st_uid;
    made.main = MakeBus(dir, false);
    made.users = MakeBus(dir, true);
    return buses->emplace(dir, made).first->second;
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
    // FUTEX_WAIT_BITSET takes an absolute time, where plain FUTEX_WAIT takes a relative one, so a
    // retry after EINTR can reuse the same deadline.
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
        // The exchange succeeds only while the value is still -1, so a ForceWaitFallback call made
        // meanwhile wins over the environment.
        g_forced.compare_exchange_strong(expected, forced);
        forced = g_forced.load();
    }
    return forced == 0 && !g_waitv_refused.load(std::memory_order_relaxed);
}

void NoteWaitvRefused() { g_waitv_refused.store(true); }

void ForceWaitFallback(bool forced) { g_forced.store(forced ? 1 : 0); }

Bus* MainBus() { return &BusesOfRunFolder().main; }

Bus* UsersBus() { return &BusesOfRunFolder().users; }

Bus* BusOf(uid_t owner, gid_t group, mode_t mode) {
    RunBuses& buses = BusesOfRunFolder();
    // In a folder owned by root, a root file of mode 0644 gets the main bus and one of mode 0666
    // the users' bus.
    const bool owners = owner == buses.owner && (mode & S_IWOTH) == 0 &&
                        ((mode & S_IWGRP) == 0 || group == platform::AdministratorsGroup());
    return owners ? &buses.main : &buses.users;
}

// The lost count covers the whole process and does not say which range went, so a single lost
// range makes every bus unreliable.
bool BusUnreliable(const Bus* bus) { return !bus->reliable || LostRanges() != 0; }

void NotifyBus(Bus* bus) {
    // Orders the caller's state change before the read of waiters. Without it, a waiter could
    // count itself and still see the old state while this side reads 0, and no wake-up would come.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    BusPage* page = bus->page;
    if (Atomic(page->waiters).load() == 0) return;
    // seq changes before the wake, so a waiter that read the old value but is not asleep yet gets
    // EAGAIN instead of missing the wake-up.
    Atomic(page->seq).fetch_add(1);
    FutexWake(&page->seq, INT_MAX);
}

}  // namespace nfx::kobj::internal
