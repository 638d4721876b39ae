#include "drivers/vxd/host/testing/rule_scenario.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "drivers/vxd/vxd_index.h"
#include "platform/base/clock.h"

namespace nfx::vxd::testing {

std::uint32_t BytesDraw::Below(std::uint32_t bound) {
    if (bound == 0 || at_ >= bytes_.size()) return 0;
    std::uint32_t value = bytes_[at_++];
    if (bound > 256 && at_ < bytes_.size()) value = value << 8 | bytes_[at_++];
    return value % bound;
}

std::size_t FirstDifference(const Transcript& a, const Transcript& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return i;
    }
    return a.size() == b.size() ? SIZE_MAX : n;
}

namespace {

using Mac = std::array<std::uint8_t, 6>;

constexpr std::uint32_t kOwnerThread = 7;
constexpr std::uint32_t kOwnerProcess = 8;
constexpr std::uint8_t kProtocols[] = {1, 6, 17, 47};
constexpr std::uint16_t kPorts[] = {20, 21, 25, 53, 67, 68, 80, 110, 113, 443, 8080, 40000, 40001};
const Mac kMacs[] = {{0x02, 0, 0, 0, 0, 0x01},
                     {0x02, 0, 0, 0, 0, 0x02},
                     {0x02, 0, 0, 0, 0, 0x03},
                     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// A rule as generated, with what the record builder does not carry (MAC lists).
struct GenRule {
    Rule rule;
    std::vector<Mac> macs[2];  // source, destination
    std::uint8_t tos = 0;
};

class Scenario {
public:
    Scenario(Draw& draw, const ScenarioOptions& options) : draw_(draw), options_(options) {}

    Transcript Run(bool indexed);

private:
    std::uint32_t Address() {
        static constexpr std::uint32_t kNets[] = {Ip(10, 0, 0, 0), Ip(10, 0, 1, 0), Ip(10, 1, 0, 0),
                                                  Ip(192, 168, 1, 0)};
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
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint16_t low = Port();
            const std::uint16_t high =
                *single ? 0
                        : static_cast<std::uint16_t>(std::min<std::uint32_t>(
                              65535, low + draw_.Below(draw_.Chance(50) ? 1 : 2000)));
            list.emplace_back(low, draw_.Chance(5) ? static_cast<std::uint16_t>(low / 2) : high);
        }
        return list;
    }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> Ranges() {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
        const std::uint32_t n = 1 + draw_.Below(draw_.Chance(10) ? 16 : 3);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t low = Address();
            const std::uint32_t high = draw_.Chance(40) ? 0 : low + draw_.Below(300);
            list.emplace_back(low, high);
        }
        return list;
    }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> Masks() {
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

    GenRule MakeRule(std::uint32_t id, std::uint8_t table) {
        static constexpr std::uint8_t kKinds[] = {1, 1, 1, 2, 2, 2, 2, 3, 4, 4, 5, 5};
        GenRule g;
        Rule& r = g.rule;
        r.id = id;
        r.table = table;
        r.kind = kKinds[draw_.Below(std::size(kKinds))];
        r.state = draw_.Chance(85) ? 1 : static_cast<std::uint8_t>(draw_.Below(3));
        r.ring = draw_.Chance(70) ? ring_ : 0;
        if (draw_.Chance(70)) {
            r.rest_from = r.rest_until = 0;
        } else {
            r.rest_from = static_cast<std::uint8_t>(draw_.Below(26));
            r.rest_until = static_cast<std::uint8_t>(draw_.Below(26));
        }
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
            for (std::uint32_t i = 0, n = draw_.Below(4); i < n; ++i) r.app_ports.push_back(Port());
            r.app_ports.push_back(0);
            for (std::uint32_t i = 0, n = draw_.Below(3); i < n; ++i) r.app_ports.push_back(Port());
            if (draw_.Chance(25)) r.flags_b |= VXD_FB_NEGATE_APP_PORTS;
            if (draw_.Chance(30)) r.flags_a |= VXD_FA_APPLICATION;
        }
        static constexpr std::uint32_t kFlagsA[] = {
            VXD_FA_PROMISCUOUS, VXD_FA_NO_MORE_CONTENT, VXD_FA_SET_TOS,     VXD_FA_PERMANENT,
            VXD_FA_STOP,        VXD_FA_MARK_ALLOWED,    VXD_FA_RATE_LIMITED};
        for (std::uint32_t bit : kFlagsA) {
            if (draw_.Chance(bit == VXD_FA_PROMISCUOUS ? 15 : 10)) r.flags_a |= bit;
        }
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

    std::vector<std::uint8_t> RecordOf(const GenRule& g) {
        auto record = Record(g.rule);
        PutMacs(record, VXD_RECORD_BODY, g);
        return record;
    }

    void Import(std::uint8_t table, std::uint32_t count) {
        std::vector<std::uint8_t> out(VXD_TABLE_HEADER, 0);
        out[1] = table;
        out[2] = static_cast<std::uint8_t>(count);
        out[3] = static_cast<std::uint8_t>(count >> 8);
        for (std::uint32_t i = 0; i < count; ++i) {
            GenRule g = MakeRule(next_id_++, table);
            std::uint8_t header[VXD_ENTRY_HEADER] = {};
            header[0] = static_cast<std::uint8_t>(g.rule.ring);
            header[1] = static_cast<std::uint8_t>(g.rule.ring >> 8);
            header[4] = g.rule.state;
            out.insert(out.end(), header, header + VXD_ENTRY_HEADER);
            auto body = Body(g.rule);
            PutMacs(body, 0, g);
            out.insert(out.end(), body.begin(), body.end());
            rules_[table].push_back(std::move(g));
        }
        Note("import " +
             std::to_string(VxdRules_Import(out.data(), static_cast<std::uint32_t>(out.size()),
                                            kOwnerThread, kOwnerProcess)));
    }

    std::uint32_t SomeId(std::uint8_t table) {
        if (rules_[table].empty() || draw_.Chance(5)) return 999999;
        return rules_[table][draw_.Below(static_cast<std::uint32_t>(rules_[table].size()))].rule.id;
    }

    void Change();
    void SendFrame();
    void Observe(const char* when);
    void Note(std::string line) { transcript_.push_back(std::move(line)); }

    Draw& draw_;
    ScenarioOptions options_;
    std::unique_ptr<Host> host_;
    std::uint32_t ring_ = 0;
    std::uint32_t next_id_ = 1;
    std::vector<GenRule> rules_[2];
    Transcript transcript_;
};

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
            if (g.rule.mode == VXD_ADD_REPLACE) g.rule.id = g.rule.reference;
            const auto record = RecordOf(g);
            const std::uint32_t owner = draw_.Chance(80) ? kOwnerThread : 70;
            Note("add " + std::to_string(VxdRules_Add(record.data(),
                                                      static_cast<std::uint32_t>(record.size()),
                                                      owner, kOwnerProcess)));
            rules_[table].push_back(std::move(g));
            break;
        }
        case 3: {
            GenRule g = MakeRule(SomeId(table), table);
            g.rule.mode = static_cast<std::uint8_t>(draw_.Below(2));
            const auto record = RecordOf(g);
            Note("edit " + std::to_string(VxdRules_Edit(record.data(),
                                                        static_cast<std::uint32_t>(record.size()),
                                                        kOwnerThread, kOwnerProcess)));
            rules_[table].push_back(std::move(g));
            break;
        }
        case 4:
        case 5:
            Note("op " + std::to_string(VxdRules_ByIdOp(0, SomeId(table), draw_.Below(4),
                                                        kOwnerThread, kOwnerProcess)));
            break;
        case 6:
            if (draw_.Chance(20)) {
                Note("owner op " + std::to_string(VxdRules_OwnerOp(0, draw_.Below(4), 70, 0)));
            } else if (draw_.Chance(30)) {
                Note("purge " + std::to_string(VxdRules_Purge(0)));
            } else {
                Note("delete kind " + std::to_string(VxdRules_DeleteKind(
                                          0, static_cast<std::uint8_t>(1 + draw_.Below(5)))));
            }
            break;
        case 7:
            Note("kind 4 " + std::to_string(VxdRules_SetKind4State(
                                 0, static_cast<std::uint8_t>(draw_.Below(3)))));
            break;
        case 8:
            Note("apps " + std::to_string(draw_.Chance(50) ? VxdRules_SuspendAppFilters(0)
                                                           : VxdRules_ResumeAppFilters(0)));
            break;
        case 9: {
            std::vector<std::uint16_t> ports;
            std::vector<std::uint32_t> addresses;
            for (std::uint32_t i = 0, n = draw_.Below(4); i < n; ++i) ports.push_back(Port());
            if (draw_.Chance(50)) ports.push_back(0);
            for (std::uint32_t i = 0, n = draw_.Below(4); i < n; ++i)
                addresses.push_back(Address());
            Note("list " +
                 std::to_string(VxdRules_AddFilterList(
                     0, SomeId(table), static_cast<std::uint16_t>(ports.size()), ports.data(),
                     static_cast<std::uint16_t>(addresses.size()), addresses.data())));
            break;
        }
        case 10:
            VxdShell_SetClock(draw_.Below(24), 0);
            VxdRules_EvaluateSchedules();
            Note("clock");
            break;
        case 11:
            host_->Advance(1 + draw_.Below(3000));
            Note("advance");
            break;
        case 12:
            if (draw_.Chance(10)) {
                Note("clear " + std::to_string(VxdRules_Clear(0, table)));
            } else {
                VxdRuleIndex_SettleAll();
                Note("settle");
            }
            break;
        default:
            Observe("now");
            break;
    }
}

