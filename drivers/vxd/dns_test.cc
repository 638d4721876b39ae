#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/vxd_content.h"

namespace nfx::vxd::testing {
namespace {

// A DNS message built by hand: header, one question, then answers.
struct Dns {
    std::vector<std::uint8_t> b;
    explicit Dns(std::uint8_t rcode = 0, std::uint16_t answers = 1, std::uint8_t flags = 0x81) {
        b = {0x12, 0x34, flags, static_cast<std::uint8_t>(0x80 | rcode),
             0,    1,    0,     static_cast<std::uint8_t>(answers),
             0,    0,    0,     0};
    }
    void Name(const std::string& name) {
        std::size_t start = 0;
        while (start < name.size()) {
            const std::size_t dot = name.find('.', start);
            const std::size_t end = dot == std::string::npos ? name.size() : dot;
            b.push_back(static_cast<std::uint8_t>(end - start));
            b.insert(b.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                     name.begin() + static_cast<std::ptrdiff_t>(end));
            start = end + 1;
        }
        b.push_back(0);
    }
    void Pointer(std::uint16_t offset) {
        b.push_back(static_cast<std::uint8_t>(0xC0 | offset >> 8));
        b.push_back(static_cast<std::uint8_t>(offset));
    }
    void U16(std::uint16_t v) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
    void U32(std::uint32_t v) {
        U16(static_cast<std::uint16_t>(v >> 16));
        U16(static_cast<std::uint16_t>(v));
    }
    void Question(const std::string& name) {
        Name(name);
        U16(1);
        U16(1);
    }
    // An answer whose owner is the question's name (a pointer to offset 12).
    void A(std::uint32_t ttl, std::uint32_t address) {
        Pointer(12);
        U16(1);
        U16(1);
        U32(ttl);
        U16(4);
        U32(address);
    }
    void ANamed(const std::string& owner, std::uint32_t ttl, std::uint32_t address) {
        Name(owner);
        U16(1);
        U16(1);
        U32(ttl);
        U16(4);
        U32(address);
    }
    void Cname(std::uint32_t ttl, const std::string& target) {
        Pointer(12);
        U16(5);
        U16(1);
        U32(ttl);
        Dns data(0, 0);
        data.b.clear();
        data.Name(target);
        U16(static_cast<std::uint16_t>(data.b.size()));
        b.insert(b.end(), data.b.begin(), data.b.end());
    }
};

Packet Answer(const Dns& dns) {
    Packet p;
    p.outbound = false;
    p.protocol = 17;
    p.local_port = 5353;
    p.remote_port = 53;
    p.remote = Ip(10, 0, 0, 53);
    p.payload = dns.b;
    return p;
}

std::uint32_t TtlAt(const Frame& f, std::size_t offset) {
    const std::uint8_t* p = &f[14 + 20 + 8 + offset];
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

struct CacheEntry {
    std::uint32_t address;
    std::string name, alias;
    std::uint8_t references, count;
};

std::vector<CacheEntry> Cache() {
    std::vector<std::uint8_t> out(64 * VXD_DNS_EXPORT_SIZE);
    const std::uint32_t bytes =
        VxdDns_ExportCache(out.data(), static_cast<std::uint32_t>(out.size()));
    std::vector<CacheEntry> entries;
    for (std::uint32_t at = 0; at < bytes; at += VXD_DNS_EXPORT_SIZE) {
        CacheEntry e;
        std::memcpy(&e.address, &out[at], 4);
        e.name = reinterpret_cast<const char*>(&out[at + 4]);
        e.alias = reinterpret_cast<const char*>(&out[at + 68]);
        e.references = out[at + 132];
        e.count = out[at + 133];
        entries.push_back(e);
    }
    return entries;
}

Rule HostBlock(std::vector<std::string> hosts) {
    Rule r;
    r.id = 9;
    r.kind = VXD_KIND_BLOCK;
    r.flags_a = VXD_FA_HOSTS;
    r.hosts = std::move(hosts);
    return r;
}

class DnsTest : public TrackingTest {
protected:
    // A connection's handshake to the server (10.0.0.2), then its first data from the client.
    Packet DataAfterHandshake() {
        Handshake(100, 500);
        Packet data;
        data.seq = 101;
        data.ack = 501;
        data.tcp_flags = 0x18;
        data.payload = {'h', 'i'};
        return data;
    }
};

TEST_F(DnsTest, LifetimesAboveTheNameLifetimeAreLoweredWithValidChecksums) {
    Dns dns(0, 2);
    dns.Question("www.example.test");
    const std::size_t cname_ttl = dns.b.size() + 6;
    dns.Cname(86400, "web.example.test");
    const std::size_t a_ttl = dns.b.size() + 18 + 4;  // the owner is spelt out: 18 bytes
    dns.ANamed("web.example.test", 86400, Ip(10, 0, 0, 2));
    Dns short_lived;
    short_lived.Question("www.example.test");
    short_lived.A(300, Ip(10, 0, 0, 2));
    Send(Answer(dns));
    Send(Answer(short_lived));
    const auto frames = host_.Take(Side::kStack);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(TtlAt(frames[0], cname_ttl), 43200u);
    EXPECT_EQ(TtlAt(frames[0], a_ttl), 43200u);
    EXPECT_TRUE(ChecksumsValid(frames[0]));
    EXPECT_EQ(frames[1], Build(Answer(short_lived))) << "a short lifetime passes unchanged";

    VxdDns_SetLifetime(1);
    Send(Answer(dns));
    const auto lowered = host_.Take(Side::kStack);
    ASSERT_EQ(lowered.size(), 1u);
    EXPECT_EQ(TtlAt(lowered[0], a_ttl), 3600u);
    EXPECT_TRUE(ChecksumsValid(lowered[0]));
}

TEST_F(DnsTest, HostNameRuleMatchesOnceTheAnswerWasSeen) {
    ASSERT_EQ(Add(HostBlock({"example.test"})), VXD_OK);
    Packet data = DataAfterHandshake();
    Send(data);
    EXPECT_EQ(host_.Take(Side::kWire).size(), 1u) << "no answer seen yet: the name is unknown";

    Dns dns;
    dns.Question("www.example.test");
    dns.A(60, Ip(10, 0, 0, 2));
    Send(Answer(dns));
    data.seq = 103;
    Send(data);
    const auto wire = host_.Take(Side::kWire);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0][14 + 20 + 13], 0x14) << "only the reset reaches the server";
    const auto cache = Cache();
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0].address, Ip(10, 0, 0, 2));
    EXPECT_EQ(cache[0].name, "example.test") << "a parent domain takes the addresses";
    EXPECT_EQ(cache[0].references, 1);
    EXPECT_EQ(cache[0].count, 1);
}

