// The service's run in-process with a driver: alerts to the alert log and the notifier's ring,
// application filters, profiles switched at logon, address changes, activity reports and the
// Windows 95 user check.
#include <arpa/inet.h>

#include <set>

#include "service/host/runtime/runtime_fixture.h"

namespace nfx::host {
namespace {

using runtime_testing::AlertLines;
using runtime_testing::CallsStartingWith;
using runtime_testing::Eventually;
using runtime_testing::kQuit;
using runtime_testing::LogMessages;
using runtime_testing::OrderLines;
using runtime_testing::RecordingAdapter7;
using runtime_testing::Runtime;
using testing::RegisterAdapter7;

// A driver alert reaching the running service: the drivers' DNS answer goes to the engine's DNS
// cache, the alert that follows names the host, and it lands as a sealed line in the day's alert
// log of "reports.dfl" and in the slot of the notifier's alert ring.
TEST_F(Runtime, DriverAlertReachesTheAlertLogAndTheNotifiersRing) {
    Install(0);
    constexpr std::uint8_t kAdapter = 7;
    RecordingAdapter7 driver;
    nfxsdk::RecordingBackend& backend = driver.backend;
    backend.SetHardwareAddress(kAdapter, {0x02, 0x6e, 0x66, 0x78, 0x00, 0x01});

    // The drivers' A-record of a name (code 207), then a content alert (8) on its address.
    NfxDriverAlert dns{};
    dns.adapter_number = kAdapter;
    dns.code = 207;
    NfxDnsARecord record{};
    record.address_count = 1;
    std::strcpy(record.host_name, "www.example.test");
    record.addresses[0] = 0x0A0200C0;  // 192.0.2.10, network order
    std::memcpy(reinterpret_cast<std::uint8_t*>(&dns) + 12, &record, sizeof record);
    NfxDriverAlert blocked{};
    blocked.adapter_number = kAdapter;
    blocked.code = 8;
    blocked.flags = 0x8000;  // days since 1980 and milliseconds: 2026-03-05 14:07:09
    const std::uint32_t milliseconds = (14 * 3600 + 7 * 60 + 9) * 1000;
    const std::uint32_t days = 16'865;
    std::memcpy(blocked.time, &milliseconds, 4);
    std::memcpy(blocked.time + 4, &days, 4);
    blocked.address = 0x0A0200C0;
    std::strcpy(blocked.text1, "Restricted word");
    std::strcpy(blocked.text2, "/index.html");

    common::SharedMemoryView notifier;  // the notifier's alert share, owned by this process
    notifier.Create(kAlertShareBytes, common::GlobalObjectName(kAlertShareObjectName), nullptr);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    std::memcpy(notifier.view(), &pid, sizeof pid);
    const std::span<const std::byte> share(static_cast<const std::byte*>(notifier.view()),
                                           notifier.size());

    PolicyService service;
    std::optional<AlertSlot> slot;
    RunWithMessages(service, {kQuit}, [&] {
        // The engine starts after the window and then lists the adapters in its shared block:
        // the alerts are sent until the ring's newest slot carries the adapter's label.
        const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(20000);
        while (platform::TickCount64() < deadline) {
            ASSERT_TRUE(backend.InjectAlert(kAdapter, dns));
            ASSERT_TRUE(backend.InjectAlert(kAdapter, blocked));
            ASSERT_TRUE(backend.WaitDelivered(kAdapter, std::chrono::milliseconds(5000)));
            slot = ReadRingSlot(share, ReadRingWriteIndex(share));
            if (slot && FieldView(slot->user_text).ends_with(" (7)")) break;
        }
    });
    ASSERT_TRUE(slot);
    EXPECT_EQ(FieldView(slot->headline), "Restricted content");
    EXPECT_EQ(FieldView(slot->address), "www.example.test");
    EXPECT_EQ(FieldView(slot->url_tail), "/index.html");
    EXPECT_EQ(slot->user_id, kAdapter);
    EXPECT_EQ(FieldView(slot->user_text), "Gigabit Ethernet (7)")
        << "the shared block's adapter label";

    // The stopped service's store, read by gsf.
    const std::vector<std::string> lines = AlertLines(home() + "/reports.dfl");
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_EQ(SplitReportLine(line, kAlertLineFields, kAlertLineFields, ReadCrcKeys()).error,
                  "")
            << line;
    }
    EXPECT_TRUE(
        lines.back().starts_with("03/05/2026\t14:07:09\t00000007\t08\tRestricted content\t"
                                 "www.example.test\t/index.html\t"))
        << lines.back();
}

// The drivers' application filters follow application control: resumed once its handler has
// opened the TDI driver's queue, disabled first thing at shut-down, before any thread stops and
// before the session ends.
TEST_F(Runtime, ApplicationFiltersFollowApplicationControl) {
    Install(0);
    RecordingAdapter7 adapter;
    nfxsdk::RecordingBackend& backend = adapter.backend;
    std::shared_ptr<appcontrol::StandInTdiDriver> driver;
    ASSERT_EQ(appcontrol::StandInTdiDriver::Load(driver), 0u);
    const auto has = [](const std::vector<std::string>& calls, const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    const std::string resume = "resumeApplicationFilters #7";
    PolicyService service;
    RunWithMessages(service, {kQuit}, [&] {
        const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(20000);
        while (!has(backend.Transcript(), resume) && platform::TickCount64() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    driver->Unload();
    const std::vector<std::string> calls = backend.Transcript();
    const auto call_at = [&calls](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    ASSERT_TRUE(has(calls, resume));
    ASSERT_TRUE(has(calls, "disableApplicationFilters #7"));
    EXPECT_LT(call_at(resume), call_at("disableApplicationFilters #7"));
    EXPECT_LT(call_at("disableApplicationFilters #7"), call_at("purgeFilters #7"));
    const std::vector<std::string> messages = LogMessages(home());
    const auto at = [&messages](const std::string& m) {
        return std::find(messages.begin(), messages.end(), m) - messages.begin();
    };
    const auto halted = at("LSP halted");
    ASSERT_LT(halted, static_cast<std::ptrdiff_t>(messages.size()));
    // "LSP ready" is logged just after the filters are resumed, which is what the test waits
    // for before it quits: the line may come before or after "LSP halted"; the transcript above
    // holds the order of the calls themselves.
    ASSERT_LT(at("LSP ready"), static_cast<std::ptrdiff_t>(messages.size()));
    EXPECT_LT(at("AppHandler task started"), at("LSP ready"));
    EXPECT_LT(halted, at("User initialization thread terminated"));
    EXPECT_LT(halted, at("ICM thread terminated"));
    EXPECT_LT(halted, at("Session threads terminated for adapter #7"));
}

// Stores a user profile (id, meter id, user id; the rest derived from the id) in the registry.
void StoreProfile(std::uint32_t id, std::uint32_t user_id) {
    ProfileRecord profile{};
    profile[0] = id;
    profile[1] = id << 4;
    profile[3] = user_id;
    profile[5] = user_id + 1;
    profile[7] = 70 + id;
    reg::Key key;
    ASSERT_EQ(
        reg::Key::Create(reg::RootKey::kLocalMachine, std::string(kParametersKey) + "\\Profiles",
                         reg::Access::kReadWrite, key),
        0u);
    char name[16];
    std::snprintf(name, sizeof name, "{%08x}", id);
    ASSERT_EQ(key.SetBinary(name, std::span(reinterpret_cast<const std::uint8_t*>(profile.data()),
                                            sizeof profile)),
              0u);
}

// The whole service over the recording driver with one adapter: a logon from a real unprivileged
// user through nfxlogon switches the adapter to that user's profile, once the user has an active
// local session; without one it is refused and the adapter keeps the default profile.
TEST_F(Runtime, LogonOfAnUnprivilegedUserSwitchesTheAdapterProfiles) {
    if (::geteuid() != 0 || ::system("command -v runuser >/dev/null") != 0) {
        GTEST_SKIP() << "needs root and runuser to run nfxlogon as nobody";
    }
    const auto nobody = proc::AccountOfUid(65534);
    if (!nobody) GTEST_SKIP() << "no user 65534";
    Install(kTaskEngine);
    StoreProfile(1, 1000);
    StoreProfile(2, 2000);
    reg::Key parameters;
    ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite,
                             parameters),
              0u);
    ASSERT_EQ(parameters.SetDword("DefaultProfile", 1), 0u);
    reg::Key cache;
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, std::string(kParametersKey) + "\\Cache",
                               reg::Access::kReadWrite, cache),
              0u);
    ASSERT_EQ(cache.SetDword("{" + nobody->domain + "\\" + nobody->name + "}", 2), 0u);

    RegisterAdapter7();

    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed(backend);
    backend.SetAdapterIds({7});
    backend.SetHardwareAddress(7, {0x02, 0x6e, 0x66, 0x78, 0x00, 0x07});
    ServiceComponents components;
    auto sessions = std::make_shared<proc::SimulatedSessionSource>();
    components.sessions = sessions;
    PolicyService service(components);
    RunWithMessages(service, {kQuit}, [&] {
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod((root_.path() + "/run").c_str(), 0755), 0);
        const std::vector<AdapterPtr> adapters = service.AdaptersForTesting();
        ASSERT_EQ(adapters.size(), 1u);
        const AdapterPtr adapter = adapters[0];
        // (user id, profile id) of the adapter: what the driver's policy follows.
        const auto profile = [&] {
            std::lock_guard lock(adapter->profile_lock);
            return std::pair{adapter->user_id, adapter->current_profile_id};
        };
        // A logon is handled after nfxlogon has its answer: what it changes is waited for.
        const auto eventually = [](const auto& condition) {
            const std::uint64_t until = platform::TickCount64() + 10000;
            while (!condition() && platform::TickCount64() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return condition();
        };
        EXPECT_EQ(adapter->adapter_number, 7u);
        // Nobody is logged on: the session started on the default profile's default user.
        const std::pair<std::uint32_t, std::uint32_t> by_default{1000, 0};
        EXPECT_EQ(profile(), by_default);

        // The driver calls a logon causes; the start-up's PnP event mapping may come late under
        // load (its own thread), so it is not counted.
        const auto logon_calls = [&] {
            std::vector<std::string> calls = backend.Transcript();
            std::erase_if(
                calls, [](const std::string& call) { return call.starts_with("mapNFXPnPEvent"); });
            return calls;
        };
        const std::string as_nobody =
            "runuser -u nobody -- " + std::string(NFX_LOGON) + " ; echo $?";
        const std::string as_nobody_with_errors =
            "runuser -u nobody -- " + std::string(NFX_LOGON) + " 2>&1; echo $?";
        std::string out;
        backend.ClearCalls();
        ASSERT_EQ(cfb::testing::RunCommand(as_nobody_with_errors, &out), 0);
        EXPECT_EQ(out,
                  "nfxlogon: the service refused the logon (no active local session of this "
                  "user)\n1\n");
        EXPECT_EQ(logon_calls(), std::vector<std::string>{}) << "refused: no driver call";
        EXPECT_EQ(profile(), by_default);

        sessions->Set({{"c7", 65534, nobody->name, true, false, "user"}});
        ASSERT_EQ(cfb::testing::RunCommand(as_nobody, &out), 0);
        EXPECT_EQ(out, "0\n");
        // The adapter runs on the user's profile 2 and hands its settings to the driver.
        EXPECT_TRUE(eventually([&] { return logon_calls().size() >= 2; }));
        EXPECT_EQ(profile(), (std::pair<std::uint32_t, std::uint32_t>{2000, 2}));
        {
            std::lock_guard lock(adapter->profile_lock);
            EXPECT_EQ(adapter->default_user_id, 1000u);
        }
        EXPECT_EQ(logon_calls(),
                  (std::vector<std::string>{"setTrafficMeters #7",
                                            "setAdapterDataSet #7 addresses=0 status=0xc000"}));
    });
    const std::vector<std::string> messages = LogMessages(home());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Logon of uid 65534 refused: no active local session"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "User " + nobody->domain + "\\" + nobody->name + " logon"),
              messages.end());
    EXPECT_TRUE(backend.Violations().empty());
}

// The whole service in a private network namespace, over the recording driver with adapter 7 on
// a real interface of that MAC: an address added to the interface and one removed reach the
// driver with the adapter's data set.
TEST_F(Runtime, AddressChangesReachTheDriver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    Install(kTaskEngine | kTaskUserInit | kTaskConfigManager);
    RegisterAdapter7();
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed(backend);
    backend.SetAdapterIds({7});
    backend.SetHardwareAddress(7, {0x02, 0x6e, 0x66, 0x78, 0x00, 0x07});
    // The service's threads are started from this one, so they live in its namespace.
    std::thread inside([&] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        ASSERT_EQ(::system("ip link add nfxa0 type veth peer name nfxa1 && "
                           "ip link set nfxa0 address 02:6e:66:78:00:07 && ip link set nfxa0 up"),
                  0);
        PolicyService service;
        RunWithMessages(service, {kQuit}, [&] {
            const auto data_sets = [&] {
                return CallsStartingWith(backend, "setAdapterDataSet #7 ");
            };
            backend.ClearCalls();
            ASSERT_EQ(::system("ip addr add 10.77.1.5/24 dev nfxa0"), 0);
            EXPECT_TRUE(Eventually([&] { return data_sets().size() >= 1; }));
            ASSERT_EQ(::system("ip addr add 10.77.2.6/16 dev nfxa0 && "
                               "ip addr del 10.77.1.5/24 dev nfxa0"),
                      0);
            EXPECT_TRUE(Eventually([&] {
                const auto calls = data_sets();
                return !calls.empty() && calls.back().find("addresses=1 ") != std::string::npos &&
                       calls.size() >= 2;
            }));
            const auto calls = data_sets();
            ASSERT_FALSE(calls.empty());
            EXPECT_TRUE(calls.front().starts_with("setAdapterDataSet #7 addresses=1 "))
                << calls.front();
            const AdapterPtr adapter = service.AdaptersForTesting().at(0);
            std::lock_guard lock(adapter->data_lock);
            EXPECT_EQ(adapter->ip_count, 1u);
            EXPECT_EQ(adapter->addresses[0], 0x0a4d0206u);
        });
    });
    inside.join();
    EXPECT_TRUE(backend.Violations().empty());
}

