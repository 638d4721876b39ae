// Fuzz target over the control messages recvmsg(2) returns with a frame: the receive time found in
// them, if any, is a time since 1970.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "drivers/vxd/host/receive_time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto time = nfx::vxd::ParseReceiveTime(std::span<const std::uint8_t>(data, size));
    if (time && *time <= 0) std::abort();
    return 0;
}
