#include "service/host/features/features.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/nfxsdk/recording_backend.h"
#include "platform/proc/sessions.h"
#include "platform/registry/registry.h"
#include "service/host/adapters/logged_on_user.h"
#include "service/host/stores/file_crc.h"
#include "service/host/stores/service_settings.h"

namespace nfx::host {
namespace {

// The configuration store as a plain compound file; "restarting" closes and opens it again.
class FileConfigStore final : public ConfigStoreAccess {
public:
    explicit FileConfigStore(std::string path) : path_(std::move(path)) { Reopen(); }
    void Reopen() {
        if (file_) (void)file_->Close();
        file_ = std::make_unique<storage::StorageFile>();
        EXPECT_EQ(file_->Open(path_, false), 0u);
    }
    storage::StorageFile* Acquire() override { return file_.get(); }
    void Release() override {}
    // Flips one byte of a stream, behind its checksum.
    void Tamper(const std::string& name, std::uint32_t offset) {
        std::unique_ptr<storage::StorageStream> stream;
        ASSERT_EQ(file_->OpenStream(name, storage::kModeReadWrite, &stream), 0u);
        std::uint8_t byte = 0;
        std::uint32_t n = 0;
        ASSERT_EQ(stream->Seek(static_cast<std::int32_t>(offset), nullptr, 0), 0u);
        ASSERT_EQ(stream->Read(&byte, 1, &n), 0u);
        byte ^= 0x40;
        ASSERT_EQ(stream->Seek(static_cast<std::int32_t>(offset), nullptr, 0), 0u);
        ASSERT_EQ(stream->Write(&byte, 1, &n), 0u);
        stream.reset();
        ASSERT_EQ(file_->Commit(), 0u);
    }

private:
    std::string path_;
    std::unique_ptr<storage::StorageFile> file_;
};

struct FeaturesTest : ::testing::Test {
    platform::ScopedStateRoot root;
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed{backend};
    std::vector<std::string> lines;
    AdapterTable table{[this](std::string_view source, std::string_view, std::string_view level,
                              const std::string& text) {
        lines.push_back(std::string(source) + " " + std::string(level) + " " + text);
    }};
    FileConfigStore store{root.path() + "/nfxcfg.dfl"};
    LoggedOnUser* logged_on = nullptr;  // the user the profiles follow, once there is one
    std::unique_ptr<AdapterFeatures> features;
    AdapterPtr record;

    void SetUp() override {
        ASSERT_TRUE(platform::SetPlatformProfile("xp"));
        Restart();
    }
    void TearDown() override {
        if (record && record->session.session_handle) (void)stopSession(&record->session);
        EXPECT_TRUE(backend.Violations().empty());
        platform::ResetPlatformProfile();
    }
    // A new service: a new store handle, new records and a new session for adapter 4.
    void Restart() {
        if (record && record->session.session_handle) (void)stopSession(&record->session);
        if (record) table.RemoveAdapterRecord(*record);
        store.Reopen();
        features = std::make_unique<AdapterFeatures>(table, store, DefaultCrcKeys(), [this] {
            return logged_on ? logged_on->CurrentUserName() : std::string();
        });
        features->LoadProfiles();
        record = table.AddAdapterRecord(4);
        record->provisioned = true;
        record->session.adapter_number = 4;
        ASSERT_EQ(startSession(&record->session), 0u);
        record->service_thread_id = 0x1004;
        record->process_id = 77;
        backend.ClearCalls();
    }
    void SetProfile(std::uint32_t id, std::uint32_t meter_id, std::uint32_t user_id) {
        ProfileRecord profile{};
        profile[0] = id;
        profile[1] = meter_id;
        profile[3] = user_id;
        profile[5] = user_id + 1;
        profile[7] = 70 + id;
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine,
                                   std::string(kParametersKey) + "\\Profiles",
                                   reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetBinary(FormatText("{%08x}", id),
                                std::span(reinterpret_cast<const std::uint8_t*>(profile.data()),
                                          sizeof profile)),
                  0u);
    }
};

std::vector<FeatureItem> Items(
    std::initializer_list<std::pair<std::uint16_t, std::vector<std::uint8_t>>> list) {
    std::vector<FeatureItem> items;
    for (const auto& [id, value] : list) items.push_back({id, value});
    return items;
}

TEST_F(FeaturesTest, FeatureControlsSurviveARestartAndReachTheDriver) {
    ASSERT_TRUE(features->SaveNFXFeatureControls(*record, true, 0,
                                                 Items({{kFeatureInbound, {1}},
                                                        {kFeatureActivity, {1}},
                                                        {kFeatureAutosense, {2}},
                                                        {99, {5, 5}}})));
    Restart();
    features->LoadNFXFeatureControls(*record);
    EXPECT_EQ(record->inbound_option, 1);
    EXPECT_EQ(record->activity_mode, 1);
    EXPECT_EQ(record->autosense_option, 2);
    EXPECT_EQ(lines.back(), "fcarchv E Unsupported feature control PID (99)");
    EXPECT_EQ(features->ActivateNFXFeatureControls(*record), 0u);
    EXPECT_EQ(features->DeactivateNFXFeatureControls(*record), 0u);
    const std::vector<std::string> expected = {
        "subscribeNFXCRMeters #4 thread=0x1004 process=77",
        "setNFXCRMeters #4 thread=0x1004 process=77 mode=1",
        "setInboundConnections #4 1",
        "setAutosenseMode #4 2",
        "setInboundConnections #4 0",
        "unsubscribeNFXCRMeters #4 thread=0x1004 process=77",
        "setAutosenseMode #4 1",
    };
    EXPECT_EQ(backend.Transcript(), expected);
    EXPECT_EQ(record->inbound_option + record->activity_mode + record->autosense_option, 0);
}

// Whatever the activity-record mode, the driver tracks connections: its content rules (blocked
// sites, phrases) read the connection table and match nothing without it. Mode 0 keeps no
// records, which the driver is told as mode 2.
TEST_F(FeaturesTest, TheDriverTracksConnectionsWhateverTheActivityMode) {
    const struct Case {
        std::uint8_t mode;
        const char* set;
    } cases[] = {
        {0, "setNFXCRMeters #4 thread=0x1004 process=77 mode=2"},
        {1, "setNFXCRMeters #4 thread=0x1004 process=77 mode=1"},
        {2, "setNFXCRMeters #4 thread=0x1004 process=77 mode=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        backend.ClearCalls();
        record->activity_mode = c.mode;
        EXPECT_EQ(features->ActivateNFXFeatureControls(*record), 0u);
        const std::vector<std::string> calls = backend.Transcript();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0], "subscribeNFXCRMeters #4 thread=0x1004 process=77");
        EXPECT_EQ(calls[1], c.set);
        EXPECT_TRUE(record->activity_subscribed);
        EXPECT_EQ(record->activity_mode, c.mode) << "the records follow the stored mode";
        EXPECT_EQ(features->DeactivateNFXFeatureControls(*record), 0u);
    }
}

