#include "drivers/vxd/internal/content.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>

#include "drivers/vxd/content_scan.h"
#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/vxd_content.h"

namespace nfx::vxd::testing {
namespace {

constexpr std::uint32_t kRequestSide = 0x800, kResponseSide = 0x1000, kAnyWords = 0x100000,
                        kErase = 0x8000, kAll = 0x20, kRaw = 0x10, kSubstring = 0x2000000,
                        kExactCase = 0x1, kQuery = 0x2, kPost = 0x80000000u,
                        kBlankIdentity = 0x40000;

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A tracked connection 10.0.0.1:40000 -> 10.0.0.2:80 and the segments of both sides.
using ContentTest = StreamTest;

Rule PhraseRule(std::uint8_t table, std::uint8_t kind, std::uint32_t flags,
                std::vector<std::string> phrases) {
    Rule r;
    r.id = 20;
    r.table = table;
    r.kind = kind;
    r.flags_a = flags;
    r.keywords = Phrases(phrases);
    return r;
}

// A fresh tracked connection for the next case of a table.
void Reconnect(StreamTest& t) {
    t.client_ = 1001;
    t.server_ = 5001;
    ASSERT_EQ(VxdConn_Detach(0, 7, 8), VXD_OK);
    ASSERT_EQ(VxdConn_Attach(0, t.buffer_, 7, 8), VXD_OK);
    ASSERT_EQ(VxdConn_SetTracking(0, 1, 7, 8), VXD_OK);
    t.Handshake(t.client_ - 1, t.server_ - 1);
}

struct PhraseCase {
    const char* name;
    std::uint32_t flags;
    std::vector<std::string> phrases;
    std::vector<std::string> segments;  // server segments; the last one is judged
    bool blocked;
};

TEST_F(ContentTest, PhrasesOfAPageAgainstTheRuleModes) {
    const PhraseCase cases[] = {
        {"a phrase of two words",
         0,
         {"forbidden fruit"},
         {"<p>the Forbidden fruit here</p>\n"},
         true},
        {"words apart are no phrase",
         0,
         {"forbidden fruit"},
         {"forbidden. and then fruit.\n"},
         false},
        {"punctuation between the words", 0, {"forbidden fruit"}, {"forbidden, fruit!\n"}, true},
        {"the words in another order", 0, {"forbidden fruit"}, {"fruit forbidden\n"}, false},
        {"a word is not a part of one", 0, {"fruit"}, {"fruitcake and grapefruit\n"}, false},
        {"substring mode finds parts", kSubstring, {"fruit"}, {"grapefruits\n"}, true},
        {"exact case", kExactCase, {"Fruit"}, {"fruit fruit\n"}, false},
        {"exact case matches", kExactCase, {"Fruit"}, {"a Fruit here\n"}, true},
        {"all mode needs every phrase", kAll, {"apple", "pear"}, {"apple only\n"}, false},
        {"all mode in any order", kAll, {"apple", "pear"}, {"pear then apple\n"}, true},
        {"a phrase split across segments",
         0,
         {"forbidden fruit"},
         {"some words of the page before the end of a segment forbidden", " fruit grows\n"},
         true},
        {"a phrase that ends its segment",
         0,
         {"forbidden fruit"},
         {"some words of the page: the forbidden fruit", "\nmore words\n"},
         true},
        {"raw mode searches the bytes", kRaw, {"aab"}, {"xaaab\n"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
        ASSERT_EQ(
            Add(PhraseRule(0, VXD_KIND_BLOCK, kResponseSide | kAnyWords | c.flags, c.phrases)),
            VXD_OK);
        std::vector<Frame> last;
        for (const auto& segment : c.segments) last = Response(segment);
        EXPECT_EQ(Reset(last), c.blocked);
        // A fresh connection for the next case.
        client_ = 1001;
        server_ = 5001;
        ASSERT_EQ(VxdConn_Detach(0, 7, 8), VXD_OK);
        ASSERT_EQ(VxdConn_Attach(0, buffer_, 7, 8), VXD_OK);
        ASSERT_EQ(VxdConn_SetTracking(0, 1, 7, 8), VXD_OK);
        Handshake(client_ - 1, server_ - 1);
    }
}

// Substring mode finds the phrases that may start at a word through an automaton over their
// first words; trying every phrase at every word is the rule it must keep. Both run over the
// same random phrases and pages of a small alphabet (so that parts, repeats and overlaps are
// common) in every substring mode, and must give the same frames: the same resets, the same
// erased bytes.
TEST_F(ContentTest, SubstringAutomatonAgreesWithTryingEveryPhrase) {
    std::mt19937 random(20261215);
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const std::string letters = "abcaAB*1";
    const auto word = [&](int longest) {
        std::string w;
        for (int n = pick(1, longest); n > 0; --n) {
            w.push_back(letters[static_cast<std::size_t>(pick(0, 7))]);
        }
        return w;
    };
    const std::uint32_t modes[] = {kSubstring,
                                   kSubstring | kErase,
                                   kSubstring | kAll,
                                   kSubstring | kExactCase,
                                   kSubstring | kExactCase | kErase,
                                   kSubstring | kExactCase | kAll};
    const auto run = [&](std::uint32_t flags, const std::vector<std::string>& phrases,
                         const std::vector<std::string>& segments) {
        EXPECT_EQ(VxdRules_Clear(0, 2), VXD_OK);
        EXPECT_EQ(Add(PhraseRule(0, (flags & kErase) ? VXD_KIND_CONTENT : VXD_KIND_BLOCK,
                                 kResponseSide | kAnyWords | flags, phrases)),
                  VXD_OK);
        client_ = 1001;
        server_ = 5001;
        EXPECT_EQ(VxdConn_Detach(0, 7, 8), VXD_OK);
        EXPECT_EQ(VxdConn_Attach(0, buffer_, 7, 8), VXD_OK);
        EXPECT_EQ(VxdConn_SetTracking(0, 1, 7, 8), VXD_OK);
        Handshake(client_ - 1, server_ - 1);
        std::vector<Frame> out;
        for (const auto& segment : segments) {
            for (Frame& f : Response(segment)) out.push_back(std::move(f));
        }
        return out;
    };
    int decided = 0;
    for (int trial = 0; trial < 150; ++trial) {
        std::vector<std::string> phrases;
        for (int n = pick(1, 40); n > 0; --n) {
            std::string phrase = word(3);
            if (pick(0, 3) == 0) phrase += " " + word(3);
            phrases.push_back(phrase);
        }
        std::vector<std::string> segments;
        for (int n = pick(1, 3); n > 0; --n) {
            std::string segment;
            const std::size_t size = static_cast<std::size_t>(pick(1, 1400));
            while (segment.size() < size) {
                segment += word(8);
                segment += " .,\n"[pick(0, 3)];
            }
            segment.resize(size);
            segments.push_back(segment + "\n");
        }
        for (const std::uint32_t mode : modes) {
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " mode " << std::hex << mode);
            VxdContent_SetSubstringAutomaton(1);
            const std::vector<Frame> automaton = run(mode, phrases, segments);
            VxdContent_SetSubstringAutomaton(0);
            const std::vector<Frame> every_phrase = run(mode, phrases, segments);
            VxdContent_SetSubstringAutomaton(1);
            ASSERT_EQ(automaton, every_phrase);
            decided += automaton.empty() || Reset({automaton.back()}) ||
                       Payload(automaton.front()) != segments.front();
        }
    }
    EXPECT_GT(decided, 100);  // the inputs do match: the comparison is not between empty results
}

// Word mode reads a frame through the rule's word scanner, one pass over the bytes, and cuts it
// into words only when the scanner finds a phrase; cutting every frame into words and looking
// each up is the rule it must keep. Both run over the same random phrases (short words, capitals
// and punctuation among them, which no word of a text can equal; long words, whose first 8 bytes
// alone key the scanner's filter) and pages of a small alphabet that also quote the phrases'
// words, cut into segments (phrases run on across them through the carried tail), and must give
// the same frames, with the scanner's filter and with every byte through its automaton.
TEST_F(ContentTest, WordScannerAgreesWithTheWordLists) {
    std::mt19937 random(20261216);
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const std::string letters = "abcab1A";
    const auto word = [&](int shortest, int longest) {
        std::string w;
        for (int n = pick(shortest, longest); n > 0; --n) {
            w.push_back(letters[static_cast<std::size_t>(pick(0, 6))]);
        }
        return w;
    };
    const auto run = [&](std::uint32_t flags, const std::vector<std::string>& phrases,
                         const std::vector<std::string>& segments) {
        EXPECT_EQ(VxdRules_Clear(0, 2), VXD_OK);
        EXPECT_EQ(Add(PhraseRule(0, VXD_KIND_BLOCK, kResponseSide | kAnyWords | flags, phrases)),
                  VXD_OK);
        Reconnect(*this);
        std::vector<Frame> out;
        for (const auto& segment : segments) {
            for (Frame& f : Response(segment)) out.push_back(std::move(f));
        }
        return out;
    };
    // The frames of the scanner, with its filter and without, and of the word lists.
    const auto compare = [&](std::uint32_t mode, const std::vector<std::string>& phrases,
                             const std::vector<std::string>& segments) {
        VxdContent_SetScanPrefilter(1);
        const std::vector<Frame> filtered = run(mode, phrases, segments);
        VxdContent_SetScanPrefilter(0);
        const std::vector<Frame> every_byte = run(mode, phrases, segments);
        VxdContent_SetScanPrefilter(1);
        VxdContent_SetWordScanner(0);
        const std::vector<Frame> word_lists = run(mode, phrases, segments);
        VxdContent_SetWordScanner(1);
        EXPECT_EQ(filtered, word_lists);
        EXPECT_EQ(every_byte, word_lists);
        return std::any_of(word_lists.begin(), word_lists.end(),
                           [](const Frame& f) { return Reset({f}); });
    };
    const auto random_phrases = [&]() {
        std::vector<std::string> phrases;
        for (int n = pick(1, 30); n > 0; --n) {
            std::string phrase = word(2, pick(0, 5) == 0 ? 12 : 4);
            for (int more = pick(0, 2); more > 0; --more) phrase += " " + word(2, 4);
            if (pick(0, 20) == 0) phrase += "-x";
            phrases.push_back(phrase);
        }
        return phrases;
    };
    // A page of random words, some of them the phrases' words or those with bytes added.
    const auto random_page = [&](const std::vector<std::string>& phrases, std::size_t size) {
        std::string page;
        while (page.size() < size) {
            if (pick(0, 40) == 0) {
                const std::string& p = phrases[static_cast<std::size_t>(
                    pick(0, static_cast<int>(phrases.size()) - 1))];
                page += pick(0, 3) == 0 ? p + word(1, 2) : p;
            } else {
                page += word(1, pick(0, 9) == 0 ? 24 : 6);  // long runs: the skip by blocks
            }
            page += " .,\n-\xe9"[pick(0, 5)];
        }
        page.resize(size);
        return page;
    };
    int refused = 0;
    int passed = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const std::vector<std::string> phrases = random_phrases();
        std::vector<std::string> segments;
        for (int n = pick(1, 3); n > 0; --n) {
            segments.push_back(random_page(phrases, static_cast<std::size_t>(pick(1, 1400))));
        }
        for (const std::uint32_t mode : {0u, kExactCase}) {
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " mode " << mode);
            const bool refusal = compare(mode, phrases, segments);
            refused += refusal;
            passed += !refusal;
            if (HasFailure()) return;
        }
    }
    // Both outcomes are common: the comparison is not between pages that all pass.
    EXPECT_GT(refused, 100);
    EXPECT_GT(passed, 100);
    // Random pages cut into two segments at every byte.
    for (int trial = 0; trial < 12; ++trial) {
        const std::vector<std::string> phrases = random_phrases();
        const std::string page = random_page(phrases, static_cast<std::size_t>(pick(20, 150)));
        for (std::size_t cut = 1; cut < page.size(); ++cut) {
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " cut " << cut);
            (void)compare(trial % 2 == 0 ? 0u : kExactCase, phrases,
                          {page.substr(0, cut), page.substr(cut)});
            if (HasFailure()) return;
        }
    }
    // A phrase cut by the segments' boundary at every byte: the carried tail joins it.
    const std::string page = "an forbidden, a fruit bb fruitcake forbidden.. fruity ok\n";
    for (std::size_t cut = 1; cut < page.size(); ++cut) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(compare(0, {"forbidden fruit"}, {page.substr(0, cut), page.substr(cut)}));
    }
}

