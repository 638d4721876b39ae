#pragma once
// Name rules of the registry: case folding, key path splitting, hive names.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"

namespace nfx::reg::internal {

// Longest key name component and value name, in bytes.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;

// The comparison key of a name: each byte upper-cased (ASCII and Windows-1252 letters) and
// written as its Unicode code point in two big-endian bytes, so that equal keys mean equal names
// without regard to case and byte order of keys is the system's sort order.
[[nodiscard]] std::string FoldName(std::string_view name);

// Splits a key path at "\". A trailing "\" is ignored and an empty path has no components.
// Returns kErrorBadPathname for a leading "\" or an empty component, kErrorInvalidParameter for
// a component longer than kMaxKeyNameLength or holding a NUL byte; out is written on success only.
[[nodiscard]] platform::Status SplitKeyPath(std::string_view path,
                                            std::vector<std::string_view>& out);

// kSuccess for a valid value name, else kErrorInvalidParameter.
[[nodiscard]] platform::Status CheckValueName(std::string_view name);

}  // namespace nfx::reg::internal
