#include "service/engine/dns_cache/dns_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "common/testing/state_root_environment.h"
#include "platform/base/clock.h"
#include "platform/registry/registry.h"

namespace nfx::engine {
namespace {

NfxDnsARecord Record(std::string_view name, std::vector<std::uint32_t> addresses,
                     std::string_view second = "") {
    NfxDnsARecord record{};
    std::memcpy(record.host_name, name.data(), std::min<std::size_t>(name.size(), 63));
    std::memcpy(record.second_name, second.data(), std::min<std::size_t>(second.size(), 63));
    record.address_count = static_cast<std::uint8_t>(addresses.size());
    // The record is packed: its addresses move by byte copy.
    if (!addresses.empty())
        std::memcpy(reinterpret_cast<std::uint8_t*>(&record) + offsetof(NfxDnsARecord, addresses),
                    addresses.data(), addresses.size() * sizeof(std::uint32_t));
    return record;
}

std::vector<std::uint32_t> Addresses(const NfxDnsARecord& record) {
    std::vector<std::uint32_t> out(std::min<std::size_t>(record.address_count, 128));
    if (out.empty()) return out;
    std::memcpy(out.data(),
                reinterpret_cast<const std::uint8_t*>(&record) + offsetof(NfxDnsARecord, addresses),
                out.size() * sizeof(std::uint32_t));
    return out;
}

std::vector<std::uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> CacheBytes(const std::vector<DnsCacheRecord>& records) {
    std::vector<std::uint8_t> bytes(records.size() * kDnsCacheRecordSize);
    for (std::size_t i = 0; i < records.size(); ++i) {
        WriteDnsCacheRecord(records[i],
                            std::span<std::uint8_t, kDnsCacheRecordSize>(
                                bytes.data() + i * kDnsCacheRecordSize, kDnsCacheRecordSize));
    }
    return bytes;
}

[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new common::StateRootEnvironment);

class DnsManagerTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetClock(&clock_); }
    void TearDown() override {
        platform::SetClock(nullptr);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // Moves the wall clock only: records age without the hourly purge coming due.
    void Age(std::int64_t seconds) { clock_.SetUnixTimeMs((clock_.UnixTime() + seconds) * 1000); }

    DnsSettings Settings(std::uint32_t timeout_hours = 12) {
        if (dir_.empty()) {
            std::string pattern = ::testing::TempDir() + "/dns_cache_XXXXXX";
            EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
            dir_ = pattern;
        }
        return DnsSettings{dir_ + "/cache1", dir_ + "/cache2", timeout_hours, 10u * 1024u * 1024u};
    }
    std::uint32_t Now() { return static_cast<std::uint32_t>(clock_.UnixTime()); }

    // Sends recorded as "name:address count".
    DnsManager::SendRecord Recorder(std::vector<std::string>& sent) {
        return [&sent](const NfxDnsARecord& r) {
            sent.push_back(std::string(r.host_name) + ":" + std::to_string(r.address_count));
            return true;
        };
    }

    platform::ManualClock clock_;
    std::string dir_;
};

TEST(DnsNameSuffixesTest, TailsThatStillHoldADot) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(DnsNameSuffixes("a.b.c.d"), (V{"a.b.c.d", "b.c.d", "c.d"}));
    EXPECT_EQ(DnsNameSuffixes("example.com"), (V{"example.com"}));
    EXPECT_EQ(DnsNameSuffixes("localhost"), (V{"localhost"}));
    EXPECT_EQ(DnsNameSuffixes("a..b"), (V{"a..b", ".b"}));
}

