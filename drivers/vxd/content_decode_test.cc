// Response bodies as servers send them (chunked, gzip, deflate) read by the content tests: the
// decoder on its own over every split of a response into segments, then rules on a connection.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/internal/content.h"

namespace nfx::vxd::testing {
namespace {

constexpr std::uint32_t kResponseSide = 0x1000, kAnyWords = 0x100000, kErase = 0x8000,
                        kHeadWords = 0x200, kRatings = 0x20000;

// zlib's deflate over the text: bits 31 makes gzip, 15 a zlib stream, -15 bare deflate data.
std::string Compress(const std::string& text, int bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
std::string Gzip(const std::string& text) { return Compress(text, 31); }

// The chunked transfer coding of the pieces, with the last chunk and no trailer.
std::string Chunked(const std::vector<std::string>& pieces, const std::string& trailer = "") {
    std::string out;
    char size[16];
    for (const auto& piece : pieces) {
        std::snprintf(size, sizeof size, "%zx", piece.size());
        out += size + std::string("\r\n") + piece + "\r\n";
    }
    return out + "0\r\n" + trailer + "\r\n";
}

// Cuts a text into pieces at the offsets.
std::vector<std::string> Cut(const std::string& text, std::vector<std::size_t> at) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t a : at) {
        out.push_back(text.substr(from, a - from));
        from = a;
    }
    out.push_back(text.substr(from));
    return out;
}

int IsText(const char* type, std::uint32_t length) {
    const std::string t(type, length);
    return t == "text/html" || t == "text/plain";
}

std::string Headers(const std::string& fields) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + fields + "\r\n";
}

VxdDecodeCounters Counters() {
    VxdDecodeCounters c;
    VxdDecode_Counters(&c);
    return c;
}

// Runs the segments through one body's decoder; returns the text of all of them.
std::string Decode(VxdBody& body, const std::vector<std::string>& segments,
                   std::uint32_t room = VXD_DECODED_MAX) {
    std::string all;
    std::vector<std::uint8_t> text(room);
    std::vector<std::uint16_t> origin(room);
    for (const auto& segment : segments) {
        VxdDecoded out{text.data(), origin.data(), room, 0, 0, 0};
        VxdDecode_Segment(&body, reinterpret_cast<const std::uint8_t*>(segment.data()),
                          static_cast<std::uint32_t>(segment.size()), &out, IsText);
        // A byte of the segment's own keeps its place in it: its origin, or its index.
        for (std::uint32_t i = 0; i < out.length; ++i) {
            const std::uint32_t from = out.moved ? origin[i] : i + 1u;
            if (from != 0) {
                EXPECT_LE(from, segment.size());
                if (from > segment.size()) continue;
                EXPECT_EQ(segment[from - 1u], static_cast<char>(text[i]));
            }
        }
        EXPECT_TRUE(out.moved || !out.inflated);
        all.append(text.begin(), text.begin() + out.length);
    }
    return all;
}

// The decoder needs the engine's host for its heap.
using DecodeTest = EngineTest;

struct DecodeCase {
    const char* name;
    std::string response;
    std::string text;  // what it reads as
};

const std::string kPage = "<html><body><p>the forbidden fruit grows here</p></body></html>\n";

