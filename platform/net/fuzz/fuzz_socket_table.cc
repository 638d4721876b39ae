// The /proc socket table reader over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/net/ping_sockets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A new vector for each input keeps runs independent; the rows are discarded, as only a crash
    // or sanitizer report matters.
    std::vector<nfx::net::TcpSocketEnds> sockets;
    nfx::net::ParseSocketTable(std::string_view(reinterpret_cast<const char*>(data), size),
                               sockets);
    return 0;
}
