#include "platform/kobj/objects.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/kobj/internal/futex.h"
#include "platform/kobj/internal/object_file.h"

namespace nfx::kobj {

using platform::Status;

namespace internal {

enum class CoreKind { kEvent, kSemaphore, kMutex, kReadiness, kThread };  // int, as declared

struct ObjectCore {
    CoreKind kind = CoreKind::kEvent;
    bool manual_reset = false;
    std::uint32_t max_count = 0;
    std::uint32_t access = kAllAccess;
    ObjectState* state = nullptr;  // in the backing file's page, or in local
    std::unique_ptr<ObjectState> local;
    bool named = false;
    BackingFile file;
    internal::Bus* bus = nullptr;
    // Readiness objects: the descriptor and whether the watcher has it. Threads: the body's result.
    int ready_fd = -1;
    std::atomic<bool> watched{false};
    std::atomic<std::uint32_t> exit_code{0};

    ObjectCore() = default;
    ObjectCore(const ObjectCore&) = delete;
    ObjectCore& operator=(const ObjectCore&) = delete;
    ~ObjectCore() {
        if (named) CloseBackingFile(file);
        if (ready_fd >= 0) ::close(ready_fd);
    }
};

}  // namespace internal

namespace {

using internal::Atomic;
using internal::CoreKind;
using internal::FutexWake;
using internal::ObjectCore;
using internal::ObjectState;
using internal::ObjectType;

constexpr std::uint32_t kFutexWaiters = 0x80000000u;
constexpr std::uint32_t kFutexOwnerDied = 0x40000000u;
constexpr std::uint32_t kFutexTidMask = 0x3FFFFFFFu;
// How often a wait on a bus re-checks a mutex that another thread owns, or objects whose bus
// cannot be relied on (see objects.h).
constexpr std::uint32_t kFallbackMutexSliceMs = 50;
// Above this many objects a wait sleeps on their common bus rather than on every object's word:
// futex_waitv looks up every word's page and file at each sleep, which costs far more than the
// spurious wake-ups of a bus.
constexpr std::size_t kMaxWaitvObjects = 4;
// A process killed between changing a shared object's state and waking its waiters leaves them
// asleep on a signalled object: a wait on shared objects looks again at least this often.
constexpr std::uint32_t kLostWakeupSliceMs = 1000;

static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0,
              "the robust mutex's futex word must open the record");

std::uint32_t* FutexWord(ObjectCore& core) {
    if (core.kind == CoreKind::kMutex) return reinterpret_cast<std::uint32_t*>(&core.state->mutex);
    return &core.state->state;
}

std::uint32_t ThisThreadTid() { return static_cast<std::uint32_t>(::gettid()); }

// Handles that may only read an object (a manual-reset event opened to synchronise) cannot count
// themselves as waiters, so only mutexes, whose waiters always write, skip the wake-up when nobody
// is counted.
bool CountsWaiters(const ObjectCore& core) { return !core.named || core.file.writable; }

void WakeAll(ObjectCore& core) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (core.kind != CoreKind::kMutex || Atomic(core.state->waiters).load() != 0) {
        FutexWake(FutexWord(core), INT_MAX);
    }
    internal::NotifyBus(core.bus);
}

// Two handles of one named object map it at different addresses; the file tells them apart.
struct Identity {
    dev_t dev;
    ino_t ino;
    const void* state;
    bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const ObjectCore& core) {
    if (core.named) return Identity{core.file.dev, core.file.ino, nullptr};
    return Identity{0, 0, core.state};
}

// ---- mutex ownership of this thread ----

