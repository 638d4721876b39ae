#include "drivers/vxd/host/replay.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "drivers/vxd/vxd_ndis.h"
#include "platform/base/clock.h"

namespace nfx::vxd {

ReplayResult Replay(const std::vector<CapturedFrame>& input, const ReplayOptions& options) {
    ReplayResult result;
    if (input.empty()) return result;
    const std::int64_t start_ms = input[0].seconds * 1000 + input[0].microseconds / 1000;
    platform::ManualClock clock(input[0].seconds);
    platform::SetClock(&clock);
    {
        Host host;
        AdapterConfig adapter;
        adapter.medium = options.medium;
        // The source address: Token Ring's after access and frame control (its top bit says
        // whether routing information follows), FDDI's after frame control.
        const std::size_t source = options.medium == VXD_MEDIUM_802_5  ? 8
                                   : options.medium == VXD_MEDIUM_FDDI ? 7
                                                                       : 6;
        auto source_of = [&](const Frame& f, std::uint8_t* mac) {
            if (f.size() < source + 6) return false;
            std::memcpy(mac, f.data() + source, 6);
            if (options.medium == VXD_MEDIUM_802_5) mac[0] &= 0x7F;
            return true;
        };
        if (options.local_mac_given) {
            std::memcpy(adapter.mac, options.local_mac, 6);
        } else {
            (void)source_of(input[0].bytes, adapter.mac);
        }
        host.AddAdapter(adapter);
        if (!host.Start()) {
            platform::SetClock(nullptr);
            return result;
        }
        if (options.track_connections) {
            const std::uint32_t buffer =
                host.CreateClientBuffer(VXD_CONNBUF_HEADER_SIZE + 2 * 1024 * VXD_VIEW_SIZE);
            host.ClientBuffer(buffer)[VXD_CONNBUF_CAPACITY + 1] = 1024 >> 8;
            (void)VxdConn_Attach(0, buffer, 1, 1);
            (void)VxdConn_SetTracking(0, 1, 1, 1);
        }
        for (const auto& record : options.rule_records) {
            if (VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 1, 1) != 0) {
                ++result.refused_rules;
            }
        }
        const CapturedFrame* current = nullptr;
        host.on_frame = [&](Side side, std::uint32_t, std::span<const std::uint8_t> bytes) {
            auto& out = side == Side::kStack ? result.stack_side : result.wire_side;
            out.push_back(
                {current->seconds, current->microseconds, Frame(bytes.begin(), bytes.end())});
        };
        std::int64_t now_ms = start_ms;
        for (const auto& f : input) {
            const std::int64_t at = f.seconds * 1000 + f.microseconds / 1000;
            if (at > now_ms) {
                host.Advance(static_cast<std::uint64_t>(at - now_ms));
                now_ms = at;
            }
            current = &f;
            std::uint8_t mac[6];
            const bool outbound = source_of(f.bytes, mac) && std::memcmp(mac, adapter.mac, 6) == 0;
            if (outbound)
                host.FromStack(0, f.bytes);
            else
                host.FromWire(0, f.bytes);
        }
        host.on_frame = nullptr;
        result.oversize_dropped = host.oversize_dropped();
    }
    platform::SetClock(nullptr);
    return result;
}

// Inbound frames come from the remote end: a host-name rule looks up their source address.
constexpr std::uint32_t kByRemoteSource = 0x8000000u;
// Phrases: inbound rules test the server's side of a connection, outbound ones the client's
// (requests and forms), both on every word; erase rules overwrite what they find.
constexpr std::uint32_t kRequestSide = 0x800u;
constexpr std::uint32_t kResponseSide = 0x1000u;
constexpr std::uint32_t kAnyWords = 0x100000u;
constexpr std::uint32_t kErase = 0x8000u;
// Attachments: outbound, the mail a local client sends over SMTP; inbound, web responses or the
// mail a local client fetches over POP3 or IMAP. The other direction's commands or replies are
// followed by a companion rule in the other table.
constexpr std::uint32_t kMime = 0x4000u;
constexpr std::uint32_t kAttachmentNames = 0x40u;
constexpr std::uint32_t kPop3Client = 0x1u, kPop3Server = 0x2u, kImapClient = 0x4u,
                        kImapServer = 0x8u, kSmtpClient = 0x10u, kSmtpServer = 0x20u;

// The bits of a disarm rule and of its companion for the stream named; false for a stream that
// the direction does not carry.
bool DisarmFlags(std::uint8_t table, const std::string& stream, testing::Rule& rule,
                 std::uint32_t* companion_flags_b) {
    rule.flags_a |= kMime;
    rule.flags_b |= kAttachmentNames;
    *companion_flags_b = 0;
    if (table == 1) {
        if (stream != "smtp") return false;
        rule.flags_b |= kSmtpClient;
        *companion_flags_b = kSmtpServer;
    } else if (stream == "web") {
        rule.flags_a |= kResponseSide;
    } else if (stream == "pop3" || stream == "imap") {
        rule.flags_b |= stream == "pop3" ? kPop3Server : kImapServer;
        *companion_flags_b = stream == "pop3" ? kPop3Client : kImapClient;
    } else {
        return false;
    }
    return true;
}

// HTML pages: a rating rule reads the PICS labels of a page's head; a strip rule removes object,
// embed and applet elements (whole, or the attributes of their start tags) from the page.
constexpr std::uint32_t kHeadWords = 0x200u;
constexpr std::uint32_t kBodyWords = 0x400u;
constexpr std::uint32_t kRatings = 0x20000u;
constexpr std::uint32_t kRemoveElements = 0x2000000u;
constexpr std::uint32_t kBlankAttributes = 0x4000000u;

