#pragma once
// Reading and writing traffic captures in libpcap form (Ethernet link type).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drivers/vxd/host/host.h"

namespace nfx::vxd {

struct CapturedFrame {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
    Frame bytes;
};

// Reads every frame of a capture; nullopt with a message in *error when the file cannot be read
// or is not an Ethernet capture.
std::optional<std::vector<CapturedFrame>> ReadCapture(const std::string& path, std::string* error);
// The same for captures of Ethernet, Token Ring or FDDI; *medium is the adapter medium of their
// link type (VXD_MEDIUM_802_3, _802_5 or _FDDI).
std::optional<std::vector<CapturedFrame>> ReadCapture(const std::string& path,
                                                      std::uint32_t* medium, std::string* error);
// Writes frames as an Ethernet capture, or one of the given medium; false with a message in
// *error on failure.
bool WriteCapture(const std::string& path, const std::vector<CapturedFrame>& frames,
                  std::string* error);
bool WriteCapture(const std::string& path, const std::vector<CapturedFrame>& frames,
                  std::uint32_t medium, std::string* error);

}  // namespace nfx::vxd
