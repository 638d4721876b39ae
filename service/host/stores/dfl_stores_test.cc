// The service's stores and their manager thread, and the service log written into the trace store,
// read back through gsf.
#include "service/host/stores/dfl_stores.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/compound/testing/cfb_test_util.h"
#include "platform/scm/event_log.h"
#include "service/host/stores/service_log.h"

namespace nfx::host {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kSmallestLimit = 2 * 1024;  // "MaxTraceLogKBSize" 2
constexpr const char* kStores[] = {"nfxcfg.dfl", "reports.dfl", "records.dfl", "trace.dfl"};

class DflStoresTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_);
        fs::create_directories(errors_);
        ResetServiceLogForTesting();
        SetServiceHomeDirectory(errors_);
    }
    void TearDown() override {
        StopDflManager();
        ResetServiceLogForTesting();
    }

    // The messages of the records in "errors.log".
    std::vector<std::string> ErrorLogMessages() {
        std::string text;
        if (FILE* f = std::fopen((errors_ + "/errors.log").c_str(), "rb")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
            std::fclose(f);
        }
        return Messages(text, true);
    }

    // A stream of a store as gsf reads it; nullopt when gsf finds no such stream.
    std::optional<std::string> GsfCat(const std::string& store, const std::string& stream) {
        std::string out;
        if (cfb::testing::RunCommand("gsf cat '" + home_ + "/" + store + "' '" + stream + "'",
                                     &out) != 0) {
            return std::nullopt;
        }
        return out;
    }

    // The messages of the service log records in text, in order (error_log_form: the records of
    // "errors.log", without the leading line break).
    static std::vector<std::string> Messages(const std::string& text, bool error_log_form = false) {
        const std::regex record(std::string(error_log_form ? "" : "\r\n") +
                                "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d [ \\w.]{16,} "
                                "[ \\d]{4}\\d [0-9a-f]{8} [IE] \\w+\r\n([^\r\n]*)\r\n");
        std::vector<std::string> messages;
        auto it = std::sregex_iterator(text.begin(), text.end(), record);
        std::size_t covered = 0;
        for (; it != std::sregex_iterator(); ++it) {
            EXPECT_EQ(static_cast<std::size_t>(it->position()), covered) << "a broken record";
            covered = static_cast<std::size_t>(it->position() + it->length());
            messages.push_back((*it)[1]);
        }
        EXPECT_EQ(covered, text.size()) << "a broken record at the end";
        return messages;
    }

    platform::ScopedStateRoot root_;
    const std::string home_ = root_.path() + "/home";
    const std::string errors_ = root_.path() + "/errors";
};

TEST_F(DflStoresTest, OpensItsStoresAndServesThemByName) {
    ASSERT_EQ(StartDflManager(home_, ServiceLogHooks(kSmallestLimit)), DflSetupResult::kStarted);
    EXPECT_EQ(StartDflManager(home_, ServiceLogHooks(kSmallestLimit)), DflSetupResult::kThread);
    for (const char* name : kStores) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_regular_file(home_ + "/" + name));
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ScopedDflStore store(upper);
        ASSERT_TRUE(store);
        EXPECT_FALSE(store.file()->read_only());
        EXPECT_EQ(store.file()->GetName(), home_ + "/" + name);
    }
    EXPECT_EQ(AcquireDflStore("archive.dfl"), nullptr);

    StopDflManager();
    EXPECT_EQ(AcquireDflStore("trace.dfl"), nullptr);
    const auto log = GsfCat("trace.dfl", "nfxdbg.log");
    ASSERT_TRUE(log.has_value());
    const std::vector<std::string> messages = Messages(*log);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind("DFL thread created (0x", 0), 0u);
    EXPECT_EQ(messages[1], "DFL thread terminated");
}

