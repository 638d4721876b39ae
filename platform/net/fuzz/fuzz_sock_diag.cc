// The inet_diag reply parser over arbitrary datagrams.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/net/sock_diag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both parsers see the same bytes, and each fills a new vector, so neither outcome depends on
    // the other or on an earlier input.
    const std::span<const std::uint8_t> datagram(data, size);
    std::vector<nfx::net::TcpSocketEnds> sockets;
    (void)nfx::net::ParseInetDiagDatagram(datagram, sockets);
    std::vector<nfx::net::Tcp6Listener> listeners;
    (void)nfx::net::ParseInet6DiagDatagram(datagram, listeners);
    return 0;
}
