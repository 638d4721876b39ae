// Traffic recording: frames that the driver library delivers become a libpcap capture in
// "records.dfl", read back by tools nobody here wrote (gsf, capinfos, tshark).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/host/adapters/testing/driver_fixtures.h"
#include "service/host/reports/reports_test_fixture.h"
#include "service/host/stores/service_settings.h"

namespace nfx::host {
namespace {

using testing::kAdapter;

const std::string kStream = RecordingLogStreamName(1000, kAdapter);

std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    char buffer[512];
    while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    if (p != nullptr) ::pclose(p);
    return out;
}

// An Ethernet frame of `size` bytes holding an IPv4 UDP datagram with a valid header checksum.
std::vector<std::uint8_t> UdpFrame(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> f(size, 0);
    const std::uint8_t header[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02,
                                   0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
    std::memcpy(f.data(), header, sizeof header);
    const auto ip_length = static_cast<std::uint16_t>(size - 14);
    const std::uint8_t ip[20] = {0x45,
                                 0,
                                 static_cast<std::uint8_t>(ip_length >> 8),
                                 static_cast<std::uint8_t>(ip_length),
                                 0,
                                 seed,
                                 0,
                                 0,
                                 64,
                                 17,
                                 0,
                                 0,
                                 192,
                                 168,
                                 1,
                                 2,
                                 192,
                                 168,
                                 1,
                                 10};
    std::memcpy(f.data() + 14, ip, sizeof ip);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2)
        sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    f[24] = static_cast<std::uint8_t>(~sum >> 8);
    f[25] = static_cast<std::uint8_t>(~sum);
    const auto udp_length = static_cast<std::uint16_t>(size - 34);
    const std::uint8_t udp[8] = {0x13,
                                 0x88,
                                 0x13,
                                 0x89,
                                 static_cast<std::uint8_t>(udp_length >> 8),
                                 static_cast<std::uint8_t>(udp_length),
                                 0,
                                 0};
    std::memcpy(f.data() + 34, udp, sizeof udp);
    for (std::size_t i = 42; i < size; ++i) f[i] = static_cast<std::uint8_t>(i + seed);
    return f;
}

std::vector<std::uint8_t> MonitorRecord(const std::vector<std::uint8_t>& frame,
                                        std::uint32_t seconds, std::uint32_t microseconds) {
    return testing::MonitorRecord(kAdapter, frame, seconds, microseconds);
}

class RecordingTest : public testing::ReportsTest {
protected:
    void Inject(const std::vector<std::uint8_t>& frame, std::uint32_t seconds = 1'772'719'629,
                std::uint32_t microseconds = 250'000) {
        ASSERT_TRUE(
            backend.InjectMonitorRecord(kAdapter, MonitorRecord(frame, seconds, microseconds)));
        ASSERT_TRUE(backend.WaitDelivered(
            kAdapter, std::chrono::milliseconds(platform::ScaleTimeout(20000))));
    }
    // The stream as gsf extracts it from the committed file, saved as a capture file.
    std::string Extract() {
        const std::string path = root.path() + "/out.pcap";
        const std::string command = "gsf cat " + home + "/records.dfl '" + kStream + "' > " + path;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }
};

TEST_F(RecordingTest, InjectedFramesAreACaptureThatCapinfosAndTsharkReadFrameForFrame) {
    reports->ResumeMonitorLog(*record);
    ASSERT_TRUE(reports->recording(kAdapter));
    Inject(UdpFrame(60, 1), 1'772'719'629, 1);
    Inject(UdpFrame(1514, 2), 1'772'719'630, 999'999);
    Inject(UdpFrame(kMonitorMaxFrame, 3), 1'772'719'631, 0);
    Inject(UdpFrame(kMonitorMaxFrame + 1, 4));  // dropped
    reports->CloseMonitorLog(*record);
    const std::string capture = Extract();
    EXPECT_EQ(std::filesystem::file_size(capture), 24u + 3 * 16 + 60 + 1514 + 2046);
    const std::string info = Shell("capinfos -c -M " + capture);
    EXPECT_NE(info.find("Number of packets:   3"), std::string::npos) << info;
    // Every frame with its length and time stamp, and no frame that tshark finds malformed or
    // warns about (the last two columns).
    const std::string frames =
        Shell("tshark -r " + capture +
              " -T fields -e frame.len -e frame.time_epoch -e ip.id -e _ws.malformed"
              " -e _ws.expert.severity");
    EXPECT_EQ(frames,
              "60\t1772719629.000001000\t0x0001\t\t\n"
              "1514\t1772719630.999999000\t0x0002\t\t\n"
              "2046\t1772719631.000000000\t0x0003\t\t\n");
}

TEST_F(RecordingTest, ARecordingResumedAfterASizeResetKeepsOneHeader) {
    reports->ResumeMonitorLog(*record);
    Inject(UdpFrame(100, 1));
    reports->CloseMonitorLog(*record);
    // A service restart: the new writer starts with a recording size of 0.
    auto restarted = std::make_unique<AdapterReports>(table, limits, keys, services);
    hooks.reports = restarted.get();
    reports = std::move(restarted);
    reports->MeasureLogs(*record, LogInfoKind::kSessionStart);
    reports->ResumeMonitorLog(*record);
    Inject(UdpFrame(200, 2));
    reports->CloseMonitorLog(*record);
    const std::string capture = Extract();
    EXPECT_EQ(std::filesystem::file_size(capture), 24u + 2 * 16 + 100 + 200);
    EXPECT_EQ(Shell("tshark -r " + capture + " -T fields -e frame.len"), "100\n200\n");
}

TEST_F(RecordingTest, TheFrameThatDoesNotFitStopsTheRecordingUntilItsStreamIsEmptied) {
    {
        reg::Key installed_key;  // made by the service's install
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, kParametersKey,
                                   reg::Access::kReadWrite, installed_key),
                  0u);
    }
    reports->SetMaxMonitorLogSize(10);  // below the smallest limit: 32 KB
    EXPECT_EQ(limits.recording, 32u * 1024);
    {
        reg::Key key;
        std::uint32_t stored = 0;
        ASSERT_EQ(
            reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kRead, key),
            0u);
        ASSERT_EQ(key.GetDword("MaxMonitorLogKBSize", stored), 0u);
        EXPECT_EQ(stored, 32u);
    }
    reports->ResumeMonitorLog(*record);
    int written = 0;
    for (int i = 0; i < 40 && reports->recording(kAdapter); ++i) {
        Inject(UdpFrame(1514, static_cast<std::uint8_t>(i)));
        written += reports->recording(kAdapter) ? 1 : 0;
    }
    ASSERT_FALSE(reports->recording(kAdapter));
    EXPECT_TRUE(record->status & kStatusRecordingLogFull);
    EXPECT_EQ(written, 21) << "24 + 21 x 1,530 bytes fit in 32 KB";
    {
        std::lock_guard guard(services.lock);
        EXPECT_EQ(services.monitor_suspends, 1);
    }
    const auto alerts =
        Lines(StreamBytes(kReportsStoreName, AlertLogStreamName(1000, kAdapter, "03052026")));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("\t211\tService warning\t\t\t\tRecording log file is full\t"),
              std::string::npos);
    const std::string size_before = StreamBytes(kRecordsStoreName, kStream);
    EXPECT_EQ(size_before.size(), 24u + 21 * 1530);

    // Resumed, and after a service restart: still full, nothing written, no second header.
    reports->ResumeMonitorLog(*record);
    Inject(UdpFrame(60, 99));
    reports->CloseMonitorLog(*record);
    record->status = 0;  // a restarted service starts with a clear status word
    reports->MeasureLogs(*record, LogInfoKind::kSessionStart);
    reports->ResumeMonitorLog(*record);
    Inject(UdpFrame(60, 100));
    reports->CloseMonitorLog(*record);
    EXPECT_TRUE(record->status & kStatusRecordingLogFull);
    EXPECT_EQ(StreamBytes(kRecordsStoreName, kStream), size_before);

    // Emptied (as the console removes recordings): recording starts again with a new header.
    EXPECT_EQ(reports->ClearRecordingStreams(), 1u);
    reports->ResumeMonitorLog(*record);
    EXPECT_FALSE(record->status & kStatusRecordingLogFull);
    Inject(UdpFrame(60, 101));
    reports->CloseMonitorLog(*record);
    EXPECT_EQ(StreamBytes(kRecordsStoreName, kStream).size(), 24u + 16 + 60);
}

