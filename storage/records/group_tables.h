#pragma once
// The group tables of "ichgroup.dfl" (or of another compound file named by the caller):
// application groups ("ichag.dat"), file-type groups ("ichfg.dat"), content-type groups
// ("ichcg.dat") and network groups ("ichhg.dat"). Each stream is a u32 version (2 written, 0 to 2
// read), a u32 group count and the groups in name order; a table is a snapshot of its stream,
// and setting or removing a group rewrites the whole stream.
//
// A table object is used by one thread at a time.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/fixed_records.h"
#include "storage/records/parse_result.h"
#include "storage/records/stream_store.h"

namespace nfx::storage {

inline constexpr std::uint32_t kGroupTableVersion = 2;
inline constexpr std::string_view kAppGroupStream = "ichag.dat";
inline constexpr std::string_view kFileTypeGroupStream = "ichfg.dat";
inline constexpr std::string_view kContentTypeGroupStream = "ichcg.dat";
inline constexpr std::string_view kNetworkGroupStream = "ichhg.dat";
// Width of the stored name field of application and type groups, and of a type group's item.
inline constexpr std::size_t kGroupNameWidth = 260;

struct AppGroup {
    std::string name;  // at most 259 characters are stored
    std::vector<AppGroupItem> items;
    std::uint32_t complement = 0;  // 1: every application not in the list
    bool operator==(const AppGroup& other) const;
};
// Empties the items and clears the name.
void InitAppGroup(AppGroup& group);
// The same, and complement 0.
void ResetAppGroup(AppGroup& group);

struct TypeGroup {
    std::string name;                // at most 259 characters are stored
    std::vector<std::string> items;  // file extensions or content types, 259 characters each
    bool operator==(const TypeGroup&) const = default;
};

struct NetworkGroup {
    std::vector<NetworkGroupItem> ranges;    // host ranges: first..last, mask 0
    std::vector<NetworkGroupItem> networks;  // networks: first and mask, last 0
    std::string name;
    std::uint32_t complement = 0;  // 1: every address in neither list
    bool operator==(const NetworkGroup& other) const;
};

template <typename Group>
using GroupMap = std::map<std::string, Group>;

[[nodiscard]] ParseResult ParseAppGroupStream(std::span<const std::uint8_t> bytes,
                                              GroupMap<AppGroup>& groups);
[[nodiscard]] std::vector<std::uint8_t> SerializeAppGroupStream(const GroupMap<AppGroup>& groups);
[[nodiscard]] ParseResult ParseTypeGroupStream(std::span<const std::uint8_t> bytes,
                                               GroupMap<TypeGroup>& groups);
[[nodiscard]] std::vector<std::uint8_t> SerializeTypeGroupStream(const GroupMap<TypeGroup>& groups);
[[nodiscard]] ParseResult ParseNetworkGroupStream(std::span<const std::uint8_t> bytes,
                                                  GroupMap<NetworkGroup>& groups);
[[nodiscard]] std::vector<std::uint8_t> SerializeNetworkGroupStream(
    const GroupMap<NetworkGroup>& groups);

// A table of named groups bound to one stream of one compound file.
template <typename Group>
class GroupTable {
public:
    GroupTable(std::string storage_name, std::string_view stream_name)
        : storage_name_(std::move(storage_name)), stream_name_(stream_name) {}

    [[nodiscard]] const std::string& GetStorageName() const { return storage_name_; }
    [[nodiscard]] const std::string& stream_name() const { return stream_name_; }

    // Replaces the contents by the stored stream. 0 loaded; kStatusUnavailable when the file
    // cannot be opened or the version is above 2; the store's status when the stream is missing
    // or fails verification. The table is empty after any failure.
    [[nodiscard]] Status Load();
    // Writes the whole stream. 0 saved; the store's status otherwise (the stored stream is then
    // unchanged).
    [[nodiscard]] Status Save() const;

    // Copies the group of that name into `out`; `out` is unchanged when there is none. 0.
    Status GetGroup(std::string_view name, Group& out) const;
    // Appends every group name in table order. 0.
    Status ListNames(std::vector<std::string>& names) const;
    // Stores the group under its name (replacing one of that name) and saves.
    [[nodiscard]] Status SetGroup(const Group& group);
    // 0 without change for an empty name; kStatusUnavailable when no group has that name;
    // otherwise removes it and saves.
    [[nodiscard]] Status RemoveGroup(std::string_view name);

    [[nodiscard]] const GroupMap<Group>& groups() const { return groups_; }

private:
    std::string storage_name_;
    std::string stream_name_;
    GroupMap<Group> groups_;
};

using AppGroupTable = GroupTable<AppGroup>;
using TypeGroupTable = GroupTable<TypeGroup>;
using FileTypeGroupTable = TypeGroupTable;
using ContentTypeGroupTable = TypeGroupTable;
using NetworkGroupTable = GroupTable<NetworkGroup>;

// Each creates the table of the named compound file (the Get forms: "ichgroup.dfl") and loads
// it; a failed load leaves it empty. Every call gives a table of its own, a snapshot of the stream
// at that moment: there is no process-wide instance, so a table set and saved by one caller is
// seen by the next call, and unsaved changes by nobody else.
[[nodiscard]] AppGroupTable OpenAppGroupTable(std::string_view file);
[[nodiscard]] AppGroupTable GetAppGroupTable();
[[nodiscard]] TypeGroupTable OpenFileTypeGroupTable(std::string_view file);
[[nodiscard]] TypeGroupTable GetFileTypeGroupTable();
[[nodiscard]] TypeGroupTable OpenContentTypeGroupTable(std::string_view file);
[[nodiscard]] TypeGroupTable GetContentTypeGroupTable();
[[nodiscard]] NetworkGroupTable OpenNetworkGroupTable(std::string_view file);
[[nodiscard]] NetworkGroupTable GetNetworkGroupTable();

// Stores the group in the network group table of "ichgroup.dfl" (which saves it).
[[nodiscard]] Status SaveNetworkGroup(const NetworkGroup& group);

}  // namespace nfx::storage
