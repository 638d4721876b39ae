/*
 * Keeps registry keys and values as rows of SQLite hives: keys link to their parent by row id, and
 * names are matched by their folded form. An open picks the hive from the root, checks the
 * caller's rights, opens the hive and walks the path to a row id; the Key then carries the shared
 * hive, that id and the access asked for. Reads and changes run as bodies passed to the hive's
 * Read and Write. HKU has no hive of its own, so an open Key with a null hive_ stands for it. A
 * row can be deleted while a Key still holds its id, which is why operations look for the row
 * again and answer kErrorKeyDeleted.
 */
#include "platform/registry/registry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/base/case_fold.h"
#include "platform/base/little_endian.h"
#include "platform/base/state_root.h"
#include "platform/registry/internal/hive.h"
#include "platform/registry/internal/names.h"

namespace nfx::reg {

namespace {

using internal::FoldName;
using internal::HasRead;
using internal::HasWrite;
using internal::Hive;
using internal::HiveLocation;
using internal::kRootKeyId;
using internal::OpenMode;
using internal::Query;
using platform::kErrorAccessDenied;
using platform::kErrorFileNotFound;
using platform::kErrorInvalidData;
using platform::kErrorInvalidHandle;
using platform::kErrorInvalidParameter;
using platform::kErrorKeyDeleted;
using platform::kErrorNoMoreItems;
using platform::kSuccess;

// The user id follows in decimal: user 1000 has the hive S-1-22-1-1000.
constexpr std::string_view kUserHivePrefix = "S-1-22-1-";

// Called inside the same Read or Write as the work that depends on it, so that the answer still
// holds when the row is used.
bool KeyExists(Hive& hive, std::int64_t id) {
    return Query(hive, "SELECT 1 FROM keys WHERE id = ?1").Bind(id).Step();
}

// Compares the folded form only, so a name finds its key whatever the case it is written in.
std::optional<std::int64_t> FindChild(Hive& hive, std::int64_t parent, std::string_view name) {
    Query q(hive, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    q.Bind(parent).BindBlob(FoldName(name));
    if (!q.Step()) return std::nullopt;
    return q.Int(0);
}

// Walks parts below from, creating missing keys when create is set (inside a write transaction).
Status WalkPath(Hive& hive, std::int64_t from, const std::vector<std::string_view>& parts,
                bool create, std::int64_t& id, bool& made) {
    // With no parts this is the only check made. With create set, it stops a child from being
    // inserted under a row that is gone.
    if (!KeyExists(hive, from)) return kErrorKeyDeleted;
    std::int64_t current = from;
    for (const std::string_view part : parts) {
        if (const auto child = FindChild(hive, current, part)) {
            current = *child;
            continue;
        }
        if (!create) return kErrorFileNotFound;
        Query(hive, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)")
            .Bind(current)
            .BindBlob(part)
            .BindBlob(FoldName(part))
            .Run();
        // Fetched straight after the insert, because a further insert on this connection would
        // replace it.
        const std::int64_t child = ::sqlite3_last_insert_rowid(hive.db());
        // Recorded on the parent, whose list of subkeys has changed, not on the new key.
        hive.RecordChange(current, Hive::ChangeKind::kName);
        current = child;
        // Only ever set here, so the caller starts it at false. Below a new key nothing can exist
        // yet, so true also means that the last key of the path is new.
        made = true;
    }
    id = current;
    return kSuccess;
}

// Whether the caller's rights on a hive allow access (creating needs write).
bool Allowed(const internal::HiveRights& rights, Access access, bool create) {
    // Each right that is needed must be held; one that is not needed is not looked at. A create
    // with kRead access therefore still fails without the write right.
    return (!HasRead(access) || rights.read) && (!(HasWrite(access) || create) || rights.write);
}

// Checks the caller's rights on a hive for access and opens it.
Status AcquireHive(const HiveLocation& location, Access access, bool create,
                   std::shared_ptr<Hive>& out) {
    if (create && (location.machine || location.protect)) {
        // A state root without its folders yet (one a user has just made for a demo): they are
        // made first, so that the rights follow the owner of its registry folder.
        struct stat found {};
        // The result is dropped: the rights check and the open that follow decide what the caller
        // gets.
        if (::stat(location.folder.c_str(), &found) != 0) (void)platform::EnsureStateFolders();
    }
    const internal::HiveRights rights = internal::RightsOf(location);
    if (!Allowed(rights, access, create)) return kErrorAccessDenied;
    // create is tested before access, since even a key wanted for reading may have to be inserted.
    if (create) return Hive::Open(location, OpenMode::kCreate, out);
    if (HasWrite(access)) return Hive::Open(location, OpenMode::kWrite, out);
    // A reader who could write still gets along with a read-only connection (a read-only mount).
    if (rights.write && Hive::Open(location, OpenMode::kWrite, out) == kSuccess) return kSuccess;
    return Hive::Open(location, OpenMode::kRead, out);
}

std::vector<std::string> ListUserHives() {
    std::vector<std::string> names;
    const std::string folder = internal::UsersFolder();
    // A folder that cannot be opened gives an empty list, so HKU then enumerates as having no
    // subkeys.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const auto uid = ParseUserHiveName(entry->d_name);
        if (!uid) continue;
        // The hive's own folder, not its database, which only its user and root can see.
        struct stat st {};
        const std::string path = internal::UserHiveLocation(*uid).folder;
        // lstat does not follow a symbolic link, so a link in place of the folder is left out, as
        // is a folder that belongs to a user other than the one in its name.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == *uid) {
            names.push_back(UserHiveName(*uid));
        }
    }
    ::closedir(dir);
    // readdir promises no order. Key::EnumSubKey builds this list again for every index, so
    // without the sort an index could mean a different hive from one call to the next.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return platform::CompareNoCase(a, b) < 0;
    });
    return names;
}

