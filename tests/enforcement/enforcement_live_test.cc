// Enforcement never fails open: the service, with a stored policy, filters real traffic through
// nfxsdk and the engine's daemon, and each rule holds through the commands that reload it. curl
// in a client namespace fetches pages from python3's http.server in a server namespace, across
// the engine on TAP devices. One table of cases: each row a stored policy, a sequence of commands
// (and store changes), and the traffic expected to pass or be refused on the way. Needs root;
// every address lives in the namespaces the test makes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/trace_log.h"
#include "console/shell/app/report_files.h"
#include "console/shell/app/report_logic.h"
#include "drivers/vxd/host/daemon.h"
#include "drivers/vxd/host/testing/netns_scope.h"
#include "drivers/vxd/vxd.h"
#include "platform/base/clock.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/testing/child_process.h"
#include "platform/nfxsdk/device_protocol.h"
#include "platform/nfxsdk/nfxsdk.h"
#include "platform/registry/registry.h"
#include "platform/window/window.h"
#include "protocol/settings/protected_settings.h"
#include "service/engine/command_channel.h"
#include "service/engine/named_objects.h"
#include "service/host/runtime/policy_service.h"
#include "service/host/stores/service_log.h"
#include "service/host/stores/service_settings.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/storage_file.h"
#include "storage/storage_manager.h"

