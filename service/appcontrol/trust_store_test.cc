// The trust store's records and batched writes, read back with olefile.
#include "service/appcontrol/trust_store.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "common/md5.h"
#include "platform/base/clock.h"
#include "service/appcontrol/application_data.h"
#include "service/appcontrol/driver_channel.h"
#include "service/appcontrol/version_info.h"
#include "storage/records/app_trust.h"
#include "storage/records/stream_store.h"
#include "storage/storage_manager.h"

namespace nfx::appcontrol {
namespace {

std::string Shell(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
    return out;
}

DriverMessage Source(int n) {
    DriverMessage m = NewMessage(0);
    const std::string name = "prog" + std::to_string(n);
    SetMessageName(m, name);
    SetMessageText(m, "/opt/" + name);
    Digest digest{};
    digest[0] = static_cast<std::uint8_t>(n);
    digest[1] = static_cast<std::uint8_t>(n >> 8);
    digest[15] = 0x5A;
    SetMessageDigest(m, digest);
    return m;
}

// Read on a thread of its own: a thread keeps the store instance it opened, so a thread that
// read the store before sees it as it was then.
std::size_t StoredRecords() {
    std::size_t count = 0;
    std::thread([&] {
        storage::TrustList list;
        if (storage::LoadTrustList(storage::kTrustFile, storage::kDefaultTrustList, list) == 0) {
            count = list.records.size();
        }
        storage::StorageManager::Instance().Close(storage::StoragePath(storage::kTrustFile));
    }).join();
    return count;
}

class TrustStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetTrustStoreForTesting();
        ApplicationData::Destroy();
        SetAppKeyModeValue(0);
        platform::SetClock(&clock_);
        std::remove(storage::StoragePath(storage::kTrustFile).c_str());
    }
    void TearDown() override {
        ResetTrustStoreForTesting();
        platform::SetClock(nullptr);
        SetVersionInfoReader(nullptr);
        ApplicationData::Destroy();
    }
    platform::ManualClock clock_;
};

