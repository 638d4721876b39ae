// The content tests on real captures: curl fetching a page from python3's http.server and posting
// a form to it, replayed through vxdreplay; tshark reads the outputs and python's html.parser the
// page the client received.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "drivers/vxd/host/pcap_io.h"
#include "drivers/vxd/host/testing/frames.h"

namespace nfx::vxd {
namespace {

const std::string kPage = std::string(VXD_TESTDATA) + "/http_page.pcap";
const std::string kForm = std::string(VXD_TESTDATA) + "/http_form.pcap";
const std::string kActive = std::string(VXD_TESTDATA) + "/http_active.pcap";

// Reads the body of an HTTP response with html.parser: the start tags with their attribute
// names, and whether each given text is in the page's text.
const char kReadPage[] =
    "import sys, html.parser\n"
    "body = open(sys.argv[1], 'rb').read().split(b'\\r\\n\\r\\n', 1)[1].decode()\n"
    "class P(html.parser.HTMLParser):\n"
    "    tags = []; text = ''\n"
    "    def handle_starttag(self, tag, attrs):\n"
    "        self.tags.append(tag + '(' + ','.join(a for a, _ in attrs) + ')')\n"
    "    def handle_data(self, data): self.text += data\n"
    "p = P(); p.feed(body); p.close()\n"
    "print(len(p.tags), ' '.join(t for t in p.tags\n"
    "                            if t.split('(')[0] in ('object', 'param', 'embed', 'applet')))\n"
    "print(' '.join(str(int(t in p.text)) for t in sys.argv[2:]))\n";

class ContentReplayTest : public ::testing::Test {
protected:
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("vxdcontent." + std::to_string(getpid()));
    std::string stack_ = (dir_ / "stack.pcap").string();
    std::string wire_ = (dir_ / "wire.pcap").string();
    void SetUp() override {
        if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void Replay(const std::string& capture, const std::string& rules) {
        const std::string file = (dir_ / "rules.txt").string();
        std::ofstream(file) << rules;
        ASSERT_EQ(std::system((std::string(VXDREPLAY) + " " + capture + " " + stack_ + " " + wire_ +
                               " " + file + " --track >/dev/null")
                                  .c_str()),
                  0);
    }
    static std::string Tshark(const std::string& file, const std::string& args) {
        return testing::CommandOutput("tshark -r " + file +
                                      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE " +
                                      args + " 2>/dev/null");
    }
    // The TCP payload the server sent, in order, as the client's side received it.
    std::string ServerBytes(const std::string& capture) {
        std::string error;
        const auto frames = ReadCapture(capture, &error);
        std::string bytes;
        for (const auto& f : frames.value_or(std::vector<CapturedFrame>{})) {
            const auto& b = f.bytes;
            if (b.size() < 54 || b[23] != 6 || (b[34] << 8 | b[35]) != 8080) continue;
            const std::size_t tcp = 14 + std::size_t(b[14] & 0x0F) * 4;
            const std::size_t data = tcp + std::size_t(b[tcp + 12] >> 4) * 4;
            const std::size_t end = 14 + std::size_t(b[16] << 8 | b[17]);
            bytes.append(b.begin() + static_cast<long>(data), b.begin() + static_cast<long>(end));
        }
        return bytes;
    }
};

TEST_F(ContentReplayTest, APageWithABlockedPhraseIsAnsweredWithAReset) {
    Replay(kPage, "block in phrase forbidden+fruit\n");
    // The client's side: the response headers, then the reset, before any segment carrying the
    // phrase; every frame with good checksums.
    const std::string from_server =
        Tshark(stack_,
               "-Y 'tcp.srcport==8080 && tcp.len>0 || tcp.flags.reset==1' -T fields "
               "-e tcp.flags.reset -e tcp.checksum.status -e tcp.len");
    EXPECT_EQ(from_server.substr(0, 14), "0\t1\t187\n1\t1\t0\n") << from_server;
    EXPECT_EQ(Tshark(stack_,
                     "-Y 'tcp.checksum.status!=1 || ip.checksum.status!=1' -T fields "
                     "-e frame.number"),
              "");
    // The server's side gets its reset too.
    EXPECT_NE(Tshark(wire_, "-Y 'tcp.flags.reset==1' -T fields -e tcp.dstport").find("8080"),
              std::string::npos);
}

TEST_F(ContentReplayTest, ErasedWordsLeaveAPageThatStillParses) {
    Replay(kPage, "erase in phrase forbidden+fruit\n");
    EXPECT_EQ(Tshark(stack_,
                     "-Y 'tcp.checksum.status!=1 || ip.checksum.status!=1' -T fields "
                     "-e frame.number"),
              "");
    const std::string before = ServerBytes(kPage);
    const std::string after = ServerBytes(stack_);
    ASSERT_EQ(after.size(), before.size());
    const std::string page = (dir_ / "page.http").string();
    std::ofstream(page, std::ios::binary) << after;
    // html.parser reads the body: the same elements as the page served, the phrase erased.
    const std::string script =
        "import sys, html.parser\n"
        "body = open(sys.argv[1], 'rb').read().split(b'\\r\\n\\r\\n', 1)[1].decode()\n"
        "class P(html.parser.HTMLParser):\n"
        "    tags = 0; text = ''\n"
        "    def handle_starttag(self, tag, attrs): self.tags += 1\n"
        "    def handle_data(self, data): self.text += data\n"
        "p = P(); p.feed(body); p.close()\n"
        "print(p.tags, p.text.count('********* *****'), 'forbidden' in p.text.lower())\n";
    std::ofstream(dir_ / "read.py") << script;
    const std::string original = (dir_ / "page.orig").string();
    std::ofstream(original, std::ios::binary) << before;
    const std::string python = "/usr/bin/python3 " + (dir_ / "read.py").string() + " ";
    EXPECT_EQ(testing::CommandOutput(python + original), "52 0 True\n");
    EXPECT_EQ(testing::CommandOutput(python + page), "52 2 False\n");
}

TEST_F(ContentReplayTest, AFormPostWithABlockedWordDoesNotReachTheServer) {
    Replay(kForm, "block out phrase forbidden\n");
    EXPECT_EQ(Tshark(wire_, "-Y http.request -T fields -e http.request.method"), "");
    EXPECT_NE(Tshark(wire_, "-Y 'tcp.flags.reset==1' -T fields -e tcp.dstport").find("8080"),
              std::string::npos);
    EXPECT_NE(Tshark(stack_, "-Y 'tcp.flags.reset==1' -T fields -e tcp.srcport").find("8080"),
              std::string::npos);
}

TEST_F(ContentReplayTest, APicsLabelOverTheLimitBlocksThePage) {
    // The page's label rates v 3: a limit of 2 refuses the segment that carries it.
    Replay(kPage, "block in rating v=2\n");
    const std::string from_server =
        Tshark(stack_,
               "-Y 'tcp.srcport==8080 && tcp.len>0 || tcp.flags.reset==1' -T fields "
               "-e tcp.flags.reset -e tcp.checksum.status -e tcp.len");
    EXPECT_EQ(from_server.substr(0, 14), "0\t1\t187\n1\t1\t0\n") << from_server;
    // The head never reaches the client (later segments meet a connection already reset).
    EXPECT_EQ(ServerBytes(stack_).find("PICS-Label"), std::string::npos);
    EXPECT_NE(ServerBytes(kPage).find("PICS-Label"), std::string::npos);
    EXPECT_NE(Tshark(wire_, "-Y 'tcp.flags.reset==1' -T fields -e tcp.dstport").find("8080"),
              std::string::npos);
    // A limit of 4 lets the whole page through unchanged.
    Replay(kPage, "block in rating v=4\n");
    EXPECT_EQ(ServerBytes(stack_), ServerBytes(kPage));
    EXPECT_EQ(Tshark(stack_, "-Y 'tcp.flags.reset==1' -T fields -e frame.number"), "");
}

TEST_F(ContentReplayTest, ActiveElementsAreRemovedAndThePageStillParses) {
    const std::string original = (dir_ / "page.orig").string();
    std::ofstream(original, std::ios::binary) << ServerBytes(kActive);
    std::ofstream(dir_ / "read.py") << kReadPage;
    const std::string python = "/usr/bin/python3 " + (dir_ / "read.py").string() + " ";
    const std::string texts =
        " 'A movie of the orchard' 'Weather applet text' 'The end of the notes'";
    // The page served: 28 start tags, four of them active, the object across the first segment
    // boundary of the body.
    EXPECT_EQ(testing::CommandOutput(python + original + texts),
              "28 object(data,type,width,height) param(name,value) embed(src,type,width,height) "
              "applet(code,width,height)\n1 1 1\n");
    struct Mode {
        const char* rule;
        const char* expected;
    };
    const Mode modes[] = {
        // Whole elements: gone with their content (a paragraph in the object too), the rest of
        // the page as served.
        {"strip in active elements\n", "23 \n0 0 1\n"},
        // Attributes: the start tags stay, bare; their content stays.
        {"strip in active attributes\n", "28 object() param(name,value) embed() applet()\n1 1 1\n"},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.rule);
        Replay(kActive, mode.rule);
        EXPECT_EQ(Tshark(stack_,
                         "-Y 'tcp.checksum.status!=1 || ip.checksum.status!=1 || _ws.malformed' "
                         "-T fields -e frame.number"),
                  "");
        const std::string after = ServerBytes(stack_);
        ASSERT_EQ(after.size(), ServerBytes(kActive).size());
        const std::string page = (dir_ / "page.http").string();
        std::ofstream(page, std::ios::binary) << after;
        EXPECT_EQ(testing::CommandOutput(python + page + texts), mode.expected);
    }
}

TEST_F(ContentReplayTest, OtherWordsLeaveTheConversationAlone) {
    Replay(kForm, "block out phrase apple\nblock in phrase apple\n");
    EXPECT_EQ(Tshark(wire_, "-Y http.request -T fields -e http.request.method"), "POST\n");
    EXPECT_EQ(Tshark(stack_, "-Y http.response -T fields -e http.response.code"), "200\n");
}

}  // namespace
}  // namespace nfx::vxd
