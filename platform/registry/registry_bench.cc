// Registry costs beside SQLite itself: a committed write (also taken in turn with SQLite's, one of
// each per round, so that both meet the same load on the disk), a read on an open key, and a
// one-shot ReadDword that opens the hive each time (beside SQLite opening, reading and closing the
// WAL copy). The anchors run the registry's own statements on a copy of a hive with
// journal_mode=DELETE and with journal_mode=WAL, both with synchronous=FULL, so the two journal
// modes stand side by side; the ratios are printed at the end.
//
// Files go to $NFX_BENCH_DIR (default /var/tmp), so the disk, not a memory file system, answers
// the flushes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/base/state_root.h"
#include "platform/registry/registry.h"

namespace {

using nfx::reg::Access;
using nfx::reg::Key;
using nfx::reg::RootKey;

// Emptied once per run.
const std::string& BenchDir() {
    static const std::string path = [] {
        const char* dir = std::getenv("NFX_BENCH_DIR");
        std::string p = std::string(dir != nullptr ? dir : "/var/tmp") + "/nfx_registry_bench";
        std::filesystem::remove_all(p);
        std::filesystem::create_directories(p);
        return p;
    }();
    return path;
}

// One state root on the disk for the whole run.
const std::string& StateRoot() {
    static const std::string root = [] {
        std::string path = BenchDir() + "/root";
        nfx::platform::SetStateRoot(path);
        if (!nfx::platform::EnsureStateFolders()) std::abort();
        return path;
    }();
    return root;
}

Key OpenBenchKey() {
    (void)StateRoot();
    Key key;
    if (Key::Create(RootKey::kLocalMachine, "Software\\Bench", Access::kReadWrite, key) != 0) {
        std::abort();
    }
    return key;
}

void BM_RegistrySetDword(benchmark::State& state) {
    const Key key = OpenBenchKey();
    std::uint32_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(key.SetDword("Value", ++i));
    state.SetLabel("registry (WAL, synchronous=FULL)");
}
BENCHMARK(BM_RegistrySetDword)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

void BM_RegistryGetDwordOnOpenKey(benchmark::State& state) {
    const Key key = OpenBenchKey();
    if (key.SetDword("Value", 1) != 0) std::abort();
    std::uint32_t value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(key.GetDword("Value", value));
}
BENCHMARK(BM_RegistryGetDwordOnOpenKey)->Unit(benchmark::kMicrosecond);

void BM_RegistryReadDwordOneShot(benchmark::State& state) {
    if (OpenBenchKey().SetDword("Value", 1) != 0) std::abort();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            nfx::reg::ReadDword(RootKey::kLocalMachine, "Software\\Bench", "Value"));
    }
}
BENCHMARK(BM_RegistryReadDwordOneShot)->Unit(benchmark::kMicrosecond);

