// HTML pages in responses: head and body words, PICS ratings against a rule's limits, and the
// removal of object, embed and applet elements, segment by segment through the engine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/internal/content.h"

namespace nfx::vxd::testing {
namespace {

constexpr std::uint32_t kResponseSide = 0x1000, kAnyWords = 0x100000, kHeadWords = 0x200,
                        kBodyWords = 0x400, kKeepScript = 0x10000, kRatings = 0x20000;
constexpr std::uint32_t kRemoveElements = 0x2000000, kBlankAttributes = 0x4000000;

const std::string kHeaders = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";

// A tracked connection whose server sends pages; each test case on a fresh connection.
class HtmlTest : public StreamTest {
public:
    void NewConnection() {
        client_ = 1001;
        server_ = 5001;
        ASSERT_EQ(VxdConn_Detach(0, 7, 8), VXD_OK);
        ASSERT_EQ(VxdConn_Attach(0, buffer_, 7, 8), VXD_OK);
        ASSERT_EQ(VxdConn_SetTracking(0, 1, 7, 8), VXD_OK);
        Handshake(client_ - 1, server_ - 1);
    }
    std::vector<std::string> page_end_texts;  // texts of the page-end records of the last page
};

Rule PageRule(std::uint8_t kind, std::uint32_t flags_a, std::vector<std::string> phrases,
              std::uint32_t flags_b = 0, std::uint32_t id = 20) {
    Rule r;
    r.id = id;
    r.table = 0;
    r.kind = kind;
    r.flags_a = kResponseSide | kAnyWords | flags_a;
    r.flags_b = flags_b;
    r.keywords = Phrases(phrases);
    return r;
}

struct WordCase {
    const char* name;
    std::uint32_t flags;
    const char* phrase;
    std::vector<std::string> segments;  // after the response headers; the last one is judged
    bool blocked;
};

TEST_F(HtmlTest, HeadAndBodyWordsReachTheirRules) {
    const WordCase cases[] = {
        {"title words are head words",
         kHeadWords,
         "hello world",
         {"<html><head><title>Hello World</title></head><body>x</body></html>"},
         true},
        {"title words are not body words",
         kBodyWords,
         "hello world",
         {"<html><head><title>Hello World</title></head><body>plain</body></html>"},
         false},
        {"body text is not a head word",
         kHeadWords,
         "plain",
         {"<html><head><title>Hi there</title></head><body>plain text</body></html>"},
         false},
        {"body text is a body word",
         kBodyWords,
         "plain text",
         {"<html><head><title>Hi there</title></head><body>plain text</body></html>"},
         true},
        {"keywords drop short words",
         kHeadWords,
         "alpha gamma",
         {"<html><head><meta name=\"keywords\" content=\"alpha, be, gamma\"></head></html>"},
         true},
        {"the meta tag ends the keywords",
         kHeadWords,
         "gamma other",
         {"<html><head><meta name=\"keywords\" content=\"alpha gamma\"><meta name=\"other\" "
          "content=\"x\"></head></html>"},
         false},
        {"other meta tags give no words",
         kHeadWords,
         "alpha",
         {"<html><head><meta name=\"author\" content=\"alpha\"></head></html>"},
         false},
        {"a title tag split across segments",
         kHeadWords,
         "secret",
         {"<html><head><tit", "le>Secret</title></head>"},
         true},
        {"a meta tag split across segments",
         kHeadWords,
         "alpha",
         {"<html><head><meta name=\"keywords\"", " content=\"alpha\"></head>"},
         true},
        {"script text gives no words",
         kBodyWords,
         "evil",
         {"<html><head></head><body><script>var evil = 1;</script>text</body></html>"},
         false},
        {"script text kept on request",
         kBodyWords | kKeepScript,
         "evil",
         {"<html><head></head><body><script>var evil = 1;</script>text</body></html>"},
         true},
        {"a page without head reaches its body",
         kBodyWords,
         "inside",
         {"<html><body><p>words inside</p></body></html>"},
         true},
        {"a body phrase across segments",
         kBodyWords,
         "forbidden fruit",
         {"<html><head></head><body><p>the forbidden", " fruit</p></body></html>"},
         true},
        {"tags between words keep the phrase",
         kBodyWords,
         "forbidden fruit",
         {"<html><head></head><body><p>the <b>forbidden</b> fruit</p></body></html>"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
        ASSERT_EQ(Add(PageRule(VXD_KIND_BLOCK, c.flags, {c.phrase})), VXD_OK);
        ASSERT_FALSE(Reset(Response(kHeaders)));
        std::vector<Frame> last;
        for (const auto& segment : c.segments) last = Response(segment);
        EXPECT_EQ(Reset(last), c.blocked);
        NewConnection();
    }
}

struct RatingCase {
    const char* name;
    std::uint8_t kind;
    const char* limits;
    std::vector<std::string> segments;
    bool blocked;  // an allow rule is followed by one that blocks the page's body word "notes"
};

std::string Label(const std::string& ratings) {
    return "<html><head><meta http-equiv=\"PICS-Label\" content='(PICS-1.1 "
           "\"http://ratings.example/v1.html\" l gen true r (" +
           ratings + "))'></head><body><p>notes</p></body></html>";
}

TEST_F(HtmlTest, PicsLabelsAgainstTheRuleLimits) {
    const RatingCase cases[] = {
        {"a block rule at its limit", VXD_KIND_BLOCK, "v 2", {Label("v 2 s 0")}, true},
        {"a block rule under its limit", VXD_KIND_BLOCK, "v 2", {Label("v 1 s 0")}, false},
        {"other categories", VXD_KIND_BLOCK, "n 1", {Label("n 0 s 0 v 3 l 0")}, false},
        {"an allow rule within its limits", VXD_KIND_ALLOW, "v 2 s 0", {Label("v 1 s 0")}, false},
        {"an allow rule over its limit", VXD_KIND_ALLOW, "v 2", {Label("v 3")}, true},
        {"a list split across segments",
         VXD_KIND_BLOCK,
         "v 2",
         {Label("n 0 s 0 v 3 l 0").substr(0, 120), Label("n 0 s 0 v 3 l 0").substr(120)},
         true},
        {"the ratings opener",
         VXD_KIND_BLOCK,
         "v 2",
         {"<html><head><meta http-equiv=\"PICS-Label\" content='(PICS-1.1 \"x\" ratings (v 5))'>"
          "</head><body>notes</body></html>"},
         true},
        {"a value beyond 16 bits is not wrapped", VXD_KIND_ALLOW, "v 5", {Label("v 65536")}, true},
        {"no label",
         VXD_KIND_ALLOW,
         "v 5",
         {"<html><head><title>x</title></head><body>notes</body></html>"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
        ASSERT_EQ(Add(PageRule(c.kind, kHeadWords | kRatings, {c.limits})), VXD_OK);
        if (c.kind == VXD_KIND_ALLOW) {
            ASSERT_EQ(Add(PageRule(VXD_KIND_BLOCK, kBodyWords, {"notes"}, 0, 21)), VXD_OK);
        }
        ASSERT_FALSE(Reset(Response(kHeaders)));
        bool blocked = false;
        for (const auto& segment : c.segments) blocked = blocked || Reset(Response(segment));
        EXPECT_EQ(blocked, c.blocked);
        NewConnection();
    }
    // The next response on a connection is rated by its own label, or by none.
    ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
    ASSERT_EQ(Add(PageRule(VXD_KIND_ALLOW, kHeadWords | kRatings, {"v 2"})), VXD_OK);
    ASSERT_EQ(Add(PageRule(VXD_KIND_BLOCK, kBodyWords, {"notes"}, 0, 21)), VXD_OK);
    ASSERT_FALSE(Reset(Response(kHeaders + Label("v 1"))));
    EXPECT_TRUE(Reset(Response(kHeaders + "<html><head></head><body>notes</body></html>")));
    NewConnection();
    // The block rule alone: the segment with the label is the one that is refused.
    ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
    ASSERT_EQ(Add(PageRule(VXD_KIND_BLOCK, kHeadWords | kRatings, {"v 3"})), VXD_OK);
    ASSERT_FALSE(Reset(Response(kHeaders)));
    ASSERT_FALSE(Reset(Response("<html><head><title>fine</title>")));
    EXPECT_TRUE(Reset(Response(Label("v 3").substr(6))));
}

TEST_F(HtmlTest, RatingListsAndLimitsAreRead) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, int>> ratings;
    };
    const Case cases[] = {
        {"n 0 s 0 v 2 l 0 ", {{"n", 0}, {"s", 0}, {"v", 2}, {"l", 0}}},
        {"v 2.5", {{"v", 2}}},
        {"v 999999", {{"v", 65535}}},
        {"v 1234567", {}},
        {" v 1", {}},
        {"v 1  s 2", {{"v", 1}}},
        {"abcdefghijklmno 1", {}},
        {"abcdefghijklmn 1", {{"abcdefghijklmn", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        VxdRating ratings[VXD_RATINGS_MAX];
        const std::uint32_t n = VxdHtml_ParseRatingList(
            c.text, static_cast<std::uint32_t>(std::strlen(c.text)), ratings);
        ASSERT_EQ(n, c.ratings.size());
        for (std::uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(std::string(ratings[i].name, ratings[i].length), c.ratings[i].first);
            EXPECT_EQ(ratings[i].value, c.ratings[i].second);
        }
    }
    // A rule's limits: its entries joined, names and limits in turn; a name longer than 15
    // characters ends them.
    std::vector<std::uint8_t> text;
    for (const std::string entry : {"V", "2", ";", "s", "10", "abcdefghijklmnop", "1"}) {
        text.push_back(static_cast<std::uint8_t>(entry.size() + 1));
        text.push_back(0);
        text.insert(text.end(), entry.begin(), entry.end());
        text.push_back(0);
    }
    VxdRating limits[VXD_RATINGS_MAX];
    ASSERT_EQ(VxdHtml_ReadLimits(text.data(), static_cast<std::uint32_t>(text.size()), 7, limits),
              2u);
    EXPECT_EQ(std::string(limits[0].name), "v");
    EXPECT_EQ(limits[0].value, 2);
    EXPECT_EQ(std::string(limits[1].name), "s");
    EXPECT_EQ(limits[1].value, 10);
}

// Segments with the bytes that must pass blanked in brackets (a bracket may stay open into the
// next segment): the segments as sent, and as they must pass.
std::pair<std::vector<std::string>, std::vector<std::string>> Marked(
    const std::vector<std::string>& marked) {
    std::vector<std::string> sent, passed;
    bool open = false;
    for (const auto& m : marked) {
        std::string in, out;
        for (char c : m) {
            if (c == '[' || c == ']') {
                open = c == '[';
                continue;
            }
            in += c;
            out += open ? ' ' : c;
        }
        sent.push_back(in);
        passed.push_back(out);
    }
    return {sent, passed};
}

struct RemovalCase {
    const char* name;
    std::uint32_t flags_b;
    std::vector<std::string> segments;  // after the headers, blanked bytes in brackets
};

TEST_F(HtmlTest, ActiveElementsAreRemovedFromThePassingFrames) {
    const RemovalCase cases[] = {
        {"attributes of a start tag",
         kBlankAttributes,
         {"<html><body><object[ data=\"x.swf\" width=3]>text</object></body></html>"}},
        {"a whole element, its end tag's \">\" kept",
         kRemoveElements,
         {"<html><body><p>a</p>[<embed src=\"x\"></embed]><p>b</p></body></html>"}},
        {"nested elements",
         kRemoveElements,
         {"<html><body>[<object><embed src=x></embed><param name=a></object]>!</body></html>"}},
        {"an element across segments",
         kRemoveElements,
         {"<html><body><p>before</p>[<applet code=\"A.class\">",
          "applet text</applet]><p>after</p></body></html>"}},
        {"an end tag cut by the end of a segment",
         kRemoveElements,
         {"<html><body>[<embed src=x></emb", "ed]><p>after</p></body></html>"}},
        {"attributes across segments",
         kBlankAttributes,
         {"<html><body><applet[ code=\"A", ".class\" width=5]>text</applet></body></html>"}},
        {"the head is scanned too",
         kRemoveElements,
         {"<html><head>[<object data=x></object]></head><body>b</body></html>"}},
        {"other elements stay",
         kRemoveElements,
         {"<html><body><iframe src=\"x\"></iframe><img src=y></body></html>"}},
        {"an element left open blanks the rest of the response",
         kRemoveElements,
         {"<html><body>[<object data=x>", "more]"}},
        {"an embed without an end tag ends with the page's end in the same segment",
         kRemoveElements,
         {"<html><body><p>a</p>[<embed src=\"x.swf\"><p>b</p></body>]</html>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
        ASSERT_EQ(Add(PageRule(VXD_KIND_CONTENT, 0, {}, c.flags_b)), VXD_OK);
        ASSERT_EQ(Response(kHeaders).size(), 1u);
        const auto [sent, passed] = Marked(c.segments);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto out = Response(sent[i]);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(Payload(out[0]), passed[i]);
            EXPECT_TRUE(ChecksumsValid(out[0]));
        }
        // The next response on the connection starts afresh.
        const std::string next = kHeaders + "<html><body>fine</body></html>";
        const auto out = Response(next);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(Payload(out[0]), next);
        NewConnection();
    }
}

TEST_F(HtmlTest, PagesAreReadByTheRequestTheyAnswer) {
    // A request-side rule has the requests followed; the page rule reads only the responses
    // whose words are scanned: not those of URLs with an extension of the skip table.
    Rule requests;
    requests.id = 30;
    requests.table = 1;
    requests.kind = VXD_KIND_BLOCK;
    requests.flags_a = 0x800;
    requests.keywords = Phrases({"nothing asked"});
    ASSERT_EQ(Add(requests), VXD_OK);
    Rule strip = PageRule(VXD_KIND_CONTENT, 0, {}, kRemoveElements);
    strip.flags_a &= ~kAnyWords;
    ASSERT_EQ(Add(strip), VXD_OK);
    const std::string page = "<html><body><embed src=x></embed>!</body></html>";
    const std::string stripped =
        "<html><body>" + std::string(std::strlen("<embed src=x></embed"), ' ') + ">!</body></html>";
    for (const auto& [url, expected] :
         {std::pair{"/page.html", stripped}, {"/page.gif", page}, {"/other.htm", stripped}}) {
        SCOPED_TRACE(url);
        ASSERT_EQ(Request(std::string("GET ") + url + " HTTP/1.1\r\nHost: x\r\n\r\n").size(), 1u);
        const auto out = Response(kHeaders + page);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(Payload(out[0]), kHeaders + expected);
    }
}

TEST_F(HtmlTest, TheEndOfAPageWithRemovalsIsLogged) {
    Rule r = PageRule(VXD_KIND_CONTENT, 0, {}, kRemoveElements);
    r.ring = ring_;
    r.event_flags = VXD_EV_LOG_MATCH;
    ASSERT_EQ(Add(r), VXD_OK);
    auto pages = [&](const std::string& body) {
        std::vector<std::string> texts;
        const std::size_t before = LogCodes().size();
        ASSERT_EQ(Response(kHeaders + "<html><body>" + body).size(), 1u);
        ASSERT_EQ(Response("</body></html>").size(), 1u);
        const auto codes = LogCodes();
        const auto ring = host_.ClientBuffer(ring_);
        for (std::size_t i = before; i < codes.size(); ++i) {
            if (codes[i] != 27) continue;
            texts.emplace_back(reinterpret_cast<const char*>(
                &ring[VXD_RING_HEADER_SIZE + i * VXD_LOG_SIZE + VXD_LOG_TEXT1]));
        }
        page_end_texts = texts;
    };
    pages("<embed src=x></embed>");
    EXPECT_EQ(page_end_texts, std::vector<std::string>{"80"});
    pages("<p>nothing active</p>");
    EXPECT_TRUE(page_end_texts.empty());
}

}  // namespace
}  // namespace nfx::vxd::testing
