// The application repository: keys, trust lookups, connections and their ages, prompts and
// remembered answers, orphaned held events.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "common/md5.h"
#include "platform/base/clock.h"
#include "platform/kobj/testing/child_process.h"
#include "service/appcontrol/application_data.h"
#include "service/appcontrol/driver_channel.h"
#include "service/appcontrol/standin_driver.h"

namespace nfx::appcontrol {
namespace {

Digest DigestOf(const char* text) {
    common::Md5Context context;
    common::Md5Init(context);
    common::Md5Update(context,
                      std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)));
    Digest digest;
    common::Md5Final(context, digest);
    return digest;
}

storage::TrustRecord Record(const std::string& key, std::uint8_t state) {
    storage::TrustRecord record;
    storage::InitTrustRecord(record);
    std::memcpy(record.key, key.data(), std::min<std::size_t>(key.size(), 32));
    record.state = state;
    return record;
}

AppConnection Conn(std::uint32_t id, std::uint16_t port, std::uint64_t first) {
    AppConnection c;
    c.id = id;
    c.protocol = 6;
    c.local_port = port;
    c.remote_address = 0x0A000001;
    c.first_seen = first;
    return c;
}

class RepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ApplicationData::Destroy();
        SetAppKeyModeValue(0);
        data_ = ApplicationData::Instance();
    }
    void TearDown() override {
        platform::SetClock(nullptr);
        ApplicationData::Destroy();
        SetAppKeyModeValue(0);
    }
    std::shared_ptr<ApplicationData> data_;
};

TEST_F(RepositoryTest, KeysFollowTheKeyMode) {
    const Digest digest = DigestOf("program");
    // Digest mode: two copies of one program at different paths share one entry.
    EXPECT_EQ(MakeAppKey("a.out", digest), common::BytesToHex(digest));
    EXPECT_EQ(MakeAppKey("b.out", digest), MakeAppKey("a.out", digest));
    data_->AddTrustedApp(Record(MakeAppKey("a.out", digest), kTrustDenied));
    EXPECT_EQ(data_->GetTrustState(MakeAppKey("b.out", digest)), kTrustDenied);
    // Name mode: two different programs with one name share one entry.
    EXPECT_TRUE(data_->SetAppKeyMode(1));
    EXPECT_EQ(MakeAppKey("curl", DigestOf("x")), MakeAppKey("curl", DigestOf("y")));
    // Registered application names fix the mode.
    data_->SetPolicyAppGroup(1, "blocked", {AppInfo{"curl", "/usr/bin/curl", DigestOf("x"), 1}});
    EXPECT_FALSE(data_->SetAppKeyMode(0));
    EXPECT_EQ(data_->CheckPolicyApp("curl", DigestOf("y")), 1);
    EXPECT_EQ(data_->CheckPolicyApp("wget", DigestOf("y")), 2);
    EXPECT_EQ(data_->CheckPolicyApp("", DigestOf("y")), 2);
}

TEST_F(RepositoryTest, EnforcementOffAllowsEveryKey) {
    data_->AddTrustedApp(Record("deadbeef", kTrustDenied));
    EXPECT_EQ(data_->GetTrustState("deadbeef"), kTrustDenied);
    EXPECT_EQ(data_->GetTrustState("unknown"), kTrustAsk);
    data_->SetEnforcement(false);
    EXPECT_EQ(data_->GetTrustState("deadbeef"), kTrustAllowed);
    EXPECT_EQ(data_->GetTrustState("unknown"), kTrustAllowed);
}

TEST_F(RepositoryTest, LoadedListKeepsTheRecordsNotYetWritten) {
    data_->SetTrustedAppRecords({Record("kept", kTrustAllowed), Record("both", kTrustAsk)});
    storage::TrustList list;
    list.records.insert(Record("stored", kTrustDenied));
    list.records.insert(Record("both", kTrustDenied));
    data_->LoadTrustedApps(list);
    EXPECT_EQ(data_->GetTrustState("stored"), kTrustDenied);
    EXPECT_EQ(data_->GetTrustState("kept"), kTrustAllowed);
    EXPECT_EQ(data_->GetTrustState("both"), kTrustDenied);  // the stored list wins
}

