#pragma once
/* Host-name and address caches (dns.c): engine-internal hooks. */

#include <stdint.h>

struct VxdAdapter;
struct VxdRule;
struct VxdParse;

/* Creates both caches with the requested sizes (each falls back once to its default size); writes
 * the sizes in use. 0 on success, -1 with nothing held. */
int VxdDns_Create(uint32_t* name_slots, uint32_t* address_slots);
void VxdDns_Destroy(void);
/* The rule's host names, from its list buffer, entered into the name cache and the rule's own
 * set. VXD_ERR_NO_LIST_MEMORY leaves the rule and the caches unchanged. The rule's previous links
 * are released first. */
uint32_t VxdDns_LinkRule(struct VxdRule* rule);
void VxdDns_UnlinkRule(struct VxdRule* rule);
/* The host test of a rule; 1 when it holds (always for rules without host names). */
int VxdDns_MatchHosts(struct VxdAdapter* adapter, struct VxdRule* rule, struct VxdParse* p);
/* An inbound UDP datagram from port 53: its answers feed the caches, and TTLs above the name
 * lifetime are lowered in the frame (the frame is then marked edited with new checksums). */
void VxdDns_InboundAnswer(struct VxdAdapter* adapter, struct VxdParse* p);
