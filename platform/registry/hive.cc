#include "platform/registry/internal/hive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <utility>

#include "platform/base/admin_group.h"
#include "platform/base/clock.h"
#include "platform/base/state_root.h"
#include "platform/registry/registry.h"

namespace nfx::reg::internal {

namespace {

using platform::kErrorAccessDenied;
using platform::kErrorFileNotFound;
using platform::kErrorInvalidHandle;
using platform::kSuccess;

constexpr int kSchemaVersion = 1;
constexpr std::int64_t kApplicationId = 0x4E465852;  // "NFXR"
// The log's bounds: a commit that leaves 200 pages (800 KB) in the log checkpoints them into
// the database, and a log file that one large transaction made longer than 896 KB is cut back
// when the log starts over. A checkpoint costs two flushes more and the log's restart one: a
// write of a value (three pages) pays them once in about 66 commits. The limit lies above what
// the checkpoints leave, so that the log file keeps its length between them (a flush of a file
// that grew must also make its new length durable).
constexpr const char* kWriterPragmas =
    "PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=200; PRAGMA journal_size_limit=917504";
// Deeper than any key a path can name; a parent chain longer than this is a loop.
constexpr std::int64_t kMaxKeyDepth = 512;

constexpr const char* kSchema = R"sql(
CREATE TABLE hive(change_seq INTEGER NOT NULL);
INSERT INTO hive VALUES(0);
CREATE TABLE keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER,
    name BLOB NOT NULL,
    fold BLOB NOT NULL,
    name_seq INTEGER NOT NULL DEFAULT 0,
    value_seq INTEGER NOT NULL DEFAULT 0,
    tree_name_seq INTEGER NOT NULL DEFAULT 0,
    tree_value_seq INTEGER NOT NULL DEFAULT 0,
    UNIQUE(parent, fold));
INSERT INTO keys(id, parent, name, fold) VALUES(1, NULL, x'', x'');
CREATE TABLE vals(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key INTEGER NOT NULL,
    name BLOB NOT NULL,
    fold BLOB NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    UNIQUE(key, fold));
)sql";

// Who must own a file or folder of a hive: the user of a user hive; nobody in particular for the
// machine hive, whose folder only its writers can write in.
using Owner = std::optional<uid_t>;

Status LinkStatus(const std::string& path, struct stat& st) {
    if (::lstat(path.c_str(), &st) != 0) return platform::LastErrorStatus();
    return kSuccess;
}

