// The DNS cache beside dnsmasq answering the same names from its cache:
// - AddRecords: records per second into a cache of 100,000 names (each record renews a cached
//   name, the merge path the drivers' answers take most);
// - Lookup: one address-to-name lookup, the work of every alert text, beside one query to
//   dnsmasq over loopback UDP for a name it holds (the anchor: what a user would run instead);
// - LoadCacheFiles: start-up with a 10 MB ".old" and a 10 MB ".cur" file;
// - memory per cached name (heap growth over 100,000 names, from mallinfo2).
// dnsmasq is skipped with a note when it is not installed. Files go to $NFX_BENCH_DIR
// (default /var/tmp).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/engine/dns_cache/dns_manager.h"

extern char** environ;

namespace {

using namespace nfx;
using engine::DnsManager;
using engine::DnsSettings;

constexpr std::size_t kNames = 100'000;
std::map<std::string, double> g_results;

std::string BenchDir() {
    const char* dir = std::getenv("NFX_BENCH_DIR");
    std::string path = std::string(dir != nullptr ? dir : "/var/tmp") + "/nfx_dns_bench";
    std::filesystem::create_directories(path);
    return path;
}

std::string Name(std::size_t i) {
    return "h" + std::to_string(i) + ".d" + std::to_string(i % 1000) + ".example";
}
std::uint32_t Address(std::size_t i) { return htonl(static_cast<std::uint32_t>(0x0a000000u + i)); }

NfxDnsARecord Record(std::size_t i) {
    NfxDnsARecord record{};
    const std::string name = Name(i);
    std::memcpy(record.host_name, name.data(), name.size());
    record.address_count = 1;
    record.addresses[0] = Address(i);
    return record;
}

std::unique_ptr<DnsManager> FilledCache() {
    auto dns = std::make_unique<DnsManager>(DnsSettings{"", "", 12, 0});
    std::vector<NfxDnsARecord> batch;
    for (std::size_t i = 0; i < kNames; ++i) {
        batch.push_back(Record(i));
        if (batch.size() == 64) {
            dns->AddRecords(batch);
            batch.clear();
        }
    }
    dns->AddRecords(batch);
    return dns;
}

void BM_AddRecords(benchmark::State& state) {
    auto dns = FilledCache();
    std::size_t next = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const NfxDnsARecord record = Record(next);
        dns->AddRecords(std::span(&record, 1));
        next = (next + 7919) % kNames;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_results["add"] = static_cast<double>(state.iterations()) / seconds;
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddRecords)->Unit(benchmark::kMicrosecond);

void BM_Lookup(benchmark::State& state) {
    auto dns = FilledCache();
    std::size_t next = 0;
    std::string name;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(dns->Lookup(Address(next), name));
        next = (next + 7919) % kNames;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_results["lookup ns"] = seconds * 1e9 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Lookup);

void WriteCacheFile(const std::string& path, std::size_t first, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::array<std::uint8_t, engine::kDnsCacheRecordSize> buffer{};
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    for (std::size_t i = 0; i * engine::kDnsCacheRecordSize < bytes; ++i) {
        engine::WriteDnsCacheRecord(engine::DnsCacheRecord{Record(first + i), now}, buffer);
        out.write(reinterpret_cast<const char*>(buffer.data()),
                  static_cast<std::streamsize>(buffer.size()));
    }
}

void BM_LoadCacheFiles(benchmark::State& state) {
    const std::string base = BenchDir() + "/cache";
    WriteCacheFile(base + ".old", 0, 10u << 20);
    WriteCacheFile(base + ".cur", 8000, 10u << 20);  // half its names renew ones of ".old"
    std::size_t names = 0;
    for (auto _ : state) {
        DnsManager dns(DnsSettings{base, "", 12, 10u << 20});
        dns.LoadCacheFiles(engine::kDnsAlertKind1);
        names = dns.size();
    }
    state.counters["names"] = static_cast<double>(names);
    std::filesystem::remove(base + ".old");
    std::filesystem::remove(base + ".cur");
}
BENCHMARK(BM_LoadCacheFiles)->Unit(benchmark::kMillisecond);

void BM_MemoryPerName(benchmark::State& state) {
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        auto dns = FilledCache();
        const std::size_t after = mallinfo2().uordblks;
        state.counters["bytes/name"] =
            static_cast<double>(after - before) / static_cast<double>(kNames);
    }
}
BENCHMARK(BM_MemoryPerName)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the anchor: dnsmasq answering the same names from its cache

