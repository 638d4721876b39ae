#include "console/shell/app/report_logic.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "console/shell/core/naming.h"
#include "console/shell/core/utilities.h"
#include "platform/base/case_fold.h"
#include "platform/base/civil_date.h"
#include "protocol/appcontrol/app_messages.h"
#include "protocol/reports/report_lines.h"

namespace nfx::console {

namespace {

constexpr std::int64_t kFileTicksPerHour = 36'000'000'000;

template <typename T>
int Compare(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareText(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareNoCase(std::string_view a, std::string_view b) {
    const int c = platform::CompareNoCase(a, b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool BroadcastAddress(std::uint32_t address, std::string_view text) {
    if (address == 0xFFFFFFFFu) return text.find("255.255.255.255") != std::string_view::npos;
    const std::uint32_t first = address >> 24;
    const std::uint32_t last = address & 0xFFu;
    return last == 255 || last == 0 || (first >= 224 && first <= 239);
}

std::string Rate(double rate) {
    if (rate < 0) return "*";
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", rate);
    return text;
}

std::string FieldText(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data() + offset);
    return std::string(begin, ::strnlen(begin, size));
}

}  // namespace

std::string DayKeyOfDays(std::int64_t days) {
    const platform::CivilDate date = platform::CivilFromDays(days);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld%02u%02u", static_cast<long long>(date.year),
                  date.month, date.day);
    return text;
}

std::optional<std::uint32_t> ParseHex(std::string_view digits) {
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value << 4 | digit;
    }
    return value;
}

std::optional<std::uint32_t> ReportStreamAdapter(std::string_view name) {
    const std::size_t first = name.find('~');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = name.find('~', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    return ParseHex(name.substr(first + 1, second - first - 1));
}

std::vector<std::string> SelectReportStreams(std::string_view listing, std::string_view prefix,
                                             std::string_view from_key, std::string_view to_key,
                                             std::optional<std::uint32_t> adapter) {
    std::vector<std::string> selected;
    while (!listing.empty()) {
        const std::size_t end = listing.find("\r\n");
        const std::string_view name = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 2);
        if (!name.starts_with(prefix)) continue;
        const auto key = host::ReportStreamDateKey(name);
        if (!key || *key < from_key || *key > to_key) continue;
        if (adapter && ReportStreamAdapter(name) != adapter) continue;
        selected.emplace_back(name);
    }
    return selected;
}

std::int64_t FileTimeOfDays(std::int64_t days, std::int64_t ms) {
    return (days + platform::kDaysFrom1601To1970) * kFileTicksPerDay + ms * kFileTicksPerMs;
}

TimeRange NormaliseRange(std::int64_t from_day, std::int64_t from_ms, std::int64_t to_day,
                         std::int64_t to_ms) {
    if (from_ms / 1000 == to_ms / 1000) {
        from_ms = 0;
        to_ms = kMsPerDay - 1;
    }
    return {FileTimeOfDays(from_day, from_ms), FileTimeOfDays(to_day, to_ms)};
}

bool IsBroadcast(const ActivityRecord& record) {
    auto host_of = [](const std::string& text) {
        return std::string_view(text).substr(0, text.find(':'));
    };
    return BroadcastAddress(record.local_address, host_of(record.local_host)) ||
           BroadcastAddress(record.remote_address, host_of(record.remote_host));
}

bool InRange(const ActivityRecord& record, const TimeRange& range) {
    auto within = [&](std::int64_t t) { return t >= range.from && t <= range.to; };
    return within(record.start_file_time) || within(record.end_file_time);
}

void SortState::Click(int clicked) {
    if (clicked == column && ascending) {
        ascending = false;
    } else {
        column = clicked;
        ascending = true;
    }
}

int CompareActivity(const ActivityRecord& a, const ActivityRecord& b, int column) {
    int c = 0;
    switch (column) {
        case 2:
        case 3:
            c = CompareText(a.end_date_key, b.end_date_key);
            if (c == 0) c = CompareText(a.end_time, b.end_time);
            break;
        case 4:
            c = Compare(a.protocol, b.protocol);
            break;
        case 5:
            c = CompareText(a.local_host, b.local_host);
            if (c == 0) c = Compare(a.local_port, b.local_port);
            break;
        case 6:
            c = CompareText(a.remote_host, b.remote_host);
            if (c == 0) c = Compare(a.remote_port, b.remote_port);
            break;
        case 7:
            c = Compare(a.bytes_sent, b.bytes_sent);
            break;
        case 8:
            c = Compare(a.bytes_received, b.bytes_received);
            break;
        case 9:
            c = Compare(a.outbound_rate, b.outbound_rate);
            break;
        case 10:
            c = Compare(a.inbound_rate, b.inbound_rate);
            break;
        case 11:
            c = CompareText(a.state, b.state);
            break;
        case 12:
            c = CompareText(a.application, b.application);
            break;
        case 13:
            c = Compare(a.adapter_instance, b.adapter_instance);
            break;
        default:
            break;
    }
    if (c == 0) c = CompareText(a.start_date_key, b.start_date_key);
    if (c == 0) c = CompareText(a.start_time, b.start_time);
    return c;
}

int CompareAlert(const AlertRecord& a, const AlertRecord& b, int column) {
    const std::string AlertRecord::*fields[] = {nullptr,
                                                nullptr,
                                                &AlertRecord::direction,
                                                &AlertRecord::description,
                                                &AlertRecord::context,
                                                &AlertRecord::host,
                                                &AlertRecord::page,
                                                &AlertRecord::application,
                                                &AlertRecord::profile,
                                                &AlertRecord::adapter};
    int c = 0;
    if (column >= 2 && column <= 9) {
        const auto field = fields[column];
        c = CompareText(a.*field, b.*field);
    }
    if (c == 0) c = CompareText(a.date_key, b.date_key);
    if (c == 0) c = CompareText(a.time, b.time);
    return c;
}

const std::array<std::string_view, kActivityColumns>& ActivityHeadings() {
    static constexpr std::array<std::string_view, kActivityColumns> kHeadings = {
        "From Date",       "From Time",   "To Date",     "To Time",        "Protocol",
        "Local Host",      "Remote Host", "Bytes Sent",  "Bytes Received", "Out (KBytes/Sec)",
        "In (KBytes/Sec)", "Status",      "Application", "Adapter"};
    return kHeadings;
}

std::array<std::string, kActivityColumns> ActivityTexts(const ActivityRecord& r) {
    const bool no_rate = r.inbound_rate < 0 || r.outbound_rate < 0;
    return {r.start_date,
            r.start_time,
            r.end_date,
            r.end_time,
            r.protocol_name,
            r.local_host,
            r.remote_host,
            std::to_string(r.bytes_sent),
            std::to_string(r.bytes_received),
            no_rate ? std::string("*") : Rate(r.outbound_rate),
            no_rate ? std::string("*") : Rate(r.inbound_rate),
            r.state,
            r.application,
            r.adapter};
}

const std::array<std::string_view, kAlertColumns>& AlertHeadings() {
    static constexpr std::array<std::string_view, kAlertColumns> kHeadings = {
        "Date", "Time", "Dir",         "Description",    "Context",
        "Host", "Page", "Application", "Policy Profile", "Adapter"};
    return kHeadings;
}

std::array<std::string, kAlertColumns> AlertTexts(const AlertRecord& r) {
    return {r.date, r.time, r.direction,   r.description, r.context,
            r.host, r.page, r.application, r.profile,     r.adapter};
}

std::string ExportText(const std::vector<std::string>& headings,
                       const std::vector<std::vector<std::string>>& rows) {
    std::string text;
    auto line = [&text](const std::vector<std::string>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i != 0) text += '\t';
            text += fields[i];
        }
        text += "\r\n";
    };
    line(headings);
    for (const auto& row : rows) line(row);
    return text;
}

