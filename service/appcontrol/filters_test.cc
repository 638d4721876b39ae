// Application filters (the ports of the applications an owner's filters name, handed to the
// adapter's driver) and the user whose notifier answers trust prompts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "common/md5.h"
#include "platform/nfxsdk/recording_backend.h"
#include "service/appcontrol/app_control.h"
#include "service/appcontrol/application_data.h"
#include "service/appcontrol/loader_registrations.h"

namespace nfx::appcontrol {
namespace {

using PortMap = std::map<std::uint32_t, std::vector<std::uint16_t>>;
using Ports = std::vector<std::uint16_t>;

Digest DigestOf(const char* text) {
    common::Md5Context context;
    common::Md5Init(context);
    common::Md5Update(context,
                      std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)));
    Digest digest;
    common::Md5Final(context, digest);
    return digest;
}

AppConnection Conn(std::uint32_t id, std::uint16_t protocol, std::uint16_t port,
                   std::uint32_t address) {
    AppConnection c;
    c.id = id;
    c.protocol = protocol;
    c.local_port = port;
    c.local_address = address;
    c.first_seen = 1;
    return c;
}

constexpr std::uint32_t kAdapterAddress = 0x0A000001;

class AppFiltersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ApplicationData::Destroy();
        SetAppKeyModeValue(0);
        data_ = ApplicationData::Instance();
        data_->SetOwners({1, 2});
        data_->AddAppGroupNames("web", {curl_, wget_}, 1);
        data_->AddAppGroupNames("mail", {mutt_}, 1);
        data_->AddAppFilterName("web", 24, {7, 8}, 1);
        data_->AddAppFilterName("web", 110, {9}, 1);
        data_->AddAppFilterName("mail", 24, {3}, 1);
    }
    void TearDown() override { ApplicationData::Destroy(); }
    PortMap Apply(std::uint32_t owner) {
        PortMap out;
        data_->ApplyAppFilters(out, owner, {kAdapterAddress});
        return out;
    }

    const AppInfo curl_{"curl", "/usr/bin/curl", DigestOf("curl"), 10};
    const AppInfo wget_{"wget", "/usr/bin/wget", DigestOf("wget"), 11};
    const AppInfo mutt_{"mutt", "/usr/bin/mutt", DigestOf("mutt"), 12};
    std::shared_ptr<ApplicationData> data_;
};

TEST_F(AppFiltersTest, ChangedApplicationsGiveTheirGroupsPortsToEveryFilterOfTheGroup) {
    ASSERT_TRUE(data_->AddConnection(wget_, Conn(1, 6, 6000, 0)));
    (void)Apply(1);
    (void)Apply(2);
    ASSERT_FALSE(data_->AppFiltersChanged());

    struct Step {
        const char* what;
        std::function<void()> change;
        std::uint32_t owner;
        PortMap expected;
    };
    const Step steps[] = {
        {"curl connects: any address, the adapter's, another adapter's, not TCP or UDP",
         [&] {
             ASSERT_TRUE(data_->AddConnection(curl_, Conn(1, 6, 5000, 0)));
             ASSERT_TRUE(data_->AddConnection(curl_, Conn(2, 17, 5001, kAdapterAddress)));
             ASSERT_TRUE(data_->AddConnection(curl_, Conn(3, 6, 5002, 0x0A000009)));
             ASSERT_TRUE(data_->AddConnection(curl_, Conn(4, 1, 5003, 0)));
         },
         1,
         {{7, {5000, 5001, 6000}}, {8, {5000, 5001, 6000}}, {9, {5000, 5001, 6000}}}},
        {"nothing changed since", [] {}, 1, {}},
        {"another owner without filters takes its changes", [] {}, 2, {}},
        {"an unfiltered program connects",
         [&] {
             ASSERT_TRUE(data_->AddConnection(AppInfo{"ssh", "/usr/bin/ssh", DigestOf("ssh"), 13},
                                              Conn(1, 6, 22, 0)));
         },
         1,
         {}},
        {"curl ends", [&] { data_->ProcessEnded(10); }, 1, {{7, {6000}}, {8, {6000}}, {9, {6000}}}},
        {"wget ends: the filters forget every port",
         [&] { data_->ProcessEnded(11); },
         1,
         {{7, {}}, {8, {}}, {9, {}}}},
        {"mutt connects",
         [&] { ASSERT_TRUE(data_->AddConnection(mutt_, Conn(1, 6, 25, 0))); },
         1,
         {{3, {25}}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(Apply(step.owner), step.expected);
    }
}

TEST_F(AppFiltersTest, TheDriverGetsThePortsOfTheFiltersItHolds) {
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed(backend);
    NfxAgentBlock agent{};
    ASSERT_EQ(registerUserAgent(&agent, NFX_DEVICE_NAME), 0u);
    NfxSessionBlock session{};
    session.adapter_number = 3;
    session.driver_handle = agent.driver_handle;
    session.meter_buffer_size = 4;
    ASSERT_EQ(startSession(&session), 0u);
    backend.ClearCalls();

    ASSERT_TRUE(data_->AddConnection(curl_, Conn(1, 6, 0x1388, 0)));
    engine::Command command(3, &session);
    EXPECT_EQ(ApplyApplicationFilters(command, 1, {kAdapterAddress}, {8, 9}), 0u);
    std::vector<nfxsdk::RecordedCall> edits;
    for (const auto& call : backend.Calls()) {
        if (call.name == "editApplicationFilter") edits.push_back(call);
    }
    ASSERT_EQ(edits.size(), 1u);
    const std::vector<std::uint8_t> expected = {3, 2, 0,                          // count
                                                8, 0, 0, 0, 1, 0,    0x88, 0x13,  // id 8
                                                1, 0, 1, 0, 0, 0x0A,              //
                                                9, 0, 0, 0, 1, 0,    0x88, 0x13,  // id 9
                                                1, 0, 1, 0, 0, 0x0A};
    EXPECT_EQ(edits[0].bytes, expected);
    // The changes were taken: nothing more to send.
    backend.ClearCalls();
    EXPECT_EQ(ApplyApplicationFilters(command, 1, {kAdapterAddress}, {8, 9}), 0u);
    EXPECT_TRUE(backend.Calls().empty());
    (void)stopSession(&session);
}

}  // namespace
}  // namespace nfx::appcontrol