// The scanner alone against the words of a text cut as the word lists cut them: random texts
// of words that are and are not the phrases' (long ones among them, beyond the filter's 8
// bytes, and words that only share their first 8 bytes), every carried length and both ends,
// with the filter and without.
TEST_F(ContentTest, WordScannerFindsWhatTheTextsWordsHold) {
    std::mt19937 random(1216);
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const auto word = [&](int shortest, int longest) {
        std::string w;
        for (int n = pick(shortest, longest); n > 0; --n) w.push_back("abAB1"[pick(0, 4)]);
        return w;
    };
    // Whether a phrase is among the text's words (runs of 3 letters and digits or more, the
    // last only when the text ends) with its last word ending at carried or after.
    const auto expected = [](const std::vector<std::string>& phrases, const std::string& text,
                             std::size_t carried, bool ends, bool exact) {
        std::vector<std::pair<std::string, std::size_t>> words;  // word and its end
        std::size_t i = 0;
        while (i < text.size()) {
            const auto is_word = [&](std::size_t at) {
                return std::isalnum(static_cast<unsigned char>(text[at])) != 0 &&
                       static_cast<unsigned char>(text[at]) < 128;
            };
            if (!is_word(i)) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < text.size() && is_word(end)) ++end;
            std::string w = text.substr(i, end - i);
            if (!exact) {
                for (char& c : w)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (w.size() >= 3 && (end < text.size() || ends)) words.emplace_back(w, end);
            i = end;
        }
        for (const std::string& phrase : phrases) {
            std::vector<std::string> want;
            std::size_t at = 0;
            while (at <= phrase.size()) {
                const std::size_t blank = std::min(phrase.find(' ', at), phrase.size());
                want.push_back(phrase.substr(at, blank - at));
                at = blank + 1;
            }
            for (std::size_t first = 0; first + want.size() <= words.size(); ++first) {
                bool all = true;
                for (std::size_t k = 0; k < want.size() && all; ++k) {
                    all = words[first + k].first == want[k];
                }
                if (all && words[first + want.size() - 1].second >= carried) return true;
            }
        }
        return false;
    };
    int found = 0;
    int checked = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const bool exact = trial % 2 == 1;
        std::vector<std::string> phrases;
        for (int n = pick(1, 12); n > 0; --n) {
            std::string phrase = word(3, pick(0, 3) == 0 ? 14 : 4);
            if (pick(0, 2) == 0) phrase += " " + word(3, 5);
            if (!exact) {
                for (char& c : phrase) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
            }
            phrases.push_back(phrase);
        }
        std::string text;
        const std::size_t size = static_cast<std::size_t>(pick(0, 300));
        while (text.size() < size) {
            const std::string& p =
                phrases[static_cast<std::size_t>(pick(0, static_cast<int>(phrases.size()) - 1))];
            switch (pick(0, 4)) {
                case 0: {  // as written, or in capitals (the same words unless exact)
                    std::string quoted = p;
                    if (pick(0, 1) == 0) {
                        for (char& c : quoted) {
                            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                        }
                    }
                    text += quoted;
                    break;
                }
                case 1:
                    text += p.substr(0, std::min<std::size_t>(p.size(), 8)) + word(1, 3);
                    break;
                case 2:
                    text += word(1, 20);
                    break;
                default:
                    text += word(1, 5);
                    break;
            }
            text += " .\xe9-"[pick(0, 3)];
        }
        text.resize(size);
        std::vector<const char*> texts;
        for (const auto& p : phrases) texts.push_back(p.c_str());
        VxdWordScanner* scanner = VxdContent_ScannerOf(
            texts.data(), static_cast<std::uint32_t>(texts.size()), exact ? 1 : 0);
        ASSERT_NE(scanner, nullptr);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        for (std::size_t carried = 0; carried <= text.size(); carried += 1 + text.size() / 16) {
            for (const bool ends : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "trial " << trial << " text \"" << text
                                                  << "\" carried " << carried << " ends " << ends);
                const bool want = expected(phrases, text, carried, ends, exact);
                for (const int filter : {1, 0}) {
                    VxdContent_SetScanPrefilter(filter);
                    EXPECT_EQ(VxdContent_ScanWords(scanner, bytes,
                                                   static_cast<std::uint32_t>(text.size()),
                                                   static_cast<std::uint32_t>(carried), ends),
                              want ? 1 : 0)
                        << "filter " << filter;
                }
                VxdContent_SetScanPrefilter(1);
                found += want;
                ++checked;
            }
        }
        VxdContent_FreeScanner(scanner);
        if (HasFailure()) return;
    }
    EXPECT_GT(found, checked / 10);
    EXPECT_LT(found, checked - checked / 10);
}

