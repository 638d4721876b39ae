// The inet_diag reply parser over arbitrary datagrams.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/net/sock_diag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<nfx::net::TcpSocketEnds> sockets;
    (void)nfx::net::ParseInetDiagDatagram(std::span<const std::uint8_t>(data, size), sockets);
    return 0;
}
