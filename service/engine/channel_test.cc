// The command channel across real processes: the service side is "nfxcmd serve", the posters are
// "nfxcmd post" processes with the console's limits. Time-outs run at 1/20 of their length.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/object_names.h"
#include "common/shared_memory.h"
#include "platform/base/clock.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/objects.h"
#include "platform/kobj/testing/child_process.h"
#include "service/engine/command_channel.h"
#include "service/engine/named_objects.h"
#include "service/engine/result_codes.h"

namespace nfx::engine {
namespace {

using kobj::testing::ChildProcess;

const std::vector<std::string> kEnv = {"NFX_TIMEOUT_SCALE=0.05"};
constexpr int kLineMs = 30000;

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0); }

    std::unique_ptr<ChildProcess> Serve(std::vector<std::string> args = {}) {
        args.insert(args.begin(), "serve");
        auto child = std::make_unique<ChildProcess>(NFXCMD, args, kEnv);
        const auto line = child->ReadLine(kLineMs);
        EXPECT_TRUE(line && line->starts_with("ready ")) << line.value_or("(no line)");
        // The service's own start-up commands are through before the test posts.
        const SharedBlockView block = OpenBlock();
        EXPECT_TRUE(block.valid() &&
                    kobj::testing::WaitUntil(
                        [&block] { return block.CompletedSequence().load() >= 2; }, kLineMs));
        view_.reset();
        return child;
    }
    std::unique_ptr<ChildProcess> StartPost(std::vector<std::string> args) {
        args.insert(args.begin(), "post");
        return std::make_unique<ChildProcess>(NFXCMD, args, kEnv);
    }
    // The output lines of a poster that has ended, and its exit code.
    std::vector<std::string> Finish(ChildProcess& poster, int* exit_code = nullptr) {
        std::vector<std::string> lines;
        while (auto line = poster.ReadLine(kLineMs)) lines.push_back(*line);
        const auto code = poster.Wait(kLineMs);
        if (exit_code != nullptr) *exit_code = code.value_or(-1);
        return lines;
    }
    // One command: "<parameter> <status> <result>".
    std::string PostOne(std::vector<std::string> args) {
        auto poster = StartPost(std::move(args));
        const auto lines = Finish(*poster);
        return lines.empty() ? "" : lines.front();
    }
    // The test's own view of the block (root may map it read-write).
    SharedBlockView OpenBlock() {
        view_ = std::make_unique<common::SharedMemoryView>();
        view_->Open(common::GlobalObjectName(kServiceSharedBlockName), kServiceSharedBlockSize);
        if (view_->view() == nullptr) return {};
        return SharedBlockView(
            std::span<std::byte>(static_cast<std::byte*>(view_->view()), view_->size()));
    }
    static std::string Hex(std::uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", value);
        return text;
    }

    platform::ScopedStateRoot root_;
    std::unique_ptr<common::SharedMemoryView> view_;
};

TEST_F(ChannelTest, ResultCodeComesBackWithItsText) {
    auto service = Serve();
    // The echo command answers its parameter: here a code of the table.
    EXPECT_EQ(PostOne({"--param", "0x80041021", "56"}), "80041021 0 80041021");
    EXPECT_STREQ(GetErrorText(0x80041021), "Adapter not found");
    EXPECT_EQ(PostOne({"--param", "0x1234", "56"}), "1234 0 1234");
    // A record with another check word is refused by the service.
    EXPECT_EQ(PostOne({"--check", "5", "56"}), "1 0 80041027");
    service->CloseInput();
    EXPECT_EQ(service->ReadLine(kLineMs), std::optional<std::string>("stopped 0"));
}

