/*
 * Plays generated sequences of rule changes and frames against the filter engine and writes down
 * the results as lines of text, so that a run through the rule index can be compared with one that
 * walks the rules. Choices come from a Draw: equal draws and options give the same sequence. A
 * scenario resets its lanes, imports both rule tables, mixes frames with changes, and closes by
 * noting counters, tables and log rings. Single runs start an engine of their own, while the
 * paired form keeps one engine with two adapters and plays the same scenario on each in turn.
 */
#include "drivers/vxd/host/testing/rule_scenario.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "drivers/vxd/vxd_index.h"
#include "platform/base/clock.h"

namespace nfx::vxd::testing {

namespace {

// 32-bit FNV-1a, with its standard offset basis and prime. The multiplication is meant to wrap,
// and empty input gives the offset basis itself.
std::uint32_t Fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint32_t hash = 2166136261u;
    for (std::uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
    return hash;
}

// A 64-bit digest of bytes: any one differing word changes it, and other differences almost
// surely do. Transcripts note the large things they compare (rule tables, log rings) by it.
std::uint64_t Digest(const std::uint8_t* bytes, std::size_t size) {
    // The size goes into the start value, so that inputs differing only in length, such as by
    // trailing zero bytes, do not start from the same state.
    std::uint64_t hash = 0x9E3779B97F4A7C15u ^ size;
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        // Xor, multiplication by an odd constant and the xor-shift below can each be undone, so
        // two states that differ after one word stay different as long as the words that follow
        // are equal. An even constant would lose that property.
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDu;
        hash ^= hash >> 32;
    }
    // The last one to seven bytes, which do not fill a word, go in one at a time.
    for (; at < size; ++at) hash = (hash ^ bytes[at]) * 0x100000001B3u;
    return hash;
}

std::string Hex64(std::uint64_t value) {
    // Sixteen digits and the terminating zero. Leading zeros are kept, so the text has the same
    // width for each value.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// One buffer for the large records of every scenario on the thread (tables, exports, rings):
// records past the allocator's size classes are mapped and unmapped on each use otherwise.
std::vector<std::uint8_t>& Scratch() {
    // The vector keeps its capacity between uses but not its meaning: Import and Observe both
    // overwrite it. A caller must be done with the contents before anything else on the thread
    // asks for the buffer.
    thread_local std::vector<std::uint8_t> scratch;
    return scratch;
}

}  // namespace

// When the bytes run out, choices go on from a generator seeded with their hash. A short input
// thus still drives a whole scenario, and the same input always gives the same one.
BytesDraw::BytesDraw(std::span<const std::uint8_t> bytes) : bytes_(bytes), rest_(Fnv1a(bytes)) {}

// A bound up to 256 takes one byte and a larger one takes two, high byte first, if a second is
// left. With bound 2000 the bytes 0x12 0x34 make 4660, which gives 660. A bound of zero answers 0
// and uses up no byte.
std::uint32_t BytesDraw::Below(std::uint32_t bound) {
    if (bound == 0) return 0;
    if (at_ >= bytes_.size()) return rest_.Below(bound);
    std::uint32_t value = bytes_[at_++];
    if (bound > 256 && at_ < bytes_.size()) value = value << 8 | bytes_[at_++];
    return value % bound;
}

std::size_t FirstDifference(const Transcript& a, const Transcript& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return i;
    }
    // When one transcript is the beginning of the other, the difference is at the end of the
    // shorter: sizes 3 and 5 give 3. SIZE_MAX means equal.
    return a.size() == b.size() ? SIZE_MAX : n;
}