TEST_F(TrustStoreTest, FortyRecordsOrFiveMinutesStartAWrite) {
    for (int n = 1; n <= 39; ++n) AddTrustItem(kKindProgram, kTrustAsk, Source(n));
    WaitForTrustWriters();
    EXPECT_EQ(PendingTrustRecords(), 39u);
    EXPECT_EQ(StoredRecords(), 0u);
    EXPECT_EQ(ApplicationData::Instance()->GetTrustedAppRecords().size(), 39u);
    AddTrustItem(kKindProgram, kTrustAsk, Source(40));
    WaitForTrustWriters();
    EXPECT_EQ(PendingTrustRecords(), 0u);
    EXPECT_EQ(StoredRecords(), 40u);

    AddTrustItem(kKindProgram, kTrustAllowed, Source(41));
    clock_.Advance(299'999);
    AddTrustItem(kKindProgram, kTrustAllowed, Source(42));
    WaitForTrustWriters();
    EXPECT_EQ(PendingTrustRecords(), 2u);
    clock_.Advance(1);
    AddTrustItem(kKindProgram, kTrustAllowed, Source(43));
    WaitForTrustWriters();
    EXPECT_EQ(PendingTrustRecords(), 0u);
    EXPECT_EQ(StoredRecords(), 43u);
}

TEST_F(TrustStoreTest, StoredEntriesReadWithOlefileAndOnlyTheirStateIsMerged) {
    AddTrustItem(kKindProgram, kTrustAsk, Source(1));
    AddTrustItem(kKindComponent, kTrustAllowed, Source(2));
    ASSERT_TRUE(FlushTrustStore());
    // The console's description of an entry survives a later state change from the service.
    storage::TrustList list;
    ASSERT_EQ(storage::LoadTrustList(storage::kTrustFile, storage::kDefaultTrustList, list), 0u);
    storage::TrustRecord edited = *list.records.begin();
    std::strcpy(edited.description, "edited by the console");
    list.records.erase(list.records.begin());
    list.records.insert(edited);
    ASSERT_EQ(storage::SaveTrustList(storage::kTrustFile, list), 0u);
    AddTrustItem(kKindProgram, kTrustDenied, Source(1));
    ASSERT_TRUE(FlushTrustStore());

    const std::string dump =
        Shell("/usr/bin/python3 " NFX_APPCONTROL_TESTDATA "/trust_store_tool.py '" +
              storage::StoragePath(storage::kTrustFile) + "'");
    const std::string key1 = MakeAppKey("prog1", MessageDigest(Source(1)));
    const std::string key2 = MakeAppKey("prog2", MessageDigest(Source(2)));
    EXPECT_NE(dump.find("Default Trusted\tprog1\t/opt/prog1\t" + key1 + "\t2\t0\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("Default Trusted\tprog2\t/opt/prog2\t" + key2 + "\t1\t1\n"),
              std::string::npos)
        << dump;
    ASSERT_EQ(storage::LoadTrustList(storage::kTrustFile, storage::kDefaultTrustList, list), 0u);
    bool found = false;
    for (const auto& record : list.records) {
        if (key1 == record.key) {
            found = true;
            EXPECT_STREQ(record.description, "edited by the console");
            EXPECT_EQ(+record.state, kTrustDenied);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(TrustStoreTest, RecordsCarryTheVersionResourceAndFileTime) {
    SetVersionInfoReader([](const std::string& path) -> std::optional<VersionInfo> {
        if (path != "/bin/sh") return std::nullopt;
        VersionInfo info;
        info.description = "Shell   ";
        info.company = "Maker";
        info.version[0] = 1;
        info.version[3] = 4;
        return info;
    });
    DriverMessage m = NewMessage(0);
    SetMessageName(m, "sh");
    SetMessageText(m, "/bin/sh");
    storage::TrustRecord record;
    ASSERT_TRUE(MakeTrustRecord(kKindProgram, kTrustAsk, m, record));
    EXPECT_STREQ(record.description, "Shell");
    EXPECT_STREQ(record.company, "Maker");
    EXPECT_STREQ(record.version, "1.0.0.4");
    EXPECT_EQ(std::strlen(record.file_time), 22u);
    EXPECT_EQ(+record.state, kTrustAsk);
    EXPECT_EQ(record.further_states[0], 4);
    EXPECT_EQ(std::strlen(record.key), 32u);
    // A file without a version resource gives empty texts.
    SetMessageText(m, "/bin/true");
    ASSERT_TRUE(MakeTrustRecord(kKindProgram, kTrustAsk, m, record));
    EXPECT_STREQ(record.description, "");
    EXPECT_STREQ(record.version, "");

    // Without an installed reader, a program file's own version resource is read.
    SetVersionInfoReader(nullptr);
    SetMessageText(m, NFX_VERSION_FIXTURE);
    ASSERT_TRUE(MakeTrustRecord(kKindProgram, kTrustAsk, m, record));
    EXPECT_STREQ(record.description, "Policy service test library");
    EXPECT_STREQ(record.company, "Zanthor Software");
    EXPECT_STREQ(record.version, "3.8.0.1201");

    struct Case {
        int hour;
        const char* text;
    };
    const Case cases[] = {{0, "2004/03/05 00:30:09 AM"},
                          {12, "2004/03/05 12:30:09 PM"},
                          {13, "2004/03/05 01:30:09 PM"},
                          {23, "2004/03/05 11:30:09 PM"}};
    for (const Case& c : cases) EXPECT_EQ(FormatFileTime(2004, 3, 5, c.hour, 30, 9), c.text);
}

// A flush runs while writer threads start and write: both take the writer lock before the
// pending lock, so neither waits on the other in a cycle, and nothing is lost.
TEST_F(TrustStoreTest, FlushesAndWriterThreadsNeverDeadlock) {
    std::thread flusher([] {
        for (int i = 0; i < 20; ++i) (void)FlushTrustStore();
    });
    for (int n = 1; n <= 120; ++n) AddTrustItem(kKindProgram, kTrustAsk, Source(n));
    flusher.join();
    WaitForTrustWriters();
    ASSERT_TRUE(FlushTrustStore());
    EXPECT_EQ(PendingTrustRecords(), 0u);
    EXPECT_EQ(StoredRecords(), 120u);
}

}  // namespace
}  // namespace nfx::appcontrol
