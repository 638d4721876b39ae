// The service's filter records reach the engine through nfxsdk and the engine's daemon, and
// filter real traffic: curl in a client namespace fetches pages from python3's http.server in a
// server namespace, the client's frames crossing the engine on TAP devices, or on veth pairs read
// through packet sockets. Needs root; every address lives in the namespaces the test makes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "console/shell/app/recording_logic.h"
#include "console/shell/app/report_files.h"
#include "console/shell/app/report_logic.h"
#include "console/shell/core/service_link.h"
#include "drivers/vxd/host/adapter_registration.h"
#include "drivers/vxd/host/daemon.h"
#include "drivers/vxd/host/pcap_io.h"
#include "drivers/vxd/host/testing/alert_collector.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/host/testing/netns_scope.h"
#include "platform/base/clock.h"
#include "platform/base/computer_name.h"
#include "platform/base/profile.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/testing/child_process.h"
#include "platform/nfxsdk/device_backend.h"
#include "platform/nfxsdk/device_protocol.h"
#include "platform/registry/registry.h"
#include "platform/window/window.h"
#include "protocol/service/shared_block.h"
#include "service/engine/command_channel.h"
#include "service/engine/filters/filter_translation.h"
#include "service/engine/named_objects.h"
#include "service/host/adapters/adapters.h"
#include "service/host/runtime/policy_service.h"
#include "service/host/stores/service_log.h"
#include "service/host/stores/service_settings.h"
#include "storage/records/adapter_group.h"
#include "storage/records/fixed_records.h"
#include "storage/storage_file.h"
#include "tests/sdk_live/connection_frames.h"
#include "tests/sdk_live/engine_sweep.h"
#include "tools/demo_config.h"

