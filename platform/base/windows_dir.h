#pragma once
// The emulated Windows folder ("%SystemRoot%", the installers' Windows directory) and its volume.
// It is the folder "windows" of the state root. The product names files there in any case
// ("System32\Drivers\NfxBind.SYS"); on Linux each name is matched to the entry that exists.

#include <string>
#include <string_view>

namespace nfx::platform {

// <state root>/windows, no trailing "/". Not created here.
[[nodiscard]] std::string SystemRootDirectory();

// base followed by relative (components separated by "\" or "/"), each component replaced by the
// existing entry whose name equals it without regard to ASCII case (the first in directory order
// when several do); a component with no such entry keeps its spelling, and so do those below it.
// Empty components are dropped. nullopt-free: callers refuse ".." themselves.
[[nodiscard]] std::string ResolvePathNoCase(std::string_view base, std::string_view relative);

// The file system of the system volume: the setting NFX_SYSTEM_FS ("NTFS" when unset or empty).
[[nodiscard]] std::string SystemVolumeFileSystem();

}  // namespace nfx::platform
