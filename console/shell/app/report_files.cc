#include "console/shell/app/report_files.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "common/trace_log.h"
#include "console/shell/app/temp_files.h"
#include "platform/base/case_fold.h"
#include "storage/storage_file.h"
#include "storage/storage_manager.h"

namespace nfx::console {

namespace {

constexpr std::size_t kListingBytes = 1024 * 1024;

// Appends the selected streams of every store to the file.
void ExtractStreams(const std::vector<std::string>& stores, std::string_view prefix,
                    std::string_view from_key, std::string_view to_key,
                    std::optional<std::uint32_t> adapter, const std::string& file) {
    std::vector<char> listing(kListingBytes);
    for (const std::string& store : stores) {
        if (::access(store.c_str(), R_OK) != 0) continue;
        listing[0] = '\0';
        (void)storage::ListStreamNamesToBuffer(listing, store);
        const std::string_view names(listing.data());
        for (const std::string& name :
             SelectReportStreams(names, prefix, from_key, to_key, adapter)) {
            (void)storage::CopyStreamToFile(store, name, file, false, true);
        }
    }
}

template <typename Visit>
void ReadLines(const std::string& file, Visit visit) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        visit(line);
    }
}

}  // namespace

std::vector<std::string> ReportStores(const std::string& folder) {
    return {folder + "reports.dfl", folder + "archive.dfl"};
}

std::uint32_t ReadActivityFiles(ActivityReport& report, const std::vector<std::uint32_t>& ids,
                                std::string_view from_key, std::string_view to_key,
                                const std::string& folder,
                                const std::vector<storage::AdapterRecord>& adapters,
                                const host::CrcKeys& keys) {
    const AdapterLookup lookup = LookupIn(adapters);
    const std::vector<std::string> stores = ReportStores(folder);
    std::uint32_t refused = 0;
    std::string mac_text;
    for (const std::uint32_t id : ids) {
        const std::string file = CreateTempFile("nfa");
        if (file.empty()) return refused;
        ExtractStreams(stores, "cr", from_key, to_key, id, file);
        std::string adapter_text = std::to_string(id);
        if (lookup) {
            if (const auto adapter = lookup(id)) {
                adapter_text = AdapterText(lookup, id);
                mac_text = storage::MacToText(adapter->mac);
            }
        }
        const AdapterByMac by_mac =
            [&adapters](std::string_view mac) -> std::optional<std::string> {
            for (const storage::AdapterRecord& a : adapters) {
                if (platform::EqualsNoCase(storage::MacToText(a.mac), mac)) {
                    return std::string(a.name, ::strnlen(a.name, sizeof a.name)) + " [" +
                           std::to_string(a.instance) + "]";
                }
            }
            return std::nullopt;
        };
        bool full = false;
        ReadLines(file, [&](const std::string& line) {
            if (full) return;
            std::string error;
            switch (report.AddLogLine(line, id, adapter_text, mac_text, keys, by_mac, error)) {
                case ActivityReport::Outcome::kRefused:
                    ++refused;
                    common::TraceLog(common::kTraceError, "ActivityDlg: Parse error for line [%s]",
                                     line.c_str());
                    break;
                case ActivityReport::Outcome::kFull:
                    full = true;
                    break;
                default:
                    break;
            }
        });
        ::unlink(file.c_str());
    }
    return refused;
}

std::vector<AlertRecord> ReadAlertFiles(std::string_view from_key, std::string_view to_key,
                                        const std::string& folder, const host::CrcKeys& keys,
                                        std::uint32_t& refused) {
    std::vector<AlertRecord> alerts;
    refused = 0;
    const std::string file = CreateTempFile("nfv");
    if (file.empty()) return alerts;
    ExtractStreams(ReportStores(folder), "al", from_key, to_key, std::nullopt, file);
    ReadLines(file, [&](const std::string& line) {
        auto parsed = FormatAlertRecord(line, keys);
        if (!parsed.record) {
            ++refused;
            common::TraceLog(common::kTraceError, "AlertDlg: Parse error in line [%s]",
                             line.c_str());
            return;
        }
        alerts.push_back(std::move(*parsed.record));
    });
    ::unlink(file.c_str());
    return alerts;
}

}  // namespace nfx::console
