// The service's report writers beside their anchors:
// - alert lines: one alert through the alert handler into "reports.dfl" (one durable commit per
//   line), with the store holding 0, 5 and 10 MB of other streams, beside one SQLite INSERT per
//   transaction (synchronous=FULL, the same durability) into a database of the same size; lines
//   per second and the 99th percentile of one line;
// - recording: 10 MB of 64-byte or 1,514-byte frames through the monitor callback into
//   "records.dfl" and committed, beside `tcpdump -r in.pcap -w out.pcap` of the same frames;
//   MB/s of each and the ratio.
//
// Files go to $NFX_BENCH_DIR (default /var/tmp), so the disk answers the flushes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "platform/base/testing/scoped_state_root.h"
#include "platform/nfxsdk/recording_backend.h"
#include "service/host/reports/adapter_reports.h"
#include "service/host/stores/dfl_stores.h"
#include "service/host/stores/service_log.h"
#include "storage/storage_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace nfx;

// The last rate of each benchmark and argument, for the ratios printed after the run.
std::map<std::string, double> g_rates;

std::string BenchDir() {
    const char* dir = std::getenv("NFX_BENCH_DIR");
    std::string path = std::string(dir != nullptr ? dir : "/var/tmp") + "/nfx_reports_bench";
    std::filesystem::create_directories(path);
    return path;
}

