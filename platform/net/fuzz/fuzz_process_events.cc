// The process connector's datagram reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/net/process_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<nfx::net::ProcessEvent> events;
    (void)nfx::net::ParseProcessEventDatagram(std::span<const std::uint8_t>(data, size), events);
    return 0;
}