namespace {

using Mac = std::array<std::uint8_t, 6>;

// The owner named in most engine calls. Change also adds some rules as thread 70, and its "owner
// op" is aimed at those.
constexpr std::uint32_t kOwnerThread = 7;
constexpr std::uint32_t kOwnerProcess = 8;
constexpr std::uint8_t kProtocols[] = {1, 6, 17, 47};
// A short list, so that ports drawn separately for rules and for frames often coincide. Port mixes
// in values from the whole range.
constexpr std::uint16_t kPorts[] = {20, 21, 25, 53, 67, 68, 80, 110, 113, 443, 8080, 40000, 40001};
const Mac kMacs[] = {{0x02, 0, 0, 0, 0, 0x01},
                     {0x02, 0, 0, 0, 0, 0x02},
                     {0x02, 0, 0, 0, 0, 0x03},
                     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// Records of each lane's log ring, and connections of its table.
constexpr std::uint32_t kRingRecords = 256;
// Run stores this in a single capacity byte, so it has to stay below 256.
constexpr std::uint32_t kConnections = 16;

// A generated rule's ring: each lane puts its own log ring there.
constexpr std::uint32_t kLaneRing = 1;

// One adapter running the scenario: its ring, how its frames go through the rules, and what it
// saw.
struct Lane {
    std::uint32_t adapter = 0;
    std::uint32_t ring = 0;
    std::uint32_t connections = 0;  // the connection buffer
    // False sends the lane's frames through with the index switched off, and StartHost then also
    // marks the adapter as a walking one.
    bool indexed = true;
    Transcript transcript;
};

// A rule as generated, with what the record builder does not carry (MAC lists).
struct GenRule {
    // Its ring is 0 or kLaneRing, not yet a real buffer number. RecordOf and Import put in the
    // ring of the lane they write for.
    Rule rule;
    std::vector<Mac> macs[2];  // source, destination
    std::uint8_t tos = 0;
};

// One scenario over one or more lanes. Whatever is drawn is drawn once, before the loop over the
// lanes, so all lanes get the same rules and frames. A draw inside such a loop would give the
// lanes different input and shift each later choice. The draw, host and lanes are held by
// reference and must outlive the object.
class Scenario {
public:
    // Drives the lanes' adapters of a started host.
    Scenario(Draw& draw, const ScenarioOptions& options, Host& host, std::vector<Lane>& lanes)
        : draw_(draw), options_(options), host_(host), lanes_(lanes) {}

    // The scenario from a fresh start of the lanes' rule tables and rings.
    void Run();

private:
    std::uint32_t Address() {
        static constexpr std::uint32_t kNets[] = {Ip(10, 0, 0, 0), Ip(10, 0, 1, 0), Ip(10, 1, 0, 0),
                                                  Ip(192, 168, 1, 0)};
        // Four networks with sixteen hosts each make 64 addresses in all, few enough for rules and
        // frames to meet. The second network with host 5 is 10.0.1.5.
        return kNets[draw_.Below(4)] | draw_.Below(16);
    }
    std::uint16_t Port() {
        return draw_.Chance(80) ? kPorts[draw_.Below(std::size(kPorts))]
                                : static_cast<std::uint16_t>(draw_.Below(65536));
    }
    std::uint8_t Protocol() { return kProtocols[draw_.Below(std::size(kProtocols))]; }

    std::vector<std::pair<std::uint16_t, std::uint16_t>> PortList(bool* single) {
        std::vector<std::pair<std::uint16_t, std::uint16_t>> list;
        const std::uint32_t n = 1 + draw_.Below(draw_.Chance(10) ? 32 : 4);
        *single = draw_.Chance(40);
        // In the single form the second value of a pair is normally 0. Otherwise the upper end is
        // the lower one plus a drawn width, held at 65535: 65000 with a width of 1500 ends at
        // 65535. Below(1) is always 0, which makes a range of one port.
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint16_t low = Port();
            const std::uint16_t high =
                *single ? 0
                        : static_cast<std::uint16_t>(std::min<std::uint32_t>(
                              65535, low + draw_.Below(draw_.Chance(50) ? 1 : 2000)));
            // Now and then the upper end falls below the lower, as in 80 to 40, so that odd ranges
            // are compared between the two ways of matching as well.
            list.emplace_back(low, draw_.Chance(5) ? static_cast<std::uint16_t>(low / 2) : high);
        }
        return list;
    }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> Ranges() {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
        const std::uint32_t n = 1 + draw_.Below(draw_.Chance(10) ? 16 : 3);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t low = Address();
            // An upper end of zero goes with a lone address: SendFrame aims at the lower end
            // whenever the upper one is not above it.
            const std::uint32_t high = draw_.Chance(40) ? 0 : low + draw_.Below(300);
            list.emplace_back(low, high);
        }
        return list;
    }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> Masks() {
        // Besides plain prefixes there are a mask with a gap (0xFF00FF00) and the zero mask, under
        // which no bit of the value counts. The value paired with a mask may have bits outside it,
        // which SendFrame strips when it aims.
        static constexpr std::uint32_t kMasks[] = {0xFFFFFFFFu, 0xFFFFFF00u, 0xFFFF0000u,
                                                   0xFF000000u, 0xFFFFFFF0u, 0xFF00FF00u,
                                                   0x00000000u, 0xFFFFFFFEu};
        std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
        const std::uint32_t n = 1 + draw_.Below(draw_.Chance(10) ? 16 : 3);
        for (std::uint32_t i = 0; i < n; ++i) {
            list.emplace_back(Address(), kMasks[draw_.Below(std::size(kMasks))]);
        }
        return list;
    }

