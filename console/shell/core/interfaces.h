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

// Shows the wait cursor for its lifetime.
class WaitCursor {
public:
    explicit WaitCursor(Prompter& prompter) : prompter_(prompter) { prompter_.BeginWaitCursor(); }
    ~WaitCursor() { prompter_.EndWaitCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    Prompter& prompter_;
};

}  // namespace nfx::console

namespace nfx::console {

// Opening links and files. The real one opens only what LinkIsOpenable accepts.
class Shell {
public:
    virtual ~Shell() = default;
    // True when the link was handed to the desktop to open.
    [[nodiscard]] virtual bool OpenLink(std::string_view link) = 0;
};

// http, https and mailto URLs, and absolute paths of existing local files (as such, never run).
[[nodiscard]] bool LinkIsOpenable(std::string_view link);

}  // namespace nfx::console
