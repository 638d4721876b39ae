// The DNS part of the engine on a real capture: dig against dnsmasq (A, CNAME and a refused
// query), then curl fetching a page by host name, replayed through vxdreplay and read by tshark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "drivers/vxd/host/testing/frames.h"

namespace nfx::vxd {
namespace {

const std::string kCapture = std::string(VXD_TESTDATA) + "/dns_http.pcap";

class DnsReplayTest : public ::testing::Test {
protected:
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("vxddns." + std::to_string(getpid()));
    std::string stack_ = (dir_ / "stack.pcap").string();
    std::string wire_ = (dir_ / "wire.pcap").string();
    void SetUp() override {
        if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void Replay(const std::string& rules) {
        const std::string file = (dir_ / "rules.txt").string();
        std::ofstream(file) << rules;
        ASSERT_EQ(std::system((std::string(VXDREPLAY) + " " + kCapture + " " + stack_ + " " +
                               wire_ + " " + file + " --track >/dev/null")
                                  .c_str()),
                  0);
    }
    static std::string Tshark(const std::string& file, const std::string& args) {
        return testing::CommandOutput("tshark -r " + file +
                                      " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE "
                                      "-o tcp.check_checksum:TRUE " +
                                      args + " 2>/dev/null");
    }
};

TEST_F(DnsReplayTest, AnswersReachTheClientWithTheNameLifetime) {
    Replay("");
    // dnsmasq answered with a day; the engine's default lifetime is 12 hours.
    EXPECT_EQ(Tshark(kCapture,
                     "-Y 'dns.flags.response==1 && dns.count.answers>0' -T fields "
                     "-e dns.resp.ttl"),
              "86400\n86400,86400\n86400\n");
    EXPECT_EQ(Tshark(stack_,
                     "-Y 'dns.flags.response==1 && dns.count.answers>0' -T fields "
                     "-e dns.resp.ttl -e udp.checksum.status -e ip.checksum.status"),
              "43200\t1\t1\n43200,43200\t1\t1\n43200\t1\t1\n");
    EXPECT_EQ(Tshark(stack_,
                     "-Y '_ws.malformed || _ws.expert.severity >= error' -T fields "
                     "-e frame.number"),
              "");
}

TEST_F(DnsReplayTest, HostNameRuleBlocksThePageFetchedByName) {
    Replay("block out name example.test\n");
    // The SYN passes (a name learnt from an address holds on established connections); the
    // request does not reach the server, and the client gets a reset from port 8080 before any
    // of the page (which the replayed capture goes on to deliver, as a real server would not).
    EXPECT_EQ(Tshark(wire_, "-Y http.request -T fields -e http.request.uri"), "");
    EXPECT_EQ(Tshark(wire_, "-Y 'tcp.flags.syn==1' -T fields -e tcp.dstport"), "8080\n");
    const std::string resets =
        Tshark(stack_, "-Y 'tcp.flags.reset==1' -T fields -e tcp.srcport -e tcp.checksum.status");
    EXPECT_NE(resets.find("8080\t1"), std::string::npos) << resets;
    const std::string from_server =
        Tshark(stack_, "-Y 'tcp.srcport==8080' -T fields -e tcp.flags.reset -e tcp.len");
    EXPECT_EQ(from_server.substr(0, from_server.find('\n', from_server.find('\n') + 1) + 1),
              "0\t0\n1\t0\n")
        << "SYN-ACK, then the reset";
}

TEST_F(DnsReplayTest, OtherNamesLeaveThePageAlone) {
    Replay("block out name example.org\n");
    EXPECT_EQ(Tshark(wire_, "-Y http.request -T fields -e http.request.uri"), "/page.html\n");
    EXPECT_EQ(Tshark(stack_, "-Y http.response -T fields -e http.response.code"), "200\n");
}

}  // namespace
}  // namespace nfx::vxd