// Open, write one value, close: what a tool or a one-off setting costs, the closing checkpoint
// included.
void BM_RegistrySetDwordOneShot(benchmark::State& state) {
    (void)OpenBenchKey();
    std::uint32_t i = 0;
    for (auto _ : state) {
        Key key;
        if (Key::Open(RootKey::kLocalMachine, "Software\\Bench", Access::kReadWrite, key) != 0 ||
            key.SetDword("Value", ++i) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
}
BENCHMARK(BM_RegistrySetDwordOneShot)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

// A copy of the machine hive in the given journal mode.
sqlite3* OpenHiveCopy(const char* journal_mode) {
    if (OpenBenchKey().SetDword("Value", 1) != 0) std::abort();
    const std::string source = StateRoot() + "/registry/machine.db";
    const std::string copy = BenchDir() + "/copy_" + journal_mode + ".db";
    sqlite3* from = nullptr;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_open(copy.c_str(), &db) != SQLITE_OK) {
        std::abort();
    }
    sqlite3_backup* backup = sqlite3_backup_init(db, "main", from, "main");
    if (backup == nullptr || sqlite3_backup_step(backup, -1) != SQLITE_DONE) std::abort();
    sqlite3_backup_finish(backup);
    sqlite3_close(from);
    sqlite3_exec(db, (std::string("PRAGMA journal_mode=") + journal_mode).c_str(), nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    return db;
}

// The registry's write of a value, as plain statements: the upsert and the change counter in one
// transaction.
class SqliteValueWriter {
public:
    explicit SqliteValueWriter(sqlite3* db) : db_(db) {
        sqlite3_prepare_v2(
            db_,
            "INSERT INTO vals(key, name, fold, type, data) VALUES(3, x'56616C7565', "
            "x'00560041004C00550045', 4, ?1) ON CONFLICT(key, fold) DO UPDATE SET type = "
            "excluded.type, data = excluded.data",
            -1, &upsert_, nullptr);
        sqlite3_prepare_v2(db_, "UPDATE hive SET change_seq = change_seq + 1", -1, &counter_,
                           nullptr);
    }
    ~SqliteValueWriter() {
        sqlite3_finalize(upsert_);
        sqlite3_finalize(counter_);
        sqlite3_close(db_);
    }
    SqliteValueWriter(const SqliteValueWriter&) = delete;
    SqliteValueWriter& operator=(const SqliteValueWriter&) = delete;

    // False when a statement or the commit failed.
    bool Write(std::uint32_t value) {
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_blob(upsert_, 1, &value, sizeof value, SQLITE_TRANSIENT);
        const bool stepped =
            sqlite3_step(upsert_) == SQLITE_DONE && sqlite3_step(counter_) == SQLITE_DONE;
        sqlite3_reset(upsert_);
        sqlite3_reset(counter_);
        return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && stepped;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* upsert_ = nullptr;
    sqlite3_stmt* counter_ = nullptr;
};

void BM_SqliteSetValue(benchmark::State& state) {
    const char* mode = state.range(0) == 0 ? "DELETE" : "WAL";
    SqliteValueWriter writer(OpenHiveCopy(mode));
    std::uint32_t i = 0;
    for (auto _ : state) {
        if (!writer.Write(++i)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetLabel(std::string("sqlite journal_mode=") + mode + ", synchronous=FULL");
}
BENCHMARK(BM_SqliteSetValue)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2);

// The same write as a one-shot: open the WAL copy, write in one transaction, close (SQLite's
// defaults: the last closer checkpoints and deletes the log).
void BM_SqliteSetValueOneShot(benchmark::State& state) {
    sqlite3_close(OpenHiveCopy("WAL"));
    const std::string copy = BenchDir() + "/copy_WAL.db";
    std::uint32_t i = 0;
    for (auto _ : state) {
        ++i;
        sqlite3* db = nullptr;
        sqlite3_stmt* upsert = nullptr;
        if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, "PRAGMA synchronous=FULL; BEGIN IMMEDIATE", nullptr, nullptr,
                         nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db,
                               "INSERT INTO vals(key, name, fold, type, data) VALUES(3, "
                               "x'56616C7565', x'00560041004C00550045', 4, ?1) ON CONFLICT(key, "
                               "fold) DO UPDATE SET type = excluded.type, data = excluded.data",
                               -1, &upsert, nullptr) != SQLITE_OK ||
            sqlite3_bind_blob(upsert, 1, &i, sizeof i, SQLITE_TRANSIENT) != SQLITE_OK ||
            sqlite3_step(upsert) != SQLITE_DONE ||
            sqlite3_exec(db, "UPDATE hive SET change_seq = change_seq + 1; COMMIT", nullptr,
                         nullptr, nullptr) != SQLITE_OK) {
            state.SkipWithError("write failed");
            break;
        }
        sqlite3_finalize(upsert);
        sqlite3_close(db);
    }
    state.SetLabel("sqlite journal_mode=WAL, synchronous=FULL");
}
BENCHMARK(BM_SqliteSetValueOneShot)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

// The registry's read of a value on an open key, as one prepared statement.
void BM_SqliteGetValue(benchmark::State& state) {
    const char* mode = state.range(0) == 0 ? "DELETE" : "WAL";
    sqlite3* db = OpenHiveCopy(mode);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT type, data FROM vals WHERE key = 3 AND fold = x'00560041004C00550045'", -1,
        &select, nullptr);
    for (auto _ : state) {
        if (sqlite3_step(select) != SQLITE_ROW) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(sqlite3_column_int(select, 0));
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    state.SetLabel(std::string("sqlite journal_mode=") + mode);
}
BENCHMARK(BM_SqliteGetValue)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The one-shot read as plain SQLite: open the WAL copy (a writer's connection, as the registry
// opens for a reader who may write), prepare the read, step, close. Arg 0: SQLite's defaults
// (the last closer checkpoints and deletes the log and its index); arg 1: the log and its index
// kept, as the registry keeps them for readers that may not write.
void BM_SqliteGetValueOneShot(benchmark::State& state) {
    const bool persist = state.range(0) == 1;
    sqlite3_close(OpenHiveCopy("WAL"));
    const std::string copy = BenchDir() + "/copy_WAL.db";
    int on = 1;
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_stmt* select = nullptr;
        if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            (persist &&
             (sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &on) != SQLITE_OK ||
              sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)) ||
            sqlite3_prepare_v2(
                db, "SELECT type, data FROM vals WHERE key = 3 AND fold = x'00560041004C00550045'",
                -1, &select, nullptr) != SQLITE_OK ||
            sqlite3_step(select) != SQLITE_ROW) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(sqlite3_column_int(select, 0));
        sqlite3_finalize(select);
        sqlite3_close(db);
    }
    state.SetLabel(persist ? "sqlite journal_mode=WAL, log kept" : "sqlite journal_mode=WAL");
}
BENCHMARK(BM_SqliteGetValueOneShot)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The committed write of both sides taken in turn, one of each per round, so that both meet the
// same load on the disk: the flush time swings several-fold within minutes under load, which the
// separate runs above cannot tell from a change. The medians of each are compared.
struct Interleaved {
    double registry = 0;
    double sqlite_wal = 0;
};
Interleaved g_interleaved;
constexpr std::uint32_t kInterleavedWarmup = 500;

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(),
                     values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