// A rule's set holds each of its names once, whatever their order, repeats and case, and finds
// each of them; a name two rules give is held by both.
TEST_F(DnsTest, ARuleHoldsEachOfItsNamesOnceWhateverTheirOrderAndCase) {
    ASSERT_EQ(Add(HostBlock({"d.example.test", "b.example.test", "B.Example.Test", "c.example.test",
                             "b.example.test", "a.example.test"})),
              VXD_OK);
    Rule other = HostBlock({"b.example.test"});
    other.id = 10;
    ASSERT_EQ(Add(other), VXD_OK);
    const char* const names[] = {"a.example.test", "b.example.test", "c.example.test",
                                 "d.example.test"};
    for (std::uint8_t i = 0; i < 4; ++i) {
        Dns dns;
        dns.Question(names[i]);
        dns.A(60, Ip(10, 0, 1, static_cast<std::uint8_t>(i + 1)));
        Send(Answer(dns));
    }
    auto cache = Cache();
    ASSERT_EQ(cache.size(), 4u);
    std::sort(cache.begin(), cache.end(),
              [](const CacheEntry& x, const CacheEntry& y) { return x.name < y.name; });
    for (std::uint8_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(cache[i].name, names[i]);
        EXPECT_EQ(cache[i].references, i == 1 ? 2 : 1);
    }

    // The first rule goes: the name the other rule gives stays, with its address.
    ASSERT_EQ(VxdRules_ByIdOp(0, 9, VXD_OP_DELETE, 7, 8), VXD_OK);
    cache = Cache();
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0].name, "b.example.test");
    EXPECT_EQ(cache[0].references, 1);
    EXPECT_EQ(cache[0].address, Ip(10, 0, 1, 2));
}

