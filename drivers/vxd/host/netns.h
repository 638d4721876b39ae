#pragma once
// Running a piece of set-up inside a named network namespace (/var/run/netns/NAME): the calling
// thread enters it, runs the body, and returns to its own namespace. Sockets and devices the body
// makes stay in the namespace they were made in. Needs root.

#include <functional>
#include <string>

namespace nfx::vxd {

// The body's result; false with a message in *error when the namespace cannot be entered (the
// body then does not run) or the body fails (its message). Aborts when the thread cannot return
// to its own namespace.
[[nodiscard]] bool RunInNetns(const std::string& netns,
                              const std::function<bool(std::string* error)>& body,
                              std::string* error);

}  // namespace nfx::vxd
