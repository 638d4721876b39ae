/* Rule matching: the criteria of one rule against one parsed frame, in their fixed order. */
#include "internal/engine.h"

static int MatchPorts(const VxdPortList* list, uint16_t port, int negate) {
    int hit = 0;
    uint32_t i;
    if (list->count == 0) return 1;
    for (i = 0; i < list->count && !hit; ++i) {
        hit = list->single ? list->low[i] == port : (list->low[i] <= port && port <= list->high[i]);
    }
    return negate ? !hit : hit;
}

/* The frame is an acknowledgement or data segment of an established TCP connection; read only
 * where a rule's application ports need it. */
static int Established(const VxdParse* p) {
    return p->conn != NULL && p->conn->tcp_state == VXD_TCP_ESTABLISHED &&
           (p->segment_kind == VXD_SEG_ACK || p->segment_kind == VXD_SEG_OTHER);
}

/* Application ports: TCP frames test the ports before the first 0, other protocols those after. */
static int MatchAppPorts(const VxdRule* r, const VxdParse* p, uint16_t local_port) {
    const int negate = (r->flags_b & VXD_FB_NEGATE_APP_PORTS) != 0;
    const int tcp = p->protocol == VXD_PROTO_TCP;
    const uint8_t* ports = r->app_port_count != 0 ? VxdRules_AppPorts(r) : NULL;
    int in_udp = 0;
    int hit = 0;
    uint32_t i;
    if (ports == NULL) return !(negate && tcp) || Established(p);
    for (i = 0; i < r->app_port_count && !hit; ++i) {
        const uint16_t value = Vxd_Le16(ports + 2u * i);
        if (value == 0) {
            in_udp = 1;
            continue;
        }
        if (in_udp != !tcp) continue;
        hit = value == local_port;
    }
    if (negate) return !hit && (!tcp || Established(p));
    return hit;
}

static int MatchMacs(const VxdMacList* list, const uint8_t* mac) {
    uint32_t i;
    for (i = 0; i < list->count; ++i) {
        if (memcmp(list->mac[i], mac, 6) == 0) return 1;
    }
    return 0;
}

static int MatchRanges(const VxdAddrList* list, uint32_t address) {
    uint32_t i;
    for (i = 0; i < list->count; ++i) {
        if (list->a[i] <= address && address <= list->b[i]) return 1;
    }
    return 0;
}

static int MatchMasks(const VxdAddrList* list, uint32_t address) {
    uint32_t i;
    for (i = 0; i < list->count; ++i) {
        if ((address & list->b[i]) == (list->a[i] & list->b[i])) return 1;
    }
    return 0;
}

/* One side (0 source, 1 destination): 1 matched, 0 failed, -1 no list on that side. Inlined
 * with side a constant, which settles the side's flags and fields at compile time. */
static inline __attribute__((always_inline)) int MatchSide(const VxdRule* r, const VxdParse* p,
                                                           int side, uint8_t* code) {
    static const uint32_t kNegMac[2] = {VXD_FB_NEGATE_SRC_MACS, VXD_FB_NEGATE_DST_MACS};
    static const uint32_t kNegRange[2] = {VXD_FB_NEGATE_SRC_RANGES, VXD_FB_NEGATE_DST_RANGES};
    static const uint32_t kNegMask[2] = {VXD_FB_NEGATE_SRC_MASKS, VXD_FB_NEGATE_DST_MASKS};
    static const uint32_t kExclude[2] = {VXD_FB_SRC_EXCLUDE, VXD_FB_DST_EXCLUDE};
    const uint8_t* mac = side == 0 ? p->src_mac : p->dst_mac;
    const uint32_t address = side == 0 ? p->src : p->dst;
    int any = 0;
    if (!(r->present & (side == 0 ? VXD_HAS_SRC : VXD_HAS_DST))) return -1;
    if (r->macs[side].count > 0 &&
        MatchMacs(&r->macs[side], mac) != ((r->flags_b & kNegMac[side]) != 0)) {
        any = 1;
        *code = VXD_LOG_MAC_OR_RANGE;
    }
    if (r->ranges[side].count > 0 &&
        MatchRanges(&r->ranges[side], address) != ((r->flags_b & kNegRange[side]) != 0)) {
        any = 1;
        *code = VXD_LOG_MAC_OR_RANGE;
    }
    if (r->masks[side].count > 0 &&
        MatchMasks(&r->masks[side], address) != ((r->flags_b & kNegMask[side]) != 0)) {
        any = 1;
        *code = VXD_LOG_MASK;
    }
    return (r->flags_b & kExclude[side]) ? !any : any;
}

int VxdMatch_Rule(VxdAdapter* adapter, VxdRule* r, VxdParse* p) {
    const uint16_t local_port = p->direction == 0 ? p->dst_port : p->src_port;
    const uint16_t remote_port = p->direction == 0 ? p->src_port : p->dst_port;
    const int logs = (r->event_flags & VXD_EV_LOG_MATCH) != 0;
    uint8_t code = 0;
    int answer;
    p->criteria = 0;
    if (p->protocol < r->proto_low || p->protocol > r->proto_high) return 0;
    ++p->criteria;
    code = VXD_LOG_PROTOCOL;
    if (((r->present & VXD_HAS_PORTS_A) &&
         !MatchPorts(&r->ports[0], local_port, (r->flags_b & VXD_FB_NEGATE_PORTS_A) != 0)) ||
        ((r->present & VXD_HAS_PORTS_B) &&
         !MatchPorts(&r->ports[1], remote_port, (r->flags_b & VXD_FB_NEGATE_PORTS_B) != 0))) {
        return 0;
    }
    if (r->present & (VXD_HAS_PORTS_A | VXD_HAS_PORTS_B)) {
        ++p->criteria;
        code = VXD_LOG_PORT;
    }
    if (!MatchAppPorts(r, p, local_port)) return 0;
    if (r->app_port_count > 0) {
        ++p->criteria;
        code = VXD_LOG_APP_PORT;
    }
    answer = MatchSide(r, p, 0, &code);
    if (answer == 0) return 0;
    if (answer > 0) ++p->criteria;
    answer = MatchSide(r, p, 1, &code);
    if (answer == 0) return 0;
    if (answer > 0) ++p->criteria;
    /* The code of the last criterion that matched: the host and content tests set their own. */
    if (logs) p->log.code = code;
    if (VxdRule_TestsHosts(r) && !VxdContent_MatchHosts(adapter, r, p)) return 0;
    if (VxdRule_TestsContent(r) && !VxdContent_Match(adapter, r, p)) return 0;
    if (logs) {
        p->log.value = r->id;
        p->log.port = remote_port;
        p->log.address = p->direction == 0 ? p->src : p->dst;
    }
    return 1;
}
