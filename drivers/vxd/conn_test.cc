#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "drivers/vxd/host/testing/engine_fixture.h"

namespace nfx::vxd::testing {
namespace {

class ConnTest : public EngineTest {
public:
    void Attach(std::uint32_t capacity) {
        const std::size_t areas = VXD_CONNBUF_HEADER_SIZE + 2u * capacity * VXD_VIEW_SIZE;
        buffer_ = host_.CreateClientBuffer(areas + 4 * VXD_LOG_SIZE);
        auto b = host_.ClientBuffer(buffer_);
        std::memcpy(&b[VXD_CONNBUF_CAPACITY], &capacity, 4);
        const auto records = static_cast<std::uint32_t>(areas);
        std::memcpy(&b[VXD_RING_RECORDS], &records, 4);
        b[VXD_RING_CAPACITY] = 4;
        ASSERT_EQ(VxdConn_Attach(0, buffer_, 7, 8), VXD_OK);
        ASSERT_EQ(VxdConn_SetTracking(0, 1, 7, 8), VXD_OK);
        capacity_ = capacity;
    }
    // The views of the live connections, in slot order.
    std::vector<std::vector<std::uint8_t>> Views() {
        std::vector<std::uint8_t> out(capacity_ * VXD_SNAPSHOT_SLOT);
        EXPECT_EQ(VxdConn_Read(0, 7, 8, out.data(), static_cast<std::uint32_t>(out.size())),
                  out.size());
        std::vector<std::vector<std::uint8_t>> views;
        for (std::uint32_t i = 0; i < capacity_; ++i) {
            const std::uint8_t* v = &out[i * VXD_SNAPSHOT_SLOT];
            if (v[VXD_VIEW_ADDR_A] | v[VXD_VIEW_ADDR_A + 3] | v[VXD_VIEW_PROTOCOL]) {
                views.emplace_back(v, v + VXD_VIEW_SIZE);
            }
        }
        return views;
    }
    int State() {
        const auto views = Views();
        return views.size() == 1 ? views[0][VXD_VIEW_TCP_STATE] : -1;
    }
    std::vector<std::uint8_t> ConnLogCodes() {
        auto b = host_.ClientBuffer(buffer_);
        const std::size_t areas = VXD_CONNBUF_HEADER_SIZE + 2u * capacity_ * VXD_VIEW_SIZE;
        std::vector<std::uint8_t> codes;
        for (std::uint32_t i = 0; i < b[VXD_RING_WRITE]; ++i) {
            codes.push_back(b[areas + i * VXD_LOG_SIZE + 1]);
        }
        return codes;
    }
    std::uint32_t buffer_ = 0, capacity_ = 0;
};

struct Segment {
    bool outbound;
    std::uint8_t flags;
    int state;  // expected after the segment
};

TEST_F(ConnTest, TcpStatesFollowTheSegments) {
    const struct {
        const char* name;
        std::vector<Segment> segments;
    } cases[] = {
        {"local open, local close",
         {{true, 0x02, 2},
          {false, 0x12, 2},
          {true, 0x10, 9},
          {true, 0x11, 3},
          {false, 0x10, 4},
          {false, 0x11, 7},
          {true, 0x10, 10}}},
        {"remote open, remote close",
         {{false, 0x02, 1},
          {true, 0x12, 1},
          {false, 0x10, 9},
          {false, 0x11, 6},
          {true, 0x10, 6},
          {true, 0x11, 8},
          {false, 0x10, 10}}},
        {"picked up in the middle", {{true, 0x10, 9}, {false, 0x18, 9}}},
        {"a reset closes", {{true, 0x02, 2}, {false, 0x14, 10}}},
        {"a new SYN reopens a closed entry", {{true, 0x02, 2}, {false, 0x14, 10}, {true, 0x02, 2}}},
    };
    Attach(8);
    std::uint16_t port = 41000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VxdConn_Detach(0, 7, 8), VXD_OK);
        Attach(8);
        for (const auto& s : c.segments) {
            Packet p;
            p.outbound = s.outbound;
            p.local_port = port;
            p.tcp_flags = s.flags;
            Send(p);
            EXPECT_EQ(State(), s.state) << "after flags " << int(s.flags);
        }
        ++port;
    }
}

