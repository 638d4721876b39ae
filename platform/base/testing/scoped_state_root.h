#pragma once
// Test support: a fresh temporary state root for the life of the object. It is exported as
// NFX_STATE_ROOT so that child processes of the test use it too, and removed with everything in it
// when the object goes away; the state root in force before it (the test binary's own, see
// test_main.cc) is then in force again.

#include <string>

namespace nfx::platform {

class ScopedStateRoot {
public:
    ScopedStateRoot();
    ~ScopedStateRoot();
    ScopedStateRoot(const ScopedStateRoot&) = delete;
    ScopedStateRoot& operator=(const ScopedStateRoot&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;  // empty: none was set
};

}  // namespace nfx::platform
