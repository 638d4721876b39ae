#include "service/engine/filters/filter_translation.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "common/trace_log.h"

namespace nfx::engine {
namespace {

using common::TraceLog;

using Fixed = std::array<std::uint8_t, VXD_BODY_SIZE>;

void Put8(Fixed& f, std::size_t at, std::uint32_t v) { f[at] = static_cast<std::uint8_t>(v); }
void Put16(Fixed& f, std::size_t at, std::uint32_t v) {
    f[at] = static_cast<std::uint8_t>(v);
    f[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Fixed& f, std::size_t at, std::uint32_t v) {
    Put16(f, at, v & 0xFFFFu);
    Put16(f, at + 2, v >> 16);
}
void Append16(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// u16 L, then L - 1 bytes of text, then NUL.
void AppendToken(std::vector<std::uint8_t>& out, std::string_view text) {
    Append16(out, text.size() + 1);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

void TranslatePorts(const FilterRule& rule, Fixed& f) {
    // count_at: the count byte; first/last arrays follow it at +1 and +65.
    const auto ranges = [&f](const std::vector<std::uint32_t>& list, std::size_t count_at) {
        const std::size_t n = std::min<std::size_t>(list.size(), 32);
        for (std::size_t i = 0; i < n; ++i) {
            Put16(f, count_at + 1 + 2 * i, list[i] & 0xFFFFu);
            Put16(f, count_at + 65 + 2 * i, list[i] >> 16);
        }
        Put8(f, count_at, static_cast<std::uint32_t>(n));
    };
    const auto singles = [&f](const std::vector<std::uint32_t>& list, std::size_t count_at) {
        const std::size_t n = std::min<std::size_t>(list.size(), 64);
        for (std::size_t i = 0; i < n; ++i) Put16(f, count_at + 1 + 2 * i, list[i] & 0xFFFFu);
        Put8(f, count_at, static_cast<std::uint32_t>(n));
    };
    switch (rule.port_side) {
        case 0:
            ranges(rule.local_ports, VXD_BODY_PORTS_A);
            ranges(rule.remote_ports, VXD_BODY_PORTS_B);
            break;
        case 1:
            if (rule.flags & VXD_FA_SINGLE_PORTS_A)
                singles(rule.local_ports, VXD_BODY_PORTS_A);
            else
                ranges(rule.local_ports, VXD_BODY_PORTS_A);
            break;
        case 2:
            if (rule.flags & VXD_FA_SINGLE_PORTS_B)
                singles(rule.remote_ports, VXD_BODY_PORTS_B);
            else
                ranges(rule.remote_ports, VXD_BODY_PORTS_B);
            break;
        default:
            break;
    }
}

// A network goes to the network list while it has room; then, as the range it stands for, to
// the range list; a range item goes to the range list only.
void TranslateAddresses(std::uint32_t id, const std::vector<storage::NetworkGroupItem>& items,
                        std::size_t ranges_at, std::size_t networks_at, Fixed& f) {
    std::size_t ranges = 0;
    std::size_t networks = 0;
    std::size_t dropped = 0;
    for (const storage::NetworkGroupItem& item : items) {
        if (item.mask != 0 && networks < 16) {
            Put32(f, networks_at + 1 + 4 * networks, item.first);
            Put32(f, networks_at + 65 + 4 * networks, item.mask);
            ++networks;
        } else if (ranges < 16) {
            const std::uint32_t first = item.mask != 0 ? item.first & item.mask : item.first;
            const std::uint32_t last = item.mask != 0 ? item.first | ~item.mask : item.last;
            Put32(f, ranges_at + 1 + 4 * ranges, first);
            Put32(f, ranges_at + 65 + 4 * ranges, last);
            ++ranges;
        } else {
            ++dropped;
        }
    }
    Put8(f, ranges_at, static_cast<std::uint32_t>(ranges));
    Put8(f, networks_at, static_cast<std::uint32_t>(networks));
    if (dropped != 0) {
        TraceLog(common::kTraceWarning,
                 "Translate: Filter [0x%08x] dropped %zu address items beyond the lists", id,
                 dropped);
    }
}

void TranslateMacs(const std::vector<storage::ComputerEntry>& computers, std::size_t count_at,
                   Fixed& f) {
    static_assert(sizeof(storage::ComputerEntry) == 113);
    std::size_t n = 0;
    for (const storage::ComputerEntry& computer : computers) {
        std::array<std::uint8_t, sizeof(storage::ComputerEntry)> bytes{};
        std::memcpy(bytes.data(), &computer, bytes.size());
        // Byte 16 counts the MAC addresses that follow from byte 17.
        const std::size_t count = std::min<std::size_t>(bytes[16], 16);
        for (std::size_t i = 0; i < count && n < 16; ++i, ++n) {
            std::memcpy(f.data() + count_at + 1 + 6 * n, bytes.data() + 17 + 6 * i, 6);
        }
    }
    Put8(f, count_at, static_cast<std::uint32_t>(n));
}

struct Block {
    std::vector<std::uint8_t> bytes;
    std::size_t tokens = 0;
};

Block HostBlock(const FilterRule& rule) {
    Block b;
    std::size_t size = 0;
    for (const std::string& host : rule.host_names) {
        size += 3 + std::min(host.size(), kMaxHostTokenLength - 1);
    }
    b.bytes.reserve(size);
    for (const std::string& host : rule.host_names) {
        AppendToken(b.bytes, std::string_view(host).substr(0, kMaxHostTokenLength - 1));
        ++b.tokens;
    }
    return b;
}

bool InWordSet(char c, bool extended) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
    return extended && (c == '/' || c == '*' || c == '-');
}

Block SentenceBlock(const FilterRule& rule) {
    Block b;
    if (rule.flags & VXD_FA_RATINGS) {
        for (const std::string& phrase : rule.phrases) {
            if (b.bytes.size() + 2 + phrase.size() + 1 > kMaxSentenceBlock) break;
            AppendToken(b.bytes, phrase);
            ++b.tokens;
        }
        return b;
    }
    if (rule.flags & VXD_FA_RAW) {
        for (const std::vector<std::uint8_t>& chunk : rule.content_chunks) {
            if (chunk.empty()) continue;
            if (b.bytes.size() + 2 + chunk.size() > kMaxSentenceBlock) break;
            const std::size_t n = std::min(chunk.size(), kMaxChunkLength);
            Append16(b.bytes, n);
            b.bytes.insert(b.bytes.end(), chunk.begin(),
                           chunk.begin() + static_cast<std::ptrdiff_t>(n));
            ++b.tokens;
        }
        return b;
    }
    const bool extended = (rule.second_flags & VXD_FB_CONTENT_TYPE) != 0;
    for (const std::string& phrase : rule.phrases) {
        if (b.bytes.size() + 2 + 2 * phrase.size() > kMaxSentenceBlock) break;
        std::vector<std::uint8_t> tokens;
        std::size_t count = 0;
        std::size_t i = 0;
        while (i < phrase.size()) {
            if (!InWordSet(phrase[i], extended)) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < phrase.size() && InWordSet(phrase[end], extended)) ++end;
            if (count != 0) {
                AppendToken(tokens, " ");
                ++count;
            }
            AppendToken(tokens, std::string_view(phrase).substr(i, end - i));
            ++count;
            i = end;
        }
        if (count == 0) {
            TraceLog(common::kTraceError, "Translate: No valid sentence found in [%s]",
                     phrase.c_str());
            continue;
        }
        AppendToken(tokens, ";");
        ++count;
        if (b.bytes.size() + tokens.size() > kMaxSentenceBlock) break;
        b.bytes.insert(b.bytes.end(), tokens.begin(), tokens.end());
        b.tokens += count;
    }
    return b;
}

}  // namespace

std::vector<std::uint8_t> TranslateFilter(const FilterRule& rule) {
    Fixed f{};
    Put32(f, VXD_BODY_ID, rule.id);
    Put8(f, VXD_BODY_KIND, rule.action);
    Put8(f, VXD_BODY_REST_FROM_HOUR, rule.last_hour);
    Put8(f, VXD_BODY_REST_UNTIL_HOUR, rule.first_hour);
    Put8(f, VXD_BODY_PROTO_LOW, rule.protocol_low);
    Put8(f, VXD_BODY_PROTO_HIGH, rule.protocol_high);
    TranslatePorts(rule, f);
    TranslateAddresses(rule.id, rule.source_addresses, VXD_BODY_SRC_RANGES, VXD_BODY_SRC_MASKS, f);
    TranslateAddresses(rule.id, rule.destination_addresses, VXD_BODY_DST_RANGES, VXD_BODY_DST_MASKS,
                       f);
    TranslateMacs(rule.source_computers, VXD_BODY_SRC_MACS, f);
    TranslateMacs(rule.destination_computers, VXD_BODY_DST_MACS, f);
    Put8(f, VXD_BODY_TOS, rule.marking_code);
    Put32(f, VXD_BODY_TRAFFIC_LIMIT, rule.rate_bytes);
    Put32(f, VXD_BODY_TRAFFIC_LIMIT + 4, rule.rate_extra);  // the u64 limit's high half
    Put8(f, VXD_BODY_EVENT_FLAGS, rule.alert_value);
    Put8(f, VXD_BODY_PRIORITY, rule.extra_byte);
    Put8(f, VXD_BODY_COUNTER_PERIOD, rule.rate_limit);
    Put32(f, VXD_BODY_PACING_RATE, rule.traffic_value);
    Put16(f, VXD_BODY_MIN_FRAME, rule.min_packet_length);
    Put16(f, VXD_BODY_MAX_FRAME, rule.max_packet_length);
    Put16(f, VXD_BODY_WINDOW_OFFSET, rule.extra_word1);
    Put16(f, VXD_BODY_WINDOW_LENGTH, rule.extra_word2);
    Put32(f, VXD_BODY_FLAGS_A, rule.flags);
    Put32(f, VXD_BODY_FLAGS_B, rule.second_flags);
    Put32(f, VXD_BODY_SERVICE_WORD, rule.extra_word3);
    Put32(f, VXD_BODY_ALLOWANCE, rule.extra_word4);

    const Block hosts = HostBlock(rule);
    const Block sentences = SentenceBlock(rule);
    // The value count is a u16 field.
    const std::size_t values = std::min<std::size_t>(rule.u16_values.size(), 0xFFFF);
    Put32(f, VXD_BODY_HOST_COUNT, static_cast<std::uint32_t>(hosts.tokens));
    Put32(f, VXD_BODY_HOST_LIST_BYTES, static_cast<std::uint32_t>(hosts.bytes.size()));
    Put16(f, VXD_BODY_KEYWORD_COUNT, static_cast<std::uint32_t>(sentences.tokens));
    Put16(f, VXD_BODY_KEYWORD_BYTES, static_cast<std::uint32_t>(sentences.bytes.size()));
    Put16(f, VXD_BODY_APP_PORT_COUNT, static_cast<std::uint32_t>(values));

    // One allocation of the record's final size; the parts are copied in place.
    std::vector<std::uint8_t> record(f.size() + hosts.bytes.size() + sentences.bytes.size() +
                                     2 * values);
    std::uint8_t* out = record.data();
    std::memcpy(out, f.data(), f.size());
    out += f.size();
    if (!hosts.bytes.empty()) std::memcpy(out, hosts.bytes.data(), hosts.bytes.size());
    out += hosts.bytes.size();
    if (!sentences.bytes.empty()) std::memcpy(out, sentences.bytes.data(), sentences.bytes.size());
    out += sentences.bytes.size();
    for (std::size_t i = 0; i < values; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(rule.u16_values[i]);
        out[2 * i + 1] = static_cast<std::uint8_t>(rule.u16_values[i] >> 8);
    }
    return record;
}

std::vector<std::uint8_t> FilterCommandBuffer(const FilterRule& rule, std::uint8_t placement) {
    const std::vector<std::uint8_t> record = TranslateFilter(rule);
    std::vector<std::uint8_t> buffer(VXD_RECORD_BODY + record.size(), 0);
    buffer[VXD_RECORD_TABLE] = rule.direction == 0 ? 0 : 1;
    buffer[VXD_RECORD_MODE] = placement;
    for (std::size_t i = 0; i < 4; ++i)
        buffer[VXD_RECORD_REFERENCE + i] = static_cast<std::uint8_t>(rule.reference_id >> (8 * i));
    buffer[VXD_RECORD_STATE] = rule.state;
    std::memcpy(buffer.data() + VXD_RECORD_BODY, record.data(), record.size());
    return buffer;
}

FilterListBuffers TranslateFilterLists(const FilterRuleSet& set) {
    FilterListBuffers out;
    std::vector<std::uint8_t>* buffers[2] = {&out.inbound, &out.outbound};
    std::size_t counts[2] = {0, 0};
    // An upper bound of each buffer's size, so that appending never moves it.
    std::size_t bounds[2] = {VXD_TABLE_HEADER, VXD_TABLE_HEADER};
    for (const auto& [id, rule] : set.rules) {
        std::size_t bound = VXD_ENTRY_HEADER + VXD_BODY_SIZE +
                            2 * std::min<std::size_t>(rule.u16_values.size(), 0xFFFF);
        for (const std::string& host : rule.host_names) {
            bound += 3 + std::min(host.size(), kMaxHostTokenLength - 1);
        }
        std::size_t sentences = 0;
        for (const std::string& phrase : rule.phrases) sentences += 4 * phrase.size() + 8;
        for (const auto& chunk : rule.content_chunks) sentences += 2 + chunk.size();
        bounds[rule.direction == 0 ? 0 : 1] += bound + std::min(sentences, kMaxSentenceBlock);
    }
    for (int side = 0; side < 2; ++side) {
        buffers[side]->reserve(bounds[side]);
        buffers[side]->assign(VXD_TABLE_HEADER, 0);
    }
    const auto walk = [&](std::vector<std::uint32_t> ids, const char* name) {
        std::sort(ids.begin(), ids.end());
        if (ids.size() > kMaxFiltersPerDirection) {
            TraceLog(common::kTraceError,
                     "Translate: Filter (%zu) exceeded allowed %s filters (%zu)", ids.size(), name,
                     kMaxFiltersPerDirection);
            ids.resize(kMaxFiltersPerDirection);
        }
        for (const std::uint32_t id : ids) {
            const auto found = set.rules.find(id);
            if (found == set.rules.end()) continue;
            const FilterRule& rule = found->second;
            const int side = rule.direction == 0 ? 0 : 1;
            // Each record is appended as soon as it is made and its block freed at once.
            const std::vector<std::uint8_t> record = TranslateFilter(rule);
            std::vector<std::uint8_t>& buffer = *buffers[side];
            std::array<std::uint8_t, VXD_ENTRY_HEADER> header{};
            header[VXD_ENTRY_STATE] = rule.state;
            buffer.insert(buffer.end(), header.begin(), header.end());
            buffer.insert(buffer.end(), record.begin(), record.end());
            ++counts[side];
        }
    };
    walk(set.inbound, "inbound");
    walk(set.outbound, "outbound");
    for (int side = 0; side < 2; ++side) {
        (*buffers[side])[VXD_TABLE_COUNT] = static_cast<std::uint8_t>(counts[side]);
        (*buffers[side])[VXD_TABLE_COUNT + 1] = static_cast<std::uint8_t>(counts[side] >> 8);
    }
    return out;
}

}  // namespace nfx::engine
