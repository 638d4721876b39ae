/*
 * Turns report lines and fixed-layout binary entries into activity and alert records ready to show
 * and sort. An activity record comes from a text line or from a 753-byte shared entry; both routes
 * fill the raw values first, then the rates, and add the ports to the host texts last. Alert lines
 * have a single route, which rewrites some descriptions and contexts according to the alert type.
 * A line whose split reports an error yields that error and an empty record. The adapter name
 * cache is the only state kept between calls, and one mutex guards it.
 */
#include "console/shell/core/report_records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "console/shell/core/naming.h"
#include "platform/base/case_fold.h"
#include "platform/base/civil_date.h"
#include "protocol/reports/report_lines.h"

namespace nfx::console {
namespace {

constexpr std::size_t kActivityTabs = 16;
// File times count 100-nanosecond ticks, so a millisecond is 10,000 of them.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// Guards the map behind AdapterCache. Hold it for as long as the returned reference, or an
// iterator into the map, is in use.
std::mutex g_cache_lock;
std::map<std::string, std::string>& AdapterCache() {
    static std::map<std::string, std::string> cache;
    return cache;
}

// Leading decimal digits; 0 when there are none.
template <typename T>
T Number(std::string_view text, int base = 10) {
    T value = 0;
    // from_chars leaves value alone when it fails, so text without leading digits and a number too
    // large for T both give 0. It stops at the first character that does not fit: "12ab" gives 12.
    std::from_chars(text.data(), text.data() + text.size(), value, base);
    return value;
}

std::uint32_t AddressOf(std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string copy(text);
    in_addr address{};
    if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return 0xFFFFFFFF;
    return ntohl(address.s_addr);
}

std::string Sub(std::string_view text, std::size_t at, std::size_t count) {
    // substr throws when the start is past the end, so a short or damaged field gives an empty
    // text here instead. A count that runs past the end is simply cut.
    if (at >= text.size()) return {};
    return std::string(text.substr(at, count));
}

// "MM/DD/YYYY" to "YYYYMMDD": the four characters after the last "/", the first two, the two
// after the first "/".
std::string DateKey(std::string_view date) {
    // In "03/09/2024" the slashes are at 2 and 5, so the key is "2024" + "03" + "09". Without any
    // slash only the first two characters are left.
    const std::size_t first = date.find('/');
    const std::size_t last = date.rfind('/');
    std::string key;
    if (last != std::string_view::npos) key += Sub(date, last + 1, 4);
    key += Sub(date, 0, 2);
    if (first != std::string_view::npos) key += Sub(date, first + 1, 2);
    return key;
}

std::int64_t FileTimeOf(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                        std::int64_t minute, std::int64_t second, std::int64_t milliseconds) {
    // Out-of-range fields from a damaged line still give a defined number.
    year = std::clamp<std::int64_t>(year, 1601, 30827);
    // Month and day are bounded before the casts to unsigned below, where a negative number would
    // turn into a huge one.
    month = std::clamp<std::int64_t>(month, 1, 12);
    day = std::clamp<std::int64_t>(day, 1, 31);
    // Whole days since 1601 become seconds before the time of day is added: one day and one second
    // is 86,401 seconds, or 864,010,000,000 ticks.
    const std::int64_t seconds =
        (platform::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
         platform::kDaysFrom1601To1970) *
            86400 +
        hour * 3600 + minute * 60 + second;
    return seconds * kTicksPerSecond + milliseconds * 10'000;
}

// The file time of a "MM/DD/YYYY" date and a "HH:MM:SS:mmm" time.
std::int64_t FileTimeOfTexts(std::string_view date, std::string_view time) {
    // Going through the key puts the parts at fixed places: "20240309" gives year 2024, month 3
    // and day 9.
    const std::string key = DateKey(date);
    const auto year =
        Number<std::int64_t>(std::string_view(key).substr(0, std::min<std::size_t>(4, key.size())));
    const auto month = Number<std::int64_t>(Sub(key, 4, 2));
    const auto day = Number<std::int64_t>(Sub(key, 6, 2));
    const std::size_t colon = time.find(':');
    const std::size_t last_colon = time.rfind(':');
    const auto hour = Number<std::int64_t>(Sub(time, 0, 2));
    std::int64_t minute = 0;
    std::int64_t second = 0;
    std::int64_t milliseconds = 0;
    // In "12:34:56:789" the first colon is at 2, so the minutes start at 3 and the seconds at 6.
    // The last colon, at 8, puts the milliseconds at 9. Parts without a colon to find them by stay
    // 0.
    if (colon != std::string_view::npos) {
        minute = Number<std::int64_t>(Sub(time, colon + 1, 2));
        second = Number<std::int64_t>(Sub(time, colon + 4, 2));
    }
    if (last_colon != std::string_view::npos) {
        milliseconds = Number<std::int64_t>(Sub(time, last_colon + 1, 3));
    }
    return FileTimeOf(year, month, day, std::clamp<std::int64_t>(hour, 0, 23),
                      std::clamp<std::int64_t>(minute, 0, 59),
                      std::clamp<std::int64_t>(second, 0, 59),
                      std::clamp<std::int64_t>(milliseconds, 0, 999));
}

// Rates are in units of 1024 bytes per second: 4096 bytes over 2 seconds give 2.0. Both file times
// and both byte counts must be set before the call.
void SetRates(ActivityRecord& record) {
    const std::int64_t seconds = (record.end_file_time - record.start_file_time) / kTicksPerSecond;
    // The division drops fractions, so a connection shorter than one second also lands here. It
    // gets -1.0 as the mark for no rate, and the division by zero below is avoided.
    if (seconds == 0) {
        record.inbound_rate = -1.0;
        record.outbound_rate = -1.0;
        return;
    }
    record.inbound_rate =
        static_cast<double>(record.bytes_received) / (static_cast<double>(seconds) * 1024.0);
    record.outbound_rate =
        static_cast<double>(record.bytes_sent) / (static_cast<double>(seconds) * 1024.0);
}

std::uint16_t U16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t U32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t value = 0;
    // Offsets in the packed entry, such as 749, are not aligned for a direct load, so the bytes
    // are copied out, in the host's byte order.
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

std::uint64_t U64(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

std::string FieldText(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data() + at);
    // A text that fills its whole field has no terminator, so the search stops at the field's
    // width.
    return std::string(begin, ::strnlen(begin, width));
}

// The entry's 9-byte date and time: u8 month, u8 day, u16 year, u8 hour, minute, second, u16 ms.
void TimeFields(std::span<const std::uint8_t> bytes, std::size_t at, std::string& date,
                std::string& key, std::string& time, std::int64_t& file_time) {
    const unsigned month = bytes[at];
    const unsigned day = bytes[at + 1];
    const unsigned year = U16(bytes, at + 2);
    const unsigned hour = bytes[at + 4];
    const unsigned minute = bytes[at + 5];
    const unsigned second = bytes[at + 6];
    const unsigned milliseconds = U16(bytes, at + 7);
    // Large enough for damaged bytes too: the longest text possible is "255:255:255:65535", 17
    // characters.
    char text[32];
    std::snprintf(text, sizeof text, "%02u/%02u/%04u", month, day, year);
    date = text;
    std::snprintf(text, sizeof text, "%04u%02u%02u", year, month, day);
    key = text;
    std::snprintf(text, sizeof text, "%02u:%02u:%02u:%03u", hour, minute, second, milliseconds);
    time = text;
    // The texts above keep the raw values while the file time is bounded: an hour of 25 shows as
    // "25" but counts as 23.
    file_time = FileTimeOf(year, month, day, std::min(hour, 23u), std::min(minute, 59u),
                           std::min(second, 59u), std::min(milliseconds, 999u));
}

}  // namespace

// Appends to the host texts in place, so it must run exactly once per record, after protocol and
// ports are set. A second call would add the ports again.
void ActivityRecord::CompleteTexts() {
    protocol_name = ProtocolName(protocol);
    local_host += ":" + PortServiceName(protocol, local_port);
    remote_host += ":" + PortServiceName(protocol, remote_port);
}

ActivityRecord ActivityRecord::FromSharedRecord(std::span<const std::uint8_t, 753> entry_bytes) {
    // Another process writes the block: work on a copy so every field is read once.
    std::array<std::uint8_t, 753> copy{};
    std::memcpy(copy.data(), entry_bytes.data(), copy.size());
    const std::span<const std::uint8_t> entry(copy);
    ActivityRecord record;
    // The texts sit back to back: the application at 333 to 592, the local host at 593 to 656, the
    // remote host at 657 to 720. The last read of the entry, four bytes at 749, ends exactly at
    // its size of 753.
    record.local_host = FieldText(entry, 593, 64);
    record.remote_host = FieldText(entry, 657, 64);
    // Parsed while the host texts are still bare. Once CompleteTexts has added the port they are
    // no longer dotted addresses and would give 0xFFFFFFFF.
    record.local_address = AddressOf(record.local_host);
    record.remote_address = AddressOf(record.remote_host);
    record.local_port = U16(entry, 4);
    record.remote_port = U16(entry, 10);
    record.protocol = entry[12];
    // The start takes bytes 29 to 37 and the end 38 to 46, just before the state at 47.
    TimeFields(entry, 29, record.start_date, record.start_date_key, record.start_time,
               record.start_file_time);
    TimeFields(entry, 38, record.end_date, record.end_date_key, record.end_time,
               record.end_file_time);
    record.bytes_received = U64(entry, 13);
    record.bytes_sent = U64(entry, 21);
    record.state = std::string(TcpStateText(record.protocol, entry[47]));
    record.application = FieldText(entry, 333, 260);
    record.adapter_instance = U32(entry, 749);
    SetRates(record);
    record.CompleteTexts();
    return record;
}

bool ActivityRecordLess(const ActivityRecord& a, const ActivityRecord& b) {
    // Sorts by start first. The key has the year in front, so comparing it as text follows the
    // calendar, which the "MM/DD/YYYY" date would not; the time has fixed-width parts and works
    // the same way. The remaining members settle the order of connections that began in the same
    // millisecond.
    return std::tie(a.start_date_key, a.start_time, a.local_host, a.protocol, a.local_port,
                    a.remote_host, a.remote_port) < std::tie(b.start_date_key, b.start_time,
                                                             b.local_host, b.protocol, b.local_port,
                                                             b.remote_host, b.remote_port);
}

LineResult<ActivityRecord> ParseActivityLine(std::string_view line, std::uint32_t instance,
                                             std::string_view adapter_text,
                                             std::string_view adapter_mac,
                                             const host::CrcKeys& keys,
                                             const AdapterByMac& find_adapter) {
    const host::ReportLineFields split =
        host::SplitReportLine(line, kActivityTabs, kActivityTabs, keys);
    // Must come before any field is read, since the indexes below rely on a successful split.
    if (!split.error.empty()) return {{}, LineError{split.error}};
    const std::vector<std::string_view>& f = split.fields;
    ActivityRecord record;
    // The fields are views, so each text is copied into the record, which outlives the split.
    record.local_host = std::string(f[0]);
    record.local_address = AddressOf(f[0]);
    record.local_port = Number<std::uint32_t>(f[1]);
    record.remote_host = std::string(f[2]);
    record.remote_address = AddressOf(f[2]);
    record.remote_port = Number<std::uint32_t>(f[3]);
    record.protocol = Number<std::uint32_t>(f[4]);
    record.start_date = std::string(f[5]);
    record.start_date_key = DateKey(f[5]);
    record.start_time = std::string(f[6]);
    record.start_file_time = FileTimeOfTexts(f[5], f[6]);
    record.end_date = std::string(f[7]);
    record.end_date_key = DateKey(f[7]);
    record.end_time = std::string(f[8]);
    record.end_file_time = FileTimeOfTexts(f[7], f[8]);
    record.bytes_received = Number<std::uint64_t>(f[9]);
    record.bytes_sent = Number<std::uint64_t>(f[10]);
    record.state = std::string(f[11]);
    record.application = std::string(f[14]);
    record.adapter_mac = std::string(f[15]);
    SetRates(record);
    record.adapter_instance = instance;
    // The line's adapter is compared with the one the caller describes, ignoring case. Only a line
    // from another adapter needs the cache or the lookup.
    if (platform::EqualsNoCase(record.adapter_mac, adapter_mac)) {
        record.adapter = std::string(adapter_text);
    } else {
        // The lock stays held while find_adapter runs, so that callback must not parse activity
        // lines or clear the cache itself: the mutex is not recursive.
        std::lock_guard lock(g_cache_lock);
        auto& cache = AdapterCache();
        if (auto it = cache.find(record.adapter_mac); it != cache.end()) {
            record.adapter = it->second;
        } else if (find_adapter) {
            // Only a found name is cached, with the instance added, as in "Name [2]". A failed
            // lookup leaves the adapter text as it was and is tried again for the next line with
            // this address.
            if (auto name = find_adapter(record.adapter_mac)) {
                record.adapter = *name + " [" + std::to_string(instance) + "]";
                cache.emplace(record.adapter_mac, record.adapter);
            }
        }
    }
    record.CompleteTexts();
    return {std::move(record), {}};
}

LineResult<AlertRecord> FormatAlertRecord(std::string_view line, const host::CrcKeys& keys) {
    const host::ReportLineFields split = host::SplitReportLine(line, 14, 15, keys);
    if (!split.error.empty()) return {{}, LineError{split.error}};
    const std::vector<std::string_view>& f = split.fields;
    AlertRecord record;
    record.date = std::string(f[0]);
    record.date_key = DateKey(f[0]);
    record.time = std::string(f[1]);
    record.type = Number<std::uint32_t>(f[3]);
    record.description = std::string(f[4]);
    record.host = std::string(f[5]);
    record.page = std::string(f[6]);
    record.context = std::string(f[8]);
    record.adapter = std::string(f[9]);
    record.application = std::string(f[10]);
    record.profile = std::string(f[11]);
    // The flags are written in hexadecimal: "13" means 19, which has bits 1 and 2 set.
    record.flags = Number<std::uint32_t>(f[12], 16);

    if (record.type == 8 && record.context == "0800" &&
        record.description == "Restricted content") {
        record.description = "Ping blocked";
    }
    if (record.type == 13) {
        // The port is compared as its original text, so this has to happen before the context is
        // replaced by a service name below.
        if ((record.context == "137" || record.context == "138" || record.context == "139") &&
            record.description == "Restricted port") {
            record.description = "File sharing request blocked";
        }
        const auto port = Number<std::uint32_t>(record.context);
        const std::string tcp = PortServiceName(kProtocolTcp, port);
        // A TCP result equal to the number itself counts as no name found, and the UDP name is
        // used instead.
        record.context = tcp != record.context ? tcp : PortServiceName(kProtocolUdp, port);
    }
    if (record.type == 19 && record.description == "Restricted protocol") {
        record.context = ProtocolName(Number<std::uint32_t>(record.context));
    }
    if (record.type == 14) {
        record.context = PortServiceName(kProtocolTcp, Number<std::uint32_t>(record.context));
    }
    record.direction = (record.flags & 1u) != 0 ? "Out" : "In";
    // Comes last on purpose of order: it replaces whatever description the type 13 branch above
    // chose. With flags of 3 such an alert is "Out" and "Application blocked", even on port 139.
    if (record.type == 13 && (record.flags & 2u) != 0) record.description = "Application blocked";
    return {std::move(record), {}};
}

// After this, the next line from another adapter asks find_adapter again, so changed adapter names
// can appear. Records already built keep their texts.
void ClearAdapterDisplayCache() {
    std::lock_guard lock(g_cache_lock);
    AdapterCache().clear();
}

}  // namespace nfx::console
