#include <gtest/gtest.h>

#include "drivers/vxd/host/testing/engine_fixture.h"

namespace nfx::vxd::testing {
namespace {

std::uint32_t Be32At(const Frame& f, std::size_t at) {
    return std::uint32_t(f[at]) << 24 | std::uint32_t(f[at + 1]) << 16 |
           std::uint32_t(f[at + 2]) << 8 | f[at + 3];
}

// The client 10.0.0.1:40000 talks to 10.0.0.2:80 after Handshake(100, 5000): its data starts at
// 101, the server's at 5001. A content rule makes the engine follow the stream and hold.
class HoldTest : public TrackingTest {
protected:
    void Follow(std::uint8_t table) {
        Rule content;
        content.table = table;
        content.kind = VXD_KIND_CONTENT;
        ASSERT_EQ(Add(content), VXD_OK);
        Handshake(100, 5000);
        baseline_ = host_.OutstandingAllocations();
    }
    // Data from the server (inbound) or the client (outbound), acknowledging the other side's
    // first byte.
    void Data(bool outbound, std::uint32_t seq, std::size_t bytes, char fill) {
        Packet p;
        p.outbound = outbound;
        p.tcp_flags = 0x18;
        p.seq = seq;
        p.ack = outbound ? 5001 : 101;
        p.payload.assign(bytes, static_cast<std::uint8_t>(fill));
        Send(p);
        host_.Advance(0);  // release runs
    }
    // An acknowledgement of the other side's data up to ack; the ACK itself is not kept.
    void Ack(bool outbound, std::uint32_t ack) {
        Packet p;
        p.outbound = outbound;
        p.tcp_flags = 0x10;
        p.seq = outbound ? 101 : 5001;
        p.ack = ack;
        Send(p);
        ASSERT_EQ(host_.Take(outbound ? Side::kWire : Side::kStack).size(), 1u);
        host_.Advance(0);
    }
    // The last payload byte of each frame that reached a side.
    std::string Fills(Side side) {
        std::string out;
        for (const auto& f : host_.Take(side)) {
            out += f.size() > 54 ? static_cast<char>(f.back()) : '-';
        }
        return out;
    }
    bool Kept() { return host_.OutstandingAllocations() > baseline_; }