// A name given by more rules than its export field counts stays while any of them is left, and
// keeps blocking for those.
TEST_F(DnsTest, ANameGivenByManyRulesStaysUntilItsLastRuleGoes) {
    // Both tables full (128 rules each by default); the last rule, which stays, is outbound.
    constexpr std::uint32_t kRules = 256;
    for (std::uint32_t i = 0; i < kRules; ++i) {
        Rule rule = HostBlock({"shared.example.test"});
        rule.id = 100 + i;
        rule.table = static_cast<std::uint8_t>(i % 2);
        ASSERT_EQ(Add(rule), VXD_OK);
    }
    Dns dns;
    dns.Question("shared.example.test");
    dns.A(60, Ip(10, 0, 0, 2));
    Send(Answer(dns));
    ASSERT_EQ(Cache().size(), 1u);
    EXPECT_EQ(Cache()[0].references, 255) << "the export's one byte says 255 for more";

    for (std::uint32_t i = 0; i < kRules - 1; ++i) {
        ASSERT_EQ(VxdRules_ByIdOp(0, 100 + i, VXD_OP_DELETE, 7, 8), VXD_OK);
    }
    auto cache = Cache();
    ASSERT_EQ(cache.size(), 1u) << "the last rule still names it";
    EXPECT_EQ(cache[0].name, "shared.example.test");
    EXPECT_EQ(cache[0].references, 1);
    Send(DataAfterHandshake());
    const auto wire = host_.Take(Side::kWire);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0][14 + 20 + 13], 0x14) << "the last rule still blocks: only the reset leaves";

    ASSERT_EQ(VxdRules_ByIdOp(0, 100 + kRules - 1, VXD_OP_DELETE, 7, 8), VXD_OK);
    EXPECT_TRUE(Cache().empty()) << "no rule names it any more";
}

// A site blocked by its address (the service's address-literal flag 0x200000, with 0x8) is the
// server at that address, whatever the request's Host header says.
TEST_F(DnsTest, AnAddressLiteralSiteIsTheServersAddressNotTheHostHeader) {
    struct Case {
        const char* name;
        std::uint32_t server;
        const char* host_header;
        bool refused;
    } cases[] = {
        {"the blocked server, named by its address", Ip(10, 0, 0, 2), "10.0.0.2", true},
        {"the blocked server, under another name", Ip(10, 0, 0, 2), "x", true},
        {"the blocked server, without a Host header", Ip(10, 0, 0, 2), nullptr, true},
        {"another server, naming the blocked address", Ip(10, 0, 0, 3), "10.0.0.2", false},
        {"another server, under its own address", Ip(10, 0, 0, 3), "10.0.0.3", false},
    };
    Rule rule = HostBlock({"10.0.0.2"});
    rule.flags_a |= 0x8 | 0x200000;
    ASSERT_EQ(Add(rule), VXD_OK);
    std::uint32_t isn = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handshake(isn, 7000, c.server);
        host_.Take(Side::kWire);
        Packet request;
        request.remote = c.server;
        request.seq = isn + 1;
        request.ack = 7001;
        request.tcp_flags = 0x18;
        std::string text = "GET / HTTP/1.1\r\n";
        if (c.host_header != nullptr) text += std::string("Host: ") + c.host_header + "\r\n";
        text += "\r\n";
        request.payload.assign(text.begin(), text.end());
        Send(request);
        const auto wire = host_.Take(Side::kWire);
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_EQ((wire[0][14 + 20 + 13] & 0x04) != 0, c.refused)
            << "a reset in place of the request";
        isn += 1000;
    }
}

