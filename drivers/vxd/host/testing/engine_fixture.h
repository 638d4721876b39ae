#pragma once
// A started engine on one adapter ("0000") with a manual clock, for the engine's tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "platform/base/clock.h"

namespace nfx::vxd::testing {

class EngineTest : public ::testing::Test {
public:
    // 2004-03-05 12:00:00 UTC, local time = UTC.
    explicit EngineTest(HostOptions options = {})
        : clock_(1'078'488'000), host_(std::move(options)) {
        platform::SetClock(&clock_);
    }
    ~EngineTest() override { platform::SetClock(nullptr); }

    void SetUp() override {
        host_.AddAdapter({});
        ASSERT_TRUE(host_.Start());
    }

    std::uint32_t Add(const Rule& r) {
        const auto record = Record(r);
        return VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 7, 8);
    }

    // Sends a packet the way its direction says: outbound from the stack, inbound from the wire.
    void Send(const Packet& p) {
        const auto frame = Build(p);
        if (p.outbound)
            host_.FromStack(0, frame);
        else
            host_.FromWire(0, frame);
    }

    platform::ManualClock clock_;
    Host host_;
};

// Connection tracking on adapter 0: a buffer of 64 connections, tracking mode 1, an alert ring of
// 8 records, local address 10.0.0.1/24.
class TrackingTest : public EngineTest {
public:
    using EngineTest::EngineTest;
    void SetUp() override {
        EngineTest::SetUp();
        buffer_ = host_.CreateClientBuffer(VXD_CONNBUF_HEADER_SIZE + 2 * 64 * VXD_VIEW_SIZE);
        auto b = host_.ClientBuffer(buffer_);
        b[VXD_CONNBUF_CAPACITY] = 64;
        ASSERT_EQ(VxdConn_Attach(0, buffer_, 7, 8), VXD_OK);
        ASSERT_EQ(VxdConn_SetTracking(0, 1, 7, 8), VXD_OK);
        ring_ = host_.CreateClientBuffer(VXD_RING_HEADER_SIZE + 8 * VXD_LOG_SIZE);
        auto r = host_.ClientBuffer(ring_);
        r[VXD_RING_RECORDS] = VXD_RING_HEADER_SIZE;
        r[VXD_RING_CAPACITY] = 8;
        ASSERT_EQ(VxdAdapter_SetAlertRing(0, ring_, 7, 8), VXD_OK);
        const std::uint32_t local = Ip(10, 0, 0, 1);
        const std::uint32_t mask = 0xFFFFFF00u;
        ASSERT_EQ(VxdAdapter_SetAddresses(0, 1, &local, &mask, 0), VXD_OK);
    }
    std::vector<std::uint8_t> LogCodes() {
        auto r = host_.ClientBuffer(ring_);
        std::vector<std::uint8_t> codes;
        for (std::uint32_t i = 0; i < r[VXD_RING_WRITE]; ++i) {
            codes.push_back(r[VXD_RING_HEADER_SIZE + i * VXD_LOG_SIZE + 1]);
        }
        return codes;
    }
    // Opens 10.0.0.1:40000 -> remote:80 (SYN, SYN-ACK, ACK) and forgets the frames; the next
    // sequence numbers are client_isn + 1 and server_isn + 1.
    void Handshake(std::uint32_t client_isn, std::uint32_t server_isn,
                   std::uint32_t remote = Ip(10, 0, 0, 2)) {
        Packet p;
        p.remote = remote;
        p.seq = client_isn;
        Send(p);
        Packet synack = p;
        synack.outbound = false;
        synack.seq = server_isn;
        synack.ack = client_isn + 1;
        synack.tcp_flags = 0x12;
        Send(synack);
        Packet ack = p;
        ack.seq = client_isn + 1;
        ack.ack = server_isn + 1;
        ack.tcp_flags = 0x10;
        Send(ack);
        host_.delivered().clear();
    }

    std::uint32_t buffer_ = 0, ring_ = 0;
};

// The payload of an Ethernet + IPv4 + TCP frame without options.
inline std::string Payload(const Frame& f) { return std::string(f.begin() + 54, f.end()); }

// True when the frames are one TCP segment with RST set.
inline bool Reset(const std::vector<Frame>& frames) {
    return frames.size() == 1 && (frames[0][14 + 20 + 13] & 0x04) != 0;
}

// A tracked connection after its handshake, and the next segments of both sides.
class StreamTest : public TrackingTest {
public:
    using TrackingTest::TrackingTest;
    void SetUp() override {
        TrackingTest::SetUp();
        Handshake(client_ - 1, server_ - 1);
    }
    // The client's next segment; returns what reached the wire.
    std::vector<Frame> Request(const std::string& text) { return Segment(true, text); }
    // The server's next segment; returns what reached the stack.
    std::vector<Frame> Response(const std::string& text) { return Segment(false, text); }

    std::uint32_t client_ = 1001, server_ = 5001;

private:
    std::vector<Frame> Segment(bool outbound, const std::string& text) {
        std::uint32_t& own = outbound ? client_ : server_;
        Packet p;
        p.outbound = outbound;
        p.seq = own;
        p.ack = outbound ? server_ : client_;
        p.tcp_flags = 0x18;
        p.payload.assign(text.begin(), text.end());
        own += static_cast<std::uint32_t>(text.size());
        Send(p);
        host_.Take(outbound ? Side::kStack : Side::kWire);
        return host_.Take(outbound ? Side::kWire : Side::kStack);
    }
};

}  // namespace nfx::vxd::testing
