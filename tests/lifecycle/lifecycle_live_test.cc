// The installed system, run the way an administrator runs it: the install step puts it into a
// fresh DESTDIR, and only the programs installed there run: the service, installed with `nfxsvc
// -i` and started and stopped through service control (`nfxsc`), the engine's daemon `nfxdrvsd
// --registry` between two network namespaces (curl in the client's, python3's http.server in the
// server's), the console's `nfxAdmin /init`, and the notifier `nfxTray`. The test posts the
// console's commands and reads the service's reports as the console does. Through the daemon
// started after the service, the service restarted, the service killed and started again, and the
// daemon killed and started again, the stored policy holds: the blocked site is refused, and a
// download shows in the activity export (command 54) and in the day's activity stream while the
// service runs (the export writes what it shows, and the service's activity checkpoint writes
// what nobody exported), so the kills lose none of it; after the kill the alert log holds the
// abnormal termination (alert 178), and the daemon's end is in the event log. Once installed, the
// notifier's first tick starts the installed console, both as the in-process logic (on Qt's
// offscreen platform) and as the installed nfxTray on a stub display (Xvfb) beside a real
// notification area (trayer); the console's About box shows the installed product and version;
// its screenshot goes to the build folder's screenshots/. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTextEdit>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/trace_log.h"
#include "console/shell/app/dialogs.h"
#include "console/shell/app/report_files.h"
#include "console/shell/app/report_logic.h"
#include "console/shell/app/start_up.h"
#include "console/shell/core/profile.h"
#include "console/shell/core/service_control.h"
#include "console/shell/core/service_link.h"
#include "console/shell/widgets/testing/offscreen_test.h"
#include "drivers/vxd/host/testing/netns_scope.h"
#include "platform/base/clock.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/nfxsdk/device_protocol.h"
#include "platform/registry/registry.h"
#include "platform/scm/event_log.h"
#include "protocol/service/shared_block.h"
#include "service/engine/command_channel.h"
#include "service/host/runtime/policy_service.h"
#include "service/host/stores/service_settings.h"
#include "storage/records/fixed_records.h"
#include "storage/storage_manager.h"
#include "tests/sdk_live/engine_sweep.h"
#include "tools/demo_config.h"
#include "tray/core/alert_share_client.h"
#include "tray/core/tray_frame.h"
#include "tray/core/tray_link.h"

