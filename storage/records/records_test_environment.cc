// Every test of the binary runs under its own temporary state root, with the trace log there.
#include <gtest/gtest.h>

#include "common/testing/state_root_environment.h"

namespace nfx::storage {
namespace {

[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new common::StateRootEnvironment);

}  // namespace
}  // namespace nfx::storage