TEST_F(RepositoryTest, ConnectionsKeepFirstSeenAndAgeOutTenMinutesAfterTheyClose) {
    platform::ManualClock clock;
    platform::SetClock(&clock);
    std::vector<std::uint32_t> watched;
    data_->SetWatchHook([&](std::uint32_t pid) { watched.push_back(pid); });
    const AppInfo app{"curl", "/usr/bin/curl", DigestOf("curl"), 10};
    EXPECT_TRUE(data_->AddConnection(app, Conn(1, 5000, 111)));
    EXPECT_FALSE(data_->AddConnection(app, Conn(1, 5000, 222)));  // the same connection again
    EXPECT_TRUE(data_->AddConnection(app, Conn(2, 5001, 333)));
    EXPECT_EQ(watched, std::vector<std::uint32_t>{10});
    auto entry = data_->ActiveApp(10);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->connections.begin()->first_seen, 111u);
    EXPECT_EQ(data_->FindAppByPort(6, 5001), "curl");

    // Closing an unknown connection of an active pid fails.
    EXPECT_FALSE(data_->CloseConnection(app, Conn(9, 6000, 0)));
    AppConnection closing = Conn(1, 5000, 0);
    closing.last_seen = NowFileTime();
    EXPECT_TRUE(data_->CloseConnection(app, closing));
    data_->ProcessEnded(10);
    EXPECT_FALSE(data_->ActiveApp(10).has_value());
    ASSERT_TRUE(data_->EndedApp(10).has_value());
    EXPECT_EQ(data_->FindAppByPort(17, 5001), "curl");  // ended: any protocol

    clock.Advance(9 * 60 * 1000);
    data_->ProcessEnded(999);
    EXPECT_TRUE(data_->EndedApp(10).has_value());
    clock.Advance(61 * 1000);
    data_->ProcessEnded(999);
    EXPECT_FALSE(data_->EndedApp(10).has_value());
}

TEST_F(RepositoryTest, FindsTheApplicationWhoseConnectionLivedInTheWindow) {
    constexpr std::uint64_t kMs = 10'000;  // units of 100 ns
    constexpr std::uint64_t kS = 1000 * kMs;
    constexpr std::uint64_t ws = 1'000'000 * kS;
    struct Case {
        const char* what;
        std::uint16_t conn_protocol;
        std::uint16_t query_protocol;
        std::uint64_t cs, ce, we;
        bool found;
    };
    const Case cases[] = {
        {"tcp began in the window", 6, 6, ws + 500 * kMs, kOpenConnection, ws + kS, true},
        {"tcp spans the window start", 6, 6, ws - kS, ws + 1, ws + kS, true},
        {"tcp began 20 ms after", 6, 6, ws + 20 * kMs, kOpenConnection, ws, true},
        {"tcp began 40 ms after", 6, 6, ws + 40 * kMs, kOpenConnection, ws, false},
        {"tcp ended 10 ms before, began 20 ms before", 6, 6, ws - 20 * kMs, ws - 10 * kMs, ws,
         true},
        {"tcp ended before, began 100 ms before", 6, 6, ws - 100 * kMs, ws - 1, ws, false},
        {"udp open since before", 17, 17, ws - kS, kOpenConnection, ws + kS, true},
        {"udp began 5 s after the start", 17, 17, ws + 5 * kS, kOpenConnection, ws + 20 * kS, true},
        {"udp began 11 s after the start, still open", 17, 17, ws + 11 * kS, kOpenConnection,
         ws + 20 * kS, false},
        {"udp ended 5 s before the end", 17, 17, ws - 1, ws + 15 * kS, ws + 20 * kS, true},
        {"udp began late, ended inside", 17, 17, ws + 11 * kS, ws + 12 * kS, ws + 20 * kS, true},
        {"udp ended 11 s before the start", 17, 17, ws - 20 * kS, ws - 11 * kS, ws + kS, false},
        {"other protocol of that port", 17, 6, ws, kOpenConnection, ws + kS, false},
    };
    std::uint16_t port = 7000;
    std::uint32_t pid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AppInfo app{std::string("app") + std::to_string(pid), "/bin/x", DigestOf("x"), pid};
        AppConnection conn = Conn(1, port, c.cs);
        conn.protocol = c.conn_protocol;
        conn.last_seen = c.ce;
        ASSERT_TRUE(data_->AddConnection(app, conn));
        EXPECT_EQ(data_->FindAppByPortAndTime(c.query_protocol, port, ws, c.we),
                  c.found ? app.name : std::string());
        ++port;
        ++pid;
    }
    EXPECT_EQ(data_->FindAppByPortAndTime(6, 6999, ws, ws + kS), "");
}

