// Added latency of a trusted connect decided by the real service: nfxsvc started through service
// control, the TDI filter host nfxtdid and the notifier stub (answering "allow always"), on a state
// root of its own. The same loop of connects to a local listener runs plain, under the LD_PRELOAD
// interposer, under nfxrun (seccomp), and under `strace -f` (the anchor: what a user would reach
// for to watch a program's connects), in one run; it prints each path's median and 99th
// percentile, the time each adds to a plain connect, its ratio to what strace adds, and the trace
// lines the service wrote during the measured connects. The host runs in a network namespace of
// its own with its system-wide path (--system-wide), so the same loop run there, started plainly,
// is held and decided at each connect's SYN, while the feeders reach the host through its sockets
// from the machine's namespace, where nothing is queued. Needs root.
//
//   nfx_bench_service_connect [connects] [service program]    (default 1000, the built nfxsvc)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_listener.h"
#include "common/object_names.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/objects.h"
#include "platform/kobj/testing/child_process.h"
#include "protocol/reports/alert_share.h"
#include "storage/records/adapter_group.h"
#include "storage/storage_manager.h"
#include "tools/demo_config.h"

namespace {

using nfx::kobj::testing::ChildProcess;
using nfx::kobj::testing::WaitUntil;

int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lines of the service's trace (read with gsf from the trace store).
long TraceLines(const std::string& home) {
    const std::string out = home + "/../trace-lines.txt";
    (void)Shell("gsf cat '" + home + "/trace.dfl' nfxdbg.log 2>/dev/null | wc -l >'" + out + "'");
    FILE* file = std::fopen(out.c_str(), "r");
    long lines = -1;
    if (file != nullptr) {
        if (std::fscanf(file, "%ld", &lines) != 1) lines = -1;
        std::fclose(file);
    }
    return lines;
}

// A listener made inside the network namespace `netns` (this thread enters it for the making).
std::unique_ptr<nfx::bench::LoopbackListener> ListenerIn(const std::string& netns) {
    const int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<nfx::bench::LoopbackListener> listener;
    if (here >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0) {
        listener = std::make_unique<nfx::bench::LoopbackListener>();
        if (::setns(here, CLONE_NEWNET) != 0) std::abort();
    }
    if (here >= 0) ::close(here);
    if (there >= 0) ::close(there);
    return listener;
}

// A network namespace for the host, with its loopback up, deleted with the object.
struct HostNetns {
    std::string name = "nfxbench" + std::to_string(::getpid());
    bool made = Shell("ip netns add " + name + " && ip -n " + name + " link set lo up") == 0;
    ~HostNetns() {
        if (made) (void)Shell("ip netns del " + name);
    }
};

// The processes running `program` (by the file their image was started from).
std::vector<pid_t> ProcessesOf(const std::string& program) {
    std::vector<pid_t> found;
    std::error_code error;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(program, error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_error;
        const auto image = std::filesystem::read_symlink(entry.path() / "exe", link_error);
        if (!link_error && image == wanted) found.push_back(std::stoi(name));
    }
    return found;
}

// Processor time (user and system) a process has used, in milliseconds; -1 when it is gone.
double ProcessorMilliseconds(pid_t pid) {
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) return -1;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char* after_name = read ? std::strrchr(line, ')') : nullptr;
    unsigned long user = 0, system = 0;
    // Fields after the name: state, then 10 numbers, then utime and stime.
    if (after_name == nullptr ||
        std::sscanf(after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                    &system) != 2) {
        return -1;
    }
    return static_cast<double>(user + system) * 1000.0 /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Result {
    double median = -1, p99 = -1;
};

Result RunClient(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
    ChildProcess run(program, args, env);
    Result result;
    const auto line = run.ReadLine(600000);
    if (line) (void)std::sscanf(line->c_str(), "%lf %lf", &result.median, &result.p99);
    (void)run.Wait(60000);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::printf("skipped: needs root (runs the installed service and its TDI filter host)\n");
        return 0;
    }
    if (Shell("command -v gsf >/dev/null && command -v strace >/dev/null") != 0) {
        std::printf("skipped: gsf or strace missing\n");
        return 0;
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::string service = argc > 2 ? argv[2] : NFX_SVC;
    nfx::platform::ScopedStateRoot root;
    const std::string home = root.path() + "/home";
    if (ChildProcess(service, {"-i", home}).Wait(30000) != 0) return 1;
    if (nfx::tools::WriteDemoConfiguration(root.path() + "/config", "blocked.invalid",
                                           "forbidden fruit") != 0) {
        return 1;
    }
    // The Internet group asks about programs it does not trust, as a fresh install's does.
    nfx::storage::AdapterGroup internet;
    if (!internet.Load(1)) return 1;
    internet.trust_settings = nfx::storage::TrustSettings{1, 1, 60, 0x2A, 0, 0, 0};
    if (!internet.Save()) return 1;
    nfx::storage::StorageManager::Instance().CloseAll();

    const HostNetns host_netns;
    if (!host_netns.made) return 1;
    ChildProcess tdid("/usr/sbin/ip",
                      {"netns", "exec", host_netns.name, NFX_TDID, "--system-wide"});
    const auto serving = tdid.ReadLine(20000);
    if (!serving || !serving->starts_with("nfxtdid: serving")) return 1;
    const auto system_wide = tdid.ReadLine(20000);
    if (!system_wide) return 1;
    std::printf("%s\n", system_wide->c_str());
    const bool has_system_wide = system_wide->starts_with("nfxtdid: system-wide path on");
    if (ChildProcess(NFX_SC, {"start", "nfxsvc"}).Wait(60000) != 0) return 1;
    const bool attached = WaitUntil(
        [] {
            nfx::kobj::Event attach;
            return nfx::kobj::Event::Open(
                       nfx::common::GlobalObjectName(nfx::appcontrol::kTrayAttachEventName),
                       nfx::kobj::kSynchronize, attach) == 0;
        },
        30000);
    if (!attached) return 1;
    const std::string tray = root.path() + "/tray";
    std::filesystem::create_directories(tray);
    std::filesystem::copy_file(NFX_NOTIFIER_STUB, tray + "/nfxTray");
    ChildProcess notifier(tray + "/nfxTray", {"notifier", "1"});
    if (notifier.ReadLine(20000) != "ready") return 1;

    const nfx::bench::LoopbackListener listener;
    if (!listener.ok()) return 1;
    const std::string port = std::to_string(listener.port());
    const auto host_listener = ListenerIn(host_netns.name);
    if (!host_listener || !host_listener->ok()) return 1;
    const std::string host_port = std::to_string(host_listener->port());
    const std::string client = NFX_CONNECT_CLIENT;
    const std::string preload = "LD_PRELOAD=" NFX_TDI_PRELOAD;
    struct Variant {
        const char* name;
        std::string program;
        std::vector<std::string> args, env;
    };
    const auto variants = [&](const std::string& n) {
        return std::vector<Variant>{
            {"plain connect()", client, {"--client", n, port}, {}},
            {"LD_PRELOAD interposer", client, {"--client", n, port}, {preload}},
            {"nfxrun (seccomp)", NFX_TDI_RUN, {client, "--client", n, port}, {}},
            {"strace -f (anchor)",
             "/usr/bin/strace",
             {"-f", "-o", "/dev/null", client, "--client", n, port},
             {}},
            {"system-wide path",
             "/usr/sbin/ip",
             {"netns", "exec", host_netns.name, client, "--client", n, host_port},
             {}},
        };
    };
    // The first runs are prompted (and allowed always); they are not measured.
    for (const Variant& v : variants("3")) (void)RunClient(v.program, v.args, v.env);

    const long lines_before = TraceLines(home);
    std::vector<Result> results;
    std::printf("%d trusted connects to 127.0.0.2:%s through the service %s\n%-24s %10s %10s\n",
                count, port.c_str(), service.c_str(), "path", "median us", "p99 us");
    for (const Variant& v : variants(std::to_string(count))) {
        if (!has_system_wide && std::string(v.name) == "system-wide path") break;
        results.push_back(RunClient(v.program, v.args, v.env));
        std::printf("%-24s %10.1f %10.1f\n", v.name, results.back().median, results.back().p99);
    }
    const long lines_after = TraceLines(home);
    const Result& plain = results[0];
    const Result& strace = results[3];
    for (std::size_t i = 1; i < results.size(); ++i) {
        const double median = results[i].median - plain.median;
        const double p99 = results[i].p99 - plain.p99;
        std::printf("added by %-22s median %8.1f us  p99 %8.1f us  median / strace's %.2f\n",
                    variants("0")[i].name, median, p99, median / (strace.median - plain.median));
    }
    std::printf("trace lines written during the measured connects: %ld\n",
                lines_after - lines_before);

    // Idle, no daemon may hold a processor (a spin after the last call must end): their processor
    // time over 10 seconds with nothing to do.
    struct Daemon {
        const char* name;
        std::vector<pid_t> pids;
        double before = 0;
    };
    std::vector<Daemon> daemons{{"nfxtdid", ProcessesOf(NFX_TDID)},
                                {"service", ProcessesOf(service)},
                                {"notifier", {notifier.pid()}}};
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last connects' events settle
    for (Daemon& d : daemons) {
        for (const pid_t pid : d.pids) d.before += ProcessorMilliseconds(pid);
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf("processor time over 10 idle seconds:");
    for (const Daemon& d : daemons) {
        double after = 0;
        for (const pid_t pid : d.pids) after += ProcessorMilliseconds(pid);
        std::printf(" %s %.0f ms", d.name, d.pids.empty() ? -1.0 : after - d.before);
    }
    std::printf("\n");

    (void)ChildProcess(NFX_SC, {"control", "nfxsvc", "128"}).Wait(60000);
    (void)WaitUntil(
        [] { return Shell(std::string(NFX_SC) + " query nfxsvc | grep -q ' STOPPED '") == 0; },
        30000);
    return 0;
}