TEST_F(ContentTest, EraseOverwritesEveryOccurrenceAndKeepsChecksums) {
    ASSERT_EQ(Add(PhraseRule(0, VXD_KIND_CONTENT, kResponseSide | kAnyWords | kErase,
                             {"damn", "forbidden fruit"})),
              VXD_OK);
    const auto out = Response("Damn it, damn. The Forbidden fruit, damned.\n");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Payload(out[0]), "**** it, ****. The ********* *****, damned.\n");
    EXPECT_TRUE(ChecksumsValid(out[0]));
    const auto clean = Response("Nothing to see here.\n");
    ASSERT_EQ(clean.size(), 1u);
    EXPECT_EQ(Payload(clean[0]), "Nothing to see here.\n");
}

// A logging block rule writes the code of the last of its criteria that matched: the content
// test's own when the rule has phrases, else that of its ports or addresses.
struct LoggedCase {
    const char* name;
    Rule rule;
    bool response;  // the rule judges the server's page; else the client's request
    std::uint8_t code;
};

Rule Logged(std::uint8_t table, std::uint32_t flags, std::vector<std::string> phrases) {
    Rule r = PhraseRule(table, VXD_KIND_BLOCK, flags, std::move(phrases));
    r.ports_b = {{80, 80}};
    r.event_flags = VXD_EV_LOG_MATCH;
    return r;
}

