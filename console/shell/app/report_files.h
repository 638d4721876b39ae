#pragma once
// Reading the service's report logs for the report windows: the "cr" (activity) and "al" (alert)
// streams of "reports.dfl" and then "archive.dfl" in the service store folder, selected by day
// (and adapter), copied into a private temporary file that is removed after reading, and parsed
// line by line. A refused line is traced ("ActivityDlg: Parse error for line [%s]", "AlertDlg:
// Parse error in line [%s]") and reading goes on.
//
// Threads: the calling window's thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/shell/app/report_logic.h"

namespace nfx::console {

// The store folder's "reports.dfl" and "archive.dfl" (storage::GetHomeDirectoryPath unless a test
// gives another folder, ending with '/').
[[nodiscard]] std::vector<std::string> ReportStores(const std::string& folder);

// Reads the activity logs of each adapter id into the report. Returns the number of refused lines.
std::uint32_t ReadActivityFiles(ActivityReport& report, const std::vector<std::uint32_t>& ids,
                                std::string_view from_key, std::string_view to_key,
                                const std::string& folder,
                                const std::vector<storage::AdapterRecord>& adapters,
                                const host::CrcKeys& keys);

// The alerts of the days from_key to to_key in reading order; refused lines are counted.
[[nodiscard]] std::vector<AlertRecord> ReadAlertFiles(std::string_view from_key,
                                                      std::string_view to_key,
                                                      const std::string& folder,
                                                      const host::CrcKeys& keys,
                                                      std::uint32_t& refused);

}  // namespace nfx::console
