#pragma once
// The naming tables of the report windows and the traffic transcript: IP protocol numbers,
// TCP and UDP port numbers, and the packet-filter driver's TCP state numbers.

#include <cstdint>
#include <string>
#include <string_view>

namespace nfx::console {

inline constexpr std::uint32_t kProtocolTcp = 6;
inline constexpr std::uint32_t kProtocolUdp = 17;

// The protocol's name ("TCP", "IPSec" for 50 and 51, ...), else its decimal digits.
[[nodiscard]] std::string ProtocolName(std::uint32_t protocol);
// The service name of a TCP or UDP port from that protocol's table, else the decimal port.
[[nodiscard]] std::string PortServiceName(std::uint32_t protocol, std::uint32_t port);
// The text of a live entry's TCP state ("ESTABLISHED", ...; "ERROR" above 10); "CLOSED" for
// every protocol other than TCP.
[[nodiscard]] std::string_view TcpStateText(std::uint32_t protocol, std::uint32_t state);

}  // namespace nfx::console