// Stores, in `folder`, one present Internet adapter (instance 7) in an Internet group whose
// activity reports are on, beside an empty LAN group.
void StoreAdapter7WithActivityReports(const std::string& folder, bool block_unsolicited) {
    storage::testing::UseHomeFolder(folder);
    storage::testconfig::TestConfiguration config;
    storage::AdapterRecord adapter = storage::ZeroRecord<storage::AdapterRecord>();
    adapter.instance = 7;
    adapter.role = 1;
    adapter.present = 1;
    config.adapters = {adapter};
    storage::AdapterGroup& internet = config.adapter_groups[0];
    internet.group_id = internet.group_type = 1;
    internet.group_name = "Internet Group";
    internet.activity_reports = true;
    internet.block_unsolicited = block_unsolicited;
    config.adapter_groups[1].group_id = config.adapter_groups[1].group_type = 2;
    ASSERT_EQ(storage::testconfig::WriteTestConfiguration(config), 0u);
    storage::StorageManager::Instance().CloseAll();
}

// The adapter group's activity reports reach the driver: the system configuration saves the
// adapter's feature controls (for its default user id) and hands them to its session, at start
// and again when the console posts a changed configuration.
TEST_F(Runtime, ActivityReportsOfTheAdapterGroupReachTheDriver) {
    Install(0);
    RecordingAdapter7 driver;
    nfxsdk::RecordingBackend& backend = driver.backend;
    StoreAdapter7WithActivityReports(root_.path() + "/config", true);
    ASSERT_FALSE(HasFatalFailure());

    const auto calls_of = [&](std::string_view name) { return CallsStartingWith(backend, name); };
    PolicyService service;
    RunWithMessages(service, {kQuit}, [&] {
        // At start: reports on, so the session subscribes to its activity records in mode 1.
        ASSERT_TRUE(Eventually([&] { return !calls_of("setNFXCRMeters #7 ").empty(); }));
        EXPECT_TRUE(calls_of("setNFXCRMeters #7 ").back().ends_with(" mode=1"));
        EXPECT_EQ(calls_of("subscribeNFXCRMeters #7 ").size(), 1u);
        EXPECT_EQ(calls_of("setInboundConnections #7 ").back(), "setInboundConnections #7 1");
        const AdapterPtr record = service.AdaptersForTesting().at(0);
        EXPECT_TRUE(record->activity_subscribed);

        // The console turns the activity reports off and posts the system configuration.
        storage::AdapterGroup stored;
        ASSERT_EQ(storage::GetAdapterGroup(1, stored), 0u);
        stored.activity_reports = false;
        ASSERT_TRUE(stored.Save());
        backend.ClearCalls();
        // Posted as the console posts, into the block of the engine that runs in this process.
        engine::PosterLimits limits = engine::ConsolePosterLimits();
        limits.in_process = true;
        engine::CommandPoster poster(limits);
        engine::PostOutcome outcome;
        ASSERT_TRUE(Eventually([&] {
            if (outcome.status == 0) return true;  // posted once only
            outcome = poster.Post({0, engine::kAllInstances, storage::kDefaultUserId,
                                   engine::kCmdSystemConfiguration});
            return outcome.status == 0;
        })) << outcome.status;
        EXPECT_EQ(outcome.result, 0u);
        // No records are kept, but the driver goes on tracking connections (mode 2): its
        // content rules read them.
        EXPECT_TRUE(calls_of("unsubscribeNFXCRMeters #7 ").empty());
        ASSERT_FALSE(calls_of("setNFXCRMeters #7 ").empty());
        EXPECT_TRUE(calls_of("setNFXCRMeters #7 ").back().ends_with(" mode=2"));
        EXPECT_TRUE(record->activity_subscribed);
        EXPECT_EQ(record->activity_mode, 0u);
    });
    // The stream the last configuration left, read by gsf: the per-adapter stream of user id 0
    // holds inbound option 1, activity-record mode 0 and autosense 0.
    std::string bytes;
    ASSERT_EQ(cfb::testing::RunCommand(
                  "gsf cat '" + home() + "/nfxcfg.dfl' fc00000000~07.dat | od -An -tx1 -v", &bytes),
              0);
    std::erase_if(bytes, [](char c) { return c == ' ' || c == '\n'; });
    ASSERT_EQ(bytes.size(), 60u) << bytes;
    EXPECT_EQ(bytes.substr(8),
              "07"
              "00000000"
              "0300"
              "0f000000"
              "0f00010001"
              "1000010000"
              "1100010000");
}

