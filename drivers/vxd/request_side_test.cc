// The request side of a stream is the side of the end that opened the connection: on a LAN
// adapter a LAN computer connects to this computer, its requests arrive inbound and the pages it
// is sent go out. Site, search and page rules read each stream by that side, whichever way it
// travels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/vxd/host/testing/engine_fixture.h"

namespace nfx::vxd::testing {
namespace {

constexpr std::uint32_t kLanAddress = Ip(192, 168, 1, 105);

enum class Opener { kThisComputer, kLanComputer };
enum class From { kClient, kServer };

struct Said {
    From from;
    std::string text;
};

struct Case {
    const char* name;
    std::vector<Rule> rules;
    Opener opener;
    std::vector<Said> segments;  // the last one is judged
    bool refused;
};

Rule SiteRule(std::uint8_t table) {
    Rule r;
    r.id = 30;
    r.table = table;
    r.kind = VXD_KIND_BLOCK;
    r.flags_a = VXD_FA_HOSTS | VXD_FA_REQUEST_HOST;
    r.hosts = {"blocked.example"};
    return r;
}

Rule PhraseRule(std::uint8_t table, std::uint32_t flags, const char* phrase = "forbidden fruit") {
    Rule r;
    r.id = table == 0 ? 31 : 32;
    r.table = table;
    r.kind = VXD_KIND_BLOCK;
    r.flags_a = flags;
    r.keywords = Phrases({phrase});
    return r;
}

const std::string kSiteRequest = "GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n";
constexpr std::uint32_t kSearch = VXD_FA_REQUEST_SIDE | VXD_FA_REQUEST_WORDS;
constexpr std::uint32_t kBody = VXD_FA_RESPONSE_SIDE | VXD_FA_BODY_WORDS;
const std::string kSearchRequest =
    "GET /s?q=forbidden+fruit HTTP/1.1\r\nHost: search.example\r\n\r\n";
const std::string kPageRequest = "GET /phrase.html HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"
    "<html><body><p>This page talks of forbidden fruit.</p></body></html>\n";

class RequestSideTest : public TrackingTest {
protected:
    // Opens a connection between this computer's port 8080 and the LAN computer's port 50000;
    // `opener` sends the SYN. The next sequence numbers are 1001 (the client) and 5001 (the
    // server).
    void Open(Opener opener, std::uint16_t port) {
        const bool outbound = opener == Opener::kThisComputer;
        Packet syn = Segment(outbound, port, 1000, 0, 0x02);
        Send(syn);
        Send(Segment(!outbound, port, 5000, 1001, 0x12));
        Send(Segment(outbound, port, 1001, 5001, 0x10));
        host_.delivered().clear();
    }
    Packet Segment(bool outbound, std::uint16_t port, std::uint32_t seq, std::uint32_t ack,
                   std::uint8_t flags) const {
        Packet p;
        p.outbound = outbound;
        p.remote = kLanAddress;
        p.local_port = port;
        p.remote_port = static_cast<std::uint16_t>(port + 1);
        p.seq = seq;
        p.ack = ack;
        p.tcp_flags = flags;
        return p;
    }
};

TEST_F(RequestSideTest, RulesReadTheStreamOfTheEndThatOpenedTheConnection) {
    // A search rule on the client's side that finds nothing follows the requests, as the
    // service's site and search rules do; the page rules read pages of followed requests.
    const Rule follows_requests_in = PhraseRule(0, kSearch, "nothing here");
    const Rule follows_requests_out = PhraseRule(1, kSearch, "nothing here");
    const Case cases[] = {
        {"a LAN computer's request for a blocked site",
         {SiteRule(0)},
         Opener::kLanComputer,
         {{From::kClient, kSiteRequest}},
         true},
        {"this computer's request for a blocked site",
         {SiteRule(1)},
         Opener::kThisComputer,
         {{From::kClient, kSiteRequest}},
         true},
        {"a page sent to a LAN computer is no request",
         {SiteRule(1)},
         Opener::kLanComputer,
         {{From::kServer,
           "HTTP/1.1 200 OK\r\n\r\nGET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n"}},
         false},
        {"a LAN computer's search",
         {PhraseRule(0, kSearch)},
         Opener::kLanComputer,
         {{From::kClient, kSearchRequest}},
         true},
        {"this computer's search",
         {PhraseRule(1, kSearch)},
         Opener::kThisComputer,
         {{From::kClient, kSearchRequest}},
         true},
        {"the body of a page a LAN computer asked for",
         {follows_requests_in, PhraseRule(1, kBody)},
         Opener::kLanComputer,
         {{From::kClient, kPageRequest}, {From::kServer, kPage}},
         true},
        {"the body of a page this computer asked for",
         {follows_requests_out, PhraseRule(0, kBody)},
         Opener::kThisComputer,
         {{From::kClient, kPageRequest}, {From::kServer, kPage}},
         true},
    };
    std::uint16_t port = 8080;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
        for (const Rule& rule : c.rules) ASSERT_EQ(Add(rule), VXD_OK);
        Open(c.opener, port);
        // The client's segments follow the SYN's way; the server's go the other.
        const bool client_outbound = c.opener == Opener::kThisComputer;
        std::uint32_t next[2] = {1001, 5001};  // the client's, the server's
        std::vector<Frame> frames;
        for (const Said& said : c.segments) {
            const bool client = said.from == From::kClient;
            const bool outbound = client ? client_outbound : !client_outbound;
            Packet p = Segment(outbound, port, next[client ? 0 : 1], next[client ? 1 : 0], 0x18);
            p.payload.assign(said.text.begin(), said.text.end());
            next[client ? 0 : 1] += static_cast<std::uint32_t>(said.text.size());
            Send(p);
            host_.Take(outbound ? Side::kStack : Side::kWire);
            frames = host_.Take(outbound ? Side::kWire : Side::kStack);
        }
        EXPECT_EQ(Reset(frames), c.refused);
        port = static_cast<std::uint16_t>(port + 2);
    }
}

}  // namespace
}  // namespace nfx::vxd::testing
