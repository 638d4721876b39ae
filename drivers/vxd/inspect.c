/* Packet inspection: the decision for every frame of both directions, and the resets that answer
 * blocked TCP segments. */
#include <stdio.h>

#include "internal/engine.h"
#include "internal/rule_index.h"

static void Charge(VxdAdapter* a, uint32_t base, const VxdParse* p) {
    a->counters[base + p->direction] += 1;
    a->counters[base + VXD_CTR_BYTES + p->direction] += p->length;
}

static int IsLocal(const VxdAdapter* a, uint32_t address) {
    uint32_t i;
    for (i = 0; i < a->local_count; ++i) {
        if (a->local[i] == address) return 1;
    }
    return 0;
}

static int InLocalSubnet(const VxdAdapter* a, uint32_t address) {
    uint32_t i;
    for (i = 0; i < a->local_count; ++i) {
        if ((a->local[i] & a->local_mask[i]) == (address & a->local_mask[i])) return 1;
    }
    return 0;
}

static int LocalOrNotUnicast(const VxdAdapter* a, uint32_t address) {
    return IsLocal(a, address) || address == 0xFFFFFFFFu || (address & 0xFFu) == 255u ||
           (address & 0xFFu) == 0 || address == 0 || (address >> 24) == 127u ||
           address >= 0xE0000000u;
}

static void LearnAddress(VxdAdapter* a, uint32_t address, const VxdParse* p) {
    uint32_t mask;
    if (address == 0 || IsLocal(a, address)) return;
    if (!(a->address_reporting || a->local_count == 0 ||
          (a->dial_up && InLocalSubnet(a, address)))) {
        return;
    }
    if (a->alert_ring != 0) {
        VxdLogBuild log;
        memset(&log, 0, sizeof log);
        log.code = VXD_LOG_NEW_ADDRESS;
        log.value = (address >> 24) | (address >> 8 & 0xFF00u) | (address << 8 & 0xFF0000u) |
                    address << 24; /* wire order */
        VxdRing_WriteLog(a, a->alert_ring, p, &log, 1);
        return;
    }
    if (a->local_count >= VXD_MAX_LOCAL) return;
    mask = address < 0x80000000u ? 0xFF000000u : address < 0xC0000000u ? 0xFFFF0000u : 0xFFFFFF00u;
    a->local[a->local_count] = address;
    a->local_mask[a->local_count] = mask;
    ++a->local_count;
}

/* A DHCPACK addressed to this adapter's MAC teaches the offered address. */
static void LearnFromDhcp(VxdAdapter* a, const VxdParse* p) {
    const uint8_t* bootp = p->frame + p->payload_offset;
    const uint32_t length = p->payload_length;
    uint32_t i = 240;
    if (length < 240u || memcmp(bootp + 28, a->mac, 6) != 0) return;
    if (Vxd_Be32(bootp + 236) != 0x63825363u) return;
    while (i < length) { /* bounded by the payload: every step moves forward */
        const uint8_t option = bootp[i];
        if (option == 255) return;
        if (option == 0) {
            ++i;
            continue;
        }
        if (length - i < 2u || bootp[i + 1] > length - i - 2u) return;
        if (option == 53 && bootp[i + 1] >= 1 && bootp[i + 2] == 5) {
            LearnAddress(a, Vxd_Be32(bootp + 16), p);
            return;
        }
        i += 2u + bootp[i + 1];
    }
}

static int IsForUs(const VxdAdapter* a, const VxdParse* p) {
    static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t i;
    if (a->dial_up || memcmp(p->dst_mac, a->mac, 6) == 0 ||
        memcmp(p->dst_mac, kBroadcast, 6) == 0) {
        return 1;
    }
    for (i = 0; i < a->multicast_count; ++i) {
        if (memcmp(p->dst_mac, a->multicast[i], 6) == 0) return 1;
    }
    return 0;
}

static void SetTos(VxdParse* p, uint8_t tos) {
    uint8_t* ip = p->frame + p->ip_offset;
    const uint8_t old = ip[1];
    if (old == tos) return;
    ip[1] = tos;
    VxdChecksum_Adjust(ip + 10, &old, &tos, 1, 1);
    p->tos = tos;
    p->flags |= VXD_PF_EDITED;
}

