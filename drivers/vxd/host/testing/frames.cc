#include "drivers/vxd/host/testing/frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/engine/vxd_records.h"

namespace nfx::vxd::testing {
namespace {

void Be16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void Be32(std::uint8_t* p, std::uint32_t v) {
    Be16(p, v >> 16);
    Be16(p + 2, v);
}
void Le16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Le32(std::uint8_t* p, std::uint32_t v) {
    Le16(p, v);
    Le16(p + 2, v >> 16);
}

std::uint32_t Sum(const std::uint8_t* data, std::size_t length, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += std::uint32_t(data[i] << 8 | data[i + 1]);
    if (length & 1) sum += std::uint32_t(data[length - 1]) << 8;
    return sum;
}
std::uint16_t Fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::uint32_t PseudoSum(const std::uint8_t* ip, std::uint8_t protocol, std::size_t length) {
    return Sum(ip + 12, 8) + protocol + static_cast<std::uint32_t>(length);
}

}  // namespace

Frame Build(const Packet& p) {
    const std::size_t ihl = p.ihl_words * 4u;
    const bool first = p.fragment_offset == 0;
    std::vector<std::uint8_t> transport;
    if (p.protocol == 6 && first) {
        transport.assign(20 + p.options.size(), 0);
        Be16(&transport[0], p.outbound ? p.local_port : p.remote_port);
        Be16(&transport[2], p.outbound ? p.remote_port : p.local_port);
        Be32(&transport[4], p.seq);
        Be32(&transport[8], p.ack);
        transport[12] = static_cast<std::uint8_t>((transport.size() / 4) << 4);
        transport[13] = p.tcp_flags;
        Be16(&transport[14], p.window);
        std::copy(p.options.begin(), p.options.end(), transport.begin() + 20);
    } else if (p.protocol == 17 && first) {
        transport.assign(8, 0);
        Be16(&transport[0], p.outbound ? p.local_port : p.remote_port);
        Be16(&transport[2], p.outbound ? p.remote_port : p.local_port);
        Be16(&transport[4], static_cast<std::uint32_t>(8 + p.payload.size()));
    }
    transport.insert(transport.end(), p.payload.begin(), p.payload.end());
    Frame f(14 + ihl + transport.size(), 0);
    std::memcpy(&f[0], p.outbound ? kRemoteMac : kLocalMac, 6);
    std::memcpy(&f[6], p.outbound ? kLocalMac : kRemoteMac, 6);
    Be16(&f[12], 0x0800);
    std::uint8_t* ip = &f[14];
    ip[0] = static_cast<std::uint8_t>(0x40 | p.ihl_words);
    ip[1] = p.tos;
    Be16(ip + 2, static_cast<std::uint32_t>(ihl + transport.size()));
    Be16(ip + 4, 0x1234);
    Be16(ip + 6, (p.more_fragments ? 0x2000u : 0u) | p.fragment_offset);
    ip[8] = 64;
    ip[9] = p.protocol;
    Be32(ip + 12, p.outbound ? p.local : p.remote);
    Be32(ip + 16, p.outbound ? p.remote : p.local);
    std::copy(transport.begin(), transport.end(), ip + ihl);
    Be16(ip + 10, Fold(Sum(ip, ihl)));
    if (first && (p.protocol == 6 || p.protocol == 17) && transport.size() >= 8) {
        const std::size_t field = p.protocol == 6 ? 16 : 6;
        if (transport.size() >= field + 2) {
            std::uint8_t* seg = ip + ihl;
            std::uint16_t sum =
                Fold(Sum(seg, transport.size(), PseudoSum(ip, p.protocol, transport.size())));
            if (p.protocol == 17 && sum == 0) sum = 0xFFFF;
            Be16(seg + field, sum);
        }
    }
    return f;
}

void FixIpChecksum(Frame& frame) {
    std::uint8_t* ip = &frame[14];
    const std::size_t ihl = std::min<std::size_t>((ip[0] & 0x0F) * 4u, frame.size() - 14);
    ip[10] = ip[11] = 0;
    Be16(ip + 10, Fold(Sum(ip, ihl)));
}

bool ChecksumsValid(const Frame& frame) {
    if (frame.size() < 34) return false;
    const std::uint8_t* ip = &frame[14];
    const std::size_t ihl = (ip[0] & 0x0F) * 4u;
    const std::size_t total = std::size_t(ip[2] << 8 | ip[3]);
    if (Fold(Sum(ip, ihl)) != 0 || total > frame.size() - 14) return false;
    const std::uint8_t protocol = ip[9];
    if (protocol != 6 && protocol != 17) return true;
    if ((ip[6] & 0x3F) != 0 || ip[7] != 0) return true;  // fragments carry no whole segment
    return Fold(Sum(ip + ihl, total - ihl, PseudoSum(ip, protocol, total - ihl))) == 0;
}

std::vector<std::uint8_t> Body(const Rule& r) {
    std::vector<std::uint8_t> b(VXD_BODY_SIZE, 0);
    Le32(&b[0], r.id);
    b[4] = r.kind;
    b[5] = r.rest_from;
    b[6] = r.rest_until;
    b[7] = r.proto_low;
    b[8] = r.proto_high;
    auto ports = [&](std::size_t at, const auto& list) {
        b[at] = static_cast<std::uint8_t>(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            Le16(&b[at + 1 + 2 * i], list[i].first);
            Le16(&b[at + 65 + 2 * i], list[i].second);
        }
    };
    ports(VXD_BODY_PORTS_A, r.ports_a);
    ports(VXD_BODY_PORTS_B, r.ports_b);
    std::uint32_t flags_a = r.flags_a;
    if (!r.singles_a.empty()) {
        b[VXD_BODY_PORTS_A] = static_cast<std::uint8_t>(r.singles_a.size());
        for (std::size_t i = 0; i < r.singles_a.size(); ++i) {
            Le16(&b[VXD_BODY_PORTS_A + 1 + 2 * i], r.singles_a[i]);
        }
        flags_a |= VXD_FA_SINGLE_PORTS_A;
    }
    auto addresses = [&](std::size_t at, const auto& list) {
        b[at] = static_cast<std::uint8_t>(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            Le32(&b[at + 1 + 4 * i], list[i].first);
            Le32(&b[at + 65 + 4 * i], list[i].second);
        }
    };
    addresses(VXD_BODY_SRC_RANGES, r.src_ranges);
    addresses(VXD_BODY_DST_RANGES, r.dst_ranges);
    addresses(VXD_BODY_SRC_MASKS, r.src_masks);
    addresses(VXD_BODY_DST_MASKS, r.dst_masks);
    Le32(&b[VXD_BODY_TRAFFIC_LIMIT], static_cast<std::uint32_t>(r.traffic_limit));
    Le32(&b[VXD_BODY_TRAFFIC_LIMIT + 4], static_cast<std::uint32_t>(r.traffic_limit >> 32));
    b[VXD_BODY_EVENT_FLAGS] = r.event_flags;
    b[VXD_BODY_PRIORITY] = r.priority;
    b[VXD_BODY_COUNTER_PERIOD] = r.counter_period;
    Le32(&b[VXD_BODY_PACING_RATE], r.pacing_rate);
    std::uint32_t host_bytes = 0;
    for (const auto& h : r.hosts) host_bytes += 2 + static_cast<std::uint32_t>(h.size()) + 1;
    Le32(&b[VXD_BODY_HOST_COUNT], static_cast<std::uint32_t>(r.hosts.size()));
    Le32(&b[VXD_BODY_HOST_LIST_BYTES], host_bytes);
    Le16(&b[VXD_BODY_MIN_FRAME], 54);
    Le16(&b[VXD_BODY_MAX_FRAME], 1500);
    Le16(&b[VXD_BODY_APP_PORT_COUNT], static_cast<std::uint32_t>(r.app_ports.size()));
    std::uint32_t keyword_bytes = 0;
    for (const auto& k : r.keywords) keyword_bytes += 2 + static_cast<std::uint32_t>(k.size()) + 1;
    Le16(&b[VXD_BODY_KEYWORD_COUNT], static_cast<std::uint32_t>(r.keywords.size()));
    Le16(&b[VXD_BODY_KEYWORD_BYTES], keyword_bytes);
    Le16(&b[VXD_BODY_WINDOW_OFFSET], r.window_offset);
    Le16(&b[VXD_BODY_WINDOW_LENGTH], r.window_length);
    Le32(&b[VXD_BODY_FLAGS_A], flags_a);
    Le32(&b[VXD_BODY_FLAGS_B], r.flags_b);
    Le32(&b[VXD_BODY_ALLOWANCE], r.allowance);
    for (const auto& h : r.hosts) {
        std::uint8_t length[2];
        Le16(length, static_cast<std::uint32_t>(h.size() + 1));
        b.insert(b.end(), length, length + 2);
        b.insert(b.end(), h.begin(), h.end());
        b.push_back(0);
    }
    for (const auto& k : r.keywords) {
        std::uint8_t length[2];
        Le16(length, static_cast<std::uint32_t>(k.size() + 1));
        b.insert(b.end(), length, length + 2);
        b.insert(b.end(), k.begin(), k.end());
        b.push_back(0);
    }
    for (std::uint16_t port : r.app_ports) {
        std::uint8_t v[2];
        Le16(v, port);
        b.insert(b.end(), v, v + 2);
    }
    return b;
}

std::vector<std::string> Phrases(const std::vector<std::string>& phrases) {
    std::vector<std::string> entries;
    for (const auto& phrase : phrases) {
        if (!entries.empty()) entries.push_back(";");
        std::size_t start = 0;
        while (start < phrase.size()) {
            const std::size_t blank = phrase.find(' ', start);
            const std::size_t end = blank == std::string::npos ? phrase.size() : blank;
            if (end > start) entries.push_back(phrase.substr(start, end - start));
            start = end + 1;
        }
    }
    return entries;
}

std::vector<std::uint8_t> Record(const Rule& r) {
    std::vector<std::uint8_t> out(VXD_RECORD_BODY, 0);
    out[0] = r.adapter;
    out[1] = r.table;
    out[2] = r.mode;
    Le32(&out[3], r.reference);
    Le32(&out[7], r.ring);
    out[11] = r.state;
    const auto body = Body(r);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string CommandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::vector<std::uint8_t> TableRecord(const std::vector<Rule>& rules) {
    std::vector<std::uint8_t> out(4, 0);
    if (!rules.empty()) {
        out[0] = rules[0].adapter;
        out[1] = rules[0].table;
    }
    Le16(&out[2], static_cast<std::uint32_t>(rules.size()));
    for (const auto& r : rules) {
        std::uint8_t header[12] = {};
        Le32(header, r.ring);
        header[4] = r.state;
        out.insert(out.end(), header, header + 12);
        const auto body = Body(r);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

}  // namespace nfx::vxd::testing