// The console's Net Activity export is shown the live connection table, not the snapshot the
// driver's 5-minute sweep leaves for the next read, whether activity records are kept or not.
TEST_F(Runtime, NetActivityShowsTheLiveTableNotTheSweepsSnapshot) {
    Install(0);
    RecordingAdapter7 driver;
    nfxsdk::RecordingBackend& backend = driver.backend;
    StoreAdapter7WithActivityReports(root_.path() + "/config", false);
    ASSERT_FALSE(HasFatalFailure());

    const auto connection = [](std::uint16_t port) {
        NfxActivityRecord record{};
        record.first_address = htonl(0x0A4D0205);  // 10.77.2.5
        record.first_port = port;
        record.second_address = htonl(0x5DB8D822);
        record.second_port = 80;
        record.protocol = 6;
        return record;
    };
    std::vector<NfxActivityRecord> live;
    for (std::uint16_t port = 40001; port <= 40012; ++port) live.push_back(connection(port));
    backend.SetActivityRecords(7, live);
    engine::PosterLimits limits = engine::ConsolePosterLimits();
    limits.in_process = true;
    engine::CommandPoster poster(limits);
    const auto post = [&](std::uint32_t code) {
        engine::PostOutcome outcome;
        EXPECT_TRUE(Eventually([&] {
            outcome = poster.Post(
                {0, code == engine::kCmdExportActivityRecords ? 7u : engine::kAllInstances,
                 storage::kDefaultUserId, code});
            return outcome.status == 0;
        })) << outcome.status;
        return outcome.result;
    };
    // The ports the export shows, from the shared block's activity rows (a post the poster tried
    // again may have appended them twice).
    const auto shown = [&] {
        engine::SharedBlockView block = engine::Factory::Instance().GetSharedBlock();
        block.SetU32(engine::block::kActivityCount, 0);
        EXPECT_EQ(post(engine::kCmdExportActivityRecords), 0u);
        std::set<std::uint16_t> ports;
        for (std::uint32_t i = 0; i < block.U32(engine::block::kActivityCount); ++i) {
            NfxActivityRecord row;
            std::memcpy(&row,
                        block.bytes().data() + engine::block::kActivity +
                            std::size_t{i} * engine::kActivityRecordSize,
                        sizeof row);
            const std::uint16_t port = row.first_port;  // packed: copied, never bound
            ports.insert(port);
        }
        return ports;
    };
    std::set<std::uint16_t> live_ports;
    for (const NfxActivityRecord& record : live) {
        const std::uint16_t port = record.first_port;
        live_ports.insert(port);
    }

    PolicyService service;
    RunWithMessages(service, {kQuit}, [&] {
        const AdapterPtr record = service.AdaptersForTesting().at(0);
        ASSERT_TRUE(Eventually([&] { return record->activity_subscribed; }));
        for (const bool kept : {true, false}) {
            SCOPED_TRACE(kept ? "records kept" : "records not kept");
            if (!kept) {
                storage::AdapterGroup stored;
                ASSERT_EQ(storage::GetAdapterGroup(1, stored), 0u);
                stored.activity_reports = false;
                ASSERT_TRUE(stored.Save());
                EXPECT_EQ(post(engine::kCmdSystemConfiguration), 0u);
                ASSERT_EQ(record->activity_mode, 0u);
            }
            // A sweep made a snapshot of 3 connections, one since removed.
            backend.SetActivitySnapshot(7,
                                        {connection(40001), connection(40002), connection(39999)});
            EXPECT_EQ(shown(), live_ports);
            EXPECT_EQ(shown(), live_ports);
        }
    });
}

