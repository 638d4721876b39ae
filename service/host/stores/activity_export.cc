#include "service/host/stores/activity_export.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/trace_log.h"
#include "platform/base/civil_date.h"
#include "platform/base/profile.h"
#include "service/host/adapters/own_addresses.h"
#include "storage/storage_manager.h"

namespace nfx::host {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::size_t kRowSize = engine::kActivityRecordSize;
static_assert(kRowSize == sizeof(NfxActivityRecord) + 4);

// Local file time (100 ns since 1601) of a driver time {u8 month, u8 day, u16 year, u8 hour,
// minute, second, u16 ms}; 0 for a date out of range.
std::uint64_t FileTimeOf(const std::uint8_t (&time)[9]) {
    const unsigned month = time[0];
    const unsigned day = time[1];
    const unsigned year = static_cast<unsigned>(time[2] | time[3] << 8);
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1601) return 0;
    const std::int64_t days =
        platform::DaysFromCivil(year, month, day) + platform::kDaysFrom1601To1970;
    const std::int64_t seconds = days * 86'400 + time[4] * 3'600 + time[5] * 60 + time[6];
    const std::int64_t ms = seconds * 1'000 + (time[7] | time[8] << 8);
    return static_cast<std::uint64_t>(ms) * 10'000;
}

void SetText(char* field, std::size_t width, const std::string& text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

}  // namespace

void ResolveActivityApplication(const AdapterTable& table, const ActivityLookups& lookups,
                                NfxActivityRecord& record, std::uint8_t adapter_number) {
    std::string application;
    if (!IsAdapterAddress(table, ntohl(record.first_address), adapter_number)) {
        application = "router";  // the computer forwarded it
    } else {
        const std::uint16_t port = record.first_port;
        const bool win9x = platform::IsWin9xFamily();
        const bool netbios = port == 0 || port == 137 || port == 138 || port == 139;
        if ((!win9x || !netbios) && lookups.find_application) {
            application = lookups.find_application(
                record.protocol, port, FileTimeOf(record.start_time), FileTimeOf(record.end_time));
        }
        if (application.empty()) application = "system";
    }
    SetText(record.user_name, sizeof record.user_name, "");
    SetText(record.application, sizeof record.application, application);
}

std::string GetAddressDisplayName(const AdapterTable& table, const ActivityLookups& lookups,
                                  std::uint32_t address) {
    bool own = address == kLoopback;
    for (const AdapterPtr& adapter : table.Records()) {
        own = own ||
              (!adapter->removing && IsAdapterAddress(table, address, adapter->adapter_number));
    }
    if (own) return storage::GetLocalComputerName();
    if (lookups.address_name) {
        if (std::optional<std::string> name = lookups.address_name(address)) return *name;
    }
    in_addr in{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &in, text, sizeof text) != nullptr ? text : "";
}

engine::ResultCode ExportActivityRecords(const AdapterTable& table, const ActivityLookups& lookups,
                                         std::uint8_t adapter_number,
                                         engine::SharedBlockView block) {
    const AdapterPtr record = table.GetAdapterById(adapter_number);
    if (record == nullptr || record->session.session_handle == 0) {
        return engine::kResultInvalidAdapter;
    }
    if (!block.valid()) return engine::kResultSharedMemory;
    // At most what the table descriptor counts: a larger size is not cut to its low 16 bits.
    const auto n = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(record->session.meter_buffer_size, 0xFFFF));
    if (n == 0) {
        common::TraceLog(common::kTraceError, "Command: Insufficient memory in shared memory");
        return engine::kResultCrSize;
    }
    std::vector<NfxActivityRecord> entries;
    try {
        entries.resize(n);  // zero-filled
    } catch (const std::bad_alloc&) {
        return engine::kResultCrEntry;
    }
    NfxCRTable descriptor{n, entries.data()};
    if (const std::uint32_t status = getNFXCRTable(&record->session, &descriptor,
                                                   record->service_thread_id, record->process_id);
        status != 0) {
        return status;
    }
    const std::uint32_t capacity = std::min<std::uint32_t>(
        block.U32(engine::block::kActivityCapacityField), engine::kActivityCapacity);
    const AdapterGroupOf group_of = [&lookups](std::uint8_t instance) -> std::uint32_t {
        return lookups.adapter_group ? lookups.adapter_group(instance) : 0;
    };
    std::span<std::byte> rows =
        block.bytes().subspan(engine::block::kActivity, capacity * kRowSize);
    // Every slot of the buffer, whatever count the library wrote back: unused slots are zero.
    for (NfxActivityRecord& entry : entries) {
        const std::uint32_t count = block.U32(engine::block::kActivityCount);
        if (count >= capacity) break;
        if (entry.first_address == 0 && entry.second_address == 0) continue;
        (void)NormalizeActivityDirection(table, entry, group_of);
        ResolveActivityApplication(table, lookups, entry, adapter_number);
        SetText(entry.first_name, sizeof entry.first_name,
                GetAddressDisplayName(table, lookups, ntohl(entry.first_address)));
        SetText(entry.second_name, sizeof entry.second_name,
                GetAddressDisplayName(table, lookups, ntohl(entry.second_address)));
        std::byte* row = rows.data() + std::size_t{count} * kRowSize;
        std::memcpy(row, &entry, sizeof entry);
        const std::uint32_t instance = adapter_number;
        std::memcpy(row + sizeof entry, &instance, sizeof instance);
        block.SetU32(engine::block::kActivityCount, count + 1);
    }
    return engine::kResultSuccess;
}

}  // namespace nfx::host
