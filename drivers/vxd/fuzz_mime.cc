// Fuzz target of the MIME reader and the mail conversations: attachment-disarming rules on both
// sides of one tracked TCP connection, with the extra FlagsA and FlagsB bits the input picks
// (added to the disarming bits). The client's side is the mail it sends over SMTP; the server's
// side is a web response or, when the input picks a POP3 or IMAP server bit, the mail it sends
// after the client's RETR or FETCH (the input's POP3 and IMAP client bits on the client's rule,
// and the SMTP reply bit on the server's, drive the commands and replies). Then a stream of
// segments in both directions, so that commands, replies, headers split across segments, folded
// parameters, nested parts, embedded messages and renamed attachments are reached. Input layout:
// fuzz_segment_stream.h.
#include "drivers/vxd/fuzz_segment_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::vxd;
    return fuzzing::RunSegmentStream(
        data, size,
        [](std::uint8_t table, std::uint32_t flags_a, std::uint32_t flags_b, testing::Rule& rule) {
            constexpr std::uint32_t kSides = 0x800u | 0x1000u;
            constexpr std::uint32_t kMailServers = 0x2u | 0x8u;
            rule.flags_a = (flags_a & ~std::uint32_t(VXD_FA_RATE_LIMITED | VXD_FA_HOSTS)) | 0x4000u;
            if (table == 0 && (flags_b & kMailServers)) {
                rule.flags_a &= ~kSides;
            } else if (table == 0) {
                rule.flags_a |= 0x1000u;
            }
            rule.flags_b = flags_b | 0x40u | (table == 1 ? 0x10u : 0u);
        });
}
