#include "storage/records/user_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "storage/byte_io.h"
#include "storage/records/internal/trace.h"

namespace nfx::storage {
namespace {

constexpr std::size_t kNameSection = 14;

void AppendStrings(std::span<const std::uint8_t> payload, std::vector<std::string>& list) {
    for (std::string& text : SplitAtNul(payload)) list.push_back(std::move(text));
}

template <typename T>
void AppendEntries(std::span<const std::uint8_t> payload, std::vector<T>& list) {
    ByteReader reader(payload);
    T entry;
    while (reader.ReadRecord(entry)) list.push_back(entry);
}

template <typename T>
void ReadFixed(std::span<const std::uint8_t> payload, T& field) {
    if (payload.empty()) return;
    std::memcpy(&field, payload.data(), std::min(payload.size(), sizeof(T)));
}

struct GroupAddresses {
    std::uint32_t first;
    std::uint32_t last;
};

void ReadSection(std::size_t index, std::span<const std::uint8_t> payload, UserRecord& record) {
    if (payload.empty()) return;
    if (std::vector<std::string>* list = record.StringSection(index)) {
        AppendStrings(payload, *list);
        return;
    }
    switch (index) {
        case 5:
            AppendEntries(payload, record.access_periods);
            break;
        case 10:
            ReadFixed(payload, record.id);
            break;
        case 12: {
            GroupAddresses addresses{record.first_group_address, record.last_group_address};
            ReadFixed(payload, addresses);
            record.first_group_address = addresses.first;
            record.last_group_address = addresses.last;
            break;
        }
        case kNameSection:
            record.name = TextUpToNul(payload);
            break;
        case 15:
            ReadFixed(payload, record.kind);
            break;
        case 16:
            ReadFixed(payload, record.content_control);
            break;
        case 17:
            ReadFixed(payload, record.access_mode);
            break;
        case 20:
            AppendEntries(payload, record.address_entries);
            break;
        case 30:
            ReadFixed(payload, record.time_restrictions_on);
            break;
        case 31:
            AppendEntries(payload, record.computer_entries);
            break;
        case 32:
            ReadFixed(payload, record.strict_web_access);
            break;
        default:  // 2, 3, 6 are empty; 8 and 11 hold a dropped word
            break;
    }
}

// The bytes of section `index`.
void WriteSection(std::size_t index, const UserRecord& record, ByteWriter& out) {
    if (const std::vector<std::string>* list = record.StringSection(index)) {
        for (const std::string& text : *list) {
            out.Text(text);
            out.U8(0);
        }
        return;
    }
    switch (index) {
        case 5:
            for (const ScheduleWindow& window : record.access_periods) out.Record(window);
            break;
        case 8:
        case 11:
            out.U32(0);
            break;
        case 10:
            out.U32(record.id);
            break;
        case 12:
            out.U32(record.first_group_address);
            out.U32(record.last_group_address);
            break;
        case kNameSection:
            out.Text(record.name);
            break;
        case 15:
            out.U32(record.kind);
            break;
        case 16:
            out.Record(record.content_control);
            break;
        case 17:
            out.U32(record.access_mode);
            break;
        case 20:
            for (const AddressEntry& entry : record.address_entries) out.Record(entry);
            break;
        case 30:
            out.U32(record.time_restrictions_on);
            break;
        case 31:
            for (const ComputerEntry& entry : record.computer_entries) out.Record(entry);
            break;
        case 32:
            out.U32(record.strict_web_access);
            break;
        default:  // 2, 3, 6: always empty
            break;
    }
}

template <typename T>
bool SameRecords(const std::vector<T>& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const T& x, const T& y) { return SameBytes(x, y); });
}

}  // namespace

std::string UserRecordStreamName(std::uint32_t id) {
    char name[32];
    std::snprintf(name, sizeof(name), "ichu%d.dat", static_cast<int>(id));
    return name;
}

std::size_t UserSectionCount(std::uint32_t version) {
    switch (version) {
        case 0x10001:
            return 8;
        case 0x10002:
            return 17;
        case 0x10003:
            return 31;
        case 0x10004:
            return 32;
        default:
            return kUserSectionCount;
    }
}