TEST_F(RepositoryTest, FindByPortAndTimePrefersRunningApplications) {
    const std::uint64_t now = NowFileTime();
    const AppInfo old_app{"old", "/bin/old", DigestOf("old"), 20};
    const AppInfo new_app{"new", "/bin/new", DigestOf("new"), 30};
    AppConnection conn = Conn(1, 8000, now - 10'000'000);
    ASSERT_TRUE(data_->AddConnection(old_app, conn));
    AppConnection closing = conn;
    closing.last_seen = now;
    ASSERT_TRUE(data_->CloseConnection(old_app, closing));
    data_->ProcessEnded(20);
    ASSERT_TRUE(data_->EndedApp(20).has_value());
    EXPECT_EQ(data_->FindAppByPortAndTime(6, 8000, now - 5'000'000, now), "old");
    ASSERT_TRUE(data_->AddConnection(new_app, conn));
    EXPECT_EQ(data_->FindAppByPortAndTime(6, 8000, now - 5'000'000, now), "new");
}

TEST_F(RepositoryTest, RemovingFilterKindsDropsGroupsLeftWithoutKinds) {
    const AppInfo curl{"curl", "/usr/bin/curl", DigestOf("curl"), 1};
    const AppInfo wget{"wget", "/usr/bin/wget", DigestOf("wget"), 2};
    data_->AddAppGroupNames("web", {curl}, 1);
    data_->AddAppGroupNames("mail", {wget}, 1);
    data_->AddAppGroupNames("web", {curl}, 2);
    data_->AddAppFilterName("web", 24, {7, 8}, 1);
    data_->AddAppFilterName("web", 110, {9}, 1);
    data_->AddAppFilterName("mail", 24, {3}, 1);
    data_->AddAppFilterName("mail", 24, {4}, 1);  // replaces the ids filed before
    data_->AddAppFilterName("web", 24, {50}, 2);
    EXPECT_EQ(data_->AppFilterIds(1, "web"), (std::vector<std::uint32_t>{7, 8, 9}));
    EXPECT_EQ(data_->AppFilterIds(1, "mail"), (std::vector<std::uint32_t>{4}));

    struct Step {
        std::uint32_t kind, owner;
        std::vector<std::uint32_t> web_ids, mail_ids;
        bool web_keys, mail_keys, other_owner_keys;
    };
    const Step steps[] = {
        {500, 1, {7, 8, 9}, {4}, true, true, true},  // a kind nobody filed
        {24, 3, {7, 8, 9}, {4}, true, true, true},   // an owner without filters
        {24, 1, {9}, {}, true, false, true},         // mail loses its only kind
        {110, 1, {}, {}, false, false, true},        // web too: owner 1 has none left
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << "kind " << step.kind << " owner " << step.owner);
        data_->RemoveAppFilterKind(step.kind, step.owner);
        EXPECT_EQ(data_->AppFilterIds(1, "web"), step.web_ids);
        EXPECT_EQ(data_->AppFilterIds(1, "mail"), step.mail_ids);
        EXPECT_EQ(data_->HasAppFilterGroup(1, "web"), step.web_keys);
        EXPECT_EQ(data_->HasAppFilterGroup(1, "mail"), step.mail_keys);
        EXPECT_EQ(data_->HasAppFilterGroup(2, "web"), step.other_owner_keys);
    }
    EXPECT_EQ(data_->AppFilterIds(2, "web"), std::vector<std::uint32_t>{50});
    EXPECT_TRUE(data_->IsFilteredApp("curl", curl.digest));
    EXPECT_FALSE(data_->IsFilteredApp("wget", wget.digest));
}