    // Draws a rule field by field. The order of the draws is part of what a seed or a byte input
    // means: adding, removing or moving one changes the choices after it, and a kept input then
    // replays as another scenario.
    GenRule MakeRule(std::uint32_t id, std::uint8_t table) {
        // Repeats serve as weights: kind 2 has four of the twelve places, kind 1 three, kind 3
        // only one.
        static constexpr std::uint8_t kKinds[] = {1, 1, 1, 2, 2, 2, 2, 3, 4, 4, 5, 5};
        GenRule g;
        Rule& r = g.rule;
        r.id = id;
        r.table = table;
        r.kind = kKinds[draw_.Below(std::size(kKinds))];
        r.state = draw_.Chance(85) ? 1 : static_cast<std::uint8_t>(draw_.Below(3));
        r.ring = draw_.Chance(70) ? kLaneRing : 0;
        if (draw_.Chance(70)) {
            r.rest_from = r.rest_until = 0;
        } else {
            // Values run from 0 to 25, two past the last hour the scenario sets on the clock, and
            // the start may lie after the end.
            r.rest_from = static_cast<std::uint8_t>(draw_.Below(26));
            r.rest_until = static_cast<std::uint8_t>(draw_.Below(26));
        }
        // Three in ten rules take every protocol, five in ten a single one, and two in ten a free
        // pair that may be reversed, such as 15 to 4. SendFrame does not aim at the protocol of a
        // reversed pair.
        const std::uint32_t proto = draw_.Below(10);
        if (proto < 3) {
            r.proto_low = 0;
            r.proto_high = 255;
        } else if (proto < 8) {
            r.proto_low = r.proto_high = Protocol();
        } else {
            r.proto_low = static_cast<std::uint8_t>(draw_.Below(20));
            r.proto_high = static_cast<std::uint8_t>(draw_.Below(60));
        }
        bool single = false;
        if (draw_.Chance(50)) {
            // PortList sets the flag on each call, so the variable can serve again for the second
            // list without being cleared.
            r.ports_a = PortList(&single);
            if (single) r.flags_b |= VXD_FB_SINGLE_PORTS_A;
        } else if (draw_.Chance(10)) {
            for (std::uint32_t i = 0, n = 1 + draw_.Below(40); i < n; ++i)
                r.singles_a.push_back(Port());
        }
        if (draw_.Chance(50)) {
            r.ports_b = PortList(&single);
            if (single) r.flags_b |= VXD_FB_SINGLE_PORTS_B;
        }
        if (draw_.Chance(15)) r.flags_b |= VXD_FB_NEGATE_PORTS_A;
        if (draw_.Chance(15)) r.flags_b |= VXD_FB_NEGATE_PORTS_B;
        for (int side = 0; side < 2; ++side) {
            if (draw_.Chance(15)) {
                for (std::uint32_t i = 0, n = 1 + draw_.Below(3); i < n; ++i)
                    g.macs[side].push_back(kMacs[draw_.Below(std::size(kMacs))]);
            }
            auto& ranges = side == 0 ? r.src_ranges : r.dst_ranges;
            auto& masks = side == 0 ? r.src_masks : r.dst_masks;
            if (draw_.Chance(side == 0 ? 30 : 55)) ranges = Ranges();
            if (draw_.Chance(25)) masks = Masks();
        }
        static constexpr std::uint32_t kNegations[] = {
            VXD_FB_NEGATE_SRC_RANGES, VXD_FB_NEGATE_DST_RANGES, VXD_FB_NEGATE_SRC_MASKS,
            VXD_FB_NEGATE_DST_MASKS,  VXD_FB_NEGATE_SRC_MACS,   VXD_FB_NEGATE_DST_MACS,
            VXD_FB_SRC_EXCLUDE,       VXD_FB_DST_EXCLUDE};
        for (std::uint32_t bit : kNegations) {
            if (draw_.Chance(8)) r.flags_b |= bit;
        }
        if (draw_.Chance(15)) {
            // A zero always stands in the list, after up to three ports and before up to two more,
            // so entries occur on both sides of it.
            for (std::uint32_t i = 0, n = draw_.Below(4); i < n; ++i) r.app_ports.push_back(Port());
            r.app_ports.push_back(0);
            for (std::uint32_t i = 0, n = draw_.Below(3); i < n; ++i) r.app_ports.push_back(Port());
            if (draw_.Chance(25)) r.flags_b |= VXD_FB_NEGATE_APP_PORTS;
            if (draw_.Chance(30)) r.flags_a |= VXD_FA_APPLICATION;
        }
        static constexpr std::uint32_t kFlagsA[] = {
            VXD_FA_PROMISCUOUS, VXD_FA_NO_MORE_CONTENT, VXD_FA_SET_TOS,     VXD_FA_PERMANENT,
            VXD_FA_STOP,        VXD_FA_MARK_ALLOWED,    VXD_FA_RATE_LIMITED};
        // Each flag is drawn by itself, so they turn up in many combinations and with each kind.
        for (std::uint32_t bit : kFlagsA) {
            if (draw_.Chance(bit == VXD_FA_PROMISCUOUS ? 15 : 10)) r.flags_a |= bit;
        }
        // Drawn only when the flag is set. Otherwise the byte stays 0 and no choice is used up.
        if (r.flags_a & VXD_FA_SET_TOS) g.tos = static_cast<std::uint8_t>(draw_.Below(256));
        if (draw_.Chance(50)) r.event_flags |= VXD_EV_LOG_MATCH;
        if (draw_.Chance(15)) {
            r.traffic_limit = 200 + draw_.Below(4000);
            r.event_flags |= VXD_EV_BLOCK_AT_LIMIT;
        }
        if (r.kind == VXD_KIND_BLOCK && draw_.Chance(20)) r.allowance = draw_.Below(3000);
        if (draw_.Chance(10)) r.flags_b |= VXD_FB_BLOCK_FRAGMENTS;
        if (draw_.Chance(3)) {
            r.hosts = {"example.org"};
            if (draw_.Chance(50)) r.flags_b |= VXD_FB_HOST_MISS_MATCHES;
        }
        r.pacing_rate = draw_.Chance(50) ? 0 : 1000 + draw_.Below(100000);
        r.priority = static_cast<std::uint8_t>(draw_.Below(8));
        return g;
    }

