/*
 * Answers which Windows family and version is emulated, whether it is a server product, and
 * whether the process is interactive. The version tests go through LoadVersion, which copies the
 * platform profile into atomics once; the server and interactive answers have caches of their own.
 * A change of profile therefore shows only after ResetPlatformTestsForTesting.
 */
#include "common/platform_tests.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/case_fold.h"
#include "platform/base/profile.h"
#include "platform/registry/registry.h"

namespace nfx::common {
namespace {

constexpr const char* kProductOptionsKey = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";

// Caches: a major version of 0 means the version was not read yet; -1 means not tested yet.
std::atomic<std::uint32_t> g_major{0};
std::atomic<std::uint32_t> g_minor{0};
std::atomic<std::uint32_t> g_platform_id{0};
std::atomic<int> g_server{-1};
std::atomic<int> g_interactive{-1};

void LoadVersion() {
    if (g_major.load(std::memory_order_relaxed) != 0) return;
    const platform::PlatformProfile profile = platform::CurrentPlatformProfile();
    g_minor.store(profile.minor);
    g_platform_id.store(static_cast<std::uint32_t>(profile.platform_id));
    // Stored last, because a nonzero major version is what makes later calls return early.
    g_major.store(profile.major);
}

bool ReadServerFromRegistry() {
    const auto type =
        reg::ReadString(reg::RootKey::kLocalMachine, kProductOptionsKey, "ProductType");
    // A missing value ends the test here, before type is dereferenced, and counts as no server.
    return type &&
           (platform::EqualsNoCase(*type, "LANMANNT") || platform::EqualsNoCase(*type, "SERVERNT"));
}

}  // namespace

int GetOSVersion(std::uint32_t& major, std::uint32_t& minor, std::uint32_t& platform_id) {
    LoadVersion();
    major = g_major.load();
    minor = g_minor.load();
    platform_id = g_platform_id.load();
    return 1;
}

// Loads the version first; the platform id is 0 until then and would match neither family.
bool IsWin9x() {
    LoadVersion();
    return g_platform_id.load() == kPlatformWin9x;
}

bool IsWinNT() {
    LoadVersion();
    return g_platform_id.load() == kPlatformNt;
}

bool IsWinNT4() { return IsWinNT() && g_major.load() == 4; }

bool IsWinXP() { return IsWinNT() && g_major.load() == 5 && g_minor.load() == 1; }

bool IsWin2000OrLater() { return IsWinNT() && g_major.load() > 4; }

bool IsServerProduct() {
    const int cached = g_server.load();
    if (cached >= 0) return cached == 1;
    const platform::PlatformProfile profile = platform::CurrentPlatformProfile();
    bool server = false;
    if (profile.platform_id == platform::PlatformId::kNt) {
        // With the extended query only kServer counts and the registry is not read at all.
        server = profile.has_extended_version_info
                     ? profile.product_type == platform::ProductType::kServer
                     : ReadServerFromRegistry();
    }
    g_server.store(server ? 1 : 0);
    return server;
}

ProcessFacts CurrentProcessFacts() {
    ProcessFacts facts;
    const char* invocation = std::getenv("INVOCATION_ID");
    // A variable that is set but empty counts as not set; the two display variables follow the
    // same rule.
    facts.service = invocation != nullptr && *invocation != '\0';
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    facts.graphical_session =
        (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
    // /proc/self/stat: "pid (comm) state ppid pgrp session tty_nr ..."; comm may hold spaces and
    // parentheses, so the fields are counted after its last ')'.
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        // For "7 (a) b) S 1 7 7 34816" the rest starts after "b)", giving state S, ppid 1, pgrp 7,
        // session 7 and tty 34816. If the file cannot be read or a field does not parse,
        // controlling_terminal stays false.
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0, tty = 0;
        if (fields >> state >> ppid >> pgrp >> session >> tty)
            facts.controlling_terminal = tty != 0;
    }
    return facts;
}

bool IsInteractive(const ProcessFacts& facts) {
    if (facts.service) return false;
    return facts.controlling_terminal || facts.graphical_session;
}

bool IsInteractiveProcess() {
    const int cached = g_interactive.load();
    if (cached >= 0) return cached == 1;
    // On Windows 9x the facts about the process are not even gathered.
    const bool interactive = IsWin9x() || IsInteractive(CurrentProcessFacts());
    g_interactive.store(interactive ? 1 : 0);
    return interactive;
}

// Call it after the profile was changed; before that, the next test would cache the old profile
// again.
void ResetPlatformTestsForTesting() {
    g_major.store(0);
    g_minor.store(0);
    g_platform_id.store(0);
    g_server.store(-1);
    g_interactive.store(-1);
}

}  // namespace nfx::common