// The policy's options go to the adapter's stream of its default user id, which every user of
// the adapter loads; the autosense option stays as that stream held it, 0 when there was none.
TEST_F(FeaturesTest, PolicyOptionsReplaceTheDefaultUsersStreamAndKeepItsAutosense) {
    record->default_user_id = 5;
    record->user_id = 9;
    ASSERT_TRUE(features->SavePolicyFeatureControls(*record, 1, 1));
    features->LoadNFXFeatureControls(*record);
    EXPECT_EQ(record->inbound_option, 1);
    EXPECT_EQ(record->activity_mode, 1);
    EXPECT_EQ(record->autosense_option, 0);

    ASSERT_TRUE(features->SaveNFXFeatureControls(
        *record, true, 5, Items({{kFeatureActivity, {1}}, {kFeatureAutosense, {2}}})));
    ASSERT_TRUE(features->SavePolicyFeatureControls(*record, 0, 0));
    Restart();
    record->default_user_id = 5;
    features->LoadNFXFeatureControls(*record);
    EXPECT_EQ(record->inbound_option, 0);
    EXPECT_EQ(record->activity_mode, 0);
    EXPECT_EQ(record->autosense_option, 2);
    std::unique_ptr<storage::StorageStream> stream;
    EXPECT_EQ(store.Acquire()->OpenStream("fc00000005~04.dat", storage::kModeRead, &stream), 0u);
}

TEST_F(FeaturesTest, RefusedFeatureStreamsLeaveTheDefaults) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int inbound;
        int activity;
    };
    const Case cases[] = {
        {"tampered",
         [&] {
             ASSERT_TRUE(features->SaveNFXFeatureControls(*record, true, 0,
                                                          Items({{kFeatureInbound, {1}}})));
             store.Tamper("fc00000000~04.dat", 15);
         },
         0, 0},
        {"another adapter's stream",
         [&] {
             AdapterRecord other(5);
             ASSERT_TRUE(
                 features->SaveNFXFeatureControls(other, true, 0, Items({{kFeatureInbound, {1}}})));
             // Sealed and whole, but the adapter byte inside names adapter 5.
             ASSERT_EQ(store.Acquire()->RenameStream("fc00000000~05.dat", "fc00000000~04.dat"), 0u);
         },
         0, 0},
        {"an item of the wrong length ends the load, earlier items stay",
         [&] {
             ASSERT_TRUE(features->SaveNFXFeatureControls(*record, true, 0,
                                                          Items({{kFeatureInbound, {1}},
                                                                 {kFeatureActivity, {1, 1}},
                                                                 {kFeatureAutosense, {1}}})));
         },
         1, 0},
        {"a count beyond the items",
         [&] {
             ASSERT_TRUE(features->SaveNFXFeatureControls(*record, true, 0,
                                                          Items({{kFeatureActivity, {1}}})));
             std::unique_ptr<storage::StorageStream> stream;
             ASSERT_EQ(
                 store.Acquire()->OpenStream("fc00000000~04.dat", storage::kModeReadWrite, &stream),
                 0u);
             const std::uint16_t count = 0xFFFF;
             std::uint32_t n = 0;
             ASSERT_EQ(stream->Seek(9, nullptr, 0), 0u);
             ASSERT_EQ(stream->Write(&count, 2, &n), 0u);
             ASSERT_TRUE(NFXSetFileCRC(*stream, DefaultCrcKeys()));
         },
         0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        for (const auto& name : {"fc00000000~04.dat", "fc00000000~05.dat"})
            (void)store.Acquire()->DestroyStream(name);
        c.prepare();
        record->inbound_option = record->activity_mode = 0;
        features->LoadNFXFeatureControls(*record);
        EXPECT_EQ(record->inbound_option, c.inbound);
        EXPECT_EQ(record->activity_mode, c.activity);
    }
}

