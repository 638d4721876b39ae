#include "storage/records/group_tables.h"

#include "storage/byte_io.h"

namespace nfx::storage {
namespace {

// The name as the stream keeps it: up to its first NUL, cut to what the field holds.
std::string StoredName(std::string_view name, std::size_t max_length) {
    name = name.substr(0, name.find('\0'));
    return std::string(name.substr(0, max_length));
}

// A fixed-width name field of `length` stored bytes: the first `width` bytes up to their NUL; the
// rest of a longer field is skipped.
bool ReadNameField(ByteReader& reader, std::uint32_t length, std::size_t width, std::string& name) {
    std::span<const std::uint8_t> bytes;
    if (!reader.ReadSpan(length, bytes)) return false;
    name = TextUpToNul(bytes.first(std::min<std::size_t>(bytes.size(), width)));
    return true;
}

}  // namespace

bool AppGroup::operator==(const AppGroup& other) const {
    if (name != other.name || complement != other.complement ||
        items.size() != other.items.size()) {
        return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!SameBytes(items[i], other.items[i])) return false;
    }
    return true;
}

bool NetworkGroup::operator==(const NetworkGroup& other) const {
    const auto same = [](const std::vector<NetworkGroupItem>& a,
                         const std::vector<NetworkGroupItem>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!SameBytes(a[i], b[i])) return false;
        }
        return true;
    };
    return name == other.name && complement == other.complement && same(ranges, other.ranges) &&
           same(networks, other.networks);
}

void InitAppGroup(AppGroup& group) {
    group.items.clear();
    group.name.clear();
}

void ResetAppGroup(AppGroup& group) {
    InitAppGroup(group);
    group.complement = 0;
}

namespace {

// Groups of a whole 260-byte name field, a complement word (application groups of version 2)
// and a counted list of fixed-size items.
template <typename Group, typename ReadItem>
ParseResult ParseFixedNameGroups(std::span<const std::uint8_t> bytes, GroupMap<Group>& groups,
                                 ReadItem read_item) {
    ParseResult result;
    ByteReader reader(bytes);
    std::uint32_t count = 0;
    if (!ReadStreamHead(reader, kGroupTableVersion, result, count)) return result;
    // Each group consumes at least its 8 bytes of fields or ends the loop.
    for (std::uint32_t g = 0; g < count; ++g) {
        Group group;
        std::uint32_t name_length = 0;
        std::uint32_t item_count = 0;
        bool head = reader.ReadU32(name_length) &&
                    ReadNameField(reader, name_length, kGroupNameWidth, group.name);
        if constexpr (std::is_same_v<Group, AppGroup>) {
            head = head && (result.version != 2 || reader.ReadU32(group.complement));
        }
        if (!head || !reader.ReadU32(item_count)) {
            result.complete = false;
            break;
        }
        std::uint32_t i = 0;
        while (i < item_count && read_item(reader, group)) ++i;
        const std::string key = group.name;
        groups[key] = std::move(group);
        if (i < item_count) {
            result.complete = false;
            break;
        }
    }
    return result;
}

}  // namespace

ParseResult ParseAppGroupStream(std::span<const std::uint8_t> bytes, GroupMap<AppGroup>& groups) {
    return ParseFixedNameGroups(bytes, groups, [](ByteReader& reader, AppGroup& group) {
        AppGroupItem item;
        if (!reader.ReadRecord(item)) return false;
        group.items.push_back(item);
        return true;
    });
}

std::vector<std::uint8_t> SerializeAppGroupStream(const GroupMap<AppGroup>& groups) {
    ByteWriter out;
    out.U32(kGroupTableVersion);
    out.U32(static_cast<std::uint32_t>(groups.size()));
    for (const auto& [key, group] : groups) {
        out.U32(kGroupNameWidth);
        out.FixedText(group.name, kGroupNameWidth);
        out.U32(group.complement);
        out.U32(static_cast<std::uint32_t>(group.items.size()));
        for (const AppGroupItem& item : group.items) out.Record(item);
    }
    return out.Take();
}