void BM_InterleavedSetValue(benchmark::State& state) {
    const Key key = OpenBenchKey();
    SqliteValueWriter writer(OpenHiveCopy("WAL"));
    std::vector<double> ours;
    std::vector<double> theirs;
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto micros = [](auto a, auto b) {
        return std::chrono::duration<double, std::micro>(b - a).count();
    };
    // Each side's log grows to its longest first (SQLite's to 1,000 pages, a flush of a file that
    // grew also making its new length durable); only the steady state after is timed.
    std::uint32_t i = 0;
    const auto sqlite_write = [&] { return writer.Write(i); };
    for (; i < kInterleavedWarmup; ++i) {
        if (key.SetDword("Value", i) != 0 || !sqlite_write()) {
            state.SkipWithError("warm-up write failed");
            return;
        }
    }
    for (auto _ : state) {
        ++i;
        const auto t0 = now();
        if (key.SetDword("Value", i) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        const auto t1 = now();
        if (!sqlite_write()) {
            state.SkipWithError("sqlite write failed");
            break;
        }
        const auto t2 = now();
        ours.push_back(micros(t0, t1));
        theirs.push_back(micros(t1, t2));
    }
    g_interleaved = {Median(ours), Median(theirs)};
    state.counters["registry_us"] = g_interleaved.registry;
    state.counters["sqlite_wal_us"] = g_interleaved.sqlite_wal;
    state.SetLabel("median of each: registry, sqlite WAL FULL");
}
BENCHMARK(BM_InterleavedSetValue)->UseRealTime()->Iterations(3000);

// Keeps each run's real time per iteration so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions, the median stands for the run.
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            const std::string name = run.run_name.str();
            if (!median && medians_.count(name) != 0) continue;
            if (median) medians_.insert(name);
            nanoseconds_[name] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const char* what, const std::string& ours, const std::string& anchor) const {
        const auto a = nanoseconds_.find(ours);
        const auto b = nanoseconds_.find(anchor);
        if (a == nanoseconds_.end() || b == nanoseconds_.end()) return;
        std::printf("%-58s %8.2f us / %8.2f us = %5.2fx\n", what, a->second / 1e3, b->second / 1e3,
                    a->second / b->second);
    }

private:
    std::map<std::string, double> nanoseconds_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratios (time against time):\n");
    reporter.PrintRatio("write: sqlite WAL / sqlite rollback journal",
                        "BM_SqliteSetValue/1/min_time:2.000/real_time",
                        "BM_SqliteSetValue/0/min_time:2.000/real_time");
    reporter.PrintRatio("write: registry (WAL) / sqlite rollback journal",
                        "BM_RegistrySetDword/min_time:2.000/real_time",
                        "BM_SqliteSetValue/0/min_time:2.000/real_time");
    reporter.PrintRatio("write: registry (WAL) / sqlite WAL",
                        "BM_RegistrySetDword/min_time:2.000/real_time",
                        "BM_SqliteSetValue/1/min_time:2.000/real_time");
    if (g_interleaved.sqlite_wal > 0) {
        std::printf("%-58s %8.2f us / %8.2f us = %5.2fx\n",
                    "write interleaved, medians: registry / sqlite WAL", g_interleaved.registry,
                    g_interleaved.sqlite_wal, g_interleaved.registry / g_interleaved.sqlite_wal);
    }
    reporter.PrintRatio("one-shot write: registry / sqlite WAL",
                        "BM_RegistrySetDwordOneShot/min_time:2.000/real_time",
                        "BM_SqliteSetValueOneShot/min_time:2.000/real_time");
    reporter.PrintRatio("read on an open key: registry / sqlite WAL",
                        "BM_RegistryGetDwordOnOpenKey", "BM_SqliteGetValue/1");
    reporter.PrintRatio("one-shot read: registry / sqlite WAL", "BM_RegistryReadDwordOneShot",
                        "BM_SqliteGetValueOneShot/0");
    reporter.PrintRatio("one-shot read: registry / sqlite WAL, log kept",
                        "BM_RegistryReadDwordOneShot", "BM_SqliteGetValueOneShot/1");
    reporter.PrintRatio("read: sqlite WAL / sqlite rollback journal", "BM_SqliteGetValue/1",
                        "BM_SqliteGetValue/0");
    benchmark::Shutdown();
    return 0;
}
