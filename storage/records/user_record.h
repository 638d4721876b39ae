#pragma once
// User records: one policy subject (a local user, or a group of LAN computers) per stream
// "ichu%d.dat" of "ichgroup.dfl". The stream is a 280-byte header with a table of 33 (offset,
// length) pairs, then the sections in index order without gaps. Older versions carry fewer
// sections; those they lack keep their construction values.
//
// A UserRecord is used by one thread at a time.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/fixed_records.h"
#include "storage/records/group_tables.h"
#include "storage/records/stream_store.h"

namespace nfx::storage {

inline constexpr std::uint32_t kUserRecordVersion = 0x10005;
inline constexpr std::uint32_t kUserRecordHeaderSize = 280;
inline constexpr std::uint32_t kUserRecordFileType = 69;
inline constexpr std::uint32_t kNewUserRecordId = 0xFFFFFFFF;

// The stream name of a record: "ichu%d.dat".
[[nodiscard]] std::string UserRecordStreamName(std::uint32_t id);
// How many sections a stream of this version carries.
[[nodiscard]] std::size_t UserSectionCount(std::uint32_t version);

struct UserRecord {
    std::uint32_t id = 0;  // 1000 Default User, 5000 Default Computer; kNewUserRecordId when new
    std::string name;
    std::uint32_t kind = 0;  // 1 local user; 2, 4, 8, 0x10: a computer group by address or name
    std::uint32_t first_group_address = 0;
    std::uint32_t last_group_address = 0;
    std::uint32_t subnet_address = 0;  // not stored: from the first address entry
    std::uint32_t subnet_mask = 0;     // not stored
    std::vector<AddressEntry> address_entries;
    std::vector<ComputerEntry> computer_entries;
    std::uint32_t strict_web_access = 0;
    std::vector<std::string> blocked_sites;              // section 0
    std::vector<std::string> allowed_sites;              // 1
    std::vector<std::string> outgoing_erase_phrases;     // 4
    std::vector<std::string> allowed_rating_labels;      // 7
    std::vector<std::string> blocked_rating_labels;      // 9
    std::vector<std::string> web_content_groups;         // 13
    std::vector<std::string> blocked_site_groups;        // 18
    std::vector<std::string> allowed_site_groups;        // 19
    std::vector<std::string> no_access_app_groups;       // 21
    std::vector<std::string> outgoing_erase_app_groups;  // 22
    std::vector<std::string> full_access_app_groups;     // 23
    std::vector<std::string> incoming_erase_app_groups;  // 24
    std::vector<std::string> erase_content_groups;       // 25
    std::vector<std::string> no_access_services;         // 26
    std::vector<std::string> full_access_services;       // 27
    std::vector<std::string> outgoing_erase_services;    // 28
    std::vector<std::string> incoming_erase_services;    // 29
    std::uint32_t time_restrictions_on = 0;
    std::vector<ScheduleWindow> access_periods;
    std::uint32_t access_mode = 0;  // 0 enforce, 1 block all, 2 allow unrestricted
    ContentControl content_control = ZeroRecord<ContentControl>();
    bool is_new = false;    // not stored
    bool modified = false;  // not stored

    // Reads the stream of `id` (0 makes a new record: id kNewUserRecordId, both flags set).
    // kStatusUnavailable when the file cannot be opened; 0 otherwise, also when the stream is
    // missing, unverifiable or malformed (the record then keeps its construction values).
    [[nodiscard]] Status Load(std::uint32_t record_id);
    // Writes every section. kStatusUnavailable for a record without id or an unopenable file; 0
    // otherwise (a stream that cannot be created is left as it was).
    [[nodiscard]] Status Save();
    // Removes the stream of a stored record; a new record is left alone.
    void DeleteStream() const;
    // Every stored field equal.
    [[nodiscard]] bool Equals(const UserRecord& other) const;

    // The string list of section `index`, or nullptr for a section of another kind.
    [[nodiscard]] std::vector<std::string>* StringSection(std::size_t index);
    [[nodiscard]] const std::vector<std::string>* StringSection(std::size_t index) const;
};

// Reads a user record stream into `record`. status kStatusFail (nothing read) when the header is
// short, its file type is not 69, its version is above 0x10005, or its header size is above 280
// or too small for the version's section table; `complete` false when a section runs past the
// end (the sections before it stay).
[[nodiscard]] ParseResult ParseUserRecordStream(std::span<const std::uint8_t> bytes,
                                                UserRecord& record);
[[nodiscard]] std::vector<std::uint8_t> SerializeUserRecordStream(const UserRecord& record);

// 0 with the loaded record (id 0: a new one); the load's status (nothing written) otherwise.
[[nodiscard]] Status GetUserRecord(std::uint32_t id, UserRecord& out);

// What a strict read of a stored user record found.
enum class StoredUserRecord {
    kFound,       // read whole and verified
    kMissing,     // the group file holds no stream of that id
    kUnreadable,  // the file cannot be opened, or the stream fails its integrity check or parse
};
// Reads the stream of `id` (not 0), telling a record that is not there from one that is there
// but cannot be used. `out` is written only for kFound.
[[nodiscard]] StoredUserRecord ReadStoredUserRecord(std::uint32_t id, UserRecord& out);

// The ids of the user streams of "ichgroup.dfl": 1000 and 5000 inserted at the front, the others
// appended in the file's order. 1 when a stream fails to open or verify (it is skipped).
[[nodiscard]] Status ListUserRecords(std::vector<std::uint32_t>& ids);

}  // namespace nfx::storage
