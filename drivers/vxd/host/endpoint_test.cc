// The engine's daemon and its device endpoint, reached through nfxsdk's device back end: sessions,
// rules, alerts through the shared rings, and the release of clients that go away.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/vxd/host/daemon.h"
#include "drivers/vxd/host/testing/alert_collector.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "platform/base/clock.h"
#include "platform/base/profile.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/nfxsdk/device_backend.h"
#include "platform/nfxsdk/device_protocol.h"
#include "protocol/engine/vxd_ioctl.h"

namespace nfx::vxd {
namespace {

using namespace std::chrono_literals;

// Waits for a condition with a deadline (scaled for slow machines).
std::chrono::milliseconds Scaled(std::uint32_t milliseconds) {
    return std::chrono::milliseconds(platform::ScaleTimeout(milliseconds));
}

template <typename Predicate>
bool WaitFor(Predicate done, std::uint32_t limit_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(limit_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ =
            std::filesystem::temp_directory_path() / ("nfxdrvs-test." + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        DaemonOptions options;
        options.socket_path = (folder_ / "nfxdrvs.sock").string();
        daemon_ = std::make_unique<EngineDaemon>(options);
        std::string error;
        ASSERT_TRUE(daemon_->Start(&error)) << error;
    }
    void TearDown() override {
        daemon_.reset();
        std::filesystem::remove_all(folder_);
    }
    std::string SocketPath() const { return (folder_ / "nfxdrvs.sock").string(); }
    // A connection of its own to the daemon's socket, outside the device client; -1 when refused.
    int ConnectRaw() const {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, SocketPath().c_str(), sizeof address.sun_path - 1);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        if (fd >= 0) ::close(fd);
        return -1;
    }
    std::uint32_t RuleCount() {
        std::uint8_t ids[4096 * 4 + 8] = {};
        std::uint32_t count = 0;
        daemon_->dispatcher().Call([&] {
            (void)VxdRules_ListIds(0, 1, ids, sizeof ids);
            count = static_cast<std::uint32_t>(ids[2] | ids[3] << 8);
        });
        return count;
    }

    std::filesystem::path folder_;
    std::unique_ptr<EngineDaemon> daemon_;
};

TEST_F(EndpointTest, ASessionSetsRulesAndReceivesAlertsThroughTheRings) {
    nfxsdk::DeviceBackend backend(SocketPath());
    nfxsdk::ScopedBackend installed(backend);
    NfxAgentBlock agent{};
    ASSERT_EQ(registerUserAgent(&agent, NFX_DEVICE_NAME), NFX_SUCCESS);
    NfxAdapterIdList ids{};
    ASSERT_EQ(queryAdapterIds(&agent, &ids), NFX_SUCCESS);
    EXPECT_EQ(ids.count, 1);
    std::uint32_t maximum = 0;
    EXPECT_EQ(queryMaxFilters(agent.driver_handle, &maximum), NFX_SUCCESS);
    EXPECT_EQ(maximum, 128u);

    testing::AlertCollector alerts;
    NfxSessionBlock session{};
    session.adapter_number = 0;
    session.alert_callback = testing::AlertCollector::OnAlert;
    session.context = &alerts;
    session.alert_buffer_size = 16;
    session.packet_buffer_size = 8;
    ASSERT_EQ(startSession(&session), NFX_SUCCESS);
    EXPECT_EQ(startSession(&session), NFX_ERROR_INVALID_PARAMETER);
    std::uint8_t mac[NFX_HARDWARE_ADDRESS_SIZE] = {};
    ASSERT_EQ(getHardwareAddress(&session, mac), NFX_SUCCESS);
    EXPECT_EQ(0, std::memcmp(mac + 1, testing::kLocalMac, 6));
    ASSERT_EQ(subscribeNFXEvents(&session), NFX_SUCCESS);

    // A blocking rule that logs: the blocked frame's record reaches the alert callback.
    testing::Rule rule;
    rule.id = 0x31;
    rule.kind = VXD_KIND_BLOCK;
    rule.event_flags = VXD_EV_LOG_MATCH;
    rule.dst_ranges = {{testing::Ip(10, 0, 0, 2), 0}};
    const auto record = testing::Record(rule);
    ASSERT_EQ(setFilter(&session, record.data(), static_cast<std::uint32_t>(record.size())),
              NFX_SUCCESS);
    EXPECT_EQ(RuleCount(), 1u);
    const auto frame = testing::Build(testing::Packet{});
    daemon_->dispatcher().Call([&] { daemon_->host().FromStack(0, frame); });
    // The rule's record (the engine may report the new local address first).
    const auto alert = alerts.WaitForValue(0x31);
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(sizeof *alert, 653u);
    EXPECT_EQ(alert->code, VXD_LOG_MAC_OR_RANGE);
    const auto* address = reinterpret_cast<const std::uint8_t*>(&alert->address);
    EXPECT_EQ(address[0], 10);  // network order: 10.0.0.2
    EXPECT_EQ(address[3], 2);
    // The statistics block comes back with the frame counted as blocked outbound.
    NfxTrafficMeterBlock meters{};
    ASSERT_EQ(getTrafficMeters(&session, &meters), NFX_SUCCESS);
    std::uint64_t blocked_out = 0;
    std::memcpy(&blocked_out, meters.meter_data + 8 * 5, 8);
    EXPECT_EQ(blocked_out, 1u);

    std::uint32_t id = 0x31;
    EXPECT_EQ(deleteFilter(&session, &id), NFX_SUCCESS);
    EXPECT_EQ(RuleCount(), 0u);
    EXPECT_EQ(stopSession(&session), NFX_SUCCESS);
    EXPECT_EQ(stopSession(&session), NFX_ERROR_ALREADY_STOPPED);
    EXPECT_EQ(releaseAdapter(&session), NFX_SUCCESS);
    std::uint32_t clients = 1;
    daemon_->dispatcher().Call([&] { clients = VxdDevice_ClientCount(); });
    EXPECT_EQ(clients, 0u) << "the session's buffers and events went with it";
    EXPECT_EQ(deregisterUserAgent(&agent), NFX_SUCCESS);
}

// What a session's monitor callback receives: each record's time and IP id, one callback at a
// time; a latch can hold the callback back, as a slow recording does.
class MonitorSink {
public:
    static void OnFrame(NfxSessionBlock* session, const std::uint8_t* record,
                        std::uint32_t length) {
        auto* self = static_cast<MonitorSink*>(session->context);
        std::unique_lock lock(self->mutex_);
        self->released_.wait(lock, [&] { return !self->held_; });
        Seen seen{};
        std::memcpy(&seen.seconds, record + NFX_MONITOR_SECONDS_OFFSET, 4);
        std::memcpy(&seen.microseconds, record + NFX_MONITOR_MICROSECONDS_OFFSET, 4);
        if (length >= NFX_MONITOR_HEADER_SIZE + 20) {
            seen.ip_id = static_cast<std::uint16_t>(record[NFX_MONITOR_HEADER_SIZE + 18] << 8 |
                                                    record[NFX_MONITOR_HEADER_SIZE + 19]);
        }
        self->seen_.push_back(seen);
        if (self->pause_us_ > 0) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(self->pause_us_));
        }
    }
    struct Seen {
        std::uint32_t seconds = 0, microseconds = 0;
        std::uint16_t ip_id = 0;
    };
    std::vector<Seen> Frames() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void Hold(bool held) {
        {
            std::lock_guard lock(mutex_);
            held_ = held;
        }
        released_.notify_all();
    }
    void Pause(int microseconds) { pause_us_ = microseconds; }

private:
    std::mutex mutex_;  // guards seen_ and held_
    std::condition_variable released_;
    bool held_ = false;
    std::atomic<int> pause_us_{0};
    std::vector<Seen> seen_;
};