// The mutexes this thread owns, each with its recursion depth. The handle's core stays alive
// while owned, so the robust mutex stays mapped while it is on the C library's robust list. When
// the thread ends still owning some, they are abandoned: marked and released for the next waiter.
class OwnedMutexes {
public:
    ~OwnedMutexes() {
        for (Entry& entry : entries_) {
            if (entry.pid != ::getpid()) continue;  // inherited through fork: not ours
            Atomic(entry.core->state->abandoned).store(1);
            for (std::uint32_t i = 0; i < entry.depth; ++i) {
                pthread_mutex_unlock(&entry.core->state->mutex);
            }
            WakeAll(*entry.core);
        }
    }
    void Acquired(const std::shared_ptr<ObjectCore>& core) {
        for (Entry& entry : entries_) {
            if (IdentityOf(*entry.core) == IdentityOf(*core)) {
                ++entry.depth;
                return;
            }
        }
        entries_.push_back(Entry{core, 1, ::getpid()});
    }
    // The core of a handle to the same mutex that this thread owns, if any.
    std::shared_ptr<ObjectCore> Find(const ObjectCore& core) const {
        for (const Entry& entry : entries_) {
            if (IdentityOf(*entry.core) == IdentityOf(core)) return entry.core;
        }
        return nullptr;
    }
    void Released(const ObjectCore& core) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (IdentityOf(*it->core) == IdentityOf(core)) {
                if (--it->depth == 0) entries_.erase(it);
                return;
            }
        }
    }

private:
    struct Entry {
        std::shared_ptr<ObjectCore> core;
        std::uint32_t depth;
        pid_t pid;
    };
    std::vector<Entry> entries_;
};

OwnedMutexes& ThisThreadMutexes() {
    thread_local OwnedMutexes owned;
    return owned;
}

// ---- taking one object ----

enum class Taken { kNo, kSignalled, kAbandoned };

bool IsConsuming(const ObjectCore& core) {
    return core.kind == CoreKind::kSemaphore || core.kind == CoreKind::kMutex ||
           (core.kind == CoreKind::kEvent && !core.manual_reset);
}

Taken TakeMutex(const std::shared_ptr<ObjectCore>& core) {
    const int rc = pthread_mutex_trylock(&core->state->mutex);
    Taken taken = Taken::kNo;
    if (rc == 0) {
        taken = Taken::kSignalled;
    } else if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&core->state->mutex);
        taken = Taken::kAbandoned;
    } else {
        return Taken::kNo;
    }
    if (Atomic(core->state->abandoned).exchange(0) != 0) taken = Taken::kAbandoned;
    // Waiters sleeping on the word need the waiters bit, so that the kernel wakes them when this
    // thread dies owning the mutex.
    if (Atomic(core->state->waiters).load() != 0) Atomic(*FutexWord(*core)).fetch_or(kFutexWaiters);
    ThisThreadMutexes().Acquired(core);
    return taken;
}

Taken TryTake(const std::shared_ptr<ObjectCore>& core) {
    std::atomic_ref<std::uint32_t> word(core->state->state);
    switch (core->kind) {
        case CoreKind::kEvent:
        case CoreKind::kReadiness:
        case CoreKind::kThread:
            if (core->kind != CoreKind::kEvent || core->manual_reset) {
                return word.load() != 0 ? Taken::kSignalled : Taken::kNo;
            }
            {
                // A plain load first: a wait over many objects must not take every object's cache
                // line exclusive only to find it reset. Any value but 0 is set: a word that a user
                // who may write the file filled with another value (set writes only 1) is taken
                // and reset like a set one, not left neither taken nor slept on (SleepValue sleeps
                // only on 0), which would spin the waiter until its time-out.
                std::uint32_t value = word.load(std::memory_order_relaxed);
                if (value == 0) return Taken::kNo;
                return word.compare_exchange_strong(value, 0) ? Taken::kSignalled : Taken::kNo;
            }
        case CoreKind::kSemaphore: {
            // A count above the maximum was written by a user who may write the file, never by a
            // release: it counts as the maximum, so the waiters take at most that many.
            std::uint32_t count = word.load();
            while (count > 0) {
                if (word.compare_exchange_weak(count, std::min(count, core->max_count) - 1)) {
                    return Taken::kSignalled;
                }
            }
            return Taken::kNo;
        }
        case CoreKind::kMutex:
            return TakeMutex(core);
    }
    return Taken::kNo;
}

