#include "service/engine/filter_list_dump.h"

#include <algorithm>
#include <cstdio>

#include "platform/base/little_endian.h"
#include "service/engine/filter_translation.h"

namespace nfx::engine {
namespace {

std::uint32_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
    return platform::Le16(b.data() + at);
}
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
    return platform::Le32(b.data() + at);
}
std::string Hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}
std::string Ip(std::uint32_t a) {
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                  a & 0xFF);
    return text;
}

// count byte at `at`; first values from at + 1, last values from at + 65.
std::string Ports(std::span<const std::uint8_t> b, std::size_t at, bool singles) {
    const std::size_t count = std::min<std::size_t>(b[at], singles ? 64 : 32);
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ',';
        out += std::to_string(Le16(b, at + 1 + 2 * i));
        if (!singles) out += "-" + std::to_string(Le16(b, at + 65 + 2 * i));
    }
    return out + "]";
}
std::string Addresses(std::span<const std::uint8_t> b, std::size_t at, char separator) {
    const std::size_t count = std::min<std::size_t>(b[at], 16);
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ',';
        out += Ip(Le32(b, at + 1 + 4 * i)) + separator + Ip(Le32(b, at + 65 + 4 * i));
    }
    return out + "]";
}
// Tokens: u16 length, then that many bytes (text with its NUL, or raw bytes).
bool Tokens(std::span<const std::uint8_t> block, std::string& out) {
    out = "[";
    bool first = true;
    while (!block.empty()) {
        if (block.size() < 2) return false;
        const std::size_t n = Le16(block, 0);
        if (n > block.size() - 2) return false;
        std::string text(reinterpret_cast<const char*>(block.data() + 2), n);
        if (!text.empty() && text.back() == '\0') text.pop_back();
        for (char& c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == ',' || c == ']') c = '.';
        }
        out += (first ? "" : ",") + text;
        first = false;
        block = block.subspan(2 + n);
    }
    out += "]";
    return true;
}

}  // namespace

std::string DescribeFilterRecord(std::span<const std::uint8_t> b, std::uint32_t direction,
                                 std::uint32_t state, std::size_t& used) {
    used = 0;
    if (b.size() < kDriverFilterFixedSize) return "error: record shorter than its fixed part";
    const std::size_t hosts = Le32(b, 1006);
    const std::size_t sentences = Le16(b, 1016);
    const std::size_t values = Le16(b, 1022);
    const std::span<const std::uint8_t> tail = b.subspan(kDriverFilterFixedSize);
    if (hosts > tail.size() || sentences > tail.size() - hosts ||
        2 * values > tail.size() - hosts - sentences) {
        return "error: record tail beyond the buffer";
    }
    const std::uint32_t flags = Le32(b, 1024);
    std::string host_text;
    std::string sentence_text;
    if (!Tokens(tail.first(hosts), host_text) ||
        !Tokens(tail.subspan(hosts, sentences), sentence_text)) {
        return "error: damaged token block";
    }
    std::string value_text = "[";
    for (std::size_t i = 0; i < values; ++i) {
        value_text += (i ? "," : "") + std::to_string(Le16(tail, hosts + sentences + 2 * i));
    }
    value_text += "]";
    used = kDriverFilterFixedSize + hosts + sentences + 2 * values;
    return "id=" + Hex(Le32(b, 0)) + " action=" + std::to_string(b[4]) +
           " direction=" + std::to_string(direction) + " state=" + std::to_string(state) +
           " hours=" + std::to_string(b[6]) + "-" + std::to_string(b[5]) +
           " protocols=" + std::to_string(b[7]) + "-" + std::to_string(b[8]) +
           " local=" + Ports(b, 203, (flags & kFlagSinglePortsLocal) != 0) +
           " remote=" + Ports(b, 332, (flags & kFlagSinglePortsRemote) != 0) +
           " src=" + Addresses(b, 461, '-') + Addresses(b, 719, '/') +
           " dst=" + Addresses(b, 590, '-') + Addresses(b, 848, '/') +
           " macs=" + std::to_string(std::min<std::uint32_t>(b[9], 16)) + "/" +
           std::to_string(std::min<std::uint32_t>(b[106], 16)) + " hosts=" + host_text +
           " sentences=" + sentence_text + " values=" + value_text +
           " alert=" + std::to_string(b[986]) + " lengths=" + std::to_string(Le16(b, 1010)) + "-" +
           std::to_string(Le16(b, 1012)) + " flags=" + Hex(flags) + "/" + Hex(Le32(b, 1028)) +
           " allowance=" + std::to_string(Le32(b, 1036));
}

std::vector<std::string> DescribeFilterList(std::span<const std::uint8_t> buffer) {
    std::vector<std::string> lines;
    if (buffer.size() < kFilterListHeaderSize) {
        lines.push_back("error: buffer shorter than its header");
        return lines;
    }
    const std::uint32_t direction = buffer[1];
    const std::size_t count = Le16(buffer, 2);
    std::span<const std::uint8_t> rest = buffer.subspan(kFilterListHeaderSize);
    for (std::size_t i = 0; i < count; ++i) {
        if (rest.size() < sizeof(FilterEntryHeader)) {
            lines.push_back("error: entry " + std::to_string(i) + " beyond the buffer");
            return lines;
        }
        const std::uint32_t state = rest[offsetof(FilterEntryHeader, state)];
        rest = rest.subspan(sizeof(FilterEntryHeader));
        std::size_t used = 0;
        lines.push_back(DescribeFilterRecord(rest, direction, state, used));
        if (used == 0) return lines;
        rest = rest.subspan(used);
    }
    if (!rest.empty())
        lines.push_back("error: " + std::to_string(rest.size()) + " bytes after the entries");
    return lines;
}

}  // namespace nfx::engine