// A hive folder must be a folder, not a link; a user hive's folder must belong to the user and
// be closed to others' writes (the users folder is world-writable: anyone could have made it).
Status CheckFolder(const std::string& path, Owner owner) {
    struct stat st {};
    if (const Status s = LinkStatus(path, st); s != kSuccess) return s;
    if (!S_ISDIR(st.st_mode)) return kErrorAccessDenied;
    if (owner && (st.st_uid != *owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        return kErrorAccessDenied;
    }
    return kSuccess;
}

// A hive file must be a regular file, not a link; a user hive's files must belong to the user,
// the protected hive's to the owner of the registry folder, closed to others.
Status CheckFile(const std::string& path, Owner owner, bool closed_to_others) {
    struct stat st {};
    if (const Status s = LinkStatus(path, st); s != kSuccess) return s;
    if (!S_ISREG(st.st_mode) || (owner && st.st_uid != *owner)) return kErrorAccessDenied;
    if (closed_to_others && (st.st_mode & S_IRWXO) != 0) return kErrorAccessDenied;
    return kSuccess;
}

// Gives what root made on a user's behalf to the user.
bool GiveTo(Owner owner, const std::function<int(uid_t)>& chown_to) {
    return !owner || ::geteuid() == *owner || chown_to(*owner) == 0;
}

// Makes a folder when missing, with an exact mode, and checks what is there.
Status EnsureFolder(const std::string& path, mode_t mode, Owner owner) {
    if (::mkdir(path.c_str(), mode) == 0) {
        // mkdir applies the umask; the modes here are exact.
        if (::chmod(path.c_str(), mode) != 0 || !GiveTo(owner, [&](uid_t uid) {
                return ::lchown(path.c_str(), uid, static_cast<gid_t>(-1));
            })) {
            return platform::LastErrorStatus();
        }
        return kSuccess;
    }
    if (errno != EEXIST) return platform::LastErrorStatus();
    return CheckFolder(path, owner);
}

// Makes an empty file when missing, with an exact mode (and group, when given), never through a
// link, and checks what is there.
Status EnsureFile(const std::string& path, mode_t mode, Owner owner,
                  std::optional<gid_t> group = std::nullopt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return errno == EEXIST ? CheckFile(path, owner, (mode & S_IRWXO) == 0)
                               : platform::LastErrorStatus();
    }
    const auto give_group = [&] {
        if (!group || ::fchown(fd, static_cast<uid_t>(-1), *group) == 0) return true;
        // A user outside that group, making the file in a state root of their own, cannot give
        // it the group: the file stays closed to every group instead.
        return errno == EPERM && ::geteuid() != 0 &&
               ::fchmod(fd, mode & static_cast<mode_t>(~S_IRWXG)) == 0;
    };
    const bool made =
        ::fchmod(fd, mode) == 0 &&
        GiveTo(owner, [fd](uid_t uid) { return ::fchown(fd, uid, static_cast<gid_t>(-1)); }) &&
        give_group();
    const Status s = made ? kSuccess : platform::LastErrorStatus();
    ::close(fd);
    return s;
}

// The users folder is a folder of the state root (root's, closed to others), made with the others.
Status EnsureUsersFolder() {
    struct stat st {};
    if (::lstat(UsersFolder().c_str(), &st) != 0 && errno == ENOENT &&
        !platform::EnsureStateFolders()) {
        return platform::LastErrorStatus();
    }
    return CheckFolder(UsersFolder(), std::nullopt);
}

// The protected hive belongs to the owner of the registry folder: root on an installed system.
uid_t RegistryFolderOwner(const HiveLocation& location) {
    struct stat st {};
    return ::lstat(location.folder.c_str(), &st) == 0 ? st.st_uid : 0;
}

Owner OwnerOf(const HiveLocation& location) {
    if (location.protect) return Owner(RegistryFolderOwner(location));
    return location.machine ? Owner() : Owner(static_cast<uid_t>(location.uid));
}

mode_t FileModeOf(const HiveLocation& location) {
    if (location.protect) return 0660;
    return location.machine ? 0644 : 0600;
}

// A user's hive folder: made by root (or by the owner of a state root of their own); the user
// asks root (platform RequestUserFolders) for one that is missing or not the user's own.
Status EnsureUserHiveFolder(const HiveLocation& location) {
    const Status s = EnsureFolder(location.folder, 0700, OwnerOf(location));
    // Missing (only root makes it) or planted: root makes the user's own when asked.
    if (s != kErrorAccessDenied || ::geteuid() == 0 || ::geteuid() != location.uid ||
        !platform::RequestUserFolders(static_cast<int>(platform::ScaleTimeout(2000)))) {
        return s;
    }
    return CheckFolder(location.folder, OwnerOf(location));
}

// The protected hive's files belong to the administrators' group.
std::optional<gid_t> GroupOf(const HiveLocation& location) {
    return location.protect ? std::optional<gid_t>(platform::AdministratorsGroup()) : std::nullopt;
}

// Makes the folders and empty files of a hive that the caller may write.
Status PrepareHiveFiles(const HiveLocation& location) {
    if (location.machine || location.protect) {
        struct stat st {};
        if (::stat(location.folder.c_str(), &st) != 0 && !platform::EnsureStateFolders()) {
            return platform::LastErrorStatus();
        }
        if (location.machine) (void)EnsureUsersFolder();  // best effort: users need it
    } else {
        if (const Status s = EnsureUsersFolder(); s != kSuccess) return s;
        if (const Status s = EnsureUserHiveFolder(location); s != kSuccess) return s;
    }
    for (const std::string* path : {&location.db_path, &location.notify_path}) {
        if (const Status s =
                EnsureFile(*path, FileModeOf(location), OwnerOf(location), GroupOf(location));
            s != kSuccess) {
            return s;
        }
    }
    return kSuccess;
}

