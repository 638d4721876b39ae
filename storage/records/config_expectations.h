#pragma once
// Test support: the checks that a configuration written by WriteTestConfiguration loads back whole
// through every reader of the store in force (GoogleTest expectations).

#include "storage/records/testconfig/test_config.h"

namespace nfx::storage {

void ExpectConfigurationLoads(const testconfig::TestConfiguration& config);

}  // namespace nfx::storage
