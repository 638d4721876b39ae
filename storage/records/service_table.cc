#include "storage/records/service_table.h"

#include <algorithm>
#include <set>

#include "storage/byte_io.h"

namespace nfx::storage {
namespace {

struct BuiltinService {
    std::string_view name;
    std::uint16_t protocol;
    std::uint8_t port_side;
    std::initializer_list<std::uint32_t> ranges;
};

const BuiltinService kBuiltinServices[] = {
    {"Web", 6, 1, {PortRange(80, 81), PortRange(8080, 8081)}},
    {"FTP", 6, 1, {PortRange(20, 21)}},
    {"POP3 Client", 6, 1, {PortRange(110, 110)}},
    {"SMTP Client", 6, 1, {PortRange(25, 25)}},
    {"Windows Messenger Popups", 17, 0, {PortRange(135, 135)}},
    {"SNMP", 17, 0, {PortRange(161, 161)}},
    {"UDP Echo", 17, 0, {PortRange(7, 7)}},
    {"IMAP4 Client", 6, 1, {PortRange(143, 143)}},
};

// The built-in table holds room for this many ranges per service.
constexpr std::size_t kBuiltinRangeRoom = 32;

void ExtendRanges(std::vector<std::uint32_t>& ranges, const std::vector<std::uint32_t>& more) {
    std::set<std::uint32_t> merged(ranges.begin(), ranges.end());
    merged.insert(more.begin(), more.end());
    ranges.assign(merged.begin(), merged.end());
    if (ranges.size() > kBuiltinRangeRoom) ranges.resize(kBuiltinRangeRoom);
}

}  // namespace

ParseResult ParseServiceStream(std::span<const std::uint8_t> bytes,
                               std::vector<ServiceGroup>& records) {
    ParseResult result;
    ByteReader reader(bytes);
    std::uint32_t count = 0;
    if (!ReadStreamHead(reader, kServiceTableVersion, result, count)) return result;
    for (std::uint32_t i = 0; i < count; ++i) {
        ServiceGroup group;
        std::uint32_t name_length = 0;
        std::uint32_t range_count = 0;
        std::span<const std::uint8_t> name;
        if (!reader.ReadU16(group.first_protocol) || !reader.ReadU16(group.last_protocol) ||
            !reader.ReadU8(group.port_side) || !reader.ReadU8(group.builtin) ||
            !reader.ReadU32(name_length) || !reader.ReadSpan(name_length, name) ||
            !reader.ReadU32(range_count) || !reader.Has(std::uint64_t{range_count} * 4)) {
            result.complete = false;
            break;
        }
        group.name = TextUpToNul(name);
        group.port_ranges.resize(range_count);
        for (std::uint32_t& range : group.port_ranges) (void)reader.ReadU32(range);
        records.push_back(std::move(group));
    }
    return result;
}

std::vector<std::uint8_t> SerializeServiceStream(const std::vector<ServiceGroup>& records) {
    ByteWriter out;
    out.U32(kServiceTableVersion);
    out.U32(static_cast<std::uint32_t>(records.size()));
    for (const ServiceGroup& group : records) {
        out.U16(group.first_protocol);
        out.U16(group.last_protocol);
        out.U8(group.port_side);
        out.U8(group.builtin != 0 ? 1 : 0);
        out.U32(static_cast<std::uint32_t>(group.name.size() + 1));
        out.Text(group.name);
        out.U8(0);
        out.U32(static_cast<std::uint32_t>(group.port_ranges.size()));
        for (std::uint32_t range : group.port_ranges) out.U32(range);
    }
    return out.Take();
}

void ServiceTable::AddBuiltins() {
    for (const BuiltinService& service : kBuiltinServices) {
        ServiceGroup group;
        group.name = std::string(service.name);
        group.first_protocol = group.last_protocol = service.protocol;
        group.port_side = service.port_side;
        group.builtin = 1;
        group.port_ranges.assign(service.ranges.begin(), service.ranges.end());
        builtins_[group.name] = std::move(group);
    }
}

Status ServiceTable::Load() {
    custom_.clear();
    extensions_.clear();
    AddBuiltins();
    std::vector<std::uint8_t> bytes;
    const Status status = CurrentStreamStore().ReadVerified(storage_name_, kServiceStream, bytes);
    if (status != 0) return status;
    std::vector<ServiceGroup> records;
    const ParseResult result = ParseServiceStream(bytes, records);
    if (result.status != 0) return result.status;
    for (ServiceGroup& record : records) {
        if (record.builtin == 0) {
            custom_[record.name] = std::move(record);
            continue;
        }
        const auto builtin = builtins_.find(record.name);
        if (builtin == builtins_.end()) continue;  // extends nothing: dropped
        ExtendRanges(builtin->second.port_ranges, record.port_ranges);
        auto [kept, inserted] = extensions_.try_emplace(record.name, record);
        if (!inserted) ExtendRanges(kept->second.port_ranges, record.port_ranges);
    }
    return 0;
}

Status ServiceTable::Save() const {
    std::vector<ServiceGroup> records;
    for (const auto& [name, group] : custom_) records.push_back(group);
    for (const auto& [name, extension] : extensions_) {
        const auto custom = custom_.find(name);
        const bool replaced = custom != custom_.end() && custom->second.builtin != 0;
        if (!replaced) records.push_back(extension);
    }
    return CurrentStreamStore().WriteWhole(storage_name_, kServiceStream,
                                           SerializeServiceStream(records));
}

void ServiceTable::FindService(std::string_view name, ServiceGroup& out) const {
    const std::string key(name);
    if (const auto custom = custom_.find(key); custom != custom_.end()) {
        out = custom->second;
    } else if (const auto builtin = builtins_.find(key); builtin != builtins_.end()) {
        out = builtin->second;
    }
}

void ServiceTable::ListNames(std::vector<std::string>& names) const {
    ListCustomNames(names);
    ListBuiltinNames(names);
}

void ServiceTable::ListBuiltinNames(std::vector<std::string>& names) const {
    for (const auto& entry : builtins_) names.push_back(entry.first);
}

void ServiceTable::ListCustomNames(std::vector<std::string>& names) const {
    for (const auto& entry : custom_) names.push_back(entry.first);
}

Status ServiceTable::SetService(const ServiceGroup& group) {
    ServiceGroup stored = group;
    stored.name = stored.name.substr(0, stored.name.find('\0'));
    custom_[stored.name] = std::move(stored);
    return Save();
}

Status ServiceTable::RemoveService(std::string_view name) {
    if (name.empty()) return 0;
    if (custom_.erase(std::string(name)) == 0) return kStatusUnavailable;
    return Save();
}

ServiceTable OpenServiceTable(std::string_view file) {
    ServiceTable table{std::string(file)};
    (void)table.Load();  // the built-ins are there whatever the stream holds
    return table;
}

ServiceTable GetServiceTable() { return OpenServiceTable(kGroupFile); }

Status SaveServiceGroup(const ServiceGroup& group) {
    ServiceTable table = GetServiceTable();
    return table.SetService(group);
}

Status FindServiceByName(std::string_view name, ServiceGroup& out) {
    GetServiceTable().FindService(name, out);
    return 0;
}

}  // namespace nfx::storage