TEST_F(DnsTest, CanonicalNameLinksTheAliasAndTheRulesFollowIt) {
    ASSERT_EQ(Add(HostBlock({"alias.example.test"})), VXD_OK);
    Dns dns(0, 2);
    dns.Question("alias.example.test");
    dns.Cname(600, "www.example.test");
    dns.ANamed("www.example.test", 600, Ip(10, 0, 0, 2));
    Send(Answer(dns));
    auto cache = Cache();
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0].name, "alias.example.test");
    EXPECT_EQ(cache[0].alias, "www.example.test");

    // A later answer for the canonical name alone still belongs to the rule.
    Dns direct;
    direct.Question("www.example.test");
    direct.A(600, Ip(10, 0, 0, 7));
    Send(Answer(direct));
    cache = Cache();
    ASSERT_EQ(cache.size(), 2u);
    Handshake(100, 500);  // 10.0.0.2
    Packet data;
    data.seq = 101;
    data.ack = 501;
    data.tcp_flags = 0x18;
    data.payload = {'x'};
    Send(data);
    EXPECT_EQ(host_.Take(Side::kWire).size(), 1u);
    EXPECT_EQ(host_.Take(Side::kStack).size(), 1u) << "blocked: resets both ways";

    // The rule goes, and its names and their addresses with it.
    ASSERT_EQ(VxdRules_ByIdOp(0, 9, VXD_OP_DELETE, 7, 8), VXD_OK);
    EXPECT_TRUE(Cache().empty());
}

struct MalformedCase {
    const char* name;
    Dns dns;
    bool logs_bounds;
};

Dns WithTail(Dns d, const std::vector<std::uint8_t>& tail) {
    d.b.insert(d.b.end(), tail.begin(), tail.end());
    return d;
}

TEST_F(DnsTest, MalformedAndLoopingAnswersEndTheParse) {
    ASSERT_EQ(Add(HostBlock({"example.test"})), VXD_OK);
    Dns base;
    base.Question("www.example.test");  // 12 + 18 + 4 = 34 bytes
    // 17 pointers, each to the one before it: more hops than a name may take.
    Dns hops = base;
    hops.b[7] = 1;
    hops.Pointer(12);
    for (int i = 0; i < 16; ++i) hops.Pointer(static_cast<std::uint16_t>(hops.b.size() - 2));
    const std::uint16_t last = static_cast<std::uint16_t>(hops.b.size() - 2);
    hops.Pointer(last);
    hops.U16(1), hops.U16(1), hops.U32(60), hops.U16(4), hops.U32(Ip(10, 0, 0, 2));
    Dns long_name = base;
    long_name.b[7] = 1;
    for (int i = 0; i < 5; ++i) {  // 5 x 61 bytes: above 255
        long_name.b.push_back(60);
        long_name.b.insert(long_name.b.end(), 60, 'a');
    }
    long_name.b.push_back(0);
    long_name.U16(1), long_name.U16(1), long_name.U32(60), long_name.U16(4),
        long_name.U32(Ip(10, 0, 0, 2));
    const MalformedCase cases[] = {
        {"pointer to itself",
         WithTail(base, {0xC0, 34, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 2}), true},
        {"pointer forward", WithTail(base, {0xC0, 40, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 2}),
         true},
        {"more than 16 hops", hops, true},
        {"name above 255 bytes", long_name, true},
        {"data beyond the payload", WithTail(base, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 9, 10}),
         true},
        {"label beyond the payload", WithTail(base, {0x30, 'a', 'b'}), true},
        {"name error",
         [] {
             Dns d(3);
             d.Question("www.example.test");
             d.A(60, Ip(10, 0, 0, 2));
             return d;
         }(),
         false},
        {"a query, not a response",
         [] {
             Dns d(0, 1, 0x01);
             d.Question("www.example.test");
             d.A(60, Ip(10, 0, 0, 2));
             return d;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = host_.ClientBuffer(ring_);
        r[VXD_RING_WRITE] = 0;
        Send(Answer(c.dns));
        EXPECT_EQ(host_.Take(Side::kStack).size(), 1u) << "the answer passes";
        EXPECT_TRUE(Cache().empty());
        const auto codes = LogCodes();
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 15), c.logs_bounds ? 1 : 0);
    }
}