namespace nfx {
namespace {

using vxd::testing::Shell;

// Waits until the condition holds; false after `ms` (scaled).
template <typename Condition>
bool WaitUntil(Condition condition, std::uint32_t ms = 10000) {
    return kobj::testing::WaitUntil(condition, static_cast<int>(platform::ScaleTimeout(ms)));
}

constexpr const char* kAllowed = "10.81.0.2";  // the server's address that no row blocks by name
constexpr const char* kBlocked = "10.81.0.3";  // the same server, a site the stored policy blocks
constexpr const char* kPhrase = "forbidden fruit";
// A LAN adapter's computers sit on the server's side and fetch from a web server on the client's
// side: its address 10.81.0.1 no row blocks, 10.81.0.6 a site a LAN computer group blocks.
constexpr const char* kLanServer = "10.81.0.1";
constexpr const char* kLanBlocked = "10.81.0.6";
constexpr const char* kGroupComputer = "10.81.0.2";    // in the computer group that blocks
constexpr const char* kOtherComputer = "10.81.0.4";    // in another computer group
constexpr const char* kDefaultComputer = "10.81.0.5";  // in no group: the Default Computer
constexpr std::size_t kBigFile = 400 * 1024;
constexpr std::size_t kRateFile = 300 * 1024;
constexpr std::uint32_t kUnreadable = 0x80004005;  // a user record that cannot be read

// The pages the server offers.
struct Page {
    const char* name;
    std::string body;
};
const Page kPages[] = {
    {"index.html", "allowed page\n"},
    {"small.html", "a page of twenty-five b.\n"},
    {"phrase.html",
     std::string("<html><body><p>This page talks of ") + kPhrase + ".</p></body></html>\n"},
    {"big.bin", std::string(kBigFile, 'b')},
    {"rate.bin", std::string(kRateFile, 'r')},
};

// The stored policy every row starts from, as the console stores it: the engine's adapter 0
// serves the Internet group, whose Default User may not reach one site nor a page that holds one
// phrase; activity reports and the alert log are on.
storage::testconfig::TestConfiguration BasePolicy() {
    storage::testconfig::TestConfiguration config;
    storage::AdapterRecord adapter = storage::ZeroRecord<storage::AdapterRecord>();
    adapter.instance = 0;
    storage::SetFixedField(adapter.name, "Engine adapter");
    adapter.role = 1;
    adapter.order = 1;
    adapter.present = 1;
    config.adapters = {adapter};
    storage::AdapterGroup& internet = config.adapter_groups[0];
    internet.group_id = 1;
    internet.group_type = 1;
    internet.group_name = "Internet Group";
    internet.group_users = {storage::kDefaultUserId};
    internet.activity_reports = true;
    internet.alert_reports = true;
    internet.alert_options = 0x20;
    storage::AdapterGroup& lan = config.adapter_groups[1];
    lan.group_id = 2;
    lan.group_type = 2;
    lan.group_name = "LAN Group";
    storage::UserRecord user;
    user.id = storage::kDefaultUserId;
    user.name = "Default User";
    user.kind = 1;
    user.blocked_sites = {kBlocked};
    storage::ContentCategory phrases;
    phrases.name = "Demo phrases";
    phrases.body1 = {kPhrase};
    phrases.search1 = {kPhrase};
    config.web_categories = {phrases};
    user.web_content_groups = {phrases.name};
    config.users = {user};
    return config;
}

storage::UserRecord& DefaultUser(storage::testconfig::TestConfiguration& config) {
    return config.users.front();
}

// One step of a row.
struct Step {
    enum class Kind {
        kPost,     // post `code` with `parameter`; its result must be `result`
        kFetch,    // fetch `file` from `address`; the outcome must be `expect`
        kHammer,   // fetch `file` from `address` over and over while `code` is posted `times`
                   // times (each answered 0): no fetch may pass
        kChange,   // a change of the store, as another program makes it
        kHold,     // `times` connections to `address` opened and held idle until the row ends
        kRelease,  // the held connections closed by both ends
        kTimed,    // fetch `file` from `address` whole, in `min_ms` or more and `max_ms` or less
    };
    enum class Outcome { kPasses, kRefused, kCut };
    Kind kind = Kind::kPost;
    std::uint32_t code = 0;
    std::uint32_t parameter = 0;
    std::uint32_t result = 0;
    std::string address;
    std::string file = "index.html";
    std::string host_header;  // a fetch's Host header in place of curl's own (empty: curl's)
    std::string source;       // a LAN computer's address the fetch is made from (empty: the client)
    Outcome expect = Outcome::kPasses;
    int times = 0;
    std::uint32_t min_ms = 0, max_ms = 0;
    std::function<void(const std::string& config)> change;
    std::string what;  // names the step in a failure
};

Step Post(std::uint32_t code, std::uint32_t parameter = storage::kDefaultUserId,
          std::uint32_t result = 0) {
    Step step;
    step.kind = Step::Kind::kPost;
    step.code = code;
    step.parameter = parameter;
    step.result = result;
    step.what = "post " + std::to_string(code) + " for " + std::to_string(parameter);
    return step;
}
Step Fetch(const std::string& address, const std::string& file, Step::Outcome expect,
           const char* what) {
    Step step;
    step.kind = Step::Kind::kFetch;
    step.address = address;
    step.file = file;
    step.expect = expect;
    step.what = address + "/" + file + what;
    return step;
}
Step Passes(const std::string& address, const std::string& file = "index.html") {
    return Fetch(address, file, Step::Outcome::kPasses, " passes");
}
Step Refused(const std::string& address, const std::string& file = "index.html") {
    return Fetch(address, file, Step::Outcome::kRefused, " is refused");
}
Step Cut(const std::string& address, const std::string& file) {
    return Fetch(address, file, Step::Outcome::kCut, " is cut short");
}
// A fetch by the LAN computer at `source` from the server's side.
Step FromLan(const std::string& source, const std::string& address, const std::string& file,
             Step::Outcome expect) {
    Step step =
        Fetch(address, file, expect, expect == Step::Outcome::kPasses ? " passes" : " is refused");
    step.source = source;
    step.what += " (for " + source + ")";
    return step;
}
// A fetch of index.html from `address` whose request names `host` in its Host header.
Step Named(const std::string& address, const std::string& host, Step::Outcome expect) {
    Step step = Fetch(address, "index.html", expect,
                      expect == Step::Outcome::kPasses ? " passes" : " is refused");
    step.host_header = host;
    step.what += " (Host: " + host + ")";
    return step;
}
Step Hammer(const std::string& address, std::uint32_t code, int times,
            const std::string& file = "index.html") {
    Step step;
    step.kind = Step::Kind::kHammer;
    step.code = code;
    step.parameter = storage::kDefaultUserId;
    step.address = address;
    step.file = file;
    step.times = times;
    step.what = address + "/" + file + " hammered during " + std::to_string(times) + " posts of " +
                std::to_string(code);
    return step;
}
Step Hold(const std::string& address, int connections) {
    Step step;
    step.kind = Step::Kind::kHold;
    step.address = address;
    step.times = connections;
    step.what = std::to_string(connections) + " idle connections held to " + address;
    return step;
}
Step Timed(const std::string& address, const std::string& file, std::uint32_t min_ms,
           std::uint32_t max_ms) {
    Step step;
    step.kind = Step::Kind::kTimed;
    step.address = address;
    step.file = file;
    step.min_ms = min_ms;
    step.max_ms = max_ms;
    step.what = address + "/" + file + " fetched whole in " + std::to_string(min_ms) + " to " +
                std::to_string(max_ms) + " ms";
    return step;
}
Step Release() {
    Step step;
    step.kind = Step::Kind::kRelease;
    step.what = "the held connections closed";
    return step;
}
Step Change(const char* what, std::function<void(const std::string&)> change) {
    Step step;
    step.kind = Step::Kind::kChange;
    step.change = std::move(change);
    step.what = what;
    return step;
}

// Cuts a stored user record in half behind the storage library's back: its integrity entry no
// longer matches and it does not parse whole.
void DamageUserRecord(std::uint32_t user) {
    storage::StorageFile file;
    ASSERT_EQ(file.Open(storage::StoragePath(storage::kGroupFile), false), 0u);
    std::unique_ptr<storage::StorageStream> stream;
    ASSERT_EQ(
        file.OpenStream(storage::UserRecordStreamName(user), storage::kModeReadWrite, &stream), 0u);
    std::uint32_t size = 0;
    ASSERT_EQ(stream->GetSize(&size), 0u);
    ASSERT_EQ(stream->SetSize(size / 2), 0u);
    stream.reset();
    ASSERT_EQ(file.Close(), 0u);
}

// What a row leaves in the service's logs once the service has ended: the lines of its alert log
// and the text of its service log.
struct Logs {
    std::vector<console::AlertRecord> alerts;
    std::string service;
};

struct Row {
    const char* name;
    std::function<void(storage::testconfig::TestConfiguration&)> policy;
    std::vector<Step> steps;
    std::function<void(const Logs&)> logs = {};  // checks of the logs, when the row has any
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"ReloadsOfTheBlockedSitesUser",
     {},
     {Refused(kBlocked), Passes(kAllowed), Refused(kAllowed, "phrase.html"),
      Hammer(kBlocked, engine::kCmdUserConfiguration, 40),
      Hammer(kBlocked, engine::kCmdLoggedOnUserChanged, 10), Refused(kBlocked), Passes(kAllowed)}},
    {"ReloadsOfATimeRestrictedUserOutsideItsWindow",
     [](auto& config) {
         // Time restrictions on, and no access period: never inside a window.
         DefaultUser(config).time_restrictions_on = 1;
     },
     {Refused(kAllowed), Hammer(kAllowed, engine::kCmdUserConfiguration, 40),
      Hammer(kAllowed, engine::kCmdUserTimeSettings, 10), Refused(kAllowed)}},
    {"GlobalFilteringThroughBlockAllEnforceAndTheFirewall",
     [](auto& config) { config.adapter_groups[0].global_filtering = 1; },
     {Refused(kAllowed), Post(engine::kCmdSuspendFiltering, 0), Refused(kAllowed),
      Post(engine::kCmdFirewallConfiguration, 0), Refused(kAllowed),
      Post(engine::kCmdResumeFiltering, 0), Refused(kAllowed),
      Post(engine::kCmdFirewallConfiguration, 0), Refused(kAllowed),
      Post(engine::kCmdUserConfiguration), Refused(kAllowed)}},
    {"ADownloadLimitOf100KB",
     [](auto& config) {
         DefaultUser(config).content_control.limit_download_length = 1;
         DefaultUser(config).content_control.length_limit_kb = 100;
     },
     {Passes(kAllowed, "small.html"), Passes(kAllowed), Cut(kAllowed, "big.bin"),
      Post(engine::kCmdUserConfiguration), Passes(kAllowed, "small.html"),
      Cut(kAllowed, "big.bin")}},
    {"AnUnreadableUserRecordKeepsTheRulesInForce",
     {},
     {Refused(kBlocked),
      Change("user 1000's record damaged", [](const std::string&) { DamageUserRecord(1000); }),
      Post(engine::kCmdUserConfiguration, storage::kDefaultUserId, kUnreadable), Refused(kBlocked),
      Refused(kAllowed, "phrase.html"),
      Post(engine::kCmdSystemConfiguration, storage::kDefaultUserId, kUnreadable),
      Refused(kBlocked), Refused(kAllowed, "phrase.html"), Passes(kAllowed)}},
    {"AddingAnInternetUserWhoIsNotLoggedOnOrAnIdWithoutARecord",
     [](auto& config) {
         storage::UserRecord other;
         other.id = 1001;
         other.name = "Other User";
         other.kind = 1;
         config.users.push_back(other);
         config.adapter_groups[0].group_users.push_back(1001);
     },
     {Refused(kBlocked), Post(engine::kCmdAddUser, 1001), Refused(kBlocked),
      Post(engine::kCmdUserConfiguration, 1001), Refused(kBlocked),
      Post(engine::kCmdUserConfiguration, 4242), Refused(kBlocked), Passes(kAllowed)}},
    {"AnEmptiedOrDeletedTypeGroupRefusesNothing",
     [](auto& config) {
         config.file_type_groups["Emptied types"] = storage::TypeGroup{"Emptied types", {}};
         storage::ContentControl& control = DefaultUser(config).content_control;
         control.block_file_types = 1;
         storage::SetFixedField(control.file_type_group, "Emptied types");
         control.block_content_types = 1;
         storage::SetFixedField(control.content_type_group, "Deleted types");
     },
     {Passes(kAllowed), Passes(kAllowed, "small.html"), Refused(kBlocked),
      Post(engine::kCmdUserConfiguration), Passes(kAllowed)}},
    {"ASiteBlockedByItsAddressIsTheServerNotTheHostHeader",
     {},
     {Refused(kBlocked), Named(kBlocked, "x", Step::Outcome::kRefused),
      Named(kBlocked, "www.example.test", Step::Outcome::kRefused),
      Named(kAllowed, kBlocked, Step::Outcome::kPasses),
      Named(kAllowed, std::string(kBlocked) + ":8080", Step::Outcome::kPasses), Passes(kAllowed)}},
    {"ALanComputerGroupsSiteAndPhrasePage",
     [](auto& config) {
         // The engine's adapter serves the LAN group: a computer group by address blocks a site
         // and a page's phrase, another group and the Default Computer block nothing.
         config.adapters[0].role = 2;
         storage::AdapterGroup& lan = config.adapter_groups[1];
         lan.group_users = {storage::kDefaultComputerId, 5001, 5002};
         lan.default_user = storage::kDefaultComputerId;
         lan.activity_reports = true;
         lan.alert_reports = true;
         const auto address = [](const char* dotted) {
             unsigned a = 0, b = 0, c = 0, d = 0;
             (void)std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
             return a << 24 | b << 16 | c << 8 | d;
         };
         storage::UserRecord computer;
         computer.id = storage::kDefaultComputerId;
         computer.name = "Default Computer";
         computer.kind = 4;
         storage::UserRecord blocking;
         blocking.id = 5001;
         blocking.name = "Kids Computers";
         blocking.kind = 2;
         blocking.address_entries = {{address(kGroupComputer), address(kGroupComputer), 0, 0}};
         blocking.blocked_sites = {kLanBlocked};
         blocking.web_content_groups = {config.web_categories[0].name};
         storage::UserRecord other;
         other.id = 5002;
         other.name = "Office Computers";
         other.kind = 2;
         other.address_entries = {{address(kOtherComputer), address(kOtherComputer), 0, 0}};
         config.users.push_back(computer);
         config.users.push_back(blocking);
         config.users.push_back(other);
     },
     {FromLan(kGroupComputer, kLanServer, "index.html", Step::Outcome::kPasses),
      FromLan(kGroupComputer, kLanBlocked, "index.html", Step::Outcome::kRefused),
      FromLan(kGroupComputer, kLanServer, "phrase.html", Step::Outcome::kRefused),
      FromLan(kOtherComputer, kLanBlocked, "index.html", Step::Outcome::kPasses),
      FromLan(kOtherComputer, kLanServer, "phrase.html", Step::Outcome::kPasses),
      FromLan(kDefaultComputer, kLanBlocked, "index.html", Step::Outcome::kPasses),
      FromLan(kDefaultComputer, kLanServer, "phrase.html", Step::Outcome::kPasses),
      Post(engine::kCmdUserConfiguration, 5001),
      FromLan(kGroupComputer, kLanBlocked, "index.html", Step::Outcome::kRefused),
      FromLan(kGroupComputer, kLanServer, "phrase.html", Step::Outcome::kRefused)}},
    {"ARateRuleOf20KBPerSecond",
     [](auto& config) {
         // The Internet group's traffic rule holds every connection with one address of the
         // server (both ways) to 20 KB/s; the server's other address is not limited.
         DefaultUser(config).blocked_sites.clear();
         storage::NetworkGroup limited;
         limited.name = "Rate limited";
         limited.ranges = {{0x0A510003u, 0x0A510003u, 0}};  // kBlocked
         config.network_groups[limited.name] = limited;
         storage::TrafficRule rate = storage::ZeroRecord<storage::TrafficRule>();
         rate.direction = 2;
         rate.rule_type = 5;
         storage::SetFixedField(rate.service, "<All>");
         storage::SetFixedField(rate.application_group, "<All>");
         storage::SetFixedField(rate.local_network_group, "<All>");
         storage::SetFixedField(rate.remote_network_group, limited.name);
         rate.inbound_rate_kbps = 20;
         rate.outbound_rate_kbps = 20;
         config.adapter_groups[0].traffic_rules = {rate};
     },
     // 300 KB at 20 KB/s take 15 s; unlimited, well under a second.
     {Timed(kAllowed, "rate.bin", 0, 3000), Timed(kBlocked, "rate.bin", 10000, 60000),
      Timed(kAllowed, "rate.bin", 0, 3000)}},
    {"AFullConnectionTable",
     {},
     // The engine's table holds 512 connections: 600 held idle fill it. Once they close, the
     // table has room at once and the page is refused for its phrase, the rest passes.
     {Refused(kAllowed, "phrase.html"), Hold(kAllowed, 600), Refused(kAllowed, "phrase.html"),
      Refused(kAllowed, "phrase.html"), Refused(kBlocked), Release(), Passes(kAllowed),
      Refused(kAllowed, "phrase.html"), Passes(kAllowed, "small.html")},
     [](const Logs& logs) {
         // One alert said the table was full, the first time a page was refused for it.
         std::string lines;
         int full = 0;
         for (const auto& alert : logs.alerts) {
             lines += alert.description + " | " + alert.host + " | " + alert.page + "\n";
             if (alert.description == "Driver warning") ++full;
         }
         EXPECT_EQ(full, 1) << lines;
         EXPECT_NE(logs.service.find("Adapter #0 connection table is full: connections the "
                                     "content rules read are refused\r\n"),
                   std::string::npos)
             << logs.service;
     }},
};

// The live set-up: the engine's daemon between the two namespaces, a web server in the server's.
class EnforcementLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = vxd::testing::LiveNetnsSkipReason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        const std::string id = std::to_string(getpid());
        client_ = "enfc" + id;
        server_ = "enfs" + id;
        ASSERT_EQ(Shell("ip netns add " + client_ + " && ip netns add " + server_), 0);
        made_ = true;
        folder_ = std::filesystem::temp_directory_path() / ("enforcement." + id);
        std::filesystem::create_directories(folder_ / "www");
        for (const Page& page : kPages) std::ofstream(folder_ / "www" / page.name) << page.body;