// The manager knows its log only through the hooks of its owner: each start and end once, on
// the manager thread, with the store folder; its own records through write. A refused start
// leaves no manager behind, and the log is ended all the same.
TEST_F(DflStoresTest, DrivesTheLogOnlyThroughItsOwnersHooks) {
    struct Recorded {
        std::mutex mutex;
        std::vector<std::string> calls;
        std::thread::id start_thread;
        void Add(std::string call) {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(call));
        }
    };
    for (const bool start_succeeds : {true, false}) {
        SCOPED_TRACE(start_succeeds ? "start succeeds" : "start refused");
        Recorded recorded;
        DflLogHooks hooks;
        hooks.start = [&](std::string_view folder) {
            recorded.start_thread = std::this_thread::get_id();
            recorded.Add("start " + std::string(folder));
            return start_succeeds;
        };
        hooks.end = [&] { recorded.Add("end"); };
        hooks.write = [&](std::string_view level, std::string_view, int, std::string_view function,
                          std::string_view message) {
            recorded.Add(std::string(level) + " " + std::string(function) + " " +
                         std::string(message.substr(0, message.find(" ("))));
        };
        EXPECT_EQ(StartDflManager(home_, std::move(hooks)),
                  start_succeeds ? DflSetupResult::kStarted : DflSetupResult::kServiceLog);
        EXPECT_EQ(ScopedDflStore("trace.dfl").file() != nullptr, start_succeeds);
        StopDflManager();
        EXPECT_NE(recorded.start_thread, std::this_thread::get_id());
        const std::vector<std::string> expected =
            start_succeeds
                ? std::vector<std::string>{"start " + home_ + "/", "I NfxDflMgr DFL thread created",
                                           "I NfxDflMgr DFL thread terminated", "end"}
                : std::vector<std::string>{"start " + home_ + "/", "end"};
        EXPECT_EQ(recorded.calls, expected);
    }
    // Without hooks the stores are served all the same, and nothing is written to any log.
    ASSERT_EQ(StartDflManager(home_, DflLogHooks{}), DflSetupResult::kStarted);
    EXPECT_NE(ScopedDflStore("reports.dfl").file(), nullptr);
    StopDflManager();
    EXPECT_TRUE(ErrorLogMessages().empty());
}

TEST_F(DflStoresTest, SetUpFailuresLeaveNothingOpen) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        DflSetupResult expected;
    };
    std::unique_ptr<storage::StorageFile> other_writer;
    const Case cases[] = {
        {"no store folder", [&] { fs::remove_all(home_); }, DflSetupResult::kOpenConfigStore},
        {"reports.dfl is a folder", [&] { fs::create_directories(home_ + "/reports.dfl"); },
         DflSetupResult::kOpenReportsStore},
        {"trace.dfl held by another writer",
         [&] {
             other_writer = std::make_unique<storage::StorageFile>();
             ASSERT_EQ(other_writer->Open(home_ + "/trace.dfl", false), 0u);
         },
         DflSetupResult::kOpenTraceStore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_);
        fs::create_directories(home_);
        fs::remove(errors_ + "/errors.log");
        ResetServiceLogForTesting();
        SetServiceHomeDirectory(errors_);
        c.arrange();
        ServiceLog("kept for the log", __FILE__, __LINE__, "Test", "I");
        EXPECT_EQ(StartDflManager(home_, ServiceLogHooks(kSmallestLimit)), c.expected);
        EXPECT_EQ(AcquireDflStore("nfxcfg.dfl"), nullptr);
        ServiceLog("after the failed start", __FILE__, __LINE__, "Test", "I");
        // No log will come: both records are in the error log.
        EXPECT_EQ(ErrorLogMessages(),
                  (std::vector<std::string>{"kept for the log", "after the failed start"}));
        other_writer.reset();
        // The configuration store was opened and closed again: nobody holds it.
        if (fs::exists(home_ + "/nfxcfg.dfl")) {
            storage::StorageFile again;
            EXPECT_EQ(again.Open(home_ + "/nfxcfg.dfl", false), 0u);
        }
    }
    // And a manager starts afterwards.
    fs::remove_all(home_);
    fs::create_directories(home_);
    ASSERT_EQ(StartDflManager(home_, ServiceLogHooks(kSmallestLimit)), DflSetupResult::kStarted);
    EXPECT_NE(ScopedDflStore("nfxcfg.dfl").file(), nullptr);
}

