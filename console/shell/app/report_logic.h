#pragma once
// The report windows' logic without a window: which log streams of the service's stores hold a
// range of days, the From/To rule, the bounded record set of the network activity report with its
// live merge over the service's shared block, the connection rows of the application activity
// report, the comparators of every report column, the export text and the alert option rows.
//
// Threads: none of their own; a report's objects belong to its window's thread.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/shell/core/report_records.h"
#include "protocol/service/shared_block.h"
#include "storage/records/fixed_records.h"

namespace nfx::console {

inline constexpr std::string_view kFirstDayKey = "00000101";
inline constexpr std::string_view kLastDayKey = "21001231";

// "%04d%02d%02d" of a day counted from 1970-01-01.
[[nodiscard]] std::string DayKeyOfDays(std::int64_t days);

// The value of one to eight hexadecimal digits (either case); nullopt for anything else.
[[nodiscard]] std::optional<std::uint32_t> ParseHex(std::string_view digits);
// The adapter id of a report stream name: hexadecimal between its first and second "~".
[[nodiscard]] std::optional<std::uint32_t> ReportStreamAdapter(std::string_view name);

// The names of a CR LF separated listing whose prefix and day key (host::ReportStreamDateKey)
// match (from <= key <= to), and, when `adapter` is given, whose adapter id equals it, in listing
// order. Names that carry no day are passed over.
[[nodiscard]] std::vector<std::string> SelectReportStreams(std::string_view listing,
                                                           std::string_view prefix,
                                                           std::string_view from_key,
                                                           std::string_view to_key,
                                                           std::optional<std::uint32_t> adapter);

// Local file times (100 ns since 1601) of a report's range.
struct TimeRange {
    std::int64_t from = 0;
    std::int64_t to = 0;
};
inline constexpr std::int64_t kFileTicksPerMs = 10'000;
inline constexpr std::int64_t kFileTicksPerDay = 864'000'000'000;
inline constexpr std::int64_t kMsPerDay = 86'400'000;
// From = from day with from time, To = to day with to time (days from 1970, milliseconds of the
// day). When both times agree to the second, the range is the whole of both days.
[[nodiscard]] TimeRange NormaliseRange(std::int64_t from_day, std::int64_t from_ms,
                                       std::int64_t to_day, std::int64_t to_ms);
[[nodiscard]] std::int64_t FileTimeOfDays(std::int64_t days, std::int64_t ms);

// A broadcast: a local or remote address whose last octet is 0 or 255 or that is multicast; a
// host text that is no address (0xFFFFFFFF) is one only when it is "255.255.255.255".
[[nodiscard]] bool IsBroadcast(const ActivityRecord& record);
// The record's start or end lies in the range, bounds included.
[[nodiscard]] bool InRange(const ActivityRecord& record, const TimeRange& range);

// Sort state of a report: the column (-1: none yet) and the direction.
struct SortState {
    int column = -1;
    bool ascending = false;
    // A click on the current column while ascending turns it descending; any other click sorts
    // the clicked column ascending.
    void Click(int clicked);
};

// Column comparisons; < 0, 0, > 0. Ties are broken as each report does.
[[nodiscard]] int CompareActivity(const ActivityRecord& a, const ActivityRecord& b, int column);
[[nodiscard]] int CompareAlert(const AlertRecord& a, const AlertRecord& b, int column);

// The network activity report's 14 columns and a record's texts.
inline constexpr std::size_t kActivityColumns = 14;
[[nodiscard]] const std::array<std::string_view, kActivityColumns>& ActivityHeadings();
[[nodiscard]] std::array<std::string, kActivityColumns> ActivityTexts(const ActivityRecord& r);
// The alerts report's 10 columns.
inline constexpr std::size_t kAlertColumns = 10;
[[nodiscard]] const std::array<std::string_view, kAlertColumns>& AlertHeadings();
[[nodiscard]] std::array<std::string, kAlertColumns> AlertTexts(const AlertRecord& r);

// The export text: the headings, then each row, TAB between fields and CR LF after every line.
[[nodiscard]] std::string ExportText(const std::vector<std::string>& headings,
                                     const std::vector<std::vector<std::string>>& rows);

// Looks up the adapter list by instance id.
using AdapterLookup = std::function<std::optional<storage::AdapterRecord>(std::uint32_t)>;
// A lookup over a list the caller keeps alive.
[[nodiscard]] AdapterLookup LookupIn(const std::vector<storage::AdapterRecord>& adapters);
// "<name> [<id>]" when the adapter is known, else the id in decimal.
[[nodiscard]] std::string AdapterText(const AdapterLookup& lookup, std::uint32_t instance);

// The network activity report's record set: ordered by ActivityRecordLess, an equal record
// replaces the one held; reading stops once it holds more than the maximum (0: no limit).
class ActivityReport {
public:
    struct Options {
        bool show_broadcasts = false;
        bool show_stale = false;
        std::uint32_t maximum = 10'000;  // 0: no limit
        std::int32_t stale_hours = 1;
        TimeRange range;
    };
    explicit ActivityReport(Options options) : options_(options) {}

