#pragma once
// The service's own stores and their manager thread NfxDflMgr.
//
// Four compound files in the service's store folder, each opened once (read-write, transacted,
// created when missing) for the whole run of the manager and shared by every thread of the
// process: "nfxcfg.dfl" (feature controls and traffic meters), "reports.dfl" (alert and activity
// logs), "records.dfl" (traffic recordings) and "trace.dfl" (the service log). They carry no
// integrity table and do not go through the storage manager. "archive.dfl" is not among them: the
// daily move of report streams opens it by itself.
//
// A user takes a store with AcquireDflStore and gives it back with ReleaseDflStore (or holds a
// ScopedDflStore). Holding a store is holding its lock: one user at a time, for one operation
// (a recording holds the recording store while it is open, and may give it back on another
// thread). Streams opened from a store must be closed before the store is given back. A store
// is not re-entrant: a thread that holds it must not acquire it again.
//
// Rotation (RotateDflStream) moves a stream to a backup name and leaves the store to be reopened
// by the manager behind its ready event; acquirers wait in between.
//
// Lock order: the service log's lock, then the trace store's lock. No other store is taken while
// the trace store is held. The manager thread takes the trace store too (to log its own start and
// end); while it waits for a lock it goes on serving reopen requests, since the holder may be
// waiting for one (WaitForDflObject).
//
// Pending commits: a writer's commit fails when a reader of the store (a member of the
// administrators' group may read the stores) holds the header's lock byte past the bounded wait
// (platform/compound); its changes stay pending in the open store. Every kPendingCommitRetryMs the
// manager takes each store that nobody holds and commits it, so a pending line lands within
// kPendingCommitRetryMs and one bounded wait after the reader lets go, even when no other write
// comes. Such a wait holds the manager for at most the bounded wait per store.
//
// The manager does not know the service log: its owner hands it the log's start, end and write
// as DflLogHooks (ServiceLogHooks in service_log.h binds the service log with its size limit).
//
// Threads: StartDflManager and StopDflManager from the service's work and service threads (one
// at a time); everything else from any thread. After StopDflManager (and before the first
// start) AcquireDflStore gives none at once, so late writers fail quietly.
//
// The manager is the process's one: every writer of the four stores (reports, features, the
// service log) reaches it through the free functions with no manager of its own, and threads may
// still log while the process exits, so it is never destroyed.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/kobj/objects.h"
#include "storage/storage_file.h"

namespace nfx::host {

inline constexpr std::string_view kConfigStoreName = "nfxcfg.dfl";
inline constexpr std::string_view kReportsStoreName = "reports.dfl";
inline constexpr std::string_view kRecordsStoreName = "records.dfl";
inline constexpr std::string_view kTraceStoreName = "trace.dfl";
inline constexpr std::uint32_t kPendingCommitRetryMs = 1000;

// Set-up failures of the manager (the result of StartDflManager).
enum class DflSetupResult : std::uint32_t {
    kStarted = 0,
    kOpenConfigStore = 1,  // 1 to 4: opening the stores in the order above
    kOpenReportsStore = 2,
    kOpenRecordsStore = 3,
    kOpenTraceStore = 4,
    kStoreLocks = 5,      // creating a store lock
    kReadyEvents = 9,     // creating a ready event
    kRefreshEvents = 10,  // creating a refresh event
    kServiceLog = 11,     // the log's start hook failed
    kThread = 12,         // the thread could not be started, or a manager runs already
};

// The service log as the manager sees it. Every hook may be empty (it is then skipped; an empty
// start counts as success). start and end run on the manager thread (end also on the starting
// thread when the set-up fails); write, error and event on the manager thread and, for event, on
// a thread that reopens a store it holds (ReopenDflStore). A hook may take the trace store but no
// other store, and must not call back into the manager's start or stop.
struct DflLogHooks {
    // Starts the log once the stores are open, with the store folder; false when it could not.
    std::function<bool(std::string_view folder)> start;
    // Ends the log; its later records go elsewhere.
    std::function<void()> end;
    // One record of the log: level letter, source file, line, function, message.
    std::function<void(std::string_view level, std::string_view source_path, int line,
                       std::string_view function, std::string_view message)>
        write;
    // An error that bypasses the log's stream (a store still held at the stop), same fields.
    std::function<void(std::string_view level, std::string_view source_path, int line,
                       std::string_view function, std::string_view message)>
        error;
    // An event log entry of the service (a store moved aside, on the NT family only).
    std::function<void(std::string_view text)> event;
};

// Starts NfxDflMgr on the stores of folder and waits until it has opened them and started the
// log through hooks.start. On failure nothing is left open or running, acquirers keep getting
// none and hooks.end has been called. The hooks are kept until the next start.
[[nodiscard]] DflSetupResult StartDflManager(std::string_view folder, DflLogHooks hooks);

// Stops the manager: the service log ends, every store is closed once its current user has given
// it back (a user that holds a store longer than 30 s is reported in "errors.log" every 30 s; after
// four minutes the store is left to that user and never closed). Nothing happens when no manager
// runs.
void StopDflManager();

// One store of the manager: its file, lock and events. Opaque; it lives as long as the process.
struct DflStore;

// The store of that file name (compared without letter case), held, when its file is open; none
// when the manager does not run or stops, for an unknown name, or when the store could not be
// reopened. Waits without limit for the lock and, during a reopen, for the store to be ready.
[[nodiscard]] DflStore* AcquireDflStore(std::string_view file);

// Gives back a store that AcquireDflStore gave (possibly on another thread); null is ignored.
void ReleaseDflStore(DflStore* store);

// The open file of a held store (null after a failed ReopenDflStore).
[[nodiscard]] storage::StorageFile* DflStoreFile(DflStore* store);

// Moves stream of the store file to "~" + stream (replacing an older backup) and puts an empty
// stream in its place; the manager then reopens the store. 0, or 1 when the store is unavailable,
// 2 when the stream could not be moved or created again (the stream is then left as it was, or
// missing when only its re-creation failed). Call without holding the store.
[[nodiscard]] std::uint32_t RotateDflStream(std::string_view file, std::string_view stream);

// For the holder of a store: closes its file (committing) and opens it again. True on success,
// the store still held. False: the store stays absent (acquirers get none) until a later reopen
// succeeds and, with release_on_failure, it has been given back.
[[nodiscard]] bool ReopenDflStore(DflStore* store, bool release_on_failure);

// Waits without limit for a lock the caller takes (true when taken). On the manager thread it
// also reopens the stores whose reopen is asked for meanwhile: whoever holds the lock may itself
// wait for such a reopen. Every wait of a lock under which a store is waited for goes through here
// (the service log's lock does).
[[nodiscard]] bool WaitForDflObject(kobj::Waitable& object);

// Holds one store for a scope.
class ScopedDflStore {
public:
    explicit ScopedDflStore(std::string_view file) : store_(AcquireDflStore(file)) {}
    ~ScopedDflStore() { ReleaseDflStore(store_); }
    ScopedDflStore(const ScopedDflStore&) = delete;
    ScopedDflStore& operator=(const ScopedDflStore&) = delete;

    // The held store's file; null when none is held.
    [[nodiscard]] storage::StorageFile* file() const {
        return store_ != nullptr ? DflStoreFile(store_) : nullptr;
    }
    explicit operator bool() const { return file() != nullptr; }
    [[nodiscard]] DflStore* store() const { return store_; }
    // Gives the store back early.
    void Release() {
        ReleaseDflStore(store_);
        store_ = nullptr;
    }

private:
    DflStore* store_;
};

}  // namespace nfx::host