AdapterLookup LookupIn(const std::vector<storage::AdapterRecord>& adapters) {
    return [&adapters](std::uint32_t instance) -> std::optional<storage::AdapterRecord> {
        for (const storage::AdapterRecord& adapter : adapters) {
            if (adapter.instance == instance) return adapter;
        }
        return std::nullopt;
    };
}

std::string AdapterText(const AdapterLookup& lookup, std::uint32_t instance) {
    if (lookup) {
        if (const auto adapter = lookup(instance)) {
            return std::string(adapter->name, ::strnlen(adapter->name, sizeof adapter->name)) +
                   " [" + std::to_string(instance) + "]";
        }
    }
    return std::to_string(instance);
}

ActivityReport::Outcome ActivityReport::AddLogLine(std::string_view line, std::uint32_t instance,
                                                   std::string_view adapter_text,
                                                   std::string_view adapter_mac,
                                                   const host::CrcKeys& keys,
                                                   const AdapterByMac& find_adapter,
                                                   std::string& error) {
    auto parsed = ParseActivityLine(line, instance, adapter_text, adapter_mac, keys, find_adapter);
    if (!parsed.record) {
        error = parsed.error.reason;
        return Outcome::kRefused;
    }
    return Add(std::move(*parsed.record), false, 0);
}