class LoggedCodeTest : public StreamTest, public ::testing::WithParamInterface<LoggedCase> {};

TEST_P(LoggedCodeTest, ABlockRecordsTheCodeOfTheLastCriterionThatMatched) {
    Rule rule = GetParam().rule;
    rule.ring = ring_;
    ASSERT_EQ(Add(rule), VXD_OK);
    const std::string request = "GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n";
    if (GetParam().response) {
        ASSERT_EQ(Request(request).size(), 1u);
        EXPECT_TRUE(Reset(
            Response("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>forbidden fruit</p>")));
    } else {
        EXPECT_TRUE(Reset(Request(request)));
    }
    EXPECT_EQ(LogCodes(), std::vector<std::uint8_t>{GetParam().code});
}

Rule WithRange() {
    Rule r = Logged(1, 0, {});
    r.dst_ranges = {{Ip(10, 0, 0, 2), 0}};
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Criteria, LoggedCodeTest,
    ::testing::Values(LoggedCase{"Port", Logged(1, 0, {}), false, VXD_LOG_PORT},
                      LoggedCase{"Address", WithRange(), false, VXD_LOG_MAC_OR_RANGE},
                      LoggedCase{"PhraseOfThePage",
                                 Logged(0, kResponseSide | kAnyWords, {"forbidden fruit"}), true,
                                 11}),
    [](const ::testing::TestParamInfo<LoggedCase>& param) { return param.param.name; });

