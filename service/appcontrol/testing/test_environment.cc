// Every test of the binary runs under its own temporary state root, with the trace log there, so
// that no test meets the objects or stores of a running service.
#include <gtest/gtest.h>

#include <optional>

#include "common/trace_log.h"
#include "platform/base/testing/scoped_state_root.h"

namespace nfx::appcontrol {
namespace {

class AppControlTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root_.emplace();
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