// A group item stored for an unreadable file carries the all-zero digest; a program whose own
// image cannot be read has it too. Neither names a program.
TEST_F(RepositoryTest, AllZeroDigestMatchesNothing) {
    const AppInfo unreadable{"gone", "/gone", Digest{}, 1};
    data_->AddAppGroupNames("web", {unreadable}, 1);
    data_->SetPolicyAppGroup(1, "blocked", {unreadable});
    EXPECT_FALSE(data_->IsFilteredApp("other", Digest{}));
    EXPECT_EQ(data_->CheckPolicyApp("other", Digest{}), 2);
}

TEST_F(RepositoryTest, KeyModeStaysFixedWhileAnyKeysRemain) {
    const AppInfo curl{"curl", "/usr/bin/curl", DigestOf("curl"), 1};
    data_->AddAppGroupNames("web", {curl}, 1);
    data_->AddAppFilterName("web", 30, {1, 2}, 1);
    data_->AddAppGroupNames("web", {curl}, 2);
    data_->AddAppFilterName("web", 30, {3, 4}, 2);
    data_->SetPolicyAppGroup(0, "allowed", {curl});
    EXPECT_FALSE(data_->SetAppKeyMode(1));
    data_->RemoveAppFilterKind(30, 1);
    EXPECT_FALSE(data_->SetAppKeyMode(1));  // owner 2 still holds keys
    data_->RemoveAppFilterKind(30, 2);
    EXPECT_FALSE(data_->SetAppKeyMode(1));  // the allowed list still holds a digest key
    EXPECT_EQ(data_->CheckPolicyApp("curl", curl.digest), 0);
    data_->ClearPolicyAppGroups(0, std::nullopt);
    data_->AddAppGroupNames("web", {curl}, 1);
    data_->AddAppFilterName("web", 30, {1, 2}, 1);
    data_->RemoveAppFilterKind(30, 1);
    EXPECT_TRUE(data_->SetAppKeyMode(1));
}

TEST_F(RepositoryTest, ExportStopsAtTheCapacityInPidOrder) {
    for (std::uint32_t pid = 600; pid > 0; --pid) {
        AppInfo app{"p", "/bin/p" + std::to_string(pid), {}, pid};
        data_->AddConnection(app, Conn(pid, static_cast<std::uint16_t>(pid), 1));
    }
    std::vector<ConnectionRow> rows(512);
    EXPECT_EQ(data_->ExportConnections(rows), 512u);
    EXPECT_EQ(+rows[0].pid, 1u);
    EXPECT_EQ(+rows[511].pid, 512u);
    EXPECT_STREQ(rows[0].path, "/bin/p1");
    EXPECT_STREQ(rows[0].host, "10.0.0.1");
}