// A string value's data: the text and its terminating NUL.
std::vector<std::uint8_t> StringData(std::string_view text) {
    // Empty text still gives one byte, the NUL; "ab" gives 61 62 00.
    std::vector<std::uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return data;
}

// Where an open leads: the hive (null for HKU itself) and the key's row in it.
struct Place {
    // Moved into the Key that the open produces, which then shares ownership of the hive.
    std::shared_ptr<Hive> hive;
    std::int64_t id = 0;
    bool made = false;  // the key was created
};

// Opens, or creates when create is set, parts below key from of hive.
Status OpenBelow(const std::shared_ptr<Hive>& hive, std::int64_t from,
                 const std::vector<std::string_view>& parts, bool create, Place& out) {
    std::int64_t id = 0;
    bool made = false;
    // Walks without creating first, so that opening a key that exists takes no write transaction,
    // even for a create.
    Status s = hive->Read([&] { return WalkPath(*hive, from, parts, false, id, made); });
    if (s == kErrorFileNotFound && create) {
        // The walk starts over from the top, because another process may have made some of the
        // keys since the read. Those are then found, not inserted twice, and made stays false if
        // nothing was left to create.
        s = hive->Write([&] { return WalkPath(*hive, from, parts, true, id, made); });
    }
    if (s != kSuccess) return s;
    out = Place{hive, id, made};
    return kSuccess;
}

// Opens parts below HKU: the first names a user's hive.
Status OpenInUsers(const std::vector<std::string_view>& parts, Access access, bool create,
                   Place& out) {
    // An empty path is HKU itself: the Place keeps its null hive, and no rights are checked
    // because no hive is involved.
    if (parts.empty()) {
        out = Place{};
        return kSuccess;
    }
    const auto uid = ParseUserHiveName(parts.front());
    // Only user hives live under HKU; nothing else can be made there.
    if (!uid) return create ? kErrorAccessDenied : kErrorFileNotFound;
    std::shared_ptr<Hive> hive;
    if (const Status s = AcquireHive(internal::UserHiveLocation(*uid), access, create, hive);
        s != kSuccess) {
        return s;
    }
    // The first part has done its work by choosing the hive. For S-1-22-1-1000\Software only
    // Software is looked up, below the hive's root key.
    const std::vector<std::string_view> rest(parts.begin() + 1, parts.end());
    return OpenBelow(hive, kRootKeyId, rest, create, out);
}