bool IsSignalled(const ObjectCore& core) {
    return Atomic(core.state->state).load() != 0;  // non-consuming kinds only
}

Status ReleaseMutex(ObjectCore& core) {
    const int rc = pthread_mutex_unlock(&core.state->mutex);
    if (rc != 0) return platform::kErrorNotOwner;
    ThisThreadMutexes().Released(core);
    WakeAll(core);
    return platform::kSuccess;
}

void Untake(ObjectCore& core, Taken taken) {
    switch (core.kind) {
        case CoreKind::kEvent:
            Atomic(core.state->state).store(1);
            WakeAll(core);
            break;
        case CoreKind::kSemaphore: {
            // Gives back what this wait took. A release that came in meanwhile was checked against
            // the lowered count; the count never passes the maximum.
            std::atomic_ref<std::uint32_t> word(core.state->state);
            std::uint32_t count = word.load();
            while (count < core.max_count && !word.compare_exchange_weak(count, count + 1)) {
            }
            WakeAll(core);
            break;
        }
        case CoreKind::kMutex:
            if (taken == Taken::kAbandoned) Atomic(core.state->abandoned).store(1);
            (void)ReleaseMutex(core);
            break;
        default:
            break;
    }
}

// The value to sleep on, or nullopt when the object can be taken now. For a mutex owned by
// another thread, sets the waiters bit so that its release, and the kernel at its owner's death,
// wake the word.
std::optional<std::uint32_t> SleepValue(ObjectCore& core) {
    std::atomic_ref<std::uint32_t> word(*FutexWord(core));
    std::uint32_t value = word.load();
    if (core.kind != CoreKind::kMutex) {
        if (value != 0) return std::nullopt;
        return value;
    }
    for (;;) {
        const std::uint32_t owner = value & kFutexTidMask;
        if (owner == 0 || owner == ThisThreadTid()) return std::nullopt;
        if ((value & kFutexWaiters) != 0) return value;
        if (word.compare_exchange_weak(value, value | kFutexWaiters)) return value | kFutexWaiters;
    }
}

bool HeldByOtherThread(ObjectCore& core) {
    if (core.kind != CoreKind::kMutex) return false;
    const std::uint32_t owner = Atomic(*FutexWord(core)).load() & kFutexTidMask;
    return owner != 0 && owner != ThisThreadTid();
}

// A waiter that leaves without taking a mutex may have had the one wake-up the kernel gives at an
// owner's death; it passes it on.
void PassOnMutexWakeups(std::span<const std::shared_ptr<ObjectCore>> cores) {
    for (const auto& core : cores) {
        if (core->kind != CoreKind::kMutex) continue;
        const std::uint32_t value = Atomic(*FutexWord(*core)).load();
        if ((value & kFutexTidMask) == 0 && (value & kFutexOwnerDied) != 0 &&
            Atomic(core->state->waiters).load() != 0) {
            FutexWake(FutexWord(*core), INT_MAX);
        }
    }
}

// ---- descriptor readiness ----

// Turns the readiness of watched descriptors into set events. One epoll thread per process, started
// on first use; it owns its epoll set and stops when the watcher is destroyed at exit.
class ReadinessWatcher {
public:
    static ReadinessWatcher& Instance() {
        static ReadinessWatcher watcher;
        return watcher;
    }
    ~ReadinessWatcher() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_fd_, &one, sizeof one);
            thread_.join();
        }
        if (epoll_fd_ >= 0) ::close(epoll_fd_);
        if (stop_fd_ >= 0) ::close(stop_fd_);
    }
    void Watch(const std::shared_ptr<ObjectCore>& core) {
        std::lock_guard<std::mutex> guard(lock_);
        if (epoll_fd_ < 0) {
            epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
            stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
            epoll_event stop{};
            stop.events = EPOLLIN;
            stop.data.u64 = 0;
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &stop);
            thread_ = std::thread([this] { Run(); });
        }
        const std::uint64_t id = ++last_id_;
        watched_[id] = core;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = id;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, core->ready_fd, &event) != 0) {
            watched_.erase(id);
            core->watched.store(false);
        }
    }