    std::uint32_t baseline_ = 0;
};

TEST_F(HoldTest, ReleasedInboundSegmentsStayQueuedUntilTheLocalSideAcknowledgesAllOfThem) {
    Follow(0);
    Data(false, 5201, 200, 'b');  // ahead: held
    Data(false, 5001, 200, 'a');  // in order: passes and releases b
    EXPECT_EQ(Fills(Side::kStack), "ab");
    EXPECT_TRUE(Kept()) << "b is released, not yet acknowledged";

    // The server repeats b (with other bytes, to tell them apart): the released copy goes again.
    Data(false, 5201, 200, 'B');
    EXPECT_EQ(Fills(Side::kStack), "b");
    Ack(true, 5301);  // half of b: its tail may be all the client lacks
    EXPECT_TRUE(Kept());
    Data(false, 5201, 200, 'B');
    EXPECT_EQ(Fills(Side::kStack), "b");
    EXPECT_TRUE(host_.Take(Side::kWire).empty());

    // All of b acknowledged: the copy is freed, and a repeat is answered with the ACK pair.
    Ack(true, 5401);
    EXPECT_FALSE(Kept());
    host_.delivered().clear();
    Data(false, 5201, 200, 'B');
    const auto stack = host_.Take(Side::kStack);
    const auto wire = host_.Take(Side::kWire);
    ASSERT_EQ(stack.size(), 1u);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(stack[0].size(), 54u);
    EXPECT_EQ(Be32At(stack[0], 14 + 20 + 4), 5400u) << "the next byte to release, minus one";
    EXPECT_EQ(Be32At(wire[0], 14 + 20 + 8), 5401u) << "what the client acknowledged";
    EXPECT_FALSE(Kept());
}

TEST_F(HoldTest, OutboundSegmentsAreKeptAsSentAndAnswerTheStacksRetransmissions) {
    Follow(1);
    Data(true, 101, 300, 'x');
    EXPECT_EQ(Fills(Side::kWire), "x");
    EXPECT_TRUE(Kept()) << "kept as already sent";

    // The stack repeats the segment: the copy that went out goes again, not the new bytes.
    Data(true, 101, 300, 'X');
    EXPECT_EQ(Fills(Side::kWire), "x");
    Ack(false, 251);  // part of it
    EXPECT_TRUE(Kept());
    Data(true, 101, 300, 'X');
    EXPECT_EQ(Fills(Side::kWire), "x") << "a partly acknowledged segment is still sent";

    // All acknowledged: the copy is freed and a late repeat is dropped.
    Ack(false, 401);
    EXPECT_FALSE(Kept());
    Data(true, 101, 300, 'X');
    EXPECT_EQ(Fills(Side::kWire), "");
    EXPECT_EQ(Fills(Side::kStack), "");
    Data(true, 401, 100, 'y');  // the stream goes on
    EXPECT_EQ(Fills(Side::kWire), "y");
}

TEST_F(HoldTest, ACopyAcknowledgedWhileItsSendIsOutstandingIsFreedWhenTheSendCompletes) {
    Follow(1);
    Data(true, 101, 300, 'x');
    host_.Take(Side::kWire);
    host_.SetSendsPending(true);
    Data(true, 101, 300, 'X');
    EXPECT_EQ(Fills(Side::kWire), "x");
    Data(true, 101, 300, 'X');
    EXPECT_EQ(Fills(Side::kWire), "") << "its copy is still on its way";
    host_.CompletePendingSends();
    host_.Advance(0);
    EXPECT_EQ(Fills(Side::kWire), "x") << "the resend that waited";
    Ack(false, 401);
    EXPECT_TRUE(Kept()) << "off the queue, but the adapter still has it";
    host_.CompletePendingSends();
    EXPECT_FALSE(Kept());

    // Tracking ends while a resent copy is on its way: the copy outlives its connection.
    Data(true, 401, 100, 'y');
    Data(true, 401, 100, 'Y');
    EXPECT_EQ(Fills(Side::kWire), "yy");
    ASSERT_EQ(VxdConn_Detach(0, 7, 8), VXD_OK);
    const auto detached = host_.OutstandingAllocations();
    host_.CompletePendingSends();
    EXPECT_LT(host_.OutstandingAllocations(), detached);
    host_.SetSendsPending(false);
}

TEST_F(HoldTest, ASegmentThatCannotBeHeldClosesTheHoldsAndHeldDataStillArrives) {
    Follow(0);
    Data(false, 5401, 200, 'c');
    EXPECT_EQ(Fills(Side::kStack), "");
    host_.FailAllocations(0, 1);  // the copy of b
    Data(false, 5201, 200, 'b');
    EXPECT_EQ(Fills(Side::kStack), "bc") << "b passes unheld, then c is re-injected";
    Data(false, 5001, 200, 'a');
    EXPECT_EQ(Fills(Side::kStack), "a");
    EXPECT_FALSE(Kept());
}

TEST_F(HoldTest, AResetFreesEveryQueuedSegment) {
    Follow(1);
    Data(true, 101, 300, 'x');  // kept as sent
    Data(true, 701, 300, 'z');  // ahead: held
    EXPECT_EQ(Fills(Side::kWire), "x");
    EXPECT_TRUE(Kept());
    Packet reset;
    reset.outbound = false;
    reset.tcp_flags = 0x14;
    reset.seq = 5001;
    reset.ack = 101;
    Send(reset);
    host_.Advance(0);
    EXPECT_FALSE(Kept());
    EXPECT_EQ(Fills(Side::kWire), "");
}

}  // namespace
}  // namespace nfx::vxd::testing
