#include "service/engine/filters/filter_list_dump.h"

#include <algorithm>
#include <cstdio>

#include "platform/base/little_endian.h"
#include "service/engine/filters/filter_translation.h"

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
    if (b.size() < VXD_BODY_SIZE) return "error: record shorter than its fixed part";
    const std::size_t hosts = Le32(b, VXD_BODY_HOST_LIST_BYTES);
    const std::size_t sentences = Le16(b, VXD_BODY_KEYWORD_BYTES);
    const std::size_t values = Le16(b, VXD_BODY_APP_PORT_COUNT);
    const std::span<const std::uint8_t> tail = b.subspan(VXD_BODY_SIZE);
    if (hosts > tail.size() || sentences > tail.size() - hosts ||
        2 * values > tail.size() - hosts - sentences) {
        return "error: record tail beyond the buffer";
    }
    const std::uint32_t flags = Le32(b, VXD_BODY_FLAGS_A);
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
    used = VXD_BODY_SIZE + hosts + sentences + 2 * values;
    return "id=" + Hex(Le32(b, VXD_BODY_ID)) + " action=" + std::to_string(b[VXD_BODY_KIND]) +
           " direction=" + std::to_string(direction) + " state=" + std::to_string(state) +
           " hours=" + std::to_string(b[VXD_BODY_REST_UNTIL_HOUR]) + "-" +
           std::to_string(b[VXD_BODY_REST_FROM_HOUR]) +
           " protocols=" + std::to_string(b[VXD_BODY_PROTO_LOW]) + "-" +
           std::to_string(b[VXD_BODY_PROTO_HIGH]) +
           " local=" + Ports(b, VXD_BODY_PORTS_A, (flags & VXD_FA_SINGLE_PORTS_A) != 0) +
           " remote=" + Ports(b, VXD_BODY_PORTS_B, (flags & VXD_FA_SINGLE_PORTS_B) != 0) +
           " src=" + Addresses(b, VXD_BODY_SRC_RANGES, '-') +
           Addresses(b, VXD_BODY_SRC_MASKS, '/') +
           " dst=" + Addresses(b, VXD_BODY_DST_RANGES, '-') +
           Addresses(b, VXD_BODY_DST_MASKS, '/') +
           " macs=" + std::to_string(std::min<std::uint32_t>(b[VXD_BODY_SRC_MACS], 16)) + "/" +
           std::to_string(std::min<std::uint32_t>(b[VXD_BODY_DST_MACS], 16)) +
           " hosts=" + host_text + " sentences=" + sentence_text + " values=" + value_text +
           " alert=" + std::to_string(b[VXD_BODY_EVENT_FLAGS]) +
           " lengths=" + std::to_string(Le16(b, VXD_BODY_MIN_FRAME)) + "-" +
           std::to_string(Le16(b, VXD_BODY_MAX_FRAME)) + " flags=" + Hex(flags) + "/" +
           Hex(Le32(b, VXD_BODY_FLAGS_B)) +
           " allowance=" + std::to_string(Le32(b, VXD_BODY_ALLOWANCE));
}

std::vector<std::string> DescribeFilterList(std::span<const std::uint8_t> buffer) {
    std::vector<std::string> lines;
    if (buffer.size() < VXD_TABLE_HEADER) {
        lines.push_back("error: buffer shorter than its header");
        return lines;
    }
    const std::uint32_t direction = buffer[VXD_TABLE_TABLE];
    const std::size_t count = Le16(buffer, VXD_TABLE_COUNT);
    std::span<const std::uint8_t> rest = buffer.subspan(VXD_TABLE_HEADER);
    for (std::size_t i = 0; i < count; ++i) {
        if (rest.size() < VXD_ENTRY_HEADER) {
            lines.push_back("error: entry " + std::to_string(i) + " beyond the buffer");
            return lines;
        }
        const std::uint32_t state = rest[VXD_ENTRY_STATE];
        rest = rest.subspan(VXD_ENTRY_HEADER);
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
