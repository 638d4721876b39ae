// A local user's attacks on the service and the platform layer, tried as that user (nobody, with
// setpriv) against a service running as root in a temporary state root: each attack must fail, or
// leave the root processes running and answering.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/trace_log.h"
#include "platform/base/admin_group.h"
#include "platform/base/clock.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/file_mapping.h"
#include "platform/kobj/objects.h"
#include "platform/kobj/testing/child_process.h"
#include "platform/scm/event_log.h"
#include "platform/scm/service_manager.h"
#include "platform/scm/testing/wait_status.h"
#include "service/host/runtime/logon_server.h"
#include "storage/storage_file.h"

namespace nfx {
namespace {

using kobj::testing::ChildProcess;

constexpr uid_t kNobody = 65534;
constexpr int kDeadlineMs = 20000;

// Runs a shell command and returns what it printed (standard output and error).
std::string Shell(const std::string& command, int* exit_code = nullptr) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    const int status = ::pclose(p);
    if (exit_code != nullptr) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return out;
}

// The same command run as nobody. The command must hold no single quote.
std::string AsNobody(const std::string& command, int* exit_code = nullptr) {
    return Shell("setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c '" + command + "'",
                 exit_code);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Milliseconds a shell command took; its output and exit code through the pointers.
long long Timed(const std::string& command, std::string* out, int* exit_code) {
    const auto start = std::chrono::steady_clock::now();
    *out = Shell(command, exit_code);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

bool EventLogHas(const std::string& text) {
    for (const scm::EventRecord& e : scm::ReadEventLog(scm::EventLogPath())) {
        if (e.text.find(text) != std::string::npos) return true;
    }
    return false;
}

// True once the service's work thread has made its four stores in home.
bool StoresMade(const std::string& home) {
    return kobj::testing::WaitUntil(
        [&] {
            for (const char* name : {"nfxcfg.dfl", "reports.dfl", "records.dfl", "trace.dfl"}) {
                if (!std::filesystem::exists(home + name)) return false;
            }
            return true;
        },
        static_cast<int>(platform::ScaleTimeout(kDeadlineMs)));
}

class LocalUsers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the attacks run as nobody with setpriv";
        if (Shell("setpriv --version", nullptr).find("setpriv") == std::string::npos) {
            GTEST_SKIP() << "needs setpriv (util-linux) to drop to nobody";
        }
        root_.emplace();
        // The attack means something only when nobody can reach the state root.
        for (std::filesystem::path p = root_->path(); p != p.parent_path(); p = p.parent_path()) {
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
                GTEST_SKIP() << "nobody cannot reach the state root through " << p
                             << " (set TMPDIR to a folder every user can reach)";
            }
        }
        run_ = platform::CurrentStatePaths().run_dir;
        // The programs nobody runs must be reachable for nobody, wherever the build is.
        const std::string bin = root_->path() + "/bin";
        std::filesystem::create_directory(bin);
        for (const auto& [from, to] : {std::pair{NFX_SVC, &svc_},
                                       {NFXKOBJ_TOOL, &kobj_tool_},
                                       {LOCAL_USERS_HELPER, &helper_},
                                       {NFXREG_TOOL, &reg_tool_},
                                       {NFXTRAY, &tray_}}) {
            *to = bin + "/" + std::filesystem::path(from).filename().string();
            std::filesystem::copy_file(from, *to);
            ::chmod(to->c_str(), 0755);
        }
    }
    void TearDown() override {
        if (service_ && Status().current_state != scm::kServiceStopped) {
            scm::ServiceStatus s;
            (void)service_->Control(128, s);
            (void)WaitFor(scm::kServiceStopped);
        }
        service_.reset();
        manager_.reset();
    }

    std::string Svc(const std::string& args) { return Shell(std::string(NFX_SVC) + " " + args); }
    std::string Install() { return Svc("-i " + root_->path() + "/home"); }

