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
// Writes frames as an Ethernet capture; false with a message in *error on failure.
bool WriteCapture(const std::string& path, const std::vector<CapturedFrame>& frames,
                  std::string* error);

}  // namespace nfx::vxd
