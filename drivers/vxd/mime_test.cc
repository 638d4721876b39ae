#include <gtest/gtest.h>

#include <string>

#include "drivers/vxd/host/testing/engine_fixture.h"

namespace nfx::vxd::testing {
namespace {

constexpr std::uint32_t kMime = 0x4000, kResponseSide = 0x1000, kAttachments = 0x40,
                        kPop3Client = 0x1, kPop3Server = 0x2, kImapClient = 0x4, kImapServer = 0x8,
                        kSmtpClient = 0x10, kSmtpServer = 0x20;

// A message part with an attachment named name (quoted) in a multipart body of boundary "b".
std::string Attachment(const std::string& name) {
    return "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: application/octet-stream; name=\"" +
           name + "\"\r\n\r\nMZ\r\n--b--\r\n";
}

std::string Disarmed(const std::string& name) {
    return "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: application/vnd.zt      ; name=\"" +
           name + "\"\r\n\r\nMZ\r\n--b--\r\n";
}

// A tracked connection 10.0.0.1:40000 -> 10.0.0.2:80 with a disarming rule on one side.
class MimeTest : public TrackingTest {
public:
    void SetUp() override {
        TrackingTest::SetUp();
        Handshake(1000, 5000);
    }
    void Disarm(std::uint8_t table) {
        Rule r;
        r.id = 40;
        r.table = table;
        r.kind = VXD_KIND_CONTENT;
        r.flags_a = kMime | (table == 0 ? kResponseSide : 0u);
        r.flags_b = kAttachments | (table == 1 ? kSmtpClient : 0u);
        ASSERT_EQ(Add(r), VXD_OK);
    }
    // A content rule without phrases in one table: it matches every segment, so its action runs.
    void Follow(std::uint8_t table, std::uint32_t flags_a, std::uint32_t flags_b,
                bool log = false) {
        Rule r;
        r.id = 50 + table;
        r.table = table;
        r.kind = VXD_KIND_CONTENT;
        r.flags_a = flags_a;
        r.flags_b = flags_b;
        if (log) {
            r.event_flags = VXD_EV_LOG_MATCH;
            r.ring = ring_;
        }
        ASSERT_EQ(Add(r), VXD_OK);
    }
    // A text field of the log record at index in the rule's ring.
    std::string LogText(std::uint32_t index, std::uint32_t field) {
        auto r = host_.ClientBuffer(ring_);
        return reinterpret_cast<const char*>(r.data() + VXD_RING_HEADER_SIZE +
                                             index * VXD_LOG_SIZE + field);
    }
    // Sends one segment of the given side; returns its payload as it passed.
    std::string Segment(bool server, const std::string& text) {
        Packet p;
        p.outbound = !server;
        p.seq = server ? server_ : client_;
        p.ack = server ? client_ : server_;
        p.tcp_flags = 0x18;
        p.payload.assign(text.begin(), text.end());
        (server ? server_ : client_) += static_cast<std::uint32_t>(text.size());
        Send(p);
        auto frames = host_.Take(server ? Side::kStack : Side::kWire);
        host_.delivered().clear();
        if (frames.size() != 1) return "<" + std::to_string(frames.size()) + " frames>";
        EXPECT_TRUE(ChecksumsValid(frames[0]));
        if (frames[0][14 + 20 + 13] & 0x04) return "<reset>";
        return Payload(frames[0]);
    }
    std::uint32_t client_ = 1001, server_ = 5001;
};

TEST_F(MimeTest, WebResponseAttachmentIsRenamed) {
    Disarm(0);
    EXPECT_EQ(Segment(false, "GET /f HTTP/1.1\r\nHost: x\r\n\r\n"),
              "GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(Segment(true,
                      "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; "
                      "filename=\"run.vbs\"\r\n\r\nMZ..."),
              "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; "
              "filename=\"run~vbs\"\r\n\r\nMZ...");
    // Body text that looks like a header is not one.
    EXPECT_EQ(Segment(true, "Content-Disposition: attachment; filename=a.exe\r\n"),
              "Content-Disposition: attachment; filename=a.exe\r\n");
}

TEST_F(MimeTest, MailPartsFoldedHeadersAndLinesAcrossSegments) {
    Disarm(1);
    EXPECT_EQ(Segment(false, "MAIL FROM:<a@x>\r\n"), "MAIL FROM:<a@x>\r\n");
    // Before DATA nothing is a message.
    EXPECT_EQ(Segment(false, "Content-Type: text/plain; name=\"x.exe\"\r\n"),
              "Content-Type: text/plain; name=\"x.exe\"\r\n");
    Segment(false, "DATA\r\n");
    Segment(false,
            "Subject: s\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"b1\"\r\n\r\n"
            "--b1\r\nContent-Type: multipart/alternative; boundary=b2\r\n\r\n--b2\r\n"
            "Content-Type: text/plain\r\n\r\nfilename=\"text.exe\"\r\n--b2--\r\n");
    // The second part's header comes in two segments: its name is disarmed where it passes.
    EXPECT_EQ(Segment(false, "--b1\r\nContent-Disposition: attachment;\r\n fil"),
              "--b1\r\nContent-Disposition: attachment;\r\n fil");
    EXPECT_EQ(Segment(false, "ename=tool.js\r\n\r\nalert(1)\r\n--b1--\r\n.\r\n"),
              "ename=tool~js\r\n\r\nalert(1)\r\n--b1--\r\n.\r\n");
    // After the end of the message, lines are commands again.
    EXPECT_EQ(Segment(false, "Content-Type: a/b; name=y.exe\r\n"),
              "Content-Type: a/b; name=y.exe\r\n");
}

TEST_F(MimeTest, ForwardedMessageAttachmentIsDisarmed) {
    Disarm(1);
    Segment(false, "DATA\r\n");
    // A message/rfc822 part has headers of its own: its multipart body is followed too.
    EXPECT_EQ(Segment(false,
                      "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
                      "Content-Type: message/rfc822\r\n\r\nSubject: fwd\r\n" +
                          Attachment("a.exe") + "--o--\r\n"),
              "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
              "Content-Type: message/rfc822\r\n\r\nSubject: fwd\r\n" +
                  Disarmed("a~exe") + "--o--\r\n");
}

TEST_F(MimeTest, NamesOfOtherTypesPass) {
    Disarm(1);
    Segment(false, "DATA\r\n");
    EXPECT_EQ(Segment(false, "Content-Type: application/pdf; name=\"paper.pdf\"\r\n\r\n"),
              "Content-Type: application/pdf; name=\"paper.pdf\"\r\n\r\n");
}

TEST_F(MimeTest, Pop3MessageAfterRetrAndItsPositiveReplyIsDisarmedUpToItsEndLine) {
    Follow(1, 0, kPop3Client);
    Follow(0, kMime, kPop3Server | kAttachments, /*log=*/true);
    // Before any RETR the server's lines are not a message.
    EXPECT_EQ(Segment(true, "+OK ready\r\n" + Attachment("a.exe")),
              "+OK ready\r\n" + Attachment("a.exe"));
    Segment(false, "RETR 1\r\n");
    // Reply and message in one segment.
    EXPECT_EQ(Segment(true, "+OK 120 octets\r\n" + Attachment("a.exe")),
              "+OK 120 octets\r\n" + Disarmed("a~exe"));
    ASSERT_EQ(LogCodes(), std::vector<std::uint8_t>{24});
    EXPECT_EQ(LogText(0, VXD_LOG_TEXT1), "a.exe");
    EXPECT_EQ(LogText(0, VXD_LOG_TEXT2), "/");
    EXPECT_EQ(LogText(0, VXD_LOG_TEXT3), "application/octet-stream");
    EXPECT_EQ(Segment(true, ".\r\n"), ".\r\n");
    // The message ended: what follows is not one, nor the answer to a refused RETR.
    EXPECT_EQ(Segment(true, Attachment("b.exe")), Attachment("b.exe"));
    Segment(false, "RETR 9\r\n");
    EXPECT_EQ(Segment(true, "-ERR no such message\r\n" + Attachment("c.exe")),
              "-ERR no such message\r\n" + Attachment("c.exe"));
    // A second message on the same connection, its reply in a segment of its own.
    Segment(false, "retr 2\r\n");
    Segment(true, "+OK\r\n");
    EXPECT_EQ(Segment(true, Attachment("d.exe") + ".\r\n"), Disarmed("d~exe") + ".\r\n");
}

TEST_F(MimeTest, ImapMessageAfterFetchIsDisarmedUntilTheNextCommand) {
    Follow(1, 0, kImapClient);
    Follow(0, kMime, kImapServer | kAttachments);
    const struct {
        const char* command;
        bool message;
    } cases[] = {
        {"A1 LOGIN user secret\r\n", false},
        {"A2 FETCH 1 BODY[]\r\n", true},
        {"A3 UID FETCH 1 BODY[]\r\n", true},  // "FETCH" 4 characters after the tag
        {"A4 LOGOUT\r\n", false},             // the next command ends the message
        {"A5 XUID FETCH 1\r\n", false},       // 5 characters after the tag
        {"A6 SEARCH FETCH\r\n", false},
        {"a7 uid fetch 2 (BODY.PEEK[])\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Segment(false, c.command);
        const std::string reply = "* 1 FETCH (BODY[] {120}\r\n" + Attachment("a.exe");
        const std::string passed = Segment(true, reply);
        EXPECT_EQ(passed, c.message ? "* 1 FETCH (BODY[] {120}\r\n" + Disarmed("a~exe") : reply);
    }
}

TEST_F(MimeTest, SmtpRefusedDataLeavesTheNextTransactionFollowed) {
    Disarm(1);
    Follow(0, 0, kSmtpServer);
    Segment(false, "DATA\r\n");
    Segment(true, "503 5.5.1 Error: need RCPT command\r\n");
    // The refused DATA did not start a message: the client's next lines are commands.
    EXPECT_EQ(Segment(false, Attachment("x.exe")), Attachment("x.exe"));
    Segment(false, "RCPT TO:<b@x>\r\n");
    Segment(true, "250 OK\r\n");
    Segment(false, "DATA\r\n");
    // A 2xx reply to an earlier pipelined command does not answer DATA.
    Segment(true, "250 OK\r\n");
    Segment(true, "354 End data with <CR><LF>.<CR><LF>\r\n");
    EXPECT_EQ(Segment(false, Attachment("a.exe")), Disarmed("a~exe"));
    EXPECT_EQ(Segment(false, ".\r\n"), ".\r\n");
    // A message refused at its end: the next lines are commands again.
    Segment(false, "DATA\r\n");
    Segment(true, "354 go ahead\r\n");
    EXPECT_EQ(Segment(false, Attachment("b.exe")), Disarmed("b~exe"));
    Segment(true, "552 5.3.4 Message size exceeds fixed limit\r\n");
    EXPECT_EQ(Segment(false, Attachment("c.exe")), Attachment("c.exe"));
    // Pipelined: one recipient refused, yet DATA is answered with 354 and the message follows.
    Segment(false, "MAIL FROM:<a@x>\r\nRCPT TO:<nobody@x>\r\nRCPT TO:<b@x>\r\nDATA\r\n");
    Segment(true, "250 OK\r\n550 5.1.1 No such user\r\n250 OK\r\n354 go ahead\r\n");
    EXPECT_EQ(Segment(false, Attachment("d.exe")), Disarmed("d~exe"));
}

TEST_F(MimeTest, MailWordsAreTestedOnlyInMessageBodiesOfListedTypes) {
    Follow(1, 0, kPop3Client);
    Rule block;
    block.id = 70;
    block.table = 0;
    block.kind = VXD_KIND_BLOCK;
    block.flags_a = kMime;
    block.flags_b = kPop3Server;
    block.keywords = Phrases({"forbidden fruit"});
    ASSERT_EQ(Add(block), VXD_OK);
    const std::string text = "the forbidden fruit is here\r\n";
    // Outside a message (the greeting) nothing is tested.
    EXPECT_EQ(Segment(true, "+OK " + text), "+OK " + text);
    Segment(false, "RETR 1\r\n");
    // Nor in headers, nor in a part whose type is not listed, nor in the multipart preamble.
    const std::string head = "+OK\r\nSubject: " + text +
                             "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + text + "--b\r\n";
    EXPECT_EQ(Segment(true, head), head);
    const std::string binary = "Content-Type: application/octet-stream\r\n\r\n" + text + "--b\r\n";
    EXPECT_EQ(Segment(true, binary), binary);
    // A part without a type is text/plain: its words are tested, across segments too.
    EXPECT_EQ(Segment(true, "\r\nthe forbid"), "\r\nthe forbid");
    EXPECT_EQ(Segment(true, "den fruit\r\n"), "<reset>");
}

TEST_F(MimeTest, AttachmentRecordOfAWebResponseNamesTheUrlAndThePartType) {
    Follow(0, kMime | kResponseSide, kAttachments, /*log=*/true);
    Rule request;  // reads the request line
    request.id = 60;
    request.kind = VXD_KIND_CONTENT;
    request.flags_a = 0x800 | 0x100000;
    request.keywords = Phrases({"nothing"});
    ASSERT_EQ(Add(request), VXD_OK);
    Segment(false, "GET /files/get.cgi HTTP/1.1\r\nHost: x\r\n\r\n");
    Segment(true,
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-msdownload; "
            "name=\"setup.exe\"\r\n\r\nMZ");
    ASSERT_EQ(LogCodes(), std::vector<std::uint8_t>{24});
    EXPECT_EQ(LogText(0, VXD_LOG_TEXT1), "setup.exe");
    EXPECT_EQ(LogText(0, VXD_LOG_TEXT2), "/files/get.cgi");
    EXPECT_EQ(LogText(0, VXD_LOG_TEXT3), "application/x-msdownload");
}

}  // namespace
}  // namespace nfx::vxd::testing
