#pragma once
// The services the console's logic takes from its surroundings. The Qt front provides the real
// ones; tests provide recording fakes.

#include <cstdint>
#include <string>
#include <string_view>

namespace nfx::console {

enum class BoxIcon { kInformation, kWarning, kError, kQuestion };

// Message boxes and the wait cursor. Window thread only.
class Prompter {
public:
    virtual ~Prompter() = default;
    virtual void ShowMessage(std::string_view text, std::string_view caption, BoxIcon icon) = 0;
    virtual void BeginWaitCursor() {}
    virtual void EndWaitCursor() {}
};

}  // namespace nfx::console