ParseResult ParseTypeGroupStream(std::span<const std::uint8_t> bytes, GroupMap<TypeGroup>& groups) {
    return ParseFixedNameGroups(bytes, groups, [](ByteReader& reader, TypeGroup& group) {
        std::span<const std::uint8_t> item;
        if (!reader.ReadSpan(kGroupNameWidth, item)) return false;
        group.items.push_back(TextUpToNul(item));
        return true;
    });
}

std::vector<std::uint8_t> SerializeTypeGroupStream(const GroupMap<TypeGroup>& groups) {
    ByteWriter out;
    out.U32(kGroupTableVersion);
    out.U32(static_cast<std::uint32_t>(groups.size()));
    for (const auto& [key, group] : groups) {
        out.U32(kGroupNameWidth);
        out.FixedText(group.name, kGroupNameWidth);
        out.U32(static_cast<std::uint32_t>(group.items.size()));
        for (const std::string& item : group.items) out.FixedText(item, kGroupNameWidth);
    }
    return out.Take();
}

namespace {

// A count of 12-byte items followed by the items; false when the stream ends first.
bool ReadNetworkItems(ByteReader& reader, std::vector<NetworkGroupItem>& items) {
    std::uint32_t count = 0;
    if (!reader.ReadU32(count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        NetworkGroupItem item;
        if (!reader.ReadRecord(item)) return false;
        items.push_back(item);
    }
    return true;
}

}  // namespace

ParseResult ParseNetworkGroupStream(std::span<const std::uint8_t> bytes,
                                    GroupMap<NetworkGroup>& groups) {
    ParseResult result;
    ByteReader reader(bytes);
    std::uint32_t count = 0;
    if (!ReadStreamHead(reader, kGroupTableVersion, result, count)) return result;
    for (std::uint32_t g = 0; g < count; ++g) {
        NetworkGroup group;
        std::uint32_t name_length = 0;
        std::span<const std::uint8_t> name;
        if (!reader.ReadU32(name_length) || !reader.ReadSpan(name_length, name) ||
            (result.version == 2 && !reader.ReadU32(group.complement))) {
            result.complete = false;
            break;
        }
        group.name = TextUpToNul(name);
        const bool whole =
            ReadNetworkItems(reader, group.ranges) && ReadNetworkItems(reader, group.networks);
        const std::string key = group.name;
        groups[key] = std::move(group);
        if (!whole) {
            result.complete = false;
            break;
        }
    }
    return result;
}

std::vector<std::uint8_t> SerializeNetworkGroupStream(const GroupMap<NetworkGroup>& groups) {
    ByteWriter out;
    out.U32(kGroupTableVersion);
    out.U32(static_cast<std::uint32_t>(groups.size()));
    for (const auto& [key, group] : groups) {
        out.U32(static_cast<std::uint32_t>(group.name.size() + 1));
        out.Text(group.name);
        out.U8(0);
        out.U32(group.complement);
        out.U32(static_cast<std::uint32_t>(group.ranges.size()));
        for (const NetworkGroupItem& item : group.ranges) out.Record(item);
        out.U32(static_cast<std::uint32_t>(group.networks.size()));
        for (const NetworkGroupItem& item : group.networks) out.Record(item);
    }
    return out.Take();
}

namespace {

ParseResult ParseGroups(std::span<const std::uint8_t> bytes, GroupMap<AppGroup>& groups) {
    return ParseAppGroupStream(bytes, groups);
}
ParseResult ParseGroups(std::span<const std::uint8_t> bytes, GroupMap<TypeGroup>& groups) {
    return ParseTypeGroupStream(bytes, groups);
}
ParseResult ParseGroups(std::span<const std::uint8_t> bytes, GroupMap<NetworkGroup>& groups) {
    return ParseNetworkGroupStream(bytes, groups);
}
std::vector<std::uint8_t> SerializeGroups(const GroupMap<AppGroup>& groups) {
    return SerializeAppGroupStream(groups);
}
std::vector<std::uint8_t> SerializeGroups(const GroupMap<TypeGroup>& groups) {
    return SerializeTypeGroupStream(groups);
}
std::vector<std::uint8_t> SerializeGroups(const GroupMap<NetworkGroup>& groups) {
    return SerializeNetworkGroupStream(groups);
}

// Names as each stream keeps them: fixed 260-byte fields, or a counted name.
std::string KeyOf(const AppGroup& group) { return StoredName(group.name, kGroupNameWidth - 1); }
std::string KeyOf(const TypeGroup& group) { return StoredName(group.name, kGroupNameWidth - 1); }
std::string KeyOf(const NetworkGroup& group) { return StoredName(group.name, std::string::npos); }

}  // namespace

template <typename Group>
Status GroupTable<Group>::Load() {
    groups_.clear();
    std::vector<std::uint8_t> bytes;
    const Status status = CurrentStreamStore().ReadVerified(storage_name_, stream_name_, bytes);
    if (status != 0) return status;
    const ParseResult result = ParseGroups(bytes, groups_);
    if (result.status != 0) groups_.clear();
    return result.status;
}

template <typename Group>
Status GroupTable<Group>::Save() const {
    return CurrentStreamStore().WriteWhole(storage_name_, stream_name_, SerializeGroups(groups_));
}

template <typename Group>
Status GroupTable<Group>::GetGroup(std::string_view name, Group& out) const {
    const auto it = groups_.find(std::string(name));
    if (it != groups_.end()) out = it->second;
    return 0;
}

template <typename Group>
Status GroupTable<Group>::ListNames(std::vector<std::string>& names) const {
    for (const auto& entry : groups_) names.push_back(entry.first);
    return 0;
}

template <typename Group>
Status GroupTable<Group>::SetGroup(const Group& group) {
    Group stored = group;
    stored.name = KeyOf(group);
    groups_[stored.name] = std::move(stored);
    return Save();
}

template <typename Group>
Status GroupTable<Group>::RemoveGroup(std::string_view name) {
    if (name.empty()) return 0;
    if (groups_.erase(std::string(name)) == 0) return kStatusUnavailable;
    return Save();
}

template class GroupTable<AppGroup>;
template class GroupTable<TypeGroup>;
template class GroupTable<NetworkGroup>;

namespace {

template <typename Table>
Table LoadedTable(std::string_view file, std::string_view stream) {
    Table table{std::string(file), stream};
    (void)table.Load();  // a failed load leaves the table empty
    return table;
}

}  // namespace

AppGroupTable OpenAppGroupTable(std::string_view file) {
    return LoadedTable<AppGroupTable>(file, kAppGroupStream);
}
AppGroupTable GetAppGroupTable() { return OpenAppGroupTable(kGroupFile); }
TypeGroupTable OpenFileTypeGroupTable(std::string_view file) {
    return LoadedTable<TypeGroupTable>(file, kFileTypeGroupStream);
}
TypeGroupTable GetFileTypeGroupTable() { return OpenFileTypeGroupTable(kGroupFile); }
TypeGroupTable OpenContentTypeGroupTable(std::string_view file) {
    return LoadedTable<TypeGroupTable>(file, kContentTypeGroupStream);
}
TypeGroupTable GetContentTypeGroupTable() { return OpenContentTypeGroupTable(kGroupFile); }
NetworkGroupTable OpenNetworkGroupTable(std::string_view file) {
    return LoadedTable<NetworkGroupTable>(file, kNetworkGroupStream);
}
NetworkGroupTable GetNetworkGroupTable() { return OpenNetworkGroupTable(kGroupFile); }

Status SaveNetworkGroup(const NetworkGroup& group) {
    NetworkGroupTable table = GetNetworkGroupTable();
    return table.SetGroup(group);
}

}  // namespace nfx::storage
