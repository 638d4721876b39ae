#pragma once
// Builders of test frames (Ethernet II, IPv4, TCP, UDP, ICMP with correct checksums) and of rule
// records for the filter engine's tests, fuzz targets and benchmarks.

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/vxd/host/host.h"

namespace nfx::vxd::testing {

constexpr std::uint32_t Ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

inline constexpr std::uint8_t kLocalMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr std::uint8_t kRemoteMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

struct Packet {
    bool outbound = true;  // local to remote (MACs and addresses follow)
    std::uint32_t local = Ip(10, 0, 0, 1);
    std::uint32_t remote = Ip(10, 0, 0, 2);
    std::uint8_t protocol = 6;
    std::uint16_t local_port = 40000;
    std::uint16_t remote_port = 80;
    std::uint32_t seq = 1000;
    std::uint32_t ack = 0;
    std::uint8_t tcp_flags = 0x02;  // SYN
    std::uint16_t window = 65535;
    std::vector<std::uint8_t> options;  // TCP options, padded to 4 bytes by the caller
    std::vector<std::uint8_t> payload;
    std::uint8_t tos = 0;
    bool more_fragments = false;
    std::uint16_t fragment_offset = 0;  // 8-byte units
    std::uint8_t ihl_words = 5;         // IPv4 header length in 32-bit words (options zero)
};

// A complete Ethernet frame with valid IPv4 and transport checksums.
Frame Build(const Packet& p);
// Recomputes the IPv4 header checksum (after a test edits the header).
void FixIpChecksum(Frame& frame);

// True when the frame's IPv4 header and TCP/UDP checksums are valid.
bool ChecksumsValid(const Frame& frame);

// Rule records in the engine's record form.
struct Rule {
    std::uint8_t adapter = 0;
    std::uint8_t table = 1;
    std::uint8_t mode = 0;
    std::uint32_t reference = 0;
    std::uint32_t ring = 0;
    std::uint8_t state = 1;
    std::uint32_t id = 1;
    std::uint8_t kind = 1;
    std::uint8_t rest_from = 0, rest_until = 0;  // bytes 5 and 6
    std::uint8_t proto_low = 0, proto_high = 255;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ports_a, ports_b;
    std::vector<std::uint16_t> singles_a;  // the service's single-port form (FlagsA 0x8000)
    std::vector<std::pair<std::uint32_t, std::uint32_t>> src_ranges, dst_ranges;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> src_masks, dst_masks;
    std::uint64_t traffic_limit = 0;
    std::uint8_t event_flags = 0;
    std::uint8_t counter_period = 0;
    std::uint32_t pacing_rate = 0;
    std::uint8_t priority = 0;
    std::uint32_t flags_a = 0, flags_b = 0;
    std::uint32_t allowance = 0;
    std::vector<std::string> hosts;
    // Keyword text entries, each stored with a terminating zero (see Phrases for word mode).
    std::vector<std::string> keywords;
    std::uint16_t window_offset = 0, window_length = 0;
    std::vector<std::uint16_t> app_ports;
};

// The keyword entries of word-mode phrases: each phrase's words, phrases apart by ";".
std::vector<std::string> Phrases(const std::vector<std::string>& phrases);

std::vector<std::uint8_t> Body(const Rule& r);
std::vector<std::uint8_t> Record(const Rule& r);
// The standard output of a shell command (tests that drive outside tools).
std::string CommandOutput(const std::string& command);

// A table import record of rules (all of r.adapter and r.table of the first).
std::vector<std::uint8_t> TableRecord(const std::vector<Rule>& rules);

}  // namespace nfx::vxd::testing
