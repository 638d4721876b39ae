// Every test of the binary runs under its own temporary state root, with the trace log and the
// stores there, so that no test meets the objects or stores of a running service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/testing/state_root_environment.h"
#include "common/trace_log.h"
#include "platform/registry/registry.h"
#include "storage/storage_manager.h"

namespace nfx::appcontrol {
namespace {

class AppControlTestEnvironment : public common::StateRootEnvironment {
public:
    void SetUp() override {
        common::StateRootEnvironment::SetUp();
        // The stores live in the test's own home folder, not beside the program.
        const std::string home = root() + "/home/";
        std::filesystem::create_directories(home);
        reg::Key key;
        if (reg::Key::Create(reg::RootKey::kLocalMachine, common::kProductKey,
                             reg::Access::kReadWrite, key) == 0) {
            (void)key.SetString(storage::kHomeValue, home);
        }
    }
};

[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new AppControlTestEnvironment);

}  // namespace
}  // namespace nfx::appcontrol
