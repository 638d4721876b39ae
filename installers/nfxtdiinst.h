#pragma once
// nfxTdiInst: registers the TDI filter driver as a kernel-driver service of the service database,
// or deletes that service again, under the name the platform version calls for. Does nothing on
// the Windows 9x profiles.
//
//   nfxTdiInst -i -k <code>     install        nfxTdiInst -u -k <code>     uninstall
//   -q                          quiet: no messages
// Only an argument's second character counts ("/i" and "-I" alike); of i and u the later wins.
// Messages are lines "nfxtdiinst: <text>" on the error stream.

#include <ostream>
#include <string>
#include <vector>

namespace nfx::installers {

inline constexpr int kTdiDone = 0;  // also "already installed" and "not installed"
inline constexpr int kTdiFailed = 1;
inline constexpr int kTdiNoAuthorization = 2;
inline constexpr int kTdiArgumentTooLong = 3;  // an argument of 128 characters or more
inline constexpr int kTdiNoCode = -1;          // "k" without a following argument

struct TdiService {
    const char* name;
    const char* image_path;
    unsigned start_type;
};

// The service of the emulated platform version.
[[nodiscard]] TdiService TdiServiceForPlatform();

// Runs the installer with the arguments after the program name; messages go to err.
[[nodiscard]] int RunNfxTdiInst(const std::vector<std::string>& args, std::ostream& err);

}  // namespace nfx::installers
