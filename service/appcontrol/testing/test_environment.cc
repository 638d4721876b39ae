// Every test of the binary runs under its own temporary state root, with the trace log there, so
// that no test meets the objects or stores of a running service.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/trace_log.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/registry/registry.h"
#include "storage/storage_manager.h"

namespace nfx::appcontrol {
namespace {

class AppControlTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root_.emplace();
        // The stores live in the test's own home folder, not beside the program.
        const std::string home = root_->path() + "/home/";
        std::filesystem::create_directories(home);
        reg::Key key;
        if (reg::Key::Create(reg::RootKey::kLocalMachine, common::kProductKey,
                             reg::Access::kReadWrite, key) == 0) {
            (void)key.SetString(storage::kHomeValue, home);
        }
        common::ResetTraceLogForTesting();
        common::InitTraceLog(root_->path() + "/trace.log", 0xF, 0);
    }
    void TearDown() override {
        common::ResetTraceLogForTesting();
        root_.reset();
    }

private:
    std::optional<platform::ScopedStateRoot> root_;
};

[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new AppControlTestEnvironment);

}  // namespace
}  // namespace nfx::appcontrol