TEST_F(DflStoresTest, ServiceLogRecordsLevelsAndLengths) {
    ASSERT_EQ(StartDflManager(home_, ServiceLogHooks(256 * 1024)), DflSetupResult::kStarted);
    ServiceLog("information", "/src/service/host/adapter.cc", 42, "StartSession", "I");
    ServiceLog("an error", "adapter.cc", 7, "StartSession", "E");
    ServiceLog("debug", "adapter.cc", 8, "StartSession", "D");
    ServiceLog(std::string(1000, 'x'), "adapter.cc", 9, "StartSession", "I");  // over 1,023
    NFX_SERVICE_LOG("I", "Test", "formatted %d %s", 5, "five");
    StopDflManager();
    ServiceLog("after the end", "adapter.cc", 10, "StartSession", "I");
    EXPECT_EQ(ErrorLogMessages(), std::vector<std::string>{"after the end"});

    const auto log = GsfCat("trace.dfl", "nfxdbg.log");
    ASSERT_TRUE(log.has_value());
    std::vector<std::string> messages = Messages(*log);
    std::erase_if(messages, [](const std::string& m) { return m.rfind("DFL thread ", 0) == 0; });
    EXPECT_EQ(messages, (std::vector<std::string>{"information", "an error", "formatted 5 five"}));
    EXPECT_NE(log->find("       adapter.cc    42 "), std::string::npos);
    EXPECT_NE(log->find(" I StartSession\r\ninformation\r\n"), std::string::npos);
    EXPECT_NE(log->find(" E StartSession\r\nan error\r\n"), std::string::npos);
}

TEST_F(DflStoresTest, RecordsBeforeTheStartAreWrittenWhenItStarts) {
    // A stop control can come while the service is still starting up: its record waits for the
    // log, up to 64 records; the rest go to the error log.
    for (int i = 0; i < 70; ++i) NFX_SERVICE_LOG("I", "OnStop", "early %02d", i);
    ASSERT_EQ(StartDflManager(home_, ServiceLogHooks(256 * 1024)), DflSetupResult::kStarted);
    ServiceLog("later", __FILE__, __LINE__, "Test", "I");
    StopDflManager();
    const auto log = GsfCat("trace.dfl", "nfxdbg.log");
    ASSERT_TRUE(log.has_value());
    std::vector<std::string> messages = Messages(*log);
    std::erase_if(messages, [](const std::string& m) { return m.rfind("DFL thread ", 0) == 0; });
    ASSERT_EQ(messages.size(), 65u);
    for (int i = 0; i < 64; ++i) {
        char expected[16];
        std::snprintf(expected, sizeof expected, "early %02d", i);
        EXPECT_EQ(messages[static_cast<std::size_t>(i)], expected);
    }
    EXPECT_EQ(messages[64], "later");
    EXPECT_EQ(ErrorLogMessages(), (std::vector<std::string>{"early 64", "early 65", "early 66",
                                                            "early 67", "early 68", "early 69"}));
}

TEST_F(DflStoresTest, ARecordTheStoreCannotTakeGoesToTheErrorLog) {
    ASSERT_EQ(StartDflManager(home_, ServiceLogHooks(256 * 1024)), DflSetupResult::kStarted);
    ServiceLog("stored", __FILE__, __LINE__, "Test", "I");
    // The trace store is gone until a later reopen: the record is not lost.
    DflStore* held = AcquireDflStore("trace.dfl");
    ASSERT_NE(held, nullptr);
    fs::rename(home_, home_ + ".moved");
    EXPECT_FALSE(ReopenDflStore(held, true));
    ServiceLog("while the store is away", __FILE__, __LINE__, "Test", "E");
    fs::rename(home_ + ".moved", home_);
    StopDflManager();
    const auto contains = [](const std::vector<std::string>& messages, const char* message) {
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    };
    EXPECT_TRUE(contains(ErrorLogMessages(), "while the store is away"));
    const auto log = GsfCat("trace.dfl", "nfxdbg.log");
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(contains(Messages(*log), "stored"));
}

