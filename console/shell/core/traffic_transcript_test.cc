#include "console/shell/core/traffic_transcript.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nfx::console {
namespace {

using Bytes = std::vector<std::uint8_t>;

void PutU32(Bytes& b, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

Bytes FileHeader(std::uint32_t magic = kPcapMagic) {
    Bytes b;
    PutU32(b, magic);
    b.insert(b.end(), {2, 0, 4, 0});
    PutU32(b, 0);
    PutU32(b, 0);
    PutU32(b, 65535);
    PutU32(b, 1);
    return b;
}

void AddRecord(Bytes& capture, std::uint32_t seconds, std::uint32_t micro, const Bytes& frame,
               std::uint32_t captured_override = 0xFFFFFFFF) {
    PutU32(capture, seconds);
    PutU32(capture, micro);
    PutU32(capture, captured_override != 0xFFFFFFFF ? captured_override
                                                    : static_cast<std::uint32_t>(frame.size()));
    PutU32(capture, static_cast<std::uint32_t>(frame.size()));
    capture.insert(capture.end(), frame.begin(), frame.end());
}

// An Ethernet frame with an IPv4 header (20 bytes) and a transport header.
Bytes Frame(std::uint8_t protocol, const Bytes& transport, const Bytes& payload,
            int total_override = -1) {
    Bytes f = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0x08, 0x00};
    const int total = total_override >= 0
                          ? total_override
                          : static_cast<int>(20 + transport.size() + payload.size());
    const Bytes ip = {0x45,
                      0x00,
                      static_cast<std::uint8_t>(total >> 8),
                      static_cast<std::uint8_t>(total),
                      0x12,
                      0x34,
                      0x40,
                      0x00,
                      0x40,
                      protocol,
                      0x00,
                      0x00,
                      192,
                      168,
                      1,
                      10,
                      10,
                      0,
                      0,
                      5};
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), transport.begin(), transport.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes Tcp(std::uint8_t flags) {
    return {0x04, 0x13, 0x00, 0x50,  0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0,
            0xC0, 0xD0, 0x50, flags, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00};
}

Bytes Udp() { return {0x00, 0x35, 0x13, 0x88, 0x00, 0x10, 0x00, 0x00}; }

class TranscriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_tz_ = tz != nullptr ? tz : "";
        had_tz_ = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (had_tz_) {
            ::setenv("TZ", saved_tz_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::string saved_tz_;
    bool had_tz_ = false;
};

// 2004-03-05 12:30:00 UTC
constexpr std::uint32_t kNoonThirty = 1078489800;

TEST_F(TranscriptTest, GoldenAdvancedTcpPacket) {
    Bytes capture = FileHeader();
    AddRecord(capture, kNoonThirty, 123456, Frame(6, Tcp(0x18), {'G', 'E', 'T', 0x01}));
    TranscriptError error = TranscriptError::kMode;
    const std::string text = TrafficTranscriptOf(capture, 1, &error);
    EXPECT_EQ(error, TranscriptError::kNone);
    const std::string golden =
        "\r\n-- begin transcript --\r\n\r\n"
        "[03/05/2004 12:30:00:0123 PM]\r\n"
        "MAC Header: 14 bytes\r\n\t00 11 22 33 44 55 66 77 88 99 AA BB 08 00 \r\n"
        "IP Header: 20 bytes\r\n"
        "\tSource Address: 192.168.1.10\r\n"
        "\tDestination Address: 10.0.0.5\r\n"
        "\tProtocol: TCP\r\n"
        "\tTotal Length: 44 bytes\r\n"
        "\t45 00 00 2C 12 34 40 00 40 06 00 00 C0 A8 01 0A \r\n\t0A 00 00 05 \r\n"
        "TCP Header: 20 bytes\r\n"
        "\tSource Port: 1043\r\n"
        "\tDestination Port: 80\r\n"
        "\tSequence Number: 01020304h\r\n"
        "\tAcknowledgement Number: A0B0C0D0h\r\n"
        "\tWindow: 8192 bytes\r\n"
        "\tCode: PSH ACK \r\n"
        "\t04 13 00 50 01 02 03 04 A0 B0 C0 D0 50 18 20 00 \r\n\t00 00 00 00 \r\n"
        "Data: 4 bytes\r\n"
        "\t\r\n00000000 47 45 54 01                                     GET.\r\n"
        "\r\n\r\n-- end packet #1 --\r\n\r\n"
        "\r\n-- end transcript --\r\n";
    EXPECT_EQ(text, golden);
}

TEST_F(TranscriptTest, EmptyCaptureAndWrongByteOrder) {
    TranscriptError error = TranscriptError::kNone;
    EXPECT_EQ(TrafficTranscriptOf(FileHeader(), 2, &error),
              "\r\n-- begin transcript --\r\n\r\n\r\n-- end transcript --\r\n");
    EXPECT_EQ(error, TranscriptError::kNone);
    EXPECT_EQ(TrafficTranscriptOf(FileHeader(0xD4C3B2A1), 2, &error),
              "\r\n-- begin transcript --\r\n\r\n\r\n-- end transcript --\r\n");
    EXPECT_EQ(error, TranscriptError::kBadMagic);
    (void)TrafficTranscriptOf(Bytes(10, 0), 2, &error);
    EXPECT_EQ(error, TranscriptError::kShortFileHeader);
    (void)TrafficTranscriptOf(FileHeader(), 4, &error);
    EXPECT_EQ(error, TranscriptError::kMode);
    Bytes cut = FileHeader();
    AddRecord(cut, 1, 0, Frame(6, Tcp(0x10), {}));
    cut.resize(cut.size() - 3);
    (void)TrafficTranscriptOf(cut, 2, &error);
    EXPECT_EQ(error, TranscriptError::kShortPacket);
    Bytes cut_header = FileHeader();
    cut_header.insert(cut_header.end(), 7, 0);
    (void)TrafficTranscriptOf(cut_header, 2, &error);
    EXPECT_EQ(error, TranscriptError::kShortRecordHeader);
}

TEST_F(TranscriptTest, TwelveHourClock) {
    const struct {
        std::uint32_t seconds;
        const char* line;
    } cases[] = {
        {kNoonThirty, "[03/05/2004 12:30:00:0000 PM]"},
        {kNoonThirty + 35 * 60, "[03/05/2004 01:05:00:0000 PM]"},
        {kNoonThirty - 12 * 3600 - 20 * 60, "[03/05/2004 12:10:00:0000 AM]"},
        {kNoonThirty - 3600, "[03/05/2004 11:30:00:0000 AM]"},
    };
    for (const auto& c : cases) {
        Bytes capture = FileHeader();
        AddRecord(capture, c.seconds, 0, Frame(1, {}, {8, 0, 0, 0}));
        EXPECT_NE(TrafficTranscriptOf(capture, 2).find(c.line), std::string::npos) << c.line;
    }
}

TEST_F(TranscriptTest, ProtocolsFlagsAndPayloadForms) {
    Bytes capture = FileHeader();
    AddRecord(capture, kNoonThirty, 0, Frame(17, Udp(), {1, 2, 3, 4, 5, 6, 7, 8}));
    AddRecord(capture, kNoonThirty, 0, Frame(1, {}, {8, 0, 0xF7, 0xFF, 0, 0}));
    AddRecord(capture, kNoonThirty, 0, Frame(6, Tcp(0x10), {}));
    AddRecord(capture, kNoonThirty, 0, Frame(6, Tcp(0x00), Bytes(16, 'x')));
    const std::string text = TrafficTranscriptOf(capture, 1);
    EXPECT_NE(text.find("UDP Header: 8 bytes\r\n\tSource Port: 53\r\n\tDestination Port: 5000\r\n"
                        "\t00 35 13 88 00 10 00 00 \r\nData: 8 bytes"),
              std::string::npos);
    const std::size_t icmp = text.find("Protocol: ICMP");
    const std::size_t icmp_end = text.find("-- end packet #2 --");
    ASSERT_NE(icmp, std::string::npos);
    EXPECT_EQ(text.substr(icmp, icmp_end - icmp).find("Port"), std::string::npos);
    EXPECT_NE(text.find("Data: 6 bytes", icmp), std::string::npos);
    EXPECT_NE(text.find("\tCode: ACK \r\n"), std::string::npos);
    EXPECT_NE(text.find("\tCode: DATA \r\n"), std::string::npos);
    EXPECT_NE(text.find("78 78 xxxxxxxxxxxxxxxx\r\n00000010 \r\n"), std::string::npos);
    EXPECT_EQ(text.find("Sequence Number", text.find("UDP Header")),
              text.find("Sequence Number", text.find("end packet #2")));

    Bytes simple = FileHeader();
    AddRecord(simple, kNoonThirty, 0, Frame(6, Tcp(0x18), Bytes(81, 'a')));
    const std::string s = TrafficTranscriptOf(simple, 2);
    EXPECT_NE(s.find("Data: 81 bytes\r\n" + std::string(80, 'a') + "\r\na\r\n"), std::string::npos);
    EXPECT_EQ(s.find("MAC Header"), std::string::npos);
    EXPECT_EQ(s.find("Sequence"), std::string::npos);
}

TEST_F(TranscriptTest, LengthsAreClampedToTheCapturedBytes) {
    Bytes capture = FileHeader();
    // The IP header claims 1,200 bytes in all; 10 payload bytes were captured.
    AddRecord(capture, kNoonThirty, 0, Frame(17, Udp(), Bytes(10, 'p'), 1200));
    // A frame cut inside its IP header, which claims 60 bytes.
    Bytes cut = Frame(6, Tcp(0x02), {});
    cut[14] = 0x4F;
    cut.resize(20);
    AddRecord(capture, kNoonThirty, 0, cut);
    // A record larger than any packet: skipped with a marker, the next one still read.
    Bytes huge(70000, 0xEE);
    AddRecord(capture, kNoonThirty, 0, huge);
    AddRecord(capture, kNoonThirty, 0, Frame(1, {}, {8, 0}));
    TranscriptError error = TranscriptError::kMode;
    const std::string text = TrafficTranscriptOf(capture, 1, &error);
    EXPECT_EQ(error, TranscriptError::kNone);
    EXPECT_NE(text.find("Total Length: 1200 bytes"), std::string::npos);
    EXPECT_NE(text.find("Data: 10 bytes"), std::string::npos);
    EXPECT_NE(text.find("IP Header: 6 bytes"), std::string::npos);
    EXPECT_NE(text.find("Packet skipped: 70000 bytes captured"), std::string::npos);
    EXPECT_NE(text.find("-- end packet #4 --"), std::string::npos);
}

std::string RunCommand(const std::string& command) {
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST_F(TranscriptTest, AgreesWithTsharkPerPacket) {
    if (::access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark not installed";
    char dir_pattern[] = "/tmp/nfx_transcript_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_pattern), nullptr);
    const std::string dir = dir_pattern;
    Bytes capture = FileHeader();
    AddRecord(capture, kNoonThirty, 1000, Frame(6, Tcp(0x12), {'h', 'i'}));
    AddRecord(capture, kNoonThirty + 1, 2000, Frame(17, Udp(), {1, 2, 3, 4, 5, 6, 7, 8}));
    AddRecord(capture, kNoonThirty + 2, 3000, Frame(6, Tcp(0x11), {}));
    const std::string pcap = dir + "/c.pcap";
    std::ofstream(pcap, std::ios::binary)
        .write(reinterpret_cast<const char*>(capture.data()),
               static_cast<std::streamsize>(capture.size()));
    const std::string transcript_path = dir + "/t.txt";
    ASSERT_TRUE(BuildTrafficTranscript(pcap, transcript_path, 1));
    std::stringstream ours;
    ours << std::ifstream(transcript_path, std::ios::binary).rdbuf();
    const std::string text = ours.str();

    const std::string fields =
        RunCommand("/usr/bin/tshark -n -r " + pcap +
                   " -T fields -E separator=, -e ip.src -e ip.dst -e ip.len "
                   "-e tcp.srcport -e udp.srcport -e tcp.window_size_value 2>/dev/null");
    std::istringstream lines(fields);
    std::string line;
    std::size_t at = 0;
    int packets = 0;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) f.push_back(cell);
        f.resize(6);
        ++packets;
        const std::size_t end = text.find("-- end packet #" + std::to_string(packets), at);
        const std::string block = text.substr(at, end - at);
        EXPECT_NE(block.find("Source Address: " + f[0] + "\r\n"), std::string::npos) << line;
        EXPECT_NE(block.find("Destination Address: " + f[1] + "\r\n"), std::string::npos) << line;
        EXPECT_NE(block.find("Total Length: " + f[2] + " bytes"), std::string::npos) << line;
        const std::string port = !f[3].empty() ? f[3] : f[4];
        EXPECT_NE(block.find("Source Port: " + port + "\r\n"), std::string::npos) << line;
        if (!f[5].empty()) {
            EXPECT_NE(block.find("Window: " + f[5] + " bytes"), std::string::npos) << line;
        }
        at = end;
    }
    EXPECT_EQ(packets, 3);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(TranscriptTest, FileFormsOfTheResult) {
    EXPECT_TRUE(BuildTrafficTranscript("/nonexistent/capture.pcap", "/tmp/never-written.txt", 1));
    EXPECT_NE(::access("/tmp/never-written.txt", F_OK), 0);
    char dir_pattern[] = "/tmp/nfx_transcript_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_pattern), nullptr);
    const std::string pcap = std::string(dir_pattern) + "/c.pcap";
    const Bytes header = FileHeader();
    std::ofstream(pcap, std::ios::binary).write(reinterpret_cast<const char*>(header.data()), 24);
    EXPECT_FALSE(BuildTrafficTranscript(pcap, std::string(dir_pattern) + "/no/such/dir/t.txt", 1));
    std::system(("rm -rf '" + std::string(dir_pattern) + "'").c_str());
}

}  // namespace
}  // namespace nfx::console
