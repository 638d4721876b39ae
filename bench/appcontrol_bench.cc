// Application control's cost to a program. Reported, each beside its anchor in the same run:
//  - a connect() to a loopback listener held by the stand-in driver queue and allowed from the
//    trust store by the running event handler, beside the same plain connect(): median and 99th
//    percentile in microseconds, and the added latency at the median;
//  - the first-event identification of a process running a 100 MB executable (path, parent and
//    the MD5 of its image), beside md5sum of the same file.
// The objects and stores live in a state root on tmpfs (/dev/shm) made for the run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "common/trace_log.h"
#include "platform/base/state_root.h"
#include "platform/kobj/testing/child_process.h"
#include "service/appcontrol/app_handler.h"
#include "service/appcontrol/application_data.h"
#include "service/appcontrol/driver_channel.h"
#include "service/appcontrol/process_table.h"
#include "service/appcontrol/standin_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace nfx::appcontrol;

// Zeros mean that no samples were taken, for instance because a filter left the benchmark out;
// main tests the anchors' medians against zero before it divides by them.
struct Figures {
    double median_us = 0;
    double p99_us = 0;
};
Figures g_plain, g_held, g_identify, g_md5sum;

// Sorts the caller's samples in place and reads both figures by index. 3000 samples give the
// median at index 1500 and the 99th percentile at 2970, with 29 slower ones above it; 10 samples
// give indexes 5 and 9, so there the 99th percentile is simply the slowest run.
Figures Report(benchmark::State& state, std::vector<double>& samples_us) {
    Figures figures;
    if (samples_us.empty()) return figures;
    std::sort(samples_us.begin(), samples_us.end());
    figures.median_us = samples_us[samples_us.size() / 2];
    figures.p99_us = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
    state.counters["median_us"] = figures.median_us;
    state.counters["p99_us"] = figures.p99_us;
    return figures;
}

// A loopback listener that accepts and closes every connection.
class Listener {
public:
    // The port is left at zero, so bind lets the kernel choose a free one, and getsockname reads
    // it back for Connect and port(). The thread starts last, once the socket is listening.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        (void)::listen(fd_, 512);
        socklen_t length = sizeof address;
        (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        address_ = address;
        thread_ = std::thread([this] {
            while (true) {
                const int client = ::accept(fd_, nullptr, nullptr);
                // A failing accept is the thread's way out, which the destructor brings about by
                // shutting the socket down.
                if (client < 0) return;
                ::close(client);
            }
        });
    }
    // The shutdown wakes a thread blocked in accept, which close alone does not do on Linux;
    // without it the join could wait forever.
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    // Creating and closing the socket are part of the measured cost, in the plain and in the held
    // benchmark alike, so they cancel out in the difference of the medians. The kernel completes
    // the handshake from the backlog, without waiting for the accepting thread.
    void Connect() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
        ::close(fd);
    }
    [[nodiscard]] std::uint16_t port() const { return ntohs(address_.sin_port); }

private:
    int fd_ = -1;
    sockaddr_in address_{};
    std::thread thread_;
};

std::unique_ptr<Listener> g_listener;
std::atomic<int> g_refused{0};
std::shared_ptr<StandInTdiDriver> g_driver;

void BM_PlainConnect(benchmark::State& state) {
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        g_listener->Connect();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    g_plain = Report(state, samples);
}
BENCHMARK(BM_PlainConnect)->Iterations(3000)->UseRealTime();

// Each sample covers the driver's verdict on a made-up event and then the same Connect as the
// plain benchmark, so the difference between the two medians is what the verdict adds. The connect
// is made whatever the verdict was, which keeps the samples comparable.
void BM_HeldConnectTrusted(benchmark::State& state) {
    std::vector<double> samples;
    std::uint32_t id = 0;
    for (auto _ : state) {
        EventRecord record;
        std::memset(&record, 0, sizeof record);
        record.flags = NFX_EVT_PRE_OPERATION | EVT_CONNECT;
        record.protocol = 6;
        record.pid = static_cast<std::uint32_t>(::getpid());
        record.localAddress = 0x0A000005;
        // Runs through 20000 to 49999, starting at 20001; the 3000 iterations therefore each
        // report a different local port, and a different context id below.
        record.localPort = static_cast<std::uint16_t>(20000 + (++id % 30000));
        record.remoteAddress = 0x5DB8D822;  // a connection that is decided, not a loopback one
        // The record merely describes a connection: its port is the listener's but its address is
        // not, while the real connect goes to the loopback listener.
        record.remotePort = g_listener->port();
        record.contextIds[0] = id;
        const auto start = Clock::now();
        const bool allowed = g_driver->Report(record);
        g_listener->Connect();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Counted after the sample is taken, so the count stays out of the timing.
        if (!allowed) ++g_refused;
    }
    g_held = Report(state, samples);
}
BENCHMARK(BM_HeldConnectTrusted)->Iterations(3000)->UseRealTime();

std::string g_big_program;