TEST_F(DflStoresTest, AnUnreadableStoreIsMovedAsideAndReportedInTheServiceAndEventLogs) {
    const std::string damaged = home_ + "/reports.dfl";
    {
        std::FILE* f = std::fopen(damaged.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("not a compound file", f);
        std::fclose(f);
    }
    // The service's current folder is wherever its starter ran: nothing is written there.
    const std::string folder = root_.path() + "/started-here";
    fs::create_directories(folder);
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    const DflSetupResult started = StartDflManager(home_, ServiceLogHooks(256 * 1024));
    StopDflManager();
    fs::current_path(before);
    ASSERT_EQ(started, DflSetupResult::kStarted);
    EXPECT_TRUE(fs::is_empty(folder));

    const auto log = GsfCat("trace.dfl", "nfxdbg.log");
    ASSERT_TRUE(log.has_value());
    const std::vector<std::string> messages = Messages(*log);
    static const std::regex notice("The unreadable store " + home_ +
                                   "/reports\\.dfl was moved aside to " + home_ +
                                   "/reports\\.dfl\\.bad-\\d{8}-\\d{6}-1; a new empty store takes "
                                   "its place");
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(std::regex_match(messages[0], notice)) << messages[0];
    EXPECT_NE(log->find(" E NfxDflMgr\r\nThe unreadable store "), std::string::npos);
    const auto events = scm::ReadEventLog(scm::EventLogPath());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "Error");
    EXPECT_EQ(events[0].text, messages[0] + ".");
}

TEST_F(DflStoresTest, FullLogRotatesWithoutLosingARecord) {
    ASSERT_EQ(StartDflManager(home_, ServiceLogHooks(kSmallestLimit)), DflSetupResult::kStarted);
    constexpr int kRecords = 100;  // 75 bytes each: three rotations or more
    for (int i = 0; i < kRecords; ++i) {
        NFX_SERVICE_LOG("I", "Test", "record %04d", i);
    }
    StopDflManager();
    const auto current = GsfCat("trace.dfl", "nfxdbg.log");
    const auto backup = GsfCat("trace.dfl", "~nfxdbg.log");
    ASSERT_TRUE(current.has_value() && backup.has_value());
    EXPECT_LE(current->size(), kSmallestLimit + 200u);
    EXPECT_GT(backup->size(), kSmallestLimit);

    // The backup and the current stream hold consecutive records up to the last one.
    std::vector<std::string> messages = Messages(*backup);
    const std::vector<std::string> newer = Messages(*current);
    messages.insert(messages.end(), newer.begin(), newer.end());
    ASSERT_EQ(messages.back(), "DFL thread terminated");
    messages.pop_back();
    std::erase_if(messages, [](const std::string& m) { return m.rfind("DFL thread ", 0) == 0; });
    ASSERT_GT(messages.size(), 20u);
    const int first = std::stoi(messages.front().substr(7));
    for (std::size_t i = 0; i < messages.size(); ++i) {
        char expected[16];
        std::snprintf(expected, sizeof expected, "record %04d", first + static_cast<int>(i));
        ASSERT_EQ(messages[i], expected);
    }
    EXPECT_EQ(first + static_cast<int>(messages.size()), kRecords);
}

TEST_F(DflStoresTest, WhatTheLogHeldBeforeCountsTowardsItsLimit) {
    {
        storage::StorageFile trace;
        ASSERT_EQ(trace.Open(home_ + "/trace.dfl", false), 0u);
        std::unique_ptr<storage::StorageStream> stream;
        ASSERT_EQ(trace.CreateStream("nfxdbg.log", storage::kModeCreateReplace, &stream), 0u);
        const std::string earlier(3000, 'e');
        std::uint32_t written = 0;
        ASSERT_EQ(stream->Write(earlier.data(), 3000, &written), 0u);
    }
    ASSERT_EQ(StartDflManager(home_, ServiceLogHooks(kSmallestLimit)), DflSetupResult::kStarted);
    StopDflManager();
    EXPECT_EQ(GsfCat("trace.dfl", "~nfxdbg.log"), std::string(3000, 'e'));
    const auto current = GsfCat("trace.dfl", "nfxdbg.log");
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(Messages(*current).size(), 2u);
}

