// Fuzz target of the MIME reader: attachment-disarming rules on both sides of one tracked TCP
// connection (the client's mail over SMTP, the server's web responses), with the extra FlagsA and
// FlagsB bits the input picks (added to the disarming bits), then a stream of segments in both
// directions, so that commands, headers split across segments, folded parameters, nested parts
// and renamed attachments are reached. Input layout: fuzz_segment_stream.h.
#include "drivers/vxd/fuzz_segment_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::vxd;
    return fuzzing::RunSegmentStream(
        data, size,
        [](std::uint8_t table, std::uint32_t flags_a, std::uint32_t flags_b, testing::Rule& rule) {
            rule.flags_a = (flags_a & ~std::uint32_t(VXD_FA_RATE_LIMITED | VXD_FA_HOSTS)) |
                           0x4000u | (table == 0 ? 0x1000u : 0u);
            rule.flags_b = flags_b | 0x40u | (table == 1 ? 0x10u : 0u);
        });
}