std::vector<std::uint8_t> Query(std::uint16_t id, const std::string& name) {
    std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8),
                                   static_cast<std::uint8_t>(id),
                                   0x01,
                                   0x00,
                                   0,
                                   1,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0};
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// True when dnsmasq answered the name with at least one record.
bool Ask(int fd, std::uint16_t id, const std::string& name) {
    const std::vector<std::uint8_t> q = Query(id, name);
    if (::send(fd, q.data(), q.size(), 0) != static_cast<ssize_t>(q.size())) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return false;
    std::uint8_t answer[512];
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    return n >= 12 && answer[0] == (id >> 8) && answer[1] == (id & 0xff) &&
           (answer[3] & 0x0f) == 0 && (answer[6] << 8 | answer[7]) > 0;
}

struct Dnsmasq {
    pid_t pid = 0;
    int fd = -1;
    ~Dnsmasq() {
        if (fd >= 0) ::close(fd);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            (void)::waitpid(pid, nullptr, 0);
        }
    }
};

void BM_DnsmasqQuery(benchmark::State& state) {
    if (std::system("command -v dnsmasq >/dev/null 2>&1") != 0) {
        state.SkipWithError("dnsmasq is not installed");
        return;
    }
    const std::string hosts = BenchDir() + "/hosts";
    {
        std::ofstream out(hosts);
        for (std::size_t i = 0; i < kNames; ++i) {
            in_addr a{Address(i)};
            char text[INET_ADDRSTRLEN];
            out << ::inet_ntop(AF_INET, &a, text, sizeof text) << ' ' << Name(i) << '\n';
        }
    }
    const std::string port = std::to_string(20000 + ::getpid() % 20000);
    const std::string port_option = "--port=" + port;
    const std::string hosts_option = "--addn-hosts=" + hosts;
    std::vector<const char*> argv = {
        "dnsmasq",     "--keep-in-foreground",       "--no-resolv",
        "--no-hosts",  "--listen-address=127.0.0.1", "--bind-interfaces",
        "--pid-file=", port_option.c_str(),          hosts_option.c_str()};
    if (::geteuid() == 0) argv.push_back("--user=root");
    argv.push_back(nullptr);
    Dnsmasq server;
    if (::posix_spawnp(&server.pid, "dnsmasq", nullptr, nullptr, const_cast<char**>(argv.data()),
                       environ) != 0) {
        state.SkipWithError("cannot start dnsmasq");
        return;
    }
    server.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(server.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // dnsmasq reads its 100,000 names before it answers; a refused query comes back at once.
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        ready = Ask(server.fd, 1, Name(kNames - 1));
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ready) {
        state.SkipWithError("dnsmasq does not answer");
        return;
    }
    std::size_t next = 0;
    std::uint16_t id = 2;
    std::size_t failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!Ask(server.fd, id++, Name(next))) ++failures;
        next = (next + 7919) % kNames;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_results["dnsmasq ns"] = seconds * 1e9 / static_cast<double>(state.iterations());
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_DnsmasqQuery)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_results.count("lookup ns") && g_results.count("dnsmasq ns")) {
        std::printf(
            "Lookup of a cached address: %.0f ns; dnsmasq answering a cached name: %.0f ns;"
            " ratio %.4f\n",
            g_results["lookup ns"], g_results["dnsmasq ns"],
            g_results["lookup ns"] / g_results["dnsmasq ns"]);
    }
    if (g_results.count("add") && g_results.count("dnsmasq ns")) {
        std::printf("AddRecords: %.0f records/s; dnsmasq: %.0f answers/s; ratio %.2f\n",
                    g_results["add"], 1e9 / g_results["dnsmasq ns"],
                    g_results["add"] / (1e9 / g_results["dnsmasq ns"]));
    }
    return 0;
}
