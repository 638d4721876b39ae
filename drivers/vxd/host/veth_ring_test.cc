// The veth port's sends: frames written leave at the namespace's end in the order written, none
// lost and byte for byte, whether a flush sends a short batch at once on the calling thread or
// hands batches to the port's sender thread, and when the ring of batches is full and wraps; a
// short batch goes at once only on light traffic, not right after a long read. Its
// reads: frames the namespace sends come out in order and whole, through reads of every size, and
// the port is readable exactly while frames wait; each carries the time the kernel received it, not
// the time it was read. Needs root for the network namespace.
#include "drivers/vxd/host/veth_ring.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drivers/vxd/host/netns.h"
#include "drivers/vxd/host/testing/netns_scope.h"

namespace nfx::vxd {
namespace {

using testing::Shell;

constexpr std::uint16_t kType = 0x88B5;  // for local experiments: nothing else sends it

// Frame `n`: its number after the Ethernet header, then bytes that depend on it, `size` in all.
std::vector<std::uint8_t> Numbered(std::uint32_t n, std::size_t size) {
    std::vector<std::uint8_t> frame(size);
    for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(n * 31 + i);
    const std::uint8_t head[14] = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x88, 0xB5};
    std::memcpy(frame.data(), head, sizeof head);
    const std::uint32_t wire = htonl(n);
    std::memcpy(frame.data() + 14, &wire, 4);
    return frame;
}

bool OfOurType(std::span<const std::uint8_t> frame) {
    return frame.size() >= 14 && frame[12] == kType >> 8 && frame[13] == (kType & 0xFF);
}

class VethRingPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
        if (Shell("command -v ip >/dev/null") != 0) GTEST_SKIP() << "ip missing";
        scratch_ = std::make_unique<testing::ScratchNetns>("vrt" + std::to_string(getpid()));
        ASSERT_TRUE(scratch_->made());
        const std::string& netns = scratch_->name();
        std::string error;
        port_ = VethRingPort::Open(netns, "vrt0", &error);
        ASSERT_NE(port_, nullptr) << error;
        // No IPv6 on the namespace's end: nothing but the test's frames crosses.
        ASSERT_EQ(Shell("ip netns exec " + netns +
                        " sysctl -qw net.ipv6.conf.vrt0.disable_ipv6=1 && ip -n " + netns +
                        " link set vrt0 up"),
                  0);
        // A packet socket on the namespace's end, for the frames of our own type.
        ASSERT_TRUE(RunInNetns(
            netns,
            [&](std::string* message) {
                far_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kType));
                const int room = 64 * 1024 * 1024;
                sockaddr_ll at{};
                at.sll_family = AF_PACKET;
                at.sll_protocol = htons(kType);
                at.sll_ifindex = static_cast<int>(if_nametoindex("vrt0"));
                if (far_ < 0 ||
                    setsockopt(far_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0 ||
                    setsockopt(far_, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0 ||
                    bind(far_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                    *message = std::strerror(errno);
                    return false;
                }
                return true;
            },
            &error))
            << error;
    }
    void TearDown() override {
        if (far_ >= 0) close(far_);
        port_.reset();
    }

    std::unique_ptr<testing::ScratchNetns> scratch_;
    std::unique_ptr<VethRingPort> port_;
    int far_ = -1;
};

TEST_F(VethRingPortTest, FramesLeaveInTheOrderWrittenThroughEveryKindOfFlush) {
    // Flushes after 1, 2, 3, 40 and 300 frames in turn: short batches go at once when the sender
    // is idle and the traffic light (the single frames, each after a pause), and wait behind it
    // otherwise; long ones fill several batches and the ring wraps.
    constexpr std::uint32_t kFrames = 6000;
    const std::size_t groups[] = {1, 2, 3, 40, 300};
    std::vector<std::vector<std::uint8_t>> written;
    std::size_t group = 0;
    std::size_t in_group = 0;
    std::size_t flushes = 0;
    for (std::uint32_t n = 0; n < kFrames; ++n) {
        written.push_back(Numbered(n, 60 + n * 37 % (VethRingPort::kMaxFrame - 59)));
        ASSERT_TRUE(port_->Write(written.back()));
        if (++in_group == groups[group]) {
            if (group == 0) std::this_thread::sleep_for(3 * VethRingPort::kSteady);
            port_->Flush();
            ++flushes;
            group = (group + 1) % std::size(groups);
            in_group = 0;
        }
    }
    port_->Flush();

    std::vector<std::uint8_t> buffer(2048);
    std::uint32_t next = 0;
    while (next < kFrames) {
        pollfd ready{far_, POLLIN, 0};
        if (poll(&ready, 1, 5000) != 1) break;
        const ssize_t n = recv(far_, buffer.data(), buffer.size(), 0);
        ASSERT_GT(n, 0);
        const std::vector<std::uint8_t> got(buffer.begin(), buffer.begin() + n);
        ASSERT_EQ(got, written[next]) << "frame " << next << " of " << kFrames;
        ++next;
    }
    EXPECT_EQ(next, kFrames) << "frames lost";
    EXPECT_EQ(port_->write_drops(), 0u);
    // Both ways were taken (a machine too busy to let the sender sleep in the pauses sends none
    // at once; the order holds all the same).
    EXPECT_GT(port_->sent_at_once(), 0u);
    EXPECT_LT(port_->sent_at_once(), flushes);
}

