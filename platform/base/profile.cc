#include "platform/base/profile.h"

#include <cstdlib>
#include <mutex>

namespace nfx::platform {

namespace {

struct Known {
    std::string_view name;
    std::uint32_t major, minor, build;
    PlatformId id;
    bool extended;
};

constexpr Known kKnown[] = {
    {"win95", 4, 0, 950, PlatformId::kWin9x, false},
    {"win98", 4, 10, 2222, PlatformId::kWin9x, false},
    {"winme", 4, 90, 3000, PlatformId::kWin9x, false},
    {"nt4", 4, 0, 1381, PlatformId::kNt, false},
    {"w2k", 5, 0, 2195, PlatformId::kNt, true},
    {"xp", 5, 1, 2600, PlatformId::kNt, true},
};

std::mutex g_mutex;  // guards g_override
std::optional<PlatformProfile> g_override;

}  // namespace

std::optional<PlatformProfile> ParsePlatformProfile(std::string_view setting) {
    std::string_view name = setting;
    std::string_view role = "workstation";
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
        std::lock_guard lock(g_mutex);
        if (g_override) return *g_override;
    }
    if (const char* env = std::getenv("NFX_PLATFORM"); env != nullptr && *env != '\0') {
        if (auto p = ParsePlatformProfile(env)) return *p;
    }
    return *ParsePlatformProfile("xp");
}

bool SetPlatformProfile(std::string_view setting) {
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