TEST_F(DflStoresTest, ConcurrentWritersAndRotationsKeepRecordsWhole) {
    ASSERT_EQ(StartDflManager(home_, ServiceLogHooks(kSmallestLimit)), DflSetupResult::kStarted);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < kPerThread; ++i) {
                    NFX_SERVICE_LOG("I", "Writer", "writer %d record %04d", t, i);
                }
            });
        }
        // Other users of the trace store in between.
        for (int i = 0; i < 20; ++i) {
            ScopedDflStore store("trace.dfl");
            ASSERT_TRUE(store);
            std::vector<std::string> names;
            EXPECT_EQ(store.file()->EnumStreams(&names), 0u);
        }
    }
    StopDflManager();
    const auto current = GsfCat("trace.dfl", "nfxdbg.log");
    const auto backup = GsfCat("trace.dfl", "~nfxdbg.log");
    ASSERT_TRUE(current.has_value() && backup.has_value());
    std::vector<std::string> messages = Messages(*backup);
    const std::vector<std::string> newer = Messages(*current);
    messages.insert(messages.end(), newer.begin(), newer.end());
    // The two streams hold the last records written, whole and without a gap: a writer that has
    // records there has all its later ones there too, in order.
    int writers_seen = 0;
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        const std::string prefix = "writer " + std::to_string(t) + " record ";
        int last = -1;
        for (const std::string& m : messages) {
            if (m.rfind(prefix, 0) != 0) continue;
            const int n = std::stoi(m.substr(prefix.size()));
            if (last >= 0) {
                EXPECT_EQ(n, last + 1);
            }
            last = n;
        }
        if (last >= 0) {
            ++writers_seen;
            EXPECT_EQ(last, kPerThread - 1);
        }
    }
    EXPECT_GT(writers_seen, 0);
}

TEST_F(DflStoresTest, RotationGivesAnEmptyStreamAndTheOldOneAsBackup) {
    ASSERT_EQ(StartDflManager(home_, ServiceLogHooks(256 * 1024)), DflSetupResult::kStarted);
    {
        ScopedDflStore store("reports.dfl");
        ASSERT_TRUE(store);
        std::unique_ptr<storage::StorageStream> stream;
        for (const char* name : {"al.log", "~al.log"}) {
            ASSERT_EQ(store.file()->CreateStream(name, storage::kModeCreateReplace, &stream), 0u);
            std::uint32_t written = 0;
            ASSERT_EQ(stream->Write(name, 6, &written), 0u);
            stream.reset();
        }
    }
    EXPECT_EQ(RotateDflStream("reports.dfl", "al.log"), 0u);
    EXPECT_EQ(RotateDflStream("reports.dfl", "missing.log"), 2u);
    EXPECT_EQ(RotateDflStream("archive.dfl", "al.log"), 1u);
    {
        // The reopened store.
        ScopedDflStore store("reports.dfl");
        ASSERT_TRUE(store);
        std::vector<std::string> names;
        ASSERT_EQ(store.file()->EnumStreams(&names), 0u);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"al.log", "~al.log"}));
    }
    StopDflManager();
    EXPECT_EQ(GsfCat("reports.dfl", "al.log"), "");
    EXPECT_EQ(GsfCat("reports.dfl", "~al.log"), "al.log");
}

