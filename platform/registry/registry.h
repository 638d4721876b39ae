#pragma once
// The registry: hives of keys and typed values, persistent and shared between processes.
//
// Hives. Each hive is a SQLite database with a rollback journal (readers of the machine hive
// cannot write, and a WAL database needs its readers to write its shared-memory file). Every
// write is one transaction, complete or absent after a crash; processes that find a hive locked
// by another's commit retry for up to kBusyTimeoutMs, then fail with 170.
//   HKLM  <registry_dir>/machine.db, mode 0644. Everyone may read it; root and the owner of the
//         registry folder (root on an installed system, the user in a state root of their own)
//         may write it. Made by the first writer.
//   protected  <registry_dir>/protected.db, the administrators' settings (the console password,
//         the service's keys and authorization code): owned by the owner of the registry folder
//         (root on an installed system) and the administrators' group (platform/base
//         admin_group.h), mode 0660. Root, that owner and the group's members read and write
//         it; anyone else gets 5. Made by root or the folder's owner (others get 5 from Create
//         while it is missing, 2 from Open). A file found with another owner or open to others
//         is refused (5).
//   HKU   one hive per user: <registry_dir>/users/<name>/user.db, owned by the user, mode 0600,
//         in a folder of mode 0700 owned by the user; only that user and root may open it.
//         <name> is the user's subkey of HKU, the Unix-user SID text "S-1-22-1-<uid>" (decimal,
//         no leading zeros; UserHiveName), so code that looks for SID texts under HKU finds one
//         per user and can map it back to the uid (ParseUserHiveName). The users folder is
//         root's and closed to others: root makes each user's folder (platform/base
//         ReclaimUserFolders at the service's start and at each logon, for the users logged in),
//         and a user whose folder is missing asks root for it (RequestUserFolders) at the first
//         write; without an answer (no service running) the write gets 5. A folder there that is
//         not owned by the user it names (or that others may write) is refused (5), until root
//         moves it aside and makes the user's own.
//         HKU itself (an empty path) lists the user hives, to every caller, in sorted order;
//         it holds no values, cannot be watched (50), and nothing but a user hive lives under
//         it: creating another name there gives 5, deleting a hive gives 5.
//   HKCU  the hive of the calling process's effective uid at the time of the open, that is
//         HKU\S-1-22-1-<geteuid()>; root's HKCU is HKU\S-1-22-1-0.
// A user's hive is made when that user, or root on the user's behalf, first creates a key in it;
// files that root makes there are given to the user. The state root comes from platform/base
// (CurrentStatePaths).
//
// Crashes. When a writer dies in the middle of a commit, the next process that opens the hive
// with write rights undoes the broken commit (for the machine hive: any root process, even one
// that only reads). Until then a process without write rights gets 170 for that hive.
// Known limit: SQLite locks the database file; a process that may read a hive can hold a read
// lock on it and so make writers wait, up to kBusyTimeoutMs.
//
// Names. Key and value names are 8-bit (Windows-1252) texts stored as given. They compare
// without regard to case: ASCII letters and the Windows-1252 letters (0xC0-0xDE except 0xD7 with
// 0xE0-0xFE except 0xF7, and the pairs 0x8A/0x9A, 0x8C/0x9C, 0x8E/0x9E, 0x9F/0xFF); a name keeps
// the case it was created with. "\" separates the components of a key path; a key name is 1 to
// 255 bytes and holds no NUL byte; one trailing "\" is ignored. Value names may be empty (the
// default value) and may hold "\".
//
// Values. Data is kept as the system keeps it: strings with their terminating NUL, DWORDs as 4
// little-endian bytes, multi-strings as NUL-terminated elements followed by one more NUL. Any
// type number may be stored through SetValue; the typed accessors cover the five types below.
//
// Enumeration. Subkeys come in the order of their upper-cased names compared by Unicode code
// point, as the system sorts them ("Zeta" before "_x" before "\xC9clair"); values in the order
// they were created (setting an existing value keeps its place).
//
// Change notification. Each hive has a notification file beside its database (machine.chg,
// user.chg) that every committed change rewrites; a ChangeWatch follows it with inotify and reads
// the change numbers that the change stored on the key and its ancestors. Each watch holds one
// inotify instance (the system limits them per user, 128 by default).
//
// Status codes (platform/base/status.h): kErrorFileNotFound (2) for a missing key or value,
// kErrorAccessDenied (5) for a caller without the right and for deleting a key that has subkeys,
// kErrorInvalidHandle (6) on a closed Key or one used in a forked child, kErrorInvalidData (13)
// for a typed getter on a value of another type or size, kErrorNotSupported (50) for watching
// HKU itself, kErrorInvalidParameter (87) for a bad name or argument, kErrorBadPathname (161) for
// a malformed path, kErrorBusy (170) as above, kErrorNoMoreItems (259) past the end of an
// enumeration, kErrorKeyDeleted (1018) on a handle whose key was deleted, kErrorRegistryCorrupt
// (1015) and kErrorRegistryIoFailed (1016) for a damaged hive or a failed read or write.
//
// Threads and processes. Distinct Key and ChangeWatch objects may be used from different threads
// at the same time, also Keys opened from one another, which share one connection to the hive
// (guarded inside). One Key or ChangeWatch object is used by one thread at a time. Keys and
// watches are not carried across fork(): a child opens its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"

