#include "service/host/stores/dfl_stores.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/case_fold.h"
#include "platform/base/clock.h"
#include "platform/base/paths.h"
#include "platform/base/profile.h"
#include "platform/kobj/objects.h"

namespace nfx::host {

// The lock and events are made by the first manager and kept for the process's life, so that a
// late user never waits on an object that is being destroyed; later managers reset their states.
struct DflStore {
    std::string_view name;
    std::string path;  // written by the manager before acquirers can reach the store
    // Replaced only while nobody else can use it: by the manager's reopen (the ready event is
    // reset, and the only holder waits for it) and by the holder's ReopenDflStore.
    std::unique_ptr<storage::StorageFile> file;
    kobj::Semaphore lock;  // one count, so that another thread than the acquirer may give it back
    kobj::Event ready;     // manual-reset; reset from a rotation until the manager has reopened
    kobj::Event refresh;   // auto-reset; asks the manager to reopen the store
};

namespace {

// A stopping manager reports a store still held after each 30 s and leaves it after four minutes.
constexpr std::uint32_t kCloseReportMs = 30'000;
constexpr int kCloseRounds = 8;

enum StoreIndex : std::size_t { kConfig, kReports, kRecords, kTrace, kStoreCount };

// The manager's refresh events in the order of its wait, after the stop event.
constexpr StoreIndex kRefreshOrder[] = {kTrace, kConfig, kReports, kRecords};

class DflManager {
public:
    DflManager() {
        stores_[kConfig].name = kConfigStoreName;
        stores_[kReports].name = kReportsStoreName;
        stores_[kRecords].name = kRecordsStoreName;
        stores_[kTrace].name = kTraceStoreName;
    }

    DflSetupResult Start(std::string_view folder, DflLogHooks hooks);
    void Stop();
    DflStore* Acquire(std::string_view file);
    // See WaitForDflObject.
    bool WaitServing(kobj::Waitable& object);
    // Opens the store's file again (see ReopenDflStore); false when it could not.
    bool OpenStoreFile(DflStore& store);

private:
    DflStore* Find(std::string_view file);
    std::uint32_t ThreadMain();
    DflSetupResult SetUp();
    void CloseStores();
    void Refresh(DflStore& store);
    void CommitPending();
    void LogNotices();
    [[gnu::format(printf, 4, 5)]] void Log(std::string_view level, int line, const char* format,
                                           ...);
    void EndLog();