    // Writes into a finished record or a bare body what the record builder leaves out; body is the
    // offset at which the rule body starts. Each list is a count byte followed by six bytes per
    // address, so the second address begins 7 bytes after the count. MakeRule gives at most three
    // addresses a side, and the bytes must already reach that far.
    static void PutMacs(std::vector<std::uint8_t>& bytes, std::size_t body, const GenRule& g) {
        static constexpr std::size_t kAt[2] = {VXD_BODY_SRC_MACS, VXD_BODY_DST_MACS};
        bytes[body + VXD_BODY_TOS] = g.tos;
        for (int side = 0; side < 2; ++side) {
            bytes[body + kAt[side]] = static_cast<std::uint8_t>(g.macs[side].size());
            for (std::size_t i = 0; i < g.macs[side].size(); ++i) {
                std::copy(
                    g.macs[side][i].begin(), g.macs[side][i].end(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(body + kAt[side] + 1 + 6 * i));
            }
        }
    }

    static std::vector<std::uint8_t> RecordOf(const GenRule& g, const Lane& lane) {
        Rule rule = g.rule;
        rule.adapter = static_cast<std::uint8_t>(lane.adapter);
        // Each lane logs into its own ring, so the marker is replaced in a copy and the generated
        // rule stays usable for the next lane.
        rule.ring = rule.ring == kLaneRing ? lane.ring : 0;
        auto record = Record(rule);
        PutMacs(record, VXD_RECORD_BODY, g);
        return record;
    }

    // Draws the rules once and builds one record for them all. Between lanes only the adapter byte
    // and the ring numbers are patched, which saves building a large table anew for each lane.
    void Import(std::uint8_t table, std::uint32_t count) {
        // The table record with the entries' rings left out, the same for every lane.
        std::vector<std::uint8_t>& out = Scratch();
        std::vector<std::size_t> ring_at;
        out.assign(VXD_TABLE_HEADER, 0);
        for (std::uint32_t i = 0; i < count; ++i) {
            GenRule g = MakeRule(next_id_++, table);
            std::uint8_t header[VXD_ENTRY_HEADER] = {};
            header[4] = g.rule.state;
            // Taken before the entry is appended, this is the entry's start counted from the end
            // of the table header: 0 for the first entry. The lane loop writes the ring number
            // into the entry's first two bytes.
            if (g.rule.ring == kLaneRing) ring_at.push_back(out.size() - VXD_TABLE_HEADER);
            out.insert(out.end(), header, header + VXD_ENTRY_HEADER);
            auto body = Body(g.rule);
            PutMacs(body, 0, g);
            out.insert(out.end(), body.begin(), body.end());
            rules_[table].push_back(std::move(g));
        }
        out[1] = table;
        // The count is stored low byte first: 300 becomes 44 and 1. It must fit in 16 bits.
        out[2] = static_cast<std::uint8_t>(count);
        out[3] = static_cast<std::uint8_t>(count >> 8);
        for (Lane& lane : lanes_) {
            out[0] = static_cast<std::uint8_t>(lane.adapter);
            // The buffer still holds the previous lane's ring numbers here, so each noted place
            // has to be written again for each lane.
            for (std::size_t at : ring_at) {
                out[VXD_TABLE_HEADER + at] = static_cast<std::uint8_t>(lane.ring);
                out[VXD_TABLE_HEADER + at + 1] = static_cast<std::uint8_t>(lane.ring >> 8);
            }
            Note(lane, "import " + std::to_string(VxdRules_Import(
                                       out.data(), static_cast<std::uint32_t>(out.size()),
                                       kOwnerThread, kOwnerProcess)));
        }
    }

    std::uint32_t SomeId(std::uint8_t table) {
        // 999999 lies far above the ids counted up from 1, so calls also get an id that was not
        // handed out. An empty table gives it without using a draw.
        if (rules_[table].empty() || draw_.Chance(5)) return 999999;
        return rules_[table][draw_.Below(static_cast<std::uint32_t>(rules_[table].size()))].rule.id;
    }

    // Calls the engine once per lane with the lane's adapter and notes each result.
    template <typename Call>
    void Each(const std::string& what, Call call) {
        // The callback runs once per lane, so it must take only values drawn beforehand.
        for (Lane& lane : lanes_) Note(lane, what + " " + std::to_string(call(lane.adapter)));
    }
    void NoteAll(const std::string& line) {
        for (Lane& lane : lanes_) Note(lane, line);
    }
    static void Note(Lane& lane, std::string line) { lane.transcript.push_back(std::move(line)); }

    void Change();
    void SendFrame();
    // Sends one frame built from p to every lane, with the MACs given for its sides.
    void SendPacket(const Packet& p, const std::vector<Mac> (&macs)[2]);
    void Observe(Lane& lane, const char* when);

    Draw& draw_;
    ScenarioOptions options_;
    Host& host_;
    std::vector<Lane>& lanes_;
    std::uint32_t next_id_ = 1;
    // Indexed by table: 1 is matched with outbound frames, 0 with inbound ones. This records what
    // was asked of the engine, not what it holds. Refused, replaced and deleted rules stay listed,
    // and an id can occur more than once, so some frames aim at rules that are no longer there.
    std::vector<GenRule> rules_[2];
};

// Makes one change, or one observation, on all lanes. Of the fourteen equal slots, 0 to 2 add a
// rule, 4 and 5 act on a rule by id, and 13 falls to the default, which notes the state in
// mid-run.
void Scenario::Change() {
    const std::uint8_t table = static_cast<std::uint8_t>(draw_.Below(2));
    switch (draw_.Below(14)) {
        case 0:
        case 1:
        case 2: {
            GenRule g = MakeRule(next_id_++, table);
            static constexpr std::uint8_t kModes[] = {0, 0, 0, 0, 1, 2, 3};
            g.rule.mode = kModes[draw_.Below(std::size(kModes))];
            g.rule.reference = SomeId(table);
            // A replacing rule takes over the id of the rule it replaces, so later calls by that
            // id reach the new one.
            if (g.rule.mode == VXD_ADD_REPLACE) g.rule.id = g.rule.reference;
            const std::uint32_t owner = draw_.Chance(80) ? kOwnerThread : 70;
            for (Lane& lane : lanes_) {
                const auto record = RecordOf(g, lane);
                Note(lane, "add " + std::to_string(VxdRules_Add(
                                        record.data(), static_cast<std::uint32_t>(record.size()),
                                        owner, kOwnerProcess)));
            }
            rules_[table].push_back(std::move(g));
            break;
        }
        case 3: {
            // The new contents are drawn from scratch under an id already in use, or under the
            // unknown one, so edits that find no rule are noted too.
            GenRule g = MakeRule(SomeId(table), table);
            g.rule.mode = static_cast<std::uint8_t>(draw_.Below(2));
            for (Lane& lane : lanes_) {
                const auto record = RecordOf(g, lane);
                Note(lane, "edit " + std::to_string(VxdRules_Edit(
                                         record.data(), static_cast<std::uint32_t>(record.size()),
                                         kOwnerThread, kOwnerProcess)));
            }
            rules_[table].push_back(std::move(g));
            break;
        }
        case 4:
        case 5: {
            const std::uint32_t id = SomeId(table);
            const std::uint32_t op = draw_.Below(4);
            Each("op", [&](std::uint32_t adapter) {
                return VxdRules_ByIdOp(adapter, id, op, kOwnerThread, kOwnerProcess);
            });
            break;
        }
        case 6:
            if (draw_.Chance(20)) {
                const std::uint32_t op = draw_.Below(4);
                Each("owner op",
                     [&](std::uint32_t adapter) { return VxdRules_OwnerOp(adapter, op, 70, 0); });
            } else if (draw_.Chance(30)) {
                Each("purge", [](std::uint32_t adapter) { return VxdRules_Purge(adapter); });
            } else {
                const auto kind = static_cast<std::uint8_t>(1 + draw_.Below(5));
                Each("delete kind",
                     [&](std::uint32_t adapter) { return VxdRules_DeleteKind(adapter, kind); });
            }
            break;
        case 7: {
            const auto state = static_cast<std::uint8_t>(draw_.Below(3));
            Each("kind 4",
                 [&](std::uint32_t adapter) { return VxdRules_SetKind4State(adapter, state); });
            break;
        }
        case 8:
            if (draw_.Chance(50)) {
                Each("apps",
                     [](std::uint32_t adapter) { return VxdRules_SuspendAppFilters(adapter); });
            } else {
                Each("apps",
                     [](std::uint32_t adapter) { return VxdRules_ResumeAppFilters(adapter); });
            }
            break;
        case 9: {
            std::vector<std::uint16_t> ports;
            std::vector<std::uint32_t> addresses;
            // Both lists may come out empty. The counts are then zero, and data() of an empty
            // vector need not be a pointer that can be read.
            for (std::uint32_t i = 0, n = draw_.Below(4); i < n; ++i) ports.push_back(Port());
            if (draw_.Chance(50)) ports.push_back(0);
            for (std::uint32_t i = 0, n = draw_.Below(4); i < n; ++i)
                addresses.push_back(Address());
            const std::uint32_t id = SomeId(table);
            Each("list", [&](std::uint32_t adapter) {
                return VxdRules_AddFilterList(
                    adapter, id, static_cast<std::uint16_t>(ports.size()), ports.data(),
                    static_cast<std::uint16_t>(addresses.size()), addresses.data());
            });
            break;
        }
        case 10:
            // The clock is set first, so that the schedules are evaluated for the new hour.
            VxdShell_SetClock(draw_.Below(24), 0);
            VxdRules_EvaluateSchedules();
            NoteAll("clock");
            break;
        case 11:
            // Lanes share one host, so time moves once for all of them. Frames that timers release
            // here stay in the host's delivered list and become part of the lane's next frame
            // line.
            host_.Advance(1 + draw_.Below(3000));
            NoteAll("advance");
            break;
        case 12:
            if (draw_.Chance(10)) {
                Each("clear",
                     [&](std::uint32_t adapter) { return VxdRules_Clear(adapter, table); });
            } else {
                // Noted on walking and indexed lanes alike, so the transcripts keep the same
                // number of lines.
                VxdRuleIndex_SettleAll();
                NoteAll("settle");
            }
            break;
        default:
            for (Lane& lane : lanes_) Observe(lane, "now");
            break;
    }
}

// Sends one frame, in most cases bent towards a rule of the matching table, because fully random
// values would seldom satisfy a rule with several conditions. The direction follows the table: 1
// is outbound, 0 inbound.
void Scenario::SendFrame() {
    const std::uint8_t table = static_cast<std::uint8_t>(draw_.Below(2));
    Packet p;
    p.outbound = table == 1;
    p.local = Address();
    p.remote = Address();
    p.protocol = Protocol();
    p.local_port = Port();
    p.remote_port = Port();
    // SYN, SYN+ACK, ACK, PSH+ACK, FIN+ACK, RST and no flags at all.
    static constexpr std::uint8_t kTcpFlags[] = {0x02, 0x12, 0x10, 0x18, 0x11, 0x04, 0x00};
    p.tcp_flags = kTcpFlags[draw_.Below(std::size(kTcpFlags))];
    p.seq = draw_.Below(5000);
    p.ack = draw_.Below(5000);
    p.payload.assign(draw_.Below(4) * 100, 'x');
    // The offset stays 0, so this is the first fragment of a datagram and still carries its
    // transport header.
    if (draw_.Chance(5)) p.more_fragments = true;
    std::vector<Mac> macs[2];
    // Aim at a rule: take its values where it names them, then maybe miss in one field.
    if (!rules_[table].empty() && draw_.Chance(80)) {
        const GenRule& g =
            rules_[table][draw_.Below(static_cast<std::uint32_t>(rules_[table].size()))];
        const Rule& r = g.rule;
        // The added 1 makes the upper end reachable: for 6 to 17, Below(12) gives 0 to 11 and so
        // protocols 6 to 17. TCP is preferred where the range contains it.
        if (r.proto_low <= r.proto_high) {
            p.protocol = (r.proto_low <= 6 && 6 <= r.proto_high && draw_.Chance(60))
                             ? 6
                             : static_cast<std::uint8_t>(
                                   r.proto_low + draw_.Below(r.proto_high - r.proto_low + 1u));
        }
        // Picks a port inside one pair of the list, both ends included. If the upper value is not
        // above the lower, as in the single form or a reversed pair, the lower one is taken. An
        // empty list leaves the random port as it was.
        auto pick_port = [&](const auto& list, std::uint16_t& port) {
            if (list.empty()) return;
            const auto& [low, high] = list[draw_.Below(static_cast<std::uint32_t>(list.size()))];
            port =
                high > low ? static_cast<std::uint16_t>(low + draw_.Below(high - low + 1u)) : low;
        };
        // List A goes to the local port and list B to the remote one in both directions, whereas
        // the address lists below follow source and destination.
        pick_port(r.ports_a, p.local_port);
        pick_port(r.ports_b, p.remote_port);
        if (!r.singles_a.empty())
            p.local_port = r.singles_a[draw_.Below(static_cast<std::uint32_t>(r.singles_a.size()))];
        if (!r.app_ports.empty() && draw_.Chance(50)) {
            const std::uint16_t v =
                r.app_ports[draw_.Below(static_cast<std::uint32_t>(r.app_ports.size()))];
            // The zero entry is not aimed at as a port number.
            if (v != 0) p.local_port = v;
        }
        // Source and destination in frame terms: outbound, the local end is the source.
        std::uint32_t* src = p.outbound ? &p.local : &p.remote;
        std::uint32_t* dst = p.outbound ? &p.remote : &p.local;
        auto pick_address = [&](const auto& ranges, const auto& masks, std::uint32_t* at) {
            if (!ranges.empty() && draw_.Chance(60)) {
                const auto& [low, high] =
                    ranges[draw_.Below(static_cast<std::uint32_t>(ranges.size()))];
                *at = high > low ? low + draw_.Below(high - low + 1u) : low;
            } else if (!masks.empty()) {
                const auto& [value, mask] =
                    masks[draw_.Below(static_cast<std::uint32_t>(masks.size()))];
                *at = (value & mask) | (Address() & ~mask);
            }
        };
        pick_address(r.src_ranges, r.src_masks, src);
        pick_address(r.dst_ranges, r.dst_masks, dst);
        for (int side = 0; side < 2; ++side) {
            if (!g.macs[side].empty() && draw_.Chance(50)) macs[side].push_back(g.macs[side][0]);
        }
        // A promiscuous capture rule looks at frames addressed to other hosts.
        if ((r.flags_a & VXD_FA_PROMISCUOUS) && !p.outbound && macs[1].empty() && draw_.Chance(70))
            macs[1].push_back(kMacs[2]);
        // Five of the eight results redraw one field, which gives near misses. The new value can
        // happen to equal the old one.
        switch (draw_.Below(8)) {
            case 0:
                p.protocol = Protocol();
                break;
            case 1:
                p.local_port = Port();
                break;
            case 2:
                p.remote_port = Port();
                break;
            case 3:
                *src = Address();
                break;
            case 4:
                *dst = Address();
                break;
            default:
                break;
        }
    }
    // Protocols other than TCP and UDP carry at most 64 bytes of payload here.
    if (p.protocol != 6 && p.protocol != 17)
        p.payload.resize(std::min<std::size_t>(p.payload.size(), 64));
    SendPacket(p, macs);
    if (!options_.neighbours) return;
    // The same frame again, and with its destination address and remote port one off: frames in
    // a row whose values sit in or just beside the last frame's intervals.
    std::uint32_t* dst = p.outbound ? &p.remote : &p.local;
    SendPacket(p, macs);
    ++*dst;
    SendPacket(p, macs);
    *dst -= 2;
    SendPacket(p, macs);
    ++*dst;
    ++p.remote_port;
    SendPacket(p, macs);
}

void Scenario::SendPacket(const Packet& p, const std::vector<Mac> (&macs)[2]) {
    // Build sets the MACs by direction and the given ones replace them afterwards. The IPv4 and
    // transport checksums do not cover the Ethernet header, so none has to be recomputed.
    Frame frame = Build(p);
    for (int side = 0; side < 2; ++side) {
        if (macs[side].empty()) continue;
        // Ethernet: destination MAC first, then the source MAC.
        std::copy(macs[side][0].begin(), macs[side][0].end(), frame.begin() + (side == 0 ? 6 : 0));
    }
    // Timers may have delivered frames of every lane; each lane's line takes its own.
    auto& delivered = host_.delivered();
    for (Lane& lane : lanes_) {
        // The switch takes no adapter, so it is set again before each lane's frame.
        VxdRuleIndex_SetEnabled(lane.indexed ? 1 : 0);
        if (p.outbound) {
            host_.FromStack(lane.adapter, frame);
        } else {
            host_.FromWire(lane.adapter, frame);
        }
        // The exact length is counted first, so the line is allocated once: one delivered frame of
        // 60 bytes needs 5 + 3 + 120 = 128 characters. The loop that writes must choose the same
        // frames as this one. If nothing was delivered the line is just "frame".
        std::size_t length = 5;
        for (const auto& d : delivered) {
            if (d.adapter == lane.adapter) length += 3 + 2 * d.frame.size();
        }
        std::string line(length, ' ');
        char* at = line.data();
        std::memcpy(at, "frame", 5);
        at += 5;
        for (const auto& d : delivered) {
            if (d.adapter != lane.adapter) continue;
            std::memcpy(at, d.side == Side::kStack ? " S:" : " W:", 3);
            at += 3;
            static constexpr char kHex[] = "0123456789abcdef";
            for (std::uint8_t b : d.frame) {
                *at++ = kHex[b >> 4];
                *at++ = kHex[b & 0x0F];
            }
        }
        // Frames of other lanes stay in the list for their own lines.
        std::erase_if(delivered,
                      [&](const Host::Delivered& d) { return d.adapter == lane.adapter; });
        Note(lane, std::move(line));
    }
}

// Notes the lane's state in a form that does not depend on which adapter it runs on: adapter
// numbers are zeroed before digesting, since otherwise equal behaviour on two adapters would give
// different lines.
void Scenario::Observe(Lane& lane, const char* when) {
    std::uint64_t counters[VXD_COUNTERS] = {};
    (void)VxdStats_GetCounters(lane.adapter, counters);
    std::string line = std::string(when) + " counters";
    for (std::uint64_t c : counters) line += " " + std::to_string(c);
    for (std::uint16_t port : {std::uint16_t{80}, std::uint16_t{53}}) {
        line += " meter " + std::to_string(VxdStats_QueryPortMeter(lane.adapter, port));
    }
    line += " live " + std::to_string(VxdConn_LiveCount(lane.adapter));
    Note(lane, std::move(line));
    // The tables' records (with their traffic counters) and the log ring, by their size and
    // digest.
    std::vector<std::uint8_t>& bytes = Scratch();
    for (std::uint8_t table = 0; table < 2; ++table) {
        // The buffer is first sized for the export and then cut to the count the export returns,
        // so bytes left from an earlier use of the scratch buffer do not reach the digest.
        bytes.resize(VxdRules_ExportSize(lane.adapter, table));
        bytes.resize(VxdRules_Export(lane.adapter, table, bytes.data(),
                                     static_cast<std::uint32_t>(bytes.size())));
        if (!bytes.empty()) bytes[0] = 0;  // the adapter's number
        Note(lane, std::string(when) + " table " + std::to_string(table) + " " +
                       std::to_string(bytes.size()) + " " +
                       Hex64(Digest(bytes.data(), bytes.size())));
    }
    // The header and the records written so far (the engine writes the slot at the write index
    // again once the ring is full).
    const auto ring = host_.ClientBuffer(lane.ring);
    // The write index is read low byte first and capped at the capacity, and one more slot is
    // taken: index 3 covers four records. At 256 this asks for 257, and the limit to the ring's
    // size below cuts it back. Slots beyond are still zero from Run, so leaving them out hides
    // nothing and saves digesting the whole ring.
    const std::size_t written =
        std::min<std::size_t>(kRingRecords, std::size_t{ring[VXD_RING_WRITE]} |
                                                std::size_t{ring[VXD_RING_WRITE + 1]} << 8) +
        1;
    bytes.assign(ring.begin(),
                 ring.begin() + static_cast<std::ptrdiff_t>(std::min(
                                    ring.size(), VXD_RING_HEADER_SIZE + written * VXD_LOG_SIZE)));
    for (std::size_t at = VXD_RING_HEADER_SIZE + VXD_LOG_AT_ADAPTER; at < bytes.size();
         at += VXD_LOG_SIZE) {
        bytes[at] = 0;  // the adapter's number
    }
    Note(lane, std::string(when) + " ring " + std::to_string(bytes.size()) + " " +
                   Hex64(Digest(bytes.data(), bytes.size())));
}

// Resets the lanes, sets up tracking, filter and clock, imports the tables, then takes the steps.
// The reset matters for the paired form, whose engine lives on from one scenario to the next and
// would otherwise carry rules, log records and connections over.
void Scenario::Run() {
    for (Lane& lane : lanes_) {
        (void)VxdRules_Clear(lane.adapter, 2);
        auto r = host_.ClientBuffer(lane.ring);
        std::fill(r.begin(), r.end(), std::uint8_t{0});
        r[VXD_RING_RECORDS] = VXD_RING_HEADER_SIZE;
        // The capacity is split low byte first: 256 is stored as 0 and 1.
        r[VXD_RING_CAPACITY] = kRingRecords & 0xFF;
        r[VXD_RING_CAPACITY + 1] = kRingRecords >> 8;
        // A new connection table: none of an earlier scenario's connections and holds.
        (void)VxdConn_Detach(lane.adapter, kOwnerThread, kOwnerProcess);
        // The buffer is rewritten between detaching and attaching, and its capacity is in place
        // before the engine gets it back.
        auto c = host_.ClientBuffer(lane.connections);
        std::fill(c.begin(), c.end(), std::uint8_t{0});
        c[VXD_CONNBUF_CAPACITY] = kConnections;
        (void)VxdConn_Attach(lane.adapter, lane.connections, kOwnerThread, kOwnerProcess);
    }
    // The inspection mode is drawn only with tracking on. With it off both settings are still
    // written, because an earlier scenario on the same engine may have left others.
    if (options_.tracking) {
        const auto mode = static_cast<std::uint8_t>(draw_.Below(3));
        for (Lane& lane : lanes_) {
            (void)VxdConn_SetTracking(lane.adapter, 1, kOwnerThread, kOwnerProcess);
            (void)VxdAdapter_SetInspectionMode(lane.adapter, mode);
        }
    } else {
        for (Lane& lane : lanes_) {
            (void)VxdConn_SetTracking(lane.adapter, 0, kOwnerThread, kOwnerProcess);
            (void)VxdAdapter_SetInspectionMode(lane.adapter, 0);
        }
    }
    // With one lane, frames released by timers go its way too.
    if (lanes_.size() == 1) VxdRuleIndex_SetEnabled(lanes_[0].indexed ? 1 : 0);
    const bool promiscuous = draw_.Chance(50);  // frames for other hosts reach the engine too
    for (Lane& lane : lanes_) host_.SetPacketFilter(lane.adapter, promiscuous ? 0x20 : 0);
    VxdShell_SetClock(draw_.Below(24), 0);
    Import(1, options_.rules);
    // The inbound table gets from 0 to options_.rules rules, so it may be imported empty. Ids run
    // on from the first table, so the two imports share none.
    Import(0, draw_.Below(options_.rules + 1));
    for (std::uint32_t step = 0; step < options_.steps; ++step) {
        if (draw_.Chance(80)) {
            SendFrame();
        } else {
            Change();
        }
    }
    for (Lane& lane : lanes_) Observe(lane, "end");
    // The switch outlives the scenario, so it is left on for whatever runs next.
    VxdRuleIndex_SetEnabled(1);
}

// The device's own limit of filters per direction.
constexpr std::uint32_t kDeviceFilterLimit = 4096;

// An engine with one adapter per lane (numbered from 0), each with its log ring, port meters and
// connection buffer. Null when the engine did not start.
std::unique_ptr<Host> StartHost(std::uint32_t max_filters, std::vector<Lane>& lanes) {
    HostOptions host_options;
    host_options.settings["MaxFilters"] = max_filters;
    // Small name and address caches: the scenario's names fit, and an engine starts without
    // clearing megabytes of cache.
    host_options.settings["MaxURLs"] = 64;
    host_options.settings["MaxIPAddrs"] = 600;
    auto host = std::make_unique<Host>(host_options);
    for (Lane& lane : lanes) {
        AdapterConfig config;
        config.name = std::to_string(10000 + lane.adapter).substr(1);  // "000n"
        lane.adapter = host->AddAdapter(config);
    }
    // The limit is raised only while the engine starts and is never set below the usual 4096. It
    // goes back before the result is looked at, so a failed start restores it as well.
    VxdRuleIndex_SetFilterLimit(std::max(kDeviceFilterLimit, max_filters));
    const bool started = host->Start();
    VxdRuleIndex_SetFilterLimit(kDeviceFilterLimit);
    if (!started) return nullptr;
    for (Lane& lane : lanes) {
        // The walking adapter keeps no index: its rule changes build nothing.
        if (!lane.indexed) (void)VxdRuleIndex_SetAdapterWalks(lane.adapter, 1);
        lane.ring = host->CreateClientBuffer(VXD_RING_HEADER_SIZE + kRingRecords * VXD_LOG_SIZE);
        lane.connections =
            host->CreateClientBuffer(VXD_CONNBUF_HEADER_SIZE + 2 * kConnections * VXD_VIEW_SIZE);
        for (std::uint16_t port : {std::uint16_t{80}, std::uint16_t{53}}) {
            // The port is stored low byte first at bytes 2 and 3. Observe queries these same two
            // ports, so the two lists must be changed together.
            std::uint8_t meter[33] = {};
            meter[2] = static_cast<std::uint8_t>(port);
            meter[3] = static_cast<std::uint8_t>(port >> 8);
            (void)VxdStats_AddPortMeter(lane.adapter, meter, kOwnerThread, kOwnerProcess);
        }
    }
    return host;
}

// Plays one scenario on an engine of its own. The manual clock is installed before the host
// exists, and the inner block ends the host before the clock is taken away.
Transcript Run(Draw& draw, const ScenarioOptions& options, bool indexed) {
    platform::ManualClock clock(1'078'488'000);
    platform::SetClock(&clock);
    std::vector<Lane> lanes(1);
    lanes[0].indexed = indexed;
    {
        auto host = StartHost(options.max_filters, lanes);
        if (host == nullptr) {
            // A failed start leaves a line of its own, so it can be told from a scenario that
            // noted nothing.
            lanes[0].transcript.push_back("engine did not start");
        } else {
            Scenario(draw, options, *host, lanes).Run();
        }
    }
    platform::SetClock(nullptr);
    return std::move(lanes[0].transcript);
}

}  // namespace

// Start the two runs to be compared from the same seed and options, differing only in indexed.
// Each call makes a fresh draw, so both read the same choices.
Transcript RunScenario(std::uint32_t seed, const ScenarioOptions& options, bool indexed) {
    SeededDraw draw(seed);
    return Run(draw, options, indexed);
}

Transcript RunScenario(std::span<const std::uint8_t> choices, const ScenarioOptions& options,
                       bool indexed) {
    BytesDraw draw(choices);
    return Run(draw, options, indexed);
}

// The wall clock at the start of every scenario of a PairedScenarios, and the period its host
// clock is brought to a multiple of first (the engine's timers run at the same phase).
constexpr std::int64_t kPairedWallStartMs = 1'078'488'000'000;
// From host time 125000 the next start is at 180000, an advance of 55000. A time already on a
// multiple moves on by a full 60000.
constexpr std::uint64_t kPairedPeriodMs = 60'000;

struct PairedScenarios::State {
    platform::ManualClock clock{kPairedWallStartMs / 1000};
    std::vector<Lane> lanes = std::vector<Lane>(2);
    std::unique_ptr<Host> host;  // last: ended before the clock it reads
};

PairedScenarios::PairedScenarios(std::uint32_t max_filters) : state_(std::make_unique<State>()) {
    platform::SetClock(&state_->clock);
    state_->lanes[0].adapter = 0;
    // Lane 0 walks the rules and lane 1 uses the index. Run returns the transcripts in this order.
    state_->lanes[0].indexed = false;
    state_->lanes[1].adapter = 1;
    state_->lanes[1].indexed = true;
    state_->host = StartHost(max_filters, state_->lanes);
}

PairedScenarios::~PairedScenarios() {
    // The host is ended while its clock is still installed.
    state_->host.reset();
    platform::SetClock(nullptr);
}

bool PairedScenarios::started() const { return state_->host != nullptr; }

// Plays the same scenario first on the walking adapter, then on the indexed one. make_draw is
// called once for each and has to give draws that make the same choices, or the transcripts differ
// for no fault of the engine. Without a started host both come back empty and therefore equal, so
// ask started() first.
std::pair<Transcript, Transcript> PairedScenarios::Run(const MakeDraw& make_draw,
                                                       const ScenarioOptions& options) {
    if (state_->host == nullptr) return {};
    Host& host = *state_->host;
    Transcript transcripts[2];
    for (std::size_t i = 0; i < 2; ++i) {
        // The same start for both: the host clock at the same phase of the engine's timers, the
        // same wall time, the other adapter's tables empty.
        host.Advance(kPairedPeriodMs - host.Now() % kPairedPeriodMs);
        // Follows the advance, which may move the wall clock or fire timers. The delivered list is
        // emptied after it for the same reason: frames released by those timers do not belong to
        // this scenario.
        state_->clock.SetUnixTimeMs(kPairedWallStartMs);
        host.delivered().clear();
        // A copy, so the transcript grows in it and the lane kept in the state stays empty for the
        // next scenario.
        std::vector<Lane> lane{state_->lanes[i]};
        const std::unique_ptr<Draw> draw = make_draw();
        Scenario(*draw, options, host, lane).Run();
        // What the scenario allocated goes now, not in the next one (the fuzzer counts
        // allocations per input and looks for leaks when they do not balance).
        (void)VxdRules_Clear(lane[0].adapter, 2);
        transcripts[i] = std::move(lane[0].transcript);
    }
    host.delivered().clear();
    // clear() alone would keep the list's capacity, which would then look like memory held over
    // from this input.
    host.delivered().shrink_to_fit();
    return {std::move(transcripts[0]), std::move(transcripts[1])};
}

std::pair<Transcript, Transcript> PairedScenarios::Run(std::uint32_t seed,
                                                       const ScenarioOptions& options) {
    return Run([seed] { return std::make_unique<SeededDraw>(seed); }, options);
}

std::pair<Transcript, Transcript> PairedScenarios::Run(std::span<const std::uint8_t> choices,
                                                       const ScenarioOptions& options) {
    // Only the view is captured, so the bytes must stay in place until Run returns. Each of the
    // two draws reads them from the beginning.
    return Run([choices] { return std::make_unique<BytesDraw>(choices); }, options);
}

}  // namespace nfx::vxd::testing