// A reader holds the header's lock byte of the report store while an alert line is written: the
// writer's commit gives up after its bounded wait and the line stays pending; once the reader lets
// go, the manager's retry commits it within its period and one bounded wait, with no other write.
TEST_F(DflStoresTest, ALineLeftPendingByAHeldHeaderLandsOnceTheReaderLetsGo) {
    ASSERT_EQ(StartDflManager(home_, ServiceLogHooks(256 * 1024)), DflSetupResult::kStarted);
    const std::string path = home_ + "/reports.dfl";
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = (off_t{1} << 60) + 1;  // the header's lock byte
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &lock), 0);
    {
        ScopedDflStore store("reports.dfl");
        ASSERT_TRUE(store);
        std::unique_ptr<storage::StorageStream> stream;
        ASSERT_EQ(store.file()->CreateStream("al.log", storage::kModeCreateReplace, &stream), 0u);
        std::uint32_t written = 0;
        ASSERT_EQ(stream->Write("alert\r\n", 7, &written), 0u);
        EXPECT_NE(stream->Commit(), 0u) << "the header is held";
    }
    // Held for two retries: nothing lands, nothing is lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kPendingCommitRetryMs));
    EXPECT_EQ(GsfCat("reports.dfl", "al.log"), std::nullopt);
    ::close(reader);
    const auto released = std::chrono::steady_clock::now();
    std::optional<std::string> landed;
    // The retry period, and a second for the commit (its own bounded wait is half of that).
    const auto bound =
        std::chrono::milliseconds(platform::ScaleTimeout(kPendingCommitRetryMs + 1000));
    while (!(landed = GsfCat("reports.dfl", "al.log")) &&
           std::chrono::steady_clock::now() - released < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(landed, "alert\r\n");
}

TEST_F(DflStoresTest, AHolderKeepsItsStoreWhileTheManagerStops) {
    ASSERT_EQ(StartDflManager(home_, ServiceLogHooks(256 * 1024)), DflSetupResult::kStarted);
    DflStore* held = AcquireDflStore("trace.dfl");
    ASSERT_NE(held, nullptr);
    auto stopped = std::async(std::launch::async, [] { StopDflManager(); });
    // The manager cannot close the store (nor even log its end) while it is held.
    EXPECT_NE(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    {
        std::unique_ptr<storage::StorageStream> stream;
        ASSERT_EQ(
            DflStoreFile(held)->CreateStream("late.dat", storage::kModeCreateReplace, &stream), 0u);
        std::uint32_t written = 0;
        ASSERT_EQ(stream->Write("late", 4, &written), 0u);
    }
    ReleaseDflStore(held);
    stopped.get();
    EXPECT_EQ(AcquireDflStore("trace.dfl"), nullptr);
    EXPECT_EQ(GsfCat("trace.dfl", "late.dat"), "late");
}

TEST_F(DflStoresTest, AStoreMayBeGivenBackOnAnotherThread) {
    ASSERT_EQ(StartDflManager(home_, ServiceLogHooks(256 * 1024)), DflSetupResult::kStarted);
    DflStore* held = AcquireDflStore("records.dfl");
    ASSERT_NE(held, nullptr);
    std::thread([held] { ReleaseDflStore(held); }).join();
    ScopedDflStore again("records.dfl");
    EXPECT_TRUE(again);
}

TEST_F(DflStoresTest, HolderReopensItsStore) {
    ASSERT_EQ(StartDflManager(home_, ServiceLogHooks(256 * 1024)), DflSetupResult::kStarted);
    DflStore* held = AcquireDflStore("reports.dfl");
    ASSERT_NE(held, nullptr);
    {
        std::unique_ptr<storage::StorageStream> stream;
        ASSERT_EQ(
            DflStoreFile(held)->CreateStream("kept.log", storage::kModeCreateReplace, &stream), 0u);
    }
    ASSERT_TRUE(ReopenDflStore(held, true));
    std::unique_ptr<storage::StorageStream> kept;
    EXPECT_EQ(DflStoreFile(held)->OpenStream("kept.log", storage::kModeRead, &kept), 0u);
    kept.reset();

    // A reopen that fails leaves the store absent, and gives it back.
    fs::rename(home_, home_ + ".moved");
    EXPECT_FALSE(ReopenDflStore(held, true));
    EXPECT_EQ(AcquireDflStore("reports.dfl"), nullptr);
    fs::rename(home_ + ".moved", home_);
}

}  // namespace
}  // namespace nfx::host