static void LogRule(VxdAdapter* a, const VxdRule* r, VxdParse* p, uint8_t code) {
    VxdLogBuild log;
    if (!(r->event_flags & VXD_EV_LOG_MATCH)) return;
    /* A refusal for want of a connection entry: the adapter's one alert says it. */
    if (p->log.code == VXD_LOG_CONN_TABLE_FULL && (p->flags & VXD_PF_NO_ENTRY)) return;
    log = p->log;
    if (code != 0) log.code = code;
    log.value = r->id;
    if (r->flags_a & VXD_FA_APPLICATION) {
        snprintf(log.text1, sizeof log.text1, "%u",
                 (unsigned)(p->direction == 0 ? p->dst_port : p->src_port));
    }
    VxdRing_WriteLog(a, r->ring, p, &log, 0);
}

typedef struct Walk {
    uint32_t result;
    int decided, stop, no_more_content, captured4, allow_matched, ended;
} Walk;

/* Block rule action; returns 1 when the rule acted as an allow under its allowance. */
static int BlockAction(VxdAdapter* a, VxdRule* r, VxdParse* p, Walk* w) {
    uint8_t code = 0;
    int allow = 0;
    if (r->allowance != 0 && p->conn != NULL) {
        uint64_t used;
        if (r->flags_a & VXD_FA_ALLOWANCE_IS_TIME) {
            used = (VxdVtd_TickCount() - p->conn->start_tick) / 1000u;
        } else {
            used = p->direction == 0 ? p->conn->received : p->conn->sent;
        }
        allow = used <= r->allowance;
        if (!allow) code = VXD_LOG_ALLOWANCE;
    }
    if (VxdRules_ChargeTraffic(a, r, p->length)) {
        allow = 0;
        code = VXD_LOG_TRAFFIC_LIMIT;
    }
    if (allow && p->direction == 0 && p->more_fragments && (r->flags_b & VXD_FB_BLOCK_FRAGMENTS)) {
        allow = 0;
        code = VXD_LOG_FRAGMENT;
        snprintf(p->log.text1, sizeof p->log.text1, "%u", (unsigned)p->protocol);
    }
    if (allow) {
        w->result = VXD_RESULT_PASS;
        w->decided = 1;
        return 1;
    }
    w->result = p->direction == 0 && p->not_for_us ? VXD_RESULT_CONSUMED : VXD_RESULT_BLOCK;
    w->decided = 1;
    w->no_more_content = 1;
    Charge(a, VXD_CTR_BLOCKED, p);
    LogRule(a, r, p, code);
    return 0;
}

static void ContentAction(VxdAdapter* a, VxdRule* r, VxdParse* p, Walk* w) {
    if (r->flags_a & VXD_FA_RATE_LIMITED) {
        if (p->conn != NULL) p->conn->rate_rule = r;
        if (p->conn != NULL && r->table == 0) p->conn->inbound_rate_rule = r;
        w->stop = 1;
    }
    if (r->flags_a & VXD_FA_STOP) w->stop = 1;
    if (p->conn == NULL || p->protocol != VXD_PROTO_TCP) return;
    p->conn->content_rule = r;
    if (p->content & VXD_CT_SYNCHRONISED) { /* the rule's content test did it */
        VxdContent_Action(a, r, p);
        return;
    }
    if (VxdConn_Synchronise(a, p) != 0) {
        w->result = VXD_RESULT_PASS;
        w->ended = 1;
        return;
    }
    if ((p->flags & VXD_PF_HOLD) && !p->reinspection) {
        const uint32_t held = VxdHold_Segment(a, p);
        if (held == VXD_RESULT_HELD || held == VXD_RESULT_CONSUMED) {
            w->result = held;
            w->ended = 1;
            return;
        }
        if (held == VXD_RESULT_NOT_HELD) VxdHold_ReleaseConnection(p->conn, 0);
    }
    VxdContent_Action(a, r, p);
}

static int Considered(const VxdRule* r, const VxdParse* p, const Walk* w) {
    const int promiscuous_rule = (r->flags_a & VXD_FA_PROMISCUOUS) != 0;
    if (r->state != VXD_STATE_ENFORCED) return 0;
    if (p->direction == 1 ? promiscuous_rule : promiscuous_rule != (p->not_for_us != 0)) return 0;
    if (w->decided) {
        if (r->kind == VXD_KIND_BLOCK) return 0;
        if (r->kind == VXD_KIND_ALLOW && (w->result == VXD_RESULT_BLOCK || w->stop)) return 0;
        if (r->kind == VXD_KIND_CONTENT && (r->flags_a & VXD_FA_RATE_LIMITED) && w->stop) return 0;
    }
    if (r->kind == VXD_KIND_CAPTURE && w->captured4) return 0;
    if (r->kind == VXD_KIND_CONTENT && w->no_more_content) return 0;
    return 1;
}

