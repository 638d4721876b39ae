/*
 * Makes a uniquely named folder under TMPDIR or /tmp, makes it the process's state root and
 * creates the state folders in it. The destructor puts the earlier root back before it deletes the
 * folder. Nested objects must end in reverse order, as each restores the root it found.
 */
#include "platform/base/testing/scoped_state_root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/base/state_root.h"

namespace nfx::platform {

ScopedStateRoot::ScopedStateRoot() {
    if (const char* previous = std::getenv("NFX_STATE_ROOT"); previous != nullptr) {
        previous_ = previous;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nfx-state-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    // Unprivileged test children must reach the run folder and their own hives.
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
    SetStateRoot(path_);
    if (!EnsureStateFolders()) throw std::runtime_error("cannot create state folders");
}

ScopedStateRoot::~ScopedStateRoot() {
    SetStateRoot(previous_);
    // With an error_code a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace nfx::platform