TEST_F(RecordingTest, OnNineXTheRecordedTimeIsUtc) {
    ASSERT_TRUE(platform::SetPlatformProfile("win98"));
    platform::ManualClock zone(testing::kTestUnixTime, 2 * 3600);
    platform::SetClock(&zone);
    reports->ResumeMonitorLog(*record);
    Inject(UdpFrame(60, 1), 1'772'712'000, 5);
    reports->CloseMonitorLog(*record);
    platform::SetClock(&clock);
    const std::string bytes = StreamBytes(kRecordsStoreName, kStream);
    ASSERT_EQ(bytes.size(), 24u + 16 + 60);
    std::uint32_t stamp[2] = {};
    std::memcpy(stamp, bytes.data() + 24, sizeof stamp);
    EXPECT_EQ(stamp[0], 1'772'704'800u) << "12:00 local in UTC+2 is 10:00 UTC";
    EXPECT_EQ(stamp[1], 5u);
}

// Runs `body` on a thread of its own; a body that does not end within a minute is a hang, and
// ends the test program with that message (the thread cannot be joined).
template <typename Body>
void WithoutHanging(const char* what, Body body) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
        body();
        done = true;
    });
    for (int i = 0; i < 6000 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) {
        std::fprintf(stderr, "%s did not return: hung\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
}

class TwoAdapterRecordingTest : public RecordingTest {
protected:
    static constexpr std::uint8_t kSecond = 2;
    void SetUp() override {
        RecordingTest::SetUp();
        backend.SetAdapterIds({kAdapter, kSecond});
        backend.SetHardwareAddress(kSecond, {0x00, 0x11, 0x22, 0x33, 0x44, 0x66});
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, GetAdapterParametersKey(kSecond),
                                   reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(sessions->NfxBindAdapter(kSecond), 0u);
        second = table.GetAdapterById(kSecond);
        ASSERT_TRUE(second);
        {
            std::lock_guard profile(second->profile_lock);
            second->user_id = 1000;
            second->default_user_id = 1000;
        }
        reports->MeasureLogs(*second, LogInfoKind::kSessionStart);
    }
    void InjectOn(std::uint8_t adapter, const std::vector<std::uint8_t>& frame) {
        ASSERT_TRUE(backend.InjectMonitorRecord(
            adapter, testing::MonitorRecord(adapter, frame, 1'772'719'629, 1)));
        ASSERT_TRUE(backend.WaitDelivered(
            adapter, std::chrono::milliseconds(platform::ScaleTimeout(20000))));
    }
    std::string ExtractOf(std::uint8_t adapter) {
        const std::string name = RecordingLogStreamName(1000, adapter);
        const std::string path = root.path() + "/adapter" + std::to_string(adapter) + ".pcap";
        const std::string command = "gsf cat " + home + "/records.dfl '" + name + "' > " + path;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }
    AdapterPtr second;
};

// Both recordings open on one thread (as the configuration thread opens them) share the one held
// recording store: neither waits for the other, each keeps its own stream, and the store goes
// back once both closed.
TEST_F(TwoAdapterRecordingTest, TwoAdaptersRecordAtOnceFromOneThread) {
    WithoutHanging("opening the second recording", [&] {
        reports->ResumeMonitorLog(*record);
        reports->ResumeMonitorLog(*second);
    });
    ASSERT_TRUE(reports->recording(kAdapter));
    ASSERT_TRUE(reports->recording(kSecond));
    // The log sizes of the second adapter are measured while the first holds the store.
    WithoutHanging("measuring a recording", [&] {
        reports->MeasureLogs(*second, LogInfoKind::kRecording);
        reports->MeasureLogs(*record, LogInfoKind::kSessionStart);
    });
    for (int i = 0; i < 3; ++i) {
        InjectOn(kAdapter, UdpFrame(100, static_cast<std::uint8_t>(i)));
        InjectOn(kSecond, UdpFrame(200, static_cast<std::uint8_t>(i)));
    }
    WithoutHanging("closing the recordings", [&] {
        reports->CloseMonitorLog(*record);
        reports->CloseMonitorLog(*second);
    });
    // The store is free again: another user takes it at once.
    WithoutHanging("taking the recording store",
                   [&] { EXPECT_TRUE(ScopedDflStore(kRecordsStoreName)); });
    EXPECT_EQ(Shell("tshark -r " + ExtractOf(kAdapter) + " -T fields -e frame.len -e ip.id"),
              "100\t0x0000\n100\t0x0001\n100\t0x0002\n");
    EXPECT_EQ(Shell("tshark -r " + ExtractOf(kSecond) + " -T fields -e frame.len -e ip.id"),
              "200\t0x0000\n200\t0x0001\n200\t0x0002\n");
}

// Closing one of two recordings keeps the store held for the other, whose frames go on.
TEST_F(TwoAdapterRecordingTest, ClosingOneRecordingKeepsTheOtherWriting) {
    reports->ResumeMonitorLog(*record);
    reports->ResumeMonitorLog(*second);
    InjectOn(kAdapter, UdpFrame(100, 1));
    reports->CloseMonitorLog(*record);
    InjectOn(kSecond, UdpFrame(200, 2));
    InjectOn(kAdapter, UdpFrame(100, 3));  // its recording is closed: not written
    WithoutHanging("reopening the first recording", [&] { reports->ResumeMonitorLog(*record); });
    InjectOn(kAdapter, UdpFrame(100, 4));
    reports->CloseMonitorLog(*second);
    reports->CloseMonitorLog(*record);
    EXPECT_EQ(Shell("tshark -r " + ExtractOf(kAdapter) + " -T fields -e ip.id"),
              "0x0001\n0x0004\n");
    EXPECT_EQ(Shell("tshark -r " + ExtractOf(kSecond) + " -T fields -e ip.id"), "0x0002\n");
}

// An open recording reaches the disk every commit interval: olefile and tshark read the frames
// written so far while it is still open, as they would after the service died.
TEST_F(RecordingTest, AnOpenRecordingIsCommittedEveryInterval) {
    reports.reset();
    reports = std::make_unique<AdapterReports>(table, limits, keys, services,
                                               std::chrono::milliseconds(100));
    hooks.reports = reports.get();
    reports->MeasureLogs(*record, LogInfoKind::kSessionStart);
    reports->ResumeMonitorLog(*record);
    for (int i = 0; i < 5; ++i) Inject(UdpFrame(300, static_cast<std::uint8_t>(i)));
    const std::string file = home + "/records.dfl";
    const std::string capture = root.path() + "/open.pcap";
    // olefile reads the stream out of the file as the last commit left it.
    const std::string extract =
        std::string(NFX_SYSTEM_PYTHON) +
        " -c \"import olefile,sys; f=olefile.OleFileIO(sys.argv[1]); "
        "open(sys.argv[3],'wb').write(f.openstream(sys.argv[2]).read())\" " +
        file + " '" + kStream + "' " + capture;
    std::string frames;
    for (int i = 0; i < 500 && frames != "5\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (std::system((extract + " 2>/dev/null").c_str()) != 0) continue;
        frames = Shell("capinfos -c -M " + capture + " | sed -n 's/^Number of packets: *//p'");
    }
    EXPECT_EQ(frames, "5\n") << "the open recording's frames are committed";
    EXPECT_EQ(Shell("tshark -r " + capture + " -T fields -e ip.id | wc -l"), "5\n");
    EXPECT_TRUE(reports->recording(kAdapter));
    reports->CloseMonitorLog(*record);
}

// Frames the driver library lost before the callback (its queue was full) are counted in the
// service log and in one service warning when the recording closes.
TEST_F(RecordingTest, LostCapturesAreReportedWhenTheRecordingCloses) {
    backend.SetMonitorRecordsLost(kAdapter, 3);  // lost before the recording: not its own
    reports->ResumeMonitorLog(*record);
    Inject(UdpFrame(60, 1));
    backend.SetMonitorRecordsLost(kAdapter, 10);
    reports->CloseMonitorLog(*record);
    const auto alerts =
        Lines(StreamBytes(kReportsStoreName, AlertLogStreamName(1000, kAdapter, "03052026")));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("\t211\tService warning\t\t\t\t7 captured frames could not be "
                             "recorded\t"),
              std::string::npos)
        << alerts[0];
    const auto log = LogLines();
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& line) {
                               return line.find(
                                          "record E 7 captured frames could not be "
                                          "recorded") == 0;
                           }),
              log.end());
    // A recording that lost nothing closes without a word.
    reports->ResumeMonitorLog(*record);
    reports->CloseMonitorLog(*record);
    EXPECT_EQ(Lines(StreamBytes(kReportsStoreName, AlertLogStreamName(1000, kAdapter, "03052026")))
                  .size(),
              1u);
}

}  // namespace
}  // namespace nfx::host