TEST_F(FeaturesTest, MetersSurviveARestartAndATamperedStreamIsRebuilt) {
    NfxTrafficMeterBlock meters{};
    meters.meter_data[0] = 42;
    meters.entries[3].in_use = 1;
    backend.SetTrafficMeters(4, meters);
    ASSERT_TRUE(features->ArchiveNFXTrafficMeters(*record));

    Restart();
    backend.SetTrafficMeters(4, NfxTrafficMeterBlock{});
    ASSERT_TRUE(features->LoadNFXTrafficMetersFile(*record));
    auto restored = backend.TrafficMeters(4);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->meter_data[0], 42);
    NfxMeterEntry entry;
    std::memcpy(&entry, &restored->entries[3], sizeof entry);
    EXPECT_EQ(entry.active, 1);
    EXPECT_EQ(entry.service_thread_id, 0x1004u);
    EXPECT_EQ(entry.process_id, 77u);
    std::memcpy(&entry, &restored->entries[2], sizeof entry);
    EXPECT_EQ(entry.active, 0) << "an entry not in use stays inactive";

    store.Tamper("pm00000000~04.dat", 60);
    Restart();
    lines.clear();
    ASSERT_TRUE(features->LoadNFXTrafficMetersFile(*record));
    restored = backend.TrafficMeters(4);
    EXPECT_EQ(restored->meter_data[0], 0) << "the driver gets a zeroed block";
    EXPECT_EQ(lines, std::vector<std::string>{
                         "tmarchv E Traffic meter stream of adapter #4 failed its check"});
    ASSERT_TRUE(features->ArchiveNFXTrafficMeters(*record));  // rebuilt
    Restart();
    NfxTrafficMeterBlock block{};
    EXPECT_TRUE(features->RestoreNFXTrafficMeters(*record, block));

    // A failed start archives nothing: the stored meters are not replaced by zeros.
    (void)stopSession(&record->session);
    EXPECT_FALSE(features->ArchiveNFXTrafficMeters(*record));
}

struct LogonHooksOverFeatures : LogonHooks {
    AdapterFeatures* features = nullptr;
    void StartSessionProfiles() override { (void)features->StartSessionProfile(nullptr); }
    void ArchiveAllMeters() override { features->ArchiveAdapterMeters(nullptr); }
};

TEST_F(FeaturesTest, ProfilesSwitchOnLogonAndLogoff) {
    SetProfile(1, 0x10, 1000);
    SetProfile(2, 0x20, 2000);
    reg::Key parameters;
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite,
                               parameters),
              0u);
    ASSERT_EQ(parameters.SetDword("DefaultProfile", 1), 0u);
    proc::SimulatedSessionSource sessions;
    LogonHooksOverFeatures hooks;
    LoggedOnUser user(sessions, hooks, [](auto, auto, auto, const std::string&) {});
    hooks.features = features.get();
    logged_on = &user;
    const auto me = *proc::AccountOfUid(static_cast<std::uint32_t>(geteuid()));
    const std::string my_name = me.domain + "\\" + me.name;
    reg::Key cache;
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, std::string(kParametersKey) + "\\Cache",
                               reg::Access::kReadWrite, cache),
              0u);
    ASSERT_EQ(cache.SetDword("{" + my_name + "}", 2), 0u);
    features->LoadProfiles();

    EXPECT_EQ(features->StartSessionProfile(nullptr), 1u);
    EXPECT_EQ(record->default_user_id, 1000u);
    EXPECT_EQ(record->user_id, 0u) << "nobody is logged on";
    EXPECT_TRUE(features->AllProfilesApplied());

    sessions.Set({{"c1", static_cast<std::uint32_t>(geteuid()), me.name, true, false, "user"}});
    user.HandleSessionLogon("c1");
    EXPECT_EQ(record->user_id, 2000u);
    EXPECT_EQ(record->applied_user_id, 2000u);
    EXPECT_EQ(record->profile_values[0], 72u);

    backend.ClearCalls();
    user.HandleSessionLogoff("c1");
    EXPECT_EQ(user.CurrentUserName(), "");
    const auto calls = backend.Transcript({"setAdapterDataSet"});
    EXPECT_EQ(calls.front(), "getTrafficMeters #4") << "the meters are archived at the logoff";
    EXPECT_EQ(record->default_user_id, 1000u);
    features->ClearProfileApplied(nullptr);
    EXPECT_FALSE(features->AllProfilesApplied());
    logged_on = nullptr;
}

}  // namespace
}  // namespace nfx::host
