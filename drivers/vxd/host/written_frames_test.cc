// Every kind of frame the engine writes or edits (resets, the ACK pair that answers a
// retransmission, type-of-service marks, clamped windows) is read back by tshark, which must
// find its IPv4 and TCP checksums good.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "drivers/vxd/host/pcap_io.h"
#include "drivers/vxd/host/testing/engine_fixture.h"

namespace nfx::vxd::testing {
namespace {

// Runs the engine through four scenarios in one test and gathers the delivered frames in written_,
// each under a label that names its scenario in a failure. Rules are cleared between scenarios,
// while tracking, once switched on, stays on for the later ones. At the end the gathered frames go
// into one capture, and tshark's output is matched to them line by line, so the order of written_
// matters.
class WrittenFramesTest : public EngineTest {
protected:
    // The buffer size and the capacity stored in it both rest on 16 and must change together.
    // Scenarios that need a followed connection call this before their handshake.
    void Track() {
        const std::uint32_t buffer =
            host_.CreateClientBuffer(VXD_CONNBUF_HEADER_SIZE + 2 * 16 * VXD_VIEW_SIZE);
        host_.ClientBuffer(buffer)[VXD_CONNBUF_CAPACITY] = 16;
        ASSERT_EQ(VxdConn_Attach(0, buffer, 7, 8), VXD_OK);
        ASSERT_EQ(VxdConn_SetTracking(0, 1, 7, 8), VXD_OK);
    }
    // Opens a connection from the local side: the peer's SYN-ACK has sequence 5000, so data runs
    // from 1001 outbound and from 5001 inbound. The delivered list is emptied so that handshake
    // frames are not counted or kept.
    void Handshake(std::uint16_t port = 40000) {
        Packet syn;
        syn.local_port = port;
        Send(syn);
        Packet synack;
        synack.outbound = false;
        synack.seq = 5000;
        synack.ack = 1001;
        synack.tcp_flags = 0x12;
        synack.local_port = port;
        Send(synack);
        Packet ack;
        ack.seq = 1001;
        ack.ack = 5001;
        ack.tcp_flags = 0x10;
        ack.local_port = port;
        Send(ack);
        host_.delivered().clear();
    }
    // Copies the frames before emptying the list, so the next scenario starts from none.
    void Keep(const char* what) {
        for (auto& d : host_.delivered()) written_.push_back({what, d.frame});
        host_.delivered().clear();
    }
    std::vector<std::pair<std::string, Frame>> written_;
};

TEST_F(WrittenFramesTest, TsharkFindsGoodChecksumsInEveryWrittenFrame) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark missing";
    // Resets for blocked SYNs both ways and for a blocked data segment.
    Rule block;
    block.kind = VXD_KIND_BLOCK;
    block.ports_b = {{80, 80}};
    ASSERT_EQ(Add(block), VXD_OK);
    Rule block_in = block;
    block_in.table = 0;
    block_in.ports_b.clear();
    block_in.ports_a = {{22, 22}};
    ASSERT_EQ(Add(block_in), VXD_OK);
    Packet syn;
    Send(syn);
    Packet data;
    data.tcp_flags = 0x18;
    data.ack = 9;
    data.payload.assign(33, 'd');
    // Two no-op bytes and a ten-byte timestamp option make 12 bytes, a multiple of four as the TCP
    // header length requires.
    data.options = {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8};
    Send(data);
    Packet in_syn;
    in_syn.outbound = false;
    in_syn.local_port = 22;
    in_syn.remote_port = 51000;
    Send(in_syn);
    Keep("reset");
    ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);