Status OpenFromRoot(RootKey root, std::string_view path, Access access, bool create, Place& out) {
    std::vector<std::string_view> parts;
    if (const Status s = internal::SplitKeyPath(path, parts); s != kSuccess) return s;
    HiveLocation location;
    switch (root) {
        case RootKey::kLocalMachine:
            location = internal::MachineHiveLocation();
            break;
        case RootKey::kCurrentUser:
            // The effective user id decides, so HKCU leads to the same hive as that user's name
            // under HKU.
            location = internal::UserHiveLocation(::geteuid());
            break;
        case RootKey::kProtected:
            location = internal::ProtectedHiveLocation();
            break;
        case RootKey::kUsers:
            // Returns early because the hive's location depends on the first part of the path, not
            // on the root alone.
            return OpenInUsers(parts, access, create, out);
        default:
            return kErrorInvalidParameter;
    }
    std::shared_ptr<Hive> hive;
    if (const Status s = AcquireHive(location, access, create, hive); s != kSuccess) return s;
    return OpenBelow(hive, kRootKeyId, parts, create, out);
}

// Opens path below the key id of hive (null: HKU itself). Access is checked against the hive.
Status OpenRelative(const std::shared_ptr<Hive>& hive, std::int64_t id, std::string_view path,
                    Access access, bool create, Place& out) {
    std::vector<std::string_view> parts;
    if (const Status s = internal::SplitKeyPath(path, parts); s != kSuccess) return s;
    if (hive == nullptr) return OpenInUsers(parts, access, create, out);
    // The caller's rights on the hive count here, not the access of the Key the call came through:
    // a key opened with kRead can lead to a subkey opened with kWrite.
    if (!Allowed(internal::RightsOf(hive->location()), access, create)) return kErrorAccessDenied;
    std::shared_ptr<Hive> use = hive;
    // A hive opened read-only cannot serve a write, so another connection to the same location is
    // opened. id stays valid on it, since row ids belong to the database and not to the
    // connection. The Key that was called keeps its own hive.
    if ((HasWrite(access) || create) && !hive->writable()) {
        if (const Status s = Hive::Open(hive->location(), OpenMode::kWrite, use); s != kSuccess) {
            return s;
        }
    }
    return OpenBelow(use, id, parts, create, out);
}

}  // namespace

std::string UserHiveName(std::uint32_t uid) {
    return std::string(kUserHivePrefix) + std::to_string(uid);
}

std::optional<std::uint32_t> ParseUserHiveName(std::string_view name) {
    // The name must be longer than the prefix, so the bare prefix with no digits is refused here.
    if (name.size() <= kUserHivePrefix.size() ||
        !platform::StartsWithNoCase(name, kUserHivePrefix)) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(kUserHivePrefix.size());
    // Leaves one spelling for each user: 0 is accepted, 007 is not.
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    std::uint32_t uid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    // The number must fit 32 bits and use up all the text: 12x stops at the x, and 4294967296 is
    // out of range.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (uid == 0xFFFFFFFFu) return std::nullopt;  // (uid_t)-1 is no user
    return uid;
}

// open_ is a flag of its own because a null hive_ does not mean closed: an open HKU key has one
// too.
Key::Key(std::shared_ptr<internal::Hive> hive, std::int64_t id, Access access)
    : hive_(std::move(hive)), id_(id), access_(access), open_(true) {}

// open_ must be cleared in the moved-from key. Its hive_ is null after the move, so with open_
// still set it would pass for an open HKU key.
Key::Key(Key&& other) noexcept
    : hive_(std::move(other.hive_)),
      id_(std::exchange(other.id_, 0)),
      access_(other.access_),
      open_(std::exchange(other.open_, false)) {}

