#pragma once
// The display records of the report windows: ActivityRecord (one connection, from a line of the
// service's activity log or from a live entry of its shared block) and AlertRecord (one line of the
// alert log).
//
// Log lines are outside bytes: each ends with a keyed checksum of the line, and a line whose
// checksum does not match, or whose field count is wrong, is refused. The parsers are bounded by
// the line; a refused line yields no record and an error text for the caller's log.
//
// Threads: the parsers are free of state except AdapterDisplayCache, which has its own lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/reports/keyed_crc.h"

namespace nfx::console {

struct ActivityRecord {
    virtual ~ActivityRecord() = default;

    std::string local_host;           // address text, then ":" and the port's service text
    std::uint32_t local_address = 0;  // host order; 0xFFFFFFFF when the text is no address
    std::uint32_t local_port = 0;
    std::string remote_host;
    std::uint32_t remote_address = 0;
    std::uint32_t remote_port = 0;
    std::uint32_t protocol = 0;
    std::string protocol_name;
    std::string start_date;      // "MM/DD/YYYY"
    std::string start_date_key;  // "YYYYMMDD"
    std::string start_time;      // "HH:MM:SS:mmm"
    std::string end_date;
    std::string end_date_key;
    std::string end_time;
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
    std::string state;
    std::string application;
    std::uint32_t adapter_instance = 0;
    std::string adapter;
    double inbound_rate = -1.0;  // KB/s; -1.0 when the connection lasted under one second
    double outbound_rate = -1.0;
    std::string adapter_mac;
    std::int64_t start_file_time = 0;  // 100 ns since 1601, from the local fields as they stand
    std::int64_t end_file_time = 0;

    // Fills the protocol name and appends the port texts to both host texts.
    void CompleteTexts();

    // Builds a record from one entry of the shared block's live activity table (the driver's
    // 749-byte entry and the adapter instance id). Texts are read within their fields.
    [[nodiscard]] static ActivityRecord FromSharedRecord(std::span<const std::uint8_t, 753> entry);
};

// The report's record order: start date key, start time, local host, protocol, local port, remote
// host, remote port.
[[nodiscard]] bool ActivityRecordLess(const ActivityRecord& a, const ActivityRecord& b);

struct AlertRecord {
    virtual ~AlertRecord() = default;

    std::string date;
    std::string time;
    std::uint32_t type = 0;
    std::string description;
    std::string host;
    std::string page;
    std::string context;
    std::string adapter;
    std::string application;
    std::string profile;
    std::uint32_t flags = 0;
    std::string direction;  // "In" or "Out"
    std::string date_key;
};

// Why a line was refused.
struct LineError {
    std::string reason;
};

template <typename T>
struct LineResult {
    std::optional<T> record;
    LineError error;  // set when record is empty
};

// Finds an adapter of the console's adapter list by its MAC text: its name, or nothing.
using AdapterByMac = std::function<std::optional<std::string>(std::string_view mac)>;

// Parses one activity line (without its line end) of the log of adapter `instance`, whose text
// and MAC text the caller gives. The adapter text of a line with another MAC comes from the
// process-wide AdapterDisplayCache, else from find_adapter (and is then cached).
[[nodiscard]] LineResult<ActivityRecord> ParseActivityLine(
    std::string_view line, std::uint32_t instance, std::string_view adapter_text,
    std::string_view adapter_mac, const host::CrcKeys& keys, const AdapterByMac& find_adapter);

// Parses one alert line (without its line end).
[[nodiscard]] LineResult<AlertRecord> FormatAlertRecord(std::string_view line,
                                                        const host::CrcKeys& keys);

// Empties the process-wide MAC-to-adapter-text cache (tests).
void ClearAdapterDisplayCache();

}  // namespace nfx::console