/* One rule of the walk: considered, matched, and its kind's action. */
static void TryRule(VxdAdapter* a, VxdRule* r, VxdParse* p, Walk* w) {
    if (!Considered(r, p, w)) return;
    if (!VxdMatch_Rule(a, r, p)) {
        /* A content test held the segment, or answered a copy of a held one. */
        if (p->content & (VXD_CT_HELD | VXD_CT_DUPLICATE)) {
            w->result = (p->content & VXD_CT_HELD) ? VXD_RESULT_HELD : VXD_RESULT_CONSUMED;
            w->ended = 1;
        }
        return;
    }
    p->matched_rule = r;
    if (r->flags_a & VXD_FA_SET_TOS) SetTos(p, r->tos);
    if (p->flags & VXD_PF_CHECKSUMS_PENDING) {
        VxdChecksum_RewriteTransport(p);
        p->flags = (p->flags & ~VXD_PF_CHECKSUMS_PENDING) | VXD_PF_EDITED;
    }
    switch (r->kind) {
        case VXD_KIND_ALLOW:
            w->result = VXD_RESULT_PASS;
            if (!w->decided) Charge(a, VXD_CTR_ALLOWED, p);
            w->decided = 1;
            w->allow_matched = 1;
            if (r->flags_a & VXD_FA_STOP) w->stop = 1;
            if ((r->flags_a & VXD_FA_MARK_ALLOWED) && p->conn != NULL) {
                p->conn->flags |= VXD_CF_ALLOWED;
            }
            if (r->flags_a & VXD_FA_NO_MORE_CONTENT) w->no_more_content = 1;
            break;
        case VXD_KIND_BLOCK:
            if (BlockAction(a, r, p, w)) w->allow_matched = 1;
            break;
        case VXD_KIND_CAPTURE_DROP:
            if (r->capture_target == 0) VxdRing_WriteCapture(a, r->ring, 3, p);
            w->result = VXD_RESULT_BLOCK;
            w->decided = 1;
            w->no_more_content = 1;
            Charge(a, VXD_CTR_CAPTURED_DROPPED, p);
            break;
        case VXD_KIND_CAPTURE:
            if (r->capture_target == 0) VxdRing_WriteCapture(a, r->ring, 4, p);
            w->captured4 = 1;
            Charge(a, VXD_CTR_CAPTURED, p);
            break;
        case VXD_KIND_CONTENT:
            ContentAction(a, r, p, w);
            break;
        default:
            break;
    }
    if (p->flags & VXD_PF_CHECKSUM) {
        w->result = VXD_RESULT_PASS;
        w->ended = 1;
    }
}

/* The table in order. The index hands out, in table order, only the rules whose protocol, port
 * and address tests can hold; the others would fail in VxdMatch_Rule before any test with an
 * effect, so both ways decide alike. */
static void WalkTable(VxdAdapter* a, VxdParse* p, Walk* w) {
    VxdFilterTable* table = &a->tables[p->direction];
    VxdRuleCursor cursor;
    uint32_t i;
    /* A TCP entry's key is the frame's addresses and ports in the direction's order, so every
     * frame of the entry in this direction has the same cheap criteria: once one of them had no
     * candidate, the others have none while the index's answers stay (a datagram entry's key may
     * leave a port out, so it keeps nothing). */
    VxdConnection* c = p->protocol == VXD_PROTO_TCP && !p->not_for_us ? p->conn : NULL;
    VxdMutex_Enter(table->mutex);
    if (c != NULL && VxdRuleIndex_StillQuiet(table, c->quiet_stamp[p->direction])) {
        VxdMutex_Leave(table->mutex);
        return;
    }
    if (VxdRuleIndex_Select(table, p, &cursor)) {
        VxdRule* r;
        if (c != NULL) c->quiet_stamp[p->direction] = VxdRuleIndex_QuietStamp(table);
        while (!w->ended && (r = VxdRuleIndex_Next(table, &cursor)) != NULL) TryRule(a, r, p, w);
    } else {
        for (i = 0; i < table->count && !w->ended; ++i) TryRule(a, table->slots[i], p, w);
    }
    VxdMutex_Leave(table->mutex);
}

/* Unsolicited inbound TCP: 1 when the frame is to be dropped. */
static int DropUnsolicited(VxdAdapter* a, VxdParse* p, int created) {
    int found = 0;
    if (p->dst_port == 0) return 1;
    if (p->segment_kind == VXD_SEG_SYN) {
        VxdConn_EstablishedWithPort(a, p->src, 113, &found);
        if (found) return 0;
        if (p->src_port == 20 && VxdConn_FtpData(a, p->src)) return 0;
        return 1;
    }
    if (created && p->conn != NULL) p->conn->flags |= VXD_CF_UNSOLICITED;
    return 0;
}