// A hive whose files lie in the registry folder itself: <name>.db and <name>.chg.
HiveLocation InRegistryFolder(const std::string& name) {
    HiveLocation l;
    l.folder = platform::CurrentStatePaths().registry_dir;
    l.db_path = l.folder + "/" + name + ".db";
    l.notify_path = l.folder + "/" + name + ".chg";
    return l;
}

}  // namespace

HiveLocation MachineHiveLocation() {
    HiveLocation l = InRegistryFolder("machine");
    l.machine = true;
    return l;
}

HiveLocation ProtectedHiveLocation() {
    HiveLocation l = InRegistryFolder("protected");
    l.protect = true;
    return l;
}

std::string UsersFolder() { return platform::CurrentStatePaths().registry_dir + "/users"; }

HiveLocation UserHiveLocation(std::uint32_t uid) {
    HiveLocation l;
    l.folder = UsersFolder() + "/" + UserHiveName(uid);
    l.db_path = l.folder + "/user.db";
    l.notify_path = l.folder + "/user.chg";
    l.uid = uid;
    return l;
}

HiveRights RightsOf(const HiveLocation& location) {
    const uid_t euid = ::geteuid();
    if (euid == 0) return {true, true};
    if (location.protect) {
        const bool admin =
            euid == RegistryFolderOwner(location) || platform::InAdministratorsGroup();
        return {admin, admin};
    }
    if (!location.machine) {
        const bool own = euid == location.uid;
        return {own, own};
    }
    struct stat st {};
    const bool admin = ::stat(location.folder.c_str(), &st) == 0 && st.st_uid == euid;
    return {true, admin};
}

Status StatusFromSqlite(int code) {
    // A writer died in the middle of a commit and this connection may not undo it: the next
    // process that opens the hive with write rights does. Until then the hive is busy.
    if (code == SQLITE_READONLY_ROLLBACK) return platform::kErrorBusy;
    switch (code & 0xFF) {
        case SQLITE_OK:
            return kSuccess;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return platform::kErrorBusy;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return kErrorAccessDenied;
        case SQLITE_NOMEM:
            return platform::kErrorNotEnoughMemory;
        case SQLITE_FULL:
            return platform::kErrorDiskFull;
        case SQLITE_TOOBIG:
            return platform::kErrorInvalidParameter;
        case SQLITE_CANTOPEN:
            return kErrorFileNotFound;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
        case SQLITE_SCHEMA:
        case SQLITE_MISMATCH:
        case SQLITE_ERROR:
            return kErrorRegistryCorrupt;
        case SQLITE_IOERR:
            return kErrorRegistryIoFailed;
        default:
            return platform::kErrorGenFailure;
    }
}