namespace nfx::reg {

using platform::Status;

enum class RootKey { kLocalMachine, kUsers, kCurrentUser, kProtected };

enum class Access : std::uint8_t {
    kRead = 1,   // query and enumerate values and subkeys, watch for changes
    kWrite = 2,  // set and delete values, create and delete subkeys
    kReadWrite = 3,
};

// Value types.
inline constexpr std::uint32_t kTypeNone = 0;
inline constexpr std::uint32_t kTypeString = 1;
inline constexpr std::uint32_t kTypeExpandString = 2;
inline constexpr std::uint32_t kTypeBinary = 3;
inline constexpr std::uint32_t kTypeDword = 4;
inline constexpr std::uint32_t kTypeMultiString = 7;

// Change-notification filter bits (combine with |).
inline constexpr std::uint32_t kNotifyName = 0x1;     // a subkey was created or deleted
inline constexpr std::uint32_t kNotifyLastSet = 0x4;  // a value was set or deleted

// Registry failures that have no closer Win32 number.
inline constexpr Status kErrorRegistryCorrupt = 1015;
inline constexpr Status kErrorRegistryIoFailed = 1016;

// How long an operation waits for other processes that hold the hive locked.
inline constexpr int kBusyTimeoutMs = 30000;

// The name of a user's subkey of HKU ("S-1-22-1-1000" for uid 1000).
[[nodiscard]] std::string UserHiveName(std::uint32_t uid);
// The uid a subkey name of HKU stands for (case-insensitive "S-1-22-1-<uid>"); nullopt for any
// other text.
[[nodiscard]] std::optional<std::uint32_t> ParseUserHiveName(std::string_view name);

class ChangeWatch;
namespace internal {
class Hive;
}

// An open key. Movable, not copyable; closing or destroying it releases its hive connection when
// no other Key or ChangeWatch shares it. Outputs are written only on success.
class Key {
public:
    Key() = default;
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key();

    // Opens root\path (an empty path opens the root itself). 2 when the key does not exist, 5
    // when the caller lacks the requested access to the hive.
    [[nodiscard]] static Status Open(RootKey root, std::string_view path, Access access, Key& out);
    // Opens root\path, creating it and its missing parents (and the hive) first. created, when
    // given, tells whether the key was new. 5 without write access to the hive.
    [[nodiscard]] static Status Create(RootKey root, std::string_view path, Access access, Key& out,
                                       bool* created = nullptr);

    // The same, relative to this key. The access is checked against the hive, not against this
    // key's access.
    [[nodiscard]] Status OpenSubKey(std::string_view path, Access access, Key& out) const;
    [[nodiscard]] Status CreateSubKey(std::string_view path, Access access, Key& out,
                                      bool* created = nullptr) const;
    // Deletes the key path below this key (needs write access to the hive). A key that has
    // subkeys is not deleted (5); its values go with it. Handles open on it then return 1018.
    [[nodiscard]] Status DeleteSubKey(std::string_view path) const;

    // Raw value access: any type, data as stored.
    [[nodiscard]] Status QueryValue(std::string_view name, std::uint32_t& type,
                                    std::vector<std::uint8_t>& data) const;
    [[nodiscard]] Status SetValue(std::string_view name, std::uint32_t type,
                                  std::span<const std::uint8_t> data) const;
    [[nodiscard]] Status DeleteValue(std::string_view name) const;

    // Typed getters; 13 when the value has another type (GetString accepts string and
    // expandable string, unexpanded) or a DWORD is not 4 bytes. A string ends at its first NUL.
    [[nodiscard]] Status GetString(std::string_view name, std::string& out) const;
    [[nodiscard]] Status GetDword(std::string_view name, std::uint32_t& out) const;
    [[nodiscard]] Status GetBinary(std::string_view name, std::vector<std::uint8_t>& out) const;
    [[nodiscard]] Status GetMultiString(std::string_view name, std::vector<std::string>& out) const;

