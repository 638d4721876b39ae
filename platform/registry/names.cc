/*
 * Folds names into keys that compare without regard to case, splits key paths into components and
 * checks value names, working on the given bytes alone and keeping no state.
 */
#include "platform/registry/internal/names.h"

#include "platform/base/case_fold.h"

namespace nfx::reg::internal {

namespace {

using platform::kErrorBadPathname;
using platform::kErrorInvalidParameter;
using platform::kSuccess;

}  // namespace

std::string FoldName(std::string_view name) {
    std::string key;
    key.reserve(name.size() * 2);
    for (const char c : name) {
        // The cast keeps bytes above 0x7F from turning negative where char is signed. "a" folds to
        // "A" (0x0041) and is written as the bytes 00 41.
        const char16_t u = platform::FoldedCodePoint(static_cast<unsigned char>(c));
        key.push_back(static_cast<char>(u >> 8));
        key.push_back(static_cast<char>(u & 0xFF));
    }
    return key;
}

platform::Status SplitKeyPath(std::string_view path, std::vector<std::string_view>& out) {
    if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    // The parts are views into path's own bytes, so the caller must keep that buffer alive for as
    // long as it uses out.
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