// A clock whose local time the test sets; ticks and the rest come from the system.
class LocalTimeClock final : public platform::Clock {
public:
    explicit LocalTimeClock(platform::SystemTime local) : local_(local) {}
    platform::SystemTime LocalTime() override {
        std::lock_guard lock(lock_);
        return local_;
    }
    platform::SystemTime UtcTime() override { return system_.UtcTime(); }
    std::int64_t UnixTime() override { return system_.UnixTime(); }
    std::uint64_t TickCount64() override { return system_.TickCount64(); }
    void SetMinute(std::uint16_t minute) {
        std::lock_guard lock(lock_);
        local_.minute = minute;
    }

private:
    platform::Clock& system_ = platform::CurrentClock();
    std::mutex lock_;  // guards local_
    platform::SystemTime local_;
};

// Windows 95 has no logon notice: while nobody is known, the loop asks for the user each time the
// minute changes, and runs the logon once someone is there.
TEST_F(Runtime, Windows95AsksForTheUserEachMinute) {
    ASSERT_TRUE(platform::SetPlatformProfile("win95"));
    common::ResetPlatformTestsForTesting();
    Install(0x3C);
    LocalTimeClock clock({2026, 12, 2, 15, 10, 0, 0, 0});
    platform::SetClock(&clock);
    ServiceComponents components;
    auto sessions = std::make_shared<proc::SimulatedSessionSource>();
    components.sessions = sessions;
    PolicyService service(components);
    RunWithMessages(service, {kQuit}, [&] {
        EXPECT_EQ(service.LoggedOnUserForTesting(), "");
        sessions->Set({{"c7", 0, "root", true, false, "user"}});
        clock.SetMinute(1);
        EXPECT_TRUE(Eventually([&] { return !service.LoggedOnUserForTesting().empty(); }));
    });
    platform::SetClock(nullptr);
    const std::vector<std::string> messages = LogMessages(home());
    const std::string user = service.LoggedOnUserForTesting();
    EXPECT_TRUE(user.ends_with("\\root")) << user;
    EXPECT_NE(std::find(messages.begin(), messages.end(), "No user logged on"), messages.end());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "User " + user + " logon"), 1)
        << ::testing::PrintToString(messages);
}

}  // namespace
}  // namespace nfx::host
