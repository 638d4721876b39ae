#pragma once
// The computer's name as the product shows it.

#include <cstddef>
#include <string>

namespace nfx::platform {

// The longest computer name: 15 characters, as a 16-byte buffer with its terminator holds.
inline constexpr std::size_t kMaxComputerNameLength = 15;

// The computer's name: the host name up to its first ".", in upper case, cut to
// kMaxComputerNameLength characters. Read anew on every call; empty when the host name cannot be
// read. Any thread may call.
[[nodiscard]] std::string ComputerName();

}  // namespace nfx::platform
