/* The host-name, DNS and content tests that rules may ask for. Rules without host names or
 * keyword text need none of them; until those parts of the engine are present a rule that does
 * name hosts or phrases never matches, except where a host miss is set to match. */
#include "internal/engine.h"

int VxdContent_MatchHosts(VxdAdapter* adapter, VxdRule* rule, VxdParse* p) {
    (void)adapter;
    (void)p;
    if (rule->host_bytes == 0 && !(rule->flags_a & VXD_FA_HOSTS)) return 1;
    return (rule->flags_b & VXD_FB_HOST_MISS_MATCHES) != 0;
}

int VxdContent_Match(VxdAdapter* adapter, VxdRule* rule, VxdParse* p) {
    (void)adapter;
    (void)p;
    return rule->keyword_count == 0 && !(rule->flags_b & (0x40u | 0x2000000u | 0x4000000u));
}

void VxdContent_InboundUdp(VxdAdapter* adapter, VxdParse* p) {
    (void)adapter;
    (void)p;
}