// The font configuration library keeps its caches to the end of the process (the About dialog
// starts it); they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace nfx {
namespace {

namespace fs = std::filesystem;

// The exit code of a shell command; its output (standard output and error) in *out.
int Shell(const std::string& command, std::string* out = nullptr) {
    std::string text;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Waits until the condition holds; false after seconds (scaled).
template <typename Condition>
bool WaitUntil(Condition condition, std::uint32_t seconds = 30) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(platform::ScaleTimeout(seconds * 1000u));
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// Posts a command as the console does, retrying while the engine is not ready to take it.
std::uint32_t PostCommand(std::uint32_t instance, std::uint32_t parameter, std::uint32_t code,
                          std::uint32_t group = 0) {
    engine::CommandPoster poster(engine::ConsolePosterLimits());
    const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(30000);
    for (;;) {
        const engine::PostOutcome outcome = poster.Post({group, instance, parameter, code});
        if (outcome.status == 0) return outcome.result;
        if (platform::TickCount64() >= deadline) return outcome.status;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Today as the report streams name their days ("YYYYMMDD").
std::string TodayKey() {
    const platform::SystemTime now = platform::LocalTime();
    char key[16];
    std::snprintf(key, sizeof key, "%04u%02u%02u", static_cast<unsigned>(now.year),
                  static_cast<unsigned>(now.month), static_cast<unsigned>(now.day));
    return key;
}

// The pid of a running process whose program file is program; 0 when none runs.
pid_t RunningProgram(const std::string& program) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;
        if (fs::read_symlink(entry.path() / "exe", gone).string() == program) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return 0;
}

// The notifier's window side as nfxTray wires it: the console is started from the program
// folder the notifier finds (console::GetModuleFolder), its failure shown in a box.
class NotifierHost final : public tray::TrayHost, public console::Prompter {
public:
    bool IsServiceActive() override { return tray::TrayLink::IsServiceActive(); }
    bool IsAllowAllState() override { return false; }
    bool IsConfigured() override { return true; }
    bool Privileged() override { return console::IsUserAdmin(); }
    bool LaunchProblemReport() override { return false; }
    void RunConsole() override { tray::RunConsole(console::GetModuleFolder(), *this); }
    bool PopupVisible() override { return false; }
    void ShowPopup(bool, const std::string&, const std::string&) override {}
    void ShowNacDialog(const std::string&) override {}
    void SetStatusIcon(tray::StatusIcon, const std::string&) override {}
    void ShowMessage(std::string_view text, std::string_view, console::BoxIcon) override {
        boxes.emplace_back(text);
    }

    std::vector<std::string> boxes;
};

constexpr const char* kBlockedSite = "10.81.0.3";
constexpr std::size_t kDownloadSize = 12'000;

class LifecycleTest : public console::testing::OffscreenTest {
protected:
    void SetUp() override {
        if (const std::string why = vxd::testing::LiveNetnsSkipReason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        const std::string id = std::to_string(getpid());
        folder_ = fs::temp_directory_path() / ("nfxlife." + id);
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "web");
        // The install step, into a fresh folder, as a package build does it.
        std::string out;
        ASSERT_EQ(Shell("DESTDIR=" + Quoted((folder_ / "dest").string()) +
                            " " NFX_CMAKE " --install " NFX_BUILD_DIR " --prefix /usr",
                        &out),
                  0)
            << out;
        programs_ = (folder_ / "dest/usr/lib/nfx").string() + "/";
        ASSERT_TRUE(fs::exists(programs_ + "nfxsvc")) << out;

        client_ = "lfc" + id;
        server_ = "lfs" + id;
        ASSERT_EQ(Shell("ip netns add " + client_ + " && ip netns add " + server_), 0);
        made_ = true;
        std::ofstream(folder_ / "web/index.html") << "allowed page\n";
        std::ofstream(folder_ / "web/download.bin") << std::string(kDownloadSize, 'd');
    }

    void TearDown() override {
        // However the test ended, no program it started outlives it.
        if (service_pid_ <= 0) service_pid_ = ServicePid();
        if (service_pid_ > 0) kill(service_pid_, SIGKILL);
        service_pid_ = 0;
        StopDaemon(SIGKILL);
        // Last started, first ended: the notifier before its display and its bus.
        for (auto helper = helpers_.rbegin(); helper != helpers_.rend(); ++helper) {
            kill(-*helper, SIGKILL);
            waitpid(*helper, nullptr, 0);
        }
        if (web_pid_ > 0) {
            kill(-web_pid_, SIGTERM);
            waitpid(web_pid_, nullptr, 0);
        }
        if (made_) (void)Shell("ip netns del " + client_ + "; ip netns del " + server_);
        if (!folder_.empty()) fs::remove_all(folder_);
    }

    // An installed program run to its end: its exit code, its output in *out.
    int Installed(const std::string& program, const std::string& arguments,
                  std::string* out = nullptr) {
        return Shell(Quoted(programs_ + program) + " " + arguments, out);
    }

    // Starts a program in its own process group with its output in log (its errors in errors
    // when given) and the environment's variables set to env's; its pid.
    static pid_t Spawn(const std::vector<std::string>& argv, const std::string& log,
                       const std::vector<std::pair<std::string, std::string>>& env = {},
                       const std::string& errors = "") {
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            if (!errors.empty()) {
                const int e =
                    ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (e >= 0) dup2(e, 2);
            }
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        return pid;
    }

    // The installed daemon on the two namespaces, its links addressed once it made them.
    void StartDaemon() {
        const std::string socket = nfxsdk::device::SocketPath();
        daemon_pid_ = Spawn({programs_ + "nfxdrvsd", "--registry", "--stack-netns", client_,
                             "--wire-netns", server_},
                            (folder_ / "nfxdrvsd.log").string());
        ASSERT_GT(daemon_pid_, 0);
        ASSERT_TRUE(WaitUntil([&] {
            struct stat st {};
            return ::stat(socket.c_str(), &st) == 0 &&
                   Shell("ip -n " + client_ + " link show nfxtap >/dev/null && ip -n " + server_ +
                         " link show nfxtap >/dev/null") == 0;
        })) << "the daemon made its socket and its links";
        ASSERT_EQ(vxd::testing::AddressDemoLinks(client_, server_), 0);
        if (web_pid_ <= 0) {
            web_pid_ =
                Spawn({"ip", "netns", "exec", server_, "timeout", "900", "/usr/bin/python3", "-m",
                       "http.server", "8080", "--directory", (folder_ / "web").string()},
                      "/dev/null");
        }
        ASSERT_TRUE(WaitUntil([&] { return Fetch("10.81.0.2") == 0; }))
            << "the web server answers through the daemon";
    }
    void StopDaemon(int signal = SIGTERM) {
        if (daemon_pid_ <= 0) return;
        kill(daemon_pid_, signal);
        waitpid(daemon_pid_, nullptr, 0);
        daemon_pid_ = -1;
    }

    // The running service's pid from its shared block; 0 when none runs.
    static pid_t ServicePid() {
        console::SharedBlockFrame block;
        if (!block.Map()) return 0;
        const auto pid = static_cast<pid_t>(block.view().U32(engine::block::kServicePid));
        return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
    }
    void StartService() {
        std::string out;
        ASSERT_EQ(Installed("nfxsc", "start nfxsvc", &out), 0) << out;
        ASSERT_TRUE(WaitUntil([&] { return (service_pid_ = ServicePid()) > 0; }))
            << "the service's shared block names it";
    }
    void StopService(int signal = 0) {
        if (service_pid_ <= 0) return;
        if (signal == 0) {
            std::string out;
            EXPECT_EQ(Installed("nfxsc", "control nfxsvc 128", &out), 0) << out;
        } else {
            kill(service_pid_, signal);
        }
        const pid_t pid = service_pid_;
        const bool ended = WaitUntil([pid] { return kill(pid, 0) != 0; });
        EXPECT_TRUE(ended) << "the service ended";
        if (ended) service_pid_ = 0;
    }

    // curl's exit code for a page fetched in the client's namespace.
    int Fetch(const std::string& address, const std::string& file = "index.html",
              std::string* written = nullptr) {
        std::string out;
        const int code = Shell("ip netns exec " + client_ +
                                   " curl -s -o /dev/null --max-time 3 -w '%{local_port} "
                                   "%{size_download}' http://" +
                                   address + ":8080/" + file,
                               &out);
        if (written != nullptr) *written = out;
        return code;
    }

    // The end of the service log, for a failure's message.
    static std::string ServiceLogTail() {
        std::string log;
        (void)Shell("gsf cat '" + storage::GetHomeDirectoryPath() +
                        "trace.dfl' nfxdbg.log | tr -d '\\r' | grep -v '^$' | tail -80",
                    &log);
        return log;
    }

    // The stored policy holds: the other site is served, the blocked one refused (curl 7 or 56,
    // or 28). The served site comes first: until a restarted service has put its policy in place
    // the daemon passes nothing, which curl sees as the time-out a refusal may also give.
    void ExpectPolicyHolds(const std::string& step) {
        int code = 0;
        EXPECT_TRUE(WaitUntil([&] { return (code = Fetch("10.81.0.2")) == 0; }))
            << step << ": the allowed site is served (curl exit " << code << ")\n"
            << ServiceLogTail();
        EXPECT_TRUE(WaitUntil([&] {
            code = Fetch(kBlockedSite);
            return code == 7 || code == 56 || code == 28;
        })) << step
            << ": the blocked site is refused (curl exit " << code << ")\n"
            << ServiceLogTail();
    }

    // A download through the daemon; its local port.
    unsigned Download(const std::string& step) {
        std::string written;
        EXPECT_EQ(Fetch("10.81.0.2", "download.bin", &written), 0) << step;
        unsigned port = 0;
        std::size_t size = 0;
        EXPECT_EQ(std::sscanf(written.c_str(), "%u %zu", &port, &size), 2) << written;
        EXPECT_EQ(size, kDownloadSize) << step;
        return port;
    }

    // A download that is in the activity export (command 54) and, as the export wrote it there,
    // in the day's activity stream; its local port. (The engine's sweep at a five-minute boundary
    // takes the closed connection out of its table, the service's export archiving it into the
    // day's stream first: then it is in that stream only.)
    unsigned ExpectDownloadExported(const std::string& step) {
        const std::time_t start = std::time(nullptr);
        const unsigned port = Download(step);
        const std::vector<storage::AdapterRecord> no_adapters;
        bool exported = false;
        const bool in_export = WaitUntil(
            [&] {
                if (PostCommand(engine::kAllInstances, 0, engine::kCmdExportActivityRecords, 1) !=
                    0) {
                    return false;
                }
                console::SharedBlockFrame block;
                if (!block.Map()) return false;
                console::ActivityReport report({.show_broadcasts = false,
                                                .show_stale = true,
                                                .maximum = 0,
                                                .stale_hours = 1,
                                                .range = {0, INT64_MAX}});
                report.MergeLive(block.view(), console::LookupIn(no_adapters), 0);
                for (const console::ActivityRecord* r : report.Rows(console::SortState{})) {
                    if (r->local_port == port && r->bytes_received >= kDownloadSize)
                        exported = true;
                }
                return exported;
            },
            60);
        EXPECT_TRUE(in_export || nfx::live_testing::SweptBetween(start, std::time(nullptr)))
            << step << ": the download (port " << port << ") is in the activity export";
        EXPECT_TRUE(WaitUntil([&] { return Streamed(port); }, 10))
            << step << ": the download (port " << port << ") is in the day's activity stream\n"
            << ServiceLogTail();
        return port;
    }

    // The connection of port is a line of the day's activity stream, as the console's activity
    // report reads it.
    static bool Streamed(unsigned port) {
        const std::vector<storage::AdapterRecord> no_adapters;
        const std::string today = TodayKey();
        console::ActivityReport report({.show_broadcasts = false,
                                        .show_stale = true,
                                        .maximum = 0,
                                        .stale_hours = 1,
                                        .range = {0, INT64_MAX}});
        (void)console::ReadActivityFiles(report, {0}, today, today, storage::GetHomeDirectoryPath(),
                                         no_adapters, host::ReadCrcKeys());
        for (const console::ActivityRecord* r : report.Rows(console::SortState{})) {
            if (r->local_port == port) return true;
        }
        return false;
    }

    bool AlertLogged(const std::string& description) {
        std::uint32_t refused = 0;
        const std::vector<console::AlertRecord> alerts =
            console::ReadAlertFiles(console::kFirstDayKey, console::kLastDayKey,
                                    storage::GetHomeDirectoryPath(), host::ReadCrcKeys(), refused);
        return std::any_of(alerts.begin(), alerts.end(), [&](const console::AlertRecord& alert) {
            return alert.description == description;
        });
    }

    platform::ScopedStateRoot root_;
    fs::path folder_;
    std::string programs_;
    std::string client_, server_;
    bool made_ = false;
    pid_t web_pid_ = -1;
    std::vector<pid_t> helpers_;  // process groups of the notifier's test, ended at TearDown
    pid_t daemon_pid_ = -1;
    pid_t service_pid_ = 0;
};

// The installed notifier's first tick starts the installed console, found in the notifier's own
// program folder. Qt shows a tray icon only where a notification area is (its offscreen platform
// has none), so the notifier runs on a stub display (Xvfb) beside a real notification area
// (trayer), and its icon must be embedded there.
TEST_F(LifecycleTest, TheInstalledNotifiersFirstTickStartsTheInstalledConsole) {
    if (Shell("for t in Xvfb trayer xwininfo; do command -v $t >/dev/null || exit 1; done") != 0) {
        GTEST_SKIP() << "Xvfb, trayer or xwininfo missing (tools/setup installs them)";
    }
    std::string out;
    ASSERT_EQ(Installed("nfxsvc", "-i " + Quoted(root_.path() + "/home"), &out), 0) << out;
    const auto read = [](const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // Xvfb writes the display it chose to standard output.
    const fs::path display_file = folder_ / "display";
    helpers_.push_back(
        Spawn({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
              display_file.string(), {}, (folder_ / "xvfb.log").string()));
    std::string display;
    ASSERT_TRUE(WaitUntil(
        [&] {
            display = read(display_file);
            return !display.empty() && display.back() == '\n';
        },
        20))
        << "Xvfb chose a display\n"
        << read(folder_ / "xvfb.log");
    display = ":" + display.substr(0, display.size() - 1);
    const std::string on_display = "DISPLAY=" + display + " ";
    const auto windows = [&] {
        std::string tree;
        (void)Shell(on_display + "xwininfo -root -tree", &tree);
        return tree;
    };

    // trayer's panel, started once more if it ends before it shows (as it rarely does under load).
    for (int attempt = 0; attempt < 2; ++attempt) {
        const pid_t trayer = Spawn({"trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                                    "request", "--height", "24"},
                                   (folder_ / "trayer.log").string(), {{"DISPLAY", display}});
        helpers_.push_back(trayer);
        (void)WaitUntil(
            [&] {
                return windows().find("\"panel\"") != std::string::npos ||
                       waitpid(trayer, nullptr, WNOHANG) == trayer;
            },
            20);
        if (windows().find("\"panel\"") != std::string::npos) break;
    }
    ASSERT_NE(windows().find("\"panel\""), std::string::npos) << "trayer's panel shows\n"
                                                              << read(folder_ / "trayer.log");

    // No session bus: the notification area is the display's.
    const pid_t notifier =
        Spawn({programs_ + "nfxTray"}, (folder_ / "nfxTray.log").string(),
              {{"DISPLAY", display},
               {"QT_QPA_PLATFORM", "xcb"},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_ / "no-bus").string()}});
    ASSERT_GT(notifier, 0);
    helpers_.push_back(notifier);
    // The icon's window (class "nfxTray") lies inside trayer's panel.
    const auto embedded = [&] {
        const std::string tree = windows();
        const std::size_t panel = tree.find("\"panel\"");
        return panel != std::string::npos && tree.find("\"nfxTray\"", panel) != std::string::npos;
    };
    EXPECT_TRUE(WaitUntil(embedded, 20)) << "the notifier's icon is in the notification area\n"
                                         << windows() << read(folder_ / "nfxTray.log");
    pid_t console_pid = 0;
    EXPECT_TRUE(
        WaitUntil([&] { return (console_pid = RunningProgram(programs_ + "nfxAdmin")) > 0; }, 30))
        << "the installed console runs\n"
        << read(folder_ / "nfxTray.log");
    EXPECT_EQ(kill(notifier, 0), 0) << "the notifier runs on\n" << read(folder_ / "nfxTray.log");
    if (console_pid > 0) {
        kill(console_pid, SIGKILL);
        EXPECT_TRUE(WaitUntil([&] { return kill(console_pid, 0) != 0; }, 10));
    }
}

TEST_F(LifecycleTest, InstalledProgramsKeepThePolicyThroughRestartsAndCrashes) {
    const std::string home = root_.path() + "/home";
    std::string out;
    // Before the service's installation there is no configuration folder: the console's /init
    // refuses in one line and stores nothing, beside itself least of all.
    EXPECT_EQ(Installed("nfxAdmin", "/init", &out), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("no configuration folder"), std::string::npos) << out;

    // The service's installation names the program folder, the product and its version, and the
    // configuration folder; /init then writes where the service reads.
    ASSERT_EQ(Installed("nfxsvc", "-i " + Quoted(home), &out), 0) << out;
    EXPECT_EQ(reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, "Program Folder"),
              programs_);
    EXPECT_EQ(reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, "Product"),
              "Haloway");
    EXPECT_EQ(reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, "Version"),
              "3.8.0");
    EXPECT_EQ(reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, "Home"), home);
    EXPECT_EQ(Installed("nfxAdmin", "/init", &out), 0) << out;
    EXPECT_TRUE(fs::exists(home + "/ichgroup.dfl")) << "the default configuration is in " << home;
    for (const auto& entry : fs::directory_iterator(programs_)) {
        EXPECT_FALSE(entry.path().extension() == ".dfl" || entry.path().extension() == ".log")
            << entry.path() << " was written beside the programs";
    }