        std::filesystem::create_directories(platform::CurrentStatePaths().run_dir);
        vxd::DaemonOptions options;
        options.socket_path = nfxsdk::device::SocketPath();
        options.stack_netns = client_;
        options.wire_netns = server_;
        options.register_adapter = true;
        options.use_registry = true;  // as installed: the service reads what the engine writes back
        options.io = vxd::FrameIo::kTap;
        daemon_ = std::make_unique<vxd::EngineDaemon>(options);
        std::string error;
        ASSERT_TRUE(daemon_->Start(&error)) << error;
        ASSERT_EQ(vxd::testing::AddressDemoLinks(client_, server_), 0);
        // The LAN computers' addresses, and the LAN's web server with a second address.
        ASSERT_EQ(Shell("ip -n " + server_ + " addr add " + kOtherComputer + "/24 dev nfxtap && " +
                        "ip -n " + server_ + " addr add " + kDefaultComputer +
                        "/24 dev nfxtap && ip -n " + client_ + " addr add " + kLanBlocked +
                        "/24 dev nfxtap"),
                  0);
        const std::string www = (folder_ / "www").string();
        lan_web_ = std::make_unique<vxd::testing::NetnsWebServer>(client_, www);
        web_ = std::make_unique<vxd::testing::NetnsWebServer>(server_, www);
        ASSERT_TRUE(WaitUntil([&] { return Fetch(kAllowed, "index.html", 2) == 0; }))
            << "the web server answers";
        ASSERT_TRUE(WaitUntil([&] {
            return Fetch(kLanServer, "index.html", 2, nullptr, {}, kDefaultComputer) == 0;
        })) << "the LAN's web server answers";
    }

    void TearDown() override {
        holder_.reset();
        listener_.reset();
        web_.reset();
        lan_web_.reset();
        daemon_.reset();
        if (made_) (void)Shell("ip netns del " + client_ + "; ip netns del " + server_);
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // curl's exit code for a fetch of `file` from the client namespace; the bytes it received
    // in *body.
    // A fetch for the LAN computer at `source` is made in the server's namespace from that
    // address.
    int Fetch(const std::string& address, const std::string& file, int max_time,
              std::string* body = nullptr, const std::string& host_header = {},
              const std::string& source = {}) {
        const std::string out = (folder_ / "fetched").string();
        std::filesystem::remove(out);
        const std::string host =
            host_header.empty() ? std::string() : " -H 'Host: " + host_header + "'";
        const std::string from = source.empty() ? std::string() : " --interface " + source;
        const int code = Shell("ip netns exec " + (source.empty() ? client_ : server_) +
                               " curl -s -o " + out + host + from + " --max-time " +
                               std::to_string(max_time) + " http://" + address + ":8080/" + file);
        if (body != nullptr) {
            std::ifstream in(out);
            body->assign(std::istreambuf_iterator<char>(in), {});
        }
        return code;
    }

    // Stores the row's policy, as the console does, in a configuration folder of its own.
    void StorePolicy(const Row& row) {
        config_ = root_.path() + "/config";
        std::filesystem::create_directories(config_);
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, storage::kProductKey,
                                   reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetString(storage::kHomeValue, config_), 0u);
        storage::ResetStorageFoldersForTesting();
        storage::testconfig::TestConfiguration config = BasePolicy();
        if (row.policy) row.policy(config);
        ASSERT_EQ(storage::testconfig::WriteTestConfiguration(config), 0u);
        storage::StorageManager::Instance().CloseAll();
    }

    // The service's parameters with its stores in home; the user-initialisation and catalog
    // tasks are off (no logon server, no layered provider here).
    void WriteParameters() {
        ASSERT_EQ(host::WriteServiceParameters(root_.path() + "/home"), 0u);
        reg::Key key;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, host::kParametersKey,
                                 reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetDword("TaskMask", host::kTaskUserInit | host::kTaskCatalogMonitor), 0u);
    }

    // Posts a command as the console does, retrying while the engine is not ready to take it; the
    // command's result.
    static std::uint32_t PostCommand(std::uint32_t instance, std::uint32_t parameter,
                                     std::uint32_t code) {
        engine::CommandPoster poster(engine::ConsolePosterLimits());
        const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(20000);
        for (;;) {
            const engine::PostOutcome outcome = poster.Post({0, instance, parameter, code});
            if (outcome.status == 0) return outcome.result;
            if (platform::TickCount64() >= deadline) return outcome.status;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Runs the service on its own thread while `body` runs, then quits it.
    template <typename Body>
    void WithService(Body body) {
        const char* tmp = std::getenv("TMP");
        const std::optional<std::string> saved_tmp =
            tmp != nullptr ? std::optional<std::string>(tmp) : std::nullopt;
        {
            host::PolicyService service;
            std::thread work([&] { service.RunWorkThreadForTesting(50); });
            const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(20000);
            std::shared_ptr<window::Window> w;
            while (!(w = window::FindWindow(host::PolicyService::WindowTitle())) &&
                   platform::TickCount64() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(w != nullptr) << "the service started";
            body();
            if (w) {
                EXPECT_TRUE(w->Post({window::kWmQuit, 0, 0}));
            }
            w.reset();
            work.join();
        }
        EXPECT_TRUE(engine::Factory::Instance().Cleanup(true));
        if (saved_tmp) {
            ::setenv("TMP", saved_tmp->c_str(), 1);
        } else {
            ::unsetenv("TMP");
        }
    }

    void RunStep(const Step& step) {
        SCOPED_TRACE(step.what);
        switch (step.kind) {
            case Step::Kind::kPost:
                EXPECT_EQ(PostCommand(engine::kAllInstances, step.parameter, step.code),
                          step.result)
                    << std::hex;
                break;
            case Step::Kind::kFetch:
                ExpectFetch(step);
                break;
            case Step::Kind::kHammer:
                HammerWhilePosting(step);
                break;
            case Step::Kind::kChange:
                step.change(config_);
                break;
            case Step::Kind::kHold:
                HoldConnections(step);
                break;
            case Step::Kind::kRelease:
                ReleaseConnections();
                break;
            case Step::Kind::kTimed:
                ExpectTimed(step);
                break;
        }
    }

    void ExpectFetch(const Step& step) {
        std::string body;
        const int code = Fetch(step.address, step.file, 10, &body, step.host_header, step.source);
        std::string whole;
        for (const Page& page : kPages) {
            if (step.file == page.name) whole = page.body;
        }
        switch (step.expect) {
            case Step::Outcome::kPasses:
                EXPECT_EQ(code, 0);
                EXPECT_EQ(body, whole);
                break;
            case Step::Outcome::kRefused:
                EXPECT_NE(code, 0) << "curl got " << body.size() << " bytes";
                EXPECT_NE(body, whole);
                break;
            case Step::Outcome::kCut:
                EXPECT_NE(code, 0);
                EXPECT_LT(body.size(), whole.size());
                break;
        }
    }

    void ExpectTimed(const Step& step) {
        std::string body;
        const std::uint64_t start = platform::TickCount64();
        const int code =
            Fetch(step.address, step.file, static_cast<int>(step.max_ms / 1000 + 5), &body);
        const std::uint64_t took = platform::TickCount64() - start;
        std::string whole;
        for (const Page& page : kPages) {
            if (step.file == page.name) whole = page.body;
        }
        EXPECT_EQ(code, 0);
        EXPECT_EQ(body.size(), whole.size());
        EXPECT_GE(took, step.min_ms);
        EXPECT_LE(took, platform::ScaleTimeout(step.max_ms));
        std::printf("%s: %llu ms\n", step.what.c_str(), static_cast<unsigned long long>(took));
    }

    // Clients that fetch `file` from `address` back to back while the command is posted `times`
    // times; each post waits for two more requests, so requests are on the wire throughout.
    void HammerWhilePosting(const Step& step) {
        constexpr int kClients = 4;
        const std::filesystem::path stop_file = folder_ / "stop-hammer";
        std::filesystem::remove(stop_file);
        std::atomic<int> attempts{0};
        std::atomic<int> passes{0};
        std::vector<std::thread> clients;
        // One shell loop per client in the client namespace: one line per request, curl's
        // status code and the bytes it received.
        const std::string loop = "ip netns exec " + client_ + " sh -c 'while [ ! -e " +
                                 stop_file.string() +
                                 " ]; do curl -s -o /dev/null --max-time 2 -w \"%{http_code} "
                                 "%{size_download}\\n\" http://" +
                                 step.address + ":8080/" + step.file + "; done'";
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                FILE* pipe = ::popen(loop.c_str(), "r");
                if (pipe == nullptr) return;
                char line[128];
                while (std::fgets(line, sizeof line, pipe) != nullptr) {
                    unsigned status = 0;
                    unsigned long size = 0;
                    if (std::sscanf(line, "%u %lu", &status, &size) != 2) continue;
                    ++attempts;
                    if (status == 200 && size > 0) ++passes;
                }
                ::pclose(pipe);
            });
        }
        int failed_posts = 0;
        for (int i = 0; i < step.times; ++i) {
            if (PostCommand(engine::kAllInstances, step.parameter, step.code) != 0) {
                ++failed_posts;
            }
            const int wanted = 2 * (i + 1);
            (void)WaitUntil([&] { return attempts.load() >= wanted; }, 5000);
        }
        std::ofstream(stop_file) << "stop\n";
        for (std::thread& client : clients) client.join();
        EXPECT_EQ(failed_posts, 0);
        EXPECT_EQ(passes.load(), 0) << "of " << attempts.load() << " requests";
        EXPECT_GE(attempts.load(), 2 * step.times) << "the clients kept asking";
    }

    // A listener in the server namespace (port 9090, which no rule reads) that takes every
    // connection and keeps it, and a python3 program in the client namespace that opens the
    // connections to it and keeps them open; both end with the row.
    void HoldConnections(const Step& step) {
        // The listener closes a connection when it reads the client's end, as servers do.
        const std::string listener =
            "import selectors, socket\n"
            "s = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('0.0.0.0', 9090))\n"
            "s.listen(4096)\n"
            "sel = selectors.DefaultSelector()\n"
            "sel.register(s, selectors.EVENT_READ)\n"
            "print('listening', flush=True)\n"
            "while True:\n"
            "    for key, _ in sel.select():\n"
            "        if key.fileobj is s:\n"
            "            sel.register(s.accept()[0], selectors.EVENT_READ)\n"
            "        elif not key.fileobj.recv(4096):\n"
            "            sel.unregister(key.fileobj)\n"
            "            key.fileobj.close()\n";
        listener_ = std::make_unique<kobj::testing::ChildProcess>(
            "/bin/sh", std::vector<std::string>{"-c", "exec ip netns exec " + server_ +
                                                          " python3 -c \"" + listener + "\""});
        const auto up = listener_->ReadLine(static_cast<int>(platform::ScaleTimeout(20000)));
        ASSERT_TRUE(up && *up == "listening") << up.value_or("(nothing)");
        const std::string program =
            "import socket, time\n"
            "held = []\n"
            "for _ in range(" +
            std::to_string(step.times) +
            "):\n"
            "    try:\n"
            "        held.append(socket.create_connection(('" +
            step.address +
            "', 9090), timeout=5))\n"
            "    except OSError:\n"
            "        pass\n"
            "print('held', len(held), flush=True)\n"
            "time.sleep(300)\n";
        holder_ = std::make_unique<kobj::testing::ChildProcess>(
            "/bin/sh", std::vector<std::string>{"-c", "exec ip netns exec " + client_ +
                                                          " python3 -c \"" + program + "\""});
        const auto line = holder_->ReadLine(static_cast<int>(platform::ScaleTimeout(150000)));
        int held = 0;
        ASSERT_TRUE(line && std::sscanf(line->c_str(), "held %d", &held) == 1)
            << line.value_or("(nothing)");
        EXPECT_EQ(held, step.times) << "every connection is open";
    }

    // Ends the program that holds the connections: its end of each closes, and the listener
    // closes the other when it reads that. The closing segments are given a moment.
    void ReleaseConnections() {
        ASSERT_TRUE(holder_ != nullptr);
        holder_->Kill();
        EXPECT_TRUE(holder_->Wait(static_cast<int>(platform::ScaleTimeout(10000))).has_value());
        holder_.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(platform::ScaleTimeout(2000)));
    }

    // The alert log's lines and the service log's text.
    Logs ReadLogs() {
        const std::string home = root_.path() + "/home";
        Logs logs;
        std::uint32_t refused = 0;
        logs.alerts = console::ReadAlertFiles(console::kFirstDayKey, console::kLastDayKey,
                                              home + "/", host::ReadCrcKeys(), refused);
        EXPECT_EQ(refused, 0u);
        const std::string command = "gsf cat '" + home + "/trace.dfl' nfxdbg.log";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
                logs.service.append(buffer, n);
            }
            ::pclose(pipe);
        }
        return logs;
    }

    std::unique_ptr<kobj::testing::ChildProcess> listener_;
    std::unique_ptr<kobj::testing::ChildProcess> holder_;
    std::string client_, server_;
    bool made_ = false;
    std::unique_ptr<vxd::testing::NetnsWebServer> web_;
    std::unique_ptr<vxd::testing::NetnsWebServer> lan_web_;  // the LAN's, in the client namespace
    std::filesystem::path folder_;
    platform::ScopedStateRoot root_;
    std::string config_;
    std::unique_ptr<vxd::EngineDaemon> daemon_;
};