// A session with a capture rule on every outbound frame, its monitor callback into a sink, on an
// engine whose clock stands still an hour east of UTC.
class CaptureTest : public EndpointTest {
protected:
    void SetUp() override {
        // The engine starts on the clock: 2026-03-05 14:07:09.123456 UTC, an hour east.
        clock_.SetUnixTimeUs(1'772'719'629'123'456);
        platform::SetClock(&clock_);
        EndpointTest::SetUp();
        backend_ = std::make_unique<nfxsdk::DeviceBackend>(SocketPath());
        installed_ = std::make_unique<nfxsdk::ScopedBackend>(*backend_);
        ASSERT_EQ(registerUserAgent(&agent_, NFX_DEVICE_NAME), NFX_SUCCESS);
        session_.adapter_number = 0;
        session_.monitor_callback = MonitorSink::OnFrame;
        session_.context = &sink_;
        session_.alert_buffer_size = 16;
        session_.packet_buffer_size = 16;  // the service's ring
        ASSERT_EQ(startSession(&session_), NFX_SUCCESS);
        ASSERT_EQ(subscribeNFXEvents(&session_), NFX_SUCCESS);
        testing::Rule capture;
        capture.id = 0x41;
        capture.kind = VXD_KIND_CAPTURE;
        const auto record = testing::Record(capture);
        ASSERT_EQ(setFilter(&session_, record.data(), static_cast<std::uint32_t>(record.size())),
                  NFX_SUCCESS);
    }
    void TearDown() override {
        sink_.Hold(false);
        if (session_.session_handle != 0) (void)stopSession(&session_);
        (void)deregisterUserAgent(&agent_);
        installed_.reset();
        backend_.reset();
        EndpointTest::TearDown();
        platform::SetClock(nullptr);
        platform::ResetPlatformProfile();
    }
    // Frames with IP ids first, first + 1, ... sent in bursts (of 8 frames, half the ring, unless
    // said), a millisecond apart, as a download's frames come.
    void SendFrames(std::size_t count, std::size_t burst = 8, std::size_t first = 0) {
        for (std::size_t at = first; at < first + count; at += burst) {
            daemon_->dispatcher().Call([&] {
                for (std::size_t i = at; i < std::min(first + count, at + burst); ++i) {
                    testing::Packet udp;
                    udp.protocol = 17;
                    auto frame = testing::Build(udp);
                    frame[18] = static_cast<std::uint8_t>(i >> 8);
                    frame[19] = static_cast<std::uint8_t>(i);
                    testing::FixIpChecksum(frame);
                    daemon_->host().FromStack(0, frame);
                }
            });
            std::this_thread::sleep_for(1ms);
        }
    }
    std::uint32_t Lost() {
        std::uint32_t lost = 0;
        EXPECT_EQ(getMonitorRecordsLost(&session_, &lost), NFX_SUCCESS);
        return lost;
    }

    platform::ManualClock clock_{1'772'719'629, 3600};
    std::unique_ptr<nfxsdk::DeviceBackend> backend_;
    std::unique_ptr<nfxsdk::ScopedBackend> installed_;
    NfxAgentBlock agent_{};
    NfxSessionBlock session_{};
    MonitorSink sink_;
};

// The engine's clock keeps local time; the monitor records carry UTC to the microsecond on the
// NT family, and the local time on Windows 9x (where the service converts it).
TEST_F(CaptureTest, MonitorRecordsCarryUtcToTheMicrosecondExceptOnNineX) {
    struct Case {
        const char* profile;
        std::uint32_t seconds;
    };
    const Case cases[] = {{"xp", 1'772'719'629},
                          {"w2k", 1'772'719'629},
                          {"nt4", 1'772'719'629},
                          {"win98", 1'772'719'629 + 3600}};
    std::size_t at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        ASSERT_TRUE(platform::SetPlatformProfile(c.profile));
        SendFrames(1);
        ASSERT_TRUE(WaitFor([&] { return sink_.Frames().size() == at + 1; }));
        const MonitorSink::Seen seen = sink_.Frames()[at++];
        EXPECT_EQ(seen.seconds, c.seconds);
        EXPECT_EQ(seen.microseconds, 123'456u);
    }
}

// A frame handed to the engine with the time its device received it is recorded at that time: the
// clock's now less the frame's age, back across a second and in either direction; a frame with no
// time (a TAP's), or with one ahead of the clock, at the clock's now. The engine's clock stands
// still here while the devices' times are the real clock's, so the age a frame had when the engine
// read it is bounded by the time the dispatcher took to hand it over.
TEST_F(CaptureTest, AFrameIsRecordedAtTheTimeItsDeviceReceivedIt) {
    constexpr std::int64_t kNowUs = 1'772'719'629'123'456;
    constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kAhead = -1'000'000;  // a second in the future
    struct Case {
        const char* name;
        bool outbound;
        std::int64_t age_us;  // kNoTime: handed in with none
    };
    const Case cases[] = {
        {"sent 5 ms ago", true, 5'000},
        {"received 5 ms ago", false, 5'000},
        {"sent in the clock's previous second", true, 200'000},
        {"sent with no time", true, kNoTime},
        {"sent with a time ahead of the clock", true, kAhead},
    };
    // The fixture's rule records outbound frames; this one inbound ones.
    testing::Rule inbound;
    inbound.id = 0x42;
    inbound.table = 0;
    inbound.kind = VXD_KIND_CAPTURE;
    const auto record = testing::Record(inbound);
    ASSERT_EQ(setFilter(&session_, record.data(), static_cast<std::uint32_t>(record.size())),
              NFX_SUCCESS);
    const auto slack_us = static_cast<std::int64_t>(platform::ScaleTimeout(100)) * 1000;
    std::size_t at = 0;
    std::uint16_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::Packet udp;
        udp.protocol = 17;
        udp.outbound = c.outbound;
        auto frame = testing::Build(udp);
        frame[18] = static_cast<std::uint8_t>(++id >> 8);
        frame[19] = static_cast<std::uint8_t>(id);
        testing::FixIpChecksum(frame);
        daemon_->dispatcher().Call([&] {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            const std::int64_t received_ns =
                c.age_us == kNoTime
                    ? 0
                    : std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec - c.age_us * 1000;
            if (c.outbound) {
                daemon_->host().FromStack(0, frame, received_ns);
            } else {
                daemon_->host().FromWire(0, frame, received_ns);
            }
        });
        ASSERT_TRUE(WaitFor([&] { return sink_.Frames().size() == at + 1; }));
        const MonitorSink::Seen seen = sink_.Frames()[at++];
        ASSERT_EQ(seen.ip_id, id);
        const std::int64_t recorded_us =
            std::int64_t{seen.seconds} * 1'000'000 + std::int64_t{seen.microseconds};
        if (c.age_us <= 0) {
            EXPECT_EQ(recorded_us, kNowUs);
        } else {
            EXPECT_LE(recorded_us, kNowUs - c.age_us);
            EXPECT_GE(recorded_us, kNowUs - c.age_us - slack_us);
        }
    }
}

// A callback slower than the wire (a recording's writes) gets every frame of a download in order,
// though the download comes in bursts of 64 frames (a segment train cut into wire frames), four
// times the ring's 16 slots: the ring is emptied into the library's own queue, and the daemon
// holds a frame back while the ring has no room for it.
TEST_F(CaptureTest, ASlowCallbackGetsEveryFrameOfADownloadInOrder) {
    sink_.Pause(300);
    constexpr std::size_t kFrames = 640;  // a 300 KB download's frames both ways, and more
    SendFrames(kFrames, 64);
    ASSERT_TRUE(WaitFor([&] { return sink_.Frames().size() + Lost() == kFrames; }, 20000))
        << sink_.Frames().size() << " of " << kFrames << ", " << Lost() << " lost";
    EXPECT_EQ(Lost(), 0u);
    const auto frames = sink_.Frames();
    ASSERT_EQ(frames.size(), kFrames);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].ip_id, i) << "frame " << i;
    }
}

// A burst that fills the ring while its reader is away (not yet subscribed) is held in the daemon
// until the reader comes: nothing is lost, nothing reordered. A reader that never comes holds the
// traffic once, for a bounded time; the frames after that pass, and the captures with no room in
// the ring are counted as lost.
TEST_F(CaptureTest, ABurstWaitsForTheRingsReaderAndAnAbsentReaderIsWaitedForOnce) {
    const auto holds = [&] {
        std::pair<std::uint64_t, std::uint64_t> counts;
        daemon_->dispatcher().Call([&] {
            counts = {daemon_->host().capture_holds(), daemon_->host().capture_holds_expired()};
        });
        return counts;
    };
    constexpr std::size_t kBurst = 40;  // more than twice the ring
    ASSERT_EQ(unsubscribeNFXEvents(&session_), NFX_SUCCESS);
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(subscribeNFXEvents(&session_), NFX_SUCCESS);
    });
    SendFrames(kBurst, kBurst);
    late.join();
    ASSERT_TRUE(WaitFor([&] { return sink_.Frames().size() + Lost() >= kBurst; }))
        << sink_.Frames().size() << " delivered, " << Lost() << " lost";
    EXPECT_EQ(Lost(), 0u);
    auto frames = sink_.Frames();
    ASSERT_EQ(frames.size(), kBurst);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].ip_id, i) << "frame " << i;
    }
    EXPECT_GE(holds().first, 1u);
    EXPECT_EQ(holds().second, 0u) << "no hold ran out";

    // The reader goes away for good: the next burst is held once, until the hold runs out.
    ASSERT_EQ(unsubscribeNFXEvents(&session_), NFX_SUCCESS);
    const std::uint64_t held_before = holds().first;
    SendFrames(kBurst, kBurst, kBurst);
    SendFrames(kBurst, kBurst, 2 * kBurst);
    EXPECT_EQ(holds().first, held_before + 1);
    EXPECT_EQ(holds().second, 1u);
    // Back again: what the ring held arrives, and every other capture was counted.
    ASSERT_EQ(subscribeNFXEvents(&session_), NFX_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return sink_.Frames().size() + Lost() == 3 * kBurst; }))
        << sink_.Frames().size() << " delivered, " << Lost() << " lost";
    EXPECT_GT(Lost(), 0u);
    frames = sink_.Frames();
    for (std::size_t i = 1; i < frames.size(); ++i) {
        ASSERT_LT(frames[i - 1].ip_id, frames[i].ip_id) << "frame " << i;
    }
}