    // Type of service written by an allow rule.
    Rule mark;
    mark.flags_a = VXD_FA_SET_TOS;
    mark.ports_b = {{443, 443}};
    auto record = Record(mark);
    // The mark is set in the finished record, which is why this rule goes to VxdRules_Add
    // directly.
    record[VXD_RECORD_BODY + VXD_BODY_TOS] = 0xB8;
    ASSERT_EQ(VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 7, 8), VXD_OK);
    host_.delivered().clear();
    Send([] {
        Packet p;
        p.remote_port = 443;
        p.tcp_flags = 0x18;
        p.payload.assign(7, 't');
        return p;
    }());
    ASSERT_EQ(host_.delivered().size(), 1u);
    // Byte 15 is the second byte of the IPv4 header, after 14 bytes of Ethernet. The IPv4 checksum
    // covers it; the TCP checksum does not.
    EXPECT_EQ(host_.delivered()[0].frame[15], 0xB8);
    Keep("tos");
    ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);

    // The ACK pair answering a retransmission of data the local side acknowledged.
    Track();
    Rule content;
    content.table = 0;
    content.kind = VXD_KIND_CONTENT;
    ASSERT_EQ(Add(content), VXD_OK);
    Handshake();
    Packet segment;
    segment.outbound = false;
    segment.tcp_flags = 0x18;
    segment.seq = 5001;
    segment.ack = 1001;
    segment.payload.assign(100, 's');
    segment.options = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 7};
    Send(segment);
    Packet acked;
    acked.tcp_flags = 0x10;
    acked.seq = 1001;
    // 5001 plus the 100 payload bytes: the whole segment is acknowledged, so sending it again is a
    // pure retransmission.
    acked.ack = 5101;
    Send(acked);
    // Drops the first copy and its acknowledgement, leaving only what the retransmission causes to
    // be counted.
    host_.delivered().clear();
    Send(segment);  // the retransmission
    ASSERT_EQ(host_.delivered().size(), 2u);
    // Offset 47 is the TCP flags byte when the IPv4 header has no options; 0x10 is ACK alone.
    for (const auto& d : host_.delivered()) EXPECT_EQ(d.frame[14 + 20 + 13], 0x10);
    Keep("ack pair");
    ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);

    // Windows clamped on a paced connection once it reaches its rate.
    Rule paced;
    paced.kind = VXD_KIND_CONTENT;
    paced.flags_a = VXD_FA_RATE_LIMITED;
    paced.pacing_rate = 2000;
    ASSERT_EQ(Add(paced), VXD_OK);
    // A new local port makes this a separate connection from the one on 40000.
    Handshake(40001);
    for (std::uint32_t i = 0; i < 5; ++i) {
        Packet p;
        p.local_port = 40001;
        p.tcp_flags = 0x18;
        // Segments follow on without gaps, at 1001, 1901, 2801, 3701 and 4601, for 4500 bytes in
        // all.
        p.seq = 1001 + i * 900;
        p.ack = 5001;
        p.payload.assign(900, 'p');
        Send(p);
    }
    // The clock moves on before the count, so segments held back for pacing are included in the
    // five expected.
    host_.Advance(5000);
    std::size_t clamped = 0;
    for (const auto& d : host_.delivered()) {
        // Offsets 48 and 49 hold the TCP window; a frame counts once if either byte differs from
        // 0xFF.
        clamped += d.frame[14 + 20 + 14] != 0xFF || d.frame[14 + 20 + 15] != 0xFF;
    }
    EXPECT_GE(clamped, 1u);
    EXPECT_EQ(host_.delivered().size(), 5u);
    Keep("paced");

    // The process id keeps test runs going on at the same time from sharing a file.
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("vxd_written." + std::to_string(getpid()) + ".pcap");
    std::vector<CapturedFrame> frames;
    for (const auto& [what, frame] : written_) frames.push_back({1, 0, frame});
    std::string error;
    ASSERT_TRUE(WriteCapture(file.string(), frames, &error)) << error;
    // Both checksum options are turned on explicitly, since without validation tshark would not
    // report a good status, which it prints as 1.
    const std::string out = CommandOutput("tshark -r " + file.string() +
                                          " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE"
                                          " -T fields -e ip.checksum.status"
                                          " -e tcp.checksum.status 2>/dev/null");
    std::filesystem::remove(file);
    std::istringstream lines(out);
    std::string line;
    std::size_t i = 0;
    while (std::getline(lines, line)) {
        // Stops before written_ is indexed past its end if tshark prints extra lines.
        ASSERT_LT(i, written_.size());
        EXPECT_EQ(line, "1\t1") << written_[i].first << " frame " << i;
        ++i;
    }
    // Catches a tshark run that failed or stopped early, where the loop alone would pass on too
    // few lines.
    EXPECT_EQ(i, written_.size());
    EXPECT_GE(written_.size(), 7u);
}

}  // namespace
}  // namespace nfx::vxd::testing
