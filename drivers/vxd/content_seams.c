/* The host-name, DNS and content tests that rules may ask for. Rules without host names or
 * keyword text need none of them; until those parts of the engine are present a rule that does
 * name hosts or phrases never matches, except where a host miss is set to match. */
#include "internal/dns.h"
#include "internal/engine.h"

int VxdContent_MatchHosts(VxdAdapter* adapter, VxdRule* rule, VxdParse* p) {
    return VxdDns_MatchHosts(adapter, rule, p);
}

int VxdContent_Match(VxdAdapter* adapter, VxdRule* rule, VxdParse* p) {
    (void)adapter;
    (void)p;
    return rule->keyword_count == 0 && !(rule->flags_b & (0x40u | 0x2000000u | 0x4000000u));
}

void VxdContent_InboundUdp(VxdAdapter* adapter, VxdParse* p) {
    if (p->src_port == 53u) VxdDns_InboundAnswer(adapter, p);
}