static uint32_t Inspect(VxdAdapter* a, uint8_t direction, uint32_t packet_flags,
                        VxdConnection* known) {
    VxdParse* p = &a->parse[direction];
    uint8_t* frame = direction ? a->out_frame : a->in_frame;
    const uint32_t length = direction ? a->out_length : a->in_length;
    const int tracking = VxdConn_Tracking(a);
    int created = 0;
    Walk w;
    memset(&w, 0, sizeof w);
    w.result = VXD_RESULT_PASS;
    VxdParse_Frame(a, frame, length, direction, p);
    p->reinspection = (packet_flags & VXD_PKT_RELEASED) != 0;
    if (direction == 0 && p->reinspection) return VXD_RESULT_PASS;
    if (direction == 0 && a->promiscuous && length >= VXD_ETHER_HEADER) {
        if (memcmp(p->src_mac, a->mac, 6) == 0) return VXD_RESULT_CONSUMED;
        p->not_for_us = (uint8_t)!IsForUs(a, p);
    }
    /* RFC 1858: a first TCP fragment too short for the TCP header, or a TCP fragment at offset
     * 1, can only serve to slip flags past the filter. */
    if (p->ethertype == VXD_ETHERTYPE_IPV4 && p->protocol == VXD_PROTO_TCP && p->ip_total != 0 &&
        !(p->flags & (VXD_PF_CHECKSUM | VXD_PF_SHORT)) &&
        (p->fragment_offset == 1u ||
         (p->first_fragment && p->more_fragments && (p->flags & VXD_PF_MALFORMED)))) {
        return VXD_RESULT_CONSUMED;
    }
    if (p->ethertype != VXD_ETHERTYPE_IPV4 ||
        (p->flags & (VXD_PF_CHECKSUM | VXD_PF_NOT_IPV4 | VXD_PF_SHORT | VXD_PF_MALFORMED)) ||
        (!p->first_fragment && p->protocol != VXD_PROTO_ICMP)) {
        return VXD_RESULT_PASS;
    }
    if (direction == 0) {
        p->source_local = (uint8_t)LocalOrNotUnicast(a, p->src);
    } else {
        LearnAddress(a, p->src, p);
    }
    if (!p->not_for_us) {
        a->counters[VXD_CTR_PACKETS + direction] += 1;
        a->counters[VXD_CTR_PACKETS + VXD_CTR_BYTES + direction] += length;
        if ((p->protocol == VXD_PROTO_TCP || p->protocol == VXD_PROTO_UDP) &&
            VxdStats_ChargePorts(a, p)) {
            w.result = VXD_RESULT_BLOCK;
            w.decided = 1;
        }
    }
    if (direction == 0 && p->protocol == VXD_PROTO_UDP && p->first_fragment && !p->not_for_us) {
        if (!VxdChecksum_TransportOk(p)) return VXD_RESULT_PASS;
        VxdContent_InboundUdp(a, p);
        if (p->dst_port == 68 && !p->source_local) LearnFromDhcp(a, p);
    }
    if (tracking && !p->not_for_us &&
        (p->protocol == VXD_PROTO_TCP || p->protocol == VXD_PROTO_UDP)) {
        const uint32_t before = a->conns.live_count;
        p->conn = known != NULL ? known : VxdConn_Find(a, p, 1);
        if (p->conn == NULL && a->conns.index != NULL) p->flags |= VXD_PF_NO_ENTRY;
        created = p->conn != NULL && a->conns.live_count > before;
        if (p->conn != NULL && (p->conn->flags & VXD_CF_ALLOWED)) w.decided = 1;
        if (direction == 1 && p->conn != NULL && (p->conn->flags & VXD_CF_UNSOLICITED) &&
            p->protocol == VXD_PROTO_TCP) {
            VxdLogBuild log;
            memset(&log, 0, sizeof log);
            log.code = VXD_LOG_UNSOLICITED;
            snprintf(log.text1, sizeof log.text1, "%u", (unsigned)p->src_port);
            if (a->alert_ring != 0) VxdRing_WriteLog(a, a->alert_ring, p, &log, 0);
            VxdConn_Remove(a, p->conn);
            return VXD_RESULT_CONSUMED;
        }
    }
    {
        /* A content rule may make an entry for a datagram during the walk. */
        const int had_entry = p->conn != NULL;
        const uint32_t before = a->conns.live_count;
        WalkTable(a, p, &w);
        if (!had_entry && p->conn != NULL && a->conns.live_count > before) created = 1;
    }
    if (direction == 0 && w.result == VXD_RESULT_PASS && !w.ended && a->inspection_mode != 0 &&
        !p->not_for_us && !w.allow_matched && p->protocol == VXD_PROTO_TCP && tracking &&
        !(a->adapter_flags & VXD_AF_NO_LOGGING) && (p->conn == NULL || created) &&
        DropUnsolicited(a, p, created)) {
        a->counters[VXD_CTR_UNSOLICITED] += 1;
        if (a->inspection_mode == 1 && a->alert_ring != 0) {
            VxdLogBuild log;
            memset(&log, 0, sizeof log);
            log.code = VXD_LOG_UNSOLICITED;
            log.address = p->src;
            log.port = p->src_port;
            snprintf(log.text1, sizeof log.text1, "%u", (unsigned)p->dst_port);
            VxdRing_WriteLog(a, a->alert_ring, p, &log, 0);
        }
        w.result = VXD_RESULT_CONSUMED;
    }
    if (w.result == VXD_RESULT_PASS) {
        VxdContent_AfterWalk(a, p);
        VxdConn_AfterPass(a, p, p->reinspection);
        if (direction == 1 && !p->reinspection) VxdHold_KeepSent(a, p);
    } else if (created && p->conn != NULL && w.result != VXD_RESULT_HELD) {
        VxdConn_Remove(a, p->conn);
        p->conn = NULL;
    }
    return w.result;
}

