// Offloaded frames: checksums finished as the kernel does, segment trains cut into the wire frames
// an independent builder makes, and the relay sending a train the engine passes whole as one frame.
#include "drivers/vxd/host/offload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/vxd/host/netns.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/host/testing/netns_scope.h"
#include "platform/base/clock.h"

namespace nfx::vxd {
namespace {

using testing::Shell;

using testing::Build;
using testing::Packet;

std::vector<std::uint8_t> Bytes(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// The segment train a kernel would hand over for `p`: one frame with the whole payload.
FrameOffload TrainOf(const Packet& p, std::uint16_t step) {
    FrameOffload offload;
    offload.gso_type = p.protocol == 6 ? FrameOffload::kGsoTcp4 : FrameOffload::kGsoUdpL4;
    offload.gso_size = step;
    offload.flags = FrameOffload::kNeedsChecksum;
    offload.csum_start = 34;
    offload.csum_offset = p.protocol == 6 ? 16 : 6;
    return offload;
}

// A train longer than an IPv4 total length can say carries 0 there, as the kernel writes it.
Frame Long(Frame train) {
    if (train.size() - 14 > 0xFFFF) {
        train[16] = train[17] = 0;
        testing::FixIpChecksum(train);
    }
    return train;
}

struct TrainCase {
    std::string name;
    std::uint8_t protocol;
    std::uint8_t flags;  // TCP flags of the train
    std::size_t payload;
    std::uint16_t step;
};

class CutTrainTest : public ::testing::TestWithParam<TrainCase> {};

TEST_P(CutTrainTest, GivesTheWireFramesOfTheTrain) {
    const TrainCase& c = GetParam();
    Packet p;
    p.protocol = c.protocol;
    p.tcp_flags = c.flags;
    p.seq = 0xFFFFF000u;  // wraps within the train
    p.ack = 77;
    p.payload = Bytes(c.payload);
    const Frame train = Long(Build(p));
    std::vector<Frame> cut;
    ASSERT_TRUE(CutTrain(train, TrainOf(p, c.step), cut));
    const std::size_t count = c.payload == 0 ? 1 : (c.payload + c.step - 1) / c.step;
    ASSERT_EQ(cut.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        Packet segment = p;
        const std::size_t at = i * c.step;
        segment.payload.assign(
            p.payload.begin() + static_cast<std::ptrdiff_t>(at),
            p.payload.begin() + static_cast<std::ptrdiff_t>(std::min(c.payload, at + c.step)));
        segment.seq = p.seq + static_cast<std::uint32_t>(at);
        if (i + 1 < count) segment.tcp_flags &= static_cast<std::uint8_t>(~0x09u);
        if (i > 0) segment.tcp_flags &= static_cast<std::uint8_t>(~0x80u);
        Frame expected = Build(segment);
        const auto id =
            static_cast<std::uint16_t>(0x1234 + i);  // the builder's identifier, counting
        expected[18] = static_cast<std::uint8_t>(id >> 8);
        expected[19] = static_cast<std::uint8_t>(id);
        testing::FixIpChecksum(expected);
        EXPECT_EQ(cut[i], expected) << "segment " << i;
        EXPECT_TRUE(testing::ChecksumsValid(cut[i])) << "segment " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Trains, CutTrainTest,
                         ::testing::Values(TrainCase{"TcpPshFinCwrAck", 6,
                                                     0x80 | 0x10 | 0x08 | 0x01, 4000, 1448},
                                           TrainCase{"TcpExactMultiple", 6, 0x10, 2 * 1448, 1448},
                                           TrainCase{"TcpOddLastSegment", 6, 0x18, 1449, 1448},
                                           TrainCase{"TcpOver64KiB", 6, 0x18, 120000, 1448},
                                           TrainCase{"UdpDatagrams", 17, 0, 3001, 1000}),
                         [](const auto& test) { return test.param.name; });

TEST(CutTrain, RefusesWhatItCannotCut) {
    Packet p;
    p.payload = Bytes(3000);
    const Frame train = Build(p);
    std::vector<Frame> cut;
    FrameOffload offload = TrainOf(p, 1448);
    struct Case {
        std::string name;
        FrameOffload offload;
        Frame frame;
    };
    std::vector<Case> cases;
    cases.push_back({"no frame", offload, {}});
    cases.push_back(
        {"cut inside the TCP header", offload, Frame(train.begin(), train.begin() + 40)});
    FrameOffload zero = offload;
    zero.gso_size = 0;
    cases.push_back({"segment size 0", zero, train});
    FrameOffload udp = offload;
    udp.gso_type = FrameOffload::kGsoUdpL4;
    cases.push_back({"UDP train of a TCP frame", udp, train});
    FrameOffload v6 = offload;
    v6.gso_type = FrameOffload::kGsoTcp6;
    cases.push_back({"IPv6 train of an IPv4 frame", v6, train});
    FrameOffload other = offload;
    other.gso_type = 3;  // UDP fragmentation, never cut
    cases.push_back({"UDP fragmentation", other, train});
    Frame fragment = train;
    fragment[20] = 0x20;  // more fragments
    cases.push_back({"fragment", offload, fragment});
    Frame long_header = train;
    long_header[14 + 20 + 12] = 0xF0;  // 60-byte TCP header: fits, but the IHL below does not
    long_header[14] = 0x4F;
    cases.push_back({"IP header past the frame's TCP", offload,
                     Frame(long_header.begin(), long_header.begin() + 90)});
    for (const auto& c : cases) {
        cut.assign(2, Frame(3));
        EXPECT_FALSE(CutTrain(c.frame, c.offload, cut)) << c.name;
        EXPECT_TRUE(cut.empty()) << c.name;
    }
}

// The frame as the kernel hands it over with its checksum left to the device: the TCP or UDP
// field holds the pseudo-header's sum, not complemented.
Frame Partial(const Frame& finished) {
    Frame partial = finished;
    std::uint32_t sum = 0;
    for (std::size_t i = 26; i < 34; i += 2) {
        sum += static_cast<std::uint32_t>(partial[i] << 8 | partial[i + 1]);
    }
    sum += partial[23] + static_cast<std::uint32_t>(partial.size() - 34);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const std::size_t field = 34 + (partial[23] == 6 ? 16 : 6);
    partial[field] = static_cast<std::uint8_t>(sum >> 8);
    partial[field + 1] = static_cast<std::uint8_t>(sum);
    return partial;
}

// A TCP segment over IPv6 (no extension headers, fd00::1 to fd00::2) as the kernel hands over a
// train of them: the checksum field holds the pseudo-header's sum, not complemented.
Frame PartialTcp6(const std::vector<std::uint8_t>& payload, std::uint32_t seq, std::uint8_t flags) {
    Frame f(14 + 40 + 20);
    const std::uint8_t head[14] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x86, 0xDD};
    std::memcpy(f.data(), head, sizeof head);
    const auto put16 = [&](std::size_t at, std::size_t v) {
        f[at] = static_cast<std::uint8_t>(v >> 8);
        f[at + 1] = static_cast<std::uint8_t>(v);
    };
    f[14] = 0x60;
    put16(18, 20 + payload.size());
    f[20] = 6;   // next header: TCP
    f[21] = 64;  // hop limit
    f[22] = f[38] = 0xFD;
    f[37] = 1;
    f[53] = 2;
    put16(54, 40000);
    put16(56, 80);
    put16(58, seq >> 16);
    put16(60, seq & 0xFFFF);
    put16(64, 77);  // acknowledgement number's low word
    f[66] = 0x50;   // five words of header
    f[67] = flags;
    put16(68, 65535);
    f.insert(f.end(), payload.begin(), payload.end());
    std::uint32_t sum = 6 + static_cast<std::uint32_t>(20 + payload.size());
    for (std::size_t i = 22; i < 54; i += 2)
        sum += static_cast<std::uint32_t>(f[i] << 8 | f[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    put16(70, sum);
    return f;
}

TEST(FinishChecksum, FillsWhatTheDeviceWouldAndRefusesAPlaceOutsideTheFrame) {
    // Payloads that end inside a 64-byte or 32-byte round, an 8-byte step and a byte pair, and
    // long ones that cross the sum's 32 KiB blocks; TCP and UDP.
    for (const std::size_t length : std::vector<std::size_t>{0, 1, 7, 31, 32, 33, 63, 95, 107, 1001,
                                                             32768, 32811, 40001, 65000}) {
        for (const std::uint8_t protocol : {std::uint8_t{6}, std::uint8_t{17}}) {
            Packet p;
            p.protocol = protocol;
            p.payload = Bytes(length);
            const Frame finished = Build(p);
            FrameOffload offload = TrainOf(p, 0);
            offload.gso_type = FrameOffload::kGsoNone;
            Frame done = Partial(finished);
            ASSERT_TRUE(FinishChecksum(done, offload));
            EXPECT_EQ(done, finished) << length << " bytes, protocol " << int{protocol};
        }
    }

    Packet p;
    p.payload = Bytes(1001);
    const Frame finished = Build(p);
    const Frame partial = Partial(finished);
    ASSERT_NE(partial, finished);
    FrameOffload offload = TrainOf(p, 0);
    offload.gso_type = FrameOffload::kGsoNone;

    Frame untouched = partial;
    EXPECT_TRUE(FinishChecksum(untouched, FrameOffload{})) << "nothing left to the device";
    EXPECT_EQ(untouched, partial);
    FrameOffload outside = offload;
    outside.csum_start = static_cast<std::uint16_t>(partial.size() - 1);
    outside.csum_offset = 0;
    EXPECT_FALSE(FinishChecksum(untouched, outside));
    outside.csum_start = 34;
    outside.csum_offset = 0xFFFF;
    EXPECT_FALSE(FinishChecksum(untouched, outside));
    EXPECT_EQ(untouched, partial);
}

// The kernel's own software segmentation is the reference: a train sent with its offload header
// into a veth end whose segmentation and checksum offloads are off leaves the other end cut and
// finished by the kernel, frame for frame as CutTrain cuts it. Needs root.
TEST(CutTrain, CutsAsTheKernelDoes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (Shell("command -v ip >/dev/null && command -v ethtool >/dev/null") != 0) {
        GTEST_SKIP() << "ip or ethtool missing";
    }
    const testing::ScratchNetns scratch("nfxcut" + std::to_string(getpid()));
    ASSERT_TRUE(scratch.made());
    const std::string& ns = scratch.name();
    ASSERT_EQ(Shell("ip -n " + ns + " link add name cuta type veth peer name cutb && ip -n " + ns +
                    " link set cuta up && ip -n " + ns + " link set cutb up && ip netns exec " +
                    ns + " ethtool -K cuta tx off sg off tso off gso off >/dev/null"),
              0);
    int to = -1, from = -1;
    std::string error;
    ASSERT_TRUE(RunInNetns(
        ns,
        [&](std::string*) {
            const int one = 1;
            to = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
            from = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
            sockaddr_ll a{}, b{};
            a.sll_family = b.sll_family = AF_PACKET;
            a.sll_ifindex = static_cast<int>(if_nametoindex("cuta"));
            b.sll_ifindex = static_cast<int>(if_nametoindex("cutb"));
            b.sll_protocol = htons(ETH_P_ALL);
            return to >= 0 && from >= 0 &&
                   setsockopt(to, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) == 0 &&
                   bind(to, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                   setsockopt(from, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) == 0 &&
                   bind(from, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
        },
        &error))
        << error << " " << std::strerror(errno);
    // TCP and UDP over IPv4, and TCP over IPv6.
    struct Case {
        const char* name;
        Frame train;  // as the kernel hands it over: its checksum left to the device
        FrameOffload offload;
        std::uint16_t ethertype;
        std::size_t protocol_at;  // where the frame names its transport
        std::uint8_t protocol;
    };
    std::vector<Case> cases;
    for (const std::uint8_t protocol : {std::uint8_t{6}, std::uint8_t{17}}) {
        Packet p;
        p.protocol = protocol;
        p.tcp_flags = 0x80 | 0x18 | 0x01;  // CWR, PSH, ACK, FIN
        p.seq = 0xFFFFF000u;
        p.payload = Bytes(5000);
        cases.push_back({protocol == 6 ? "TCP" : "UDP", Partial(Build(p)), TrainOf(p, 1400), 0x0800,
                         23, protocol});
    }
    // A train longer than 64 KiB, as a link that offers them gets it (its total length 0).
    Packet p;
    p.tcp_flags = 0x18;
    p.payload = Bytes(120000);
    cases.push_back({"TCP over 64 KiB", Partial(Long(Build(p))), TrainOf(p, 1448), 0x0800, 23, 6});
    FrameOffload tcp6;
    tcp6.gso_type = FrameOffload::kGsoTcp6;
    tcp6.gso_size = 1400;
    tcp6.flags = FrameOffload::kNeedsChecksum;
    tcp6.csum_start = 54;
    tcp6.csum_offset = 16;
    cases.push_back({"TCP over IPv6", PartialTcp6(Bytes(5000), 0xFFFFF000u, 0x80 | 0x18 | 0x01),
                     tcp6, 0x86DD, 20, 6});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        iovec parts[2] = {{const_cast<FrameOffload*>(&c.offload), sizeof c.offload},
                          {const_cast<std::uint8_t*>(c.train.data()), c.train.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        ASSERT_EQ(sendmsg(to, &message, 0), static_cast<ssize_t>(sizeof c.offload + c.train.size()))
            << std::strerror(errno);
        std::vector<Frame> cut;
        ASSERT_TRUE(CutTrain(c.train, c.offload, cut));
        std::vector<Frame> kernel;
        const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(5000);
        while (kernel.size() < cut.size() && platform::TickCount64() < deadline) {
            pollfd readable{from, POLLIN, 0};
            (void)poll(&readable, 1, 100);
            Frame f(2048);
            const ssize_t n = recv(from, f.data(), f.size(), 0);
            if (n <= 0) continue;
            f.resize(static_cast<std::size_t>(n));
            // Only the train's frames: the namespace's own (IPv6 neighbour discovery) are not.
            if (f.size() > 54 && (f[12] << 8 | f[13]) == c.ethertype &&
                f[c.protocol_at] == c.protocol) {
                kernel.push_back(std::move(f));
            }
        }
        EXPECT_EQ(kernel, cut);
    }
    close(to);
    close(from);
}

// A port that keeps what it is given.
class KeptPort : public FramePort {
public:
    int fd() const override { return -1; }
    std::size_t ReadBurst(std::size_t, const OnFrame&) override { return 0; }
    bool Write(std::span<const std::uint8_t> frame) override {
        plain.emplace_back(frame.begin(), frame.end());
        return true;
    }
    bool WriteOffloaded(std::span<const std::uint8_t> frame, const FrameOffload& offload) override {
        trains.emplace_back(frame.begin(), frame.end());
        std::memcpy(&last, &offload, sizeof last);
        return true;
    }
    std::vector<Frame> plain, trains;
    FrameOffload last;
};

class OffloadRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_.AddAdapter({});
        ASSERT_TRUE(host_.Start());
        p_.tcp_flags = 0x18;
        p_.payload = Bytes(4000);
        train_ = Build(p_);
        offload_ = TrainOf(p_, 1448);
    }
    Host host_{[] {
        HostOptions options;
        options.keep_frames = false;
        return options;
    }()};
    KeptPort stack_, wire_;
    Packet p_;
    Frame train_;
    FrameOffload offload_;
};

TEST_F(OffloadRelayTest, ATrainTheEnginePassesWholeCrossesAsOneFrame) {
    OffloadRelay relay(host_, 0, stack_, wire_);
    relay.FromStack(train_, offload_);
    ASSERT_EQ(wire_.trains.size(), 1u);
    EXPECT_EQ(wire_.trains[0], train_);
    EXPECT_EQ(wire_.last.gso_size, 1448);
    EXPECT_EQ(wire_.last.gso_type, FrameOffload::kGsoTcp4);
    EXPECT_TRUE(wire_.plain.empty());
    EXPECT_TRUE(stack_.plain.empty() && stack_.trains.empty());
    EXPECT_EQ(relay.trains_whole(), 1u);

    // A lone frame with its checksum left to the device leaves finished.
    Packet small = p_;
    small.payload = Bytes(100);
    small.outbound = false;
    const Frame finished = Build(small);
    FrameOffload lone = TrainOf(small, 0);
    lone.gso_type = FrameOffload::kGsoNone;
    relay.FromWire(Partial(finished), lone);
    ASSERT_EQ(stack_.plain.size(), 1u);
    EXPECT_EQ(stack_.plain[0], finished);
    EXPECT_EQ(relay.unfinished(), 0u);
}

// What comes out of the engine during a train stands in for the train only when it is the train's
// frames, unchanged and in order; an edited frame or one held past the call sends the rest on one
// by one, in the order the engine passed them.
TEST_F(OffloadRelayTest, FramesTheEngineEditsOrHoldsGoOnOneByOneInOrder) {
    std::vector<Frame> cut;
    ASSERT_TRUE(CutTrain(train_, offload_, cut));
    ASSERT_EQ(cut.size(), 3u);
    // The second frame edited in its payload, in its TCP header (the window), cut short; or the
    // last frame held.
    struct Case {
        const char* name;
        std::size_t edit_at;  // 0: none
        bool shorten;
        bool hold;
    };
    for (const Case& c : {Case{"payload edited", 100, false, false},
                          Case{"header edited", 14 + 20 + 14, false, false},
                          Case{"cut short", 0, true, false}, Case{"held", 0, false, true}}) {
        SCOPED_TRACE(c.name);
        Frame edited = cut[1];
        if (c.edit_at != 0) edited[c.edit_at] ^= 0xFF;
        if (c.shorten) edited.pop_back();
        wire_.plain.clear();
        OffloadRelay relay(host_, 0, stack_, wire_);
        // Between the engine and the relay.
        const auto relay_side = host_.on_frame;
        int seen = 0;
        std::vector<Frame> held;
        host_.on_frame = [&](Side side, std::uint32_t adapter, std::span<const std::uint8_t> f) {
            ++seen;
            if (!c.hold && seen == 2) return relay_side(side, adapter, edited);
            if (c.hold && seen == 3) return held.emplace_back(f.begin(), f.end()), void();
            relay_side(side, adapter, f);
        };
        relay.FromStack(train_, offload_);
        if (c.hold) {
            EXPECT_EQ(wire_.plain, std::vector<Frame>(cut.begin(), cut.begin() + 2));
            ASSERT_EQ(held.size(), 1u);
            relay_side(Side::kWire, 0, held[0]);
            EXPECT_EQ(wire_.plain, cut);
        } else {
            EXPECT_EQ(wire_.plain, (std::vector<Frame>{cut[0], edited, cut[2]}));
        }
        EXPECT_TRUE(wire_.trains.empty());
        EXPECT_EQ(relay.trains_whole(), 0u);
    }

    OffloadRelay relay(host_, 0, stack_, wire_);
    FrameOffload bad = offload_;
    bad.gso_type = FrameOffload::kGsoTcp6;
    relay.FromStack(train_, bad);
    EXPECT_EQ(relay.unfinished(), 1u);
    EXPECT_EQ(wire_.plain, cut);
}

}  // namespace
}  // namespace nfx::vxd