// Which flushes send their batch on the calling thread: short batches, while the sender sleeps
// with nothing left, on light traffic only. Under steady traffic (a stream's acknowledgements)
// the sends, and the far kernel's work they run, are the sender's.
TEST(VethRingSendsAtOnce, OnlyShortBatchesOfLightTrafficWhileTheSenderSleeps) {
    using std::chrono::microseconds;
    constexpr std::size_t kShort = VethRingPort::kSendAtOnce;
    constexpr auto kSteady = VethRingPort::kSteady;
    struct Case {
        const char* what;
        std::size_t bytes;
        bool sender_idle;
        std::chrono::steady_clock::duration since_last;
        bool at_once;
    } const cases[] = {
        {"a ping after a pause", 98, true, microseconds(10'000), true},
        {"the first frames", 66, true, std::chrono::steady_clock::now().time_since_epoch(), true},
        {"the longest short batch", kShort, true, kSteady, true},
        {"a batch one byte longer", kShort + 1, true, microseconds(10'000), false},
        {"a sender still busy", 66, false, microseconds(10'000), false},
        {"acknowledgements of a stream", 66, true, microseconds(80), false},
        {"just inside the steady window", 66, true, kSteady - microseconds(1), false},
        {"the same instant", 66, true, microseconds(0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VethRingPort::SendsAtOnce(c.bytes, c.sender_idle, c.since_last), c.at_once);
    }
}

// A short batch flushed right after the port read more than kSendAtOnce bytes goes to the sender
// thread although the port flushed nothing for a while: that is a stream's data coming in, whose
// acknowledgements leave by this port. A read of a few short frames (a ping's), or a long read
// kSteady or more before, leaves the batch to go at once. Each case pauses first (no flush within
// kSteady, the sender asleep), has the namespace send its frames, reads them, writes and flushes
// one short frame. An attempt whose flush came kSteady / 2 or more after the read (the test was
// descheduled) does not count for a case that must not go at once; a case that must go at once
// needs one attempt that did (a machine too busy to let the sender sleep sends none at once).
TEST_F(VethRingPortTest, AShortBatchRightAfterALongReadGoesToTheSender) {
    using std::chrono::steady_clock;
    constexpr auto kSteady = VethRingPort::kSteady;
    struct Case {
        const char* what;
        std::uint32_t frames;
        std::size_t size;
        steady_clock::duration wait;  // between the read and the flush
        bool at_once;
    } const cases[] = {
        {"after a ping's request", 1, 98, {}, true},
        {"after a read of a stream's frames", 8, VethRingPort::kMaxFrame, {}, false},
        {"after a read just over kSendAtOnce", 5, VethRingPort::kSendAtOnce / 5 + 1, {}, false},
        {"after a read of kSendAtOnce",
         4,
         VethRingPort::kSendAtOnce / 4 - sizeof(FrameOffload),
         {},
         true},
        {"after a long read kSteady before", 8, VethRingPort::kMaxFrame, 2 * kSteady, true},
    };
    std::uint32_t number = 0;
    std::vector<std::uint8_t> drain(2048);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool judged = false;
        for (int attempt = 0; attempt < 20 && !judged; ++attempt) {
            std::this_thread::sleep_for(3 * kSteady);
            std::size_t read_bytes = 0;
            for (std::uint32_t i = 0; i < c.frames; ++i) {
                const auto frame = Numbered(number++, c.size);
                ASSERT_EQ(send(far_, frame.data(), frame.size(), 0),
                          static_cast<ssize_t>(frame.size()))
                    << std::strerror(errno);
            }
            pollfd ready{port_->fd(), POLLIN, 0};
            ASSERT_EQ(poll(&ready, 1, 5000), 1);
            std::uint32_t got = 0;
            (void)port_->ReadBurst(VethRingPort::kQueue, [&](std::span<const std::uint8_t> frame,
                                                             const FrameOffload&, ReceivedAt) {
                if (!OfOurType(frame)) return;
                read_bytes += frame.size();
                ++got;
            });
            const auto read_at = steady_clock::now();
            if (got != c.frames) continue;  // not all in one read: try again
            if (c.wait != steady_clock::duration{}) std::this_thread::sleep_for(c.wait);
            const std::uint64_t before = port_->sent_at_once();
            ASSERT_TRUE(port_->Write(Numbered(number++, 66)));
            port_->Flush();
            const bool at_once = port_->sent_at_once() > before;
            const bool soon = steady_clock::now() - read_at < kSteady / 2;
            if (c.at_once) {
                judged = at_once;
            } else if (soon) {
                EXPECT_FALSE(at_once) << read_bytes << " bytes read";
                judged = true;
            }
            // The frames the port sent, read at the namespace's end.
            while (recv(far_, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
            }
        }
        EXPECT_TRUE(judged) << "no attempt could be judged";
    }
}

TEST_F(VethRingPortTest, FramesTheNamespaceSendsComeOutInOrderThroughReadsOfEverySize) {
    // Many more frames than one system call reads are waiting before the port is read.
    constexpr std::uint32_t kFrames = 3000;
    static_assert(kFrames > 10 * VethRingPort::kQueue);
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::uint32_t n = 0; n < kFrames; ++n) {
        sent.push_back(Numbered(n, 60 + n * 53 % (VethRingPort::kMaxFrame - 59)));
        ASSERT_EQ(send(far_, sent.back().data(), sent.back().size(), 0),
                  static_cast<ssize_t>(sent.back().size()))
            << std::strerror(errno);
    }
    // Reads of 1, 7, 100 and 200 frames in turn (more than one system call reads), each after the
    // port says frames wait.
    const std::size_t limits[] = {1, 7, 100, 200};
    std::uint32_t next = 0;
    for (std::size_t round = 0; next < kFrames; ++round) {
        pollfd ready{port_->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 5000), 1) << "the port is not readable at frame " << next;
        const std::size_t limit = limits[round % std::size(limits)];
        const std::size_t handed = port_->ReadBurst(
            limit,
            [&](std::span<const std::uint8_t> frame, const FrameOffload& offload, ReceivedAt) {
                if (!OfOurType(frame)) return;  // should the namespace send something
                ASSERT_LT(next, kFrames);
                EXPECT_EQ(offload.gso_type, FrameOffload::kGsoNone);
                EXPECT_TRUE(std::ranges::equal(frame, sent[next])) << "frame " << next;
                ++next;
            });
        EXPECT_LE(handed, limit);
    }
    EXPECT_EQ(next, kFrames);
    // Once everything is read the port is not readable, and it is again for the next frame.
    pollfd ready{port_->fd(), POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 100), 0);
    const auto last = Numbered(kFrames, 100);
    ASSERT_EQ(send(far_, last.data(), last.size(), 0), 100);
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    std::size_t got = 0;
    (void)port_->ReadBurst(
        10, [&](std::span<const std::uint8_t> frame, const FrameOffload&, ReceivedAt) {
            if (!OfOurType(frame)) return;
            EXPECT_TRUE(std::ranges::equal(frame, last));
            ++got;
        });
    EXPECT_EQ(got, 1u);
}

TEST_F(VethRingPortTest, LongAndShortFramesComeOutInOrderAsTheReadsFollowTheirLengths) {
    // Both ends take frames of up to 64 KiB: runs of long frames (a few to a read) between runs of
    // short ones (a full read), all waiting before the port is read.
    const std::string& netns = scratch_->name();
    ASSERT_EQ(Shell("ip -n " + netns + " link set vrt0 mtu 65000 && ip -n " + netns +
                    " link set vrt0e mtu 65000"),
              0);
    constexpr std::uint32_t kFrames = 400;
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::uint32_t n = 0; n < kFrames; ++n) {
        const std::size_t size = n / 50 % 2 == 0 ? 40'000 + n * 50 : 60 + n;
        sent.push_back(Numbered(n, size));
        ASSERT_EQ(send(far_, sent.back().data(), size, 0), static_cast<ssize_t>(size))
            << "frame " << n << ": " << std::strerror(errno);
    }
    std::uint32_t next = 0;
    for (std::uint32_t reads = 0; next < kFrames; ++reads) {
        ASSERT_LT(reads, kFrames) << "reads hand out nothing at frame " << next;
        pollfd ready{port_->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 5000), 1) << "the port is not readable at frame " << next;
        (void)port_->ReadBurst(VethRingPort::kQueue, [&](std::span<const std::uint8_t> frame,
                                                         const FrameOffload&, ReceivedAt) {
            if (!OfOurType(frame)) return;
            ASSERT_LT(next, kFrames);
            EXPECT_TRUE(std::ranges::equal(frame, sent[next])) << "frame " << next;
            ++next;
        });
    }
    EXPECT_EQ(next, kFrames);
    EXPECT_EQ(port_->longest_read(), sent[kFrames - 51].size());
}

// How many frames a read asks for after one that returned `frames` frames of `bytes`: as many as
// kReadBytes holds at their mean length, so a queue of trains is read a few at a time and short
// frames a full call at a time.
TEST(VethRingReadCount, FollowsTheLengthOfTheFramesJustRead) {
    constexpr std::size_t kQueue = VethRingPort::kQueue;
    constexpr std::size_t kTrain = VethRingPort::kMaxTrain;
    struct Case {
        std::size_t frames, bytes, want;
    } const cases[] = {
        {0, 0, kQueue},                               // nothing read yet
        {64, 64 * 66, kQueue},                        // acknowledgements
        {64, 64 * VethRingPort::kMaxFrame, kQueue},   // full-size wire frames
        {4, 4 * (kTrain + sizeof(FrameOffload)), 4},  // the longest trains
        {2, 2 * 65'000, 8},                           // 64 KiB trains
        {3, kTrain + 2 * 66, 11},                     // a train, two acknowledgements
        {1, VethRingPort::kReadBytes + 1, 1},         // never fewer than one
        {1, VethRingPort::kReadBytes, 1},
        {2, VethRingPort::kReadBytes, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames of " + std::to_string(c.bytes) + " bytes");
        EXPECT_EQ(VethRingPort::ReadCount(c.frames, c.bytes), c.want);
    }
}

std::int64_t RealtimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Frames sent in two groups 30 ms apart and read together well after: each comes out with the time
// its group was sent (CLOCK_REALTIME, as tcpdump stamps frames), not the time it was read.
TEST_F(VethRingPortTest, EachFrameCarriesTheTimeTheKernelReceivedIt) {
    constexpr std::uint32_t kPerGroup = 5;
    std::int64_t sent_between[2][2];
    for (std::uint32_t group = 0; group < 2; ++group) {
        if (group == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sent_between[group][0] = RealtimeNs();
        for (std::uint32_t n = group * kPerGroup; n < (group + 1) * kPerGroup; ++n) {
            const auto frame = Numbered(n, 100);
            ASSERT_EQ(send(far_, frame.data(), frame.size(), 0), 100) << std::strerror(errno);
        }
        sent_between[group][1] = RealtimeNs();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::int64_t read_after = RealtimeNs();
    ASSERT_GT(read_after, sent_between[1][1]);
    std::vector<ReceivedAt> times;
    while (times.size() < 2 * kPerGroup) {
        pollfd ready{port_->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 5000), 1) << "frame " << times.size() << " is not waiting";
        (void)port_->ReadBurst(64, [&](std::span<const std::uint8_t> frame, const FrameOffload&,
                                       ReceivedAt received_at) {
            if (OfOurType(frame)) times.push_back(received_at);
        });
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const std::int64_t* sent = sent_between[i / kPerGroup];
        EXPECT_GE(times[i], sent[0]);
        EXPECT_LE(times[i], sent[1]);
        if (i > 0) {
            EXPECT_GE(times[i], times[i - 1]);
        }
    }
}

}  // namespace
}  // namespace nfx::vxd
