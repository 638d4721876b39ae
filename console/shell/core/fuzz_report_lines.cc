// Fuzz target: activity and alert lines, live activity entries, protocol catalogs and a list's
// stored column state (a value of the user's profile) from arbitrary bytes. The checksum is
// recomputed and appended half of the time so the field parsers behind the checks are reached.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "console/shell/core/list_column_model.h"
#include "console/shell/core/report_records.h"
#include "console/shell/core/utilities.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::console;
    if (size == 0) return 0;
    const nfx::host::CrcKeys keys{};
    std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1u) != 0) {
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08x", nfx::host::BuildSecureLineCRC(line + "\t", keys));
        line += "\t";
        line += crc;
    }
    (void)ParseActivityLine(line, 3, "eth0 [3]", "00-11-22-33-44-55", keys,
                            [](std::string_view) { return std::optional<std::string>("other"); });
    (void)FormatAlertRecord(line, keys);
    std::array<std::uint8_t, 753> entry{};
    std::copy_n(data, std::min(size, entry.size()), entry.begin());
    (void)ActivityRecord::FromSharedRecord(entry);
    (void)IsLspInstalled(ParseProtocolCatalog(std::span<const std::uint8_t>(data, size)));
    // A list of 1 to 8 columns, the second and third hideable, takes the rest as its state.
    ListColumnModel columns;
    for (int c = 0; c <= (data[0] >> 1) % 8; ++c) (void)columns.InsertColumn(c, "column", 80);
    (void)columns.SetColumnHideable(1, true);
    (void)columns.SetColumnHideable(2, true);
    if (columns.LoadState(std::span<const std::uint8_t>(data + 1, size - 1)) ==
        ColumnStateResult::kApplied) {
        const std::vector<std::int32_t> widths(static_cast<std::size_t>(columns.column_count()));
        (void)columns.SaveState(widths);
        (void)columns.ColumnOrderArray();
    }
    return 0;
}