    // The notifier's first tick starts the installed console, found through the program folder
    // the installation named (this test runs from the build folder, not from there).
    {
        struct NoPrompts final : tray::TrustPrompts {
            void OpenTrustPrompt(const TrustRequest&, std::uint32_t, std::uint32_t) override {}
        } prompts;
        tray::ProcOwnerProbe probe;
        tray::AlertShareClient client(prompts, probe, static_cast<std::uint32_t>(getpid()));
        console::MemoryProfile profile;
        NotifierHost notifier;
        tray::TrayFrameLogic frame(notifier, client, profile, false);
        frame.Tick();
        EXPECT_EQ(notifier.boxes, std::vector<std::string>{});
        pid_t console_pid = 0;
        EXPECT_TRUE(WaitUntil(
            [&] { return (console_pid = RunningProgram(programs_ + "nfxAdmin")) > 0; }, 10))
            << "the installed console runs";
        if (console_pid > 0) {
            kill(console_pid, SIGKILL);
            EXPECT_TRUE(WaitUntil([&] { return kill(console_pid, 0) != 0; }, 10));
        }
    }

    // About shows the product and the version the installation wrote.
    {
        const console::MachineSettings settings = console::ReadMachineSettings();
        EXPECT_TRUE(console::AboutText(settings.product, settings.version)
                        .starts_with("Product: Haloway\r\nVersion: 3.8.0\r\n"))
            << console::AboutText(settings.product, settings.version);
        struct NoShell final : console::Shell {
            bool OpenLink(std::string_view) override { return false; }
        } shell;
        console::CAboutDlg about(settings.product, settings.version, settings.forum_page, shell);
        about.show();
        QApplication::processEvents();
        const auto boxes = about.findChildren<QTextEdit*>();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_TRUE(boxes.front()->toPlainText().startsWith("Product: Haloway\nVersion: 3.8.0\n"))
            << boxes.front()->toPlainText().toStdString();
        Screenshot(about, "installed_about");
    }