// The console's rows are rewritten for a new connection and for one whose row would read
// differently (a connect after the bind, its remote end), not for a repeat of the same event.
TEST_F(RepositoryTest, ConnectionRowsArePublishedWhenTheyReadDifferently) {
    int published = 0;
    data_->SetPublishHook([&](const ApplicationData&) { ++published; });
    const AppInfo info{"curl", "/usr/bin/curl", DigestOf("curl"), 40};
    AppConnection bound = Conn(1, 40000, 1);
    bound.remote_address = 0;
    bound.flags = EVT_SOCKET_BIND;
    AppConnection connected = bound;
    connected.remote_address = 0x0A000002;
    connected.remote_port = 80;
    connected.flags = EVT_CONNECT;
    struct Step {
        const char* name;
        AppConnection connection;
        bool added;
        int published;
    } const steps[] = {
        {"bound: new", bound, true, 1},
        {"the same bind again", bound, false, 1},
        {"connected: state and remote end", connected, false, 2},
        {"the same connect again, later",
         [&] {
             AppConnection again = connected;
             again.first_seen = 9;
             return again;
         }(),
         false, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(data_->AddConnection(info, step.connection), step.added);
        EXPECT_EQ(published, step.published);
    }
    std::vector<ConnectionRow> rows(4);
    ASSERT_EQ(data_->ExportConnections(rows), 1u);
    const std::uint32_t flags = rows[0].flags;  // packed fields: compared by value
    const auto remote_port = rows[0].remotePort;
    EXPECT_EQ(flags, static_cast<std::uint32_t>(EVT_CONNECT));
    EXPECT_EQ(remote_port, 80);
}

TEST_F(RepositoryTest, AnswersAndPromptsLastUntilTheProcessEnds) {
    PendingRequest pending;
    pending.info.pid = 7;
    pending.connection.id = 3;
    pending.event = NewMessage(0);
    data_->AddPendingRequest(pending);
    data_->SetPidAnswer(7, kAllowThisRun);
    data_->SetAddressAnswer(7, 0x01020304, kAllowOnce);
    data_->SetHostAnswer(7, "example.org", kBlockOnce);
    ASSERT_TRUE(data_->TakePendingRequest(7, 3).has_value());
    EXPECT_TRUE(data_->TakePendingRequest(7, 3).has_value());  // the entry stays
    EXPECT_EQ(data_->GetPidAnswer(7), kAllowThisRun);
    EXPECT_EQ(data_->GetAddressAnswer(7, 0x01020304), kAllowOnce);
    EXPECT_FALSE(data_->GetAddressAnswer(7, 0x01020305).has_value());
    EXPECT_EQ(data_->GetHostAnswer(7, "example.org"), kBlockOnce);
    data_->ProcessEnded(7);
    EXPECT_FALSE(data_->TakePendingRequest(7, 3).has_value());
    EXPECT_FALSE(data_->GetPidAnswer(7).has_value());
    EXPECT_FALSE(data_->GetAddressAnswer(7, 0x01020304).has_value());
    EXPECT_FALSE(data_->GetHostAnswer(7, "example.org").has_value());
    auto orphaned = data_->TakeOrphanedEvents(7);
    ASSERT_TRUE(orphaned.has_value());
    EXPECT_EQ(orphaned->size(), 1u);
    EXPECT_FALSE(data_->TakeOrphanedEvents(7).has_value());
}

// A list of orphaned held events that is replaced before anybody took it is released first
// (refused: nobody answered), so the programs it holds are not left waiting for the driver's
// time-out.
TEST_F(RepositoryTest, ReplacedOrphanedEventsAreReleased) {
    std::shared_ptr<StandInTdiDriver> driver;
    ASSERT_EQ(StandInTdiDriver::Load(driver), 0u);
    ASSERT_TRUE(OpenTdiDevice());
    DriverMessage init = NewMessage(MSG_INIT_EVENT_QUEUE);
    init.mask = 0xFFFFFFFF;
    ASSERT_EQ(TdiDeviceControl(init), kDeviceOk);
    DriverMessage options = NewMessage(MSG_TDI_OPTIONS, 0x1C7);
    ASSERT_EQ(TdiDeviceControl(options), kDeviceOk);
    EventRecord record;
    std::memset(&record, 0, sizeof record);
    record.flags = NFX_EVT_PRE_OPERATION | EVT_CONNECT;
    record.pid = 7;
    auto verdict = std::async(std::launch::async, [&] { return driver->Report(record); });
    DriverMessage held = NewMessage(0);
    ASSERT_TRUE(kobj::testing::WaitUntil(
        [&] {
            DriverMessage next = NewMessage(MSG_GET_NEXT_EVENT);
            if (TdiDeviceControl(next) == kDeviceOk && next.status == 0 && next.allowHandle != 0) {
                held = next;
                return true;
            }
            return false;
        },
        10000));
    for (DriverMessage event : {held, NewMessage(0)}) {
        PendingRequest pending;
        pending.info.pid = 7;
        pending.connection.id = 1;
        pending.event = event;
        data_->AddPendingRequest(pending);
        data_->ProcessEnded(7);
    }
    EXPECT_FALSE(verdict.get());  // released, refused as unanswered, when its list was replaced
    CloseTdiDevice();
    driver->Unload();
}

TEST(VerdictTest, CombineVerdictsTakesTheWorst) {
    EXPECT_EQ(CombineVerdicts(1, 1), 1);
    EXPECT_EQ(CombineVerdicts(1, 4), 4);
    EXPECT_EQ(CombineVerdicts(4, 2), 2);
    EXPECT_EQ(CombineVerdicts(2, 1), 2);
}

}  // namespace
}  // namespace nfx::appcontrol
