#pragma once
/* The content half of the packet filter engine's interface: the host-name and address caches fed
 * by DNS answers, and the global tables of the content tests. Same calling rules as vxd.h: the
 * host calls these on its dispatcher thread, one call at a time, between DEVICE_INIT and
 * SYSTEM_EXIT. Multi-byte fields of the records are little-endian, addresses host-order. */

#include <stdint.h>

#include "protocol/engine/vxd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* DNS record set (1799 bytes): u32 cursor; u8 name count (at most 8); u16 address count (at most
 * 128); 8 names of 64 bytes; 8 alias names of 64 bytes (the canonical name of name i, or empty);
 * 128 entries of {u32 address, u16 name index}. */
#define VXD_DNS_SET_SIZE 1799u
#define VXD_DNS_SET_CURSOR 0u
#define VXD_DNS_SET_NAME_COUNT 4u
#define VXD_DNS_SET_ADDRESS_COUNT 5u
#define VXD_DNS_SET_NAMES 7u
#define VXD_DNS_SET_ALIASES 519u
#define VXD_DNS_SET_ADDRESSES 1031u
#define VXD_DNS_NAMES_MAX 8u
#define VXD_DNS_ADDRESSES_MAX 128u
#define VXD_DNS_NAME_BYTES 64u

/* Cache export record (134 bytes): u32 address; char[64] name; char[64] alias name (empty when
 * none); u8 rule references of the name (255 for 255 or more); u8 address count of the name. */
#define VXD_DNS_EXPORT_SIZE 134u

/* Stores a record set that the service resolved (names some rule cares about take the addresses).
 * Returns VXD_OK, or VXD_ERR_BAD_TABLE when length is not VXD_DNS_SET_SIZE or a count is out of
 * range; the caches are then unchanged. */
uint32_t VxdDns_AddRecords(const uint8_t* set, uint32_t length);
/* From the set's cursor, copies up to 8 cached names without an address into the set's names and
 * sets the name count and the cursor (the next slot, 0 at the end). Returns VXD_OK, or
 * VXD_ERR_BAD_TABLE for a short buffer. */
uint32_t VxdDns_ListPending(uint8_t* set, uint32_t length);
/* Writes one export record per cached address while they fit; returns the bytes written. */
uint32_t VxdDns_ExportCache(uint8_t* out, uint32_t size);
/* Empties both caches: every address, and every name no rule names (the rules' names stay). */
void VxdDns_Clear(void);
/* Number of cached addresses. */
uint32_t VxdDns_AddressCount(void);
/* Lifetime of cached names in hours (DNS answers passing with a longer TTL are lowered to it). */
void VxdDns_SetLifetime(uint32_t hours);
uint32_t VxdDns_Lifetime(void);

/* The content tests' global tables. Records: u16 count, the names in fixed fields, then a u8
 * length per name; skip-extension and attachment tables have 64 names of 16 bytes (1090 bytes),
 * the MIME-type table 256 names of 64 bytes (16642 bytes). */
#define VXD_TABLE_SKIP_EXTENSIONS 0u
#define VXD_TABLE_MIME_TYPES 1u
#define VXD_TABLE_ATTACHMENTS 2u
#define VXD_NAME_TABLE_SIZE 1090u
#define VXD_TYPE_TABLE_SIZE 16642u
/* Copies a table out; returns its size, 0 for an unknown table or a short buffer. */
uint32_t VxdContent_GetTable(uint32_t table, uint8_t* out, uint32_t size);
/* Replaces a table whole. VXD_ERR_BAD_TABLE (table unchanged) for an unknown table, a size other
 * than the table's, a count above its room or a name length that does not fit its field. */
uint32_t VxdContent_SetTable(uint32_t table, const uint8_t* in, uint32_t size);

/* Whether rules added from now on in substring mode get the automaton over their phrases' first
 * words (1, the default) or have every phrase tried at every word (0), for the tests and the
 * benchmark that compare the two. Call while no rule is being added. */
void VxdContent_SetSubstringAutomaton(int enabled);
/* Whether word-mode rules added from now on get the word scanner (1, the default), which reads a
 * frame's bytes once to tell that none of their phrases is there, or have every frame cut into
 * words and the words looked up (0), for the tests and the benchmark that compare the two. Call
 * while no rule is being added. */
void VxdContent_SetWordScanner(int enabled);

#ifdef __cplusplus
}
#endif