    // The stored policy (the demonstration's: the blocked site, activity reports and alerts on),
    // with the service's own stores in the state root's home folder; the tasks that need a
    // desktop logon or a layered provider are off.
    ASSERT_EQ(tools::WriteDemoConfiguration(root_.path() + "/config", kBlockedSite, "never here"),
              0u);
    {
        reg::Key key;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, host::kParametersKey,
                                 reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetDword("TaskMask", host::kTaskUserInit | host::kTaskCatalogMonitor), 0u);
    }

    // 1. The service first, the daemon after it: the service takes the daemon up.
    StartService();
    StartDaemon();
    EXPECT_TRUE(WaitUntil([&] { return PostCommand(0, 0, engine::kCmdProvisionAdapter) == 0; }))
        << "the daemon's adapter is provisioned";
    ASSERT_EQ(PostCommand(engine::kAllInstances, storage::kDefaultUserId,
                          engine::kCmdSystemConfiguration),
              0u);
    ExpectPolicyHolds("daemon after the service");
    const unsigned first = ExpectDownloadExported("daemon after the service");

    // 2. The service restarted through service control.
    StopService();
    StartService();
    ExpectPolicyHolds("service restarted");
    const unsigned second = ExpectDownloadExported("service restarted");
    EXPECT_FALSE(AlertLogged("Abnormal service termination")) << "a stop is no crash";

    // 3. The service killed and started again: the adapter's session that never ended is
    // reported, and what its activity stream held stays.
    StopService(SIGKILL);
    StartService();
    ExpectPolicyHolds("service killed and started again");
    const unsigned third = ExpectDownloadExported("service killed and started again");
    EXPECT_TRUE(WaitUntil([&] { return AlertLogged("Abnormal service termination"); }))
        << "alert 178 is in the alert log";
    EXPECT_TRUE(Streamed(second)) << "the download before the kill is still in the stream";

    // A download that nobody exports reaches the day's stream through the service's activity
    // checkpoint (once a minute) while the session runs.
    const unsigned unexported = Download("before the daemon's kill");
    EXPECT_TRUE(WaitUntil([&] { return Streamed(unexported); }, 90))
        << "the download (port " << unexported << ") is in the day's activity stream\n"
        << ServiceLogTail();

    // 4. The daemon killed and started again: the service keeps running and takes it up again.
    const pid_t service = service_pid_;
    ASSERT_GT(service, 0);
    StopDaemon(SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return Fetch("10.81.0.2") != 0; }, 10));
    StartDaemon();
    EXPECT_EQ(ServicePid(), service) << "the service outlived the daemon";
    ExpectPolicyHolds("daemon killed and started again");
    const unsigned last = ExpectDownloadExported("daemon killed and started again");
    const std::vector<scm::EventRecord> events = scm::ReadEventLog(scm::EventLogPath());
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const scm::EventRecord& e) {
        return e.text.find("daemon ended") != std::string::npos;
    })) << "the daemon's end is in the event log";

    // The last stop keeps every download in the day's stream.
    StopService();
    for (const unsigned port : {first, second, third, unexported, last}) {
        EXPECT_TRUE(Streamed(port))
            << "the download (port " << port << ") is in the day's activity stream";
    }
}

}  // namespace
}  // namespace nfx