namespace nfx::appcontrol {
namespace {

TEST(ConsoleUserTest, TheActiveLocalUserSessionNamesTheUser) {
    using proc::LoginSession;
    struct Case {
        const char* what;
        std::vector<LoginSession> sessions;
        std::optional<uid_t> expected;
    };
    const Case cases[] = {
        {"nobody logged on", {}, std::nullopt},
        {"the console user", {{"2", 1000, "ann", true, false, "user"}}, 1000},
        {"a background session first",
         {{"1", 1001, "bob", false, false, "user"}, {"2", 1000, "ann", true, false, "user"}},
         1000},
        {"only a remote session", {{"3", 1002, "cy", true, true, "user"}}, std::nullopt},
        {"only the greeter", {{"c1", 120, "gdm", true, false, "greeter"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proc::SimulatedSessionSource source;
        source.Set(c.sessions);
        EXPECT_EQ(ConsoleUser(source), c.expected);
    }
}

}  // namespace
}  // namespace nfx::appcontrol

namespace nfx::appcontrol {
namespace {

// The loaders' registrations reach application control keyed as it keys running programs.
TEST(LoaderRegistrations, StoredGroupsAreKeyedAsRunningPrograms) {
    storage::AppGroup group;
    group.name = "Browsers";
    storage::AppGroupItem item{};
    std::strcpy(item.name, "IExplore.EXE");
    std::strcpy(item.path, "C:\\Program Files\\Internet Explorer\\IExplore.EXE");
    std::strcpy(item.digest, "0123456789ABCDEF0123456789abcdef");
    storage::AppGroupItem damaged = item;
    std::strcpy(damaged.digest, "0123456789abcdefXX");
    group.items = {item, damaged};

    const std::vector<AppInfo> infos = AppInfosOf(group);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].name, "iexplore.exe");
    EXPECT_EQ(infos[0].digest[0], 0x01);
    EXPECT_EQ(infos[0].digest[7], 0xEF);
    EXPECT_EQ(infos[1].digest, Digest{}) << "a digest text that is not 32 hex digits";

    AppControlLoaderServices services;
    services.AddAppGroupNames(group, 7);
    services.AddAppFilterName("Browsers", 401, {0x90001, 0x90002}, 7);
    const auto data = ApplicationData::Instance();
    EXPECT_EQ(data->AppFilterIds(7, "Browsers"), (std::vector<std::uint32_t>{0x90001, 0x90002}));
    services.SetPolicyAppGroup(1, group);
    EXPECT_EQ(data->CheckPolicyApp("iexplore.exe", infos[0].digest), 1);
    services.ClearPolicyAppGroups(1);
    EXPECT_EQ(data->CheckPolicyApp("iexplore.exe", infos[0].digest), 2);
    services.RemoveAppFilterKind(401, 7);
    EXPECT_TRUE(data->AppFilterIds(7, "Browsers").empty());
    ApplicationData::Destroy();
}

}  // namespace
}  // namespace nfx::appcontrol
