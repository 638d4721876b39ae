// Fuzz target: the traffic transcript over arbitrary capture bytes, in every mode.
#include <cstddef>
#include <cstdint>
#include <span>

#include "console/shell/core/traffic_transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = static_cast<std::uint8_t>(data[0] % 4);
    (void)nfx::console::TrafficTranscriptOf(std::span<const std::uint8_t>(data + 1, size - 1),
                                            mode);
    return 0;
}