bool ActivityReport::full() const {
    return options_.maximum != 0 && records_.size() > options_.maximum;
}

ActivityReport::Outcome ActivityReport::Add(ActivityRecord record, bool live,
                                            std::int64_t stale_threshold) {
    if (!options_.show_broadcasts && IsBroadcast(record)) return Outcome::kFiltered;
    if (live && !options_.show_stale && record.end_file_time < stale_threshold) {
        return Outcome::kFiltered;
    }
    if (full()) return Outcome::kFull;
    if (!InRange(record, options_.range)) return Outcome::kFiltered;
    if (const auto it = records_.find(record); it != records_.end()) records_.erase(it);
    records_.insert(std::move(record));
    return Outcome::kInserted;
}

std::uint32_t ActivityReport::MergeLive(engine::SharedBlockView block, const AdapterLookup& lookup,
                                        std::int64_t now_local) {
    if (!block.valid()) return 0;
    const std::int64_t threshold =
        now_local - static_cast<std::int64_t>(options_.stale_hours) * kFileTicksPerHour;
    const std::uint32_t capacity = std::min<std::uint32_t>(
        block.U32(engine::block::kActivityCapacityField), engine::kActivityCapacity);
    const std::uint32_t count =
        std::min<std::uint32_t>(block.U32(engine::block::kActivityCount), capacity);
    std::optional<std::uint32_t> previous_id;
    std::string adapter_text;
    std::uint32_t read = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::array<std::uint8_t, engine::kActivityRecordSize> entry{};
        std::memcpy(entry.data(),
                    block.bytes().data() + engine::block::kActivity + i * entry.size(),
                    entry.size());
        ActivityRecord record = ActivityRecord::FromSharedRecord(
            std::span<const std::uint8_t, engine::kActivityRecordSize>(entry));
        ++read;
        if (previous_id != record.adapter_instance) {
            adapter_text = AdapterText(lookup, record.adapter_instance);
            previous_id = record.adapter_instance;
        }
        record.adapter = adapter_text;
        if (Add(std::move(record), true, threshold) == Outcome::kFull) break;
    }
    block.SetU32(engine::block::kActivityCount, 0);
    return read;
}

std::vector<const ActivityRecord*> ActivityReport::Rows(const SortState& sort) const {
    std::size_t count = records_.size();
    if (options_.maximum != 0) count = std::min<std::size_t>(count, options_.maximum);
    std::vector<const ActivityRecord*> rows;
    rows.reserve(count);
    for (auto it = records_.begin(); rows.size() < count; ++it) rows.push_back(&*it);
    const int column = sort.column < 0 ? 0 : sort.column;
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const ActivityRecord* a, const ActivityRecord* b) {
                         const int c = CompareActivity(*a, *b, column);
                         return sort.ascending ? c < 0 : c > 0;
                     });
    return rows;
}

void SortAlerts(std::vector<const AlertRecord*>& rows, const SortState& sort) {
    const int column = sort.column < 0 ? 0 : sort.column;
    std::stable_sort(rows.begin(), rows.end(), [&](const AlertRecord* a, const AlertRecord* b) {
        const int c = CompareAlert(*a, *b, column);
        return sort.ascending ? c < 0 : c > 0;
    });
}

static_assert(sizeof(ConnectionRow) == engine::kConnectionRowSize);
static_assert(offsetof(ConnectionRow, path) == 8 && offsetof(ConnectionRow, protocol) == 268 &&
              offsetof(ConnectionRow, localAddress) == 270 &&
              offsetof(ConnectionRow, localPort) == 274 &&
              offsetof(ConnectionRow, remoteAddress) == 276 &&
              offsetof(ConnectionRow, remotePort) == 280 && offsetof(ConnectionRow, flags) == 282 &&
              offsetof(ConnectionRow, host) == 286);