TEST_F(ContentTest, FormPostWithABlockedWordIsStopped) {
    ASSERT_EQ(Add(PhraseRule(1, VXD_KIND_BLOCK, kRequestSide | kPost, {"forbidden"})), VXD_OK);
    const std::string headers =
        "POST /post HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 30\r\n\r\n";
    EXPECT_TRUE(Reset(Request(headers + "a=1&comment=the+Forbidden%21x")));
}

TEST_F(ContentTest, TheLastWordOfAFormBodyIsTested) {
    ASSERT_EQ(Add(PhraseRule(1, VXD_KIND_BLOCK, kRequestSide | kPost, {"forbidden"})), VXD_OK);
    const std::string headers =
        "POST /post HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 25\r\n\r\n";
    EXPECT_TRUE(Reset(Request(headers + "a=1&comment=the+forbidden")));
}

TEST_F(ContentTest, QueryWordsOfAGetRequest) {
    ASSERT_EQ(Add(PhraseRule(1, VXD_KIND_BLOCK, kRequestSide | kQuery, {"apple"})), VXD_OK);
    EXPECT_TRUE(Reset(Request("GET /s?q=red+apple&n=1 HTTP/1.1\r\nHost: x\r\n\r\n")));
}

TEST_F(ContentTest, LaterRequestsOfAKeepAliveConnectionAreRead) {
    ASSERT_EQ(Add(PhraseRule(1, VXD_KIND_BLOCK, kRequestSide | kQuery, {"apple"})), VXD_OK);
    EXPECT_EQ(Request("HEAD /s?q=apple HTTP/1.1\r\nHost: x\r\n\r\n").size(), 1u)
        << "not a request whose words are read";
    EXPECT_EQ(Request("GET /s?q=pear HTTP/1.1\r\nHost: x\r\n\r\n").size(), 1u);
    EXPECT_TRUE(Reset(Request("GET /s?q=red+apple HTTP/1.1\r\nHost: x\r\n\r\n")));
}