Status Hive::Open(const HiveLocation& location, OpenMode mode, std::shared_ptr<Hive>& out) {
    const Owner owner = OwnerOf(location);
    if (mode == OpenMode::kCreate) {
        if (const Status s = PrepareHiveFiles(location); s != kSuccess) return s;
    } else if (owner) {
        if (const Status s = CheckFolder(location.folder, owner); s != kSuccess) return s;
    }
    if (const Status s = CheckFile(location.db_path, owner, location.protect); s != kSuccess) {
        return s;
    }

    const bool writable = mode != OpenMode::kRead;
    const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    sqlite3* db = nullptr;
    const int rc = ::sqlite3_open_v2(location.db_path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const int error_number = db != nullptr ? ::sqlite3_system_errno(db) : 0;
        ::sqlite3_close(db);
        return error_number != 0 ? platform::StatusFromErrno(error_number) : StatusFromSqlite(rc);
    }
    std::shared_ptr<Hive> hive(new Hive(location, db, writable));
    if (const Status s = hive->Configure(); s != kSuccess) return s;
    if (writable && location.protect) {
        // SQLite gives its log and index files the database's owner only when it runs as root;
        // the administrators' group must reach them whoever made them.
        for (const char* suffix : {"-wal", "-shm"}) {
            const std::string path = location.db_path + suffix;
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_uid == ::geteuid()) {
                // Closed to every group where the group cannot be given (as for the database).
                const bool grouped =
                    ::lchown(path.c_str(), static_cast<uid_t>(-1), *GroupOf(location)) == 0;
                (void)::chmod(path.c_str(),
                              grouped ? FileModeOf(location)
                                      : FileModeOf(location) & static_cast<mode_t>(~S_IRWXG));
            }
        }
    }
    if (writable) {
        // Writers rewrite the notification file after each commit.
        const std::string& path = location.notify_path;
        if (const Status s = EnsureFile(path, FileModeOf(location), owner, GroupOf(location));
            s != kSuccess) {
            return s;
        }
        hive->notify_fd_ = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (hive->notify_fd_ < 0) return platform::LastErrorStatus();
    }
    out = std::move(hive);
    return kSuccess;
}

Hive::Hive(HiveLocation location, sqlite3* db, bool writable)
    : location_(std::move(location)), db_(db), writable_(writable), owner_pid_(::getpid()) {}

Hive::~Hive() {
    for (auto& [sql, stmt] : statements_) ::sqlite3_finalize(stmt);
    if (wrote_ && ::getpid() == owner_pid_) {
        // A writer leaves the log empty: the next first opener replays the whole log, even the
        // pages already checkpointed. The writer waits for nobody: with a reader inside a
        // transaction, the log stays for the checkpoints of the next writer. (A one-shot write
        // pays for it: the checkpoint's flush of the database, and a new log's header.)
        ::sqlite3_busy_handler(db_, nullptr, nullptr);
        (void)::sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                          nullptr);
    }
    ::sqlite3_close(db_);
    if (notify_fd_ >= 0) ::close(notify_fd_);
}

Status Hive::Configure() {
    ::sqlite3_busy_handler(db_, &Hive::OnBusy, this);
    // A user's hive lies in a folder the user controls; its schema gets no trust.
    ::sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    ::sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    try {
        // WAL with a flush at every commit: as durable as a rollback journal, at one flush per
        // commit instead of four. Readers that may not write (every user on the machine hive)
        // read through the -wal and -shm files, so they stay when the last writer closes; SQLite
        // makes them with the hive's mode and owner.
        if (writable_) {
            int persist = 1;
            ::sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
            // Closing does not checkpoint (two more flushes for every one-shot read); a
            // connection that wrote empties the log when it closes (~Hive).
            ::sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            if (!InWalMode()) SwitchToWal();
            Exec(kWriterPragmas);
        }
    } catch (const SqlError& e) {
        return StatusFromSqlite(e.code());
    }
    return EnsureSchema();
}

void Hive::SwitchToWal() {
    // A new hive's first openers race to switch it to WAL. The switch needs the file to
    // itself, and SQLite reports a lock held by another opener at once instead of calling the
    // busy handler, so the wait is here, on the same steps and bound as any other lock.
    for (int attempt = 0;; ++attempt) {
        try {
            Exec("PRAGMA journal_mode=WAL");
            return;
        } catch (const SqlError& e) {
            if ((e.code() & 0xff) != SQLITE_BUSY || OnBusy(this, attempt) == 0) throw;
        }
    }
}

bool Hive::InWalMode() const {
    // Bytes 18 and 19 of the database header, the file format versions, are 2 in WAL mode: an
    // opener of a hive already switched skips the statement and its lock.
    sqlite3_file* file = nullptr;
    if (::sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr) {
        return false;
    }
    unsigned char versions[2] = {};
    return file->pMethods->xRead(file, versions, sizeof versions, 18) == SQLITE_OK &&
           versions[0] == 2 && versions[1] == 2;
}