    // Typed setters. A string holds no NUL byte; multi-string elements are not empty and hold no
    // NUL byte (87 otherwise).
    [[nodiscard]] Status SetString(std::string_view name, std::string_view value) const;
    [[nodiscard]] Status SetExpandString(std::string_view name, std::string_view value) const;
    [[nodiscard]] Status SetDword(std::string_view name, std::uint32_t value) const;
    [[nodiscard]] Status SetBinary(std::string_view name,
                                   std::span<const std::uint8_t> value) const;
    [[nodiscard]] Status SetMultiString(std::string_view name,
                                        const std::vector<std::string>& value) const;

    // The index-th subkey name in sorted order, or the index-th value in creation order; 259 past
    // the end.
    [[nodiscard]] Status EnumSubKey(std::uint32_t index, std::string& name) const;
    [[nodiscard]] Status EnumValue(std::uint32_t index, std::string& name, std::uint32_t& type,
                                   std::vector<std::uint8_t>& data) const;

    // Every committed write is already on disk (synchronous commits); succeeds on an open key.
    [[nodiscard]] Status Flush() const;

    // Starts watching this key (and its subtree when watch_subtree) for the changes of filter
    // (kNotifyName, kNotifyLastSet), made by any process after this call. Needs read access.
    [[nodiscard]] Status Watch(bool watch_subtree, std::uint32_t filter, ChangeWatch& out) const;

    [[nodiscard]] bool is_open() const { return open_; }
    void Close();

private:
    friend class ChangeWatch;
    Key(std::shared_ptr<internal::Hive> hive, std::int64_t id, Access access);

    std::shared_ptr<internal::Hive> hive_;  // null for HKU itself
    std::int64_t id_ = 0;                   // the key's row in the hive
    Access access_ = Access::kRead;
    bool open_ = false;
};

// A change notification request on a key. Wait blocks until a matching change is committed by any
// process, or the watched key is deleted; each success moves the watch past the changes seen, so
// the next Wait waits for a newer one. fd() can join an epoll set: it becomes readable whenever
// the hive changed; then Wait(0) tells whether the change matched (and drains the descriptor).
class ChangeWatch {
public:
    ChangeWatch() = default;
    ChangeWatch(ChangeWatch&& other) noexcept;
    ChangeWatch& operator=(ChangeWatch&& other) noexcept;
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;
    ~ChangeWatch();

    // kSuccess on a matching change or the deletion of the key, kWaitTimeout (258) when
    // timeout_ms passed without one (platform::kInfinite waits without limit); after the deletion
    // was reported 1018; 6 on a closed watch; a hive failure (170, 1015, 1016) as it comes.
    [[nodiscard]] Status Wait(std::uint32_t timeout_ms);
    // The descriptor to poll for input; -1 on a closed watch. Owned by the watch.
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    void Close();

private:
    friend class Key;
    [[nodiscard]] Status CheckForChange(bool& changed);

    std::shared_ptr<internal::Hive> hive_;
    std::int64_t id_ = 0;
    bool subtree_ = false;
    std::uint32_t filter_ = 0;
    std::int64_t seen_ = 0;  // the hive's change number up to which changes were looked at
    bool deleted_ = false;   // the watched key was deleted (reported once)
    int fd_ = -1;            // inotify descriptor watching the hive's notification file
};

// The string or expandable string value (unexpanded) of root\key_path; nullopt when the key or
// value is missing, not readable by the caller, or of another type.
[[nodiscard]] std::optional<std::string> ReadString(RootKey root, std::string_view key_path,
                                                    std::string_view value_name);
// The DWORD value of root\key_path; nullopt when missing, not readable, or of another type.
[[nodiscard]] std::optional<std::uint32_t> ReadDword(RootKey root, std::string_view key_path,
                                                     std::string_view value_name);

// Moves the values of from_root\from_path to to_root\to_path, which is created when missing: each
// value the destination lacks is copied there (one it has already keeps its data), then the
// source's values are deleted, and the source key with them when it has no subkeys. kSuccess
// also when the source does not exist; any failure leaves the source's values in place.
[[nodiscard]] Status MoveKeyValues(RootKey from_root, std::string_view from_path, RootKey to_root,
                                   std::string_view to_path);

}  // namespace nfx::reg
