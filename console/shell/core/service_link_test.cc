// The service link against a second process that serves the real shared block ("nfxcmd serve",
// the engine's channel harness). Time-outs run at 1/50 of their length in this process.
#include "console/shell/core/service_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "common/object_names.h"
#include "common/shared_memory.h"
#include "platform/base/clock.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/testing/child_process.h"
#include "protocol/service/named_objects.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/storage_manager.h"
#include "storage/testing/home_folder.h"

namespace nfx::console {
namespace {

using kobj::testing::ChildProcess;

constexpr int kLineMs = 30000;
constexpr std::uint32_t kHangCode = 61;
constexpr std::uint32_t kEchoCode = 56;  // the harness answers with the parameter

class RecordingPrompter final : public Prompter {
public:
    void ShowMessage(std::string_view text, std::string_view, BoxIcon) override {
        boxes.emplace_back(text);
    }
    std::vector<std::string> boxes;
};

class ServiceLinkTest : public ::testing::Test {
protected:
    // Every test has a state root of its own, and the harness it starts shares it: the adapter
    // groups the commands run over are stored in its home folder.
    void SetUp() override {
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        storage::testing::UseHomeFolder(root_.path() + "/home/");
        ASSERT_EQ(storage::testconfig::WriteTestConfiguration(
                      storage::testconfig::BuildTestConfiguration()),
                  0u);
        platform::SetTimeoutScale(0.02);
    }
    void TearDown() override {
        platform::SetTimeoutScale(0);
        storage::StorageManager::Instance().CloseAll();
        storage::testing::ForgetHomeFolder();
    }

    void Serve() {
        service_ = std::make_unique<ChildProcess>(
            NFXCMD, std::vector<std::string>{"serve", "--hang-code", std::to_string(kHangCode)},
            std::vector<std::string>{"NFX_TIMEOUT_SCALE=0.05"});
        const auto line = service_->ReadLine(kLineMs);
        ASSERT_TRUE(line && line->starts_with("ready ")) << line.value_or("(no line)");
        ASSERT_TRUE(frame_.Map());
        ASSERT_TRUE(kobj::testing::WaitUntil([this] { return CompletedSequence() >= 2; }, kLineMs));
    }
    std::uint32_t CompletedSequence() {
        common::SharedMemoryView view;
        view.Open(common::GlobalObjectName(engine::kServiceSharedBlockName),
                  engine::kServiceSharedBlockSize);
        if (view.view() == nullptr) return 0;
        engine::SharedBlockView block(std::span<std::byte>(static_cast<std::byte*>(view.view()),
                                                           engine::kServiceSharedBlockSize));
        return block.CompletedSequence().load();
    }
    engine::SharedBlockView Block() {
        view_.Open(common::GlobalObjectName(engine::kServiceSharedBlockName),
                   engine::kServiceSharedBlockSize);
        return engine::SharedBlockView(std::span<std::byte>(static_cast<std::byte*>(view_.view()),
                                                            engine::kServiceSharedBlockSize));
    }

