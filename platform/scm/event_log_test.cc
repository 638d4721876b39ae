/*
 * Checks insert replacement, the round trip of entries through the log file, and the parser's
 * rejection of malformed lines. The round trip writes with Report and reads back with
 * ReadEventLog, so it covers both directions of the line format together.
 */
#include "platform/scm/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/testing/scoped_state_root.h"

namespace nfx::scm {
namespace {

TEST(EventLog, FormatsInserts) {
    // With two inserts, %3 and %10 are out of range and must stay as written.
    const std::vector<std::string> two = {"nfxsvc", "x"};
    struct Case {
        const char* message;
        const char* expected;
    } cases[] = {
        {"The %1 service was successfully installed.\r\n",
         "The nfxsvc service was successfully installed.\r\n"},
        {"%2-%1", "x-nfxsvc"},
        {"%3 stays", "%3 stays"},
        {"100%% sure", "100% sure"},
        {"ends with %", "ends with %"},
        {"%10 is not %1 followed by 0", "%10 is not nfxsvc followed by 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(FormatEventMessage(c.message, two), c.expected);
    }
}

TEST(EventLog, AppendsOneLinePerEntry) {
    // Must stand before the first Report and outlive the read, since EventLogPath asks for the
    // state root at each call.
    platform::ScopedStateRoot root;
    static constexpr MessageEntry kTable[] = {{109, "%1.\r\n"},
                                              {105, "The service was started.\r\n"}};
    const EventSource source("nfxsvc", kTable);
    // An insert from outside with a TAB and a line break must not split or forge an entry.
    const std::vector<std::string> inserts = {"bad\tinsert\nforged\t1\t2"};
    ASSERT_EQ(source.Report(EventType::kInformation, 105, {}), 0u);
    ASSERT_EQ(source.Report(EventType::kError, 109, inserts), 0u);
    ASSERT_EQ(source.Report(EventType::kWarning, 7, {}), 0u);

    const std::vector<EventRecord> log = ReadEventLog(EventLogPath());
    // Stops the test here on a wrong count, as the lines below index the records.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].source, "nfxsvc");
    EXPECT_EQ(log[0].type, "Information");
    EXPECT_EQ(log[0].id, 105u);
    EXPECT_EQ(log[0].text, "The service was started.");
    EXPECT_EQ(log[1].type, "Error");
    EXPECT_EQ(log[1].text, "bad insert forged 1 2.");
    EXPECT_EQ(log[2].id, 7u);
    // Id 7 is not in kTable, so the fallback text must name it.
    EXPECT_NE(log[2].text.find("7"), std::string::npos);
    EXPECT_EQ(log[0].time.size(), 19u);
}

TEST(EventLog, RejectsMalformedLines) {
    // Has enough fields, but its id "x" is not a number.
    EXPECT_FALSE(ParseEventLine("2024-01-01 00:00:00\tnfxsvc\tError\tx\ttext"));
    EXPECT_FALSE(ParseEventLine("only\tthree\tfields"));
    // An empty text after the fourth TAB is valid, and the time field is not checked.
    EXPECT_TRUE(ParseEventLine("t\ts\tError\t109\t"));
}

}  // namespace
}  // namespace nfx::scm