std::vector<std::string>* UserRecord::StringSection(std::size_t index) {
    return const_cast<std::vector<std::string>*>(std::as_const(*this).StringSection(index));
}

const std::vector<std::string>* UserRecord::StringSection(std::size_t index) const {
    switch (index) {
        case 0:
            return &blocked_sites;
        case 1:
            return &allowed_sites;
        case 4:
            return &outgoing_erase_phrases;
        case 7:
            return &allowed_rating_labels;
        case 9:
            return &blocked_rating_labels;
        case 13:
            return &web_content_groups;
        case 18:
            return &blocked_site_groups;
        case 19:
            return &allowed_site_groups;
        case 21:
            return &no_access_app_groups;
        case 22:
            return &outgoing_erase_app_groups;
        case 23:
            return &full_access_app_groups;
        case 24:
            return &incoming_erase_app_groups;
        case 25:
            return &erase_content_groups;
        case 26:
            return &no_access_services;
        case 27:
            return &full_access_services;
        case 28:
            return &outgoing_erase_services;
        case 29:
            return &incoming_erase_services;
        default:
            return nullptr;
    }
}

ParseResult ParseUserRecordStream(std::span<const std::uint8_t> bytes, UserRecord& record) {
    ParseResult result;
    ByteReader reader(bytes);
    SectionedHeader header;
    ClearRecord(header);
    std::uint32_t head[3];
    if (!reader.ReadRecord(head)) {
        result.status = kStatusFail;
        result.complete = false;
        return result;
    }
    result.version = head[0];
    const std::size_t sections = UserSectionCount(head[0]);
    // The header must hold the version's whole section table and no more than 280 bytes.
    const std::uint64_t table_end = offsetof(SectionedHeader, sections) + 8 * sections;
    if (head[2] != kUserRecordFileType || head[0] > kUserRecordVersion ||
        head[1] > kUserRecordHeaderSize || head[1] < table_end) {
        result.status = kStatusFail;
        result.complete = false;
        return result;
    }
    std::span<const std::uint8_t> header_bytes;
    if (!reader.Seek(0) || !reader.ReadSpan(head[1], header_bytes)) {
        result.status = kStatusFail;
        result.complete = false;
        return result;
    }
    std::memcpy(&header, header_bytes.data(), header_bytes.size());
    // Sections follow each other from the header's end; the stored offsets are not consulted.
    for (std::size_t i = 0; i < sections; ++i) {
        const std::uint32_t length = header.sections[i].length;
        std::span<const std::uint8_t> payload;
        if (!reader.ReadSpan(length, payload)) {
            result.complete = false;
            break;
        }
        ReadSection(i, payload, record);
    }
    if (!record.address_entries.empty()) {
        record.subnet_address = record.address_entries.front().subnet;
        record.subnet_mask = record.address_entries.front().mask;
    }
    return result;
}

std::vector<std::uint8_t> SerializeUserRecordStream(const UserRecord& record) {
    ByteWriter body;
    SectionedHeader header;
    ClearRecord(header);
    header.version = kUserRecordVersion;
    header.header_size = kUserRecordHeaderSize;
    header.file_type = kUserRecordFileType;
    for (std::size_t i = 0; i < kUserSectionCount; ++i) {
        const std::size_t start = body.size();
        WriteSection(i, record, body);
        header.sections[i].offset = static_cast<std::uint32_t>(kUserRecordHeaderSize + start);
        header.sections[i].length = static_cast<std::uint32_t>(body.size() - start);
    }
    ByteWriter out;
    out.Record(header);
    out.Bytes(body.bytes());
    return out.Take();
}