TEST_F(DnsManagerTest, FreshRecordsMergeNewAddressesFirstAndStaleOnesAreReplaced) {
    DnsManager dns(Settings());
    dns.AddRecords(std::vector{Record("WWW.Example.com", {1, 2})});
    dns.AddRecords(std::vector{Record("www.example.com", {3, 2})});
    DnsCacheRecord found{};
    ASSERT_TRUE(dns.Find("www.example.com", found));
    EXPECT_STREQ(found.record.host_name, "www.example.com");
    EXPECT_EQ(Addresses(found.record), (std::vector<std::uint32_t>{3, 2, 1}));
    std::string name;
    ASSERT_TRUE(dns.Lookup(1, name));
    EXPECT_EQ(name, "www.example.com");

    // The union stops at 128 addresses, the new ones first.
    std::vector<std::uint32_t> many(128);
    for (std::uint32_t i = 0; i < 128; ++i) many[i] = 1000 + i;
    dns.AddRecords(std::vector{Record("big.example.com", many)});
    dns.AddRecords(std::vector{Record("big.example.com", {7})});
    ASSERT_TRUE(dns.Find("big.example.com", found));
    ASSERT_EQ(found.record.address_count, 128);
    EXPECT_EQ(Addresses(found.record)[0], 7u);
    EXPECT_EQ(Addresses(found.record)[127], 1126u);
    EXPECT_FALSE(dns.Lookup(1127, name));  // left out of the union, so out of the address index

    Age(12 * 3600 + 1);  // older than the 12-hour time-out
    dns.AddRecords(std::vector{Record("www.example.com", {4})});
    ASSERT_TRUE(dns.Find("www.example.com", found));
    EXPECT_EQ(Addresses(found.record), (std::vector<std::uint32_t>{4}));
    EXPECT_FALSE(dns.Lookup(3, name));
}

TEST_F(DnsManagerTest, AnAddressMovedToAnotherNameStaysWithIt) {
    DnsManager dns(Settings());
    dns.AddRecords(std::vector{Record("a.example", {9})});
    Age(13 * 3600);
    dns.AddRecords(std::vector{Record("b.example", {9})});  // 9 now names b.example
    dns.AddRecords(std::vector{Record("a.example", {5})});  // replaces the stale a.example
    std::string name;
    ASSERT_TRUE(dns.Lookup(9, name));
    EXPECT_EQ(name, "b.example");
}

TEST_F(DnsManagerTest, StaleEntriesArePurgedAfterAnHour) {
    DnsManager dns(Settings(1));
    dns.AddRecords(std::vector{Record("old.example", {1})});
    clock_.Advance(40 * 60 * 1000);
    dns.AddRecords(std::vector{Record("mid.example", {2})});
    clock_.Advance(21 * 60 * 1000 + 1000);  // old.example is stale, mid.example not yet
    dns.AddRecords(std::vector{Record("new.example", {3})});
    DnsCacheRecord found{};
    std::string name;
    EXPECT_FALSE(dns.Find("old.example", found));
    EXPECT_FALSE(dns.Lookup(1, name));
    EXPECT_TRUE(dns.Find("mid.example", found));
    EXPECT_EQ(dns.size(), 2u);
    std::vector<std::string> sent;
    EXPECT_TRUE(dns.UpdateFilteredARecords({"old.example"}, Recorder(sent)).empty());
    EXPECT_TRUE(sent.empty());
}

