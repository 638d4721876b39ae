#pragma once
// The names of the product's named kernel objects: a fixed name takes the "Global\" prefix on
// Windows 2000 and later (so that the service and every user's programs meet in the global
// namespace), and stays as it is on Windows NT 4.0 and 9x. platform/kobj decides where such names
// live (names.h).

#include <cstddef>
#include <string>
#include <string_view>

namespace nfx::common {

inline constexpr std::string_view kGlobalPrefix = "Global\\";
// The longest prefixed name.
inline constexpr std::size_t kMaxObjectNameLength = 259;

// "Global\" + name on Windows 2000 and later (cut to 259 characters), else name unchanged.
[[nodiscard]] std::string GlobalObjectName(std::string_view name);

// Prefixes the NUL-terminated name in buffer in place on Windows 2000 and later; elsewhere, and
// for a buffer_size of 0, the buffer stays unchanged. "Global\" and the name together are cut to
// 258 characters, and at most buffer_size - 2 characters are copied back (then a terminator).
// The name is read only within buffer_size characters. Returns buffer.
char* GlobalObjectNameBuf(char* buffer, std::size_t buffer_size);

}  // namespace nfx::common
