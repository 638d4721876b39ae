#pragma once
// nfxinst: the NT 4.0 installer of the intermediate packet driver pair ("NfxIm"/"NfxImMP"), which
// writes the binding layout (drivers/bind/layout.h), registers the boot-time binding driver
// "NfxBind" and, on an NTFS system volume, adds a hardware profile without network support; it
// also removes all of that again.
//
//   nfxinst -i <driver file name> <authorization code>    install (the file "<name>.SYS" and
//                                                          "NfxBind.SYS" in the drivers folder)
//   nfxinst -u <authorization code>                        uninstall
//
// The Windows folder is the emulated one (platform/base/windows_dir.h); "nfxinst.log" there
// receives a line per event, "MM/DD/YYYY  hh:mm <text>\r\n" in local time.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace nfx::installers {

inline constexpr int kInstDone = 0;
inline constexpr int kInstAdapterServiceFailed = 1;
inline constexpr int kInstSoftwareKeysFailed = 2;
inline constexpr int kInstProtocolServiceFailed = 3;
inline constexpr int kInstTcpipCopyFailed = 4;
inline constexpr int kInstNoAdapter = 5;
inline constexpr int kInstMiniportLinkageFailed = 6;
inline constexpr int kInstTcpipLinkageFailed = 7;
inline constexpr int kInstNotNt4 = 9;
inline constexpr int kInstServicePack = 10;
inline constexpr int kInstVersionKey = 11;
inline constexpr int kInstCsdVersion = 12;
inline constexpr int kInstNoDriverFile = 13;
inline constexpr int kInstNoTable = 14;
inline constexpr int kInstUsage = 15;
inline constexpr int kInstNoBindingDriver = 16;
inline constexpr int kInstNoAuthorization = 17;
inline constexpr int kInstFailed = 18;  // failed and removed again, where no code above fits
inline constexpr int kInstUninstallFailed = 19;  // a step of the uninstall failed

// Test seams: failures injected into the registry and service calls and into the table's
// allocation, and the writes counted.
struct InstallerFaults {
    std::int64_t fail_call_after = -1;  // negative: none
    bool fail_table_allocation = false;
    std::uint64_t* writes = nullptr;  // receives the number of registry writes
    std::uint64_t* calls = nullptr;   // receives the number of registry and service calls
};

// Runs the installer with the arguments after the program name; the usage goes to out. Returns
// the exit code. Only the first seven arguments count; one of 256 characters or more, or a driver
// file name that is not a bare name, gives the usage code.
[[nodiscard]] int RunNfxInst(const std::vector<std::string>& args, std::ostream& out,
                             const InstallerFaults& faults = {});

// The installers' authorization code (the protected setting, compared without regard to case).
[[nodiscard]] bool IsAuthorizationCode(const std::string& text);

// Appends "MM/DD/YYYY  hh:mm <text>\r\n" to log_path; a log that cannot be opened is skipped.
void WriteInstallLog(const std::string& log_path, const std::string& text);

}  // namespace nfx::installers
