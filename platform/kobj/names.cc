/*
 * Turns an object name into a namespace folder and a file name that is safe inside it.
 * ResolveObjectName picks the namespace from the platform profile, the prefix and the session,
 * then passes what follows the prefix to EncodeLeafName. DecodeLeafName reverses the escaping. The
 * only state kept between calls is the cached session id.
 */
#include "platform/kobj/names.h"

#include <cstdio>
#include <fstream>

#include "platform/kobj/internal/object_header.h"

namespace nfx::kobj {
namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";
constexpr std::size_t kLongLeaf = 200;
constexpr std::size_t kKeptPrefix = 160;

// Neither '%' nor '~' is plain, so a bare one in a leaf can only come from an escape or a hash
// suffix. Refusing a leading '.' keeps "." and ".." from becoming file names: ".." encodes as
// "%2E.".
bool IsPlainByte(char c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    if (c == '{' || c == '}' || c == '-' || c == '_') return true;
    return c == '.' && !first;
}

std::uint64_t Fnv1a64(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::uint32_t ReadSessionId() {
    std::ifstream in("/proc/self/sessionid");
    unsigned long long id = 0;
    // An unreadable file also gives session 0, and so the global namespace.
    if (!(in >> id) || id >= 0xFFFFFFFFull) return 0;  // 4294967295: no audit session
    return static_cast<std::uint32_t>(id);
}

std::string SessionSpace(std::uint32_t session_id) {
    return session_id == 0 ? "global" : "session." + std::to_string(session_id);
}

}  // namespace

std::uint32_t CurrentSessionId() {
    // Initialised once, even with threads racing; a forked child inherits the cached value.
    static const std::uint32_t id = ReadSessionId();
    return id;
}

platform::Status ResolveObjectName(std::string_view name, ObjectPath& out) {
    return ResolveObjectName(name, platform::CurrentPlatformProfile(), CurrentSessionId(), out);
}

platform::Status ResolveObjectName(std::string_view name, const platform::PlatformProfile& profile,
                                   std::uint32_t session_id, ObjectPath& out) {
    // The limit counts the prefix too, since it is checked before the prefix is removed.
    if (name.empty() || name.size() > internal::kMaxNameLength) {
        return platform::kErrorInvalidName;
    }
    std::string name_space;
    std::string_view leaf = name;
    if (platform::IsWin9xFamily(profile) || profile.major < 5) {
        if (name.find('\\') != std::string_view::npos) {
            return platform::IsWin9xFamily(profile) ? platform::kErrorInvalidName
                                                    : platform::kErrorPathNotFound;
        }
        name_space = "global";
    } else if (name.starts_with(kGlobalPrefix)) {
        name_space = "global";
        leaf = name.substr(kGlobalPrefix.size());
    } else if (name.starts_with(kLocalPrefix)) {
        name_space = SessionSpace(session_id);
        leaf = name.substr(kLocalPrefix.size());
    } else {
        name_space = SessionSpace(session_id);
    }
    // Reached by a bare prefix such as "Global\".
    if (leaf.empty()) return platform::kErrorInvalidName;
    if (leaf.find('\\') != std::string_view::npos) return platform::kErrorPathNotFound;
    out = ObjectPath{std::move(name_space), EncodeLeafName(leaf)};
    return platform::kSuccess;
}

std::string EncodeLeafName(std::string_view name) {
    std::string encoded;
    encoded.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (IsPlainByte(c, i == 0)) {
            encoded += c;
        } else {
            // Exactly '%', two hex digits and the terminator.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
            encoded += escape;
        }
    }
    if (encoded.size() > kLongLeaf) {
        char hash[20];
        // Hashes the whole original name, so long names that differ only past the cut still get
        // different suffixes, barring a collision.
        std::snprintf(hash, sizeof hash, "~%016llx",
                      static_cast<unsigned long long>(Fnv1a64(name)));
        encoded.resize(kKeptPrefix);
        // Do not cut an escape in half.
        const std::size_t percent = encoded.rfind('%');
        // With '%' at 158, 161 exceeds 160 and the leaf is cut to 158; at 157 the escape fits and
        // stays.
        if (percent != std::string::npos && percent + 3 > encoded.size()) encoded.resize(percent);
        encoded += hash;
    }
    return encoded;
}

std::string DecodeLeafName(std::string_view leaf) {
    std::string name;
    for (std::size_t i = 0; i < leaf.size(); ++i) {
        // A '%' with fewer than two characters after it is copied as it stands.
        if (leaf[i] == '%' && leaf.size() - i >= 3) {
            unsigned value = 0;
            if (std::sscanf(std::string(leaf.substr(i + 1, 2)).c_str(), "%2X", &value) == 1) {
                name += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        name += leaf[i];
    }
    return name;
}

}  // namespace nfx::kobj