// The room of a rule record (vxd_records.h): 32 port ranges, 16 address ranges, and host names
// and phrases whose lengths and total are 16-bit fields.
constexpr std::size_t kPortRanges = 32;
constexpr std::size_t kAddressRanges = 16;
constexpr std::size_t kListBytes = 0xFFFF;

// Whether entries of a name or phrase list (each a u16 length, the text and its NUL) fit in
// kListBytes.
bool ListFits(const std::vector<std::string>& entries) {
    std::size_t bytes = 0;
    for (const auto& e : entries) bytes += 2 + e.size() + 1;
    return bytes <= kListBytes;
}

bool ParseRuleFile(const std::string& text, std::vector<std::vector<std::uint8_t>>* records,
                   std::string* error) {
    std::istringstream lines(text);
    std::string line;
    std::uint32_t number = 0;
    std::uint32_t id = 1;
    while (std::getline(lines, line)) {
        ++number;
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string action, direction, word;
        if (!(words >> action)) continue;
        testing::Rule rule;
        rule.id = id++;
        bool ok = (action == "block" || action == "allow" || action == "erase" ||
                   action == "disarm" || action == "strip") &&
                  (words >> direction) && (direction == "in" || direction == "out");
        rule.kind = action == "block" ? VXD_KIND_BLOCK
                    : action == "erase" || action == "disarm" || action == "strip"
                        ? VXD_KIND_CONTENT
                        : VXD_KIND_ALLOW;
        if (action == "erase") rule.flags_a |= kErase;
        std::vector<std::string> phrases;
        rule.table = direction == "in" ? 0 : 1;
        std::string stream = rule.table == 0 ? "web" : "smtp";
        while (ok && words >> word) {
            std::string value;
            ok = static_cast<bool>(words >> value);
            if (!ok) break;
            if (word == "proto") {
                const unsigned long p = std::strtoul(value.c_str(), nullptr, 10);
                ok = p <= 255;
                rule.proto_low = rule.proto_high = static_cast<std::uint8_t>(p);
            } else if (word == "port") {
                char* end = nullptr;
                const unsigned long low = std::strtoul(value.c_str(), &end, 10);
                const unsigned long high = *end == '-' ? std::strtoul(end + 1, &end, 10) : low;
                ok = *end == 0 && low <= high && high <= 65535;
                rule.ports_b.push_back(
                    {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)});
            } else if (word == "host") {
                in_addr address{};
                ok = inet_pton(AF_INET, value.c_str(), &address) == 1;
                const std::uint32_t host_order = ntohl(address.s_addr);
                auto& side = rule.table == 0 ? rule.src_ranges : rule.dst_ranges;
                side.push_back({host_order, 0});
            } else if (word == "phrase") {
                std::replace(value.begin(), value.end(), '+', ' ');
                phrases.push_back(value);
                rule.flags_a |= (rule.table == 0 ? kResponseSide : kRequestSide) | kAnyWords;
            } else if (word == "mail" && action == "disarm") {
                stream = value;
            } else if (word == "rating") {
                // NAME=LIMIT: the page's rating of NAME against LIMIT.
                const std::size_t equals = value.find('=');
                ok = equals != std::string::npos && equals > 0 && equals + 1 < value.size() &&
                     rule.table == 0;
                if (ok) {
                    phrases.push_back(value.substr(0, equals) + " " + value.substr(equals + 1));
                }
                rule.flags_a |= kResponseSide | kHeadWords | kRatings | kAnyWords;
            } else if (word == "active") {
                ok = action == "strip" && rule.table == 0 &&
                     (value == "elements" || value == "attributes");
                rule.flags_a |= kResponseSide | kBodyWords | kAnyWords;
                rule.flags_b |= value == "elements" ? kRemoveElements : kBlankAttributes;
            } else if (word == "name") {
                rule.hosts.push_back(value);
                rule.flags_a |= VXD_FA_HOSTS;
                if (rule.table == 0) rule.flags_a |= kByRemoteSource;
            } else {
                ok = false;
            }
        }
        ok = ok && (action != "erase" || !phrases.empty()) &&
             (action != "strip" || (rule.flags_b & (kRemoveElements | kBlankAttributes)));
        std::uint32_t companion_flags_b = 0;
        if (ok && action == "disarm")
            ok = DisarmFlags(rule.table, stream, rule, &companion_flags_b);
        rule.keywords = testing::Phrases(phrases);
        ok = ok && rule.ports_b.size() <= kPortRanges && rule.src_ranges.size() <= kAddressRanges &&
             rule.dst_ranges.size() <= kAddressRanges && ListFits(rule.hosts) &&
             ListFits(rule.keywords);
        if (!ok) {
            *error = "rule file line " + std::to_string(number) + ": cannot read \"" + line + "\"";
            return false;
        }
        records->push_back(testing::Record(rule));
        if (companion_flags_b != 0) {
            testing::Rule companion = rule;
            companion.id = id++;
            companion.table = rule.table == 0 ? 1 : 0;
            std::swap(companion.src_ranges, companion.dst_ranges);
            companion.flags_a = 0;
            companion.flags_b = companion_flags_b;
            companion.keywords.clear();
            records->push_back(testing::Record(companion));
        }
    }
    return true;
}

}  // namespace nfx::vxd
