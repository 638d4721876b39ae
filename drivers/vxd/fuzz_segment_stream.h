// The shared harness of the stream fuzz targets: one engine per process (the DNS target uses it
// too) and, for the content targets, two rules (one per direction table) with the
// phrases and flags the input picks, then a stream of segments of one tracked TCP connection in
// both directions, mostly in order.
//
// Input: u32 FlagsA, u32 FlagsB (little-endian), u8 rule kind selector, u8 phrase-text length and
// the phrase text (phrases apart by '|', words by ' '); then steps of u8 control, u16
// (little-endian) length, the bytes (cut to what is left). Control: bit 0 the server sends (else
// the client), bit 1 the segment skips ahead by 100 bytes (out of order), bit 2 a FIN.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "platform/base/clock.h"

namespace nfx::vxd::fuzzing {

constexpr std::size_t kMaxSteps = 24;
constexpr std::uint32_t kConnections = 16;

inline std::uint32_t g_buffer = 0;

// The process's one engine with one adapter and a connection buffer of kConnections entries,
// started at the first call with the options of that call.
inline Host& Engine(HostOptions options = {}) {
    static nfx::platform::ManualClock clock;
    static std::unique_ptr<Host> host;
    if (!host) {
        nfx::platform::SetClock(&clock);
        options.keep_frames = false;
        host = std::make_unique<Host>(options);
        host->AddAdapter({});
        if (!host->Start()) std::abort();
        g_buffer =
            host->CreateClientBuffer(VXD_CONNBUF_HEADER_SIZE + 2 * kConnections * VXD_VIEW_SIZE);
        host->ClientBuffer(g_buffer)[VXD_CONNBUF_CAPACITY] = kConnections;
    }
    return *host;
}

inline std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

inline std::vector<std::string> PhraseList(const std::string& text) {
    std::vector<std::string> phrases;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t bar = text.find('|', start);
        const std::size_t end = bar == std::string::npos ? text.size() : bar;
        phrases.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return phrases;
}

// Sets a rule's FlagsA and FlagsB from the input's flags; table 0 holds the outbound rule.
using RuleFlags = void (*)(std::uint8_t table, std::uint32_t flags_a, std::uint32_t flags_b,
                           testing::Rule& rule);

// Runs one input through the engine; returns 0 as libFuzzer expects.
inline int RunSegmentStream(const std::uint8_t* data, std::size_t size, RuleFlags rule_flags) {
    Host& host = Engine();
    if (size < 10) return 0;
    (void)VxdConn_Detach(0, 1, 1);
    (void)VxdRules_Clear(0, 2);
    if (VxdConn_Attach(0, g_buffer, 1, 1) != VXD_OK) std::abort();
    (void)VxdConn_SetTracking(0, 1, 1, 1);

    const std::uint32_t flags_a = Le32(data);
    const std::uint32_t flags_b = Le32(data + 4);
    const std::uint8_t selector = data[8];
    const std::size_t text_length = std::min<std::size_t>(data[9], size - 10);
    const std::string text(reinterpret_cast<const char*>(data + 10), text_length);
    std::size_t at = 10 + text_length;
    static const std::uint8_t kKinds[4] = {VXD_KIND_BLOCK, VXD_KIND_CONTENT, VXD_KIND_ALLOW,
                                           VXD_KIND_CAPTURE};
    for (std::uint8_t table = 0; table < 2; ++table) {
        testing::Rule rule;
        rule.id = 1u + table;
        rule.table = table;
        rule.kind = kKinds[(selector >> (2 * table)) & 3u];
        rule_flags(table, flags_a, flags_b, rule);
        rule.keywords = testing::Phrases(PhraseList(text));
        rule.window_offset = static_cast<std::uint16_t>(selector >> 4);
        const auto record = testing::Record(rule);
        (void)VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 1, 1);
    }

    // The handshake, then the steps.
    std::uint32_t client_seq = 1000;
    std::uint32_t server_seq = 9000;
    testing::Packet syn;
    syn.seq = client_seq++;
    host.FromStack(0, testing::Build(syn));
    testing::Packet synack;
    synack.outbound = false;
    synack.tcp_flags = 0x12;
    synack.seq = server_seq++;
    synack.ack = client_seq;
    host.FromWire(0, testing::Build(synack));
    testing::Packet ack;
    ack.tcp_flags = 0x10;
    ack.seq = client_seq;
    ack.ack = server_seq;
    host.FromStack(0, testing::Build(ack));

    for (std::size_t step = 0; step < kMaxSteps && size - at >= 3; ++step) {
        const std::uint8_t control = data[at];
        const std::size_t length = std::min<std::size_t>(
            {size - at - 3, std::size_t(data[at + 1] | data[at + 2] << 8), std::size_t{1400}});
        testing::Packet p;
        p.payload.assign(data + at + 3, data + at + 3 + length);
        at +=
            3 + std::min<std::size_t>(size - at - 3, std::size_t(data[at + 1] | data[at + 2] << 8));
        p.tcp_flags = (control & 0x04) ? 0x19 : 0x18;
        const bool server = control & 0x01;
        std::uint32_t& seq = server ? server_seq : client_seq;
        p.outbound = !server;
        p.seq = seq + ((control & 0x02) ? 100u : 0u);
        p.ack = server ? client_seq : server_seq;
        if (!(control & 0x02)) seq += static_cast<std::uint32_t>(length);
        if (server)
            host.FromWire(0, testing::Build(p));
        else
            host.FromStack(0, testing::Build(p));
        host.Advance(10);
    }
    return 0;
}

}  // namespace nfx::vxd::fuzzing
