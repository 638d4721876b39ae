#pragma once
// One connection to one hive database: where hives live, who may open them, and the
// transactions every registry operation runs in.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/registry/registry.h"

namespace nfx::reg::internal {

using platform::Status;

inline bool HasRead(Access access) {
    return (static_cast<unsigned>(access) & static_cast<unsigned>(Access::kRead)) != 0;
}
inline bool HasWrite(Access access) {
    return (static_cast<unsigned>(access) & static_cast<unsigned>(Access::kWrite)) != 0;
}

struct HiveLocation {
    std::string folder;       // holds the database, its journal and the notification file
    std::string db_path;      // the SQLite database
    std::string notify_path;  // rewritten after every committed change; watchers follow it
    bool machine = false;
    bool protect = false;   // the administrators' protected hive
    std::uint32_t uid = 0;  // owner of a user hive
};

[[nodiscard]] HiveLocation MachineHiveLocation();
[[nodiscard]] HiveLocation ProtectedHiveLocation();
[[nodiscard]] HiveLocation UserHiveLocation(std::uint32_t uid);
// The folder that holds one folder per user hive.
[[nodiscard]] std::string UsersFolder();

// What the calling process (its effective uid) may do with a hive: everyone reads the machine
// hive, root and the owner of the registry folder write it; the protected hive is open to root,
// the owner of the registry folder and the members of the administrators' group; a user hive is
// open to its user and to root only.
struct HiveRights {
    bool read = false;
    bool write = false;
};
[[nodiscard]] HiveRights RightsOf(const HiveLocation& location);

enum class OpenMode {
    kRead,    // read-only connection; 2 when the hive does not exist
    kWrite,   // read-write connection; 2 when the hive does not exist
    kCreate,  // read-write connection; the hive's folders and files are made when missing
};

// A failed SQLite call inside a transaction; Hive::Read and Hive::Write turn it into a status.
class SqlError : public std::runtime_error {
public:
    SqlError(int code, const char* message) : std::runtime_error(message), code_(code) {}
    [[nodiscard]] int code() const { return code_; }

private:
    int code_;
};

// The status for a SQLite result code.
[[nodiscard]] Status StatusFromSqlite(int code);

inline constexpr std::int64_t kRootKeyId = 1;

// Threads: one Hive is shared by every thread of the process that opened it. Read and Write may
// be called from any thread and run one at a time (mutex_); Statement, RecordChange, db and Query
// only inside the body they run, on that thread.
class Hive {
public:
    [[nodiscard]] static Status Open(const HiveLocation& location, OpenMode mode,
                                     std::shared_ptr<Hive>& out);
    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    [[nodiscard]] bool writable() const { return writable_; }
    [[nodiscard]] const HiveLocation& location() const { return location_; }

    // Runs body inside a read transaction, or inside a write transaction that commits when body
    // returns kSuccess and rolls back otherwise. SQLite failures thrown by body (SqlError) roll
    // back and become the result. After a commit that changed the hive the notification file is
    // rewritten. A Hive used in a process other than the one that opened it gives 6.
    [[nodiscard]] Status Read(const std::function<Status()>& body);
    [[nodiscard]] Status Write(const std::function<Status()>& body);

    // Inside a write transaction: takes the next change number, and records a change of key's
    // subkey list (names) or of its values on the key and, for subtree watches, its ancestors.
    enum class ChangeKind { kName, kValue };
    void RecordChange(std::int64_t key_id, ChangeKind kind);

    // A prepared statement of this connection, kept for the life of the hive. Only one Query
    // may use a given text at a time.
    [[nodiscard]] sqlite3_stmt* Statement(const char* sql);
    [[nodiscard]] sqlite3* db() const { return db_; }

private:
    Hive(HiveLocation location, sqlite3* db, bool writable);
    [[nodiscard]] Status Configure();
    void SwitchToWal();  // throws SqlError
    [[nodiscard]] bool InWalMode() const;
    static int OnBusy(void* hive, int attempt);
    [[nodiscard]] Status EnsureSchema();
    void Exec(const char* sql);
    void Notify();

    HiveLocation location_;
    sqlite3* db_;
    bool writable_;
    int notify_fd_ = -1;
    int owner_pid_;
    std::mutex mutex_;  // guards every use of db_ and the fields below
    std::map<const char*, sqlite3_stmt*> statements_;  // keyed by the address of the SQL text
    bool changed_ = false;         // the open write transaction changed the hive
    bool wrote_ = false;           // a write transaction committed on this connection
    std::int64_t change_seq_ = 0;  // the change number of the last change taken
    std::chrono::steady_clock::time_point busy_since_;  // first refusal of the current wait
};

// One use of a cached statement: binds in order, steps, and resets on destruction. Throws
// SqlError on failure.
class Query {
public:
    Query(Hive& hive, const char* sql);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& Bind(std::int64_t value);
    Query& BindBlob(std::string_view bytes);
    Query& BindBlob(const void* data, std::size_t size);
    // True when a row is ready, false when the statement is done.
    bool Step();
    // Steps a statement that returns no row.
    void Run();
    [[nodiscard]] std::int64_t Int(int column) const;
    [[nodiscard]] bool IsNull(int column) const;
    // A blob column's bytes, as text or as bytes.
    [[nodiscard]] std::string Text(int column) const;
    [[nodiscard]] std::vector<std::uint8_t> Blob(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    int next_index_ = 1;
};

}  // namespace nfx::reg::internal
