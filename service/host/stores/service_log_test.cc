// The service's error log, event log entries and debugger output.
#include "service/host/stores/service_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/scm/event_log.h"
#include "service/host/core/service_messages.h"

namespace nfx::host {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the "\r\n" pairs that the tests compare. A file that cannot be opened reads as
// an empty string, so a missing log shows up as a failed match and not as an exception.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ServiceLogTest : public ::testing::Test {
protected:
    // The folder is created before the log is pointed at it, and the reset comes between, so no
    // state from an earlier test is carried into the new home directory.
    void SetUp() override {
        fs::create_directories(home_);
        ResetServiceLogForTesting();
        SetServiceHomeDirectory(home_);
    }
    void TearDown() override {
        ResetServiceLogForTesting();
        platform::ResetPlatformProfile();
    }

    // Must stay declared before home_, whose initializer calls root_.path(); members are built in
    // the order of their declaration.
    platform::ScopedStateRoot root_;
    const std::string home_ = root_.path() + "/home";
};

TEST_F(ServiceLogTest, ServiceErrorsGoToTheErrorLogAndOnTheNtFamilyToTheEventLog) {
    struct Case {
        const char* profile;
        bool event_log;
    };
    const Case cases[] = {{"xp", true}, {"nt4", true}, {"win98", false}, {"win95", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        ASSERT_TRUE(platform::SetPlatformProfile(c.profile));
        // Both files are removed for each profile, so the counts below belong to this profile
        // alone. Removing a file that does not exist is no error.
        fs::remove(home_ + "/errors.log");
        fs::remove(scm::EventLogPath());
        LogServiceError("/src/service/host/policy_service.cc", 77, "nfxSvcWorkThread", "E",
                        "Failed to open the service stores");
        // Only the event log may take this record: the pattern below must match the whole of
        // errors.log, which leaves no room for a second record, while the event log is expected to
        // hold two entries.
        LogServiceError("policy_service.cc", 78, "nfxSvcWorkThread", "E",
                        std::string(1000, 'x'));  // a record over 1,023 characters

        // One record in the error log's form: no leading line break, the file name only.
        const std::string errors = ReadText(home_ + "/errors.log");
        // Group 1 captures the eight hex digits, which the event entry must repeat after "0x".
        static const std::regex record(
            "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d policy_service.cc    77 ([0-9a-f]{8}) E "
            "nfxSvcWorkThread\r\nFailed to open the service stores\r\n");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(errors, match, record)) << errors;

        const auto events = scm::ReadEventLog(scm::EventLogPath());
        if (!c.event_log) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].source, "nfxsvc");
        EXPECT_EQ(events[0].type, "Error");
        EXPECT_EQ(events[0].id, kMsgText);
        EXPECT_EQ(events[0].text, "policy_service.cc 77 0x" + match[1].str() +
                                      " nfxSvcWorkThread E Failed to open the service stores.");
    }
}

TEST_F(ServiceLogTest, ReportEventTextWritesOneEntryWithTheFormattedText) {
    ReportEventText("nfxsvc", scm::EventType::kWarning, kMsgText, "adapter %d: %s", 3,
                    "a 100% text");
    // The 2,000 characters are cut to 1,023 and the full stop is added after the cut, so the
    // stored text has 1,024. The "100%" in the entry before shows that a percent sign in an
    // argument is not formatted again.
    ReportEventText("nfxsvc", scm::EventType::kInformation, kMsgText, "%s",
                    std::string(2000, 'y').c_str());
    const auto events = scm::ReadEventLog(scm::EventLogPath());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "Warning");
    EXPECT_EQ(events[0].text, "adapter 3: a 100% text.");
    EXPECT_EQ(events[1].text, std::string(1023, 'y') + ".");
}

TEST_F(ServiceLogTest, DebugOutputIsOneLineOfAtMost512Characters) {
    const std::string path = root_.path() + "/stderr.txt";
    // Keeps the real stderr so that it can be put back before the checks run; failures are then
    // printed to the console and not into the captured file.
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    ServiceDebugOutput("/src/service/host/policy_service.cc", 412,
                       "NFXResumeService exception #%d\n", 2);
    ServiceDebugOutput("policy_service.cc", 9, "%s", std::string(600, 'z').c_str());
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);

    const std::string out = ReadText(path);
    const std::string first =
        "/src/service/host/policy_service.cc(412)NFXResumeService exception #2\n\r\n";
    // Has to be an ASSERT: with shorter output the substr below would start past the end and
    // throw.
    ASSERT_EQ(out.substr(0, first.size()), first);
    const std::string second = out.substr(first.size());
    // The limit counts everything: 20 characters of "policy_service.cc(9)", 490 of the 600 z and
    // the closing "\r\n" make 512.
    EXPECT_EQ(second.size(), 512u);
    EXPECT_EQ(second.substr(0, 22), "policy_service.cc(9)zz");
    EXPECT_EQ(second.substr(508), "zz\r\n");
}

}  // namespace
}  // namespace nfx::host
