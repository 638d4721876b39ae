// The rate-control stream reader over stored bytes, the URL host splitter over configuration
// texts and the filter list describer over list buffers: each reads what another program or a
// person wrote.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "service/engine/filters/filter_list_dump.h"
#include "service/engine/loader/rate_control.h"
#include "service/engine/loader/storage_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nfx::engine::RateControlTable table;
    (void)table.Parse(std::span<const std::uint8_t>(data, size));
    std::size_t total = 0;
    for (const auto& r : table.internet) total += r.Name().size() + r.Kind().size();
    for (const auto& r : table.lan) total += r.RateLimitKb();
    std::string host;
    if (nfx::engine::UrlHostName(std::string_view(reinterpret_cast<const char*>(data), size),
                                 host)) {
        total += host.size();
    }
    for (const std::string& line :
         nfx::engine::DescribeFilterList(std::span<const std::uint8_t>(data, size))) {
        total += line.size();
    }
    return total == static_cast<std::size_t>(-1) ? 1 : 0;
}