private:
    ReadinessWatcher() = default;
    void Run() {
        epoll_event events[16];
        for (;;) {
            const int n = ::epoll_wait(epoll_fd_, events, 16, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            for (int i = 0; i < n; ++i) {
                // epoll_event is packed: copy the id out rather than bind to it.
                const std::uint64_t id = events[i].data.u64;
                if (id == 0) return;
                std::shared_ptr<ObjectCore> core;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    auto it = watched_.find(id);
                    if (it == watched_.end()) continue;
                    core = it->second.lock();
                    watched_.erase(it);
                }
                if (!core) continue;
                ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, core->ready_fd, nullptr);
                Atomic(core->state->state).store(1);
                WakeAll(*core);
            }
        }
    }

    std::mutex lock_;  // guards watched_, last_id_ and the start of the thread
    std::map<std::uint64_t, std::weak_ptr<ObjectCore>> watched_;
    std::uint64_t last_id_ = 0;
    int epoll_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
};

// Makes a readiness object follow its descriptor.
void ArmReadiness(const std::shared_ptr<ObjectCore>& core) {
    if (Atomic(core->state->state).load() != 0) return;
    pollfd pfd{core->ready_fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) == 1) {
        Atomic(core->state->state).store(1);
        return;
    }
    if (!core->watched.exchange(true)) ReadinessWatcher::Instance().Watch(core);
}

// ---- the wait ----

WaitResult Failed(Status error) { return WaitResult{WaitStatus::kFailed, 0, error}; }

std::optional<WaitResult> TryOnce(std::span<const std::shared_ptr<ObjectCore>> cores,
                                  bool wait_all) {
    if (!wait_all) {
        for (std::size_t i = 0; i < cores.size(); ++i) {
            const Taken taken = TryTake(cores[i]);
            if (taken == Taken::kSignalled) return WaitResult{WaitStatus::kSignalled, i, 0};
            if (taken == Taken::kAbandoned) return WaitResult{WaitStatus::kAbandoned, i, 0};
        }
        return std::nullopt;
    }
    std::vector<Taken> taken(cores.size(), Taken::kNo);
    bool all = true;
    for (std::size_t i = 0; i < cores.size() && all; ++i) {
        if (!IsConsuming(*cores[i])) continue;
        taken[i] = TryTake(cores[i]);
        all = taken[i] != Taken::kNo;
    }
    // The objects a wait does not change are checked last, with everything else already held, so
    // that all were signalled at this one instant.
    for (std::size_t i = 0; i < cores.size() && all; ++i) {
        if (!IsConsuming(*cores[i])) all = IsSignalled(*cores[i]);
    }
    if (!all) {
        for (std::size_t i = cores.size(); i-- > 0;) {
            if (taken[i] != Taken::kNo) Untake(*cores[i], taken[i]);
        }
        return std::nullopt;
    }
    for (std::size_t i = 0; i < cores.size(); ++i) {
        if (taken[i] == Taken::kAbandoned) return WaitResult{WaitStatus::kAbandoned, i, 0};
    }
    return WaitResult{WaitStatus::kSignalled, 0, 0};
}