Key& Key::operator=(Key&& other) noexcept {
    if (this != &other) {
        hive_ = std::move(other.hive_);
        id_ = std::exchange(other.id_, 0);
        access_ = other.access_;
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

Key::~Key() = default;

// Can be called again without effect. access_ keeps its old value, which does no harm because the
// methods that use it test open_ first.
void Key::Close() {
    hive_.reset();
    id_ = 0;
    open_ = false;
}

// out is assigned only on success, so after a failure it still holds whatever key it held before.
Status Key::Open(RootKey root, std::string_view path, Access access, Key& out) {
    Place place;
    if (const Status s = OpenFromRoot(root, path, access, false, place); s != kSuccess) return s;
    out = Key(std::move(place.hive), place.id, access);
    return kSuccess;
}

Status Key::Create(RootKey root, std::string_view path, Access access, Key& out, bool* created) {
    Place place;
    if (const Status s = OpenFromRoot(root, path, access, true, place); s != kSuccess) return s;
    out = Key(std::move(place.hive), place.id, access);
    // Tells a new key from one that was already there; both count as success, and created may be
    // null.
    if (created != nullptr) *created = place.made;
    return kSuccess;
}

Status Key::OpenSubKey(std::string_view path, Access access, Key& out) const {
    if (!open_) return kErrorInvalidHandle;
    Place place;
    if (const Status s = OpenRelative(hive_, id_, path, access, false, place); s != kSuccess) {
        return s;
    }
    out = Key(std::move(place.hive), place.id, access);
    return kSuccess;
}

Status Key::CreateSubKey(std::string_view path, Access access, Key& out, bool* created) const {
    if (!open_) return kErrorInvalidHandle;
    Place place;
    if (const Status s = OpenRelative(hive_, id_, path, access, true, place); s != kSuccess) {
        return s;
    }
    out = Key(std::move(place.hive), place.id, access);
    if (created != nullptr) *created = place.made;
    return kSuccess;
}

Status Key::DeleteSubKey(std::string_view path) const {
    if (!open_) return kErrorInvalidHandle;
    std::vector<std::string_view> parts;
    if (const Status s = internal::SplitKeyPath(path, parts); s != kSuccess) return s;
    // An empty path would name this key itself, which can only be deleted through its parent.
    if (parts.empty()) return kErrorInvalidParameter;
    // The parent of the key to delete, opened for writing; a hive's root is not deleted.
    const std::string_view leaf = parts.back();
    parts.pop_back();
    // A single part under HKU names a whole user hive, whose root key is not to be deleted.
    if (hive_ == nullptr && parts.empty()) return kErrorAccessDenied;
    std::string parent_path;
    for (const std::string_view part : parts) {
        parent_path.append(part).push_back('\\');
    }
    Key parent;
    if (const Status s = OpenSubKey(parent_path, Access::kWrite, parent); s != kSuccess) return s;
    // The tests and both deletes share one Write, so that no subkey can be added between the check
    // for subkeys and the removal of the row.
    return parent.hive_->Write([&]() -> Status {
        if (!KeyExists(*parent.hive_, parent.id_)) return kErrorKeyDeleted;
        const auto target = FindChild(*parent.hive_, parent.id_, leaf);
        if (!target) return kErrorFileNotFound;
        if (Query(*parent.hive_, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1")
                .Bind(*target)
                .Step()) {
            return kErrorAccessDenied;  // a key with subkeys is not deleted
        }
        // The values refer to the key by its id, so they are removed together with it.
        Query(*parent.hive_, "DELETE FROM vals WHERE key = ?1").Bind(*target).Run();
        Query(*parent.hive_, "DELETE FROM keys WHERE id = ?1").Bind(*target).Run();
        parent.hive_->RecordChange(parent.id_, Hive::ChangeKind::kName);
        return kSuccess;
    });
}

Status Key::QueryValue(std::string_view name, std::uint32_t& type,
                       std::vector<std::uint8_t>& data) const {
    if (!open_) return kErrorInvalidHandle;
    if (!HasRead(access_)) return kErrorAccessDenied;
    if (const Status s = internal::CheckValueName(name); s != kSuccess) return s;
    if (hive_ == nullptr) return kErrorFileNotFound;  // HKU holds no values
    // The results are gathered in locals and handed over after the Read has succeeded; on an error
    // type and data stay as they were.
    std::uint32_t found_type = 0;
    std::vector<std::uint8_t> found;
    const Status s = hive_->Read([&]() -> Status {
        Query q(*hive_, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
        q.Bind(id_).BindBlob(FoldName(name));
        // Only a miss needs the second query, to tell a missing value from a missing key. A hit
        // shows that the key is there, since DeleteSubKey removes a key's values along with it.
        if (!q.Step()) return KeyExists(*hive_, id_) ? kErrorFileNotFound : kErrorKeyDeleted;
        found_type = static_cast<std::uint32_t>(q.Int(0));
        found = q.Blob(1);
        return kSuccess;
    });
    if (s != kSuccess) return s;
    type = found_type;
    data = std::move(found);
    return kSuccess;
}

Status Key::SetValue(std::string_view name, std::uint32_t type,
                     std::span<const std::uint8_t> data) const {
    if (!open_) return kErrorInvalidHandle;
    if (!HasWrite(access_) || hive_ == nullptr) return kErrorAccessDenied;
    if (const Status s = internal::CheckValueName(name); s != kSuccess) return s;
    return hive_->Write([&]() -> Status {
        if (!KeyExists(*hive_, id_)) return kErrorKeyDeleted;
        // An existing value keeps its name and its place in the enumeration. It is changed in
        // place: an insert, even one that ends as an update, also advances the table's id
        // counter, one more page for every commit.
        const std::string fold = FoldName(name);
        // The numbers in the SQL, not the order in the text, decide which bind goes where: type is
        // bound third and so fills ?3, although it appears first.
        Query(*hive_, "UPDATE vals SET type = ?3, data = ?4 WHERE key = ?1 AND fold = ?2")
            .Bind(id_)
            .BindBlob(fold)
            .Bind(type)
            .BindBlob(data.data(), data.size())
            .Run();
        // Must directly follow the UPDATE it asks about. SQLite counts the rows matched, even if
        // their contents stay the same, so 0 means that the value does not exist yet and writing
        // equal data does not lead to an insert.
        if (::sqlite3_changes(hive_->db()) == 0) {
            Query(*hive_,
                  "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)")
                .Bind(id_)
                .BindBlob(name)
                .BindBlob(fold)
                .Bind(type)
                .BindBlob(data.data(), data.size())
                .Run();
        }
        hive_->RecordChange(id_, Hive::ChangeKind::kValue);
        return kSuccess;
    });
}

Status Key::DeleteValue(std::string_view name) const {
    if (!open_) return kErrorInvalidHandle;
    if (!HasWrite(access_) || hive_ == nullptr) return kErrorAccessDenied;
    if (const Status s = internal::CheckValueName(name); s != kSuccess) return s;
    return hive_->Write([&]() -> Status {
        if (!KeyExists(*hive_, id_)) return kErrorKeyDeleted;
        Query(*hive_, "DELETE FROM vals WHERE key = ?1 AND fold = ?2")
            .Bind(id_)
            .BindBlob(FoldName(name))
            .Run();
        // Returns before RecordChange, so deleting a value that is not there is not recorded as a
        // change.
        if (::sqlite3_changes(hive_->db()) == 0) return kErrorFileNotFound;
        hive_->RecordChange(id_, Hive::ChangeKind::kValue);
        return kSuccess;
    });
}

Status Key::GetString(std::string_view name, std::string& out) const {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (const Status s = QueryValue(name, type, data); s != kSuccess) return s;
    if (type != kTypeString && type != kTypeExpandString) return kErrorInvalidData;
    // The text ends at the first NUL, or at the end of the data if there is none: 61 62 00 63
    // gives "ab". A REG_EXPAND_SZ text is returned with its %...% parts unexpanded.
    const auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
    out.assign(data.begin(), end);
    return kSuccess;
}

Status Key::GetDword(std::string_view name, std::uint32_t& out) const {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (const Status s = QueryValue(name, type, data); s != kSuccess) return s;
    // The size is tested as well as the type because SetValue stores data of any length under any
    // type, and Le32 needs four bytes.
    if (type != kTypeDword || data.size() != 4) return kErrorInvalidData;
    out = platform::Le32(data.data());
    return kSuccess;
}

Status Key::GetBinary(std::string_view name, std::vector<std::uint8_t>& out) const {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (const Status s = QueryValue(name, type, data); s != kSuccess) return s;
    if (type != kTypeBinary) return kErrorInvalidData;
    out = std::move(data);
    return kSuccess;
}

Status Key::GetMultiString(std::string_view name, std::vector<std::string>& out) const {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (const Status s = QueryValue(name, type, data); s != kSuccess) return s;
    if (type != kTypeMultiString) return kErrorInvalidData;
    // Elements end at NUL; an empty element ends the list; a missing last NUL is tolerated.
    std::vector<std::string> elements;
    // For 61 00 62 00 00 this collects "a" and "b" and stops at the fifth byte.
    auto it = data.begin();
    while (it != data.end()) {
        const auto end = std::find(it, data.end(), std::uint8_t{0});
        if (end == it) break;
        elements.emplace_back(it, end);
        // When the last element has no NUL, end is already data.end() and must not be stepped
        // past.
        it = end == data.end() ? end : end + 1;
    }
    out = std::move(elements);
    return kSuccess;
}

Status Key::SetString(std::string_view name, std::string_view value) const {
    // GetString stops at the first NUL, so text after an embedded one could be stored but not read
    // back.
    if (value.find('\0') != std::string_view::npos) return kErrorInvalidParameter;
    return SetValue(name, kTypeString, StringData(value));
}

Status Key::SetExpandString(std::string_view name, std::string_view value) const {
    if (value.find('\0') != std::string_view::npos) return kErrorInvalidParameter;
    return SetValue(name, kTypeExpandString, StringData(value));
}

Status Key::SetDword(std::string_view name, std::uint32_t value) const {
    // Lowest byte first, as GetDword reads it: 0x24 is stored as 24 00 00 00.
    const std::uint8_t data[4] = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return SetValue(name, kTypeDword, data);
}

Status Key::SetBinary(std::string_view name, std::span<const std::uint8_t> value) const {
    return SetValue(name, kTypeBinary, value);
}

Status Key::SetMultiString(std::string_view name, const std::vector<std::string>& value) const {
    std::vector<std::uint8_t> data;
    for (const std::string& element : value) {
        // An empty element would read back as the end of the list: "a", "", "b" would return as
        // just "a".
        if (element.empty() || element.find('\0') != std::string::npos) {
            return kErrorInvalidParameter;
        }
        data.insert(data.end(), element.begin(), element.end());
        data.push_back(0);
    }
    // Ends the list. An empty list is this one byte alone.
    data.push_back(0);
    return SetValue(name, kTypeMultiString, data);
}

// The index counts subkeys in folded-name order at the time of the call. Creating or deleting one
// between calls shifts those after it, so a caller that changes the key should collect the names
// first.
Status Key::EnumSubKey(std::uint32_t index, std::string& name) const {
    if (!open_) return kErrorInvalidHandle;
    if (!HasRead(access_)) return kErrorAccessDenied;
    if (hive_ == nullptr) {
        std::vector<std::string> hives = ListUserHives();
        if (index >= hives.size()) return kErrorNoMoreItems;
        name = std::move(hives[index]);
        return kSuccess;
    }
    std::string found;
    const Status s = hive_->Read([&]() -> Status {
        if (!KeyExists(*hive_, id_)) return kErrorKeyDeleted;
        Query q(*hive_, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
        if (!q.Bind(id_).Bind(index).Step()) return kErrorNoMoreItems;
        found = q.Text(0);
        return kSuccess;
    });
    if (s != kSuccess) return s;
    name = std::move(found);
    return kSuccess;
}

// Values come in the order they were created, by row id; SetValue updates in place, so a changed
// value keeps its index. kErrorNoMoreItems is the normal end of a loop over the index.
Status Key::EnumValue(std::uint32_t index, std::string& name, std::uint32_t& type,
                      std::vector<std::uint8_t>& data) const {
    if (!open_) return kErrorInvalidHandle;
    if (!HasRead(access_)) return kErrorAccessDenied;
    if (hive_ == nullptr) return kErrorNoMoreItems;
    std::string found_name;
    std::uint32_t found_type = 0;
    std::vector<std::uint8_t> found;
    const Status s = hive_->Read([&]() -> Status {
        if (!KeyExists(*hive_, id_)) return kErrorKeyDeleted;
        Query q(*hive_,
                "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
        if (!q.Bind(id_).Bind(index).Step()) return kErrorNoMoreItems;
        found_name = q.Text(0);
        found_type = static_cast<std::uint32_t>(q.Int(1));
        found = q.Blob(2);
        return kSuccess;
    });
    if (s != kSuccess) return s;
    name = std::move(found_name);
    type = found_type;
    data = std::move(found);
    return kSuccess;
}

// A Key holds back no changes of its own, since sets and deletes go through the hive's Write
// before they return. Only the handle is checked.
Status Key::Flush() const { return open_ ? kSuccess : kErrorInvalidHandle; }

// A missing key, a missing value, a wrong type and refused access all give nullopt; a caller that
// needs the reason uses Key itself.
std::optional<std::string> ReadString(RootKey root, std::string_view key_path,
                                      std::string_view value_name) {
    Key key;
    std::string value;
    if (Key::Open(root, key_path, Access::kRead, key) != kSuccess ||
        key.GetString(value_name, value) != kSuccess) {
        return std::nullopt;
    }
    return value;
}

// A stored 0 is a value and differs from nullopt.
std::optional<std::uint32_t> ReadDword(RootKey root, std::string_view key_path,
                                       std::string_view value_name) {
    Key key;
    std::uint32_t value = 0;
    if (Key::Open(root, key_path, Access::kRead, key) != kSuccess ||
        key.GetDword(value_name, value) != kSuccess) {
        return std::nullopt;
    }
    return value;
}

// Works in three passes: read all values, copy those the destination lacks, then delete them from
// the source. Each set and delete is a Write of its own, so an error part way leaves the earlier
// ones in effect.
Status MoveKeyValues(RootKey from_root, std::string_view from_path, RootKey to_root,
                     std::string_view to_path) {
    Key from;
    const Status opened = Key::Open(from_root, from_path, Access::kReadWrite, from);
    Key to;
    if (opened != kSuccess && opened != kErrorFileNotFound) return opened;
    if (const Status s = Key::Create(to_root, to_path, Access::kReadWrite, to); s != kSuccess) {
        return s;
    }
    // A missing source is not an error: the destination has been created by now and there is
    // nothing to move.
    if (opened == kErrorFileNotFound) return kSuccess;
    struct Value {
        std::string name;
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
    };
    // Collected before anything is deleted, because EnumValue counts from the first remaining row:
    // with values a and b, deleting a would move b to index 0, and index 1 would find nothing.
    std::vector<Value> values;
    for (std::uint32_t i = 0;; ++i) {
        Value v;
        const Status s = from.EnumValue(i, v.name, v.type, v.data);
        if (s == platform::kErrorNoMoreItems) break;
        if (s != kSuccess) return s;
        values.push_back(std::move(v));
    }
    for (const Value& v : values) {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        const Status found = to.QueryValue(v.name, type, data);
        // A value already in the destination wins, whatever its type or data; the source's value
        // of that name is still deleted below.
        if (found == kSuccess) continue;
        if (found != kErrorFileNotFound) return found;
        if (const Status s = to.SetValue(v.name, v.type, v.data); s != kSuccess) return s;
    }
    // Starts only when all copies have succeeded, so a failed copy leaves the source complete.
    for (const Value& v : values) {
        if (const Status s = from.DeleteValue(v.name); s != kSuccess) return s;
    }
    // The emptied key goes too, unless it holds subkeys (5 then, and it stays).
    const std::size_t cut = from_path.find_last_of('\\');
    Key parent;
    if (cut != std::string_view::npos &&
        Key::Open(from_root, from_path.substr(0, cut), Access::kReadWrite, parent) == kSuccess) {
        (void)parent.DeleteSubKey(from_path.substr(cut + 1));
    }
    return kSuccess;
}

}  // namespace nfx::reg
