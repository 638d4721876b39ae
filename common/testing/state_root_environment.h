#pragma once
// Test support: a test environment that runs every test of the binary under its own temporary
// state root, with the trace log written there, so that no test leaves a trace file in the working
// folder or meets the objects or stores of a running service. A binary registers it (or a class
// derived from it) with ::testing::AddGlobalTestEnvironment; gtest calls SetUp and TearDown on the
// main thread.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/base/testing/scoped_state_root.h"

namespace nfx::common {

class StateRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

protected:
    // The state root; valid between SetUp and TearDown.
    [[nodiscard]] const std::string& root() const { return root_->path(); }

private:
    std::optional<platform::ScopedStateRoot> root_;
};

}  // namespace nfx::common