Status UserRecord::Load(std::uint32_t record_id) {
    if (record_id == 0) {
        id = kNewUserRecordId;
        is_new = modified = true;
        return 0;
    }
    id = record_id;
    is_new = false;
    std::vector<std::uint8_t> bytes;
    const Status status =
        CurrentStreamStore().ReadVerified(kGroupFile, UserRecordStreamName(record_id), bytes);
    if (status == kStatusUnavailable) return kStatusUnavailable;
    if (status != 0) {  // missing or unverifiable: construction values
        common::TraceLog(common::kTraceWarning, "Error [%s] opening file %s",
                         internal::StatusText(status).c_str(),
                         UserRecordStreamName(record_id).c_str());
        return 0;
    }
    if (ParseUserRecordStream(bytes, *this).status != 0) {
        std::uint32_t head[3] = {0, 0, 0};
        if (!bytes.empty()) std::memcpy(head, bytes.data(), std::min(bytes.size(), sizeof(head)));
        if (head[2] != kUserRecordFileType) {
            common::TraceLog(common::kTraceError, "Invalid file type %d",
                             static_cast<int>(head[2]));
        } else {
            common::TraceLog(common::kTraceError,
                             "Unsupported file version %d or invalid header size %d",
                             static_cast<int>(head[0]), static_cast<int>(head[1]));
        }
    }
    return 0;
}

Status UserRecord::Save() {
    if (id == kNewUserRecordId) return kStatusUnavailable;
    const Status status = CurrentStreamStore().WriteWhole(kGroupFile, UserRecordStreamName(id),
                                                          SerializeUserRecordStream(*this));
    if (status == kStatusUnavailable) return kStatusUnavailable;
    if (status == 0) is_new = modified = false;
    return 0;
}

void UserRecord::DeleteStream() const {
    if (is_new || id == kNewUserRecordId) return;
    (void)CurrentStreamStore().DestroyStream(kGroupFile, UserRecordStreamName(id));
}

bool UserRecord::Equals(const UserRecord& other) const {
    for (std::size_t i = 0; i < kUserSectionCount; ++i) {
        const auto* mine = StringSection(i);
        if (mine != nullptr && *mine != *other.StringSection(i)) return false;
    }
    return id == other.id && name == other.name && kind == other.kind &&
           first_group_address == other.first_group_address &&
           last_group_address == other.last_group_address &&
           SameRecords(address_entries, other.address_entries) &&
           SameRecords(computer_entries, other.computer_entries) &&
           access_mode == other.access_mode && time_restrictions_on == other.time_restrictions_on &&
           strict_web_access == other.strict_web_access &&
           SameBytes(content_control, other.content_control) &&
           SameRecords(access_periods, other.access_periods);
}

Status GetUserRecord(std::uint32_t id, UserRecord& out) {
    UserRecord record;
    const Status status = record.Load(id);
    if (status != 0) return status;
    out = std::move(record);
    return 0;
}

StoredUserRecord ReadStoredUserRecord(std::uint32_t id, UserRecord& out) {
    std::vector<std::uint8_t> bytes;
    const Status status =
        CurrentStreamStore().ReadVerified(kGroupFile, UserRecordStreamName(id), bytes);
    if (status == kStatusUnavailable || status == kStatusFail) return StoredUserRecord::kUnreadable;
    if (status != 0) return StoredUserRecord::kMissing;
    UserRecord record;
    record.id = id;
    const ParseResult parsed = ParseUserRecordStream(bytes, record);
    if (parsed.status != 0 || !parsed.complete) return StoredUserRecord::kUnreadable;
    out = std::move(record);
    return StoredUserRecord::kFound;
}

Status ListUserRecords(std::vector<std::uint32_t>& ids) {
    std::vector<std::string> streams;
    if (CurrentStreamStore().ListStreams(kGroupFile, streams) != 0) return 0;
    Status result = 0;
    for (const std::string& stream : streams) {
        if (stream.size() < 8 || stream.compare(0, 4, "ichu") != 0 ||
            stream.compare(stream.size() - 4, 4, ".dat") != 0) {
            continue;
        }
        std::vector<std::uint8_t> bytes;
        if (CurrentStreamStore().ReadVerified(kGroupFile, stream, bytes) != 0) {
            result = kStatusUnavailable;
            continue;
        }
        ByteReader reader(bytes);
        SectionedHeader header;
        std::uint32_t id = 0;
        if (!reader.ReadRecord(header) || header.file_type != kUserRecordFileType ||
            !reader.Seek(header.sections[10].offset) || !reader.ReadU32(id)) {
            continue;
        }
        if (id == kDefaultUserId || id == kDefaultComputerId) {
            ids.insert(ids.begin(), id);
        } else {
            ids.push_back(id);
        }
    }
    return result;
}

}  // namespace nfx::storage