// A callback that stops taking frames: the queue holds 4,096 of them, and each frame that finds
// it full is counted as lost, as is any the engine found no room for in its ring: every frame is
// delivered or counted, none twice or out of order.
TEST_F(CaptureTest, FramesThatFindTheQueueFullAreCounted) {
    sink_.Hold(true);
    constexpr std::size_t kFrames = 4096 + 300;
    SendFrames(kFrames);
    // One frame is in the held callback and 4,096 wait in the queue; the others are lost.
    ASSERT_TRUE(WaitFor([&] { return Lost() >= kFrames - 1 - 4096; }, 20000)) << Lost();
    sink_.Hold(false);
    ASSERT_TRUE(WaitFor([&] { return sink_.Frames().size() + Lost() == kFrames; }, 20000))
        << sink_.Frames().size() << " delivered, " << Lost() << " lost";
    const auto frames = sink_.Frames();
    EXPECT_GE(frames.size(), 4000u);
    EXPECT_EQ(frames[0].ip_id, 0);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        ASSERT_LT(frames[i - 1].ip_id, frames[i].ip_id) << "frame " << i;
    }
}

// The connections the engine tracks come back through the library's activity table, whichever
// slots of the engine's table hold them, each with its two ends and both byte counts; a table
// smaller than the engine's gets as many as it holds.
TEST_F(EndpointTest, TrackedConnectionsReachTheActivityTable) {
    nfxsdk::DeviceBackend backend(SocketPath());
    nfxsdk::ScopedBackend installed(backend);
    NfxAgentBlock agent{};
    ASSERT_EQ(registerUserAgent(&agent, NFX_DEVICE_NAME), NFX_SUCCESS);
    NfxSessionBlock session{};
    session.adapter_number = 0;
    session.alert_buffer_size = 16;
    session.packet_buffer_size = 8;
    ASSERT_EQ(startSession(&session), NFX_SUCCESS);
    ASSERT_EQ(subscribeNFXCRMeters(&session, 1, 2), NFX_SUCCESS);
    ASSERT_EQ(setNFXCRMeters(&session, 1, 2, 1), NFX_SUCCESS);

    // Three fetches from local ports 40000 to 40002: handshake, request, an answer of 1,000
    // bytes and its acknowledgement.
    constexpr std::uint16_t kFirstPort = 40000;
    constexpr int kConnections = 3;
    std::uint64_t sent = 0, received = 0;  // of one connection
    for (int i = 0; i < kConnections; ++i) {
        sent = received = 0;
        const auto port = static_cast<std::uint16_t>(kFirstPort + i);
        const auto send = [&](bool outbound, std::uint8_t flags, std::uint32_t seq,
                              std::uint32_t ack, std::size_t payload) {
            testing::Packet p;
            p.outbound = outbound;
            p.local_port = port;
            p.tcp_flags = flags;
            p.seq = seq;
            p.ack = ack;
            p.payload.assign(payload, 'x');
            const Frame frame = testing::Build(p);
            (outbound ? sent : received) += frame.size();
            daemon_->dispatcher().Call([&] {
                if (outbound) {
                    daemon_->host().FromStack(0, frame);
                } else {
                    daemon_->host().FromWire(0, frame);
                }
            });
        };
        send(true, 0x02, 1000, 0, 0);         // SYN
        send(false, 0x12, 5000, 1001, 0);     // SYN-ACK
        send(true, 0x10, 1001, 5001, 0);      // ACK
        send(true, 0x18, 1001, 5001, 80);     // the request
        send(false, 0x18, 5001, 1081, 1000);  // the answer
        send(true, 0x10, 1081, 6001, 0);      // its acknowledgement
    }

    std::vector<NfxActivityRecord> records(61);
    NfxCRTable table{static_cast<std::uint16_t>(records.size()), records.data()};
    ASSERT_EQ(getNFXCRTable(&session, &table, 1, 2), NFX_SUCCESS);
    ASSERT_EQ(table.count, kConnections);
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        // The record is packed: its members are read by value, never bound to a reference.
        const NfxActivityRecord& r = records[static_cast<std::size_t>(i)];
        const std::uint32_t local = ntohl(r.first_address), remote = ntohl(r.second_address);
        const std::uint16_t local_port = r.first_port, remote_port = r.second_port;
        const std::uint64_t in = r.first_bytes, out = r.second_bytes;
        EXPECT_EQ(local, testing::Ip(10, 0, 0, 1)) << "the local end first";
        EXPECT_EQ(remote, testing::Ip(10, 0, 0, 2));
        EXPECT_EQ(remote_port, 80);
        EXPECT_EQ(r.protocol, 6);
        EXPECT_EQ(in, received) << "bytes received";
        EXPECT_EQ(out, sent) << "bytes sent";
        EXPECT_EQ(r.tcp_state, 9) << "established";
        ports.push_back(local_port);
    }
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{kFirstPort, kFirstPort + 1, kFirstPort + 2}));
    const std::uint32_t behind = records[kConnections].first_address;
    EXPECT_EQ(behind, 0u) << "nothing behind the last";

    NfxActivityRecord two[2] = {};
    NfxCRTable small{2, two};
    ASSERT_EQ(getNFXCRTable(&session, &small, 1, 2), NFX_SUCCESS);
    EXPECT_EQ(small.count, 2);
    const std::uint32_t second = two[1].first_address;
    EXPECT_NE(second, 0u);
    EXPECT_EQ(stopSession(&session), NFX_SUCCESS);
    EXPECT_EQ(releaseAdapter(&session), NFX_SUCCESS);
}

