/*
 * Checks the move and the purge on real stores with a manual clock, and the name selection on its
 * own with a fixed list. The first test delivers alerts on two days, moves the earlier day's
 * stream, compares its archived bytes with those read before the move, and then purges it by
 * changing only the cutoff.
 */
#include "service/host/reports/report_archive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "service/host/reports/reports_test_fixture.h"

namespace nfx::host {
namespace {

using testing::kAdapter;

using testing::OlefileListing;

class ReportArchiveTest : public testing::ReportsTest {};

TEST_F(ReportArchiveTest, EarlierDaysMoveToTheArchiveAndOldArchiveStreamsArePurged) {
    Deliver(DriverAlert(5, "first day"));
    const std::string first = AlertLogStreamName(1000, kAdapter, "03052026");
    const std::string first_bytes = StreamBytes(kReportsStoreName, first);
    ASSERT_FALSE(first_bytes.empty());
    clock.Advance(2 * 86'400'000);
    Deliver(DriverAlert(5, "third day"));
    const std::string third = AlertLogStreamName(1000, kAdapter, "03072026");

    std::vector<std::string> logged;
    // The clock now stands at 2026-03-07, so one day back gives "20260306": the stream of the 5th
    // is due and that of the 7th is not.
    const ArchiveResult moved = MoveReportStreams(
        home, CutoffDateKey(1), [&](const std::string& line) { logged.push_back(line); });
    EXPECT_EQ(moved.moved, 1u);
    EXPECT_EQ(moved.failed, 0u);
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(StreamBytes(kReportsStoreName, first), "") << "gone from the reports store";
    EXPECT_FALSE(StreamBytes(kReportsStoreName, third).empty()) << "today's log stays";
    EXPECT_EQ(OlefileListing(home + "/archive.dfl"), first + "\n");
    {
        // The block closes this archive object before PurgeArchiveStreams opens the same file.
        storage::StorageFile archive;
        ASSERT_EQ(archive.Open(home + "/archive.dfl", true), 0u);
        std::unique_ptr<storage::StorageStream> stream;
        ASSERT_EQ(archive.OpenStream(first, storage::kModeRead, &stream), 0u);
        std::string bytes(first_bytes.size(), '\0');
        std::uint32_t read = 0;
        ASSERT_EQ(stream->Seek(0, nullptr, 0), 0u);
        ASSERT_EQ(stream->Read(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &read), 0u);
        EXPECT_EQ(bytes, first_bytes);
    }
    // A line written after the move lands in the reports store as before.
    Deliver(DriverAlert(6, "after the move"));
    EXPECT_EQ(Lines(StreamBytes(kReportsStoreName, third)).size(), 2u);

    // Three days back is "20260304", before the stream's "20260305"; two days back equals it, and
    // the cutoff day itself is included.
    EXPECT_EQ(PurgeArchiveStreams(home, CutoffDateKey(3)), 0u) << "kept: within the history";
    EXPECT_EQ(PurgeArchiveStreams(home, CutoffDateKey(2)), 1u);
    EXPECT_EQ(OlefileListing(home + "/archive.dfl"), "\n");
}

TEST(ReportArchive, DatedStreamSelection) {
    const std::vector<std::string> names = {
        "al000003e8~01~03052026.log", "cr000003e8~01~03062026.log", "al000003e8~01~12312025.log",
        "ml000003e8~01.log",          "al000003e8~01~03072026.log", "~al000003e8~01~0305202.log"};
    // The result keeps the input order, not date order. Left out are the name without a date, the
    // one after the cutoff and the one whose date has seven digits.
    EXPECT_EQ(DatedStreamsUpTo(names, "20260306"),
              (std::vector<std::string>{"al000003e8~01~03052026.log", "cr000003e8~01~03062026.log",
                                        "al000003e8~01~12312025.log"}));
}

}  // namespace
}  // namespace nfx::host
