#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace nfx::storage::internal {

// MAC bytes as upper-case hexadecimal pairs joined by "-" (00-0A-95-9D-68-16).
inline std::string MacText(const std::uint8_t (&mac)[6]) {
    char text[18];
    std::snprintf(text, sizeof(text), "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

}  // namespace nfx::storage::internal
