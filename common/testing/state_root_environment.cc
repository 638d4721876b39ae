#include "common/testing/state_root_environment.h"

#include "common/trace_log.h"

namespace nfx::common {

void StateRootEnvironment::SetUp() {
    root_.emplace();
    ResetTraceLogForTesting();
    InitTraceLog(root_->path() + "/trace.log", 0xF, 0);
}

void StateRootEnvironment::TearDown() {
    ResetTraceLogForTesting();
    root_.reset();
}

}  // namespace nfx::common