    std::array<DflStore, kStoreCount> stores_;
    std::atomic<std::thread::id> manager_thread_{};
    // True while no manager serves the stores: acquirers get none.
    std::atomic<bool> stopping_{true};
    std::mutex control_;  // guards the members below; held by Start and Stop
    std::string folder_;
    // Written by Start while no manager thread runs; read by the manager thread and, for the
    // event hook, by holders reopening a store (under hooks_mutex_).
    DflLogHooks hooks_;
    std::mutex hooks_mutex_;
    std::mutex notices_mutex_;  // guards notices_
    // Notices of stores moved aside, for the service log. Kept until the manager thread writes
    // them: the opener may hold the trace store or wait for a reopen, and cannot log itself.
    std::vector<std::string> notices_;
    kobj::Event stop_event_;
    kobj::Event started_event_;
    kobj::Thread thread_;
};

DflManager& Manager() {
    // Never destroyed: threads may still log while the process exits.
    static DflManager* const manager = new DflManager;
    return *manager;
}

// Makes an unnamed event once and sets or resets it for a new manager; false when it cannot.
bool PrepareEvent(kobj::Event& event, bool manual_reset, bool set) {
    if (!event.IsValid() && kobj::Event::Create("", manual_reset, set, nullptr, event) != 0) {
        return false;
    }
    return (set ? event.Set() : event.Reset()) == 0;
}

}  // namespace

bool DflManager::OpenStoreFile(DflStore& store) {
    store.file.reset();  // commits
    auto file = std::make_unique<storage::StorageFile>();
    if (file->Open(store.path, false) != 0) return false;
    if (!file->moved_aside().empty()) {
        char text[768];
        std::snprintf(text, sizeof text,
                      "The unreadable store %s was moved aside to %s; a new empty store takes its "
                      "place",
                      store.path.c_str(), file->moved_aside().c_str());
        if (platform::CurrentPlatformProfile().platform_id == platform::PlatformId::kNt) {
            std::function<void(std::string_view)> event;
            {
                std::lock_guard lock(hooks_mutex_);
                event = hooks_.event;
            }
            if (event) event(text);
        }
        std::lock_guard lock(notices_mutex_);
        notices_.emplace_back(text);
    }
    store.file = std::move(file);
    return true;
}

// Writes the notices kept by OpenStoreFile. On the manager thread, holding no store (or on the
// starting thread after a failed set-up, when the log's end has sent its records elsewhere).
void DflManager::LogNotices() {
    std::vector<std::string> notices;
    {
        std::lock_guard lock(notices_mutex_);
        notices.swap(notices_);
    }
    if (!hooks_.write) return;
    for (const std::string& notice : notices)
        hooks_.write("E", __FILE__, __LINE__, "NfxDflMgr", notice);
}

void DflManager::Log(std::string_view level, int line, const char* format, ...) {
    if (!hooks_.write) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    hooks_.write(level, __FILE__, line, "NfxDflMgr", text);
}

void DflManager::EndLog() {
    if (hooks_.end) hooks_.end();
}

// The manager's answer to a refresh request. A failure leaves the store absent until the next
// reopen; the store is ready either way.
void DflManager::Refresh(DflStore& store) {
    (void)OpenStoreFile(store);
    (void)store.ready.Set();
}

DflStore* DflManager::Find(std::string_view file) {
    for (DflStore& store : stores_) {
        if (platform::EqualsNoCase(store.name, file)) return &store;
    }
    return nullptr;
}

DflSetupResult DflManager::Start(std::string_view folder, DflLogHooks hooks) {
    std::lock_guard lock(control_);
    if (thread_.IsValid()) return DflSetupResult::kThread;
    folder_ = platform::WithTrailingSlash(folder);
    {
        std::lock_guard hooks_lock(hooks_mutex_);
        hooks_ = std::move(hooks);
    }
    if (!PrepareEvent(stop_event_, false, false) || !PrepareEvent(started_event_, false, false)) {
        EndLog();
        return DflSetupResult::kThread;
    }
    kobj::Thread thread;
    if (kobj::Thread::Start([this] { return ThreadMain(); }, thread) != 0) {
        EndLog();
        return DflSetupResult::kThread;
    }
    const kobj::WaitResult r =
        kobj::WaitForMultiple({&started_event_, &thread}, false, platform::kInfinite);
    if (r.status == kobj::WaitStatus::kSignalled && r.index == 0) {
        thread_ = std::move(thread);
        return DflSetupResult::kStarted;
    }
    (void)thread.WaitFor(platform::kInfinite);
    // The records kept for the log go to the error log now: no log will take them.
    EndLog();
    LogNotices();
    std::uint32_t code = static_cast<std::uint32_t>(DflSetupResult::kThread);
    (void)thread.ExitCode(code);
    return static_cast<DflSetupResult>(code);
}

void DflManager::Stop() {
    std::lock_guard lock(control_);
    if (!thread_.IsValid()) return;
    (void)stop_event_.Set();
    // The thread's own waits are bounded (CloseStores).
    (void)thread_.WaitFor(platform::kInfinite);
    thread_ = kobj::Thread();
}

DflSetupResult DflManager::SetUp() {
    for (std::size_t i = 0; i < kStoreCount; ++i) {
        stores_[i].path = folder_ + std::string(stores_[i].name);
        if (!OpenStoreFile(stores_[i])) {
            CloseStores();
            return static_cast<DflSetupResult>(i + 1);
        }
    }
    for (DflStore& store : stores_) {
        if (!store.lock.IsValid() && kobj::Semaphore::Create("", 1, 1, nullptr, store.lock) != 0) {
            CloseStores();
            return DflSetupResult::kStoreLocks;
        }
    }
    static constexpr const char* kReadyFailures[] = {
        "Failed to create configuration storage ready event",
        "Failed to create reports storage ready event",
        "Failed to create recording storage ready event",
        "Failed to create debug trace storage ready event"};
    static constexpr const char* kRefreshFailures[] = {
        "Failed to create configuration storage refresh event",
        "Failed to create reports storage refresh event",
        "Failed to create recording storage refresh event",
        "Failed to create debug trace storage refresh event"};
    for (std::size_t i = 0; i < kStoreCount; ++i) {
        if (!PrepareEvent(stores_[i].ready, true, true)) {
            Log("E", __LINE__, "%s", kReadyFailures[i]);
            CloseStores();
            return DflSetupResult::kReadyEvents;
        }
    }
    for (std::size_t i = 0; i < kStoreCount; ++i) {
        if (!PrepareEvent(stores_[i].refresh, false, false)) {
            Log("E", __LINE__, "%s", kRefreshFailures[i]);
            CloseStores();
            return DflSetupResult::kRefreshEvents;
        }
    }
    stopping_.store(false);
    if (hooks_.start && !hooks_.start(folder_)) {
        CloseStores();
        return DflSetupResult::kServiceLog;
    }
    LogNotices();
    return DflSetupResult::kStarted;
}

std::uint32_t DflManager::ThreadMain() {
    manager_thread_.store(std::this_thread::get_id());
    const DflSetupResult setup = SetUp();
    if (setup != DflSetupResult::kStarted) {
        manager_thread_.store(std::thread::id());
        return static_cast<std::uint32_t>(setup);
    }
    (void)started_event_.Set();
    Log("I", __LINE__, "DFL thread created (0x%08x)", platform::CurrentThreadId());
    for (;;) {
        const kobj::WaitResult r = kobj::WaitForMultiple(
            {&stop_event_, &stores_[kRefreshOrder[0]].refresh, &stores_[kRefreshOrder[1]].refresh,
             &stores_[kRefreshOrder[2]].refresh, &stores_[kRefreshOrder[3]].refresh},
            false, kPendingCommitRetryMs);
        if (r.status == kobj::WaitStatus::kTimeout) {
            CommitPending();
            continue;
        }
        if (r.status != kobj::WaitStatus::kSignalled || r.index == 0) break;
        Refresh(stores_[kRefreshOrder[r.index - 1]]);
        LogNotices();
    }
    LogNotices();
    Log("I", __LINE__, "DFL thread terminated");
    EndLog();
    CloseStores();
    manager_thread_.store(std::thread::id());
    return 0;
}

// Commits the changes a failed commit left pending in each store that nobody holds and that is
// not waiting for a reopen. On the manager thread.
void DflManager::CommitPending() {
    for (DflStore& store : stores_) {
        if (!store.lock.IsValid() || store.lock.Wait(0).status != kobj::WaitStatus::kSignalled) {
            continue;
        }
        if (store.file && store.ready.Wait(0).status == kobj::WaitStatus::kSignalled) {
            (void)store.file->Commit();
        }
        (void)store.lock.Release();
    }
}

void DflManager::CloseStores() {
    stopping_.store(true);
    // A reopen that was asked for will not come: acquirers waiting for it go on with the store
    // they find, and give it back.
    for (DflStore& store : stores_) {
        if (store.ready.IsValid()) (void)store.ready.Set();
    }
    for (DflStore& store : stores_) {
        if (!store.lock.IsValid()) {
            store.file.reset();
            continue;
        }
        bool taken = false;
        for (int round = 1; round <= kCloseRounds && !taken; ++round) {
            taken = store.lock.WaitFor(kCloseReportMs);
            if (!taken) {
                char text[128];
                std::snprintf(text, sizeof text, "The %.*s store is still in use (%d s)",
                              static_cast<int>(store.name.size()), store.name.data(), round * 30);
                if (hooks_.error) hooks_.error("E", __FILE__, __LINE__, "NfxDflMgr", text);
            }
        }
        if (!taken) continue;  // left to its holder, never closed
        store.file.reset();
        (void)store.lock.Release();
    }
}

bool DflManager::WaitServing(kobj::Waitable& object) {
    if (std::this_thread::get_id() != manager_thread_.load()) {
        return object.WaitFor(platform::kInfinite);
    }
    for (;;) {
        const kobj::WaitResult r = kobj::WaitForMultiple(
            {&object, &stores_[kRefreshOrder[0]].refresh, &stores_[kRefreshOrder[1]].refresh,
             &stores_[kRefreshOrder[2]].refresh, &stores_[kRefreshOrder[3]].refresh},
            false, platform::kInfinite);
        if (r.status == kobj::WaitStatus::kFailed || r.status == kobj::WaitStatus::kTimeout) {
            return false;
        }
        if (r.index == 0) return true;
        Refresh(stores_[kRefreshOrder[r.index - 1]]);
    }
}

DflStore* DflManager::Acquire(std::string_view file) {
    DflStore* store = Find(file);
    if (store == nullptr || stopping_.load()) return nullptr;
    if (!WaitServing(store->lock)) return nullptr;
    if (stopping_.load() || !WaitServing(store->ready) || !store->file) {
        (void)store->lock.Release();
        return nullptr;
    }
    return store;
}

DflSetupResult StartDflManager(std::string_view folder, DflLogHooks hooks) {
    return Manager().Start(folder, std::move(hooks));
}

void StopDflManager() { Manager().Stop(); }

DflStore* AcquireDflStore(std::string_view file) { return Manager().Acquire(file); }

bool WaitForDflObject(kobj::Waitable& object) { return Manager().WaitServing(object); }

void ReleaseDflStore(DflStore* store) {
    if (store != nullptr) (void)store->lock.Release();
}

storage::StorageFile* DflStoreFile(DflStore* store) {
    return store != nullptr ? store->file.get() : nullptr;
}

std::uint32_t RotateDflStream(std::string_view file, std::string_view stream) {
    const std::string backup = "~" + std::string(stream);
    ScopedDflStore store(file);
    if (!store) return 1;
    (void)store.file()->DestroyStream(backup);  // a missing backup is no error
    std::unique_ptr<storage::StorageStream> fresh;
    if (store.file()->RenameStream(stream, backup) != 0 ||
        store.file()->CreateStream(stream, storage::kModeCreateReplace, &fresh) != 0) {
        return 2;
    }
    DflStore* const held = store.store();
    (void)held->ready.Reset();
    fresh.reset();  // commits
    store.Release();
    (void)held->refresh.Set();
    return 0;
}

bool ReopenDflStore(DflStore* store, bool release_on_failure) {
    if (store == nullptr) return false;
    if (Manager().OpenStoreFile(*store)) return true;
    if (release_on_failure) ReleaseDflStore(store);
    return false;
}

}  // namespace nfx::host