TEST_F(DnsManagerTest, FilteredNamesSendTheirDomainsAndAliases) {
    DnsManager dns(Settings());
    dns.AddRecords(std::vector{
        Record("example.com", {1}), Record("www.example.com", {2}), Record("a.b.example.com", {3}),
        Record("notexample.com", {4}), Record("host.lan", {5}), Record("printer.lan", {6}),
        Record("alias.example.org", {}, "Real.CDN.net"), Record("real.cdn.net", {8, 9}),
        Record("loop1.example.net", {}, "loop2.example.net"),
        Record("loop2.example.net", {}, "LOOP1.example.net"),
        Record("self.example.net", {}, "self.example.net")});
    for (int i = 0; i < 12; ++i) {  // a chain longer than the walk goes
        dns.AddRecords(std::vector{Record("c" + std::to_string(i) + ".chain.test", {},
                                          "c" + std::to_string(i + 1) + ".chain.test")});
    }
    struct Case {
        const char* name;
        std::vector<std::string> rule_names;
        std::vector<std::string> sent;
        std::vector<std::string> loaded;
    };
    const Case cases[] = {
        {"two labels: the domain and every name inside it",
         {"example.com"},
         {"a.b.example.com:1", "example.com:1", "www.example.com:1"},
         {"example.com"}},
        {"three labels", {"B.Example.COM"}, {"a.b.example.com:1"}, {"B.Example.COM"}},
        {"one label: every name ending in a dot and the label",
         {"lan"},
         {"host.lan:1", "printer.lan:1"},
         {"lan"}},
        {"a dotted name that is not cached sends nothing", {"other.example.com"}, {}, {}},
        {"an alias goes on to its second name",
         {"alias.example.org"},
         {"alias.example.org:0", "real.cdn.net:2"},
         {"alias.example.org"}},
        {"an alias loop stops at the repeated name",
         {"loop1.example.net"},
         {"loop1.example.net:0", "loop2.example.net:0"},
         {"loop1.example.net"}},
        {"an alias of itself", {"self.example.net"}, {"self.example.net:0"}, {"self.example.net"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> sent;
        EXPECT_EQ(dns.UpdateFilteredARecords(c.rule_names, Recorder(sent)), c.loaded);
        // The order of a domain's entries is the index's own; the alias walks keep theirs.
        if (c.rule_names[0] != "alias.example.org" && c.rule_names[0] != "loop1.example.net") {
            std::sort(sent.begin(), sent.end());
        }
        EXPECT_EQ(sent, c.sent);
    }
    std::vector<std::string> sent;
    (void)dns.UpdateFilteredARecords({"c0.chain.test"}, Recorder(sent));
    EXPECT_EQ(sent.size(), kDnsMaxAliasSteps);

    // A refused record is logged; the walk goes on and the name is not reported loaded.
    std::size_t calls = 0;
    const auto refuse = [&calls](const NfxDnsARecord&) { return ++calls, false; };
    EXPECT_TRUE(dns.UpdateFilteredARecords({"alias.example.org", "lan"}, refuse).empty());
    EXPECT_EQ(calls, 4u);
}

TEST_F(DnsManagerTest, AppendedBatchesReloadOldFileFirstKeepingTheirStamps) {
    DnsManager writer(Settings());
    writer.AppendToCacheFile(std::vector{Record("a.example", {1})}, kDnsAlertKind1);
    const std::string cur = writer.CachePath(kDnsAlertKind1, false);
    const std::string old = writer.CachePath(kDnsAlertKind1, true);
    struct stat st {};
    ASSERT_EQ(::stat(cur.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kDnsCacheRecordSize));
    const std::uint32_t first_stamp = Now();

    // Within the hour nothing rotates; after it, a current file beginning with a stale record
    // becomes the old file.
    clock_.Advance(13 * 3600 * 1000);
    writer.AppendToCacheFile(std::vector{Record("a.example", {2}), Record("b.example", {3})},
                             kDnsAlertKind1);
    EXPECT_EQ(FileBytes(old).size(), kDnsCacheRecordSize);
    ASSERT_EQ(FileBytes(cur).size(), 2 * kDnsCacheRecordSize);
    // Kind 208 has files of its own.
    writer.AppendToCacheFile(std::vector{Record("c.example", {4})}, kDnsAlertKind2);
    EXPECT_EQ(FileBytes(writer.CachePath(kDnsAlertKind2, false)).size(), kDnsCacheRecordSize);

    clock_.Advance(60 * 1000);
    DnsManager reader(Settings(24));
    reader.LoadCacheFiles(kDnsAlertKind1);
    DnsCacheRecord found{};
    ASSERT_TRUE(reader.Find("a.example", found));
    EXPECT_EQ(Addresses(found.record), (std::vector<std::uint32_t>{2, 1}));  // .cur after .old
    EXPECT_EQ(found.stamp, first_stamp + 13 * 3600);
    EXPECT_FALSE(reader.Find("c.example", found));

    // With a 12-hour time-out the record of the old file is skipped at load.
    DnsManager strict(Settings(12));
    strict.LoadCacheFiles(kDnsAlertKind1);
    ASSERT_TRUE(strict.Find("a.example", found));
    EXPECT_EQ(Addresses(found.record), (std::vector<std::uint32_t>{2}));

    // No base path: nothing written, nothing read.
    DnsManager none(DnsSettings{"", "", 0, 0});
    none.AppendToCacheFile(std::vector{Record("x.example", {1})}, kDnsAlertKind1);
    none.LoadCacheFiles(kDnsAlertKind1);
    EXPECT_EQ(none.size(), 0u);
}

TEST_F(DnsManagerTest, ALargeCurrentFileRotatesAtTheHourlyCheck) {
    DnsSettings settings = Settings();
    settings.size_limit_bytes = 2 * kDnsCacheRecordSize;
    DnsManager dns(settings);
    const std::vector records(3, Record("a.example", {1}));
    dns.AppendToCacheFile(records, kDnsAlertKind2);
    dns.AppendToCacheFile(records, kDnsAlertKind2);  // within the hour: no check
    EXPECT_EQ(FileBytes(dns.CachePath(kDnsAlertKind2, false)).size(), 6 * kDnsCacheRecordSize);
    clock_.Advance(3600 * 1000 + 1);
    dns.AppendToCacheFile(records, kDnsAlertKind2);
    EXPECT_EQ(FileBytes(dns.CachePath(kDnsAlertKind2, true)).size(), 6 * kDnsCacheRecordSize);
    EXPECT_EQ(FileBytes(dns.CachePath(kDnsAlertKind2, false)).size(), 3 * kDnsCacheRecordSize);
}

TEST_F(DnsManagerTest, DamagedRecordsAreMadeSafeOrDroppedOnLoad) {
    const DnsSettings settings = Settings();
    DnsCacheRecord bad_count{Record("many.example", {}), Now()};
    bad_count.record.address_count = 255;
    for (std::uint32_t i = 0; i < NFX_AR_MAX_ADDRESSES; ++i) bad_count.record.addresses[i] = i + 1;
    DnsCacheRecord long_name{Record("", {5}), Now() + 86'400};  // stamped a day ahead
    std::memset(long_name.record.host_name, 'x', sizeof long_name.record.host_name);
    std::memset(long_name.record.second_name, 'y', sizeof long_name.record.second_name);
    const DnsCacheRecord nameless{Record("", {6}), Now()};
    const DnsCacheRecord stale{Record("stale.example", {7}), Now() - 13 * 3600};
    std::vector<DnsCacheRecord> records{bad_count, long_name, nameless, stale};
    for (int i = 0; i < 9; ++i)
        records.push_back({Record("n" + std::to_string(i) + ".ex", {8}), Now()});
    std::vector<std::uint8_t> bytes = CacheBytes(records);
    bytes.resize(bytes.size() + 100, 0x41);  // a partial trailing record
    WriteFile(settings.file1 + ".cur", bytes);

    DnsManager dns(settings);
    dns.LoadCacheFiles(kDnsAlertKind1);
    EXPECT_EQ(dns.size(), 11u);
    DnsCacheRecord found{};
    ASSERT_TRUE(dns.Find("many.example", found));
    EXPECT_EQ(found.record.address_count, 128);
    ASSERT_TRUE(dns.Find(std::string(63, 'x'), found));
    EXPECT_EQ(strnlen(found.record.second_name, 64), 63u);
    EXPECT_EQ(found.stamp, Now());  // a future stamp reads as now
    EXPECT_FALSE(dns.Find("stale.example", found));
    EXPECT_TRUE(dns.Find("n8.ex", found));
}

TEST_F(DnsManagerTest, ConcurrentAppendsNeverInterleaveRecords) {
    DnsManager dns(Settings());
    constexpr int kThreads = 4;
    constexpr int kBatches = 50;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&dns, t] {
                std::vector<std::uint32_t> mark(128, static_cast<std::uint32_t>(t) * 0x01010101u);
                for (int b = 0; b < kBatches; ++b) {
                    std::vector<NfxDnsARecord> batch;
                    for (int i = 0; i < 1 + b % 7; ++i) {
                        batch.push_back(Record(
                            "t" + std::to_string(t) + ".b" + std::to_string(b) + ".example", mark));
                    }
                    dns.AppendToCacheFile(batch, kDnsAlertKind1);
                    dns.AddRecords(batch);
                    std::string name;
                    (void)dns.Lookup(mark[0], name);
                }
            });
        }
    }
    const std::vector<std::uint8_t> bytes = FileBytes(dns.CachePath(kDnsAlertKind1, false));
    ASSERT_EQ(bytes.size() % kDnsCacheRecordSize, 0u);
    // Each batch's records lie together, and every record is one thread's whole.
    std::map<std::string, int> runs;
    std::string previous;
    for (std::size_t at = 0; at < bytes.size(); at += kDnsCacheRecordSize) {
        const DnsCacheRecord r =
            ReadDnsCacheRecord(std::span<const std::uint8_t, kDnsCacheRecordSize>(
                bytes.data() + at, kDnsCacheRecordSize));
        const std::string name = r.record.host_name;
        ASSERT_EQ(r.record.address_count, 128);
        const std::uint32_t thread = static_cast<std::uint32_t>(name[1] - '0');
        NfxDnsARecord whole = r.record;
        whole.address_count = 128;
        for (const std::uint32_t a : Addresses(whole)) ASSERT_EQ(a, thread * 0x01010101u);
        if (name != previous) ++runs[name];
        previous = name;
    }
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(kThreads * kBatches));
    for (const auto& [name, count] : runs) EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(dns.size(), static_cast<std::size_t>(kThreads * kBatches));
}

