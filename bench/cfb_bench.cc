// Compound-file commits beside two anchors: commits per second when appending 100-byte records to
// a 100 MB store, and the time to open a store and read one stream, warm and cold (the file's
// cached pages dropped with posix_fadvise before each open); the same appends into an SQLite table
// (one transaction each) and a plain append followed by fdatasync; the same open and read of one
// row of the SQLite table, warm and cold alike, and both cold opens taken in turn. The ratios are
// printed at the end.
//
// Files go to $NFX_BENCH_DIR (default /var/tmp), so the disk, not a memory file system, answers
// the flushes. Each store is built once per run (about 100 MB each).
//
// Durable appends are timed in each side's steady state only. SQLite's write-ahead log is removed
// when its last connection closes; the next connection's commits grow the log file until the first
// checkpoint (1,000 pages by default), and a flush of a file that grew must also make its new size
// durable. From then on the log is written over from its start and a commit flushes its pages
// alone. Our store recycles the sectors its commits free, so its size stays. Each append
// benchmark therefore first commits kWarmupCommits times on each side untimed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/compound/compound_file.h"

namespace {

using nfx::cfb::CompoundFile;
using nfx::cfb::FileAccess;
using nfx::cfb::FileDisposition;
using nfx::cfb::SeekOrigin;
using nfx::cfb::Stream;
using nfx::cfb::StreamAccess;
using nfx::cfb::StreamDisposition;

constexpr std::size_t kStoreBytes = std::size_t{100} << 20;
constexpr std::size_t kRecord = 100;
// More commits than SQLite's log takes before its first checkpoint (1,000 pages, one or two a
// commit here).
constexpr int kWarmupCommits = 1200;

std::string BenchDir() {
    const char* dir = std::getenv("NFX_BENCH_DIR");
    std::string path = std::string(dir != nullptr ? dir : "/var/tmp") + "/nfx_cfb_bench";
    std::filesystem::create_directories(path);
    return path;
}

std::unique_ptr<Stream> OpenStream(CompoundFile& file, std::u16string_view name,
                                   StreamDisposition disposition) {
    std::unique_ptr<Stream> stream;
    if (file.OpenStream(name, StreamAccess::kReadWrite, disposition, &stream) != 0) std::abort();
    return stream;
}

// A store of 100 MB: one large recording stream, 200 report streams and a small settings stream.
const std::string& CompoundStore() {
    static const std::string path = [] {
        const std::string p = BenchDir() + "/store.dfl";
        std::filesystem::remove(p);
        std::unique_ptr<CompoundFile> file;
        if (CompoundFile::Open(p, FileAccess::kReadWrite, FileDisposition::kOpenOrCreate, &file)) {
            std::abort();
        }
        const std::vector<std::uint8_t> chunk(1 << 20, 0x5A);
        std::size_t n = 0;
        auto big = OpenStream(*file, u"records", StreamDisposition::kCreateNew);
        for (std::size_t done = 0; done < kStoreBytes - (4 << 20); done += chunk.size()) {
            if (big->Write(chunk, &n) != 0) std::abort();
        }
        big.reset();
        for (int i = 0; i < 200; ++i) {
            std::u16string name = u"al";
            for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
            auto report = OpenStream(*file, name, StreamDisposition::kCreateNew);
            if (report->Write(std::span(chunk).first(20000), &n) != 0) std::abort();
        }
        auto settings = OpenStream(*file, u"settings", StreamDisposition::kCreateNew);
        if (settings->Write(std::span(chunk).first(3000), &n) != 0) std::abort();
        settings.reset();
        if (file->Commit() != 0) std::abort();
        return p;
    }();
    return path;
}

// Appends record to the stream name and commits; false on any failure.
bool CompoundAppend(CompoundFile& file, const std::u16string& name,
                    const std::vector<std::uint8_t>& record) {
    auto stream = OpenStream(file, name, StreamDisposition::kOpenOrCreate);
    std::size_t n = 0;
    return stream->Seek(0, SeekOrigin::kEnd, nullptr) == 0 && stream->Write(record, &n) == 0 &&
           file.Commit() == 0;
}

// Appends one record per commit, to the large stream (arg 0) or to a small log stream (arg 1).
void BM_CompoundAppendCommit(benchmark::State& state) {
    std::unique_ptr<CompoundFile> file;
    if (CompoundFile::Open(CompoundStore(), FileAccess::kReadWrite, FileDisposition::kOpenExisting,
                           &file) != 0) {
        state.SkipWithError("cannot open the store");
        return;
    }
    const std::u16string name = state.range(0) == 0 ? u"records" : u"log";
    const std::vector<std::uint8_t> record(kRecord, 0x42);
    for (int i = 0; i < kWarmupCommits; ++i) {
        if (!CompoundAppend(*file, name, record)) {
            state.SkipWithError("append failed");
            return;
        }
    }
    for (auto _ : state) {
        if (!CompoundAppend(*file, name, record)) {
            state.SkipWithError("append failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(name == u"records" ? "into the 100 MB stream" : "into a log stream");
}

// Opens the store read-only and reads its 3000-byte stream; false on any failure.
bool CompoundOpenReadOne(const std::string& path, std::vector<std::uint8_t>* buffer) {
    std::unique_ptr<CompoundFile> file;
    std::unique_ptr<Stream> stream;
    std::size_t n = 0;
    return CompoundFile::Open(path, FileAccess::kReadOnly, FileDisposition::kOpenExisting, &file) ==
               0 &&
           file->OpenStream(u"settings", StreamAccess::kRead, StreamDisposition::kOpenExisting,
                            &stream) == 0 &&
           stream->Read(*buffer, &n) == 0 && n == 3000;
}

void BM_CompoundOpenReadOne(benchmark::State& state) {
    const std::string& path = CompoundStore();
    std::vector<std::uint8_t> buffer(4096);
    for (auto _ : state) {
        if (!CompoundOpenReadOne(path, &buffer)) {
            state.SkipWithError("read failed");
            return;
        }
    }
    state.SetLabel("100 MB store, 3000-byte stream");
}

// Drops the cached pages of the files, as after a restart.
void DropCache(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

void BM_CompoundOpenReadOneCold(benchmark::State& state) {
    const std::string& path = CompoundStore();
    std::vector<std::uint8_t> buffer(4096);
    for (auto _ : state) {
        state.PauseTiming();
        DropCache({path});
        state.ResumeTiming();
        if (!CompoundOpenReadOne(path, &buffer)) {
            state.SkipWithError("read failed");
            return;
        }
    }
    state.SetLabel("100 MB store, 3000-byte stream, cold");
}

sqlite3* OpenSqliteStore(const char* journal_mode) {
    const std::string path = BenchDir() + "/store_" + journal_mode + ".db";
    static std::vector<std::string> built;
    const bool fresh = std::find(built.begin(), built.end(), path) == built.end();
    if (fresh) {
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-journal");
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, (std::string("PRAGMA journal_mode=") + journal_mode).c_str(), nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    if (fresh) {
        built.push_back(path);
        sqlite3_exec(db, "CREATE TABLE log(id INTEGER PRIMARY KEY, record BLOB)", nullptr, nullptr,
                     nullptr);
        // Fill to about 100 MB in one transaction.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO log(record) VALUES(zeroblob(100))", -1, &insert,
                           nullptr);
        for (std::size_t i = 0; i < kStoreBytes / (kRecord + 20); ++i) {
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    return db;
}

// One transaction that inserts `record` with the prepared `insert`; what failed, or nullptr.
const char* SqliteAppend(sqlite3* db, sqlite3_stmt* insert,
                         const std::vector<std::uint8_t>& record) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(insert, 1, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) return "insert failed";
    sqlite3_reset(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return "commit failed";
    return nullptr;
}

// The anchor: one transaction per 100-byte row in an SQLite table of about 100 MB.
void BM_SqliteAppendTransaction(benchmark::State& state) {
    const char* mode = state.range(0) == 0 ? "DELETE" : "WAL";
    sqlite3* db = OpenSqliteStore(mode);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO log(record) VALUES(?)", -1, &insert, nullptr);
    const std::vector<std::uint8_t> record(kRecord, 0x42);
    for (int i = 0; i < kWarmupCommits; ++i) {
        if (const char* error = SqliteAppend(db, insert, record)) {
            state.SkipWithError(error);
            break;
        }
    }
    for (auto _ : state) {
        if (const char* error = SqliteAppend(db, insert, record)) {
            state.SkipWithError(error);
            break;
        }
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string("journal_mode=") + mode + ", synchronous=FULL");
}

// Opens the SQLite store read-only and reads one row; false on any failure.
bool SqliteOpenReadOne(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    const bool ok =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT record FROM log WHERE id = 4242", -1, &select, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(select) == SQLITE_ROW;
    if (ok) benchmark::DoNotOptimize(sqlite3_column_bytes(select, 0));
    sqlite3_finalize(select);
    sqlite3_close(db);
    return ok;
}

// The anchor of the open: open the SQLite store of about 100 MB and read one row.
void BM_SqliteOpenReadOne(benchmark::State& state) {
    sqlite3_close(OpenSqliteStore("DELETE"));  // built once
    const std::string path = BenchDir() + "/store_DELETE.db";
    for (auto _ : state) {
        if (!SqliteOpenReadOne(path)) {
            state.SkipWithError("read failed");
            return;
        }
    }
    state.SetLabel("100 MB database, one row");
}

void BM_SqliteOpenReadOneCold(benchmark::State& state) {
    sqlite3_close(OpenSqliteStore("DELETE"));  // built once
    const std::string path = BenchDir() + "/store_DELETE.db";
    for (auto _ : state) {
        state.PauseTiming();
        DropCache({path});
        state.ResumeTiming();
        if (!SqliteOpenReadOne(path)) {
            state.SkipWithError("read failed");
            return;
        }
    }
    state.SetLabel("100 MB database, one row, cold");
}

// The anchor: what one durable append costs at least.
void BM_PlainAppendFdatasync(benchmark::State& state) {
    const std::string path = BenchDir() + "/plain.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0644);
    const std::vector<std::uint8_t> record(kRecord, 0x42);
    for (auto _ : state) {
        if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
            ::fdatasync(fd) != 0) {
            state.SkipWithError("append failed");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

// The same three durable appends taken in turn, one of each per round, so that all three meet the
// same load on the disk; the medians of each are compared. The disk's flush time here swings
// several-fold within minutes under load, which the separate runs above cannot tell from a change.
struct Interleaved {
    double ours = 0;
    double sqlite_wal = 0;
    double plain = 0;
};
Interleaved g_interleaved;

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(),
                     values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

void BM_InterleavedDurableAppends(benchmark::State& state) {
    std::unique_ptr<CompoundFile> file;
    if (CompoundFile::Open(CompoundStore(), FileAccess::kReadWrite, FileDisposition::kOpenExisting,
                           &file) != 0) {
        state.SkipWithError("cannot open the store");
        return;
    }
    sqlite3* db = OpenSqliteStore("WAL");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO log(record) VALUES(?)", -1, &insert, nullptr);
    const std::string plain_path = BenchDir() + "/plain_interleaved.log";
    const int fd =
        ::open(plain_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0644);
    const std::vector<std::uint8_t> record(kRecord, 0x42);
    for (int i = 0; i < kWarmupCommits; ++i) {
        if (!CompoundAppend(*file, u"records", record)) {
            state.SkipWithError("append failed");
            break;
        }
        if (const char* error = SqliteAppend(db, insert, record)) {
            state.SkipWithError(error);
            break;
        }
    }
    std::vector<double> ours;
    std::vector<double> sqlite_wal;
    std::vector<double> plain;
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto micros = [](auto a, auto b) {
        return std::chrono::duration<double, std::micro>(b - a).count();
    };
    for (auto _ : state) {
        auto t0 = now();
        if (!CompoundAppend(*file, u"records", record)) {
            state.SkipWithError("append failed");
            break;
        }
        auto t1 = now();
        if (const char* error = SqliteAppend(db, insert, record)) {
            state.SkipWithError(error);
            break;
        }
        auto t2 = now();
        if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
            ::fdatasync(fd) != 0) {
            state.SkipWithError("plain append failed");
            break;
        }
        auto t3 = now();
        ours.push_back(micros(t0, t1));
        sqlite_wal.push_back(micros(t1, t2));
        plain.push_back(micros(t2, t3));
    }
    ::close(fd);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    g_interleaved = {Median(ours), Median(sqlite_wal), Median(plain)};
    state.counters["ours_us"] = g_interleaved.ours;
    state.counters["sqlite_wal_us"] = g_interleaved.sqlite_wal;
    state.counters["plain_us"] = g_interleaved.plain;
    state.SetLabel("median of each: 100 MB stream, sqlite WAL FULL, plain append + fdatasync");
}

// The cold open of both stores taken in turn, one of each per round (each after its file's pages
// were dropped), so that both meet the same load on the disk; the medians are compared.
struct ColdOpens {
    double ours = 0;
    double sqlite = 0;
};
ColdOpens g_cold_opens;

void BM_InterleavedColdOpens(benchmark::State& state) {
    const std::string& ours_path = CompoundStore();
    sqlite3_close(OpenSqliteStore("DELETE"));  // built once
    const std::string sqlite_path = BenchDir() + "/store_DELETE.db";
    std::vector<std::uint8_t> buffer(4096);
    std::vector<double> ours;
    std::vector<double> sqlite;
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto micros = [](auto a, auto b) {
        return std::chrono::duration<double, std::micro>(b - a).count();
    };
    for (auto _ : state) {
        DropCache({ours_path, sqlite_path});
        const auto t0 = now();
        if (!CompoundOpenReadOne(ours_path, &buffer)) {
            state.SkipWithError("read failed");
            break;
        }
        const auto t1 = now();
        DropCache({ours_path, sqlite_path});
        const auto t2 = now();
        if (!SqliteOpenReadOne(sqlite_path)) {
            state.SkipWithError("sqlite read failed");
            break;
        }
        const auto t3 = now();
        ours.push_back(micros(t0, t1));
        sqlite.push_back(micros(t2, t3));
    }
    g_cold_opens = {Median(ours), Median(sqlite)};
    state.counters["ours_us"] = g_cold_opens.ours;
    state.counters["sqlite_us"] = g_cold_opens.sqlite;
    state.SetLabel("median of each: 100 MB store, 3000-byte stream / one row, cold");
}

// The opens run first, on the stores as built: the append benchmarks change both stores thousands
// of times, as many as the disk allows in their time, so an open after them would meet a layout
// that differs from run to run and from build to build.
BENCHMARK(BM_CompoundOpenReadOne)->UseRealTime();
BENCHMARK(BM_CompoundOpenReadOneCold)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteOpenReadOne)->UseRealTime();
BENCHMARK(BM_SqliteOpenReadOneCold)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InterleavedColdOpens)->UseRealTime()->Iterations(600);
BENCHMARK(BM_CompoundAppendCommit)->Arg(0)->Arg(1)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SqliteAppendTransaction)->Arg(0)->Arg(1)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PlainAppendFdatasync)->UseRealTime()->MinTime(3);
BENCHMARK(BM_InterleavedDurableAppends)->UseRealTime()->Iterations(1500);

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
        std::printf("%-52s %9.1f us / %9.1f us = %5.2fx\n", what, a->second / 1e3, b->second / 1e3,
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
    reporter.PrintRatio("durable commit, 100 MB stream / sqlite WAL",
                        "BM_CompoundAppendCommit/0/min_time:3.000/real_time",
                        "BM_SqliteAppendTransaction/1/min_time:3.000/real_time");
    reporter.PrintRatio("durable commit, log stream / sqlite WAL",
                        "BM_CompoundAppendCommit/1/min_time:3.000/real_time",
                        "BM_SqliteAppendTransaction/1/min_time:3.000/real_time");
    if (g_interleaved.sqlite_wal > 0) {
        std::printf("%-52s %9.1f us / %9.1f us = %5.2fx (a plain durable append %.1f us)\n",
                    "durable commit interleaved, medians / sqlite WAL", g_interleaved.ours,
                    g_interleaved.sqlite_wal, g_interleaved.ours / g_interleaved.sqlite_wal,
                    g_interleaved.plain);
    }
    reporter.PrintRatio("open and read one, warm / sqlite", "BM_CompoundOpenReadOne/real_time",
                        "BM_SqliteOpenReadOne/real_time");
    reporter.PrintRatio("open and read one, cold / sqlite", "BM_CompoundOpenReadOneCold/real_time",
                        "BM_SqliteOpenReadOneCold/real_time");
    if (g_cold_opens.sqlite > 0) {
        std::printf("%-52s %9.1f us / %9.1f us = %5.2fx\n",
                    "open and read one cold interleaved, medians / sqlite", g_cold_opens.ours,
                    g_cold_opens.sqlite, g_cold_opens.ours / g_cold_opens.sqlite);
    }
    benchmark::Shutdown();
    return 0;
}