TEST_F(ChannelTest, PresenceFollowsTheService) {
    EXPECT_EQ(PostOne({"56"}), "1 " + Hex(kResultConfigEvent) + " 0");  // nobody to post to
    ChildProcess before(NFXCMD, {"status"}, kEnv);
    EXPECT_EQ(Finish(before), std::vector<std::string>{"stopped"});
    auto service = Serve();
    ChildProcess during(NFXCMD, {"status"}, kEnv);
    EXPECT_EQ(Finish(during), std::vector<std::string>{"running"});
    service->CloseInput();
    EXPECT_EQ(service->ReadLine(kLineMs), std::optional<std::string>("stopped 0"));
    (void)service->Wait(kLineMs);
    ChildProcess after(NFXCMD, {"status"}, kEnv);
    EXPECT_EQ(Finish(after), std::vector<std::string>{"stopped"});
}

// A mistyped number is refused with the usage: it must not post command 0 or a truncated code.
TEST_F(ChannelTest, AMistypedNumberPostsNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"abc"}, {"56x"}, {"99999999999"}, {"-1"}, {"--param", "x", "56"}, {}};
    for (const auto& args : cases) {
        auto poster = StartPost(args);
        int code = -1;
        EXPECT_EQ(Finish(*poster, &code), std::vector<std::string>{}) << args.size();
        EXPECT_EQ(code, 1);
    }
}

TEST_F(ChannelTest, EightPostersInFourProcessesEachGetTheirOwnResults) {
    auto service = Serve();
    std::vector<std::unique_ptr<ChildProcess>> posters;
    for (int process = 0; process < 4; ++process) {
        posters.push_back(StartPost({"--threads", "2", "--count", "200", "--param",
                                     std::to_string(1 + process * 1000), "56"}));
    }
    for (auto& poster : posters) {
        int code = -1;
        const auto lines = Finish(*poster, &code);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "posted 400 matched 400");
        EXPECT_EQ(code, 0);
    }
    const SharedBlockView block = OpenBlock();
    ASSERT_TRUE(block.valid());
    EXPECT_EQ(block.PostSequence().load(), 2u + 1600u);
    EXPECT_EQ(block.CompletedSequence().load(), 2u + 1600u);
}

TEST_F(ChannelTest, KilledPosterHoldingTheSemaphoreDoesNotBlockTheNext) {
    auto service = Serve({"--slow-code", "54", "--slow-ms", "6000"});
    SharedBlockView block = OpenBlock();
    ASSERT_TRUE(block.valid());
    const std::uint32_t before = block.PostSequence().load();
    auto victim = StartPost({"54"});
    ASSERT_TRUE(kobj::testing::WaitUntil([&] { return block.PostSequence().load() == before + 1; },
                                         kLineMs));
    const std::uint64_t holder = block.SemaphoreHolder().load();
    EXPECT_EQ(holder >> 32, static_cast<std::uint64_t>(victim->pid()));
    victim->Kill();
    (void)victim->Wait(kLineMs);
    // The next poster starts once nothing is pending: the victim's slow command is through, or
    // it was killed before it signalled the command. How long a poster waits for a command still
    // pending is no part of this test, and under load the slow command's real run time does not
    // shrink with the poster's scaled rounds.
    kobj::Event configure;
    ASSERT_EQ(kobj::Event::Open(common::GlobalObjectName(kConfigureEventName), kobj::kSynchronize,
                                configure),
              0u);
    ASSERT_TRUE(kobj::testing::WaitUntil(
        [&] { return configure.Wait(0).status == kobj::WaitStatus::kTimeout; }, kLineMs));
    EXPECT_EQ(block.SemaphoreHolder().load(), holder);
    EXPECT_EQ(PostOne({"--param", "77", "56"}), "4d 0 4d");
    EXPECT_EQ(block.SemaphoreHolder().load(), 0u);
}

