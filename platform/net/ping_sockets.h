#pragma once
// The kernel's table of IPv4 ping sockets (SOCK_DGRAM, IPPROTO_ICMP: the echo requests a user
// may send where net.ipv4.ping_group_range lets them), which sock_diag does not report: read from
// /proc/net/icmp of the caller's network namespace. A ping socket's local port is its echo
// identifier: the kernel writes it into every echo request the socket sends, whatever the
// program put there, so an echo request leads to its socket by the identifier.
//
// Threads: any; each call reads the table afresh.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/net/sock_diag.h"

namespace nfx::net {

// Reads the rows of the table's text (as /proc/net/icmp, /proc/net/udp and /proc/net/raw print
// them: a heading line, then one socket a line) and appends each socket to out, its ends in host
// byte order, its state as the kernel's number (1 connected, 7 not). A row that does not read as
// one (too few fields, a field that is not hexadecimal or too long) is skipped; at most
// kMaxTableRows rows are read. Lengths bound every read: the text need not end with a newline.
void ParseSocketTable(std::string_view text, std::vector<TcpSocketEnds>& out);
inline constexpr std::size_t kMaxTableRows = std::size_t{1} << 16;

// Every IPv4 ping socket of the caller's network namespace: 0, or an errno (out untouched).
[[nodiscard]] int DumpPingSockets(std::vector<TcpSocketEnds>& out);

// Every IPv4 raw socket of the caller's network namespace (/proc/net/raw), as DumpPingSockets; a
// raw socket's local port is its IP protocol (1 ICMP, 255 any).
[[nodiscard]] int DumpRawSockets(std::vector<TcpSocketEnds>& out);

// The ping socket whose echo identifier is `identifier` and whose local address is
// `local_address` or none: 0, or an errno (out untouched): ENOENT when there is none.
[[nodiscard]] int FindPingSocket(std::uint32_t local_address, std::uint16_t identifier,
                                 TcpSocketEnds& out);

}  // namespace nfx::net