// Sleeps on the objects themselves (one futex, or futex_waitv over all). False when the kernel
// refused futex_waitv.
bool SleepOnObjects(std::span<const std::shared_ptr<ObjectCore>> cores,
                    const internal::Deadline& deadline) {
    std::vector<internal::WaitvEntry> entries;
    entries.reserve(cores.size());
    std::size_t registered = 0;
    bool ready = false;
    for (const auto& core : cores) {
        if (CountsWaiters(*core)) Atomic(core->state->waiters).fetch_add(1);
        ++registered;
        const auto value = SleepValue(*core);
        if (!value) {
            ready = true;
            break;
        }
        entries.push_back(internal::WaitvEntry{FutexWord(*core), *value});
    }
    bool refused = false;
    if (!ready) {
        const bool shared =
            std::any_of(cores.begin(), cores.end(), [](const auto& core) { return core->named; });
        const internal::Deadline until =
            shared ? internal::EarlierOf(deadline, kLostWakeupSliceMs) : deadline;
        if (entries.size() == 1) {
            internal::FutexWait(entries[0].word, entries[0].expected, until);
        } else {
            refused = internal::FutexWaitv(entries, until) == -ENOSYS;
        }
    }
    for (std::size_t i = 0; i < registered; ++i) {
        if (CountsWaiters(*cores[i])) Atomic(cores[i]->state->waiters).fetch_sub(1);
    }
    return !refused;
}

// Sleeps on the wake-up bus until any object on it changes.
std::optional<WaitResult> SleepOnBus(std::span<const std::shared_ptr<ObjectCore>> cores,
                                     bool wait_all, const internal::Deadline& deadline) {
    internal::BusPage* bus = cores[0]->bus->page;
    bool recheck = internal::BusUnreliable(cores[0]->bus);
    for (const auto& core : cores) {
        recheck = recheck || core->bus != cores[0]->bus || HeldByOtherThread(*core);
    }
    Atomic(bus->waiters).fetch_add(1);
    const std::uint32_t seq = Atomic(bus->seq).load();
    std::optional<WaitResult> result = TryOnce(cores, wait_all);
    if (!result) {
        internal::FutexWait(
            &bus->seq, seq,
            internal::EarlierOf(deadline, recheck ? kFallbackMutexSliceMs : kLostWakeupSliceMs));
    }
    Atomic(bus->waiters).fetch_sub(1);
    return result;
}

// True when a wait on many objects sleeps better on their bus: they share one that is reliable,
// and none is a mutex (whose owner's death the kernel announces on the mutex's word alone).
bool BusPays(std::span<const std::shared_ptr<ObjectCore>> cores) {
    if (cores.size() <= kMaxWaitvObjects || internal::BusUnreliable(cores[0]->bus)) return false;
    for (const auto& core : cores) {
        if (core->bus != cores[0]->bus || core->kind == CoreKind::kMutex) return false;
    }
    return true;
}

WaitResult WaitOn(std::span<const std::shared_ptr<ObjectCore>> cores, bool wait_all,
                  std::uint32_t timeout_ms) {
    const std::uint32_t scaled = platform::ScaleTimeout(timeout_ms);
    const internal::Deadline deadline = internal::DeadlineAfter(scaled);
    for (const auto& core : cores) {
        if (core->kind == CoreKind::kReadiness) ArmReadiness(core);
    }
    for (;;) {
        std::optional<WaitResult> result = TryOnce(cores, wait_all);
        if (!result && scaled != 0 && !internal::DeadlinePassed(deadline)) {
            if (cores.size() == 1 || (internal::UseWaitv() && !BusPays(cores))) {
                if (!SleepOnObjects(cores, deadline)) internal::NoteWaitvRefused();
            } else {
                result = SleepOnBus(cores, wait_all, deadline);
            }
            if (!result) {
                PassOnMutexWakeups(cores);
                continue;
            }
        }
        if (!result) result = WaitResult{WaitStatus::kTimeout, 0, 0};
        PassOnMutexWakeups(cores);
        return *result;
    }
}

// ---- making handles ----

std::shared_ptr<ObjectCore> MakeLocalCore(CoreKind kind) {
    auto core = std::make_shared<ObjectCore>();
    core->kind = kind;
    core->local = std::make_unique<ObjectState>();
    core->state = core->local.get();
    core->bus = internal::MainBus();
    return core;
}

ObjectType TypeOf(CoreKind kind) {
    switch (kind) {
        case CoreKind::kSemaphore:
            return ObjectType::kSemaphore;
        case CoreKind::kMutex:
            return ObjectType::kMutex;
        default:
            return ObjectType::kEvent;
    }
}

