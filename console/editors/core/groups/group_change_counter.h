#pragma once
// GroupChangeCounter: a console-wide count of the changes made to the groups of "ichgroup.dfl",
// 0 at start and raised by one after every change (editors, the group management page, the
// import/export dialog). Pages that offer group names remember the value of their last load and
// load again when it has grown.
//
// Threads: the window thread only.

#include <cstdint>

namespace nfx::editors {

[[nodiscard]] std::uint32_t GroupChangeCounter();
void RaiseGroupChangeCounter();

}  // namespace nfx::editors