std::vector<ConnectionView> ReadConnections(engine::SharedBlockView block) {
    std::vector<ConnectionView> rows;
    if (!block.valid()) return rows;
    const std::uint32_t capacity = std::min<std::uint32_t>(
        block.U32(engine::block::kConnectionCapacityField), engine::kConnectionCapacity);
    const std::uint32_t count =
        std::min<std::uint32_t>(block.U32(engine::block::kConnectionCount), capacity);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::array<std::uint8_t, engine::kConnectionRowSize> bytes{};
        std::memcpy(bytes.data(),
                    block.bytes().data() + engine::block::kConnections + i * bytes.size(),
                    bytes.size());
        ConnectionRow row;
        std::memcpy(&row, bytes.data(), sizeof row);
        ConnectionView view;
        view.pid = row.pid;
        view.path = FieldText(bytes, offsetof(ConnectionRow, path), sizeof row.path);
        view.protocol = row.protocol;
        view.local_address = row.localAddress;
        view.local_port = row.localPort;
        view.remote_address = row.remoteAddress;
        view.remote_port = row.remotePort;
        view.flags = row.flags;
        view.host = FieldText(bytes, offsetof(ConnectionRow, host), sizeof row.host);
        rows.push_back(std::move(view));
    }
    return rows;
}

std::string_view ConnectionStateText(std::uint32_t flags) {
    if ((flags & 0xE001u) != 0) return "ESTABLISHED";
    if ((flags & 0x1E0u) != 0) return "IN USE";
    if ((flags & 0x10000u) != 0) return "LISTENING";
    return "";
}

const std::array<std::string_view, kAppColumns>& AppHeadings() {
    static constexpr std::array<std::string_view, kAppColumns> kHeadings = {
        "Application", "Local Host", "Remote Host", "Protocol", "Path", "State"};
    return kHeadings;
}

std::array<std::string, kAppColumns> AppTexts(const ConnectionView& row, bool resolve,
                                              std::string_view computer, bool win9x) {
    char pid[32];
    if (win9x) {
        std::snprintf(pid, sizeof pid, "0x%08x", row.pid);
    } else {
        std::snprintf(pid, sizeof pid, "%u", row.pid);
    }
    const std::size_t slash = row.path.find_last_of("\\/");
    const std::string name = slash == std::string::npos ? row.path : row.path.substr(slash + 1);
    std::string local;
    std::string remote;
    if (resolve) {
        local = std::string(computer) + ":" + PortServiceName(row.protocol, row.local_port);
    } else {
        local = IpToString(row.local_address) + ":" + std::to_string(row.local_port);
    }
    if (row.remote_address == 0 && row.remote_port == 0) {
        remote = "*.*";
    } else if (resolve) {
        remote = row.host + ":" + PortServiceName(row.protocol, row.remote_port);
    } else {
        remote = IpToString(row.remote_address) + ":" + std::to_string(row.remote_port);
    }
    return {name + ":" + pid,           local,    remote,
            ProtocolName(row.protocol), row.path, std::string(ConnectionStateText(row.flags))};
}

int CompareConnections(const ConnectionView& a, const ConnectionView& b, int column, bool resolve) {
    int c = 0;
    switch (column) {
        case 0:
        case 4:
            c = CompareNoCase(a.path, b.path);
            if (c == 0) c = Compare(a.pid, b.pid);
            break;
        case 1:
            c = Compare(a.local_address, b.local_address);
            if (c == 0) c = Compare(a.local_port, b.local_port);
            break;
        case 2:
            c = resolve ? CompareNoCase(a.host, b.host)
                        : Compare(a.remote_address, b.remote_address);
            if (c == 0) c = Compare(a.remote_port, b.remote_port);
            break;
        case 3:
            c = CompareNoCase(ProtocolName(a.protocol), ProtocolName(b.protocol));
            break;
        case 5:
            c = CompareNoCase(ConnectionStateText(a.flags), ConnectionStateText(b.flags));
            break;
        default:
            break;
    }
    return c;
}

const std::array<std::string_view, kAlertOptionRows>& AlertOptionTexts() {
    static constexpr std::array<std::string_view, kAlertOptionRows> kTexts = {
        "Hide computer on Internet",
        "Block file and printer sharing on Internet",
        "Block unsolicited incoming network connections",
        "Block incoming broadcast traffic",
        "Advanced Internet Firewall",
        "Local Internet Users",
        "LAN Computers"};
    return kTexts;
}

std::uint32_t ApplyAlertOptionChecks(std::uint32_t mask,
                                     const std::array<bool, kAlertOptionRows>& checks) {
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const std::uint32_t bit = 1u << i;
        mask = checks[i] ? (mask | bit) : (mask & ~bit);
    }
    return mask;
}

}  // namespace nfx::console