TEST_F(DnsTest, ServiceSuppliedRecordsAndPendingNames) {
    ASSERT_EQ(Add(HostBlock({"example.test", "other.test"})), VXD_OK);
    std::vector<std::uint8_t> set(VXD_DNS_SET_SIZE);
    ASSERT_EQ(VxdDns_ListPending(set.data(), VXD_DNS_SET_SIZE), VXD_OK);
    ASSERT_EQ(set[VXD_DNS_SET_NAME_COUNT], 2);

    std::fill(set.begin(), set.end(), 0);
    set[VXD_DNS_SET_NAME_COUNT] = 1;
    set[VXD_DNS_SET_ADDRESS_COUNT] = 1;
    std::memcpy(&set[VXD_DNS_SET_NAMES], "Mail.Example.Test", 17);
    const std::uint32_t address = Ip(10, 0, 0, 9);
    std::memcpy(&set[VXD_DNS_SET_ADDRESSES], &address, 4);
    ASSERT_EQ(VxdDns_AddRecords(set.data(), VXD_DNS_SET_SIZE), VXD_OK);
    const auto cache = Cache();
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0].name, "example.test");

    std::fill(set.begin(), set.end(), 0);
    ASSERT_EQ(VxdDns_ListPending(set.data(), VXD_DNS_SET_SIZE), VXD_OK);
    ASSERT_EQ(set[VXD_DNS_SET_NAME_COUNT], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(&set[VXD_DNS_SET_NAMES]), "other.test");

    set[VXD_DNS_SET_NAME_COUNT] = 9;
    EXPECT_EQ(VxdDns_AddRecords(set.data(), VXD_DNS_SET_SIZE), VXD_ERR_BAD_TABLE);
    EXPECT_EQ(VxdDns_AddRecords(set.data(), VXD_DNS_SET_SIZE - 1), VXD_ERR_BAD_TABLE);
}

TEST_F(DnsTest, AFullAddressCacheExpiresOldNames) {
    ASSERT_EQ(Add(HostBlock({"old.test", "new.test"})), VXD_OK);
    // Fill the address cache to its last slot from one name, resolved at 01:00.
    VxdShell_SetClock(1, 0);
    std::vector<std::uint8_t> set(VXD_DNS_SET_SIZE);
    std::uint32_t next = Ip(10, 1, 0, 0);
    VxdSettings settings;
    VxdShell_GetSettings(&settings);
    for (std::uint32_t added = 0; added < settings.address_slots;) {
        const std::uint32_t count = std::min<std::uint32_t>(128, settings.address_slots - added);
        std::fill(set.begin(), set.end(), 0);
        set[VXD_DNS_SET_NAME_COUNT] = 1;
        set[VXD_DNS_SET_ADDRESS_COUNT] = static_cast<std::uint8_t>(count);
        std::memcpy(&set[VXD_DNS_SET_NAMES], "old.test", 8);
        added += count;
        for (std::uint32_t i = 0; i < count; ++i, ++next)
            std::memcpy(&set[VXD_DNS_SET_ADDRESSES + 6 * i], &next, 4);
        ASSERT_EQ(VxdDns_AddRecords(set.data(), VXD_DNS_SET_SIZE), VXD_OK);
    }
    VxdShell_SetClock(15, 0);  // beyond the 12-hour lifetime
    std::fill(set.begin(), set.end(), 0);
    set[VXD_DNS_SET_NAME_COUNT] = 1;
    set[VXD_DNS_SET_ADDRESS_COUNT] = 1;
    std::memcpy(&set[VXD_DNS_SET_NAMES], "new.test", 8);
    const std::uint32_t fresh = Ip(10, 2, 0, 1);
    std::memcpy(&set[VXD_DNS_SET_ADDRESSES], &fresh, 4);
    ASSERT_EQ(VxdDns_AddRecords(set.data(), VXD_DNS_SET_SIZE), VXD_OK);
    const auto cache = Cache();
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0].name, "new.test");
}

