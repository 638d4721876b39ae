// Report lines and alert shares as another process or a damaged store gives them: the checked
// splitter over any bytes, and the ring reader over any share contents.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/reports/report_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nfx::host::CrcKeys keys{};
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto split = nfx::host::SplitReportLine(line, 0, 64, keys);
    for (const std::string_view field : split.fields) {
        if (field.data() < line.data() || field.data() + field.size() > line.data() + line.size()) {
            __builtin_trap();
        }
    }
    (void)nfx::host::ReportStreamDateKey(line);
    std::vector<std::byte> share(nfx::host::kAlertShareBytes);
    for (std::size_t i = 0; i < size && i < share.size(); ++i) share[i] = std::byte{data[i]};
    const std::uint8_t index = nfx::host::ReadRingWriteIndex(share);
    (void)nfx::host::ReadRingSlot(share, index);
    (void)nfx::host::WriteRingSlot(share, nfx::host::AlertSlot{});
    return 0;
}