TEST_F(ChannelTest, SemaphoreTakenWithoutRecordIsReclaimedAfterItsTimeOut) {
    auto service = Serve();
    // A holder that took the semaphore and died before recording itself.
    auto holder = std::make_unique<ChildProcess>(
        NFXKOBJ,
        std::vector<std::string>{"wait", common::GlobalObjectName(kConfigureSemaphoreName)}, kEnv);
    ASSERT_EQ(holder->Wait(kLineMs), std::optional<int>(0));
    EXPECT_EQ(PostOne({"--param", "9", "56"}), "9 0 9");
}

TEST_F(ChannelTest, KilledServiceFailsThePendingPosterAndANewServiceAnswers) {
    auto service = Serve({"--hang-code", "55"});
    SharedBlockView block = OpenBlock();
    ASSERT_TRUE(block.valid());
    const std::uint32_t before = block.PostSequence().load();
    auto waiting = StartPost({"55"});
    ASSERT_TRUE(kobj::testing::WaitUntil([&] { return block.PostSequence().load() == before + 1; },
                                         kLineMs));
    view_.reset();
    service->Kill();
    (void)service->Wait(kLineMs);
    const auto lines = Finish(*waiting);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "1 " + Hex(kResultInvalidState) + " 0");
    auto restarted = Serve();
    EXPECT_EQ(PostOne({"--param", "0x55", "56"}), "55 0 55");
}

TEST_F(ChannelTest, PosterThatGaveUpDoesNotCostTheNextCommandItsResult) {
    // The slow command outlasts the console's 60 rounds of waiting.
    auto service = Serve({"--slow-code", "54", "--slow-ms", "80000"});
    EXPECT_EQ(PostOne({"--param", "3", "54"}), "3 " + Hex(kResultInvalidState) + " 0");
    // Posted while the given-up command still runs: it runs next and gets its own result.
    EXPECT_EQ(PostOne({"--param", "0x66", "56"}), "66 0 66");
    EXPECT_EQ(PostOne({"--param", "0x67", "56"}), "67 0 67");
}

TEST_F(ChannelTest, LockedRecordIsRefusedAndNothingIsPosted) {
    auto service = Serve();
    SharedBlockView block = OpenBlock();
    ASSERT_TRUE(block.valid());
    ConfigCommand command = block.ReadCommand();
    command.state = kCommandLocked;
    block.WriteCommandFields(command);
    const std::uint32_t before = block.PostSequence().load();
    EXPECT_EQ(PostOne({"56"}), "1 " + Hex(kResultInvalidState) + " 0");
    EXPECT_EQ(block.PostSequence().load(), before);
    kobj::Event configure;
    ASSERT_EQ(kobj::Event::Open(common::GlobalObjectName(kConfigureEventName), kobj::kSynchronize,
                                configure),
              0u);
    EXPECT_EQ(configure.Wait(0).status, kobj::WaitStatus::kTimeout);
}

TEST_F(ChannelTest, UnprivilegedProcessCannotPost) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user nobody";
    auto service = Serve();
    ChildProcess poster("/usr/bin/setpriv",
                        {"--reuid=65534", "--regid=65534", "--clear-groups", NFXCMD, "post", "56"},
                        kEnv);
    int code = -1;
    const auto lines = Finish(poster, &code);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "1 " + Hex(kResultConfigEvent) + " 0");
    EXPECT_EQ(code, 2);
    // It still sees that the service runs, but may not read the block: its tables name other
    // users' programs and peers.
    ChildProcess status("/usr/bin/setpriv",
                        {"--reuid=65534", "--regid=65534", "--clear-groups", NFXCMD, "status"},
                        kEnv);
    EXPECT_EQ(Finish(status), std::vector<std::string>{"running"});
    ChildProcess show("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", NFXCMD, "show"}, kEnv);
    const auto shown = Finish(show, &code);
    EXPECT_EQ(code, 2);
    for (const std::string& line : shown) EXPECT_FALSE(line.starts_with("service pid")) << line;
    // The same command from an administrator goes through.
    EXPECT_EQ(PostOne({"--param", "2", "56"}), "2 0 2");
}

}  // namespace
}  // namespace nfx::engine
