// Attachment disarming on real captures: swaks sending a message with an .exe attachment to
// aiosmtpd, the attachment named in four header forms, and curl fetching such a message over POP3
// and IMAP from a small local server, replayed through vxdreplay; tshark checks the frames that
// come out and Python's email parser reads the message they carry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "drivers/vxd/host/pcap_io.h"
#include "drivers/vxd/host/testing/frames.h"

namespace nfx::vxd {
namespace {

// Each test writes a rule file, replays a capture and compares the mail before and after. Stream
// rebuilds one direction's bytes, an extractor for the protocol cuts the message out, and Read has
// Python describe it.
class MimeReplayTest : public ::testing::Test {
protected:
    // The process number keeps test processes that run at the same time out of each other's files.
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("vxdmime." + std::to_string(getpid()));
    void SetUp() override {
        // A skip leaves before the directory exists; TearDown still runs, and remove_all accepts a
        // missing path.
        if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
        std::filesystem::create_directories(dir_);
        // Prints one line for each attachment (name, type, number of content lines) and then the
        // plain text, which is the form the expected strings take.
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

    // The payload of the TCP segments of a capture to (at byte 36) or from (34) a port, in order.
    static std::string Stream(const std::string& capture, std::size_t port_at, int port) {
        std::string error;
        const auto frames = ReadCapture(capture, &error);
        std::string stream;
        // An unreadable capture counts as one without frames, so the caller's comparison fails on
        // an empty stream.
        for (const auto& f : frames.value_or(std::vector<CapturedFrame>{})) {
            const auto& b = f.bytes;
            // 54 bytes are the Ethernet, IPv4 and TCP headers at their shortest (14 + 20 + 20),
            // and protocol 6 is TCP. The fixed port offsets hold for an IPv4 header without
            // options. Port 2525 arrives as the bytes 9 and 221: 9 * 256 + 221.
            if (b.size() < 54 || b[23] != 6 || (b[port_at] << 8 | b[port_at + 1]) != port) continue;
            const std::size_t tcp = 14 + std::size_t(b[14] & 0x0F) * 4;
            // Both header lengths count 32-bit words. An IP length of 5 puts TCP at 14 + 20 = 34;
            // a TCP length of 8 then puts the data at 34 + 32 = 66.
            const std::size_t data = tcp + std::size_t(b[tcp + 12] >> 4) * 4;
            // The end comes from the IP total length, not the frame's size, because short Ethernet
            // frames are padded. A bare acknowledgement of 40 IP bytes ends at 54 even in a
            // 60-byte frame; its padding would otherwise enter the stream.
            const std::size_t end = 14 + std::size_t(b[16] << 8 | b[17]);
            // Appended in capture order without a look at sequence numbers, so a capture used here
            // must hold its segments in order and without repeats.
            stream.append(b.begin() + static_cast<long>(data), b.begin() + static_cast<long>(end));
        }
        return stream;
    }

    // The message the client sent: its SMTP stream between "DATA" and the end-of-data line.
    static std::string Message(const std::string& capture) {
        const std::string stream = Stream(capture, 36, 2525);
        const std::size_t start = stream.find("DATA\r\n");
        const std::size_t stop = stream.find("\r\n.\r\n");
        if (start == std::string::npos || stop == std::string::npos) return "";
        // Skips the six bytes of the command line and keeps the line break that ends the message's
        // last line. With start 100 and stop 500 it takes 396 bytes from 106.
        return stream.substr(start + 6, stop + 2 - start - 6);
    }

    std::string Read(const std::string& message) {
        const std::string file = (dir_ / "message.eml").string();
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // Python opens it.
        std::ofstream(file, std::ios::binary) << message;
        return testing::CommandOutput("/usr/bin/python3 " + (dir_ / "read.py").string() + " " +
                                      file);
    }
};

TEST_F(MimeReplayTest, ExeAttachmentsArriveDisarmedInEveryHeaderForm) {
    const std::string rules = (dir_ / "rules.txt").string();
    std::ofstream(rules) << "disarm out\n";
    // The dot of the name becomes a tilde in all four forms and the letters keep their case. The
    // type changes too, except in the extended form. The 60 content lines must survive in each.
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
        // The output names are reused from case to case. Stopping on a failed replay keeps the
        // checks below from reading the previous case's files.
        ASSERT_EQ(std::system((std::string(VXDREPLAY) + " " + input + " " + stack + " " + wire +
                               " " + rules + " --track >/dev/null")
                                  .c_str()),
                  0);
        const std::string body = "Here is the program you asked for.\n";
        // Shows that the capture itself carries the attachment under its original name, so the
        // difference found on the wire side comes from the replay.
        EXPECT_EQ(Read(Message(input)), c.original + body);
        EXPECT_EQ(Read(Message(wire)), c.disarmed + body);
        // Status 1 means a verified checksum, which is why verification is switched on explicitly.
        // The filter picks only bad or malformed frames, so empty output is the pass.
        EXPECT_EQ(testing::CommandOutput(
                      "tshark -r " + wire +
                      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -Y "
                      "'tcp.checksum.status!=1 || ip.checksum.status!=1 || _ws.malformed' "
                      "2>/dev/null"),
                  "");
        // The port is not one tshark takes for SMTP by itself, so the decoder is named. Joining
        // the lines with tr leaves the space after QUIT.
        EXPECT_EQ(testing::CommandOutput("tshark -r " + wire +
                                         " -d tcp.port==2525,smtp -Y smtp.req.command 2>/dev/null "
                                         "-T fields -e smtp.req.command | tr '\\n' ' '"),
                  "EHLO MAIL RCPT DATA QUIT ");
    }
}

// The message a POP3 server sent after "+OK": up to the line ".", its dot-stuffing undone.
std::string Pop3Message(const std::string& stream) {
    // The announced size is part of the search, so the message is found after the replay only if
    // the server's reply still says 2808.
    const std::size_t reply = stream.find("+OK 2808 octets\r\n");
    if (reply == std::string::npos) return "";
    const std::size_t stop = stream.find("\r\n.\r\n", reply);
    if (stop == std::string::npos) return "";
    std::string message;
    std::size_t at = reply + 17;
    // stop is at the line break that ends the last line, so stop + 2 is where the lone "." begins.
    // The loop copies the last line whole and ends before the dot.
    while (at < stop + 2) {
        const std::size_t end = stream.find("\r\n", at) + 2;
        // A leading dot is dropped and the length shortened by one to match: "..x\r\n" at 100 ends
        // at 105, so four bytes from 101 give ".x\r\n".
        message += stream.substr(stream[at] == '.' ? at + 1 : at, end - at - (stream[at] == '.'));
        at = end;
    }
    return message;
}

// The literal of an IMAP FETCH response: "{N}\r\n" and N bytes.
std::string ImapMessage(const std::string& stream) {
    const std::size_t fetch = stream.find("* 1 FETCH (UID 1 BODY[] {");
    if (fetch == std::string::npos) return "";
    const std::size_t open = stream.find('{', fetch);
    // stoul stops at the closing brace, so "{12}" yields 12.
    const std::size_t size = std::stoul(stream.substr(open + 1));
    const std::size_t start = stream.find("}\r\n", open) + 3;
    // Cut by the announced count alone, with no search for an end. If the replay changed the
    // message's length but not this number, the text read would be cut short or run into the rest
    // of the response.
    return stream.substr(start, size);
}

TEST_F(MimeReplayTest, Pop3AndImapFetchesArriveDisarmed) {
    const struct {
        const char* capture;
        const char* rule;
        int port;
        const char* dissector;
        const char* commands;  // tshark's options that print the client's commands
        const char* expected_commands;
        // Each protocol frames its message differently, so each case brings its own extractor and
        // the loop stays common.
        std::string (*message)(const std::string&);
    } cases[] = {
        {"pop3_fetch", "disarm in mail pop3 port 1110\n", 1110, "pop",
         "-Y pop.request.command -T fields -e pop.request.command", "CAPA USER PASS RETR QUIT ",
         Pop3Message},
        {"imap_fetch", "disarm in mail imap port 1143\n", 1143, "imap",
         "-Y imap.request -T fields -e imap.request",
         "A001 CAPABILITY A002 LOGIN bob secret A003 SELECT INBOX A004 UID FETCH 1 BODY[] "
         "A005 LOGOUT ",
         ImapMessage},
    };
    const std::string body = "Here is the program you asked for.\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capture);
        const std::string rules = (dir_ / "rules.txt").string();
        std::ofstream(rules) << c.rule;
        const std::string input = std::string(VXD_TESTDATA) + "/" + c.capture + ".pcap";
        const std::string stack = (dir_ / "stack.pcap").string();
        const std::string wire = (dir_ / "wire.pcap").string();
        ASSERT_EQ(std::system((std::string(VXDREPLAY) + " " + input + " " + stack + " " + wire +
                               " " + rules + " --track >/dev/null")
                                  .c_str()),
                  0);
        // Offset 34 selects the source port: fetched mail travels from the server, unlike the SMTP
        // test's, which goes to it.
        EXPECT_EQ(Read(c.message(Stream(input, 34, c.port))),
                  "setup.exe application/octet-stream 60\n" + body);
        // Incoming mail leaves the replay on the stack side, so the disarmed copy is looked for
        // there.
        EXPECT_EQ(Read(c.message(Stream(stack, 34, c.port))),
                  "setup~exe application/vnd.zt 60\n" + body);
        for (const std::string& out : {stack, wire}) {
            EXPECT_EQ(testing::CommandOutput(
                          "tshark -r " + out +
                          " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -Y "
                          "'tcp.checksum.status!=1 || ip.checksum.status!=1 || _ws.malformed' "
                          "2>/dev/null"),
                      "");
        }
        // Every frame came through, and the client's commands still read as the protocol's.
        std::string error;
        const auto frames = [&](const std::string& file) {
            return ReadCapture(file, &error).value_or(std::vector<CapturedFrame>{}).size();
        };
        // The two outputs together must hold as many frames as the input. A file that cannot be
        // read counts as 0.
        EXPECT_EQ(frames(stack) + frames(wire), frames(input));
        // The client's commands leave toward the server, hence the wire file.
        EXPECT_EQ(testing::CommandOutput(
                      "tshark -r " + wire + " -d tcp.port==" + std::to_string(c.port) + "," +
                      c.dissector + " " + c.commands + " 2>/dev/null | tr '\\n' ' '"),
                  c.expected_commands);
    }
}

}  // namespace
}  // namespace nfx::vxd
