// Fuzz target of the HTML scanners: a rule on the server's side that reads a page's head or body
// words, PICS ratings against its limits, and the removal of object, embed and applet elements
// (flags as the input picks), then a stream of segments of one tracked TCP connection in both
// directions, so that pages, tags, labels and removals across segments are reached. Input
// layout: fuzz_segment_stream.h.
#include "drivers/vxd/fuzz_segment_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::vxd;
    return fuzzing::RunSegmentStream(
        data, size,
        [](std::uint8_t table, std::uint32_t flags_a, std::uint32_t flags_b, testing::Rule& rule) {
            constexpr std::uint32_t kPageBits =
                0x1u | 0x20u | 0x200u | 0x400u | 0x8000u | 0x10000u | 0x20000u | 0x2000000u;
            constexpr std::uint32_t kRemoval = 0x2000000u | 0x4000000u;
            // The inbound rule reads the server's pages; the outbound one follows the requests.
            rule.flags_a = table == 0 ? (flags_a & kPageBits) | 0x1000u | 0x100000u
                                      : (flags_a & 0x2u) | 0x800u;
            rule.flags_b = flags_b & kRemoval;
        });
}