    // Starts the installed service through the service manager; false when it does not run.
    bool Start() {
        manager_.emplace();
        service_.emplace();
        if (scm::ServiceManager::Open(scm::kScManagerAllAccess, *manager_) != 0 ||
            manager_->OpenService("nfxsvc", scm::kServiceAllAccess, *service_) != 0 ||
            service_->Start() != 0) {
            return false;
        }
        return WaitFor(scm::kServiceRunning).current_state == scm::kServiceRunning;
    }
    scm::ServiceStatus Status() {
        scm::ServiceStatus s;
        if (service_) (void)service_->QueryStatus(s);
        return s;
    }
    scm::ServiceStatus WaitFor(std::uint32_t state) {
        return scm::testing::WaitForState(*service_, state, platform::ScaleTimeout(kDeadlineMs));
    }
    // Stops the service as root does; the status it reached.
    scm::ServiceStatus Stop() {
        scm::ServiceStatus s;
        EXPECT_EQ(service_->Control(128, s), 0u);
        return WaitFor(scm::kServiceStopped);
    }

    std::optional<platform::ScopedStateRoot> root_;
    std::string run_;
    std::string svc_, kobj_tool_, helper_, reg_tool_, tray_;  // copies, reachable for nobody
    std::optional<scm::ServiceManager> manager_;
    std::optional<scm::Service> service_;
};

TEST_F(LocalUsers, ServiceSurvivesTruncatedAndReplacedSharedFiles) {
    ASSERT_EQ(Install(), "nfxsvc Version 3.8.0.0 installed.\n");
    ASSERT_TRUE(Start());
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(run_)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    ASSERT_FALSE(files.empty());
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        AsNobody("truncate -s 0 " + file + "; rm -f " + file + "; mv " + file + " " + file +
                 ".x; ln -s /etc/shadow " + file);
        struct stat after {};
        if ((before.st_mode & S_IWOTH) == 0) {
            // Root's files: neither shrunk nor replaced.
            ASSERT_EQ(::lstat(file.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_size, before.st_size);
        }
    }
    // The service answers, and stops when root asks.
    scm::ServiceStatus s;
    EXPECT_EQ(service_->Control(scm::kControlInterrogate, s), 0u);
    EXPECT_EQ(s.current_state, scm::kServiceRunning);
    const scm::ServiceStatus stopped = Stop();
    EXPECT_EQ(stopped.current_state, scm::kServiceStopped);
    EXPECT_EQ(stopped.win32_exit_code, 0u);
}

