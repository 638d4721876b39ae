// The mountinfo reader over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/socket_callers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The view ends at size with no terminating zero, so the reader must stop by length.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)nfx::net::Cgroup2MountPoint(text);
    return 0;
}