// Opens or creates (params given) a named object of kind and fills core. Results as
// OpenBackingFile.
Status OpenNamed(std::string_view name, CoreKind kind, const internal::CreateParams* params,
                 std::uint32_t access, std::shared_ptr<ObjectCore>& out) {
    bool want_write = (access & (kModifyState | kMapWrite)) != 0;
    for (;;) {
        auto core = std::make_shared<ObjectCore>();
        const Status status =
            internal::OpenBackingFile(name, TypeOf(kind), params, want_write, core->file);
        if (status != platform::kSuccess && status != platform::kErrorAlreadyExists) return status;
        core->named = true;
        core->kind = kind;
        core->manual_reset = (core->file.header.flags & internal::kFlagManualReset) != 0;
        const bool consuming = kind != CoreKind::kEvent || !core->manual_reset;
        if (!core->file.writable && consuming && (access & kSynchronize) != 0) {
            // A wait on this object changes it: the handle must be able to write the file,
            // though it gets no right to set or release.
            want_write = true;
            continue;
        }
        core->max_count = core->file.header.max_count;
        core->access = params != nullptr ? static_cast<std::uint32_t>(kAllAccess) : access;
        core->state = reinterpret_cast<ObjectState*>(static_cast<char*>(core->file.page) +
                                                     internal::kStateOffset);
        core->bus = internal::BusOf(core->file.owner, core->file.group, core->file.mode);
        out = std::move(core);
        return status;
    }
}

}  // namespace

// ---- WaitResult, Waitable ----

std::uint32_t WaitResult::Code() const {
    switch (status) {
        case WaitStatus::kSignalled:
            return kWaitObject0 + static_cast<std::uint32_t>(index);
        case WaitStatus::kAbandoned:
            return kWaitAbandoned0 + static_cast<std::uint32_t>(index);
        case WaitStatus::kTimeout:
            return kWaitTimeoutCode;
        case WaitStatus::kFailed:
            break;
    }
    return kWaitFailedCode;
}

Waitable::Waitable() = default;
Waitable::~Waitable() = default;
Waitable::Waitable(Waitable&&) noexcept = default;
Waitable& Waitable::operator=(Waitable&&) noexcept = default;
Waitable::Waitable(std::shared_ptr<internal::ObjectCore> core) : core_(std::move(core)) {}

void Waitable::Close() { core_.reset(); }

Status Waitable::AttachNamed(std::string_view name, CoreKind kind,
                             const internal::CreateParams* params, std::uint32_t access,
                             Waitable& out) {
    std::shared_ptr<ObjectCore> core;
    const Status status = OpenNamed(name, kind, params, access, core);
    if (status == platform::kSuccess || status == platform::kErrorAlreadyExists) {
        out.core_ = std::move(core);
    }
    return status;
}

WaitResult Waitable::Wait(std::uint32_t timeout_ms) {
    Waitable* self = this;
    return WaitForMultiple(std::span<Waitable* const>(&self, 1), false, timeout_ms);
}

bool Waitable::WaitFor(std::uint32_t timeout_ms) {
    const WaitResult result = Wait(timeout_ms);
    return result.status == WaitStatus::kSignalled || result.status == WaitStatus::kAbandoned;
}

WaitResult WaitForMultiple(std::span<Waitable* const> objects, bool wait_all,
                           std::uint32_t timeout_ms) {
    if (objects.empty() || objects.size() > kMaxWaitObjects) {
        return Failed(platform::kErrorInvalidParameter);
    }
    std::vector<std::shared_ptr<ObjectCore>> cores;
    cores.reserve(objects.size());
    for (Waitable* object : objects) {
        if (object == nullptr || !object->core_) return Failed(platform::kErrorInvalidHandle);
        if ((object->core_->access & kSynchronize) == 0) {
            return Failed(platform::kErrorAccessDenied);
        }
        cores.push_back(object->core_);
    }
    if (wait_all) {
        for (std::size_t i = 0; i < cores.size(); ++i) {
            for (std::size_t j = i + 1; j < cores.size(); ++j) {
                if (IdentityOf(*cores[i]) == IdentityOf(*cores[j])) {
                    return Failed(platform::kErrorInvalidParameter);
                }
            }
        }
    }
    return WaitOn(cores, wait_all, timeout_ms);
}

