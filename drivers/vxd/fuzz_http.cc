// Fuzz target of the content tests: rules with keyword phrases and the content flags the input
// picks, then a stream of segments of one tracked TCP connection in both directions (requests,
// forms, pages), so that request lines, words, phrases across segments, erasing, header blanking
// and the carried tails are reached. Input layout: fuzz_segment_stream.h.
#include "drivers/vxd/fuzz_segment_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::vxd;
    return fuzzing::RunSegmentStream(
        data, size,
        [](std::uint8_t, std::uint32_t flags_a, std::uint32_t flags_b, testing::Rule& rule) {
            rule.flags_a = flags_a & ~std::uint32_t(VXD_FA_RATE_LIMITED | VXD_FA_HOSTS);
            rule.flags_b = flags_b;
        });
}
