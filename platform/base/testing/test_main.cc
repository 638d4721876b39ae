// The main of every test binary: GoogleTest's, on a state root of the binary's own. Unless it is
// given one (NFX_STATE_ROOT), a test binary runs on a fresh temporary state root, removed when it
// ends, so that no test reads or writes the state of a system installed on the machine
// (/var/lib/nfx, /run/nfx), whoever runs it. A test that means the machine's own state asks for it
// with platform::SetStateRoot("") and sets the private root back when done.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/base/testing/scoped_state_root.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::optional<nfx::platform::ScopedStateRoot> root;
    const char* given = std::getenv("NFX_STATE_ROOT");
    // Listing the tests touches no state.
    if ((given == nullptr || *given == '\0') && !GTEST_FLAG_GET(list_tests)) root.emplace();
    return RUN_ALL_TESTS();
}