TEST_F(DnsManagerTest, SettingsComeFromTheConfigKeyWithTheirBounds) {
    {
        const DnsSettings missing = ReadDnsSettings();
        EXPECT_EQ(missing.timeout_hours, 0u);  // no key: records never go stale
        EXPECT_EQ(missing.size_limit_bytes, 0u);
        EXPECT_TRUE(missing.file1.empty());
    }
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, kDnsSettingsKey,
                               reg::Access::kReadWrite, key),
              0u);
    struct Case {
        std::optional<std::uint32_t> timeout;
        std::optional<std::uint32_t> size_mb;
        std::uint32_t hours;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 12, 10u << 20},
        {0, 0, 12, 10u << 20},
        {100, 3, 24, 3u << 20},
        {24, 1, 24, 1u << 20},
        {5, 1, 5, 1u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hours);
        (void)key.DeleteValue("cache timeout");
        (void)key.DeleteValue("cache file size mb");
        if (c.timeout) {
            ASSERT_EQ(key.SetDword("cache timeout", *c.timeout), 0u);
        }
        if (c.size_mb) {
            ASSERT_EQ(key.SetDword("cache file size mb", *c.size_mb), 0u);
        }
        const DnsSettings s = ReadDnsSettings();
        EXPECT_EQ(s.timeout_hours, c.hours);
        EXPECT_EQ(s.size_limit_bytes, c.bytes);
    }
    ASSERT_EQ(key.SetString("cache file1", std::string(300, 'p')), 0u);
    ASSERT_EQ(key.SetString("cache file2", "/var/cache/dns2"), 0u);
    DnsManager dns(ReadDnsSettings());
    EXPECT_EQ(dns.CachePath(kDnsAlertKind1, false), std::string(255, 'p') + ".cur");
    EXPECT_EQ(dns.CachePath(kDnsAlertKind2, true), "/var/cache/dns2.old");
    EXPECT_EQ(dns.CachePath(209, false), "/var/cache/dns2.cur");
}

}  // namespace
}  // namespace nfx::engine