class EnforcementLiveTest : public EnforcementLive, public ::testing::WithParamInterface<Row> {};

TEST_P(EnforcementLiveTest, RulesHoldOnLiveTraffic) {
    const Row& row = GetParam();
    host::ResetServiceLogForTesting();
    WriteParameters();
    StorePolicy(row);
    WithService([&] {
        ASSERT_EQ(PostCommand(0, 0, engine::kCmdProvisionAdapter), 0u);
        ASSERT_EQ(PostCommand(engine::kAllInstances, storage::kDefaultUserId,
                              engine::kCmdSystemConfiguration),
                  0u);
        for (const Step& step : row.steps) RunStep(step);
    });
    if (row.logs) row.logs(ReadLogs());
}

INSTANTIATE_TEST_SUITE_P(Rows, EnforcementLiveTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

// A full policy load at scale: LAN computer groups of 3,000 blocked sites each, one system
// configuration command through the service, and its load line in the service's trace. The LAN
// group filters requests that come in from the wire: the computers are the server namespace's
// addresses, and the web server answers in the client namespace. Only the last group holds the
// computers, and its last site is the address the requests go to.
class LargePolicyLive : public EnforcementLive {
protected:
    // With `result` 0 the policy takes effect; otherwise the command answers `result`, the load
    // line says "not set" with the figures of the groups that had rules (an adapter has 255
    // filter slots besides the Default Computer's), each of `lines` is in the trace, and the
    // driver keeps the filters it held (none).
    // With `pool` 0 every site record names a site of its own; otherwise the groups' records
    // name sites of one shared list of `pool` names, as households' groups share block lists:
    // each group a window of it, the windows together covering it, and the last group only half
    // its records from it and the other half sites no other group names.
    void LoadAndCheck(std::size_t groups, std::size_t sites_per_group, std::uint32_t result = 0,
                      const std::vector<std::string>& lines = {}, std::size_t pool = 0) {
        // The LAN's web server (started by the fixture in the client namespace) answers on both.
        constexpr const char* kServed = kLanBlocked;  // blocked by the last group
        constexpr const char* kOther = kLanServer;    // blocked by no group
        // curl's exit code for index.html of address, asked from the server's namespace.
        const auto fetch_from_lan = [&](const std::string& address) {
            return Shell("ip netns exec " + server_ +
                         " curl -s -o /dev/null --max-time 10 http://" + address +
                         ":8080/index.html");
        };
        ASSERT_TRUE(WaitUntil([&] { return fetch_from_lan(kOther) == 0; }))
            << "the web server answers";

        host::ResetServiceLogForTesting();
        WriteParameters();
        const Row row{
            "LargePolicy",
            [&](storage::testconfig::TestConfiguration& config) {
                config.adapters[0].role = 2;  // the LAN group's adapter
                storage::AdapterGroup& lan = config.adapter_groups[1];
                config.users.clear();
                // The Default Computer: every LAN computer in no group.
                storage::UserRecord computer;
                computer.id = storage::kDefaultComputerId;
                computer.name = "Default Computer";
                computer.kind = 4;
                config.users.push_back(computer);
                lan.group_users = {storage::kDefaultComputerId};
                lan.default_user = storage::kDefaultComputerId;
                for (std::size_t g = 0; g < groups; ++g) {
                    const bool last = g + 1 == groups;
                    storage::UserRecord group;
                    group.id = 6000 + static_cast<std::uint32_t>(g);
                    group.name = "Computers " + std::to_string(g);
                    group.kind = 2;
                    // 10.81.0.2-3 for the last group; 172.16.g.1-200 for the others.
                    const std::uint32_t first =
                        last ? 0x0A510002u : 0xAC100001u | static_cast<std::uint32_t>(g) << 8;
                    group.address_entries = {{first, last ? first + 1 : first + 199, 0, 0}};
                    const std::size_t shared = last ? sites_per_group / 2 : sites_per_group - 1;
                    for (std::size_t s = 0; s + 1 < sites_per_group; ++s) {
                        if (pool == 0) {
                            group.blocked_sites.push_back("www.site" + std::to_string(s) +
                                                          "-group" + std::to_string(g) +
                                                          ".example");
                        } else if (s < shared) {
                            const std::size_t at = (g * (pool / groups) + s) % pool;
                            group.blocked_sites.push_back("www.pool" + std::to_string(at) +
                                                          ".example");
                        } else {
                            group.blocked_sites.push_back("www.own" + std::to_string(s) + "-group" +
                                                          std::to_string(g) + ".example");
                        }
                    }
                    group.blocked_sites.push_back(last ? std::string(kServed)
                                                       : "www.last-of-group" + std::to_string(g) +
                                                             ".example");
                    lan.group_users.push_back(group.id);
                    config.users.push_back(std::move(group));
                }
            },
            {}};
        StorePolicy(row);
        // The service's trace, with its information lines, in a file of the test's.
        const std::filesystem::path trace = folder_ / "nfxsvc.log";
        {
            reg::Key key;
            ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, storage::kProductKey,
                                     reg::Access::kReadWrite, key),
                      0u);
            ASSERT_EQ(key.SetDword("Trace Level", common::kTraceError | common::kTraceWarning |
                                                      common::kTraceInformation),
                      0u);
            ASSERT_EQ(key.SetString("Trace File Server", trace.string()), 0u);
        }
        common::ResetTraceLogForTesting();
        EXPECT_EQ(fetch_from_lan(kServed), 0) << "nothing is filtered before the load";
        WithService([&] {
            ASSERT_EQ(PostCommand(0, 0, engine::kCmdProvisionAdapter), 0u);
            EXPECT_EQ(PostCommand(engine::kAllInstances, storage::kDefaultUserId,
                                  engine::kCmdSystemConfiguration),
                      result);
            // The load's line, the last of the instance's: every site of every group that has
            // rules went to the engine.
            std::ifstream in(trace);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            const std::string head = "Config: System configuration of instance [0] ";
            const auto at = text.rfind(head);
            ASSERT_NE(at, std::string::npos) << "the service logs its load";
            const std::string line = text.substr(at, text.find('\r', at) - at);
            std::printf("load line: %s\n", line.c_str());
            char outcome[32] = "loaded";
            if (result != 0) std::snprintf(outcome, sizeof outcome, "not set [0x%08x]", result);
            ASSERT_EQ(line.compare(head.size(), std::strlen(outcome), outcome), 0) << line;
            std::size_t sites = 0, rules = 0, inbound = 0, outbound = 0;
            long long ms = -1;
            ASSERT_EQ(std::sscanf(line.c_str() + head.size() + std::strlen(outcome),
                                  ": %zu sites, %zu rules, %zu records inbound, %zu records "
                                  "outbound, %lld ms",
                                  &sites, &rules, &inbound, &outbound, &ms),
                      5)
                << line;
            const std::size_t with_rules = std::min<std::size_t>(groups, 255);
            EXPECT_EQ(sites, with_rules * sites_per_group);
            EXPECT_GE(rules, with_rules);
            EXPECT_GE(inbound + outbound, with_rules);
            EXPECT_GE(ms, 0);
            for (const std::string& wanted : lines) {
                EXPECT_NE(text.find(wanted), std::string::npos) << wanted;
            }

            if (result == 0) {
                EXPECT_NE(fetch_from_lan(kServed), 0) << "the last group's site is refused";
            } else {
                EXPECT_EQ(fetch_from_lan(kServed), 0) << "the filters in force (none) stay";
            }
            EXPECT_EQ(fetch_from_lan(kOther), 0) << "a site no group blocks passes";
        });
    }
};