// Segments the state table has no entry for keep an established connection that was heard from
// in the last two minutes; after that, a SYN restarts it and anything else closes it.
TEST_F(ConnTest, OddSegmentsCloseOnlyEstablishedConnectionsQuietForTwoMinutes) {
    const struct {
        const char* name;
        std::uint64_t quiet_ms;
        bool outbound;
        std::uint8_t flags;
        int state;
    } cases[] = {
        {"repeated SYN-ACK after a minute", 60'000, false, 0x12, 9},
        {"local SYN after two minutes", 120'000, true, 0x02, 9},
        {"repeated SYN-ACK after 121 s", 121'000, false, 0x12, 10},
        {"local SYN after 121 s restarts", 121'000, true, 0x02, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VxdShell_SetClock(12, 0);  // no sweep in the next five minutes
        Attach(8);
        Packet ack;
        ack.tcp_flags = 0x10;
        Send(ack);
        ASSERT_EQ(State(), 9);
        host_.Advance(c.quiet_ms);
        Packet odd;
        odd.outbound = c.outbound;
        odd.tcp_flags = c.flags;
        Send(odd);
        EXPECT_EQ(State(), c.state);
        ASSERT_EQ(VxdConn_Detach(0, 7, 8), VXD_OK);
    }
}

// The client's 60-byte view of a connection, byte for byte.
TEST_F(ConnTest, TheViewOfAConnectionHasTheClientsLayout) {
    Attach(8);
    Packet syn;  // 10.0.0.1:40000 -> 10.0.0.2:80 at 12:00:00.000, 2004-03-05
    Send(syn);
    host_.Advance(61'234);
    Packet synack;
    synack.outbound = false;
    synack.tcp_flags = 0x12;
    Send(synack);
    Packet ack;
    ack.tcp_flags = 0x10;
    Send(ack);  // established at 12:01:01.234
    const auto views = Views();
    ASSERT_EQ(views.size(), 1u);
    // clang-format off
    const std::vector<std::uint8_t> golden = {
        10, 0, 0, 1, 0x40, 0x9C,                // local address (network order), port 40000
        10, 0, 0, 2, 80, 0,                     // remote address, port 80
        6,                                      // TCP
        54, 0, 0, 0, 0, 0, 0, 0,                // received: the SYN-ACK
        108, 0, 0, 0, 0, 0, 0, 0,               // sent: the SYN and the ACK
        3, 5, 0xD4, 0x07, 12, 0, 0, 0, 0,       // start: 03/05/2004 12:00:00.000
        3, 5, 0xD4, 0x07, 12, 1, 1, 234, 0,     // last: 03/05/2004 12:01:01.234
        9,                                      // established
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,     // the client's words
    };
    // clang-format on
    EXPECT_EQ(views[0], golden);
}

TEST_F(ConnTest, UdpClientsShareOneEntryPerServerPort) {
    Attach(8);
    for (const int port : {50000, 50001, 50002}) {
        Packet p;
        p.protocol = 17;
        p.local_port = static_cast<std::uint16_t>(port);
        p.remote_port = 53;
        Send(p);
    }
    const auto views = Views();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0][VXD_VIEW_PORT_A], 0);
    EXPECT_EQ(views[0][VXD_VIEW_PORT_B], 53);
}

TEST_F(ConnTest, SweepKeepsEstablishedUntilTheIdleTimeoutAndDropsHalfOpenAfterTwoMinutes) {
    Attach(8);
    host_.Advance(60'000);  // 12:01
    Packet established;
    established.tcp_flags = 0x10;
    Send(established);
    Packet half_open;
    half_open.local_port = 41001;
    Send(half_open);  // SYN sent
    ASSERT_EQ(VxdConn_LiveCount(0), 2u);
    host_.Advance(4 * 60'000);  // the 12:05 sweep: 4 minutes idle
    EXPECT_EQ(VxdConn_LiveCount(0), 1u);
    host_.Advance(55 * 60'000);  // the 13:00 sweep: 59 minutes idle
    EXPECT_EQ(VxdConn_LiveCount(0), 1u);
    host_.Advance(5 * 60'000);  // 64 minutes
    EXPECT_EQ(VxdConn_LiveCount(0), 0u);
    EXPECT_FALSE(ConnLogCodes().empty());
    EXPECT_EQ(ConnLogCodes()[0], VXD_LOG_CONN_SNAPSHOT);
}

// A connection both ends have closed leaves a full table at once: a new flow gets its entry,
// however the closing segments ran. The server that closes when it reads the client's end
// answers with one FIN that also acknowledges the client's.
TEST_F(ConnTest, AConnectionBothEndsClosedLeavesAFullTableAtOnce) {
    struct Closing {
        bool outbound;
        std::uint8_t flags;
        std::uint32_t seq, ack;
        int state;  // expected after the segment
    };
    const struct {
        const char* name;
        std::vector<Closing> segments;
    } cases[] = {
        {"the client closes, the server's FIN acknowledges it",
         {{true, 0x11, 101, 501, 3}, {false, 0x11, 501, 102, 7}, {true, 0x10, 102, 502, 10}}},
        {"the client closes, the server acknowledges, then closes",
         {{true, 0x11, 101, 501, 3},
          {false, 0x10, 501, 102, 4},
          {false, 0x11, 501, 102, 7},
          {true, 0x10, 102, 502, 10}}},
        {"both close at once",
         {{true, 0x11, 101, 501, 3},
          {false, 0x11, 501, 101, 3},
          {true, 0x10, 102, 502, 5},
          {false, 0x10, 502, 102, 10}}},
        {"the server closes, the client's FIN acknowledges it",
         {{false, 0x11, 501, 101, 6}, {true, 0x11, 101, 502, 8}, {false, 0x10, 502, 102, 10}}},
    };
    const auto segment = [](std::uint16_t port, bool outbound, std::uint8_t flags,
                            std::uint32_t seq, std::uint32_t ack) {
        Packet p;
        p.outbound = outbound;
        p.local_port = port;
        p.tcp_flags = flags;
        p.seq = seq;
        p.ack = ack;
        return p;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (capacity_ != 0) {
            ASSERT_EQ(VxdConn_Detach(0, 7, 8), VXD_OK);
        }
        Attach(2);
        Send(segment(41000, true, 0x02, 100, 0));
        Send(segment(41000, false, 0x12, 500, 101));
        Send(segment(41000, true, 0x10, 101, 501));
        Send(segment(41001, true, 0x10, 7000, 9000));  // a second connection fills the table
        ASSERT_EQ(VxdConn_LiveCount(0), 2u);
        for (const Closing& s : c.segments) {
            Send(segment(41000, s.outbound, s.flags, s.seq, s.ack));
            const auto views = Views();
            const auto closing = std::find_if(views.begin(), views.end(), [](const auto& v) {
                return (v[VXD_VIEW_PORT_A] | v[VXD_VIEW_PORT_A + 1] << 8) == 41000;
            });
            ASSERT_NE(closing, views.end());
            EXPECT_EQ((*closing)[VXD_VIEW_TCP_STATE], s.state) << "after flags " << int{s.flags};
        }
        host_.Advance(1000);  // a second on: the table-full sweep is due, the closing not idle
        Send(segment(41002, true, 0x02, 300, 0));
        std::vector<int> ports;
        for (const auto& v : Views())
            ports.push_back(v[VXD_VIEW_PORT_A] | v[VXD_VIEW_PORT_A + 1] << 8);
        std::sort(ports.begin(), ports.end());
        EXPECT_EQ(ports, (std::vector<int>{41001, 41002})) << "the closed entry made room";
    }
}

TEST_F(ConnTest, AFullTableMakesNoEntryAndSaysSoOncePerHour) {
    Attach(2);
    for (std::uint16_t port = 42000; port < 42005; ++port) {
        Packet p;
        p.local_port = port;
        p.tcp_flags = 0x10;  // established at once: the full-table sweep keeps them
        Send(p);
        EXPECT_EQ(host_.Take(Side::kWire).size(), 1u) << "frames pass without an entry";
    }
    EXPECT_EQ(VxdConn_LiveCount(0), 2u);
    EXPECT_EQ(ConnLogCodes(), (std::vector<std::uint8_t>{VXD_LOG_CONN_TABLE_FULL}));
}

// A page of a flow the full table has no entry for cannot be read: the rules that would read it
// refuse it, where before it arrived whole and unread.
TEST_F(ConnTest, AFlowWithoutAnEntryIsRefusedByTheRulesThatWouldReadIt) {
    Attach(2);
    Rule phrase;
    phrase.id = 20;
    phrase.table = 0;
    phrase.kind = VXD_KIND_BLOCK;
    phrase.flags_a = 0x1000 | 0x100000;  // the response side, its plain words
    phrase.keywords = Phrases({"forbidden fruit"});
    phrase.event_flags = 0x04;  // log each match
    ASSERT_EQ(Add(phrase), VXD_OK);
    const std::uint32_t ring = host_.CreateClientBuffer(VXD_RING_HEADER_SIZE + 16 * VXD_LOG_SIZE);
    auto alerts = host_.ClientBuffer(ring);
    alerts[VXD_RING_RECORDS] = VXD_RING_HEADER_SIZE;
    alerts[VXD_RING_CAPACITY] = 16;
    ASSERT_EQ(VxdAdapter_SetAlertRing(0, ring, 7, 8), VXD_OK);
    const std::uint32_t local = Ip(10, 0, 0, 1);
    const std::uint32_t mask = 0xFFFFFF00u;
    ASSERT_EQ(VxdAdapter_SetAddresses(0, 1, &local, &mask, 0), VXD_OK);
    // The alerts written: code and value of each record.
    const auto alerts_written = [&] {
        auto b = host_.ClientBuffer(ring);
        std::vector<std::pair<int, std::uint32_t>> out;
        for (std::uint32_t i = 0; i < b[VXD_RING_WRITE]; ++i) {
            const std::uint8_t* record = &b[VXD_RING_HEADER_SIZE + i * VXD_LOG_SIZE];
            std::uint32_t value = 0;
            std::memcpy(&value, record + VXD_LOG_AT_VALUE, 4);
            out.emplace_back(record[VXD_LOG_AT_CODE], value);
        }
        return out;
    };
    using Alerts = std::vector<std::pair<int, std::uint32_t>>;
    for (std::uint16_t port = 42000; port < 42002; ++port) {
        Packet p;
        p.local_port = port;
        p.tcp_flags = 0x10;  // established at once: the full-table sweep keeps them
        Send(p);
    }
    ASSERT_EQ(VxdConn_LiveCount(0), 2u);
    host_.Take(Side::kWire);
    Packet page;
    page.outbound = false;
    page.local_port = 42005;
    page.tcp_flags = 0x18;
    const std::string text = "HTTP/1.1 200 OK\r\n\r\nthis page talks of forbidden fruit";
    page.payload.assign(text.begin(), text.end());
    // Only the resets of a refusal reach the stack: no byte of the flow.
    const auto carries_payload = [](const std::vector<Frame>& frames) {
        return std::any_of(frames.begin(), frames.end(),
                           [](const Frame& f) { return !Payload(f).empty(); });
    };
    Send(page);
    EXPECT_FALSE(carries_payload(host_.Take(Side::kStack))) << "the page is refused";
    page.payload.assign({'h', 'i'});
    Send(page);
    EXPECT_FALSE(carries_payload(host_.Take(Side::kStack))) << "and the rest of the flow";
    // The first refusal raised one alert (the table-full code, value 1); the rule's own record of
    // each refused frame would only repeat it.
    EXPECT_EQ(alerts_written(), (Alerts{{VXD_LOG_CONN_TABLE_FULL, 1}}));
    // Once the table has room again and fills anew, the next refusal says it again.
    Packet reset;
    reset.local_port = 42000;
    reset.tcp_flags = 0x14;
    Send(reset);
    host_.Advance(1000);
    Packet fresh;
    fresh.local_port = 42003;
    fresh.tcp_flags = 0x10;
    Send(fresh);
    ASSERT_EQ(VxdConn_LiveCount(0), 2u) << "the closed entry made room for a new one";
    Send(page);
    EXPECT_FALSE(carries_payload(host_.Take(Side::kStack)));
    EXPECT_EQ(alerts_written(),
              (Alerts{{VXD_LOG_CONN_TABLE_FULL, 1}, {VXD_LOG_CONN_TABLE_FULL, 1}}));
    // A flow no rule reads is not refused for having no entry.
    ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
    Send(page);
    EXPECT_TRUE(carries_payload(host_.Take(Side::kStack)));
}

// A full table is swept for a new flow at most once a second; what the sweep frees is used.
TEST_F(ConnTest, AFullTableIsSweptAtMostOnceASecond) {
    Attach(2);
    auto flow = [](std::uint16_t port, std::uint8_t flags) {
        Packet p;
        p.local_port = port;
        p.tcp_flags = flags;
        return p;
    };
    Send(flow(42000, 0x10));
    Send(flow(42001, 0x10));
    Send(flow(42002, 0x10));  // full: swept, nothing idle
    ASSERT_EQ(VxdConn_LiveCount(0), 2u);
    Send(flow(42000, 0x14));  // a reset closes the first entry; a sweep would free it
    auto ports = [&] {
        std::vector<int> out;
        for (const auto& v : Views())
            out.push_back(v[VXD_VIEW_PORT_A] | v[VXD_VIEW_PORT_A + 1] << 8);
        std::sort(out.begin(), out.end());
        return out;
    };
    Send(flow(42003, 0x10));
    EXPECT_EQ(ports(), (std::vector<int>{42000, 42001})) << "no second sweep in the same second";
    host_.Advance(1000);
    Send(flow(42003, 0x10));
    EXPECT_EQ(ports(), (std::vector<int>{42001, 42003})) << "the closed entry was swept and reused";
}

TEST_F(ConnTest, EverySlotOfTheIndexIsReachable) {
    // 17 makes the second hash's fallback step 17 mod 17 = 0; 30 shares factors with most steps.
    for (std::uint32_t capacity : {2u, 17u, 30u, 64u}) {
        SCOPED_TRACE(capacity);
        if (capacity_ != 0) {
            ASSERT_EQ(VxdConn_Detach(0, 7, 8), VXD_OK);
        }
        Attach(capacity);
        for (std::uint32_t i = 0; i < capacity; ++i) {
            Packet p;
            p.local_port = static_cast<std::uint16_t>(43000 + i * 7);
            p.remote = Ip(10, 0, 1, static_cast<std::uint8_t>(i));
            p.tcp_flags = 0x10;
            Send(p);
        }
        EXPECT_EQ(VxdConn_LiveCount(0), capacity);
        EXPECT_TRUE(ConnLogCodes().empty()) << "never reported full before it is";
    }
}

TEST_F(ConnTest, EntriesAreFoundAgainAfterOthersAreRemovedAndReplaced) {
    Attach(4);
    const auto send = [&](std::uint16_t port, std::uint8_t flags) {
        Packet p;
        p.local_port = port;
        p.tcp_flags = flags;
        Send(p);
    };
    for (std::uint16_t port = 44000; port < 44004; ++port) send(port, 0x10);
    send(44000, 0x04);  // resets close two entries; the 12:05 sweep removes them
    send(44002, 0x04);
    host_.Advance(5 * 60'000);
    ASSERT_EQ(VxdConn_LiveCount(0), 2u);
    ASSERT_EQ(Views().size(), 4u) << "the snapshot taken before the sweep";
    send(44100, 0x10);  // new entries in the freed slots
    send(44101, 0x10);
    ASSERT_EQ(VxdConn_LiveCount(0), 4u);
    for (const int port : {44001, 44003, 44100, 44101})
        send(static_cast<std::uint16_t>(port), 0x10);
    EXPECT_EQ(VxdConn_LiveCount(0), 4u);
    for (const auto code : ConnLogCodes()) EXPECT_NE(code, VXD_LOG_CONN_TABLE_FULL);
    std::uint64_t total_sent = 0;
    for (const auto& v : Views()) {
        std::uint64_t sent = 0;
        std::memcpy(&sent, &v[VXD_VIEW_SENT], 8);
        total_sent += sent;
    }
    EXPECT_EQ(total_sent, 8u * Build(Packet{}).size()) << "each frame counted on its own entry";
}

TEST_F(ConnTest, AnAttachThatRunsOutOfMemoryLeavesNothingBehind) {
    const std::uint32_t capacity = 2;
    const std::uint32_t buffer =
        host_.CreateClientBuffer(VXD_CONNBUF_HEADER_SIZE + 2u * capacity * VXD_VIEW_SIZE);
    host_.ClientBuffer(buffer)[VXD_CONNBUF_CAPACITY] = capacity;
    const auto before = host_.OutstandingAllocations();
    std::uint32_t skip = 0;
    for (; skip < 32; ++skip) {
        host_.FailAllocations(skip, 1);
        const auto result = VxdConn_Attach(0, buffer, 7, 8);
        if (result == VXD_OK) break;
        EXPECT_EQ(result, VXD_ERR_NO_INDEX_MEMORY) << skip;
        EXPECT_EQ(host_.OutstandingAllocations(), before) << skip;
    }
    host_.FailAllocations(0, 0);
    // The index and its mutex, the entries, and two timers and two mutexes per entry.
    EXPECT_EQ(skip, 3u + 4u * capacity);
}

TEST_F(ConnTest, ByteAllowanceLetsAConnectionThroughUntilItIsSpent) {
    Attach(8);
    Rule r;
    r.kind = VXD_KIND_BLOCK;
    r.allowance = 300;
    ASSERT_EQ(Add(r), VXD_OK);
    Packet p;
    p.tcp_flags = 0x10;
    p.payload.assign(100, 'a');  // 154-byte frames
    Send(p);
    Send(p);
    EXPECT_EQ(host_.Take(Side::kWire).size(), 2u);
    Send(p);  // 462 bytes sent: over the allowance
    const auto wire = host_.Take(Side::kWire);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0][14 + 20 + 13], 0x14) << "the reset, not the segment";
}

TEST_F(EngineTest, CaptureRulesRecordOnceAndCaptureAndDropDrops) {
    const std::uint32_t ring = host_.CreateClientBuffer(86 + 4 * 1536);
    auto b = host_.ClientBuffer(ring);
    b[20] = 86;  // records offset
    b[82] = 4;   // capacity
    Rule capture;
    capture.kind = VXD_KIND_CAPTURE;
    capture.ring = ring;
    ASSERT_EQ(Add(capture), VXD_OK);
    capture.id = 2;
    ASSERT_EQ(Add(capture), VXD_OK);
    Packet p;
    Send(p);
    EXPECT_EQ(host_.Take(Side::kWire).size(), 1u);
    EXPECT_EQ(b[12], 1) << "one record for two capture rules";
    EXPECT_EQ(b[86 + 1], 4);
    EXPECT_EQ(std::memcmp(&b[86 + 19], Build(p).data(), Build(p).size()), 0);
    Rule drop;
    drop.id = 3;
    drop.kind = VXD_KIND_CAPTURE_DROP;
    drop.ring = ring;
    drop.mode = VXD_ADD_TOP;
    ASSERT_EQ(Add(drop), VXD_OK);
    Send(p);
    EXPECT_TRUE(host_.Take(Side::kWire).empty());
    EXPECT_EQ(b[12], 3) << "captured by the drop rule and by the first capture rule";
    EXPECT_EQ(b[86 + 1536 + 1], 3);
}

// A capture that finds the ring full is not published, and counted in the ring's header.
TEST_F(EngineTest, CapturesThatFindTheRingFullAreCounted) {
    const std::uint32_t ring = host_.CreateClientBuffer(VXD_CAPTURE_HEADER_SIZE + 4 * 1536);
    auto b = host_.ClientBuffer(ring);
    b[VXD_CAPTURE_RECORDS] = VXD_CAPTURE_HEADER_SIZE;
    b[VXD_CAPTURE_CAPACITY] = 4;
    Rule capture;
    capture.kind = VXD_KIND_CAPTURE;
    capture.ring = ring;
    ASSERT_EQ(Add(capture), VXD_OK);
    const auto lost = [&] {
        std::uint32_t count = 0;
        std::memcpy(&count, &b[VXD_CAPTURE_LOST], 4);
        return count;
    };
    for (int i = 0; i < 5; ++i) Send(Packet{});
    EXPECT_EQ(b[VXD_CAPTURE_WRITE], 3) << "three of four slots published";
    EXPECT_EQ(lost(), 2u);
    b[VXD_CAPTURE_READ] = 3;  // the client took them
    Send(Packet{});
    EXPECT_EQ(b[VXD_CAPTURE_WRITE], 0);
    EXPECT_EQ(lost(), 2u);
}

// A capture's time stamp is the engine's local clock to the microsecond: seconds since 1970 and
// the microseconds past them.
TEST_F(EngineTest, CapturesAreStampedToTheMicrosecond) {
    const std::uint32_t ring = host_.CreateClientBuffer(86 + 4 * 1536);
    auto b = host_.ClientBuffer(ring);
    b[20] = 86;
    b[82] = 4;
    Rule capture;
    capture.kind = VXD_KIND_CAPTURE;
    capture.ring = ring;
    ASSERT_EQ(Add(capture), VXD_OK);
    for (const std::int64_t us : {0ll, 1ll, 250'123ll, 999'999ll}) {
        SCOPED_TRACE(us);
        clock_.SetUnixTimeUs(1'078'488'010'000'000ll + us);
        const std::uint8_t at = b[12];
        Send(Packet{});
        (void)host_.Take(Side::kWire);
        const std::uint8_t* record = &b[86 + std::size_t{at} * 1536];
        std::uint32_t seconds = 0, microseconds = 0;
        std::memcpy(&seconds, record + 2, 4);
        std::memcpy(&microseconds, record + 6, 4);
        EXPECT_EQ(seconds, 1'078'488'010u);
        EXPECT_EQ(microseconds, static_cast<std::uint32_t>(us));
        b[8] = b[12];  // read
    }
}

TEST_F(EngineTest, OutboundSourcesAreLearnedOrReported) {
    Packet p;
    p.local = Ip(192, 168, 7, 9);
    Send(p);
    std::uint32_t addresses[16], masks[16];
    ASSERT_EQ(VxdAdapter_GetAddresses(0, addresses, masks), 1u);
    EXPECT_EQ(addresses[0], Ip(192, 168, 7, 9));
    EXPECT_EQ(masks[0], 0xFFFFFF00u);
    const std::uint32_t ring = host_.CreateClientBuffer(VXD_RING_HEADER_SIZE + 4 * VXD_LOG_SIZE);
    auto b = host_.ClientBuffer(ring);
    b[VXD_RING_RECORDS] = VXD_RING_HEADER_SIZE;
    b[VXD_RING_CAPACITY] = 4;
    ASSERT_EQ(VxdAdapter_SetAlertRing(0, ring, 1, 1), VXD_OK);
    ASSERT_EQ(VxdAdapter_SetAddressReporting(0, 1), VXD_OK);
    p.local = Ip(10, 9, 8, 7);
    Send(p);
    EXPECT_EQ(VxdAdapter_GetAddresses(0, addresses, masks), 1u) << "reported, not learned";
    EXPECT_EQ(b[VXD_RING_HEADER_SIZE + 1], VXD_LOG_NEW_ADDRESS);
    EXPECT_EQ(b[VXD_RING_HEADER_SIZE + 12], 10) << "the address in wire order";
}

}  // namespace
}  // namespace nfx::vxd::testing