double Percentile99(std::vector<double>& samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// The service's stores in a fresh state root on the bench disk, with one adapter record.
struct Service {
    std::unique_ptr<platform::ScopedStateRoot> root;
    nfxsdk::RecordingBackend backend;
    std::unique_ptr<nfxsdk::ScopedBackend> installed;
    host::AdapterTable table{
        [](std::string_view, std::string_view, std::string_view, const std::string&) {}};
    host::LogLimits limits;
    host::ReportServices services;
    std::unique_ptr<host::AdapterReports> reports;
    host::AdapterPtr record;
    std::string home;

    explicit Service(std::size_t filler_bytes) {
        ::setenv("TMPDIR", BenchDir().c_str(), 1);
        root = std::make_unique<platform::ScopedStateRoot>();
        installed = std::make_unique<nfxsdk::ScopedBackend>(backend);
        home = root->path() + "/home";
        std::filesystem::create_directories(home);
        host::ResetServiceLogForTesting();
        host::SetServiceHomeDirectory(root->path());
        if (host::StartDflManager(home, host::ServiceLogHooks(64 * 1024)) !=
            host::DflSetupResult::kStarted)
            std::abort();
        limits.alert = limits.recording = 1'000'000u * 1024u;
        reports = std::make_unique<host::AdapterReports>(table, limits, host::CrcKeys{}, services);
        record = table.AddAdapterRecord(1);
        record->alert_logging = true;
        if (filler_bytes != 0) {
            const host::ScopedDflStore store(host::kReportsStoreName);
            std::unique_ptr<storage::StorageStream> stream;
            if (store.file()->CreateStream("filler", storage::kModeCreateReplace, &stream) != 0) {
                std::abort();
            }
            const std::vector<char> chunk(1 << 20, 'f');
            std::uint32_t n = 0;
            for (std::size_t done = 0; done < filler_bytes; done += chunk.size()) {
                if (stream->Write(chunk.data(), static_cast<std::uint32_t>(chunk.size()), &n)) {
                    std::abort();
                }
            }
        }
    }
    ~Service() {
        reports.reset();
        host::StopDflManager();
        host::ResetServiceLogForTesting();
    }
};

void BM_AlertLine(benchmark::State& state) {
    Service service(static_cast<std::size_t>(state.range(0)) << 20);
    std::vector<double> samples;
    std::uint64_t n = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        service.reports->RaiseAdapterAlert(1, 5, "blocked host " + std::to_string(++n),
                                           "Ethernet adapter", "");
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["p99_ms"] = Percentile99(samples);
    g_rates["alert " + std::to_string(state.range(0))] =
        static_cast<double>(state.iterations()) /
        (std::accumulate(samples.begin(), samples.end(), 0.0) / 1000.0);
}
BENCHMARK(BM_AlertLine)->Arg(0)->Arg(5)->Arg(10)->UseRealTime()->MinTime(3);

void BM_SqliteRow(benchmark::State& state) {
    const std::string path = BenchDir() + "/anchor.db";
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE filler(b BLOB); CREATE TABLE alerts(line TEXT)", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::int64_t mb = 0; mb < state.range(0); ++mb) {
        sqlite3_exec(db, "INSERT INTO filler VALUES(zeroblob(1048576))", nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO alerts VALUES(?)", -1, &insert, nullptr);
    const std::string line =
        "03/05/2026\t14:07:09\t000003E8\t05\tHost address blocked\t192.168.1.10\t\t\tblocked "
        "host 1\talice\t\t\t0000\t00-11-22-33-44-55\t1A2B3C4D\n";
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_text(insert, 1, line.data(), static_cast<int>(line.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["p99_ms"] = Percentile99(samples);
    g_rates["sqlite " + std::to_string(state.range(0))] =
        static_cast<double>(state.iterations()) /
        (std::accumulate(samples.begin(), samples.end(), 0.0) / 1000.0);
}
BENCHMARK(BM_SqliteRow)->Arg(0)->Arg(5)->Arg(10)->UseRealTime()->MinTime(3);

constexpr std::size_t kRecordingBytes = 10u << 20;

std::vector<std::uint8_t> Frame(std::size_t size) {
    std::vector<std::uint8_t> frame(size, 0x5A);
    frame[12] = 0x08;
    frame[13] = 0x00;
    return frame;
}

void BM_Recording(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> frame = Frame(size);
    const std::size_t frames = kRecordingBytes / (size + 16);
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto service = std::make_unique<Service>(0);
        state.ResumeTiming();
        const auto start = Clock::now();
        service->reports->ResumeMonitorLog(*service->record);
        for (std::size_t i = 0; i < frames; ++i) {
            service->reports->NFXMonitorHandler(*service->record, static_cast<std::uint32_t>(i), 0,
                                                frame);
        }
        service->reports->CloseMonitorLog(*service->record);  // the commit
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        service.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) *
                                                      frames * (size + 16)));
    g_rates["recording " + std::to_string(size)] =
        static_cast<double>(static_cast<std::size_t>(state.iterations()) * frames * (size + 16)) /
        seconds / 1e6;
}
BENCHMARK(BM_Recording)->Arg(64)->Arg(1514)->UseRealTime()->Unit(benchmark::kMillisecond);

// The anchor: tcpdump copying a capture of the same frames (its own read and write).
void BM_TcpdumpCopy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::size_t frames = kRecordingBytes / (size + 16);
    const std::string in = BenchDir() + "/in.pcap";
    const std::string out = BenchDir() + "/out.pcap";
    {
        std::ofstream file(in, std::ios::binary);
        const std::uint32_t header[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 1};
        file.write(reinterpret_cast<const char*>(header), sizeof header);
        const std::vector<std::uint8_t> frame = Frame(size);
        for (std::size_t i = 0; i < frames; ++i) {
            const std::uint32_t record[4] = {static_cast<std::uint32_t>(i), 0,
                                             static_cast<std::uint32_t>(size),
                                             static_cast<std::uint32_t>(size)};
            file.write(reinterpret_cast<const char*>(record), sizeof record);
            file.write(reinterpret_cast<const char*>(frame.data()),
                       static_cast<std::streamsize>(size));
        }
    }
    const std::string command =
        "tcpdump -r " + in + " -w " + out + " 2>/dev/null && sync -d " + out;
    const auto start = Clock::now();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) std::abort();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) *
                                                      frames * (size + 16)));
    g_rates["tcpdump " + std::to_string(size)] =
        static_cast<double>(static_cast<std::size_t>(state.iterations()) * frames * (size + 16)) /
        seconds / 1e6;
}
BENCHMARK(BM_TcpdumpCopy)->Arg(64)->Arg(1514)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const int mb : {0, 5, 10}) {
        const std::string arg = std::to_string(mb);
        if (g_rates.count("alert " + arg) && g_rates.count("sqlite " + arg)) {
            std::printf("alert lines/s at %d MB: %.0f, SQLite rows/s: %.0f, ratio %.2f\n", mb,
                        g_rates["alert " + arg], g_rates["sqlite " + arg],
                        g_rates["alert " + arg] / g_rates["sqlite " + arg]);
        }
    }
    for (const int size : {64, 1514}) {
        const std::string arg = std::to_string(size);
        if (g_rates.count("recording " + arg) && g_rates.count("tcpdump " + arg)) {
            std::printf("recording MB/s of %d-byte frames: %.1f, tcpdump -w: %.1f, ratio %.2f\n",
                        size, g_rates["recording " + arg], g_rates["tcpdump " + arg],
                        g_rates["recording " + arg] / g_rates["tcpdump " + arg]);
        }
    }
    return 0;
}