WaitResult WaitForMultiple(std::initializer_list<Waitable*> objects, bool wait_all,
                           std::uint32_t timeout_ms) {
    return WaitForMultiple(std::span<Waitable* const>(objects.begin(), objects.size()), wait_all,
                           timeout_ms);
}

void ForceWaitFallback(bool forced) { internal::ForceWaitFallback(forced); }

bool WaitvInUse() { return internal::UseWaitv(); }

// ---- Event ----

Status Event::Create(std::string_view name, bool manual_reset, bool initially_set,
                     const ObjectSecurity* security, Event& out) {
    std::shared_ptr<ObjectCore> core;
    Status status = platform::kSuccess;
    if (name.empty()) {
        core = MakeLocalCore(CoreKind::kEvent);
        core->manual_reset = manual_reset;
        core->state->state = initially_set ? 1 : 0;
    } else {
        internal::CreateParams params;
        params.type = ObjectType::kEvent;
        params.flags = manual_reset ? internal::kFlagManualReset : 0;
        params.initial_state = initially_set ? 1 : 0;
        if (security != nullptr) params.security = *security;
        return AttachNamed(name, CoreKind::kEvent, &params, kAllAccess, out);
    }
    out.core_ = std::move(core);
    return status;
}

Status Event::Open(std::string_view name, std::uint32_t access, Event& out) {
    if (name.empty()) return platform::kErrorInvalidParameter;
    return AttachNamed(name, CoreKind::kEvent, nullptr, access, out);
}

Status Event::Set() {
    if (!core_) return platform::kErrorInvalidHandle;
    if ((core_->access & kModifyState) == 0) return platform::kErrorAccessDenied;
    Atomic(core_->state->state).store(1);
    WakeAll(*core_);
    return platform::kSuccess;
}

Status Event::Reset() {
    if (!core_) return platform::kErrorInvalidHandle;
    if ((core_->access & kModifyState) == 0) return platform::kErrorAccessDenied;
    Atomic(core_->state->state).store(0);
    return platform::kSuccess;
}

bool Event::IsManualReset() const { return core_ && core_->manual_reset; }

// ---- Semaphore ----

Status Semaphore::Create(std::string_view name, std::uint32_t initial, std::uint32_t maximum,
                         const ObjectSecurity* security, Semaphore& out) {
    if (maximum == 0 || maximum > internal::kMaxSemaphoreCount || initial > maximum) {
        return platform::kErrorInvalidParameter;
    }
    std::shared_ptr<ObjectCore> core;
    Status status = platform::kSuccess;
    if (name.empty()) {
        core = MakeLocalCore(CoreKind::kSemaphore);
        core->max_count = maximum;
        core->state->state = initial;
    } else {
        internal::CreateParams params;
        params.type = ObjectType::kSemaphore;
        params.max_count = maximum;
        params.initial_state = initial;
        if (security != nullptr) params.security = *security;
        return AttachNamed(name, CoreKind::kSemaphore, &params, kAllAccess, out);
    }
    out.core_ = std::move(core);
    return status;
}

Status Semaphore::Open(std::string_view name, std::uint32_t access, Semaphore& out) {
    if (name.empty()) return platform::kErrorInvalidParameter;
    return AttachNamed(name, CoreKind::kSemaphore, nullptr, access, out);
}