TEST_F(DnsTest, AnswersOnTheWireAreRecordedNameByName) {
    ASSERT_EQ(Add(HostBlock({"example.test"})), VXD_OK);
    Dns dns(0, 3);
    dns.Question("www.example.test");
    dns.A(60, Ip(10, 0, 0, 2));
    dns.A(60, Ip(10, 0, 0, 3));
    dns.ANamed("cdn.other.test", 60, Ip(10, 0, 0, 4));
    Send(Answer(dns));
    // The connection buffer has no ring set up: the record of the name no rule names goes to
    // the alert ring too.
    ASSERT_EQ(LogCodes(), (std::vector<std::uint8_t>{208, 207}));
    auto r = host_.ClientBuffer(ring_);
    const auto text = [&](std::uint32_t index, std::uint32_t field) {
        return std::string(
            reinterpret_cast<const char*>(&r[VXD_RING_HEADER_SIZE + index * VXD_LOG_SIZE + field]));
    };
    EXPECT_EQ(text(0, VXD_LOG_TEXT1), "www.example.test");
    EXPECT_EQ(text(0, VXD_LOG_TEXT3), "10.0.0.2 10.0.0.3");
    EXPECT_EQ(r[VXD_RING_HEADER_SIZE + VXD_LOG_AT_VALUE], 2);
    EXPECT_EQ(text(1, VXD_LOG_TEXT1), "cdn.other.test");
    EXPECT_EQ(text(1, VXD_LOG_TEXT3), "10.0.0.4");
}

TEST_F(DnsTest, AFullAddressCacheOnTheWireIsRecorded) {
    ASSERT_EQ(Add(HostBlock({"old.test", "new.test"})), VXD_OK);
    VxdSettings settings;
    VxdShell_GetSettings(&settings);
    std::uint32_t next = Ip(10, 1, 0, 0);
    const auto fill = [&] {  // old.test takes every free slot
        std::vector<std::uint8_t> set(VXD_DNS_SET_SIZE);
        for (std::uint32_t added = static_cast<std::uint32_t>(Cache().size());
             added < settings.address_slots;) {
            const std::uint32_t count =
                std::min<std::uint32_t>(128, settings.address_slots - added);
            std::fill(set.begin(), set.end(), 0);
            set[VXD_DNS_SET_NAME_COUNT] = 1;
            set[VXD_DNS_SET_ADDRESS_COUNT] = static_cast<std::uint8_t>(count);
            std::memcpy(&set[VXD_DNS_SET_NAMES], "old.test", 8);
            added += count;
            for (std::uint32_t i = 0; i < count; ++i, ++next)
                std::memcpy(&set[VXD_DNS_SET_ADDRESSES + 6 * i], &next, 4);
            ASSERT_EQ(VxdDns_AddRecords(set.data(), VXD_DNS_SET_SIZE), VXD_OK);
        }
    };
    const struct {
        std::uint32_t hour;
        std::uint8_t code;  // old.test resolved at 1:00 has expired by 15:00; at 15:00 not
    } cases[] = {{1, 16}, {15, 17}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hour);
        VxdShell_SetClock(c.hour, 0);
        fill();
        VxdShell_SetClock(15, 0);
        host_.ClientBuffer(ring_)[VXD_RING_WRITE] = 0;
        Dns dns;
        dns.Question("www.new.test");
        dns.A(60, Ip(10, 2, 0, c.code));  // an address not cached yet
        Send(Answer(dns));
        EXPECT_EQ(LogCodes(), (std::vector<std::uint8_t>{c.code, 208}));
    }
}

}  // namespace
}  // namespace nfx::vxd::testing
