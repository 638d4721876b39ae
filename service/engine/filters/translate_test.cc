// Filter translation checked three ways: a decoder written from the record's field table (not from
// the encoder), a golden record computed by hand, and the packet filter engine itself, which reads
// the translated records and decides frames by them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/trace_log.h"
#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/host/testing/frames.h"
#include "platform/base/testing/scoped_state_root.h"
#include "protocol/engine/vxd_records.h"
#include "service/engine/filters/filter_list_dump.h"
#include "service/engine/filters/filter_translation.h"
#include "service/engine/loader/loader_support.h"
#include "service/engine/loader/storage_ops.h"

namespace nfx::engine {
namespace {

// ---- a decoder of the record, from the field table's offsets
std::uint32_t U8(const std::vector<std::uint8_t>& b, std::size_t at) { return b.at(at); }
std::uint32_t U16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b.at(at) | std::uint32_t{b.at(at + 1)} << 8;
}
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return U16(b, at) | U16(b, at + 2) << 16;
}

struct Decoded {
    std::uint32_t id, action, last_hour, first_hour, protocol_low, protocol_high;
    std::vector<std::vector<std::uint8_t>> source_macs, destination_macs;
    std::uint32_t local_count, remote_count;
    std::vector<std::uint32_t> local_first, local_last, remote_first, remote_last;  // full arrays
    std::vector<std::pair<std::uint32_t, std::uint32_t>> source_ranges, destination_ranges,
        source_networks, destination_networks;
    std::uint32_t marking, rate, rate_extra, alert, extra_byte, rate_flag, traffic;
    std::uint32_t host_count, host_bytes, min_length, max_length, tokens, sentence_bytes;
    std::uint32_t word1, word2, value_count, flags, flags2, word3, word4;
    std::vector<std::string> hosts, sentence;  // token texts (raw chunks: the bytes)
    std::vector<std::uint32_t> values;
    std::size_t length;
};

std::vector<std::pair<std::uint32_t, std::uint32_t>> Pairs(const std::vector<std::uint8_t>& b,
                                                           std::size_t at) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::uint32_t i = 0; i < U8(b, at); ++i) {
        out.emplace_back(U32(b, at + 1 + 4 * i), U32(b, at + 65 + 4 * i));
    }
    return out;
}

// Tokens of a block: u16 L, then L bytes (text and NUL, or a chunk's bytes).
std::vector<std::string> Tokens(const std::vector<std::uint8_t>& b, std::size_t at,
                                std::size_t bytes, bool nul) {
    std::vector<std::string> out;
    std::size_t pos = at;
    while (pos < at + bytes) {
        const std::size_t n = U16(b, pos);
        pos += 2;
        EXPECT_LE(pos + n, at + bytes);
        std::string token(b.begin() + static_cast<std::ptrdiff_t>(pos),
                          b.begin() + static_cast<std::ptrdiff_t>(pos + n));
        if (nul) {
            EXPECT_EQ(token.back(), '\0');
            token.pop_back();
        }
        out.push_back(token);
        pos += n;
    }
    return out;
}