    enum class Outcome { kInserted, kRefused, kFiltered, kFull };
    // One log line of adapter `instance`; kRefused (with the reason in `error`) for a line that
    // fails to parse or to verify.
    Outcome AddLogLine(std::string_view line, std::uint32_t instance, std::string_view adapter_text,
                       std::string_view adapter_mac, const host::CrcKeys& keys,
                       const AdapterByMac& find_adapter, std::string& error);
    // A record built elsewhere (a live entry or a parsed line), under the same filters.
    Outcome Add(ActivityRecord record, bool live, std::int64_t stale_threshold);

    // Merges the block's live activity table (count clamped to the table's capacity) and sets its
    // count to 0. now_local: the local file time now. Returns how many entries were read.
    std::uint32_t MergeLive(engine::SharedBlockView block, const AdapterLookup& lookup,
                            std::int64_t now_local);

    [[nodiscard]] bool full() const;
    [[nodiscard]] std::size_t size() const { return records_.size(); }
    void Clear() { records_.clear(); }
    // The shown rows: the first `maximum` records in record order, sorted by the state.
    [[nodiscard]] std::vector<const ActivityRecord*> Rows(const SortState& sort) const;
    [[nodiscard]] const Options& options() const { return options_; }

private:
    struct Less {
        bool operator()(const ActivityRecord& a, const ActivityRecord& b) const {
            return ActivityRecordLess(a, b);
        }
    };
    Options options_;
    std::set<ActivityRecord, Less> records_;
};

// Sorts alert rows (pointers into the caller's list) by the state.
void SortAlerts(std::vector<const AlertRecord*>& rows, const SortState& sort);

// One row of the application activity report, from a connection row of the shared block.
struct ConnectionView {
    std::uint32_t pid = 0;
    std::string path;
    std::uint32_t protocol = 0;
    std::uint32_t local_address = 0;  // host order
    std::uint32_t local_port = 0;
    std::uint32_t remote_address = 0;
    std::uint32_t remote_port = 0;
    std::uint32_t flags = 0;
    std::string host;
};
// The block's connection rows (count clamped to the capacity), texts read within their fields.
[[nodiscard]] std::vector<ConnectionView> ReadConnections(engine::SharedBlockView block);
// "ESTABLISHED", "IN USE", "LISTENING" or empty, from the row's event flags.
[[nodiscard]] std::string_view ConnectionStateText(std::uint32_t flags);

inline constexpr std::size_t kAppColumns = 6;
[[nodiscard]] const std::array<std::string_view, kAppColumns>& AppHeadings();
// The texts of a row; `resolve` names hosts and ports, `computer` is this computer's name,
// `win9x` shows the process id in hexadecimal.
[[nodiscard]] std::array<std::string, kAppColumns> AppTexts(const ConnectionView& row, bool resolve,
                                                            std::string_view computer, bool win9x);
[[nodiscard]] int CompareConnections(const ConnectionView& a, const ConnectionView& b, int column,
                                     bool resolve);

// The alert kinds of "Alert Options": row i stands for bit i.
inline constexpr std::size_t kAlertOptionRows = 7;
[[nodiscard]] const std::array<std::string_view, kAlertOptionRows>& AlertOptionTexts();
// The mask after the rows' checks: bits 0 to 6 from the checks, the others as they were.
[[nodiscard]] std::uint32_t ApplyAlertOptionChecks(
    std::uint32_t mask, const std::array<bool, kAlertOptionRows>& checks);

}  // namespace nfx::console