uint32_t VxdInspect_Outbound(VxdAdapter* a, uint32_t packet_flags, VxdConnection* known) {
    return Inspect(a, 1, packet_flags, known);
}

/* In promiscuous mode the adapter also hands up frames of other hosts. Rules for them (FlagsA
 * 0x40) see them, but they never reach the stack and are never answered with resets: whatever
 * the rules decided, they are consumed. */
uint32_t VxdInspect_Inbound(VxdAdapter* a, uint32_t packet_flags, VxdConnection* known) {
    const uint32_t result = Inspect(a, 0, packet_flags, known);
    return a->parse[0].not_for_us ? VXD_RESULT_CONSUMED : result;
}

/* ------------------------------------------------------------------ resets */
/* A reset for the blocked segment p. toward_sender: back to the blocked segment's sender
 * (addresses, ports and MACs swapped); otherwise it continues the blocked segment's way with its
 * sequence numbers, which its receiver accepts. */
static uint32_t BuildResetSegment(const VxdParse* p, int toward_sender, uint8_t* out) {
    const int syn = p->segment_kind == VXD_SEG_SYN || p->segment_kind == VXD_SEG_SYN_ACK;
    if (!toward_sender) return VxdParse_BuildSegment(p, 0, p->seq, p->ack, 0x14, 0, out);
    return VxdParse_BuildSegment(p, 1, p->ack, p->seq + p->payload_length + (syn ? 1u : 0u), 0x14,
                                 0, out);
}

void VxdInspect_ResetBlocked(VxdAdapter* a, VxdParse* p) {
    uint8_t to_network[VXD_FRAME_MAX];
    uint8_t to_protocol[VXD_FRAME_MAX];
    uint32_t network_length = 0;
    uint32_t protocol_length = 0;
    const int syn = p->segment_kind == VXD_SEG_SYN;
    if (p->protocol != VXD_PROTO_TCP || p->transport_offset == 0 || p->ip_version != 4 ||
        p->segment_kind == VXD_SEG_RST || p->segment_kind == VXD_SEG_RST_ACK ||
        (p->flags & (VXD_PF_MALFORMED | VXD_PF_SHORT | VXD_PF_CHECKSUM)) ||
        (p->conn != NULL && p->conn->tcp_state == VXD_TCP_CLOSED)) {
        return;
    }
    if (!syn || p->direction == 0) {
        network_length = BuildResetSegment(p, p->direction == 0, to_network);
    }
    if (!syn || p->direction == 1) {
        protocol_length = BuildResetSegment(p, p->direction == 1, to_protocol);
    }
    if (network_length > 0) (void)VxdTrap_SendToNic(a, to_network, network_length, NULL);
    if (protocol_length > 0) VxdTrap_IndicateToProtocol(a, to_protocol, protocol_length);
    p->segment_kind = VXD_SEG_RST_ACK;
    if (p->conn != NULL) VxdConn_Close(a, p->conn);
}