Decoded Decode(const std::vector<std::uint8_t>& b, bool raw_chunks = false) {
    Decoded d{};
    d.length = b.size();
    d.id = U32(b, 0);
    d.action = U8(b, 4);
    d.last_hour = U8(b, 5);
    d.first_hour = U8(b, 6);
    d.protocol_low = U8(b, 7);
    d.protocol_high = U8(b, 8);
    for (std::uint32_t i = 0; i < U8(b, 9); ++i)
        d.source_macs.emplace_back(&b[10 + 6 * i], &b[16 + 6 * i]);
    for (std::uint32_t i = 0; i < U8(b, 106); ++i) {
        d.destination_macs.emplace_back(&b[107 + 6 * i], &b[113 + 6 * i]);
    }
    d.local_count = U8(b, 203);
    d.remote_count = U8(b, 332);
    for (std::size_t i = 0; i < 64; ++i) {
        d.local_first.push_back(U16(b, 204 + 2 * i));
        d.remote_first.push_back(U16(b, 333 + 2 * i));
    }
    for (std::size_t i = 0; i < 32; ++i) {
        d.local_last.push_back(U16(b, 268 + 2 * i));
        d.remote_last.push_back(U16(b, 397 + 2 * i));
    }
    d.source_ranges = Pairs(b, 461);
    d.destination_ranges = Pairs(b, 590);
    d.source_networks = Pairs(b, 719);
    d.destination_networks = Pairs(b, 848);
    d.marking = U8(b, 977);
    d.rate = U32(b, 978);
    d.rate_extra = U32(b, 982);
    d.alert = U8(b, 986);
    d.extra_byte = U8(b, 987);
    d.rate_flag = U8(b, 988);
    d.traffic = U32(b, 989);
    d.host_count = U32(b, 1002);
    d.host_bytes = U32(b, 1006);
    d.min_length = U16(b, 1010);
    d.max_length = U16(b, 1012);
    d.tokens = U16(b, 1014);
    d.sentence_bytes = U16(b, 1016);
    d.word1 = U16(b, 1018);
    d.word2 = U16(b, 1020);
    d.value_count = U16(b, 1022);
    d.flags = U32(b, 1024);
    d.flags2 = U32(b, 1028);
    d.word3 = U32(b, 1032);
    d.word4 = U32(b, 1036);
    for (std::size_t i = 993; i < 1002; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
    for (std::size_t i = 1040; i < 1076; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
    EXPECT_EQ(b.size(), 1076 + d.host_bytes + d.sentence_bytes + 2 * d.value_count);
    d.hosts = Tokens(b, 1076, d.host_bytes, true);
    d.sentence = Tokens(b, 1076 + d.host_bytes, d.sentence_bytes, !raw_chunks);
    for (std::size_t i = 0; i < d.value_count; ++i) {
        d.values.push_back(U16(b, 1076 + d.host_bytes + d.sentence_bytes + 2 * i));
    }
    EXPECT_EQ(d.hosts.size(), d.host_count);
    return d;
}

std::uint32_t Range(std::uint32_t first, std::uint32_t last) { return first | last << 16; }

class TranslateTest : public ::testing::Test {
protected:
    void SetUp() override {
        common::ResetTraceLogForTesting();
        trace_path_ = dir_.path() + "/trace.log";
        common::InitTraceLog(trace_path_, 0xF, 10'000'000);
    }
    void TearDown() override { common::ResetTraceLogForTesting(); }
    [[nodiscard]] std::string Trace() const {
        std::ifstream file(trace_path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    platform::ScopedStateRoot dir_;
    std::string trace_path_;
};

TEST_F(TranslateTest, EmptyRuleIsTheFixedPartAlone) {
    FilterRule rule;
    rule.id = 0x00120034;
    const auto record = TranslateFilter(rule);
    ASSERT_EQ(record.size(), 1076u);
    const Decoded d = Decode(record);
    EXPECT_EQ(d.id, 0x00120034u);
    EXPECT_EQ(d.protocol_low, 0u);
    EXPECT_EQ(d.protocol_high, 255u);
    EXPECT_EQ(d.min_length, 54u);
    EXPECT_EQ(d.max_length, 1500u);
    EXPECT_EQ(d.local_count + d.remote_count + d.host_count + d.tokens + d.value_count, 0u);
    EXPECT_TRUE(d.source_macs.empty() && d.destination_macs.empty());
    EXPECT_TRUE(d.source_ranges.empty() && d.source_networks.empty());
}

TEST_F(TranslateTest, SingleValuedFieldsLandAtTheirOffsets) {
    FilterRule rule;
    rule.id = 0x01020304;
    rule.action = 5;
    rule.first_hour = 8;
    rule.last_hour = 17;
    rule.protocol_low = 6;
    rule.protocol_high = 17;
    rule.marking_code = 0x2E;
    rule.rate_bytes = 0x11223344;
    rule.rate_extra = 0x55;
    rule.alert_value = 4;
    rule.extra_byte = 3;
    rule.rate_limit = 1;
    rule.traffic_value = 0x00ABCDEF;
    rule.min_packet_length = 60;
    rule.max_packet_length = 1400;
    rule.extra_word1 = 0x1111;
    rule.extra_word2 = 0x2222;
    rule.flags = 0x80000001;
    rule.second_flags = 0x40000002;
    rule.extra_word3 = 0x33333333;
    rule.extra_word4 = 512 * 1024;
    rule.u16_values = {1, 0xFFFF, 80};
    const Decoded d = Decode(TranslateFilter(rule));
    EXPECT_EQ(d.action, 5u);
    EXPECT_EQ(d.last_hour, 17u) << "byte 5 is the last hour";
    EXPECT_EQ(d.first_hour, 8u) << "byte 6 is the first hour";
    EXPECT_EQ(d.protocol_low, 6u);
    EXPECT_EQ(d.protocol_high, 17u);
    EXPECT_EQ(d.marking, 0x2Eu);
    EXPECT_EQ(d.rate, 0x11223344u);
    EXPECT_EQ(d.rate_extra, 0x55u);
    EXPECT_EQ(d.alert, 4u);
    EXPECT_EQ(d.extra_byte, 3u);
    EXPECT_EQ(d.rate_flag, 1u);
    EXPECT_EQ(d.traffic, 0x00ABCDEFu);
    EXPECT_EQ(d.min_length, 60u);
    EXPECT_EQ(d.max_length, 1400u);
    EXPECT_EQ(d.word1, 0x1111u);
    EXPECT_EQ(d.word2, 0x2222u);
    EXPECT_EQ(d.flags, 0x80000001u);
    EXPECT_EQ(d.flags2, 0x40000002u);
    EXPECT_EQ(d.word3, 0x33333333u);
    EXPECT_EQ(d.word4, 512u * 1024u);
    EXPECT_EQ(d.values, (std::vector<std::uint32_t>{1, 0xFFFF, 80}));
    EXPECT_EQ(d.length, 1076u + 6u);
}

TEST_F(TranslateTest, PortSides) {
    std::vector<std::uint32_t> seventy;
    for (std::uint32_t i = 0; i < 70; ++i) seventy.push_back(Range(1000 + i, 2000 + i));
    struct Case {
        const char* name;
        std::uint32_t side, flags;
        std::uint32_t local_count, remote_count;
        std::uint32_t local_first_63, local_last_31;  // array values at the last slots
    } cases[] = {
        // In the range form the 64th single slot is the 32nd last port (offset 330).
        {"side 0: both lists, 32 ranges each", 0, 0, 32, 32, 2031, 2031},
        {"side 0 ignores the single-port bits", 0, VXD_FA_SINGLE_PORTS_A, 32, 32, 2031, 2031},
        {"side 1 ranges", 1, 0, 32, 0, 2031, 2031},
        {"side 1 single ports: first ports of the first 64", 1, VXD_FA_SINGLE_PORTS_A, 64, 0, 1063,
         1063},
        {"side 1 with only the remote single-port bit: ranges", 1, VXD_FA_SINGLE_PORTS_B, 32, 0,
         2031, 2031},
        {"side 2 single ports", 2, VXD_FA_SINGLE_PORTS_B, 0, 64, 0, 0},
        {"side 2 ranges", 2, 0, 0, 32, 0, 0},
        {"side 3: no ports", 3, VXD_FA_SINGLE_PORTS_A, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterRule rule;
        rule.port_side = c.side;
        rule.flags = c.flags;
        rule.local_ports = seventy;
        rule.remote_ports = seventy;
        const Decoded d = Decode(TranslateFilter(rule));
        EXPECT_EQ(d.local_count, c.local_count);
        EXPECT_EQ(d.remote_count, c.remote_count);
        EXPECT_EQ(d.local_first[63], c.local_first_63);
        EXPECT_EQ(d.local_last[31], c.local_last_31);
        if (c.local_count == 32) {
            EXPECT_EQ(d.local_first[0], 1000u);
        }
        if (c.remote_count == 64) {
            EXPECT_EQ(d.remote_first[0], 1000u);
            EXPECT_EQ(d.remote_first[63], 1063u);
        }
    }
}

TEST_F(TranslateTest, AddressItemsFillNetworksThenRangesThenAreDroppedWithALogLine) {
    FilterRule rule;
    rule.id = 0x00050001;
    for (std::uint32_t i = 0; i < 16; ++i) {
        rule.source_addresses.push_back({0x0A000000u + (i << 16), 0, 0xFFFF0000u});
    }
    // 17th network: the range it stands for.
    rule.source_addresses.push_back({0xC0A80164u, 0, 0xFFFFFF00u});
    for (std::uint32_t i = 0; i < 15; ++i)
        rule.source_addresses.push_back({0x0B000001u + i, 0x0B0000FFu, 0});
    // 33rd item: no room anywhere.
    rule.source_addresses.push_back({0x0C000001u, 0, 0});
    rule.destination_addresses.push_back({0x01020304u, 0, 0});
    const Decoded d = Decode(TranslateFilter(rule));
    ASSERT_EQ(d.source_networks.size(), 16u);
    EXPECT_EQ(d.source_networks[0], std::make_pair(0x0A000000u, 0xFFFF0000u));
    ASSERT_EQ(d.source_ranges.size(), 16u);
    EXPECT_EQ(d.source_ranges[0], std::make_pair(0xC0A80100u, 0xC0A801FFu));
    EXPECT_EQ(d.source_ranges[15], std::make_pair(0x0B00000Fu, 0x0B0000FFu));
    ASSERT_EQ(d.destination_ranges.size(), 1u);
    EXPECT_EQ(d.destination_ranges[0], std::make_pair(0x01020304u, 0u));
    EXPECT_TRUE(d.destination_networks.empty());
    EXPECT_NE(Trace().find("-W-"), std::string::npos);
    EXPECT_NE(Trace().find("Translate: Filter [0x00050001] dropped 1 address items"),
              std::string::npos);
}

storage::ComputerEntry Computer(std::uint8_t count, std::uint8_t tag) {
    std::array<std::uint8_t, sizeof(storage::ComputerEntry)> bytes{};
    bytes[16] = count;
    for (std::size_t i = 0; i < std::min<std::size_t>(count, 16); ++i) {
        for (std::size_t j = 0; j < 6; ++j)
            bytes[17 + 6 * i + j] = static_cast<std::uint8_t>(tag + i);
    }
    storage::ComputerEntry entry;
    std::memcpy(&entry, bytes.data(), bytes.size());
    return entry;
}

TEST_F(TranslateTest, MacAddressesStopAtSixteenPerSide) {
    FilterRule rule;
    rule.source_computers = {Computer(16, 0x10), Computer(1, 0x80)};
    rule.destination_computers = {Computer(200, 0x20), Computer(0, 0x90), Computer(2, 0xA0)};
    const Decoded d = Decode(TranslateFilter(rule));
    ASSERT_EQ(d.source_macs.size(), 16u) << "the 17th address is dropped";
    EXPECT_EQ(d.source_macs[15], std::vector<std::uint8_t>(6, 0x1F));
    ASSERT_EQ(d.destination_macs.size(), 16u) << "a count byte above 16 reads as 16";
    EXPECT_EQ(d.destination_macs[0], std::vector<std::uint8_t>(6, 0x20));
}

TEST_F(TranslateTest, HostNamesAreTokensOfAtMost63Characters) {
    FilterRule rule;
    rule.host_names = {std::string(100, 'h'), "a.example", ""};
    const auto record = TranslateFilter(rule);
    const Decoded d = Decode(record);
    ASSERT_EQ(d.hosts.size(), 3u);
    EXPECT_EQ(U16(record, 1076), 64u);
    EXPECT_EQ(d.hosts[0], std::string(63, 'h'));
    EXPECT_EQ(d.hosts[1], "a.example");
    EXPECT_EQ(d.hosts[2], "");
    EXPECT_EQ(d.host_bytes, 66u + 12u + 3u);
}

TEST_F(TranslateTest, SentenceForms) {
    struct Case {
        const char* name;
        std::uint32_t flags, flags2;
        std::vector<std::string> phrases;
        std::vector<std::string> tokens;
        std::uint32_t bytes;
    } cases[] = {
        {"keywords: buy now!!", 0, 0, {"buy now!!"}, {"buy", " ", "now", ";"}, 20},
        {"keywords: hyphen splits with the plain set", 0, 0, {"a-b"}, {"a", " ", "b", ";"}, 16},
        {"keywords: hyphen joins with the extended set",
         0,
         VXD_FB_CONTENT_TYPE,
         {"a-b"},
         {"a-b", ";"},
         10},
        {"keywords: punctuation only adds nothing", 0, 0, {"?!.,", "ok"}, {"ok", ";"}, 9},
        {"raw strings keep everything", VXD_FA_RATINGS, 0, {"a-b c!", ""}, {"a-b c!", ""}, 12},
        {"raw strings win over raw chunks", VXD_FA_RATINGS | VXD_FA_RAW, 0, {"x"}, {"x"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterRule rule;
        rule.flags = c.flags;
        rule.second_flags = c.flags2;
        rule.phrases = c.phrases;
        const Decoded d = Decode(TranslateFilter(rule));
        EXPECT_EQ(d.sentence, c.tokens);
        EXPECT_EQ(d.tokens, c.tokens.size());
        EXPECT_EQ(d.sentence_bytes, c.bytes);
    }
    EXPECT_NE(Trace().find("Translate: No valid sentence found in [?!.,]"), std::string::npos);

    FilterRule chunks;
    chunks.flags = VXD_FA_RAW;
    chunks.phrases = {"ignored"};
    chunks.content_chunks = {{1, 2, 3}, {}, std::vector<std::uint8_t>(2000, 7)};
    const Decoded d = Decode(TranslateFilter(chunks), true);
    ASSERT_EQ(d.sentence.size(), 2u) << "an empty chunk is neither sent nor counted";
    EXPECT_EQ(d.sentence[0], std::string("\x01\x02\x03"));
    EXPECT_EQ(d.sentence[1], std::string(1500, '\x07'));
    EXPECT_EQ(d.sentence_bytes, 2u + 3u + 2u + 1500u);
}

TEST_F(TranslateTest, SentenceBlockNeverPassesItsSixteenBitLength) {
    struct Case {
        const char* name;
        std::uint32_t flags;
        std::vector<std::string> phrases;
        std::vector<std::vector<std::uint8_t>> chunks;
        std::uint32_t bytes, tokens;
    } cases[] = {
        // 2 + 65,532 + NUL = 65,535.
        {"raw string filling the block exactly",
         VXD_FA_RATINGS,
         {std::string(65532, 'x')},
         {},
         65535,
         1},
        {"raw string one byte over", VXD_FA_RATINGS, {std::string(65533, 'x')}, {}, 0, 0},
        {"raw string over ends the block",
         VXD_FA_RATINGS,
         {"ab", std::string(65531, 'x'), "cd"},
         {},
         5,
         1},
        // The check uses the chunk's full size, before the 1,500-byte cut.
        {"chunk over before its cut", VXD_FA_RAW, {}, {std::vector<std::uint8_t>(65534, 1)}, 0, 0},
        {"chunk at the limit is cut to 1500",
         VXD_FA_RAW,
         {},
         {std::vector<std::uint8_t>(65533, 1)},
         1502,
         1},
        // Keywords: 2 + twice the phrase's length must stay within the block.
        {"keyword phrase at the limit", 0, {std::string(32766, 'w')}, {}, 32767 + 2 + 4, 2},
        {"keyword phrase one over", 0, {std::string(32767, 'w')}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterRule rule;
        rule.flags = c.flags;
        rule.phrases = c.phrases;
        rule.content_chunks = c.chunks;
        const auto record = TranslateFilter(rule);
        const Decoded d = Decode(record, c.flags == VXD_FA_RAW);
        EXPECT_EQ(d.sentence_bytes, c.bytes);
        EXPECT_EQ(d.tokens, c.tokens);
    }
}

// Walks a list buffer by its count and each record's three tail lengths.
std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> Entries(
    const std::vector<std::uint8_t>& buffer) {
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> out;
    std::size_t pos = 4;
    for (std::uint32_t i = 0; i < U16(buffer, 2); ++i) {
        const std::uint8_t state = buffer.at(pos + 4);
        const std::size_t body = pos + 12;
        const std::size_t length = 1076 + U32(buffer, body + 1006) + U16(buffer, body + 1016) +
                                   2 * U16(buffer, body + 1022);
        out.emplace_back(state, std::vector<std::uint8_t>(
                                    buffer.begin() + static_cast<std::ptrdiff_t>(body),
                                    buffer.begin() + static_cast<std::ptrdiff_t>(body + length)));
        pos = body + length;
    }
    EXPECT_EQ(pos, buffer.size());
    return out;
}

TEST_F(TranslateTest, ListBuffersSortByIdAndFollowTheRuleDirection) {
    FilterRuleSet set;
    const auto add = [&set](std::uint32_t id, std::uint32_t direction, bool in_inbound_list,
                            std::uint8_t state) {
        FilterRule r;
        r.id = id;
        r.direction = direction;
        r.state = state;
        r.host_names = {"h" + std::to_string(id)};
        (in_inbound_list ? set.inbound : set.outbound).push_back(id);
        set.rules[id] = r;
    };
    add(30, 0, true, 1);
    add(10, 0, true, 2);
    add(20, 1, true, 1);  // an outbound rule named in the inbound list
    add(5, 1, false, 1);
    set.inbound.push_back(99);  // no rule: skipped
    const FilterListBuffers lists = TranslateFilterLists(set);
    const auto in = Entries(lists.inbound);
    const auto out = Entries(lists.outbound);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(U32(in[0].second, 0), 10u);
    EXPECT_EQ(in[0].first, 2u);
    EXPECT_EQ(U32(in[1].second, 0), 30u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(U32(out[0].second, 0), 20u);
    EXPECT_EQ(U32(out[1].second, 0), 5u);
    EXPECT_EQ(lists.inbound[0], 0);
    EXPECT_EQ(lists.inbound[1], 0);
}

TEST_F(TranslateTest, FiveThousandRulesSendTheFirst4096ByIdAndLogTheRest) {
    FilterRuleSet set;
    std::vector<std::uint32_t> ids(5000);
    for (std::uint32_t i = 0; i < 5000; ++i) ids[i] = 100 + i;
    std::mt19937 random(7);
    std::shuffle(ids.begin(), ids.end(), random);
    for (const std::uint32_t id : ids) {
        FilterRule r;
        r.id = id;
        set.inbound.push_back(id);
        set.rules[id] = r;
    }
    const FilterListBuffers lists = TranslateFilterLists(set);
    const auto in = Entries(lists.inbound);
    ASSERT_EQ(in.size(), 4096u);
    EXPECT_EQ(U32(in.front().second, 0), 100u);
    EXPECT_EQ(U32(in.back().second, 0), 100u + 4095u);
    EXPECT_EQ(lists.inbound.size(), 4u + 4096u * (12u + 1076u));
    EXPECT_NE(Trace().find("Translate: Filter (5000) exceeded allowed inbound filters (4096)"),
              std::string::npos);
}

// The worked example: the Internet group's blocked sites of a local user, web ports, alert
// reports on. Every byte not listed is 0.
TEST_F(TranslateTest, GoldenBlockedSitesRecord) {
    FilterRule rule;
    rule.id = 0x000B0000;
    rule.action = 2;
    rule.direction = 1;
    rule.port_side = 2;
    rule.remote_ports = {Range(80, 80), Range(443, 443)};
    rule.alert_value = 4;
    rule.flags = 0x2000;
    AddRuleHosts({"www.Example.com/path", "10.0.0.1"}, rule);
    EXPECT_EQ(rule.address_literal, 1);

    std::vector<std::uint8_t> expected(1105, 0);
    const auto put = [&expected](std::size_t at, std::initializer_list<int> bytes) {
        for (const int b : bytes) expected[at++] = static_cast<std::uint8_t>(b);
    };
    put(0, {0x00, 0x00, 0x0B, 0x00});
    put(4, {0x02});
    put(8, {0xFF});
    put(332, {0x02, 0x50, 0x00, 0xBB, 0x01});
    put(397, {0x50, 0x00, 0xBB, 0x01});
    put(986, {0x04});
    put(1002, {0x02, 0x00, 0x00, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x36, 0x00, 0xDC, 0x05});
    put(1024, {0x00, 0x20, 0x00, 0x00});
    put(1076, {0x10, 0x00, 'w', 'w', 'w', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o',
               'm', 0x00});
    put(1094, {0x09, 0x00, '1', '0', '.', '0', '.', '0', '.', '1', 0x00});
    const auto record = TranslateFilter(rule);
    ASSERT_EQ(record.size(), 1105u);
    for (std::size_t i = 0; i < record.size(); ++i) {
        ASSERT_EQ(record[i], expected[i]) << "byte " << i;
    }

    rule.reference_id = 0x000C0000;
    const auto command = FilterCommandBuffer(rule, 2);
    ASSERT_EQ(command.size(), 1124u);
    const std::vector<std::uint8_t> prefix = {0, 1, 2, 0x00, 0x00, 0x0C, 0x00, 0, 0, 0,
                                              0, 1, 0, 0,    0,    0,    0,    0, 0};
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), command.begin()));
    EXPECT_TRUE(std::equal(record.begin(), record.end(), command.begin() + 19));
}

// ---- URL host names against Python's urllib
std::string PythonHostNames(const std::vector<std::string>& urls, const std::string& dir) {
    const std::string input = dir + "/urls.txt";
    {
        std::ofstream out(input, std::ios::binary);
        for (const std::string& url : urls) out << url << '\n';
    }
    const std::string command =
        "/usr/bin/python3 -c \"import sys; from urllib.parse import urlsplit\n"
        "for line in open(sys.argv[1], encoding='latin-1').read().split('\\n')[:-1]:\n"
        "    u = line if '://' in line else 'http://' + line\n"
        "    try: h = urlsplit(u).hostname\n"
        "    except ValueError: h = None\n"
        "    print('-' if h is None else '+' + h)\" " +
        input;
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

TEST_F(TranslateTest, UrlHostNameAgreesWithPythonsUrlsplit) {
    // The system keeps the host's letter case (the rule builder lower-cases it); Python lowers it,
    // so hosts are compared in lower case. Differences, each on purpose:
    struct Difference {
        std::string url;
        bool ok;
        const char* host;
        const char* why;
    };
    const Difference differences[] = {
        {"http://host.example\\path", true, "host.example",
         "a backslash ends the host as web clients read it; Python keeps it in the host"},
        {std::string(2085, 'a'), false, "", "longer than 2,084 characters"},
    };
    const std::vector<std::string> same = {
        "www.Example.com/path",
        "http://www.example.com",
        "https://user:pw@Host.example:8080/x?y#z",
        "ftp://files.example.org:21/pub",
        "http://[::1]:80/",
        "http://host.example?q=1",
        "http://host.example#frag",
        "http://a@b@c.example/",
        "10.0.0.1",
        "255.255.255.255:80/",
        "http://:80/",
        "http:///path",
        "",
        std::string(127, 'h') + ".x",
        std::string(120, 'h'),
        "mailto://x@y.example",
    };
    const std::string python = PythonHostNames(same, dir_.path());
    std::istringstream lines(python);
    for (const std::string& url : same) {
        SCOPED_TRACE(url.substr(0, 60));
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "python3 gave no answer";
        std::string host = "unchanged";
        const bool ok = UrlHostName(url, host);
        // Hosts that do not fit 128 characters with their NUL are refused here.
        const bool python_ok =
            line[0] == '+' && line.size() - 1 < kMaxUrlHostBuffer && !url.empty();
        EXPECT_EQ(ok, python_ok) << line;
        if (ok) {
            std::string lower = host;
            std::transform(lower.begin(), lower.end(), lower.begin(), LowerCase1252);
            EXPECT_EQ(lower, line.substr(1));
        } else {
            EXPECT_EQ(host, "unchanged");
        }
    }
    for (const Difference& d : differences) {
        SCOPED_TRACE(d.why);
        std::string host;
        EXPECT_EQ(UrlHostName(d.url, host), d.ok);
        EXPECT_EQ(host, d.host);
    }
    std::string host;
    EXPECT_TRUE(UrlHostName("a.example/" + std::string(2074, 'p'), host))
        << "2,084 characters without a scheme: cut after the prefix";
    EXPECT_EQ(host, "a.example");
}

}  // namespace
}  // namespace nfx::engine

namespace nfx::engine {
namespace {

// A small policy's outbound list, reviewed in its text form (testdata/translate/golden_list.txt).
TEST_F(TranslateTest, GoldenListInItsTextForm) {
    FilterRuleSet set;
    FilterRule sites;
    sites.id = 0x000B0000;
    sites.action = 2;
    sites.direction = 1;
    sites.port_side = 2;
    sites.remote_ports = {Range(80, 80), Range(443, 443)};
    sites.alert_value = 4;
    sites.flags = 0x2000;
    AddRuleHosts({"www.Example.com/path", "10.0.0.1"}, sites);
    FilterRule words;
    words.id = 0x000C0101;
    words.action = 2;
    words.direction = 1;
    words.state = 2;
    words.first_hour = 8;
    words.last_hour = 17;
    words.phrases = {"buy now!!"};
    words.destination_addresses = {{0xC0A80100u, 0, 0xFFFFFF00u}, {0x0A000001u, 0x0A00000Au, 0}};
    words.extra_word4 = 512 * 1024;
    FilterRule games;
    games.id = 0x00040001;
    games.action = 1;
    games.direction = 1;
    games.port_side = 1;
    games.flags = VXD_FA_SINGLE_PORTS_A;
    games.local_ports = {Range(27015, 27015), Range(3074, 3074)};
    games.protocol_low = games.protocol_high = 17;
    for (const FilterRule& r : {sites, words, games}) {
        set.outbound.push_back(r.id);
        set.rules[r.id] = r;
    }
    FilterListBuffers lists = TranslateFilterLists(set);
    lists.outbound[1] = 1;
    std::string text;
    for (const std::string& line : DescribeFilterList(lists.outbound)) text += line + "\n";
    std::ifstream golden(std::string(NFX_ENGINE_TESTDATA) + "/translate/golden_list.txt");
    std::stringstream expected;
    expected << golden.rdbuf();
    EXPECT_EQ(text, expected.str());
    std::vector<std::uint8_t> damaged = lists.outbound;
    damaged.resize(damaged.size() - 1);
    EXPECT_EQ(DescribeFilterList(damaged).back(), "error: record tail beyond the buffer");
}

// The dump tool refuses what it cannot read with one line and exit code 1.
TEST(FilterListDumpTool, RefusesAFolder) {
    EXPECT_EQ(
        vxd::testing::CommandOutput(std::string(NFXRULES) + " " + NFX_ENGINE_TESTDATA +
                                    " 2>&1; echo $?"),
        "nfxrules: cannot read " + std::string(NFX_ENGINE_TESTDATA) + ": Is a directory\n1\n");
}

}  // namespace
}  // namespace nfx::engine