void BM_IdentifyLargeExecutable(benchmark::State& state) {
    nfx::kobj::testing::ChildProcess child(g_big_program, {"600"});
    // Until the child has executed the program, its image path is another one or cannot be read;
    // both compare unequal, so the loop waits them out.
    while (GetProcessImagePath(static_cast<std::uint32_t>(child.pid())) != g_big_program) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<double> samples;
    for (auto _ : state) {
        // Emptied before the clock starts, so that every iteration meets the process as if for the
        // first time.
        ProcessTable::Instance().Clear();
        DriverMessage event = NewMessage(MSG_GET_NEXT_EVENT);
        event.pid = static_cast<std::uint32_t>(child.pid());
        // The call is repeated until it reports success, so the sample spans the whole wait for
        // the identification and not just one call.
        const auto start = Clock::now();
        while (!ProcessTable::Instance().FillProcessInfo(event)) std::this_thread::yield();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    g_identify = Report(state, samples);
}
BENCHMARK(BM_IdentifyLargeExecutable)->Iterations(10)->UseRealTime();

void BM_Md5sumLargeExecutable(benchmark::State& state) {
    std::vector<double> samples;
    // The shell and the start of md5sum are timed too. The file lies on tmpfs, so neither side of
    // the comparison waits for a disk.
    const std::string command = "md5sum '" + g_big_program + "' > /dev/null";
    for (auto _ : state) {
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("md5sum failed");
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    g_md5sum = Report(state, samples);
}
BENCHMARK(BM_Md5sumLargeExecutable)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp writes the final name into this array, so it must be writable, and root points into
    // it until the end of main.
    char root_template[] = "/dev/shm/nfx-appcontrol-bench.XXXXXX";
    const char* root = ::mkdtemp(root_template);
    if (root == nullptr) return 1;
    nfx::platform::SetStateRoot(root);
    (void)nfx::platform::EnsureStateFolders();
    nfx::common::InitTraceLog(std::string(root) + "/trace.log", 0xF, 0);

    // A 100 MB program: sleep with 100 MB appended, which the loader ignores.
    g_big_program = std::string(root) + "/big-sleeper";
    std::filesystem::copy_file("/usr/bin/sleep", g_big_program);
    {
        // The block around the stream closes it before the program is run: the data is flushed by
        // then, and Linux refuses to execute a file that is still open for writing.
        std::ofstream out(g_big_program, std::ios::app | std::ios::binary);
        const std::vector<char> block(1 << 20, 'x');
        for (int i = 0; i < 100; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::filesystem::permissions(g_big_program, std::filesystem::perms::owner_all);

    g_listener = std::make_unique<Listener>();
    if (StandInTdiDriver::Load(g_driver) != 0) return 1;
    auto stop = std::make_shared<nfx::kobj::Event>();
    (void)nfx::kobj::Event::Create("", true, false, nullptr, *stop);
    AppHandlerOptions options;
    options.wait_for_configurator = false;
    options.apply_app_filters = [] {};
    // The thread holds stop and options by reference, so it must be joined before main leaves
    // their scope.
    std::thread handler([&] {
        AppHandler task(stop, options);
        (void)task.Run();
    });
    while (g_driver->options() != kOptionsRunning) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Trusted once the handler has loaded the (empty) store, which replaces the trusted set.
    auto data = ApplicationData::Instance();
    // This program and its ancestors are trusted, so every held connect is allowed at once.
    std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    // Climbs from this process to its parents until a pid of 0 or 0xFFFFFFFF, or for 64 steps at
    // most. A process whose path cannot be read is skipped, yet the climb goes on, since continue
    // still runs the step to the parent.
    for (int depth = 0; depth < 64 && pid != 0 && pid != 0xFFFFFFFF;
         ++depth, pid = GetParentPid(pid)) {
        auto path = GetProcessImagePath(pid);
        if (!path) continue;
        nfx::storage::TrustRecord record;
        nfx::storage::InitTrustRecord(record);
        const std::string key = MakeAppKey(BaseName(*path), ProcessImageDigest(pid, *path));
        // Copies at most 32 bytes of the key; a shorter key leaves the rest as InitTrustRecord set
        // it.
        std::memcpy(record.key, key.data(), std::min<std::size_t>(key.size(), 32));
        record.state = kTrustAllowed;
        data->AddTrustedApp(record);
    }

    benchmark::Initialize(&argc, argv);
    // The benchmarks fill the global figures printed below, so the listener, the driver, the
    // running handler and the trusted programs must all be in place by now.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("plain connect: median %.1f us, p99 %.1f us\n", g_plain.median_us, g_plain.p99_us);
    std::printf("held connect allowed from the trust store: median %.1f us, p99 %.1f us\n",
                g_held.median_us, g_held.p99_us);
    std::printf("held connects not allowed: %d\n", g_refused.load());
    // With medians of 40 us plain and 100 us held, this prints 60.0 us added and a ratio of 2.50.
    std::printf("added at the median: %.1f us (goal: under 1000 us); ratio held/plain %.2f\n",
                g_held.median_us - g_plain.median_us,
                g_plain.median_us > 0 ? g_held.median_us / g_plain.median_us : 0.0);
    std::printf(
        "first-event identification of a 100 MB program: median %.1f ms; md5sum %.1f ms; "
        "ratio %.2f\n",
        g_identify.median_us / 1000, g_md5sum.median_us / 1000,
        g_md5sum.median_us > 0 ? g_identify.median_us / g_md5sum.median_us : 0.0);

    (void)stop->Set();
    // Joined before the log is searched, so that lines written while the handler ends are
    // included, and before the driver is unloaded.
    handler.join();
    // What the handler reported about refused programs, for the record of the run.
    (void)std::system(
        ("grep -E 'alert|Unable|Fail' " + std::string(root) + "/trace.log | head -5").c_str());
    g_driver->Unload();
    g_listener.reset();
    // Comes after the search, because the trace log lies under this root.
    std::filesystem::remove_all(root);
    return 0;
}