Status Hive::EnsureSchema() {
    std::int64_t version = 0;
    std::int64_t app_id = 0;
    const auto read_header = [&] {
        Query v(*this, "PRAGMA user_version");
        version = v.Step() ? v.Int(0) : 0;
        Query a(*this, "PRAGMA application_id");
        app_id = a.Step() ? a.Int(0) : 0;
        return kSuccess;
    };
    if (const Status s = Read(read_header); s != kSuccess) return s;
    if (version == 0 && writable_) {
        const Status s = Write([&] {
            read_header();
            if (version == 0) {
                Exec(kSchema);
                Exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str());
                Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
                version = kSchemaVersion;
                app_id = kApplicationId;
            }
            return kSuccess;
        });
        if (s != kSuccess) return s;
    }
    if (version == 0) return kErrorFileNotFound;  // created, but nothing written yet
    if (version != kSchemaVersion || app_id != kApplicationId) return kErrorRegistryCorrupt;
    return kSuccess;
}

int Hive::OnBusy(void* hive, int attempt) {
    // SQLite locks the file without blocking, so a process that finds the hive locked by
    // another one's commit (a few milliseconds) retries. Short steps keep writers from several
    // processes moving; kBusyTimeoutMs bounds the whole wait.
    auto& self = *static_cast<Hive*>(hive);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0) self.busy_since_ = now;
    if (now - self.busy_since_ >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
    const int step_us = std::min(100 << std::min(attempt, 6), 5000);  // 0.1 ms doubling to 5 ms
    ::usleep(static_cast<useconds_t>(step_us));
    return 1;
}

void Hive::Exec(const char* sql) {
    char* message = nullptr;
    const int rc = ::sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        SqlError error(rc, message != nullptr ? message : ::sqlite3_errstr(rc));
        ::sqlite3_free(message);
        throw error;
    }
}

Status Hive::Read(const std::function<Status()>& body) {
    if (::getpid() != owner_pid_) return kErrorInvalidHandle;
    std::lock_guard lock(mutex_);
    try {
        Exec("BEGIN");
    } catch (const SqlError& e) {
        return StatusFromSqlite(e.code());
    }
    Status result;
    try {
        result = body();
    } catch (const SqlError& e) {
        result = StatusFromSqlite(e.code());
    }
    // Ending a read transaction cannot lose anything; a failure here leaves nothing to undo.
    (void)::sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (::sqlite3_get_autocommit(db_) == 0) {
        (void)::sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return result;
}

Status Hive::Write(const std::function<Status()>& body) {
    if (::getpid() != owner_pid_) return kErrorInvalidHandle;
    if (!writable_) return kErrorAccessDenied;
    std::lock_guard lock(mutex_);
    changed_ = false;
    try {
        // IMMEDIATE takes the write lock at once, so two writers never both hold a read lock
        // and wait for each other to give it up.
        Exec("BEGIN IMMEDIATE");
    } catch (const SqlError& e) {
        return StatusFromSqlite(e.code());
    }
    Status result;
    try {
        result = body();
        if (result == kSuccess) Exec("COMMIT");
    } catch (const SqlError& e) {
        result = StatusFromSqlite(e.code());
    }
    if (::sqlite3_get_autocommit(db_) == 0) {
        (void)::sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        if (result == kSuccess) result = kErrorRegistryIoFailed;
    }
    if (result == kSuccess) wrote_ = true;
    if (result == kSuccess && changed_) Notify();
    changed_ = false;
    return result;
}

void Hive::RecordChange(std::int64_t key_id, ChangeKind kind) {
    // Plain statements on rows found by their ids: a RETURNING clause or a recursive query
    // would build a temporary table, and with it a page cache, at every commit.
    Query(*this, "UPDATE hive SET change_seq = change_seq + 1").Run();
    {
        Query q(*this, "SELECT change_seq FROM hive");
        if (!q.Step()) throw SqlError(SQLITE_CORRUPT, "hive has no change counter");
        change_seq_ = q.Int(0);
    }
    const bool names = kind == ChangeKind::kName;
    Query(*this, names ? "UPDATE keys SET name_seq = ?2, tree_name_seq = ?2 WHERE id = ?1"
                       : "UPDATE keys SET value_seq = ?2, tree_value_seq = ?2 WHERE id = ?1")
        .Bind(key_id)
        .Bind(change_seq_)
        .Run();
    // The ancestors up to the root, for subtree watches; a damaged hive's loop of parents is
    // refused instead of followed.
    std::int64_t id = key_id;
    for (std::int64_t steps = 0;; ++steps) {
        {
            Query q(*this, "SELECT parent FROM keys WHERE id = ?1");
            q.Bind(id);
            if (!q.Step() || q.IsNull(0)) break;
            id = q.Int(0);
        }
        if (steps >= kMaxKeyDepth) throw SqlError(SQLITE_CORRUPT, "key nesting too deep");
        Query(*this, names ? "UPDATE keys SET tree_name_seq = ?2 WHERE id = ?1"
                           : "UPDATE keys SET tree_value_seq = ?2 WHERE id = ?1")
            .Bind(id)
            .Bind(change_seq_)
            .Run();
    }
    changed_ = true;
}

void Hive::Notify() {
    // Watchers wake on the modification and read the change numbers from the database; the
    // bytes written only help a person looking at the file.
    const std::uint64_t seq = static_cast<std::uint64_t>(change_seq_);
    (void)::pwrite(notify_fd_, &seq, sizeof seq, 0);
}

sqlite3_stmt* Hive::Statement(const char* sql) {
    if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    const int rc = ::sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) throw SqlError(rc, ::sqlite3_errmsg(db_));
    statements_.emplace(sql, stmt);
    return stmt;
}

