#include "platform/registry/internal/names.h"

#include <array>

#include "platform/base/cp1252.h"

namespace nfx::reg::internal {

namespace {

using platform::kErrorBadPathname;
using platform::kErrorInvalidParameter;
using platform::kSuccess;

unsigned char UpperCp1252(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 0x20);
    switch (c) {
        case 0x9A:
            return 0x8A;  // š
        case 0x9C:
            return 0x8C;  // œ
        case 0x9E:
            return 0x8E;  // ž
        case 0xFF:
            return 0x9F;  // ÿ
        default:
            return c;
    }
}

// Code point of the upper-case form of every byte.
const std::array<char16_t, 256>& FoldTable() {
    static const std::array<char16_t, 256> table = [] {
        std::array<char16_t, 256> t{};
        for (unsigned b = 0; b < 256; ++b) {
            const char upper = static_cast<char>(UpperCp1252(static_cast<unsigned char>(b)));
            t[b] = platform::Cp1252ToUtf16(std::string_view(&upper, 1)).at(0);
        }
        return t;
    }();
    return table;
}

}  // namespace

std::string FoldName(std::string_view name) {
    const auto& table = FoldTable();
    std::string key;
    key.reserve(name.size() * 2);
    for (const char c : name) {
        const char16_t u = table[static_cast<unsigned char>(c)];
        key.push_back(static_cast<char>(u >> 8));
        key.push_back(static_cast<char>(u & 0xFF));
    }
    return key;
}

platform::Status SplitKeyPath(std::string_view path, std::vector<std::string_view>& out) {
    if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t end = path.find('\\');
        const std::string_view part = path.substr(0, end);
        if (part.empty()) return kErrorBadPathname;
        if (part.size() > kMaxKeyNameLength || part.find('\0') != std::string_view::npos) {
            return kErrorInvalidParameter;
        }
        parts.push_back(part);
        if (end == std::string_view::npos) break;
        path.remove_prefix(end + 1);
        if (path.empty()) return kErrorBadPathname;  // "a\\" left an empty last component
    }
    out = std::move(parts);
    return kSuccess;
}

platform::Status CheckValueName(std::string_view name) {
    if (name.size() > kMaxValueNameLength || name.find('\0') != std::string_view::npos) {
        return kErrorInvalidParameter;
    }
    return kSuccess;
}

}  // namespace nfx::reg::internal