namespace nfx {
namespace {

using live::ClientPort;
using live::Closed;
using live::ExpectSameFramesEachWay;
using live::FramesOf;
using live::FromClient;
using live::OfConnection;
using live::TcpFlags;
using vxd::testing::Shell;

std::uint32_t Ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return vxd::testing::Ip(a, b, c, d);
}

// Waits until the condition holds; false after 10 s (scaled).
template <typename Condition>
bool WaitUntil(Condition condition) {
    return kobj::testing::WaitUntil(condition, static_cast<int>(platform::ScaleTimeout(10000)));
}

// The phrase the demonstration's configuration blocks here; the web server's "phrase.html" holds
// it.
constexpr const char* kBlockedPhrase = "forbidden fruit";

class SdkLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = vxd::testing::LiveNetnsSkipReason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        const std::string id = std::to_string(getpid());
        client_ = "sdkc" + id;
        server_ = "sdks" + id;
        ASSERT_EQ(Shell("ip netns add " + client_ + " && ip netns add " + server_), 0);
        made_ = true;
        folder_ = std::filesystem::temp_directory_path() / ("sdklive." + id);
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "index.html") << "allowed page\n";
        std::ofstream(folder_ / "phrase.html")
            << "<html><body><p>This page talks of " << kBlockedPhrase << ".</p></body></html>\n";

        vxd::DaemonOptions options;
        options.socket_path = DaemonSocket();
        options.stack_netns = client_;
        options.wire_netns = server_;
        options.register_adapter = RegisterAdapter();
        options.io = Io();
        daemon_ = std::make_unique<vxd::EngineDaemon>(options);
        std::string error;
        ASSERT_TRUE(daemon_->Start(&error)) << error;
        ASSERT_EQ(vxd::testing::AddressDemoLinks(client_, server_), 0);
        web_ = std::make_unique<vxd::testing::NetnsWebServer>(server_, folder_.string(), 8080, 120);
    }

    void TearDown() override {
        web_.reset();
        daemon_.reset();
        if (made_) (void)Shell("ip netns del " + client_ + "; ip netns del " + server_);
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // curl's exit code for a fetch of `file` from the client namespace; the page in *page.
    int Fetch(const std::string& address, std::string* page = nullptr, int max_time = 5,
              const std::string& file = "index.html") {
        const std::string out = (folder_ / "fetched").string();
        std::filesystem::remove(out);
        const int code = Shell("ip netns exec " + client_ + " curl -s -o " + out + " --max-time " +
                               std::to_string(max_time) + " http://" + address + ":8080/" + file);
        if (page != nullptr) {
            std::ifstream in(out);
            page->assign(std::istreambuf_iterator<char>(in), {});
        }
        return code;
    }

    // tcpdump on the client's end of the link (TCP port 8080), writing each frame as it comes
    // into `dump`; its pid once it listens, -1 when it did not start.
    pid_t StartTcpdump(const std::string& dump) {
        const std::string log = dump + ".log";
        const pid_t pid = fork();
        if (pid == 0) {
            if (std::freopen(log.c_str(), "w", stderr) == nullptr) _exit(127);
            execlp("ip", "ip", "netns", "exec", client_.c_str(), "tcpdump", "-i", "nfxtap", "-U",
                   "-n", "-s", "0", "-w", dump.c_str(), "tcp", "port", "8080",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid < 0) return -1;
        const bool listening = WaitUntil([&] {
            std::ifstream in(log);
            const std::string text(std::istreambuf_iterator<char>(in), {});
            return text.find("listening on") != std::string::npos;
        });
        if (!listening) {
            StopTcpdump(pid);
            return -1;
        }
        return pid;
    }
    static void StopTcpdump(pid_t pid) {
        kill(pid, SIGINT);
        waitpid(pid, nullptr, 0);
    }

    // Waits until the web server answers on the allowed address.
    bool ServerReady() {
        for (int i = 0; i < 100; ++i) {
            if (Fetch("10.81.0.2", nullptr, 2) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Where the daemon listens.
    virtual std::string DaemonSocket() { return (folder_ / "nfxdrvs.sock").string(); }
    // Whether the daemon writes its adapter's registry entries (only on a test state root).
    virtual bool RegisterAdapter() { return false; }
    // How the daemon's frames reach the namespaces.
    virtual vxd::FrameIo Io() { return vxd::FrameIo::kTap; }

    std::string client_, server_;
    bool made_ = false;
    std::unique_ptr<vxd::testing::NetnsWebServer> web_;
    std::filesystem::path folder_;
    std::unique_ptr<vxd::EngineDaemon> daemon_;
};

TEST_F(SdkLiveTest, KillingTheClientReleasesItsRules) {
    ASSERT_TRUE(ServerReady());
    // The client blocks everything until it dies.
    const pid_t child = fork();
    if (child == 0) {
        const std::string socket = (folder_ / "nfxdrvs.sock").string();
        execl(DEVICE_CLIENT, DEVICE_CLIENT, socket.c_str(), "hold", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    bool blocking = false;
    for (int i = 0; i < 100 && !blocking; ++i) {
        blocking = Fetch("10.81.0.2", nullptr, 1) != 0;
        if (!blocking) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(blocking) << "the client's rule blocks the page";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    bool released = false;
    for (int i = 0; i < 100 && !released; ++i) {
        released = Fetch("10.81.0.2", nullptr, 2) == 0;
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(released) << "the daemon dropped the dead client's rules";
}

// What a session delivers: its alerts, and the frames its record rules record as the monitor
// callback hands them over. The callbacks run on the library's delivery thread.
class SessionObserver {
public:
    static void OnAlert(NfxSessionBlock* session, const NfxDriverAlert* alert) {
        NfxSessionBlock forwarded = *session;
        forwarded.context = &static_cast<SessionObserver*>(session->context)->alerts;
        vxd::testing::AlertCollector::OnAlert(&forwarded, alert);
    }
    static void OnFrame(NfxSessionBlock* session, const std::uint8_t* record,
                        std::uint32_t length) {
        auto* self = static_cast<SessionObserver*>(session->context);
        std::int32_t frame_length = -1;
        if (length >= NFX_MONITOR_HEADER_SIZE) {
            std::memcpy(&frame_length, record + NFX_MONITOR_LENGTH_OFFSET, 4);
        }
        std::lock_guard lock(self->mutex_);
        if (frame_length < 0 ||
            static_cast<std::uint32_t>(frame_length) > length - NFX_MONITOR_HEADER_SIZE) {
            ++self->malformed_;
            return;
        }
        self->frames_.emplace_back(record + NFX_MONITOR_HEADER_SIZE,
                                   record + NFX_MONITOR_HEADER_SIZE + frame_length);
    }
    std::vector<vxd::Frame> Frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    int malformed() {
        std::lock_guard lock(mutex_);
        return malformed_;
    }
    vxd::testing::AlertCollector alerts;

private:
    std::mutex mutex_;  // guards frames_ and malformed_
    std::vector<vxd::Frame> frames_;
    int malformed_ = 0;
};

// The daemon on veth pairs read through packet sockets.
class SdkRingLiveTest : public SdkLiveTest {
protected:
    vxd::FrameIo Io() override { return vxd::FrameIo::kVethRing; }
};

// On the veth pairs: the service's record rules record the allowed fetch frame for frame as
// tcpdump sees it on the client's veth; then its block rule stops the other site and the rule's
// alert comes back with a network-order address. The engine sees and records wire frames, with
// their checksums finished; a kernel that leaves checksums to its device shows tcpdump frames
// whose checksums are still open, so the client's veth finishes its own here.
TEST_F(SdkRingLiveTest, TheServicesRecordsRecordTheTrafficBlockOneSiteAndAlert) {
    if (Shell("command -v tcpdump >/dev/null && command -v ethtool >/dev/null") != 0) {
        GTEST_SKIP() << "tcpdump or ethtool missing";
    }
    ASSERT_EQ(Shell("ip netns exec " + client_ + " ethtool -K nfxtap tx off >/dev/null"), 0);
    nfxsdk::DeviceBackend backend((folder_ / "nfxdrvs.sock").string());
    nfxsdk::ScopedBackend installed(backend);
    NfxAgentBlock agent{};
    ASSERT_EQ(registerUserAgent(&agent, NFX_DEVICE_NAME), NFX_SUCCESS);
    SessionObserver observer;
    NfxSessionBlock session{};
    session.adapter_number = 0;
    session.alert_callback = SessionObserver::OnAlert;
    session.monitor_callback = SessionObserver::OnFrame;
    session.context = &observer;
    session.alert_buffer_size = 16;
    session.packet_buffer_size = 256;
    ASSERT_EQ(startSession(&session), NFX_SUCCESS);
    ASSERT_EQ(subscribeNFXEvents(&session), NFX_SUCCESS);
    NfxAdapterDataSet data_set{};
    data_set.adapter_number = 0;
    data_set.address_count = 1;
    data_set.addresses[0] = Ip(10, 81, 0, 1);
    data_set.masks[0] = 0xFFFFFF00u;
    ASSERT_EQ(setAdapterDataSet(&session, &data_set), NFX_SUCCESS);
    ASSERT_TRUE(ServerReady()) << "the page crosses the engine on the rings";

    // The service's record rules: TCP with the web server's port, both ways.
    engine::FilterRuleSet set;
    for (const std::uint32_t direction : {0u, 1u}) {
        engine::FilterRule& rule = set.rules[20 + direction];
        rule.id = 20 + direction;
        rule.action = 4;
        rule.direction = direction;
        rule.protocol_low = rule.protocol_high = 6;
        rule.remote_ports = {8080u | 8080u << 16};
        (direction == 1 ? set.outbound : set.inbound).push_back(rule.id);
    }
    engine::FilterListBuffers lists = engine::TranslateFilterLists(set);
    lists.inbound[0] = lists.outbound[0] = 0;
    lists.inbound[1] = 0;
    lists.outbound[1] = 1;
    for (const auto* list : {&lists.inbound, &lists.outbound}) {
        ASSERT_EQ(setFilterList(&session, list->data(), static_cast<std::uint32_t>(list->size())),
                  NFX_SUCCESS);
    }

    // tcpdump on the client's end of the veth.
    const std::string dump = (folder_ / "tcpdump.pcap").string();
    const pid_t tcpdump = StartTcpdump(dump);
    EXPECT_GT(tcpdump, 0) << "tcpdump started";

    std::string page;
    EXPECT_EQ(Fetch("10.81.0.2", &page), 0);
    EXPECT_EQ(page, "allowed page\n");
    // The fetch's connection (its SYN's port; a late frame of an earlier fetch may be recorded
    // too) and its end: both FINs and the ACK after them recorded, and tcpdump as far.
    std::uint16_t port = 0;
    const bool closed = WaitUntil([&] {
        const auto frames = observer.Frames();
        for (const auto& frame : frames) {
            if ((TcpFlags(frame) & 0x12) == 0x02 && FromClient(frame)) port = ClientPort(frame);
        }
        return Closed(OfConnection(frames, port));
    });
    EXPECT_TRUE(closed) << observer.Frames().size() << " frames recorded";
    const bool caught_up = WaitUntil([&] {
        std::string error;
        const auto read = vxd::ReadCapture(dump, &error);
        return read && OfConnection(FramesOf(*read), port).size() >=
                           OfConnection(observer.Frames(), port).size();
    });
    if (tcpdump > 0) StopTcpdump(tcpdump);
    std::string error;
    const auto dumped = vxd::ReadCapture(dump, &error);
    ASSERT_TRUE(dumped.has_value()) << error;
    EXPECT_TRUE(caught_up);

    EXPECT_EQ(observer.malformed(), 0);
    ASSERT_NE(port, 0) << "the fetch's SYN was recorded";
    const std::vector<vxd::Frame> recorded = OfConnection(observer.Frames(), port);
    const std::vector<vxd::Frame> seen = OfConnection(FramesOf(*dumped), port);
    ASSERT_EQ(recorded.size(), seen.size());
    ExpectSameFramesEachWay(recorded, seen);

    // The service's block rule in place of the outbound list: block outbound TCP to 10.81.0.3
    // port 8080, and log the match.
    engine::FilterRuleSet block_set;
    engine::FilterRule& rule = block_set.rules[10];
    rule.id = 10;
    rule.action = 2;
    rule.direction = 1;
    rule.protocol_low = rule.protocol_high = 6;
    rule.destination_addresses.push_back({Ip(10, 81, 0, 3), 0, 0});
    rule.remote_ports = {8080u | 8080u << 16};
    rule.alert_value = 0x04;  // log each match
    block_set.outbound = {10};
    engine::FilterListBuffers block_lists = engine::TranslateFilterLists(block_set);
    block_lists.outbound[0] = 0;
    block_lists.outbound[1] = 1;
    ASSERT_EQ(setFilterList(&session, block_lists.outbound.data(),
                            static_cast<std::uint32_t>(block_lists.outbound.size())),
              NFX_SUCCESS);
    const int blocked = Fetch("10.81.0.3");
    EXPECT_TRUE(blocked == 7 || blocked == 56) << "curl exit " << blocked;
    EXPECT_EQ(Fetch("10.81.0.2"), 0);

    const auto alert = observer.alerts.WaitForValue(10);
    ASSERT_TRUE(alert.has_value()) << "the rule's alert";
    const auto* address = reinterpret_cast<const std::uint8_t*>(&alert->address);
    EXPECT_EQ(address[0], 10);
    EXPECT_EQ(address[1], 81);
    EXPECT_EQ(address[3], 3) << "network order";
    EXPECT_EQ(alert->flags & 0x1, 0x1) << "outbound";
    EXPECT_EQ(stopSession(&session), NFX_SUCCESS);
}

// The service on a test state root, with the daemon's socket in its run folder: it takes the
// engine's device at start and builds its adapter table from the engine's adapters; its stop lets
// the device go.
class ServiceLiveTest : public SdkLiveTest {
protected:
    std::string DaemonSocket() override {
        std::filesystem::create_directories(platform::CurrentStatePaths().run_dir);
        return nfxsdk::device::SocketPath();
    }
    bool RegisterAdapter() override { return true; }

    // The service's parameters with its stores in home; the user-initialisation and catalog
    // tasks are off (no logon server, no layered provider here).
    void WriteParameters(const std::string& home) {
        ASSERT_EQ(host::WriteServiceParameters(home), 0u);
        reg::Key key;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, host::kParametersKey,
                                 reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetDword("TaskMask", host::kTaskUserInit | host::kTaskCatalogMonitor), 0u);
    }

    // Runs the service on this thread's behalf until stop() returns, then quits it.
    template <typename Body>
    void WithService(Body body) {
        // The service points TMP into its state root, which goes with the test.
        const char* tmp = std::getenv("TMP");
        const std::optional<std::string> saved_tmp =
            tmp != nullptr ? std::optional<std::string>(tmp) : std::nullopt;
        RunService(body);
        // The engine's objects lived in this test's run folder; the next test has its own.
        EXPECT_TRUE(engine::Factory::Instance().Cleanup(true));
        if (saved_tmp) {
            ::setenv("TMP", saved_tmp->c_str(), 1);
        } else {
            ::unsetenv("TMP");
        }
    }
    template <typename Body>
    void RunService(Body body) {
        host::PolicyService service;
        std::thread work([&] { service.RunWorkThreadForTesting(50); });
        const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(20000);
        std::shared_ptr<window::Window> w;
        while (!(w = window::FindWindow(host::PolicyService::WindowTitle())) &&
               platform::TickCount64() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(w != nullptr) << "the service started";
        body(service);
        if (w) {
            EXPECT_TRUE(w->Post({window::kWmQuit, 0, 0}));
        }
        w.reset();
        work.join();
    }

    // The service log's text.
    static std::string ServiceLogText(const std::string& home) {
        std::string log;
        const std::string command = "gsf cat '" + home + "/trace.dfl' nfxdbg.log";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) log.append(buffer, n);
            ::pclose(pipe);
        }
        return log;
    }

    platform::ScopedStateRoot root_;
};

TEST_F(ServiceLiveTest, TheServiceTakesTheEngineDeviceAtStart) {
    host::ResetServiceLogForTesting();
    const std::string home = root_.path() + "/home";
    WriteParameters(home);
    ASSERT_EQ(daemon_->endpoint().clients(), 0u);
    WithService([&](host::PolicyService& service) {
        EXPECT_EQ(daemon_->endpoint().clients(), 1u) << "the service is the daemon's client";
        // The daemon's adapter, found through the entries the daemon registered.
        const std::vector<host::AdapterPtr> adapters = service.AdaptersForTesting();
        ASSERT_EQ(adapters.size(), 1u);
        EXPECT_EQ(adapters[0]->adapter_number, 0u);
        EXPECT_EQ(host::GetAdapterDescription(0), "Engine adapter on nfxtap");
    });
    EXPECT_EQ(nfxsdk::CurrentBackend(), nullptr);
    const std::string log = ServiceLogText(home);
    EXPECT_NE(log.find("Packet filter engine device at " + nfxsdk::device::SocketPath() + "\r\n"),
              std::string::npos)
        << log;
    // The adapter record took its hardware address from the engine's adapter (the TAP's).
    EXPECT_NE(log.find("Adapter #0 MAC address 02-00-00-00-00-01\r\n"), std::string::npos) << log;
    // The back end's socket closed with the service: the daemon holds no client.
    bool released = false;
    for (int i = 0; i < 200 && !released; ++i) {
        released = daemon_->endpoint().clients() == 0;
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(released);
}

// The entries an installed daemon registers are the ones the service's discovery reads, on every
// emulated family (no root needed: a test state root's machine hive).
TEST(EngineAdapterEntries, TheServiceFindsTheDaemonsAdaptersOnEveryFamily) {
    for (const char* family : {"xp", "w2k", "nt4", "win98", "win95"}) {
        SCOPED_TRACE(family);
        platform::ScopedStateRoot root;
        ASSERT_TRUE(platform::SetPlatformProfile(family));
        ASSERT_EQ(vxd::RegisterEngineAdapter(0, "Engine adapter on nfxtap"), 0u);
        ASSERT_EQ(vxd::RegisterEngineAdapter(2, "Engine adapter on nfxtap2"), 0u);
        ASSERT_EQ(vxd::RegisterEngineAdapter(2, "Engine adapter on nfxtap2"), 0u);  // again
        const std::vector<std::uint8_t> ids{0, 2};
        const std::vector<host::DiscoveredAdapter> found = host::DiscoverAdapters(ids);
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found[0].adapter_number, 0u);
        EXPECT_EQ(found[1].adapter_number, 2u);
        EXPECT_FALSE(found[0].dial_up);
        EXPECT_EQ(host::GetAdapterDescription(0), "Engine adapter on nfxtap");
        EXPECT_EQ(host::GetAdapterDescription(2), "Engine adapter on nfxtap2");
        // Only the adapters the driver serves.
        EXPECT_EQ(host::DiscoverAdapters(std::vector<std::uint8_t>{2}).size(), 1u);
        platform::ResetPlatformProfile();
    }
}

// Posts a command as the console does, retrying while the engine is not ready to take it; the
// command's result.
std::uint32_t PostCommand(std::uint32_t instance, std::uint32_t parameter, std::uint32_t code,
                          std::uint32_t group = 0) {
    engine::CommandPoster poster(engine::ConsolePosterLimits());
    const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(20000);
    for (;;) {
        const engine::PostOutcome outcome = poster.Post({group, instance, parameter, code});
        if (outcome.status == 0) return outcome.result;
        if (platform::TickCount64() >= deadline) return outcome.status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST_F(ServiceLiveTest, TheStoredPolicyOfAProvisionedAdapterFiltersTheClientsTraffic) {
    host::ResetServiceLogForTesting();
    const std::string home = root_.path() + "/home";
    WriteParameters(home);
    // The stored policy: the engine's adapter serves the Internet group, whose default user may
    // not reach one site nor a page that holds a phrase, and whose alert log is on.
    ASSERT_EQ(tools::WriteDemoConfiguration(root_.path() + "/config", "10.81.0.3", kBlockedPhrase),
              0u);
    ASSERT_TRUE(ServerReady());
    WithService([&](host::PolicyService& service) {
        // The daemon's adapter is in the table, not yet provisioned: no session, no rules.
        const std::vector<host::AdapterPtr> adapters = service.AdaptersForTesting();
        ASSERT_EQ(adapters.size(), 1u);
        EXPECT_EQ(adapters[0]->adapter_number, 0u);
        EXPECT_FALSE(adapters[0]->provisioned);
        EXPECT_EQ(Fetch("10.81.0.3"), 0);

        // Provisioning starts its session; the system configuration then brings the policy.
        EXPECT_EQ(PostCommand(0, 0, engine::kCmdProvisionAdapter), 0u);
        EXPECT_TRUE(adapters[0]->provisioned);
        EXPECT_TRUE(adapters[0]->session_active);
        EXPECT_EQ(PostCommand(engine::kAllInstances, storage::kDefaultUserId,
                              engine::kCmdSystemConfiguration),
                  0u);
        std::string page;
        EXPECT_EQ(Fetch("10.81.0.2", &page), 0);
        EXPECT_EQ(page, "allowed page\n");
        // The service loads its active user's rules again by itself soon after it starts
        // (command 12), and a request while it does passes: each refusal is awaited.
        int blocked = 0;
        EXPECT_TRUE(WaitUntil([&] {
            blocked = Fetch("10.81.0.3", nullptr, 2);
            return blocked == 7 || blocked == 56;
        })) << "curl exit "
            << blocked;
        // A page of the allowed site that holds the phrase is answered with a reset.
        EXPECT_TRUE(WaitUntil([&] { return Fetch("10.81.0.2", nullptr, 2, "phrase.html") == 56; }));

        // Unprovisioned, the adapter's session ends and its rules go with it.
        EXPECT_EQ(PostCommand(0, 0, engine::kCmdUnprovisionAdapter), 0u);
        EXPECT_FALSE(adapters[0]->provisioned);
        EXPECT_EQ(Fetch("10.81.0.3"), 0);
    });
    const std::string log = ServiceLogText(home);
    EXPECT_NE(log.find("Session threads created for adapter #0\r\n"), std::string::npos) << log;

    // Each refusal is a line of the alert log in "reports.dfl", as the console's alert report
    // reads it.
    std::uint32_t refused = 0;
    const std::vector<console::AlertRecord> alerts = console::ReadAlertFiles(
        console::kFirstDayKey, console::kLastDayKey, home + "/", host::ReadCrcKeys(), refused);
    EXPECT_EQ(refused, 0u);
    std::string lines;
    for (const auto& alert : alerts) {
        lines += alert.date + " " + alert.time + " " + alert.description + " | " + alert.host +
                 " | " + alert.page + " | " + alert.direction + "\n";
    }
    const auto has = [&](const std::string& host, const std::string& page) {
        return std::any_of(alerts.begin(), alerts.end(), [&](const console::AlertRecord& alert) {
            return alert.host == host && alert.page.find(page) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("10.81.0.3", "")) << lines;
    EXPECT_TRUE(has("10.81.0.2", "phrase.html")) << lines;
}

// The service as its own process, started through service control: killed while its adapter is
// provisioned, its rules go with it, since the daemon releases a client that is gone.
TEST_F(ServiceLiveTest, KillingTheServiceReleasesItsRules) {
    const std::string home = root_.path() + "/home";
    kobj::testing::ChildProcess install(NFX_SVC, {"-i", home});
    ASSERT_EQ(install.Wait(static_cast<int>(platform::ScaleTimeout(30000))), 0);
    WriteParameters(home);
    ASSERT_EQ(tools::WriteDemoConfiguration(root_.path() + "/config", "10.81.0.3", kBlockedPhrase),
              0u);
    ASSERT_TRUE(ServerReady());
    kobj::testing::ChildProcess start(NFX_SC, {"start", "nfxsvc"});
    ASSERT_EQ(start.Wait(static_cast<int>(platform::ScaleTimeout(60000))), 0);
    // The service's pid, once its shared block holds it with the daemon's adapter in its table.
    console::SharedBlockFrame block;
    pid_t pid = 0;
    ASSERT_TRUE(WaitUntil([&] {
        if (!block.Map()) return false;
        pid = static_cast<pid_t>(block.view().U32(engine::block::kServicePid));
        return pid > 0 && block.view().AdapterCount() == 1;
    }));
    // However the test ends, the service does not outlive it.
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> end_service(
        &pid, [](const pid_t* p) { (void)kill(*p, SIGKILL); });
    ASSERT_EQ(PostCommand(0, 0, engine::kCmdProvisionAdapter), 0u);
    ASSERT_EQ(PostCommand(engine::kAllInstances, storage::kDefaultUserId,
                          engine::kCmdSystemConfiguration),
              0u);
    // Soon after it starts the service takes its active user by itself (command 12) and loads
    // that user's rules again, and a request while it does passes: the policy holds once the
    // blocked site fails.
    EXPECT_TRUE(WaitUntil([&] { return Fetch("10.81.0.3", nullptr, 2) != 0; }))
        << "the stored policy blocks 10.81.0.3";

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(WaitUntil([&] { return Fetch("10.81.0.3", nullptr, 2) == 0; }))
        << "the daemon dropped the killed service's rules";
}

// A stored adapter group as the console's frame holds it: a group never stored yet gets its id.
storage::AdapterGroup StoredGroup(std::uint32_t id) {
    storage::AdapterGroup group;
    if (storage::GetAdapterGroup(id, group) != 0 || group.group_id == 0) {
        group.group_id = group.group_type = id;
    }
    return group;
}

// One download through the running service, as the console sees it: its activity export
// (command 54) holds the connection with the client as the local end and the remote server, the
// bytes received and sent as tcpdump counts them on the client's link; and the recording the
// console starts and stops (commands 20 and 21) holds the download's frames as tcpdump saw them.
TEST_F(ServiceLiveTest, ADownloadIsInTheActivityExportAndInTheRecording) {
    if (Shell("command -v tcpdump >/dev/null") != 0) GTEST_SKIP() << "tcpdump missing";
    host::ResetServiceLogForTesting();
    const std::string home = root_.path() + "/home";
    WriteParameters(home);
    ASSERT_EQ(tools::WriteDemoConfiguration(root_.path() + "/config", "10.81.0.3", kBlockedPhrase),
              0u);
    constexpr std::size_t kFileSize = 15'000;
    std::ofstream(folder_ / "download.bin") << std::string(kFileSize, 'd');
    ASSERT_TRUE(ServerReady());
    WithService([&](host::PolicyService& service) {
        const std::vector<host::AdapterPtr> adapters = service.AdaptersForTesting();
        ASSERT_EQ(adapters.size(), 1u);
        ASSERT_EQ(PostCommand(0, 0, engine::kCmdProvisionAdapter), 0u);
        // The Internet group's activity reports are on: the system configuration turns the
        // adapter's activity records on.
        ASSERT_EQ(PostCommand(engine::kAllInstances, storage::kDefaultUserId,
                              engine::kCmdSystemConfiguration),
                  0u);
        EXPECT_TRUE(adapters[0]->activity_subscribed);

        // Recording on, as the console's Start stores it and posts it.
        storage::AdapterGroup internet = StoredGroup(1), lan = StoredGroup(2);
        console::RecordingForm form;
        form.size_mb = 5;
        ASSERT_EQ(console::ApplyStart(form, internet, &lan), console::StartRefusal::kNone);
        ASSERT_TRUE(internet.Save());
        ASSERT_TRUE(lan.Save());
        ASSERT_EQ(PostCommand(engine::kAllInstances, 0, console::StartCommand(false)), 0u);

        const std::string dump = (folder_ / "download.pcap").string();
        const pid_t tcpdump = StartTcpdump(dump);
        ASSERT_GT(tcpdump, 0) << "tcpdump started";
        // curl names its own end of the connection.
        const std::time_t download_start = std::time(nullptr);
        const std::string fetched = vxd::testing::CommandOutput(
            "ip netns exec " + client_ + " curl -s -o /dev/null --max-time 10 -w " +
            "'%{local_ip} %{local_port} %{size_download}' http://10.81.0.2:8080/download.bin");
        char local_ip[64] = {};
        unsigned local_port = 0;
        std::size_t size = 0;
        ASSERT_EQ(std::sscanf(fetched.c_str(), "%63s %u %zu", local_ip, &local_port, &size), 3)
            << fetched;
        ASSERT_STREQ(local_ip, "10.81.0.1");
        ASSERT_EQ(size, kFileSize);
        const auto port = static_cast<std::uint16_t>(local_port);
        std::vector<vxd::Frame> seen;
        const bool closed = WaitUntil([&] {
            std::string error;
            const auto read = vxd::ReadCapture(dump, &error);
            if (read) seen = OfConnection(FramesOf(*read), port);
            return Closed(seen);
        });
        StopTcpdump(tcpdump);
        ASSERT_TRUE(closed) << seen.size() << " frames of the download seen by tcpdump";

        // Recording off, as the console's Stop stores it and posts it.
        console::ApplyStop(form.size_mb, internet, &lan);
        ASSERT_TRUE(internet.Save());
        ASSERT_TRUE(lan.Save());
        ASSERT_EQ(PostCommand(engine::kAllInstances, 0, engine::kCmdStopRecording), 0u);

        // The activity table as the console's report reads it after its export.
        std::uint64_t received = 0, sent = 0;  // by tcpdump
        for (const auto& frame : seen) (FromClient(frame) ? sent : received) += frame.size();
        console::SharedBlockFrame block;
        ASSERT_TRUE(block.Map());
        const std::vector<storage::AdapterRecord> no_adapters;
        std::optional<console::ActivityRecord> row;
        bool counted = WaitUntil([&] {
            if (PostCommand(engine::kAllInstances, 0, engine::kCmdExportActivityRecords, 1) != 0) {
                return false;
            }
            console::ActivityReport report({.show_broadcasts = false,
                                            .show_stale = true,
                                            .maximum = 0,
                                            .stale_hours = 1,
                                            .range = {0, INT64_MAX}});
            report.MergeLive(block.view(), console::LookupIn(no_adapters), 0);
            for (const console::ActivityRecord* r : report.Rows(console::SortState{})) {
                if (r->local_port == port) row = *r;
            }
            return row && row->bytes_received == received && row->bytes_sent == sent;
        });
        if (!row && nfx::live_testing::SweptBetween(download_start, std::time(nullptr))) {
            // The engine's sweep at a five-minute boundary of its clock took the closed
            // connection out of its table, and the service's export archived it into the day's
            // activity log first: the console's report finds it there.
            std::printf("the engine swept its table after the download: the day's log is read\n");
            console::ActivityReport report({.show_broadcasts = false,
                                            .show_stale = true,
                                            .maximum = 0,
                                            .stale_hours = 1,
                                            .range = {0, INT64_MAX}});
            EXPECT_EQ(
                console::ReadActivityFiles(report, {0}, console::kFirstDayKey, console::kLastDayKey,
                                           home + "/", no_adapters, host::ReadCrcKeys()),
                0u);
            for (const console::ActivityRecord* r : report.Rows(console::SortState{})) {
                if (r->local_port == port) row = *r;
            }
            counted = row && row->bytes_received == received && row->bytes_sent == sent;
        }
        ASSERT_TRUE(row.has_value()) << "the download's connection is in the activity export";
        EXPECT_TRUE(counted) << row->bytes_received << " received and " << row->bytes_sent
                             << " sent; tcpdump: " << received << " and " << sent;
        // The service took the adapter's address from the engine's first report of it, so the
        // local end is this computer, shown by its name.
        EXPECT_EQ(row->local_host, platform::ComputerName() + ":" + std::to_string(port));
        EXPECT_EQ(row->remote_address, Ip(10, 81, 0, 2)) << row->remote_host;
        EXPECT_EQ(row->remote_port, 8080u);
        EXPECT_EQ(row->protocol_name, "TCP");
        EXPECT_GE(row->bytes_received, kFileSize) << "the file came in";
        // Out went the handshake, the request and the acknowledgements: a few hundred bytes.
        EXPECT_GT(row->bytes_sent, 200u);
        EXPECT_LT(row->bytes_sent, row->bytes_received / 4);
        EXPECT_EQ(row->adapter_instance, 0u);

        // The recording, read out of "records.dfl" by the storage library and by gsf.
        const std::string records = home + "/records.dfl";
        std::vector<std::string> streams;
        {
            storage::StorageFile file;
            ASSERT_EQ(file.Open(records, true), 0u);
            ASSERT_EQ(file.EnumStreams(&streams), 0u);
        }
        std::erase_if(streams, [](const std::string& name) {
            return !name.starts_with("ml") || !name.ends_with("~00.log");
        });
        ASSERT_EQ(streams.size(), 1u) << "the recording of adapter 0";
        const std::string copy = (folder_ / "recording.pcap").string();
        ASSERT_EQ(storage::CopyStreamToFile(records, streams[0], copy, false, false), 0u);
        if (Shell("command -v gsf >/dev/null") == 0) {
            const std::string by_gsf = (folder_ / "recording-gsf.pcap").string();
            ASSERT_EQ(Shell("gsf cat '" + records + "' '" + streams[0] + "' > '" + by_gsf + "'"),
                      0);
            EXPECT_EQ(Shell("cmp -s '" + copy + "' '" + by_gsf + "'"), 0) << "gsf reads the same";
        }
        std::string error;
        const auto recording = vxd::ReadCapture(copy, &error);
        ASSERT_TRUE(recording.has_value()) << error;
        ExpectSameFramesEachWay(OfConnection(FramesOf(*recording), port), seen);
    });
}

}  // namespace
}  // namespace nfx
