// Added latency of an allowed connect through the TDI filter host's feeders: the same loop of
// connects to a local listener, plain, under the LD_PRELOAD interposer, under nfxrun (seccomp),
// and under `strace -f -e trace=network` (the anchor: what a user would reach for to watch a
// program's connects), in one run. A service thread allows every held connect as it comes.
//
//   nfx_bench_tdi_connect [connects]       (default 2000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_listener.h"
#include "drivers/tdi/host/device_server.h"
#include "drivers/tdi/host/driver_stack.h"
#include "drivers/tdi/testing/driver_message.h"
#include "drivers/tdi/testing/service_link.h"
#include "platform/base/hop_stamps.h"
#include "platform/base/state_root.h"
#include "platform/kobj/objects.h"
#include "protocol/appcontrol/app_messages.h"

// Measures what each way of watching a connect adds to its latency, with one binary playing two
// parts. Run normally, it loads the driver stack, starts the device server in a temporary state
// root, answers held connects from a thread, and starts each variant in turn. Started with
// --client, it is the measured program: it times its own connects and prints one line, which the
// parent reads back through a pipe. The server must be up before the answering thread connects,
// and that thread must end before the server stops.
extern char** environ;

namespace {

// The client: connects `count` times and prints the median and 99th percentile in microseconds.
int Client(int count, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000002);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    std::vector<double> samples;
    for (int i = 0; i < count; i++) {
        // The socket is made before the clock starts and closed after it stops, so a sample holds
        // the connect and its two hop stamps, not descriptor setup or teardown.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const auto start = std::chrono::steady_clock::now();
        NfxHop_Stamp("client", 20);
        const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        NfxHop_Stamp("client", 21);
        const auto end = std::chrono::steady_clock::now();
        ::close(fd);
        // One failed connect ends the client with nothing printed, so the parent keeps its -1
        // values instead of showing figures from a partial run.
        if (result != 0) return 1;
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    // Both figures are read by position, which needs sorted samples: with 2000 of them, the median
    // is index 1000 and the 99th percentile index 1980.
    std::sort(samples.begin(), samples.end());
    std::printf("%.1f %.1f\n", samples[samples.size() / 2], samples[samples.size() * 99 / 100]);
    return 0;
}

using nfx::tdi_testing::Message;

// A service that allows everything, as fast as the channel lets it.
void Service(const std::string& control_path, std::atomic<bool>& stop) {
    nfx::tdi_testing::ServiceLink link(control_path);
    if (!link.connected()) return;
    DriverMessage post = Message(MSG_POST_NOTIFY_TIMEOUT, 0);
    (void)link.Exchange(post);
    // The queue is set up before the first event is asked for; the mask asks for connect events,
    // with the pre-operation and all-processes flags.
    DriverMessage init = Message(MSG_INIT_EVENT_QUEUE);
    init.mask = EVT_CONNECT | NFX_EVT_PRE_OPERATION | NFX_EVT_MASK_ALL_PROCESSES;
    (void)link.Exchange(init);
    while (!stop) {
        DriverMessage next = Message(MSG_GET_NEXT_EVENT);
        if (!link.Exchange(next)) break;
        // Any status but NFX_EVENT_COPIED means there is no event to handle, so the thread waits
        // for a notification rather than spinning. A copied event with sequence 0 gets no answer;
        // the others are allowed.
        if (next.status != NFX_EVENT_COPIED) {
            link.WaitForNotification(100);
        } else if (next.sequence != 0) {
            (void)link.Answer(next, true);
        }
    }
}

// Both values stay at -1 when the child could not be started or printed nothing.
struct Result {
    double median = -1, p99 = -1;
};

// Starts one variant and returns the two numbers it prints. The vectors are taken by value because
// the spawn call wants mutable char pointers; these point into the strings, which must stay
// unchanged until the child is started.
Result Run(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> args, variables;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& v : env) variables.push_back(v.data());
    for (char** e = environ; *e != nullptr; e++) variables.push_back(*e);
    variables.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t child = 0;
    const int spawned =
        ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), variables.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Result result;
    if (spawned == 0) {
        char text[128] = {};
        // The parent has closed its own write end by now, so a child that exits silently gives end
        // of file here instead of a hang. One read is enough because the client prints a single
        // short line.
        const ssize_t n = ::read(out[0], text, sizeof text - 1);
        if (n > 0) (void)std::sscanf(text, "%lf %lf", &result.median, &result.p99);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    ::close(out[0]);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before any setup, so a client process never loads a driver stack or starts a server
    // of its own.
    if (argc == 4 && std::strcmp(argv[1], "--client") == 0) {
        return Client(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    char root[] = "/tmp/nfx-tdi-bench-XXXXXX";
    if (::mkdtemp(root) == nullptr) return 1;
    // The state root has to be set before the folders are made and run_dir is read, since both
    // depend on it.
    nfx::platform::SetStateRoot(root);
    if (!nfx::platform::EnsureStateFolders() || !NT_SUCCESS(nfx::tdi_host::LoadDriverStack())) {
        return 1;
    }
    const std::string run_dir = nfx::platform::CurrentStatePaths().run_dir;
    nfx::tdi_host::DeviceServer server;
    if (server.Start(run_dir, ::getuid()) != 0) return 1;

    const nfx::bench::LoopbackListener listener;
    if (!listener.ok()) return 1;
    const std::string port = std::to_string(listener.port());
    std::atomic<bool> stop{false};
    std::thread service([&] { Service(nfx::tdi_host::DeviceServer::ControlPath(run_dir), stop); });

    // The path names this process by number because /proc/self/exe would mean strace or nfxrun
    // when one of those opens it to start the client.
    const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
    const std::string n = std::to_string(count);
    // Only the interposer and nfxrun variants get this variable; the plain and strace runs go
    // without it.
    const std::string feed = "NFX_TDI_FEED=" + nfx::tdi_host::DeviceServer::FeedPath(run_dir);
    struct Variant {
        const char* name;
        std::vector<std::string> argv, env;
    } const variants[] = {
        {"plain connect()", {self, "--client", n, port}, {}},
        {"LD_PRELOAD interposer",
         {self, "--client", n, port},
         {"LD_PRELOAD=" NFX_TDI_PRELOAD, feed}},
        {"nfxrun (seccomp)", {NFX_TDI_RUN, self, "--client", n, port}, {feed}},
        {"strace -f -e trace=network (anchor)",
         {"strace", "-f", "-e", "trace=network", "-o", "/dev/null", self, "--client", n, port},
         {}},
    };
    std::vector<Result> results;
    std::printf("%d allowed connects to 127.0.0.2:%s\n%-38s %10s %10s\n", count, port.c_str(),
                "path", "median us", "p99 us");
    for (const Variant& v : variants) {
        results.push_back(Run(v.argv, v.env));
        std::printf("%-38s %10.1f %10.1f\n", v.name, results.back().median, results.back().p99);
    }
    // The indexes below follow the order of variants, with plain first as the baseline. If plain
    // is 20 us, nfxrun 50 and strace 220, nfxrun adds 30 and strace 200, so the ratio is 0.15.
    const double plain = results[0].median;
    std::printf(
        "added median: interposer %.1f us, nfxrun %.1f us, strace %.1f us; "
        "nfxrun / strace added = %.2f\n",
        results[1].median - plain, results[2].median - plain, results[3].median - plain,
        (results[2].median - plain) / (results[3].median - plain));
    // The thread uses stop and run_dir by reference, so it is joined while both still exist and
    // before the server goes away.
    stop = true;
    service.join();
    server.Stop();
    std::string remove = std::string("rm -rf ") + root;
    return std::system(remove.c_str()) == 0 ? 0 : 1;
}
