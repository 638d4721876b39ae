#include "drivers/vxd/host/replay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "drivers/vxd/vxd_ndis.h"
#include "platform/base/clock.h"

namespace nfx::vxd {
namespace {

const std::string kCapture = std::string(VXD_TESTDATA) + "/curl_http.pcap";

std::vector<CapturedFrame> Load() {
    std::string error;
    auto frames = ReadCapture(kCapture, &error);
    EXPECT_TRUE(frames.has_value()) << error;
    return frames.value_or(std::vector<CapturedFrame>{});
}

bool IsClient(const CapturedFrame& f) { return f.bytes[11] == 0x01; }  // 02:00:00:00:00:01

class ReplayTest : public ::testing::Test {
protected:
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("vxdreplay." + std::to_string(getpid()));
    void SetUp() override { std::filesystem::create_directories(dir_); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(ReplayTest, EmptyTablesPassEveryFrameUnchanged) {
    const auto input = Load();
    ASSERT_EQ(input.size(), 12u);
    const std::string stack = (dir_ / "stack.pcap").string();
    const std::string wire = (dir_ / "wire.pcap").string();
    ASSERT_EQ(std::system((std::string(VXDREPLAY) + " " + kCapture + " " + stack + " " + wire +
                           " --track >/dev/null")
                              .c_str()),
              0);
    std::string error;
    const auto to_stack = ReadCapture(stack, &error);
    const auto to_wire = ReadCapture(wire, &error);
    ASSERT_TRUE(to_stack && to_wire) << error;
    std::vector<CapturedFrame> client, server;
    for (const auto& f : input) (IsClient(f) ? client : server).push_back(f);
    ASSERT_EQ(to_wire->size(), client.size());
    ASSERT_EQ(to_stack->size(), server.size());
    for (std::size_t i = 0; i < client.size(); ++i) {
        EXPECT_EQ((*to_wire)[i].bytes, client[i].bytes) << i;
        EXPECT_EQ((*to_wire)[i].seconds, client[i].seconds);
        EXPECT_EQ((*to_wire)[i].microseconds, client[i].microseconds);
    }
    for (std::size_t i = 0; i < server.size(); ++i)
        EXPECT_EQ((*to_stack)[i].bytes, server[i].bytes);
}

// A rules argument that cannot be read ends the replay with an error: it never runs without them.
TEST_F(ReplayTest, AFolderAsTheRuleFileIsRefused) {
    const std::string stack = (dir_ / "stack.pcap").string();
    const std::string wire = (dir_ / "wire.pcap").string();
    EXPECT_EQ(testing::CommandOutput(std::string(VXDREPLAY) + " " + kCapture + " " + stack + " " +
                                     wire + " " + dir_.string() + " 2>&1; echo $?"),
              "vxdreplay: cannot read " + dir_.string() + ": it is a folder\n1\n");
}

TEST_F(ReplayTest, BlockingTheServerGivesTheClientResetsThatTsharkAccepts) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark missing";
    const std::string rules = (dir_ / "rules.txt").string();
    std::ofstream(rules) << "# the web server\nblock out host 10.77.1.2 port 8080\n";
    const std::string stack = (dir_ / "stack.pcap").string();
    const std::string wire = (dir_ / "wire.pcap").string();
    ASSERT_EQ(std::system((std::string(VXDREPLAY) + " " + kCapture + " " + stack + " " + wire +
                           " " + rules + " >/dev/null")
                              .c_str()),
              0);
    const std::string fields =
        " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -T fields -e tcp.flags.reset "
        "-e ip.checksum.status -e tcp.checksum.status -e tcp.srcport 2>/dev/null";
    const std::string client_side = testing::CommandOutput("tshark -r " + stack + fields);
    // The client sees one reset for its SYN (nothing else of it left the host) and a reset for
    // each later segment it sent; every one carries good checksums.
    std::istringstream lines(client_side);
    std::string line;
    int resets = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("1\t", 0) != 0 && line.rfind("True\t", 0) != 0) continue;
        ++resets;
        EXPECT_NE(line.find("\t1\t1\t8080"), std::string::npos) << line;
    }
    EXPECT_GE(resets, 1);
    EXPECT_EQ(testing::CommandOutput("tshark -r " + wire + " -Y 'tcp.flags.syn==1' 2>/dev/null"),
              "");
}

// A Token Ring capture replays through an adapter of that medium: the blocked segment draws
// resets that tshark reads as Token Ring frames with good checksums.
TEST_F(ReplayTest, TokenRingCapturesReplayAndTheirResetsAreTokenRingFrames) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark missing";
    testing::Packet data;
    data.tcp_flags = 0x18;
    data.ack = 5000;
    data.payload = {'G', 'E', 'T'};
    const Frame ethernet = testing::Build(data);
    Frame token_ring = {0x10, 0x40};
    token_ring.insert(token_ring.end(), testing::kRemoteMac, testing::kRemoteMac + 6);
    token_ring.insert(token_ring.end(), testing::kLocalMac, testing::kLocalMac + 6);
    const std::uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    token_ring.insert(token_ring.end(), snap, snap + 8);
    token_ring.insert(token_ring.end(), ethernet.begin() + 14, ethernet.end());
    const std::string input = (dir_ / "token_ring.pcap").string();
    std::string error;
    ASSERT_TRUE(WriteCapture(input, {{1'078'488'000, 0, token_ring}}, VXD_MEDIUM_802_5, &error));
    std::uint32_t medium = 0;
    ASSERT_TRUE(ReadCapture(input, &medium, &error).has_value()) << error;
    EXPECT_EQ(medium, VXD_MEDIUM_802_5);
    EXPECT_FALSE(ReadCapture(input, &error).has_value()) << "the Ethernet reader refuses it";

    const std::string rules = (dir_ / "rules.txt").string();
    std::ofstream(rules) << "block out port 80\n";
    const std::string stack = (dir_ / "stack.pcap").string();
    const std::string wire = (dir_ / "wire.pcap").string();
    ASSERT_EQ(std::system((std::string(VXDREPLAY) + " " + input + " " + stack + " " + wire + " " +
                           rules + " >/dev/null")
                              .c_str()),
              0);
    const std::string fields =
        " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -T fields -e tr.dst -e ip.dst "
        "-e tcp.flags.reset -e ip.checksum.status -e tcp.checksum.status 2>/dev/null";
    EXPECT_EQ(testing::CommandOutput("tshark -r " + stack + fields),
              "02:00:00:00:00:01\t10.0.0.1\t1\t1\t1\n");  // 1: good checksum
    EXPECT_EQ(testing::CommandOutput("tshark -r " + wire + fields),
              "02:00:00:00:00:02\t10.0.0.2\t1\t1\t1\n");
}

TEST(VxdReplay, RuleFileErrorsNameTheLine) {
    std::vector<std::vector<std::uint8_t>> records;
    std::string error;
    EXPECT_TRUE(ParseRuleFile("block in proto 17 port 53\nallow out\n", &records, &error));
    EXPECT_EQ(records.size(), 2u);
    EXPECT_FALSE(ParseRuleFile("allow out\nblock sideways\n", &records, &error));
    EXPECT_NE(error.find("line 2"), std::string::npos);
    EXPECT_FALSE(ParseRuleFile("block out port 9-2\n", &records, &error));
    // Mail disarming: a companion rule in the other table follows the commands or replies.
    records.clear();
    EXPECT_TRUE(
        ParseRuleFile("disarm in mail pop3 port 110\ndisarm out\ndisarm in\n", &records, &error));
    EXPECT_EQ(records.size(), 5u);
    EXPECT_FALSE(ParseRuleFile("disarm out mail pop3\n", &records, &error));
    EXPECT_FALSE(ParseRuleFile("disarm in mail smtp\n", &records, &error));
    EXPECT_FALSE(ParseRuleFile("block in mail pop3\n", &records, &error));
}

// A rule holds 32 port ranges, 16 address ranges and 65,535 bytes of phrases: a line asking for
// more is refused, never written past the record's fields.
TEST(VxdReplay, RuleFileLinesBeyondTheRecordsRoomAreRefused) {
    auto repeat = [](const std::string& words, int n) {
        std::string line;
        for (int i = 0; i < n; ++i) line += words;
        return line + "\n";
    };
    const std::string long_phrase = " phrase " + std::string(40000, 'x');
    const struct {
        std::string line;
        bool accepted;
    } cases[] = {
        {"block out" + repeat(" port 80", 32), true},
        {"block out" + repeat(" port 80", 33), false},
        {"block out" + repeat(" port 80", 400), false},
        {"block in" + repeat(" host 10.0.0.1", 16), true},
        {"block in" + repeat(" host 10.0.0.1", 17), false},
        {"erase in" + long_phrase + "\n", true},
        {"erase in" + long_phrase + long_phrase + "\n", false},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<std::uint8_t>> records;
        std::string error;
        EXPECT_EQ(ParseRuleFile(c.line, &records, &error), c.accepted) << c.line.substr(0, 40);
        EXPECT_EQ(records.size(), c.accepted ? 1u : 0u);
    }
}

TEST(VxdConnectionTracking, FollowsARealTcpConversationToItsClose) {
    const auto input = Load();
    ASSERT_FALSE(input.empty());
    platform::ManualClock clock(input[0].seconds);
    platform::SetClock(&clock);
    {
        Host host;
        AdapterConfig adapter;
        std::memcpy(adapter.mac, input[0].bytes.data() + 6, 6);
        host.AddAdapter(adapter);
        ASSERT_TRUE(host.Start());
        const std::uint32_t buffer =
            host.CreateClientBuffer(VXD_CONNBUF_HEADER_SIZE + 2 * 8 * VXD_VIEW_SIZE);
        host.ClientBuffer(buffer)[VXD_CONNBUF_CAPACITY] = 8;
        ASSERT_EQ(VxdConn_Attach(0, buffer, 1, 1), VXD_OK);
        ASSERT_EQ(VxdConn_SetTracking(0, 1, 1, 1), VXD_OK);
        ASSERT_EQ(VxdAdapter_SetInspectionMode(0, 1), VXD_OK);
        std::uint64_t sent = 0, received = 0;
        std::vector<std::uint8_t> states;
        std::vector<std::uint8_t> out(8 * VXD_SNAPSHOT_SLOT);
        for (const auto& f : input) {
            if (IsClient(f)) {
                host.FromStack(0, f.bytes);
                sent += f.bytes.size();
            } else {
                host.FromWire(0, f.bytes);
                received += f.bytes.size();
            }
            ASSERT_EQ(VxdConn_Read(0, 1, 1, out.data(), static_cast<std::uint32_t>(out.size())),
                      out.size());
            states.push_back(out[VXD_VIEW_TCP_STATE]);
        }
        EXPECT_EQ(host.Take(Side::kWire).size() + host.Take(Side::kStack).size(), input.size())
            << "an answered conversation is not unsolicited";
        EXPECT_EQ(states.front(), 2) << "SYN sent";
        EXPECT_EQ(states[2], 9) << "established after the handshake";
        EXPECT_EQ(states.back(), 10) << "closed after both FINs";
        std::uint64_t view_sent = 0, view_received = 0;
        std::memcpy(&view_sent, &out[VXD_VIEW_SENT], 8);
        std::memcpy(&view_received, &out[VXD_VIEW_RECEIVED], 8);
        EXPECT_EQ(view_sent, sent);
        EXPECT_EQ(view_received, received);
        EXPECT_EQ(out[VXD_VIEW_PORT_B], 8080 & 0xFF);
    }
    platform::SetClock(nullptr);
}

}  // namespace
}  // namespace nfx::vxd
