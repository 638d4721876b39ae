// The console's readers of bytes other processes wrote: stream listings of the service's stores
// and the live activity and connection tables of the service's shared block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "console/shell/app/recording_logic.h"
#include "console/shell/app/report_logic.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)console::SelectReportStreams(text, "cr", console::kFirstDayKey, console::kLastDayKey, 2u);
    std::vector<std::string> names;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        names.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    storage::AdapterRecord adapter{};
    (void)console::RecordingChoices(
        names, [&](std::uint32_t) -> std::optional<storage::AdapterRecord> { return adapter; });

    // The input laid over the block from the activity table's capacity on, the rest zero.
    static std::vector<std::byte> block(engine::kServiceSharedBlockSize + 8);
    std::memset(block.data(), 0, block.size());
    std::memcpy(
        block.data() + engine::block::kActivityCapacityField, data,
        std::min(size, engine::kServiceSharedBlockSize - engine::block::kActivityCapacityField));
    // The connection table's header from the input's first eight bytes too.
    if (size >= 8) std::memcpy(block.data() + engine::block::kConnectionCapacityField, data, 8);
    const engine::SharedBlockView view(
        std::span<std::byte>(block.data(), engine::kServiceSharedBlockSize));
    (void)console::ReadConnections(view);
    console::ActivityReport report({.show_broadcasts = true,
                                    .show_stale = true,
                                    .maximum = 0,
                                    .stale_hours = 1,
                                    .range = {0, INT64_MAX}});
    const std::vector<storage::AdapterRecord> adapters(1);
    (void)report.MergeLive(view, console::LookupIn(adapters), 0);
    return 0;
}