// The LAN group keeps no activity records here: the engine tracks connections all the same, and
// the last group's blocked site is refused.
TEST_F(LargePolicyLive, ThirtyGroupsOf300SitesTakeEffect) { LoadAndCheck(30, 300); }

// The most computer groups an adapter holds the policies of, 3,000 sites each, drawn from a shared
// list of 30,000 names: with the last group's 1,500 of its own, 31,500 distinct names. The driver's
// name table is raised through its own setting to the largest it takes (65,521, which it makes
// 65,551 slots), so the names fill it under half and a name's probe sequence stays short; and its
// filter tables to 1,024 per direction, for its 514 inbound records. Every group's rules take
// effect.
class PooledPolicyLive : public LargePolicyLive {
protected:
    static constexpr std::uint32_t kNameSlots = 65551;

    void SetUp() override {
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, VXD_REG_KEY,
                                   reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetDword("MaxURLs", 65521), 0u);
        ASSERT_EQ(key.SetDword("MaxFilters", 1024), 0u);
        LargePolicyLive::SetUp();
    }
};

TEST_F(PooledPolicyLive, TwoHundredFiftyFiveGroupsOf3000SharedSitesTakeEffect) {
    EXPECT_EQ(reg::ReadDword(reg::RootKey::kLocalMachine, VXD_REG_KEY, "MaxFilteredURLs"),
              std::optional<std::uint32_t>(kNameSlots))
        << "the driver took its setting";
    LoadAndCheck(255, 3000, 0, {}, 30000);
}

// 300 groups of 3,000 sites cannot be held: the adapter has filter slots for 255 groups, and the
// engine's host-name table (16,411 names unless set otherwise) not for their 765,000 names. The
// command says so and sends nothing, so the engine keeps what it held.
TEST_F(LargePolicyLive, ThreeHundredGroupsOf3000SitesAreRefusedWhole) {
    LoadAndCheck(300, 3000, NFX_ERROR_INVALID_PARAMETER,
                 {"Loader: 45 users of instance 0 have no rules: the adapter's 255 filter slots "
                  "are taken",
                  "Command: 765000 host names for instance [0], more than the 16411 the driver "
                  "holds; the filters in force stay"});
}

}  // namespace
}  // namespace nfx