    platform::ScopedStateRoot root_;
    std::unique_ptr<ChildProcess> service_;
    SharedBlockFrame frame_;
    RecordingPrompter prompter_;
    common::SharedMemoryView view_;
};

TEST_F(ServiceLinkTest, RefusalMatrixAcrossModes) {
    Serve();
    ServiceLink link(frame_, prompter_);
    const std::uint32_t codes[] = {0, 34, 35, 40, 41};
    for (std::uint8_t mode = 0; mode <= 2; ++mode) {
        for (std::uint32_t code : codes) {
            frame_.SetServiceMode(mode);
            const bool passes = mode == 0 || (mode == 1 && code == 35) || (mode == 2 && code == 41);
            EXPECT_EQ(link.Signal(0, 0, engine::kAllInstances, code, kSignalBoxes),
                      passes ? 0u : 1u)
                << "mode " << int(mode) << " code " << code;
        }
    }
    EXPECT_TRUE(prompter_.boxes.empty());
    frame_.SetServiceActive(false);
    frame_.SetServiceMode(0);
    EXPECT_EQ(link.Signal(0, 0, engine::kAllInstances, 0, kSignalBoxes), 1u);  // no live block
    EXPECT_TRUE(prompter_.boxes.empty());
}

TEST_F(ServiceLinkTest, ResultsAndModeCommands) {
    Serve();
    ServiceLink link(frame_, prompter_);
    frame_.SetServiceMode(0);
    EXPECT_EQ(link.Signal(0, 0x1234, engine::kAllInstances, kEchoCode, kSignalBoxes), 0x1234u);
    ASSERT_EQ(prompter_.boxes.size(), 1u);
    EXPECT_EQ(prompter_.boxes[0], "Unable to apply changes to system [Error - 0x00001234]");
    EXPECT_EQ(link.Signal(0, 0x80041008, engine::kAllInstances, kEchoCode, kSignalSilent),
              0x80041008u);
    EXPECT_EQ(prompter_.boxes.size(), 1u);

    EXPECT_EQ(link.Enforce(), 0u);  // enforcing already: nothing posted
    EXPECT_EQ(frame_.ServiceMode(), 0);
    EXPECT_EQ(link.AllowAll(), 0u);
    EXPECT_EQ(frame_.ServiceMode(), 1);
    EXPECT_EQ(link.BlockAll(), 1u);  // refused in Allow All: the byte stays
    EXPECT_EQ(frame_.ServiceMode(), 1);
    EXPECT_EQ(link.Enforce(), 0u);
    EXPECT_EQ(frame_.ServiceMode(), 0);
    EXPECT_EQ(link.BlockAll(), 0u);
    EXPECT_EQ(frame_.ServiceMode(), 2);
    EXPECT_EQ(link.Enforce(), 0u);
    EXPECT_EQ(frame_.ServiceMode(), 0);
}

TEST_F(ServiceLinkTest, NotifierVariantRefusesNoModeAndUsesItsOwnTexts) {
    Serve();
    ServiceLink link(frame_, prompter_, {}, SignalVariant::kNotifier);
    for (std::uint8_t mode = 0; mode <= 2; ++mode) {
        frame_.SetServiceMode(mode);
        EXPECT_EQ(link.Signal(0, 0, engine::kAllInstances, 34, kSignalBoxes), 0u)
            << "mode " << int(mode);
    }
    frame_.SetServiceMode(0);
    EXPECT_EQ(link.Signal(0, 1234, engine::kAllInstances, kEchoCode, kSignalBoxes), 1234u);
    ASSERT_EQ(prompter_.boxes.size(), 1u);
    EXPECT_EQ(prompter_.boxes[0], "Unable to apply changes to Service [Code - 1234]");

    // Enforce after Block All posts 41, and the mode byte follows only a success.
    EXPECT_EQ(link.BlockAll(), 0u);
    EXPECT_EQ(frame_.ServiceMode(), 2);
    EXPECT_EQ(link.Enforce(), 0u);
    EXPECT_EQ(frame_.ServiceMode(), 0);

    service_->CloseInput();
    ASSERT_TRUE(service_->Wait(kLineMs).has_value());
    prompter_.boxes.clear();
    frame_.SetServiceMode(1);
    EXPECT_EQ(link.Enforce(), 1u);
    EXPECT_EQ(frame_.ServiceMode(), 1);
    ASSERT_EQ(prompter_.boxes.size(), 1u);
    EXPECT_EQ(prompter_.boxes[0],
              "Service is not active.\nThe changes will be applied when Service is started.");
}

TEST_F(ServiceLinkTest, StoppedServiceShowsOneBox) {
    frame_.SetServiceActive(true);
    ServiceLink link(frame_, prompter_);
    // No service: no block either; map a stand-in so only the stopped service is left.
    Serve();
    service_->CloseInput();
    ASSERT_TRUE(service_->Wait(kLineMs).has_value());
    EXPECT_EQ(link.Signal(0, 0, engine::kAllInstances, 0, kSignalBoxes), 1u);
    ASSERT_EQ(prompter_.boxes.size(), 1u);
    EXPECT_EQ(prompter_.boxes[0],
              "The service is currently stopped.\nThe changes will be applied when the service "
              "is started.");
}

TEST_F(ServiceLinkTest, SilentServiceGivesOneAfterItsPollsAndResetsTheEvent) {
    Serve();
    ServiceLink link(frame_, prompter_);
    EXPECT_EQ(link.Signal(0, 0, engine::kAllInstances, kHangCode, kSignalBoxes), 1u);
    ASSERT_EQ(prompter_.boxes.size(), 1u);
    EXPECT_EQ(prompter_.boxes[0], "Unable to apply changes to system [Error - 0x00000001]");
    kobj::Event configure;
    ASSERT_EQ(kobj::Event::Open(common::GlobalObjectName(engine::kConfigureEventName),
                                kobj::kSynchronize, configure),
              0u);
    EXPECT_EQ(configure.Wait(0).status, kobj::WaitStatus::kTimeout);
}

TEST_F(ServiceLinkTest, BusyChannelOrLockedRecordGivesOneNeverZero) {
    Serve();
    // Another process's command is still running and holds the channel. The sequence is read
    // before that process starts: read after, its post may already be counted in it.
    engine::SharedBlockView block = Block();
    const std::uint32_t before = block.PostSequence().load();
    auto other = std::make_unique<ChildProcess>(
        NFXCMD, std::vector<std::string>{"post", std::to_string(kHangCode)},
        std::vector<std::string>{"NFX_TIMEOUT_SCALE=0.5"});
    ASSERT_TRUE(
        kobj::testing::WaitUntil([&] { return block.PostSequence().load() != before; }, kLineMs));
    ServiceLink link(frame_, prompter_);
    EXPECT_EQ(link.Signal(0, 7, engine::kAllInstances, kEchoCode, kSignalBoxes), 1u);
    EXPECT_EQ(block.PostSequence().load(), before + 1);  // nothing of ours was written
    ASSERT_EQ(prompter_.boxes.size(), 1u);
    other->Kill();
    (void)other->Wait(kLineMs);
}

TEST_F(ServiceLinkTest, LockedRecordIsNotOverwritten) {
    Serve();
    engine::SharedBlockView block = Block();
    engine::ConfigCommand command = block.ReadCommand();
    command.state = engine::kCommandLocked;
    command.code = 99;
    block.WriteCommandFields(command);
    ServiceLink link(frame_, prompter_);
    EXPECT_EQ(link.Signal(0, 7, engine::kAllInstances, kEchoCode, kSignalSilent), 1u);
    EXPECT_EQ(block.ReadCommand().code, 99u);
    EXPECT_EQ(block.CommandState(), engine::kCommandLocked);
    EXPECT_TRUE(prompter_.boxes.empty());
}

}  // namespace
}  // namespace nfx::console