Status Semaphore::Release(std::uint32_t count, std::uint32_t* previous) {
    if (!core_) return platform::kErrorInvalidHandle;
    if ((core_->access & kModifyState) == 0) return platform::kErrorAccessDenied;
    if (count == 0) return platform::kErrorInvalidParameter;
    std::atomic_ref<std::uint32_t> word(core_->state->state);
    std::uint32_t value = word.load();
    do {
        if (count > core_->max_count || value > core_->max_count - count) {
            return platform::kErrorTooManyPosts;
        }
    } while (!word.compare_exchange_weak(value, value + count));
    if (previous != nullptr) *previous = value;
    WakeAll(*core_);
    return platform::kSuccess;
}

// ---- Mutex ----

Status Mutex::Create(std::string_view name, bool initially_owned, const ObjectSecurity* security,
                     Mutex& out) {
    std::shared_ptr<ObjectCore> core;
    Status status = platform::kSuccess;
    if (name.empty()) {
        core = MakeLocalCore(CoreKind::kMutex);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        const int rc = pthread_mutex_init(&core->state->mutex, &attr);
        pthread_mutexattr_destroy(&attr);
        if (rc != 0) return platform::StatusFromErrno(rc);
        if (initially_owned) (void)TakeMutex(core);
    } else {
        internal::CreateParams params;
        params.type = ObjectType::kMutex;
        params.initial_owner = initially_owned;
        if (security != nullptr) params.security = *security;
        status = AttachNamed(name, CoreKind::kMutex, &params, kAllAccess, out);
        if (status == platform::kSuccess && initially_owned) {
            // Locked while the file was still unnamed; from here it is this thread's to track.
            ThisThreadMutexes().Acquired(out.core_);
        }
        return status;
    }
    out.core_ = std::move(core);
    return status;
}

Status Mutex::Open(std::string_view name, std::uint32_t access, Mutex& out) {
    if (name.empty()) return platform::kErrorInvalidParameter;
    return AttachNamed(name, CoreKind::kMutex, nullptr, access, out);
}

Status Mutex::Release() {
    if (!core_) return platform::kErrorInvalidHandle;
    // The owning thread's own handle core keeps the mapping that the robust list points into.
    std::shared_ptr<ObjectCore> owned = ThisThreadMutexes().Find(*core_);
    if (!owned) return platform::kErrorNotOwner;
    return ReleaseMutex(*owned);
}

// ---- objects set by a descriptor's readiness ----

void Waitable::AttachReadiness(int descriptor, Waitable& out) {
    std::shared_ptr<ObjectCore> core;
    try {
        core = MakeLocalCore(CoreKind::kReadiness);
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    core->manual_reset = true;
    core->ready_fd = descriptor;
    core->access = kSynchronize;
    out.core_ = std::move(core);
}

bool Waitable::ReadinessSeen() const {
    if (!core_) return true;
    ArmReadiness(core_);
    return Atomic(core_->state->state).load() != 0;
}

// ---- Thread ----

Thread::~Thread() { LetGo(); }

void Thread::LetGo() {
    if (!thread_.joinable()) return;
    std::uint32_t code = 0;
    if (ExitCode(code)) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        LetGo();
        thread_ = std::move(other.thread_);
        Waitable::operator=(std::move(other));
    }
    return *this;
}

Status Thread::Start(std::function<std::uint32_t()> body, Thread& out) {
    auto core = MakeLocalCore(CoreKind::kThread);
    core->manual_reset = true;
    core->access = kSynchronize;
    Thread thread;
    try {
        thread.thread_ = std::thread([core, body = std::move(body)] {
            std::uint32_t code = 0xFFFFFFFFu;
            try {
                code = body();
            } catch (...) {
            }
            core->exit_code.store(code);
            Atomic(core->state->state).store(1);
            WakeAll(*core);
        });
    } catch (const std::system_error&) {
        return platform::kErrorNotEnoughMemory;
    }
    thread.core_ = std::move(core);
    out = std::move(thread);
    return platform::kSuccess;
}

bool Thread::ExitCode(std::uint32_t& out) const {
    if (!core_ || Atomic(core_->state->state).load() == 0) return false;
    out = core_->exit_code.load();
    return true;
}

}  // namespace nfx::kobj
