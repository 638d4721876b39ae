#include "console/editors/core/groups/group_change_counter.h"

namespace nfx::editors {
namespace {

std::uint32_t counter = 0;  // window thread only

}  // namespace

std::uint32_t GroupChangeCounter() { return counter; }

void RaiseGroupChangeCounter() { ++counter; }

}  // namespace nfx::editors