void Scenario::SendFrame() {
    const std::uint8_t table = static_cast<std::uint8_t>(draw_.Below(2));
    Packet p;
    p.outbound = table == 1;
    p.local = Address();
    p.remote = Address();
    p.protocol = Protocol();
    p.local_port = Port();
    p.remote_port = Port();
    static constexpr std::uint8_t kTcpFlags[] = {0x02, 0x12, 0x10, 0x18, 0x11, 0x04, 0x00};
    p.tcp_flags = kTcpFlags[draw_.Below(std::size(kTcpFlags))];
    p.seq = draw_.Below(5000);
    p.ack = draw_.Below(5000);
    p.payload.assign(draw_.Below(4) * 100, 'x');
    if (draw_.Chance(5)) p.more_fragments = true;
    std::vector<Mac> macs[2];
    // Aim at a rule: take its values where it names them, then maybe miss in one field.
    if (!rules_[table].empty() && draw_.Chance(80)) {
        const GenRule& g =
            rules_[table][draw_.Below(static_cast<std::uint32_t>(rules_[table].size()))];
        const Rule& r = g.rule;
        if (r.proto_low <= r.proto_high) {
            p.protocol = (r.proto_low <= 6 && 6 <= r.proto_high && draw_.Chance(60))
                             ? 6
                             : static_cast<std::uint8_t>(
                                   r.proto_low + draw_.Below(r.proto_high - r.proto_low + 1u));
        }
        auto pick_port = [&](const auto& list, std::uint16_t& port) {
            if (list.empty()) return;
            const auto& [low, high] = list[draw_.Below(static_cast<std::uint32_t>(list.size()))];
            port =
                high > low ? static_cast<std::uint16_t>(low + draw_.Below(high - low + 1u)) : low;
        };
        pick_port(r.ports_a, p.local_port);
        pick_port(r.ports_b, p.remote_port);
        if (!r.singles_a.empty())
            p.local_port = r.singles_a[draw_.Below(static_cast<std::uint32_t>(r.singles_a.size()))];
        if (!r.app_ports.empty() && draw_.Chance(50)) {
            const std::uint16_t v =
                r.app_ports[draw_.Below(static_cast<std::uint32_t>(r.app_ports.size()))];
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
    if (p.protocol != 6 && p.protocol != 17)
        p.payload.resize(std::min<std::size_t>(p.payload.size(), 64));
    Frame frame = Build(p);
    for (int side = 0; side < 2; ++side) {
        if (macs[side].empty()) continue;
        // Ethernet: destination MAC first, then the source MAC.
        std::copy(macs[side][0].begin(), macs[side][0].end(), frame.begin() + (side == 0 ? 6 : 0));
    }
    if (p.outbound) {
        host_->FromStack(0, frame);
    } else {
        host_->FromWire(0, frame);
    }
    std::string line = "frame";
    for (const auto& d : host_->delivered()) {
        line += d.side == Side::kStack ? " S:" : " W:";
        for (std::uint8_t b : d.frame) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", b);
            line += hex;
        }
    }
    host_->delivered().clear();
    Note(std::move(line));
}

void Scenario::Observe(const char* when) {
    std::uint64_t counters[VXD_COUNTERS] = {};
    (void)VxdStats_GetCounters(0, counters);
    std::string line = std::string(when) + " counters";
    for (std::uint64_t c : counters) line += " " + std::to_string(c);
    for (std::uint16_t port : {std::uint16_t{80}, std::uint16_t{53}}) {
        line += " meter " + std::to_string(VxdStats_QueryPortMeter(0, port));
    }
    line += " live " + std::to_string(VxdConn_LiveCount(0));
    Note(std::move(line));
    for (std::uint8_t table = 0; table < 2; ++table) {
        std::vector<std::uint8_t> out(VxdRules_ExportSize(0, table));
        out.resize(VxdRules_Export(0, table, out.data(), static_cast<std::uint32_t>(out.size())));
        Note(std::string(when) + " table " + std::to_string(table) + " " +
             std::string(out.begin(), out.end()));
    }
    const auto ring = host_->ClientBuffer(ring_);
    Note(std::string(when) + " ring " + std::string(ring.begin(), ring.end()));
}

// The device's own limit of filters per direction.
constexpr std::uint32_t kDeviceFilterLimit = 4096;

Transcript Scenario::Run(bool indexed) {
    HostOptions host_options;
    host_options.settings["MaxFilters"] = options_.max_filters;
    // Small name and address caches: the scenario's names fit, and an engine starts without
    // clearing megabytes of cache for every run.
    host_options.settings["MaxURLs"] = 64;
    host_options.settings["MaxIPAddrs"] = 600;
    host_ = std::make_unique<Host>(host_options);
    host_->AddAdapter({});
    VxdRuleIndex_SetFilterLimit(std::max(kDeviceFilterLimit, options_.max_filters));
    const bool started = host_->Start();
    VxdRuleIndex_SetFilterLimit(kDeviceFilterLimit);
    if (!started) {
        Note("engine did not start");
        return transcript_;
    }
    VxdRuleIndex_SetEnabled(indexed ? 1 : 0);
    constexpr std::uint32_t kRingRecords = 256;
    ring_ = host_->CreateClientBuffer(VXD_RING_HEADER_SIZE + kRingRecords * VXD_LOG_SIZE);
    {
        auto r = host_->ClientBuffer(ring_);
        r[VXD_RING_RECORDS] = VXD_RING_HEADER_SIZE;
        r[VXD_RING_CAPACITY] = kRingRecords & 0xFF;
        r[VXD_RING_CAPACITY + 1] = kRingRecords >> 8;
    }
    if (options_.tracking) {
        constexpr std::uint32_t kConnections = 64;
        const std::uint32_t buffer =
            host_->CreateClientBuffer(VXD_CONNBUF_HEADER_SIZE + 2 * kConnections * VXD_VIEW_SIZE);
        host_->ClientBuffer(buffer)[VXD_CONNBUF_CAPACITY] = kConnections;
        (void)VxdConn_Attach(0, buffer, kOwnerThread, kOwnerProcess);
        (void)VxdConn_SetTracking(0, 1, kOwnerThread, kOwnerProcess);
        (void)VxdAdapter_SetInspectionMode(0, static_cast<std::uint8_t>(draw_.Below(3)));
    }
    for (std::uint16_t port : {std::uint16_t{80}, std::uint16_t{53}}) {
        std::uint8_t meter[33] = {};
        meter[2] = static_cast<std::uint8_t>(port);
        meter[3] = static_cast<std::uint8_t>(port >> 8);
        (void)VxdStats_AddPortMeter(0, meter, kOwnerThread, kOwnerProcess);
    }
    if (draw_.Chance(50)) host_->SetPacketFilter(0, 0x20);  // promiscuous: frames for others too
    VxdShell_SetClock(draw_.Below(24), 0);
    Import(1, options_.rules);
    Import(0, draw_.Below(options_.rules + 1));
    for (std::uint32_t step = 0; step < options_.steps; ++step) {
        if (draw_.Chance(80)) {
            SendFrame();
        } else {
            Change();
        }
    }
    Observe("end");
    VxdRuleIndex_SetEnabled(1);
    host_.reset();
    return transcript_;
}

Transcript Run(Draw& draw, const ScenarioOptions& options, bool indexed) {
    platform::ManualClock clock(1'078'488'000);
    platform::SetClock(&clock);
    Transcript t = Scenario(draw, options).Run(indexed);
    platform::SetClock(nullptr);
    return t;
}

}  // namespace

Transcript RunScenario(std::uint32_t seed, const ScenarioOptions& options, bool indexed) {
    SeededDraw draw(seed);
    return Run(draw, options, indexed);
}

Transcript RunScenario(std::span<const std::uint8_t> choices, const ScenarioOptions& options,
                       bool indexed) {
    BytesDraw draw(choices);
    return Run(draw, options, indexed);
}

}  // namespace nfx::vxd::testing
