#pragma once
// Platform tests: which Windows family and version the product believes it runs on (the emulated
// profile of platform/base), whether it is a server product, and whether this process runs
// interactively.
//
// Each answer is worked out on first use and kept for the life of the process, as the product
// expects; the caches are filled without a lock (whoever writes first writes the same values).
// ResetPlatformTestsForTesting forgets them, so that a test can go over the profiles.

#include <cstdint>

namespace nfx::common {

inline constexpr std::uint32_t kPlatformWin9x = 1;
inline constexpr std::uint32_t kPlatformNt = 2;

// Fills major, minor and the platform id (1 Windows 9x, 2 NT). Returns 1.
int GetOSVersion(std::uint32_t& major, std::uint32_t& minor, std::uint32_t& platform_id);

[[nodiscard]] bool IsWin9x();
[[nodiscard]] bool IsWinNT();
[[nodiscard]] bool IsWinNT4();          // NT, major 4
[[nodiscard]] bool IsWinXP();           // NT, major 5, minor 1 exactly
[[nodiscard]] bool IsWin2000OrLater();  // NT, major above 4

// NT family only: a server (not a workstation, not a domain controller). NT 4.0 before its
// extended version query reads the string "ProductType" of HKLM
// "SYSTEM\CurrentControlSet\Control\ProductOptions": "LANMANNT" or "SERVERNT" (any letter case)
// means server; a missing value means workstation.
[[nodiscard]] bool IsServerProduct();

// What tells an interactive process from a service on Linux.
struct ProcessFacts {
    bool service = false;               // started as a service (systemd's INVOCATION_ID is set)
    bool controlling_terminal = false;  // /proc/self/stat names a terminal
    bool graphical_session = false;     // DISPLAY or WAYLAND_DISPLAY is set
};
[[nodiscard]] ProcessFacts CurrentProcessFacts();
// The rule for these facts on the NT family: a service is never interactive (the system's
// SERVICE group comes before INTERACTIVE); otherwise a process with a terminal or a graphical
// session is interactive; a background process with neither is not.
[[nodiscard]] bool IsInteractive(const ProcessFacts& facts);

// True on Windows 9x; on the NT family IsInteractive(CurrentProcessFacts()).
[[nodiscard]] bool IsInteractiveProcess();

void ResetPlatformTestsForTesting();

}  // namespace nfx::common
