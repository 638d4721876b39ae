/* Where the rule walk and the receive path meet the host-name and DNS part of the engine. */
#include "internal/dns.h"
#include "internal/engine.h"

int VxdContent_MatchHosts(VxdAdapter* adapter, VxdRule* rule, VxdParse* p) {
    return VxdDns_MatchHosts(adapter, rule, p);
}

void VxdContent_InboundUdp(VxdAdapter* adapter, VxdParse* p) {
    if (p->src_port == 53u) VxdDns_InboundAnswer(adapter, p);
}