TEST_F(DecodeTest, ResponsesReadTheSameHoweverTheyAreCut) {
    const std::string head = Headers("");
    const std::string chunked = Headers("Transfer-Encoding: chunked\r\n");
    const std::string gzip = Headers("Content-Encoding: gzip\r\n");
    const std::string both = Headers("Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n");
    const std::string gz = Gzip(kPage);
    const DecodeCase cases[] = {
        {"a body as sent", head + kPage, head + kPage},
        {"chunks", chunked + Chunked({kPage.substr(0, 20), kPage.substr(20)}), chunked + kPage},
        {"chunk sizes in capitals, extensions and trailers",
         chunked + "1A;name=value\r\n" + kPage.substr(0, 26) + "\r\n" + "00" +
             [] {
                 char size[8];
                 std::snprintf(size, sizeof size, "%zX", kPage.size() - 26);
                 return std::string(size);
             }() +
             "\r\n" + kPage.substr(26) + "\r\n0\r\nExpires: never\r\n\r\n",
         chunked + kPage},
        {"gzip", gzip + gz, gzip + kPage},
        {"x-gzip", Headers("Content-Encoding: x-gzip\r\n") + gz,
         Headers("Content-Encoding: x-gzip\r\n") + kPage},
        {"deflate in a zlib stream", Headers("Content-Encoding: deflate\r\n") + Compress(kPage, 15),
         Headers("Content-Encoding: deflate\r\n") + kPage},
        {"bare deflate data", Headers("Content-Encoding: deflate\r\n") + Compress(kPage, -15),
         Headers("Content-Encoding: deflate\r\n") + kPage},
        {"gzip in chunks", both + Chunked({gz.substr(0, 7), gz.substr(7, 30), gz.substr(37)}),
         both + kPage},
        {"a gzip body, then a plain response", gzip + gz + head + "next page\n",
         gzip + kPage + head + "next page\n"},
        {"a chunked body, then a gzip response", chunked + Chunked({kPage}) + gzip + gz,
         chunked + kPage + gzip + kPage},
        {"no body for 304, then a response",
         "HTTP/1.1 304 Not Modified\r\n" + std::string("Content-Encoding: gzip\r\n\r\n") + head +
             "x\n",
         "HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip\r\n\r\n" + head + "x\n"},
        {"a compressed image is not read",
         Headers("Content-Encoding: gzip\r\n").replace(31, 9, "image/png") + gz,
         Headers("Content-Encoding: gzip\r\n").replace(31, 9, "image/png")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, and cut in two at every byte, and in three around the middle.
        for (std::size_t a = 0; a <= c.response.size(); ++a) {
            SCOPED_TRACE(a);
            VxdBody body{};
            std::vector<std::size_t> cuts;
            if (a > 0 && a < c.response.size()) cuts.push_back(a);
            EXPECT_EQ(Decode(body, Cut(c.response, cuts)), c.text);
            VxdDecode_Release(&body);
            if (a + 1 < c.response.size() && a > 0) {
                VxdBody three{};
                EXPECT_EQ(Decode(three, Cut(c.response, {a, a + 1})), c.text);
                VxdDecode_Release(&three);
            }
        }
    }
    EXPECT_EQ(VxdDecode_Inflaters(), 0u);
}

// The response to HEAD announces a body that never comes: the next response starts afresh.
TEST_F(DecodeTest, ABodyThatNeverCameGivesWayToTheNextResponse) {
    const std::string gzip = Headers("Content-Encoding: gzip\r\nContent-Length: 80\r\n");
    const std::string chunked = Headers("Transfer-Encoding: chunked\r\n");
    const std::string next = Headers("") + "plain words\n";
    for (const auto& first : {gzip, chunked}) {
        VxdBody body{};
        EXPECT_EQ(Decode(body, {first, next}), first + next);
        VxdDecode_Release(&body);
    }
}

struct BrokenCase {
    const char* name;
    std::string body;  // after chunked headers
    std::string text;  // what the body reads as
};

// Broken framing: what was read stands, the rest is read as sent, and it is counted.
TEST_F(DecodeTest, BrokenChunkFramingIsReadAsSentAndCounted) {
    const std::string chunked = Headers("Transfer-Encoding: chunked\r\n");
    const BrokenCase cases[] = {
        {"a size that is no number", "zz\r\nabc\r\n", "zz\r\nabc\r\n"},
        {"a size of nine digits", "000000001\r\nabc", "000000001\r\nabc"},
        {"no line end after the data", "3\r\nabcdef", "abcdef"},
        {"an extension beyond its bound", "3;" + std::string(5000, 'x') + "\r\nabc",
         "3;" + std::string(5000, 'x') + "\r\nabc"},
        {"an empty size", "\r\nabc", "\r\nabc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = Counters().bodies_unreadable;
        VxdBody body{};
        const std::string text = Decode(body, {chunked + c.body});
        ASSERT_GE(text.size(), chunked.size());
        const std::string rest = text.substr(chunked.size());
        // From the point where the framing broke on, the bytes are as sent.
        EXPECT_EQ(c.text.substr(c.text.size() - rest.size()), rest);
        EXPECT_EQ(Counters().bodies_unreadable, before + 1);
        VxdDecode_Release(&body);
    }
    // Bad compressed data: nothing more of the body is read.
    const std::string gzip = Headers("Content-Encoding: gzip\r\n");
    const auto before = Counters().bodies_unreadable;
    VxdBody body{};
    EXPECT_EQ(Decode(body, {gzip + "not gzip at all", "more of it"}), gzip);
    EXPECT_EQ(Counters().bodies_unreadable, before + 1);
    EXPECT_EQ(VxdDecode_Inflaters(), 0u);
    VxdDecode_Release(&body);
}

// A segment inflates to at most its room: the body is judged on what was read, and counted.
TEST_F(DecodeTest, ABodyBeyondItsBudgetIsJudgedOnWhatWasRead) {
    const std::string gzip = Headers("Content-Encoding: gzip\r\n");
    const std::string page =
        std::string(5000, ' ') + "early words " + std::string(60000, ' ') + "late words";
    const std::string gz = Gzip(page);
    ASSERT_LT(gz.size(), 1400u);
    const auto before = Counters().bodies_cut;
    VxdBody body{};
    const std::string text = Decode(body, {gzip + gz, Headers("") + "next\n"}, 32768);
    EXPECT_NE(text.find("early words"), std::string::npos);
    EXPECT_EQ(text.find("late words"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 5), "next\n");  // the next response is read
    EXPECT_EQ(Counters().bodies_cut, before + 1);
    VxdDecode_Release(&body);
}

// At most VXD_INFLATERS_MAX bodies are inflated at once; one more is counted and not read.
TEST_F(DecodeTest, InflatersAreBoundedAndReturned) {
    const std::string gzip = Headers("Content-Encoding: gzip\r\n");
    const std::string start = gzip + Gzip(kPage).substr(0, 12);
    std::vector<VxdBody> bodies(VXD_INFLATERS_MAX + 1u);
    for (std::uint32_t i = 0; i < VXD_INFLATERS_MAX; ++i) (void)Decode(bodies[i], {start});
    EXPECT_EQ(VxdDecode_Inflaters(), VXD_INFLATERS_MAX);
    const auto before = Counters().bodies_unreadable;
    (void)Decode(bodies.back(), {start});
    EXPECT_EQ(Counters().bodies_unreadable, before + 1);
    for (auto& b : bodies) VxdDecode_Release(&b);
    EXPECT_EQ(VxdDecode_Inflaters(), 0u);
}

// ------------------------------------------------------------------ rules on a connection
class DecodeStreamTest : public StreamTest {
public:
    void NewConnection() {
        client_ = 1001;
        server_ = 5001;
        ASSERT_EQ(VxdConn_Detach(0, 7, 8), VXD_OK);
        ASSERT_EQ(VxdConn_Attach(0, buffer_, 7, 8), VXD_OK);
        ASSERT_EQ(VxdConn_SetTracking(0, 1, 7, 8), VXD_OK);
        Handshake(client_ - 1, server_ - 1);
    }
    // Sends the segments; returns which of them were refused.
    std::vector<bool> Send(const std::vector<std::string>& segments) {
        std::vector<bool> refused;
        for (const auto& s : segments) refused.push_back(Reset(Response(s)));
        return refused;
    }
};

Rule PhraseRule(std::uint8_t kind, std::uint32_t flags, std::vector<std::string> phrases) {
    Rule r;
    r.id = 20;
    r.table = 0;
    r.kind = kind;
    r.flags_a = kResponseSide | kAnyWords | flags;
    r.keywords = Phrases(phrases);
    return r;
}

struct StreamCase {
    const char* name;
    std::vector<std::string> segments;
    std::vector<bool> refused;
};

TEST_F(DecodeStreamTest, APhraseIsFoundHoweverTheServerSendsThePage) {
    const std::string gzip = Headers("Content-Encoding: gzip\r\n");
    const std::string chunked = Headers("Transfer-Encoding: chunked\r\n");
    const std::string both = Headers("Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n");
    std::string long_page;
    for (int i = 0; i < 400; ++i) long_page += "word" + std::to_string(i) + " ";
    long_page += "the forbidden fruit\n";
    const std::string gz = Gzip(kPage);
    const std::string long_gz = Gzip(long_page);
    const std::string clean_gz = Gzip("<html><body>apples and pears</body></html>\n");
    const StreamCase cases[] = {
        {"a gzip page", {gzip + gz}, {true}},
        {"a gzip page without the phrase", {gzip + clean_gz}, {false}},
        {"a gzip page in two segments, the phrase in the second",
         {gzip + long_gz.substr(0, 40), long_gz.substr(40)},
         {false, true}},
        {"the phrase across a chunk boundary",
         {chunked + Chunked({"<p>the forbid", "den fruit</p>\n"})},
         {true}},
        {"a chunk boundary at the segment's end",
         {chunked + "a\r\nthe forbid\r\n", "4\r\nden \r\n6\r\nfruit\n\r\n0\r\n\r\n"},
         {false, true}},
        {"gzip in chunks", {both + Chunked({gz.substr(0, 25), gz.substr(25)})}, {true}},
        {"a plain page after a gzip page",
         {gzip + clean_gz, Headers("") + "the forbidden fruit\n"},
         {false, true}},
    };
    ASSERT_EQ(Add(PhraseRule(VXD_KIND_BLOCK, 0, {"forbidden fruit"})), VXD_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Send(c.segments), c.refused);
        NewConnection();
    }
}

TEST_F(DecodeStreamTest, APicsLabelInACompressedPageIsRead) {
    Rule rating = PhraseRule(VXD_KIND_BLOCK, kHeadWords | kRatings, {"v 2"});
    ASSERT_EQ(Add(rating), VXD_OK);
    const std::string page =
        "<html><head><meta http-equiv=\"PICS-Label\" content='(PICS-1.1 "
        "\"http://ratings.example/v1.html\" l gen true r (v 3 s 0))'></head><body>x</body></html>";
    EXPECT_EQ(Send({Headers("Content-Encoding: gzip\r\n") + Gzip(page)}), std::vector<bool>{true});
    NewConnection();
    EXPECT_EQ(Send({Headers("Content-Encoding: gzip\r\n") + Gzip("<html><body>x</body></html>")}),
              std::vector<bool>{false});
}

// Erasing rewrites what the server sent: the chunks of a plain body (the framing kept), never
// a compressed body, which passes as sent.
TEST_F(DecodeStreamTest, ErasingRewritesPlainChunksAndLeavesCompressedBodies) {
    Rule erase = PhraseRule(VXD_KIND_CONTENT, kErase, {"forbidden fruit"});
    ASSERT_EQ(Add(erase), VXD_OK);
    const std::string chunked =
        Headers("Transfer-Encoding: chunked\r\n") + Chunked({"the forbid", "den fruit\n"});
    auto out = Response(chunked);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Payload(out[0]),
              Headers("Transfer-Encoding: chunked\r\n") + Chunked({"the ******", "*** *****\n"}));
    EXPECT_TRUE(ChecksumsValid(out[0]));
    NewConnection();
    const std::string gzip = Headers("Content-Encoding: gzip\r\n") + Gzip(kPage);
    out = Response(gzip);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Payload(out[0]), gzip);
    NewConnection();
    EXPECT_EQ(VxdConn_Detach(0, 7, 8), VXD_OK);
    EXPECT_EQ(VxdDecode_Inflaters(), 0u);
    EXPECT_EQ(VxdConn_Attach(0, buffer_, 7, 8), VXD_OK);
}

}  // namespace
}  // namespace nfx::vxd::testing