Query::Query(Hive& hive, const char* sql) : db_(hive.db()), stmt_(hive.Statement(sql)) {}

Query::~Query() {
    ::sqlite3_reset(stmt_);
    ::sqlite3_clear_bindings(stmt_);
}

Query& Query::Bind(std::int64_t value) {
    const int rc = ::sqlite3_bind_int64(stmt_, next_index_++, value);
    if (rc != SQLITE_OK) throw SqlError(rc, ::sqlite3_errmsg(db_));
    return *this;
}

Query& Query::BindBlob(std::string_view bytes) { return BindBlob(bytes.data(), bytes.size()); }

Query& Query::BindBlob(const void* data, std::size_t size) {
    // A null pointer would bind NULL; an empty name or value is an empty blob. SQLite copies the
    // bytes: callers bind temporaries.
    static const char kEmpty = 0;
    const int rc = ::sqlite3_bind_blob64(stmt_, next_index_++, size == 0 ? &kEmpty : data, size,
                                         SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throw SqlError(rc, ::sqlite3_errmsg(db_));
    return *this;
}

bool Query::Step() {
    const int rc = ::sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqlError(rc, ::sqlite3_errmsg(db_));
}

void Query::Run() {
    while (Step()) {
    }
}

std::int64_t Query::Int(int column) const { return ::sqlite3_column_int64(stmt_, column); }

bool Query::IsNull(int column) const { return ::sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Query::Text(int column) const {
    // The blob first, then its length, as SQLite asks.
    const auto* data = static_cast<const char*>(::sqlite3_column_blob(stmt_, column));
    const auto size = static_cast<std::size_t>(::sqlite3_column_bytes(stmt_, column));
    return data == nullptr ? std::string() : std::string(data, size);
}

std::vector<std::uint8_t> Query::Blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(::sqlite3_column_blob(stmt_, column));
    const auto size = static_cast<std::size_t>(::sqlite3_column_bytes(stmt_, column));
    return data == nullptr ? std::vector<std::uint8_t>()
                           : std::vector<std::uint8_t>(data, data + size);
}

}  // namespace nfx::reg::internal
