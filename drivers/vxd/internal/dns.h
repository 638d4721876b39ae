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
/* The set that will hold a rule's host-name slots, for the names of a host list of host_bytes
 * at the start of variable (variable_bytes in all): NULL in *set when it names none. Returns
 * VXD_ERR_NO_LIST_MEMORY (nothing held) when memory is not available. */
uint32_t VxdDns_PrepareLinks(const uint8_t* variable, uint32_t variable_bytes, uint32_t host_bytes,
                             uint32_t** set);
/* Releases the rule's previous links and enters its host names (from its list buffer) into the
 * name cache and into set, which the rule takes over. */
void VxdDns_LinkRule(struct VxdRule* rule, uint32_t* set);
void VxdDns_UnlinkRule(struct VxdRule* rule);
/* The host test of a rule; 1 when it holds (always for rules without host names). */
int VxdDns_MatchHosts(struct VxdAdapter* adapter, struct VxdRule* rule, struct VxdParse* p);
/* An inbound UDP datagram from port 53: its answers feed the caches, and TTLs above the name
 * lifetime are lowered in the frame (the frame is then marked edited with new checksums). */
void VxdDns_InboundAnswer(struct VxdAdapter* adapter, struct VxdParse* p);