TEST_F(LocalUsers, PrivilegedHolderSurvivesTruncatedObjects) {
    const kobj::ObjectSecurity users = kobj::UserObjectSecurity();
    kobj::Event event;
    kobj::FileMapping mapping;
    ASSERT_EQ(kobj::Event::Create("Global\\users-event", false, false, &users, event), 0u);
    ASSERT_EQ(kobj::FileMapping::Create("Global\\users-block", 8192, &users, mapping), 0u);
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // A root process holding the users' objects, waiting on them alone and with others (the
        // bus), while nobody truncates them.
        kobj::Event held;
        kobj::FileMapping block;
        std::vector<kobj::Event> others(5);
        bool ok = kobj::Event::Open("Global\\users-event", kobj::kAllAccess, held) == 0 &&
                  kobj::FileMapping::Open("Global\\users-block", kobj::kMapRead | kobj::kMapWrite,
                                          8192, kobj::OwnerCheck{}, block) == 0;
        std::vector<kobj::Waitable*> all{&held};
        for (kobj::Event& other : others) {
            ok = ok && kobj::Event::Create("", false, false, nullptr, other) == 0;
            all.push_back(&other);
        }
        (void)!::write(to_parent[1], ok ? "r" : "f", 1);
        char go = 0;
        (void)!::read(to_child[0], &go, 1);
        (void)held.Set();
        (void)held.Wait(10);
        (void)kobj::WaitForMultiple(all, false, 50);
        (void)kobj::WaitForMultiple(all, true, 50);
        block.view()[100] = std::byte{1};
        const std::byte seen = block.view()[8000];
        ::_exit(seen == std::byte{0} ? 0 : 2);
    }
    char ready = 0;
    ASSERT_EQ(::read(to_parent[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'r');
    const std::string global = run_ + "/kobj/global/";
    int code = 0;
    AsNobody("truncate -s 0 " + global + "users-event " + global + "users-block " + run_ +
                 "/kobj/bus.users",
             &code);
    EXPECT_EQ(code, 0) << "the users' objects are the users' to write";
    AsNobody("truncate -s 0 " + run_ + "/kobj/bus", &code);
    EXPECT_NE(code, 0) << "root's bus is root's";
    (void)!::write(to_child[1], "g", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST_F(LocalUsers, GlobalNamesAreRootsAndForeignObjectsAreRefused) {
    int code = 0;
    AsNobody(kobj_tool_ + " create event Global\\\\squat </dev/null", &code);
    EXPECT_NE(code, 0);
    EXPECT_FALSE(std::filesystem::exists(run_ + "/kobj/global/squat"));
    // An object of another user under a name root uses (left from before, or made by a member of
    // group 0) is refused, not used.
    ChildProcess holder(NFXKOBJ_TOOL, {"create", "event", "Global\\planted"});
    ASSERT_EQ(holder.ReadLine(kDeadlineMs), "created");
    ASSERT_EQ(::chown((run_ + "/kobj/global/planted").c_str(), kNobody, kNobody), 0);
    kobj::Event event;
    EXPECT_EQ(kobj::Event::Create("Global\\planted", false, false, nullptr, event),
              platform::kErrorAccessDenied);
    EXPECT_FALSE(event.IsValid());
}

TEST_F(LocalUsers, SquattedRunFoldersAreMovedAsideAndLogged) {
    // A run folder open to all (as it once was), in which nobody made the service control folder
    // and a status block of its own before root's first start.
    std::filesystem::remove_all(run_ + "/scm");
    ASSERT_EQ(::chmod(run_.c_str(), 01777), 0);
    int code = 0;
    AsNobody("mkdir " + run_ + "/scm && printf planted > " + run_ + "/scm/nfxsvc.status", &code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(Install(), "nfxsvc Version 3.8.0.0 installed.\n");
    ASSERT_TRUE(Start());
    struct stat st {};
    ASSERT_EQ(::stat((run_ + "/scm").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat(run_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(EventLogHas(run_ + "/scm: owner 65534, mode 0755: another user's folder"));
    EXPECT_EQ(Stop().current_state, scm::kServiceStopped);
}

TEST_F(LocalUsers, SquattedHiveFolderOfRootIsRefusedUntilTheServiceMovesItAside) {
    const std::string users = platform::CurrentStatePaths().registry_dir + "/users";
    const std::string hive = users + "/S-1-22-1-0";
    int code = 0;
    AsNobody("mkdir -m 0777 " + hive, &code);
    EXPECT_NE(code, 0) << "the users folder is root's";
    // The users folder open to all (as it once was), and nobody's folder in it.
    ASSERT_EQ(::chmod(users.c_str(), 01777), 0);
    AsNobody("mkdir -m 0777 " + hive, &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(Install(), "Installation failed (5).\n");
    EXPECT_TRUE(EventLogHas("The protected settings cannot be written (error 5)"));
    // The built-in code is not in force for anybody.
    EXPECT_EQ(Svc("-x qorbundel"), "Request denied.\n");
    // The service still starts, answers and stops; its start moves the folder aside, says so and
    // makes root's own.
    ASSERT_TRUE(Start());
    EXPECT_TRUE(EventLogHas(hive + ": owner 65534, mode 0777: another user's folder, moved aside"));
    EXPECT_TRUE(EventLogHas(users + ": owner 0, mode 1777: closed to others' writes"));
    struct stat st {};
    ASSERT_EQ(::stat(hive.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(Stop().current_state, scm::kServiceStopped);
}

TEST_F(LocalUsers, UnreadableProtectedKeyRefusesTheDefaultCode) {
    ASSERT_EQ(Install(), "nfxsvc Version 3.8.0.0 installed.\n");
    ASSERT_TRUE(Start());
    EXPECT_EQ(AsNobody(svc_ + " -x qorbundel"), "Request denied.\n");
    EXPECT_EQ(AsNobody(svc_ + " -U qorbundel"), "Request denied.\n");
    // Past the code check, an uninstall that cannot remove the settings says so.
    EXPECT_EQ(AsNobody(helper_ + " uninstall"), "failed 5\n");
    EXPECT_EQ(Status().current_state, scm::kServiceRunning);
    EXPECT_EQ(Stop().current_state, scm::kServiceStopped);
}

TEST_F(LocalUsers, PlantedTraceFilesAreNotFollowed) {
    const std::string secret = root_->path() + "/secret";
    { std::ofstream(secret) << "root only\n"; }
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string plant = root_->path() + "/plant";
    ASSERT_EQ(::mkdir(plant.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(plant.c_str(), 01777), 0);
    int code = 0;
    AsNobody("cd " + plant + " && ln -s " + secret + " nfxTrace.log && ln -s " + secret +
                 " linked.log && touch other.log",
             &code);
    ASSERT_EQ(code, 0);
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(plant);
    common::ResetTraceLogForTesting();
    common::WriteTraceLine(common::kTraceError, "Test: before the trace log is set up");
    common::InitTraceLog(plant + "/linked.log", common::kTraceError, 0);
    common::WriteTraceLine(common::kTraceError, "Test: into a link");
    common::ResetTraceLogForTesting();
    common::InitTraceLog(plant + "/other.log", common::kTraceError, 0);
    common::WriteTraceLine(common::kTraceError, "Test: into another user's file");
    common::ResetTraceLogForTesting();
    std::filesystem::current_path(here);
    EXPECT_EQ(ReadFile(secret), "root only\n");
    EXPECT_EQ(ReadFile(plant + "/other.log"), "");
    const std::string own = ReadFile(platform::CurrentStatePaths().log_dir + "/nfxTrace.log");
    EXPECT_NE(own.find("Test: before the trace log is set up"), std::string::npos) << own;
}

TEST_F(LocalUsers, IdleConnectionsDoNotDelayTheStop) {
    ASSERT_EQ(Install(), "nfxsvc Version 3.8.0.0 installed.\n");
    ASSERT_TRUE(Start());
    ChildProcess idle("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                           helper_, "connect", run_ + "/scm/nfxsvc.sock", "10"});
    ASSERT_EQ(idle.ReadLine(kDeadlineMs), "ready");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Stop().current_state, scm::kServiceStopped);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), platform::ScaleTimeout(2000));
    idle.CloseInput();
    EXPECT_TRUE(idle.Wait(kDeadlineMs));
}

// The stores are closed to ordinary users, so none of them can lock their bytes; a member of the
// administrators' group, who may read them, holds the header's lock byte of the service's log and
// report stores: the service's writes give up after their bounded wait, so a logon is still
// answered at once and its log line reaches "errors.log" within a second and a half (the bounded
// wait, then the diversion), and root's stop completes in a few seconds. (A report line left
// pending lands once the reader lets go: dfl_stores_test.)
TEST_F(LocalUsers, AHeldStoreLockStallsNeitherTheLogNorTheStop) {
    ASSERT_EQ(Install(), "nfxsvc Version 3.8.0.0 installed.\n");
    ASSERT_TRUE(Start());
    const std::string home = root_->path() + "/home/";
    const std::string files = home + "trace.dfl " + home + "reports.dfl";
    ASSERT_TRUE(StoresMade(home));
    EXPECT_EQ(AsNobody(helper_ + " lock " + files + " </dev/null"),
              "refused " + std::to_string(EACCES) + "\n");
    const std::string admins = std::to_string(platform::AdministratorsGroup());
    ChildProcess holder("/usr/bin/setpriv",
                        {"--reuid=65534", "--regid=65534", "--groups=" + admins, "--", helper_,
                         "lock", home + "trace.dfl", home + "reports.dfl"});
    ASSERT_EQ(holder.ReadLine(kDeadlineMs), "ready");
    ASSERT_TRUE(
        kobj::testing::WaitUntil([&] { return std::filesystem::exists(run_ + "/nfxsvc_logon"); },
                                 static_cast<int>(platform::ScaleTimeout(kDeadlineMs))));
    std::string out;
    int code = -1;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_LT(Timed(NFXLOGON, &out, &code), platform::ScaleTimeout(1000)) << out;
    EXPECT_TRUE(kobj::testing::WaitUntil(
        [&] {
            return ReadFile(home + "errors.log").find("Logon event notification") !=
                   std::string::npos;
        },
        static_cast<int>(platform::ScaleTimeout(kDeadlineMs))));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - asked)
                  .count(),
              platform::ScaleTimeout(1500));
    const auto start = std::chrono::steady_clock::now();
    const scm::ServiceStatus stopped = Stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(stopped.current_state, scm::kServiceStopped);
    EXPECT_EQ(stopped.win32_exit_code, 0u);
    EXPECT_LT(took.count(), platform::ScaleTimeout(5000));
    // The stop's log lines that could not reach the held store were kept in the error log.
    EXPECT_NE(ReadFile(home + "errors.log"), "");
    holder.CloseInput();
    EXPECT_TRUE(holder.Wait(kDeadlineMs));
}

// Every store (the service's, the console's configuration and trust stores) and the service's
// shared block are closed to ordinary users; the administrators' group reads them.
TEST_F(LocalUsers, TheStoresAndTheBlocksTablesAreNotForOrdinaryUsers) {
    ASSERT_EQ(Install(), "nfxsvc Version 3.8.0.0 installed.\n");
    ASSERT_TRUE(Start());
    const std::string home = root_->path() + "/home/";
    ASSERT_TRUE(StoresMade(home));
    for (const char* name : {"ichgroup.dfl", "ichadap.dfl", "dudIreVozur.aru", "archive.dfl"}) {
        storage::StorageFile store;  // as the console (or the daily archive move) makes them
        ASSERT_EQ(store.Open(home + name, false), 0u) << name;
    }
    std::vector<std::string> targets;
    for (const auto& entry : std::filesystem::directory_iterator(home)) {
        const std::string name = entry.path().filename();
        if (name.ends_with(".dfl") || name.ends_with(".aru")) targets.push_back(entry.path());
    }
    for (const char* name : {"nfxcfg.dfl", "reports.dfl", "records.dfl", "trace.dfl"}) {
        EXPECT_TRUE(std::filesystem::exists(home + name)) << name;
    }
    targets.push_back(run_ + "/kobj/global/{420568FB-E846-4cb3-B485-25A89A56D91C}");
    ASSERT_TRUE(kobj::testing::WaitUntil([&] { return std::filesystem::exists(targets.back()); },
                                         static_cast<int>(platform::ScaleTimeout(kDeadlineMs))));
    const std::string admins = std::to_string(platform::AdministratorsGroup());
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        int code = 0;
        const std::string said = AsNobody("cat " + target + " >/dev/null", &code);
        EXPECT_NE(code, 0);
        EXPECT_NE(said.find("Permission denied"), std::string::npos) << said;
        Shell("setpriv --reuid=65534 --regid=65534 --groups=" + admins + " -- cat " + target +
                  " >/dev/null",
              &code);
        EXPECT_EQ(code, 0) << "a member of the administrators' group reads it";
    }
    EXPECT_EQ(Stop().current_state, scm::kServiceStopped);
}

// Before a user's first program, while the parents were open to all (an older installation),
// another user made that user's hive folder and the namespace folder of the user's login session.
// The notifier says it cannot start (rather than ending as if another one ran); the service's
// start closes the parents, moves both folders aside, names them in the event log and makes them
// for their user, whose settings and notifier then work.
TEST_F(LocalUsers, SquattedHiveAndSessionFoldersAreMovedAsideForTheirUser) {
    constexpr unsigned kVictim = 4242;
    const std::string bin = root_->path() + "/bin/";
    const std::string go = root_->path() + "/go";
    // The victim's login: a root shell that starts a new login session for the victim, then runs
    // each phase's commands as the victim once the test makes the phase's file.
    {
        std::ofstream login(bin + "login.sh");
        login << "echo " << kVictim << " > /proc/self/loginuid || { echo nologin; exit 0; }\n"
              << "cat /proc/self/sessionid; echo\n"
              << "for phase in 1 2; do\n"
              << "  while [ ! -e " << go << "$phase ]; do sleep 0.05; done\n"
              << "  setpriv --reuid=" << kVictim << " --regid=" << kVictim
              << " --clear-groups -- sh " << bin << "phase$phase.sh 2>&1\n"
              << "  echo \"end $phase\"\n"
              << "done\n";
        std::ofstream(bin + "phase1.sh")
            << "QT_QPA_PLATFORM=offscreen timeout -s KILL 10 " << tray_ << " </dev/null\n"
            << "echo \"tray $?\"\n";
        std::ofstream(bin + "phase2.sh")
            << reg_tool_ << " set 'HKCU\\Software\\Zanthor\\Haloway\\Tray' Show REG_DWORD 7\n"
            << reg_tool_ << " query 'HKCU\\Software\\Zanthor\\Haloway\\Tray' Show\n"
            << kobj_tool_ << " create mutex 68B1FD0F-41B3-4fe0-B3D2-1B6E074BBF38 --owned"
            << " </dev/null\n";
    }
    for (const char* name : {"login.sh", "phase1.sh", "phase2.sh"}) {
        ::chmod((bin + name).c_str(), 0755);
    }
    ChildProcess login("/bin/sh", {bin + "login.sh"});
    const std::optional<std::string> session = login.ReadLine(kDeadlineMs);
    ASSERT_TRUE(session.has_value());
    if (*session == "nologin") GTEST_SKIP() << "the kernel gives no new login session here";
    const std::string hive =
        platform::CurrentStatePaths().registry_dir + "/users/S-1-22-1-" + std::to_string(kVictim);
    const std::string space = run_ + "/kobj/session." + *session;
    for (const std::string& parent :
         {platform::CurrentStatePaths().registry_dir + "/users", run_ + "/kobj"}) {
        ASSERT_EQ(::chmod(parent.c_str(), 01777), 0);
    }
    int code = 0;
    AsNobody("mkdir -m 0777 " + hive + " " + space, &code);
    ASSERT_EQ(code, 0);

    // The notifier cannot make its objects, and says so.
    std::ofstream(go + "1").put('\n');
    std::string said;
    for (auto line = login.ReadLine(kDeadlineMs); line && *line != "end 1";
         line = login.ReadLine(kDeadlineMs)) {
        said += *line + "\n";
    }
    EXPECT_NE(said.find("The notifier cannot start: its objects cannot be created (error 5"),
              std::string::npos)
        << said;

    ASSERT_EQ(Install(), "nfxsvc Version 3.8.0.0 installed.\n");
    ASSERT_TRUE(Start());
    EXPECT_TRUE(EventLogHas(hive + ": owner 65534, mode 0777: another user's folder, moved aside"));
    EXPECT_TRUE(
        EventLogHas(space + ": owner 65534, mode 0777: another user's folder, moved aside"));
    std::ofstream(go + "2").put('\n');
    std::vector<std::string> lines;
    for (auto line = login.ReadLine(kDeadlineMs); line && *line != "end 2";
         line = login.ReadLine(kDeadlineMs)) {
        lines.push_back(*line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"0x00000007", "created"}));
    struct stat st {};
    ASSERT_EQ(::stat(space.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kVictim);
    EXPECT_TRUE(login.Wait(kDeadlineMs));
    EXPECT_EQ(Stop().current_state, scm::kServiceStopped);
}

// Login sessions that begin after the service's start. Nobody can make a session's namespace
// folder or its user's hive folder ahead of it: their parents are root's. The user's first
// programs ask the service, which makes both for the user; where folders of another owner are
// found (planted while the parents were open to all), the service moves them aside at the user's
// request and names them in the event log. Either way the user's settings and notifier work.
TEST_F(LocalUsers, FoldersOfSessionsBegunAfterTheStartAreRootsToMake) {
    ASSERT_EQ(Install(), "nfxsvc Version 3.8.0.0 installed.\n");
    ASSERT_TRUE(Start());
    ASSERT_TRUE(
        kobj::testing::WaitUntil([&] { return std::filesystem::exists(run_ + "/nfxsvc_logon"); },
                                 static_cast<int>(platform::ScaleTimeout(kDeadlineMs))));
    const std::string bin = root_->path() + "/bin/";
    // The victim's programs: its settings, the notifier's single-instance mutex, and the notifier
    // itself, which must still run after 3 s (ended by the time-out: 124).
    std::ofstream(bin + "victim.sh")
        << reg_tool_ << " set 'HKCU\\Software\\Zanthor\\Haloway\\Tray' Show REG_DWORD 7\n"
        << reg_tool_ << " query 'HKCU\\Software\\Zanthor\\Haloway\\Tray' Show\n"
        << kobj_tool_ << " create mutex 68B1FD0F-41B3-4fe0-B3D2-1B6E074BBF38 --owned </dev/null\n"
        << "QT_QPA_PLATFORM=offscreen timeout 3 " << tray_ << " </dev/null >/dev/null 2>&1\n"
        << "echo \"tray $?\"\n";
    ::chmod((bin + "victim.sh").c_str(), 0755);
    struct Case {
        const char* name;
        unsigned victim;
        bool planted;
    };
    for (const Case& c : {Case{"squatting refused", 4242, false}, Case{"planted", 4243, true}}) {
        SCOPED_TRACE(c.name);
        const std::string go = root_->path() + "/go." + std::to_string(c.victim);
        // The victim's login: a root shell that starts a new login session for the victim, then
        // runs the victim's programs as the victim once the test makes the go file.
        const std::string login_script = bin + "login." + std::to_string(c.victim) + ".sh";
        std::ofstream(login_script)
            << "echo " << c.victim << " > /proc/self/loginuid || { echo nologin; exit 0; }\n"
            << "cat /proc/self/sessionid; echo\n"
            << "while [ ! -e " << go << " ]; do sleep 0.05; done\n"
            << "setpriv --reuid=" << c.victim << " --regid=" << c.victim << " --clear-groups -- sh "
            << bin << "victim.sh 2>&1\n"
            << "echo end\n";
        ChildProcess login("/bin/sh", {login_script});
        const std::optional<std::string> session = login.ReadLine(kDeadlineMs);
        ASSERT_TRUE(session.has_value());
        if (*session == "nologin") GTEST_SKIP() << "the kernel gives no new login session here";
        const std::string hive = platform::CurrentStatePaths().registry_dir + "/users/S-1-22-1-" +
                                 std::to_string(c.victim);
        const std::string space = run_ + "/kobj/session." + *session;
        int code = 0;
        const std::string said = AsNobody("mkdir -m 0777 " + hive + " " + space, &code);
        EXPECT_NE(code, 0);
        EXPECT_NE(said.find("Permission denied"), std::string::npos) << said;
        if (c.planted) {
            for (const std::string& path : {hive, space}) {
                ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path;
                ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
                ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
            }
        } else {
            // Missing, or made by root already (the service may write a logged-on user's settings
            // on the user's behalf): never nobody's.
            for (const std::string& path : {hive, space}) {
                struct stat st {};
                if (::lstat(path.c_str(), &st) == 0) {
                    EXPECT_EQ(st.st_uid, c.victim) << path;
                }
            }
        }
        std::ofstream(go).put('\n');
        std::vector<std::string> lines;
        for (auto line = login.ReadLine(kDeadlineMs); line && *line != "end";
             line = login.ReadLine(kDeadlineMs)) {
            lines.push_back(*line);
        }
        EXPECT_EQ(lines, (std::vector<std::string>{"0x00000007", "created", "tray 124"}));
        for (const auto& [path, mode] : {std::pair{hive, 0700u}, std::pair{space, 01777u}}) {
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_uid, c.victim) << path;
            EXPECT_EQ(st.st_mode & 07777, mode) << path;
            EXPECT_EQ(EventLogHas(path + ": owner 65534, mode 0777: another user's folder, moved "
                                         "aside"),
                      c.planted)
                << path;
        }
        EXPECT_TRUE(login.Wait(kDeadlineMs));
    }
    EXPECT_EQ(Stop().current_state, scm::kServiceStopped);
}

// Threads of a process, as the kernel counts them; -1 when it is gone.
int Threads(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// Four processes of nobody hold 1,000 idle connections each to the TDI host's feed socket (open
// to every user): the host takes no thread for them (a feed worker serves only a request),
// refuses those past its cap (said once, for that uid), and a real nfxrun of another user is still
// answered at once.
TEST_F(LocalUsers, AFloodOfIdleFeedersStarvesNeitherTheHostNorAnotherUsersFeeder) {
    const std::string log = root_->path() + "/nfxtdid.err";
    ChildProcess tdid("/bin/sh", {"-c", "exec '" NFXTDID "' 2>'" + log + "'"});
    const auto serving = tdid.ReadLine(kDeadlineMs);
    ASSERT_TRUE(serving && serving->starts_with("nfxtdid: serving")) << serving.value_or("");
    const int threads = Threads(tdid.pid());
    ASSERT_GT(threads, 0);
    std::vector<std::unique_ptr<ChildProcess>> flood;
    for (int i = 0; i < 4; ++i) {
        flood.push_back(std::make_unique<ChildProcess>(
            "/usr/bin/setpriv",
            std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                     helper_, "connect", run_ + "/nfxtdi.feed", "1000"}));
    }
    for (auto& p : flood) ASSERT_EQ(p->ReadLine(kDeadlineMs), "ready");
    EXPECT_LE(Threads(tdid.pid()), threads);
    std::string out;
    int code = -1;
    const long long took = Timed(std::string(NFXRUN) + " true", &out, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_LT(took, platform::ScaleTimeout(1000));
    // One feed worker served nfxrun's one report (its program's exit) and stays for the next.
    EXPECT_LE(Threads(tdid.pid()), threads + 1);
    for (auto& p : flood) {
        p->CloseInput();
        EXPECT_TRUE(p->Wait(kDeadlineMs));
    }
    tdid.Kill();
    (void)tdid.Wait(kDeadlineMs);
    const std::string said = ReadFile(log);
    const std::string refused = "feed connections of uid 65534 refused";
    EXPECT_NE(said.find(refused), std::string::npos) << said;
    EXPECT_EQ(said.find(refused), said.rfind(refused)) << said;
    EXPECT_EQ(said.find("uid 0 refused"), std::string::npos) << said;
}

// Silent connections of nobody to the logon socket do not keep another user's nfxlogon from its
// answer: they are held up to a cap, the rest are closed, and each is dropped after its bound. A
// flood of logon messages from nobody is answered, but its lines in the service log stay within
// the budget of one uid.
TEST_F(LocalUsers, SilentLogonClientsDoNotDelayAnotherUsersLogon) {
    ASSERT_EQ(Install(), "nfxsvc Version 3.8.0.0 installed.\n");
    ASSERT_TRUE(Start());
    // The logon socket is made by the service's work thread, once it runs.
    ASSERT_TRUE(
        kobj::testing::WaitUntil([&] { return std::filesystem::exists(run_ + "/nfxsvc_logon"); },
                                 static_cast<int>(platform::ScaleTimeout(kDeadlineMs))));
    ChildProcess silent("/usr/bin/setpriv",
                        {"--reuid=65534", "--regid=65534", "--clear-groups", "--", helper_,
                         "connect", run_ + "/nfxsvc_logon", "20"});
    ASSERT_EQ(silent.ReadLine(kDeadlineMs), "ready");
    std::string out;
    int code = -1;
    // Root has no active local session here: its answer is the refusal, and it comes at once.
    const long long took = Timed(NFXLOGON, &out, &code);
    EXPECT_EQ(out,
              "nfxlogon: the service refused the logon (no active local session of this user)\n");
    EXPECT_EQ(code, 1);
    EXPECT_LT(took, platform::ScaleTimeout(1000));
    silent.CloseInput();
    EXPECT_TRUE(silent.Wait(kDeadlineMs));
    EXPECT_EQ(AsNobody(helper_ + " logon " + run_ + "/nfxsvc_logon 300"), "answered 300\n");
    EXPECT_EQ(Stop().current_state, scm::kServiceStopped);
    // The service log, read by a tool nobody here wrote.
    const std::string log =
        Shell("gsf cat '" + root_->path() + "/home/trace.dfl' nfxdbg.log", &code);
    ASSERT_EQ(code, 0) << log;
    std::size_t notifications = 0;
    std::size_t about_nobody = 0;
    for (std::size_t at = 0; (at = log.find("Logon event notification", at)) != std::string::npos;
         ++at) {
        ++notifications;
    }
    for (std::size_t at = 0; (at = log.find("uid 65534", at)) != std::string::npos; ++at) {
        ++about_nobody;
    }
    // Root's logon and nobody's first lines: nobody's budget, the refusal of its connections past
    // the cap (said once), root's notification.
    EXPECT_GE(notifications, 2u) << log;
    EXPECT_LE(notifications + about_nobody, host::LogonServer::kLogLinesPerUid + 2) << log;
}

}  // namespace
}  // namespace nfx
