#include "service/host/stores/dfl_log_probe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/testing/scoped_state_root.h"
#include "service/host/stores/dfl_stores.h"
#include "service/host/stores/service_log.h"

namespace nfx::host {
namespace {

namespace fs = std::filesystem;

TEST(DflLogStreamProbe, MeasuresTheReportLogsOfTheRunningStores) {
    platform::ScopedStateRoot root;
    const std::string home = root.path() + "/home";
    fs::create_directories(home);
    ResetServiceLogForTesting();
    SetServiceHomeDirectory(root.path());
    DflLogStreamProbe probe;
    EXPECT_FALSE(probe.StoreAvailable(kReportsStoreName)) << "no manager runs yet";
    ASSERT_EQ(StartDflManager(home, ServiceLogHooks(2 * 1024)), DflSetupResult::kStarted);

    const std::string alerts = AlertLogStreamName(1000, 2, "12142026");
    {
        ScopedDflStore store(kReportsStoreName);
        ASSERT_TRUE(store);
        std::unique_ptr<storage::StorageStream> stream;
        ASSERT_EQ(store.file()->CreateStream(alerts, storage::kModeCreateReplace, &stream), 0u);
        const std::string line(700, 'a');
        std::uint32_t written = 0;
        ASSERT_EQ(stream->Write(line.data(), 700, &written), 0u);
        stream.reset();
        ASSERT_EQ(store.file()->Commit(), 0u);
    }
    EXPECT_TRUE(probe.StoreAvailable(kReportsStoreName));
    EXPECT_TRUE(probe.StoreAvailable(kRecordsStoreName));
    EXPECT_FALSE(probe.StoreAvailable("archive.dfl"));
    EXPECT_EQ(probe.StreamSize(kReportsStoreName, alerts), 700u);
    EXPECT_EQ(probe.StreamSize(kReportsStoreName, AlertLogStreamName(1000, 2, "12152026")),
              std::nullopt);
    {
        ScopedDflStore store(kReportsStoreName);
        std::vector<std::string> names;
        ASSERT_EQ(store.file()->EnumStreams(&names), 0u);
        EXPECT_EQ(names.size(), 1u) << "measuring never creates a stream";
    }
    StopDflManager();
    EXPECT_EQ(probe.StreamSize(kReportsStoreName, alerts), std::nullopt);
    ResetServiceLogForTesting();
}

}  // namespace
}  // namespace nfx::host
