/*
 * Puts the "Global\" prefix before object names when IsWin2000OrLater says so, as a new string or
 * in place.
 */
#include "common/object_names.h"

#include <algorithm>
#include <cstring>

#include "common/platform_tests.h"

namespace nfx::common {
namespace {

constexpr std::size_t kMaxPrefixedInBuffer = 258;

}  // namespace

std::string GlobalObjectName(std::string_view name) {
    if (!IsWin2000OrLater()) return std::string(name);
    std::string prefixed = std::string(kGlobalPrefix) + std::string(name);
    if (prefixed.size() > kMaxObjectNameLength) prefixed.resize(kMaxObjectNameLength);
    return prefixed;
}

char* GlobalObjectNameBuf(char* buffer, std::size_t buffer_size) {
    if (buffer == nullptr || buffer_size == 0 || !IsWin2000OrLater()) return buffer;
    // Joined in a separate string, since the prefix overwrites the start of buffer.
    std::string prefixed(kGlobalPrefix);
    prefixed.append(buffer, ::strnlen(buffer, buffer_size));
    if (prefixed.size() > kMaxPrefixedInBuffer) prefixed.resize(kMaxPrefixedInBuffer);
    // Guards the subtraction: a buffer_size of 1 would wrap round to a huge value. A size of 100
    // leaves room for 98 characters.
    const std::size_t room = buffer_size >= 2 ? buffer_size - 2 : 0;
    const std::size_t length = std::min(prefixed.size(), room);
    std::memcpy(buffer, prefixed.data(), length);
    buffer[length] = '\0';
    return buffer;
}

}  // namespace nfx::common
