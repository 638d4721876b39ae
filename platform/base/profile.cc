/*
 * Turns a setting text into a platform profile and decides which profile is in force.
 * ParsePlatformProfile matches the text against one constant table; CurrentPlatformProfile takes
 * the in-process override first, then the environment, then xp, and parses anew whenever there is
 * no override. The override and the last reported bad value are guarded by one mutex, and callers
 * get copies, so no lock outlives a call.
 */
#include "platform/base/profile.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace nfx::platform {

namespace {

// service_pack has two uses: it is the value a setting without ":sp<N>" gets, and the highest N
// accepted.
struct Known {
    std::string_view name;
    std::uint32_t major, minor, build;
    PlatformId id;
    bool extended;
    std::uint32_t service_pack;
};

constexpr Known kKnown[] = {
    {"win95", 4, 0, 950, PlatformId::kWin9x, false, 0},
    {"win98", 4, 10, 2222, PlatformId::kWin9x, false, 0},
    {"winme", 4, 90, 3000, PlatformId::kWin9x, false, 0},
    {"nt4", 4, 0, 1381, PlatformId::kNt, false, 6},
    {"w2k", 5, 0, 2195, PlatformId::kNt, true, 4},
    {"xp", 5, 1, 2600, PlatformId::kNt, true, 2},
};

// ":sp<N>" with N of one or two digits, at most the profile's last service pack.
std::optional<std::uint32_t> ParseServicePack(std::string_view text, std::uint32_t last) {
    // Three or four characters leave one or two digits, so value stays at 99 or below. With last
    // 0, as for win95, "sp0" passes and "sp1" does not.
    if (!text.starts_with("sp") || text.size() < 3 || text.size() > 4) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text.substr(2)) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > last) return std::nullopt;
    return value;
}

std::mutex g_mutex;  // guards g_override and g_reported_setting
std::optional<PlatformProfile> g_override;
std::string g_reported_setting;  // the unknown NFX_PLATFORM value last reported

}  // namespace

std::optional<PlatformProfile> ParsePlatformProfile(std::string_view setting) {
    std::string_view name = setting;
    std::string_view role = "workstation";
    std::string_view pack;
    // The pack is cut off the end first, so the role is optional before it: "w2k:server:sp3"
    // leaves "w2k:server", while "xp:sp1" leaves "xp" and the default role.
    if (const auto colon = setting.rfind(':');
        colon != std::string_view::npos && setting.substr(colon + 1).starts_with("sp")) {
        pack = setting.substr(colon + 1);
        setting = setting.substr(0, colon);
        name = setting;
    }
    if (const auto colon = setting.find(':'); colon != std::string_view::npos) {
        name = setting.substr(0, colon);
        role = setting.substr(colon + 1);
    }
    for (const Known& k : kKnown) {
        if (k.name != name) continue;
        PlatformProfile p;
        p.name = std::string(k.name);
        p.major = k.major;
        p.minor = k.minor;
        p.build = k.build;
        p.platform_id = k.id;
        p.has_extended_version_info = k.extended;
        p.service_pack = k.service_pack;
        if (!pack.empty()) {
            const auto number = ParseServicePack(pack, k.service_pack);
            if (!number) return std::nullopt;
            p.service_pack = *number;
        }
        if (role == "workstation") {
            p.product_type = ProductType::kWorkstation;
        } else if (role == "server") {
            p.product_type = ProductType::kServer;
        } else if (role == "dc") {
            p.product_type = ProductType::kDomainController;
        } else {
            return std::nullopt;
        }
        return p;
    }
    return std::nullopt;
}

PlatformProfile CurrentPlatformProfile() {
    {
        // The block ends the lock before the environment is read; the report below locks the same
        // mutex, which a thread may not lock twice.
        std::lock_guard lock(g_mutex);
        if (g_override) return *g_override;
    }
    if (const char* env = std::getenv("NFX_PLATFORM"); env != nullptr && *env != '\0') {
        if (auto p = ParsePlatformProfile(env)) return *p;
        // A mistyped setting would otherwise run everything on the default profile unnoticed.
        std::lock_guard lock(g_mutex);
        // Repeated calls with the same bad value print one line, not one per call.
        if (g_reported_setting != env) {
            g_reported_setting = env;
            std::fprintf(stderr,
                         "nfx: NFX_PLATFORM \"%s\" names no platform profile (win95, win98, winme, "
                         "nt4, w2k or xp, optionally with :server, :dc or :sp<N>): xp stands in\n",
                         env);
        }
    }
    return *ParsePlatformProfile("xp");
}

bool IsWin9xFamily() { return IsWin9xFamily(CurrentPlatformProfile()); }

bool SetPlatformProfile(std::string_view setting) {
    // Parsed before the lock is taken, so a bad setting leaves an earlier override in force.
    auto p = ParsePlatformProfile(setting);
    if (!p) return false;
    std::lock_guard lock(g_mutex);
    g_override = std::move(p);
    return true;
}

void ResetPlatformProfile() {
    std::lock_guard lock(g_mutex);
    g_override.reset();
}

}  // namespace nfx::platform
