#pragma once
// Deleting a registry key with everything below it (the registry deletes only keys without
// subkeys).

#include <string_view>

#include "platform/base/status.h"
#include "platform/registry/registry.h"

namespace nfx::scm {

// Deletes parent\path and its whole subtree. 2 when the key does not exist; else the status of
// the first failed step (the keys deleted so far stay deleted).
[[nodiscard]] platform::Status DeleteKeyTree(const reg::Key& parent, std::string_view path);

}  // namespace nfx::scm