// Starts the test client in its own process (as uid when it is not -1); returns its pid.
pid_t StartClient(const std::string& socket, const char* mode, int uid = -1) {
    const pid_t child = fork();
    if (child == 0) {
        if (uid >= 0 && setuid(static_cast<uid_t>(uid)) != 0) _exit(2);
        execl(DEVICE_CLIENT, DEVICE_CLIENT, socket.c_str(), mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

TEST_F(EndpointTest, AClientKilledMidSessionIsReleased) {
    const pid_t child = StartClient(SocketPath(), "hold");
    ASSERT_GT(child, 0);
    ASSERT_TRUE(WaitFor([&] { return RuleCount() == 1; })) << "the client's rule arrived";
    std::uint32_t clients = 0;
    daemon_->dispatcher().Call([&] { clients = VxdDevice_ClientCount(); });
    EXPECT_GE(clients, 1u);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(WaitFor([&] { return RuleCount() == 0; })) << "its rules went with it";
    daemon_->dispatcher().Call([&] { clients = VxdDevice_ClientCount(); });
    EXPECT_EQ(clients, 0u);
    // Traffic flows as with no client.
    const auto frame = testing::Build(testing::Packet{});
    std::size_t on_wire = 0;
    daemon_->dispatcher().Call([&] {
        daemon_->host().on_frame = [&](Side side, std::uint32_t, std::span<const std::uint8_t>) {
            on_wire += side == Side::kWire;
        };
        daemon_->host().FromStack(0, frame);
        daemon_->host().on_frame = nullptr;
    });
    EXPECT_EQ(on_wire, 1u);
}

TEST_F(EndpointTest, AnotherUserIsRefusedAtConnect) {
    struct stat st {};
    ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as a second user";
    // The folder must let the second user reach the socket, so only the endpoint refuses it.
    std::filesystem::permissions(folder_, std::filesystem::perms::all);
    ::chmod(SocketPath().c_str(), 0666);
    int status = 0;
    waitpid(StartClient(SocketPath(), "connect", 65534), &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_GE(daemon_->endpoint().refused(), 1u);
    waitpid(StartClient(SocketPath(), "connect"), &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "root is served";
}

// The address query fails for a hardware address that no interface has, so that the service
// takes the address the engine reported instead (an empty answer would leave the adapter without
// one, and the engine reporting it again with every frame).
TEST(DeviceBackendAddresses, AHardwareAddressNoInterfaceHasIsNotFound) {
    nfxsdk::DeviceBackend backend("/nonexistent/nfxdrvs.sock");
    const std::uint8_t nobody[6] = {0x02, 0x6e, 0x66, 0x78, 0xde, 0xad};
    std::uint32_t addresses[16] = {}, masks[16] = {};
    std::uint8_t count = 7;
    EXPECT_EQ(backend.QuerySnmpIPAddress(nobody, 6, addresses, masks, 16, &count),
              NFX_ERROR_NO_DRIVER);
    EXPECT_EQ(count, 0);
}

// Malformed messages end the connection, never the daemon.
TEST_F(EndpointTest, MalformedRequestsDropOnlyTheirConnection) {
    const std::vector<std::vector<std::uint8_t>> bad = {
        {1, 2, 3},                                                     // shorter than a header
        {0x2C, 0x22, 0xFE, 0xFF, 9, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0},  // says 9 bytes, has 0
        {0x2C, 0x22, 0xFE, 0xFF, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0},  // memfd flag, no fd
    };
    for (const auto& message : bad) {
        const int fd = ConnectRaw();
        EXPECT_GE(fd, 0);
        ASSERT_EQ(::send(fd, message.data(), message.size(), 0),
                  static_cast<ssize_t>(message.size()));
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed";
        ::close(fd);
    }
    nfxsdk::DeviceBackend backend(SocketPath());
    nfxsdk::ScopedBackend installed(backend);
    NfxAgentBlock agent{};
    EXPECT_EQ(registerUserAgent(&agent, NFX_DEVICE_NAME), NFX_SUCCESS) << "still serving";
}

// A client that sends requests and never reads the replies holds nobody else: once its replies
// no longer fit it is dropped, and another client is answered at once.
TEST_F(EndpointTest, AClientThatNeverReadsItsRepliesHoldsNoOtherClient) {
    // A code the device does not know, no input, no room for output: a 16-byte reply.
    const std::uint8_t request[16] = {0x78, 0x56, 0x34, 0x12};
    const int silent = ConnectRaw();
    EXPECT_GE(silent, 0);
    std::size_t sent = 0;
    // Until the endpoint takes no more: its replies fill this socket and its requests queue.
    for (int quiet = 0; quiet < 20;) {
        if (::send(silent, request, sizeof request, MSG_DONTWAIT) == sizeof request) {
            ++sent;
            quiet = 0;
        } else {
            ++quiet;
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_GT(sent, 16u);
    const int other = ConnectRaw();
    EXPECT_GE(other, 0);
    ASSERT_EQ(::send(other, request, sizeof request, 0), static_cast<ssize_t>(sizeof request));
    pollfd ready{other, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 2000), 1) << "another client is not answered";
    std::uint8_t reply[16];
    EXPECT_EQ(::recv(other, reply, sizeof reply, MSG_DONTWAIT), 16);
    ::close(other);
    ::close(silent);
    nfxsdk::DeviceBackend backend(SocketPath());
    nfxsdk::ScopedBackend installed(backend);
    NfxAgentBlock agent{};
    EXPECT_EQ(registerUserAgent(&agent, NFX_DEVICE_NAME), NFX_SUCCESS) << "still serving";
}

// A user the daemon lets in who opens all the connections it may have locks no other user (the
// service) out.
TEST_F(EndpointTest, AUserWhoHoldsEveryConnectionLeavesOthersTheirs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as a second user";
    daemon_.reset();
    DaemonOptions options;
    options.socket_path = SocketPath();
    options.extra_uids = {65534};
    daemon_ = std::make_unique<EngineDaemon>(options);
    std::string error;
    ASSERT_TRUE(daemon_->Start(&error)) << error;
    std::filesystem::permissions(folder_, std::filesystem::perms::all);
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t hog = ::fork();
    ASSERT_GE(hog, 0);
    if (hog == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(3);
        }
        for (int i = 0; i < 80; ++i) (void)ConnectRaw();
        (void)!::write(started[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(started[1]);
    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);
    ASSERT_TRUE(WaitFor([&] { return daemon_->endpoint().clients() >= 64; }));
    const std::uint8_t request[16] = {0x78, 0x56, 0x34, 0x12};
    const int root = ConnectRaw();
    ASSERT_GE(root, 0);
    EXPECT_EQ(::send(root, request, sizeof request, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof request));
    pollfd ready{root, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 2000), 1);
    std::uint8_t reply[16];
    EXPECT_EQ(::recv(root, reply, sizeof reply, MSG_DONTWAIT), 16) << "root is not served";
    ::close(root);
    ::kill(hog, SIGKILL);
    int status = 0;
    ::waitpid(hog, &status, 0);
}

// A filter list too large for the device link is refused by the client without being sent: the
// link and the session on it stay, and a list of the largest size still goes through.
TEST_F(EndpointTest, AListTooLargeForTheLinkIsRefusedAndTheSessionStays) {
    // The largest list is 64 MB, copied four times on its way: on a loaded machine that can take
    // longer than the link's 10 s reply limit, which is not what is tested here.
    platform::SetTimeoutScale(6);
    struct RestoreScale {
        ~RestoreScale() { platform::SetTimeoutScale(0); }
    } restore_scale;
    nfxsdk::DeviceBackend backend(SocketPath());
    nfxsdk::ScopedBackend installed(backend);
    NfxAgentBlock agent{};
    ASSERT_EQ(registerUserAgent(&agent, NFX_DEVICE_NAME), NFX_SUCCESS);
    NfxSessionBlock session{};
    session.adapter_number = 0;
    ASSERT_EQ(startSession(&session), NFX_SUCCESS);
    // An empty outbound table, padded: the engine reads its count and ignores the rest.
    std::vector<std::uint8_t> list(nfxsdk::device::kMaxInput + 1, 0);
    list[VXD_TABLE_TABLE] = 1;
    EXPECT_EQ(setFilterList(&session, list.data(), static_cast<std::uint32_t>(list.size())),
              NFX_ERROR_INVALID_PARAMETER);
    list.pop_back();
    EXPECT_EQ(setFilterList(&session, list.data(), static_cast<std::uint32_t>(list.size())),
              NFX_SUCCESS);

    testing::Rule rule;
    rule.id = 0x31;
    rule.kind = VXD_KIND_BLOCK;
    rule.dst_ranges = {{testing::Ip(10, 0, 0, 2), 0}};
    const auto record = testing::Record(rule);
    EXPECT_EQ(setFilter(&session, record.data(), static_cast<std::uint32_t>(record.size())),
              NFX_SUCCESS)
        << "the session is still served";
    EXPECT_EQ(RuleCount(), 1u);
    EXPECT_EQ(stopSession(&session), NFX_SUCCESS);
    EXPECT_EQ(releaseAdapter(&session), NFX_SUCCESS);
    EXPECT_EQ(deregisterUserAgent(&agent), NFX_SUCCESS);
}

// A second daemon on the same socket is refused and leaves the first one its socket; a socket left
// by a daemon that died is replaced.
TEST_F(EndpointTest, ASecondDaemonLeavesTheServingOneItsSocket) {
    // One engine host per process: the second daemon is the program (bounded, should it serve).
    EXPECT_EQ(testing::CommandOutput("timeout 20 " NFXDRVSD " --socket " + SocketPath() +
                                     " 2>&1 >/dev/null; echo $?"),
              "nfxdrvsd: " + SocketPath() + ": another daemon serves this socket\n1\n");
    {
        nfxsdk::DeviceBackend backend(SocketPath());
        nfxsdk::ScopedBackend installed(backend);
        NfxAgentBlock agent{};
        ASSERT_EQ(registerUserAgent(&agent, NFX_DEVICE_NAME), NFX_SUCCESS) << "first still serves";
        EXPECT_EQ(deregisterUserAgent(&agent), NFX_SUCCESS);
    }
    daemon_.reset();
    // A stale socket file: bound, then closed without being removed.
    DaemonOptions options;
    options.socket_path = SocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, SocketPath().c_str());
    const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    daemon_ = std::make_unique<EngineDaemon>(options);
    std::string error;
    EXPECT_TRUE(daemon_->Start(&error)) << error;
}

// The run folder is emptied at boot and the daemon may start before the service: without a socket
// named, it makes the state folders and serves the device in the run folder.
TEST(EngineDaemonTest, MakesTheRunFolderOfItsDefaultSocket) {
    platform::ScopedStateRoot state_root;
    std::filesystem::remove_all(platform::CurrentStatePaths().run_dir);
    EngineDaemon daemon(DaemonOptions{});
    std::string error;
    ASSERT_TRUE(daemon.Start(&error)) << error;
    EXPECT_EQ(daemon.socket_path(), nfxsdk::device::SocketPath());
    struct stat found {};
    ASSERT_EQ(::stat(daemon.socket_path().c_str(), &found), 0);
    EXPECT_TRUE(S_ISSOCK(found.st_mode));
}

// A daemon of two adapters serves each with its own number, MAC and session: rules set through
// one adapter's session are that adapter's alone.
TEST(EngineDaemonTest, ServesEachAdapterWithItsOwnNumberMacAndSession) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("nfxdrvs-two." + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    DaemonOptions options;
    options.socket_path = (folder / "nfxdrvs.sock").string();
    DaemonAdapter internet, lan;
    internet.adapter.name = "0000";
    lan.adapter.name = "0003";
    lan.adapter.mac[4] = 3;
    options.adapters = {internet, lan};
    {
        EngineDaemon daemon(options);
        std::string error;
        ASSERT_TRUE(daemon.Start(&error)) << error;
        nfxsdk::DeviceBackend backend(options.socket_path);
        nfxsdk::ScopedBackend installed(backend);
        NfxAgentBlock agent{};
        ASSERT_EQ(registerUserAgent(&agent, NFX_DEVICE_NAME), NFX_SUCCESS);
        NfxAdapterIdList ids{};
        ASSERT_EQ(queryAdapterIds(&agent, &ids), NFX_SUCCESS);
        ASSERT_EQ(ids.count, 2);
        EXPECT_EQ(ids.ids[0], 0);
        EXPECT_EQ(ids.ids[1], 3);
        NfxSessionBlock sessions[2]{};
        for (int i = 0; i < 2; ++i) {
            sessions[i].adapter_number = ids.ids[i];
            sessions[i].alert_buffer_size = 16;
            sessions[i].packet_buffer_size = 16;
            ASSERT_EQ(startSession(&sessions[i]), NFX_SUCCESS);
            std::uint8_t mac[NFX_HARDWARE_ADDRESS_SIZE] = {};
            ASSERT_EQ(getHardwareAddress(&sessions[i], mac), NFX_SUCCESS);
            EXPECT_EQ(mac[5], i == 0 ? 0 : 3) << "adapter " << int{ids.ids[i]};
            EXPECT_EQ(mac[6], 1);
        }
        testing::Rule rule;
        rule.id = 0x51;
        rule.kind = VXD_KIND_BLOCK;
        const auto record = testing::Record(rule);
        ASSERT_EQ(setFilter(&sessions[1], record.data(), static_cast<std::uint32_t>(record.size())),
                  NFX_SUCCESS);
        const auto count = [&](std::uint32_t adapter) {
            std::uint8_t listed[4096 * 4 + 8] = {};
            daemon.dispatcher().Call(
                [&] { (void)VxdRules_ListIds(adapter, 1, listed, sizeof listed); });
            return listed[2] | listed[3] << 8;
        };
        EXPECT_EQ(count(3), 1);
        EXPECT_EQ(count(0), 0);
        for (NfxSessionBlock& session : sessions) EXPECT_EQ(stopSession(&session), NFX_SUCCESS);
        EXPECT_EQ(deregisterUserAgent(&agent), NFX_SUCCESS);
    }
    std::filesystem::remove_all(folder);
}

// The program refuses a malformed --adapter, two adapters of one number, and --adapter beside the
// one adapter's --stack-netns, before it starts anything.
TEST(EngineDaemonProgram, RefusesMalformedAdapterOptions) {
    const char* const refused[] = {
        "--adapter a",
        "--adapter ,b",
        "--adapter a,b,tap",
        "--adapter a,b,mac=02:00:00:00:00",
        "--adapter a,b,number=256",
        "--adapter a,b,colour=red",
        "--adapter a,b --adapter c,d,number=0",
        "--adapter a,b --stack-netns x --wire-netns y",
    };
    for (const char* arguments : refused) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(testing::CommandOutput("timeout 20 " NFXDRVSD " --socket /nonexistent/sock " +
                                         std::string(arguments) + " >/dev/null 2>&1; echo $?"),
                  "2\n");
    }
}

}  // namespace
}  // namespace nfx::vxd
