#include <gtest/gtest.h>

#include <string>

#include "drivers/vxd/host/testing/engine_fixture.h"

namespace nfx::vxd::testing {
namespace {

constexpr std::uint32_t kMime = 0x4000, kResponseSide = 0x1000, kAttachments = 0x40,
                        kSmtpClient = 0x10;

std::string Payload(const Frame& f) { return std::string(f.begin() + 54, f.end()); }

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

TEST_F(MimeTest, NamesOfOtherTypesPass) {
    Disarm(1);
    Segment(false, "DATA\r\n");
    EXPECT_EQ(Segment(false, "Content-Type: application/pdf; name=\"paper.pdf\"\r\n\r\n"),
              "Content-Type: application/pdf; name=\"paper.pdf\"\r\n\r\n");
}

}  // namespace
}  // namespace nfx::vxd::testing