TEST_F(ContentTest, QueryEscapesSeparateWords) {
    ASSERT_EQ(Add(PhraseRule(1, VXD_KIND_BLOCK, kRequestSide | kQuery, {"ab"})), VXD_OK);
    EXPECT_EQ(Request("GET /s?q=a%20b HTTP/1.1\r\nHost: x\r\n\r\n").size(), 1u);
}

// Extensions compare with ASCII letters folded on both sides; the rule's text is kept as typed.
TEST_F(ContentTest, UrlExtensionAndContentTypeTests) {
    const struct {
        const char* extension;  // as the rule stores it
        const char* path;
        bool blocked;
    } cases[] = {
        {"exe", "/files/setup.exe", true}, {"exe", "/setup.EXE", true},
        {"exe", "/setup.ExE", true},       {"EXE", "/setup.exe", true},
        {"exe", "/setup.exe2", false},     {"exe", "/setup.txt", false},
        {"exe", "/setup.EXE.txt", false},  {"exe", "/exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(VxdRules_Clear(0, 2), VXD_OK);
        Rule exe = PhraseRule(1, VXD_KIND_BLOCK, kRequestSide | kPost, {c.extension});
        exe.flags_b = 0x200000;
        ASSERT_EQ(Add(exe), VXD_OK);
        Reconnect(*this);
        EXPECT_EQ(Reset(Request(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n")),
                  c.blocked);
    }
}

TEST_F(ContentTest, ResponseContentTypeByWildcard) {
    Rule text = PhraseRule(0, VXD_KIND_BLOCK, kResponseSide, {"text/*"});
    text.flags_b = 0x400000;
    ASSERT_EQ(Add(text), VXD_OK);
    EXPECT_TRUE(
        Reset(Response("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello world\n")));
}

TEST_F(ContentTest, RequestHeadersAreBlankedInPlace) {
    Rule blank;
    blank.id = 30;
    blank.kind = VXD_KIND_CONTENT;
    blank.flags_a = kRequestSide | kBlankIdentity;
    ASSERT_EQ(Add(blank), VXD_OK);
    const auto out =
        Request("GET / HTTP/1.1\r\nUser-Agent: curl/7\r\nCookie: id=42\r\nHost: x\r\n\r\n");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Payload(out[0]),
              "GET / HTTP/1.1\r\nUser-Agent:       \r\nCookie:      \r\nHost: x\r\n\r\n");
    EXPECT_TRUE(ChecksumsValid(out[0]));
}

TEST_F(EngineTest, FindTextFindsOverlappingCandidates) {
    struct Case {
        const char* text;
        const char* window;
        bool found;
        std::uint32_t offset;
    } cases[] = {
        {"aab", "aaab", true, 1}, {"abab", "ababab", true, 0}, {"abc", "ABC", true, 0},
        {"abc", "ab", false, 0},  {"", "abc", false, 0},       {"aaa", "aabaaa", true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + c.window);
        std::uint32_t offset = 99;
        EXPECT_EQ(
            VxdContent_FindText(reinterpret_cast<const std::uint8_t*>(c.text),
                                static_cast<std::uint32_t>(std::strlen(c.text)),
                                reinterpret_cast<const std::uint8_t*>(c.window),
                                static_cast<std::uint32_t>(std::strlen(c.window)), 0, &offset),
            c.found ? 1 : 0);
        if (c.found) {
            EXPECT_EQ(offset, c.offset);
        }
    }
}

TEST_F(EngineTest, GlobalTablesHaveTheirDefaultsAndAreReplacedWhole) {
    std::vector<std::uint8_t> table(VXD_NAME_TABLE_SIZE);
    ASSERT_EQ(VxdContent_GetTable(VXD_TABLE_SKIP_EXTENSIONS, table.data(), VXD_NAME_TABLE_SIZE),
              VXD_NAME_TABLE_SIZE);
    EXPECT_EQ(table[0], 12);
    EXPECT_STREQ(reinterpret_cast<const char*>(&table[2 + 7 * 16]), "jpeq");
    std::vector<std::uint8_t> types(VXD_TYPE_TABLE_SIZE);
    ASSERT_EQ(VxdContent_GetTable(VXD_TABLE_MIME_TYPES, types.data(), VXD_TYPE_TABLE_SIZE),
              VXD_TYPE_TABLE_SIZE);
    EXPECT_EQ(types[0], 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(&types[2 + 3 * 64]),
                 "application/x-www-url-encoded");
    table[0] = 65;
    EXPECT_EQ(VxdContent_SetTable(VXD_TABLE_ATTACHMENTS, table.data(), VXD_NAME_TABLE_SIZE),
              VXD_ERR_BAD_TABLE);
    table[0] = 1;
    table[2 + 64 * 16] = 16;
    EXPECT_EQ(VxdContent_SetTable(VXD_TABLE_ATTACHMENTS, table.data(), VXD_NAME_TABLE_SIZE),
              VXD_ERR_BAD_TABLE);
    table[2 + 64 * 16] = 3;
    EXPECT_EQ(VxdContent_SetTable(VXD_TABLE_ATTACHMENTS, table.data(), VXD_NAME_TABLE_SIZE),
              VXD_OK);
    EXPECT_EQ(VxdContent_SetTable(VXD_TABLE_ATTACHMENTS, table.data(), 100), VXD_ERR_BAD_TABLE);
}

TEST_F(ContentTest, DatagramsAreTestedWordByWord) {
    ASSERT_EQ(Add(PhraseRule(0, VXD_KIND_BLOCK, kAnyWords, {"forbidden fruit"})), VXD_OK);
    ASSERT_EQ(Add(PhraseRule(1, VXD_KIND_CONTENT, kAnyWords | kErase, {"secret"})), VXD_OK);
    const auto datagram = [&](bool outbound, const std::string& text) {
        Packet p;
        p.outbound = outbound;
        p.protocol = 17;
        p.local_port = 5000;
        p.remote_port = 6000;
        p.payload = Bytes(text);
        Send(p);
        return host_.Take(outbound ? Side::kWire : Side::kStack);
    };
    // The phrase ends the datagram: no later segment carries its last word.
    EXPECT_TRUE(datagram(false, "the forbidden fruit").empty());
    EXPECT_EQ(datagram(false, "the forbidden apple").size(), 1u);
    const auto erased = datagram(true, "my secret word");
    ASSERT_EQ(erased.size(), 1u);
    EXPECT_EQ(std::string(erased[0].begin() + 42, erased[0].end()), "my ****** word");
    EXPECT_TRUE(ChecksumsValid(erased[0]));
}

// A raw-mode rule reads the bytes of any datagram, not only of TCP and UDP: here the ICMP type and
// code of an echo request (window at byte 34, the ICMP header behind a 20-byte IP header).
TEST_F(ContentTest, RawRuleMatchesIcmpByItsTypeBytes) {
    Rule echo = PhraseRule(0, VXD_KIND_BLOCK, kRaw, {});
    echo.proto_low = echo.proto_high = 1;
    echo.keywords = {std::string(1, '\x08')};  // stored with its terminator: the bytes 8, 0
    echo.window_offset = 34;
    echo.window_length = 2;
    ASSERT_EQ(Add(echo), VXD_OK);
    const auto icmp = [&](std::uint32_t remote, std::uint8_t type, std::uint16_t fragment_offset) {
        Packet p;
        p.outbound = false;
        p.protocol = 1;
        p.remote = remote;
        p.fragment_offset = fragment_offset;
        p.payload = {type, 0, 0, 0, 0x12, 0x34, 0, 1, 'a', 'b', 'c', 'd'};
        Send(p);
        return host_.Take(Side::kStack).size();
    };
    struct Case {
        const char* name;
        std::uint8_t type;
        std::uint16_t fragment_offset;
        std::size_t delivered;
    } cases[] = {
        {"echo request", 8, 0, 0},
        {"echo reply", 0, 0, 1},
        {"later fragment: no ICMP header to test", 8, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(icmp(Ip(192, 0, 2, 1), c.type, c.fragment_offset), c.delivered);
    }
    // The entry made for a blocked datagram goes with it; a passed one keeps its entry.
    const auto live = [&] {
        const auto b = host_.ClientBuffer(buffer_);
        return b[VXD_CONNBUF_LIVE_COUNT] | b[VXD_CONNBUF_LIVE_COUNT + 1] << 8;
    };
    const int before = live();
    EXPECT_EQ(icmp(Ip(198, 51, 100, 1), 8, 0), 0u);
    EXPECT_EQ(live(), before);
    EXPECT_EQ(icmp(Ip(198, 51, 100, 2), 0, 0), 1u);
    EXPECT_EQ(live(), before + 1);
}

}  // namespace
}  // namespace nfx::vxd::testing
