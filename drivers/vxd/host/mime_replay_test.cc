// Attachment disarming on real captures: swaks sending a message with an .exe attachment to
// aiosmtpd, the attachment named in four header forms, replayed through vxdreplay; tshark checks
// the frames that reach the server and Python's email parser reads the message they carry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "drivers/vxd/host/pcap_io.h"
#include "drivers/vxd/host/testing/frames.h"

namespace nfx::vxd {
namespace {

class MimeReplayTest : public ::testing::Test {
protected:
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("vxdmime." + std::to_string(getpid()));
    void SetUp() override {
        if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "read.py")
            << "import sys, email, email.policy\n"
               "msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(),\n"
               "                               policy=email.policy.default)\n"
               "for part in msg.iter_attachments():\n"
               "    print(part.get_filename(), part.get_content_type(),\n"
               "          len(part.get_content().splitlines()))\n"
               "print(msg.get_body(('plain',)).get_content().strip())\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The message the client sent: its SMTP stream between "DATA" and the end-of-data line.
    static std::string Message(const std::string& capture) {
        std::string error;
        const auto frames = ReadCapture(capture, &error);
        std::string stream;
        for (const auto& f : frames.value_or(std::vector<CapturedFrame>{})) {
            const auto& b = f.bytes;
            if (b.size() < 54 || b[23] != 6 || (b[36] << 8 | b[37]) != 2525) continue;
            const std::size_t tcp = 14 + std::size_t(b[14] & 0x0F) * 4;
            const std::size_t data = tcp + std::size_t(b[tcp + 12] >> 4) * 4;
            const std::size_t end = 14 + std::size_t(b[16] << 8 | b[17]);
            stream.append(b.begin() + static_cast<long>(data), b.begin() + static_cast<long>(end));
        }
        const std::size_t start = stream.find("DATA\r\n");
        const std::size_t stop = stream.find("\r\n.\r\n");
        if (start == std::string::npos || stop == std::string::npos) return "";
        return stream.substr(start + 6, stop + 2 - start - 6);
    }

    std::string Read(const std::string& message) {
        const std::string file = (dir_ / "message.eml").string();
        std::ofstream(file, std::ios::binary) << message;
        return testing::CommandOutput("python3 " + (dir_ / "read.py").string() + " " + file);
    }
};

TEST_F(MimeReplayTest, ExeAttachmentsArriveDisarmedInEveryHeaderForm) {
    const std::string rules = (dir_ / "rules.txt").string();
    std::ofstream(rules) << "disarm out\n";
    const struct {
        const char* form;
        const char* original;
        const char* disarmed;
    } cases[] = {
        {"quoted", "setup.exe application/octet-stream 60\n", "setup~exe application/vnd.zt 60\n"},
        {"unquoted", "setup.exe application/octet-stream 60\n",
         "setup~exe application/vnd.zt 60\n"},
        {"upper", "SETUP.EXE application/octet-stream 60\n", "SETUP~EXE application/vnd.zt 60\n"},
        {"extended", "setup.exe application/octet-stream 60\n",
         "setup~exe application/octet-stream 60\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        const std::string input = std::string(VXD_TESTDATA) + "/smtp_" + c.form + ".pcap";
        const std::string stack = (dir_ / "stack.pcap").string();
        const std::string wire = (dir_ / "wire.pcap").string();
        ASSERT_EQ(std::system((std::string(VXDREPLAY) + " " + input + " " + stack + " " + wire +
                               " " + rules + " --track >/dev/null")
                                  .c_str()),
                  0);
        const std::string body = "Here is the program you asked for.\n";
        EXPECT_EQ(Read(Message(input)), c.original + body);
        EXPECT_EQ(Read(Message(wire)), c.disarmed + body);
        EXPECT_EQ(testing::CommandOutput(
                      "tshark -r " + wire +
                      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -Y "
                      "'tcp.checksum.status!=1 || ip.checksum.status!=1 || _ws.malformed' "
                      "2>/dev/null"),
                  "");
        EXPECT_EQ(testing::CommandOutput("tshark -r " + wire +
                                         " -d tcp.port==2525,smtp -Y smtp.req.command 2>/dev/null "
                                         "-T fields -e smtp.req.command | tr '\\n' ' '"),
                  "EHLO MAIL RCPT DATA QUIT ");
    }
}

}  // namespace
}  // namespace nfx::vxd
