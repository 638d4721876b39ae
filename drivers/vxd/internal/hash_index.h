#pragma once
/* Open-addressing index over fixed-size keys, with the last-of-chain mark that bounds every
 * search. The caller computes a key's two hashes; the index probes from the first in steps of the
 * second. Keys whose two hashes are equal form one chain along that probe sequence, and the mark
 * sits on the chain's last occupied slot, so a search for an absent key stops there instead of
 * probing the whole table.
 *
 * Slot descriptors are 9 bytes: u32 first hash, u32 step, u8 flags (little-endian), all in one
 * allocation with the keys. Every operation takes the index's own mutex; callers may hold their
 * table mutex around it (table mutex first). Engine-internal, not included outside drivers/vxd. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VXD_INDEX_OCCUPIED 0x01u
#define VXD_INDEX_LAST 0x02u /* last occupied slot of its hash pair's chain */
#define VXD_INDEX_USED 0x80u /* ever used; a never-used slot ends every search */

#define VXD_INDEX_FOUND 0u
#define VXD_INDEX_FULL 2u
#define VXD_INDEX_NO_PLACE 4u /* all slots probed without an answer */
#define VXD_INDEX_ABSENT 5u

typedef struct VxdHashIndex VxdHashIndex;

/* The largest table size the engine's settings give (65521 rounded up by 30 plus 31). */
#define VXD_INDEX_MAX_CAPACITY 65551u

/* An empty index of capacity slots (2..VXD_INDEX_MAX_CAPACITY) for keys of key_size bytes (1..64);
 * NULL when the arguments are out of range or memory or the mutex is not available. */
VxdHashIndex* VxdHashIndex_Create(uint32_t capacity, uint32_t key_size);
void VxdHashIndex_Destroy(VxdHashIndex* index);
uint32_t VxdHashIndex_Capacity(const VxdHashIndex* index);

/* The probe step for a second hash: never 0 and sharing no factor with the capacity, so that
 * capacity probes visit every slot. */
uint32_t VxdHashIndex_Step(const VxdHashIndex* index, uint32_t second);

/* Looks key up. Returns VXD_INDEX_FOUND and writes its slot, or VXD_INDEX_ABSENT (a never-used
 * slot, or the chain's marked last slot holding another key, was reached, or the search went as
 * far along the probe sequence as any add ever had to go) or VXD_INDEX_NO_PLACE (every slot
 * probed). The first hash is taken modulo the capacity. */
uint32_t VxdHashIndex_Find(VxdHashIndex* index, const uint8_t* key, uint32_t first, uint32_t second,
                           uint32_t* slot);
/* Stores key (which must be absent) in the first slot of its probe sequence that is not
 * occupied and keeps the chain's mark on its last slot. Returns VXD_INDEX_FOUND and writes the
 * slot, or VXD_INDEX_FULL with the index unchanged. */
uint32_t VxdHashIndex_Add(VxdHashIndex* index, const uint8_t* key, uint32_t first, uint32_t second,
                          uint32_t* slot);
/* Removes key; when its slot held the mark, the nearest earlier occupied slot of the chain takes
 * it. Returns 1 when removed, 0 when absent. */
int VxdHashIndex_Remove(VxdHashIndex* index, const uint8_t* key, uint32_t first, uint32_t second);

/* For tests and statistics: a slot's flags, and the probes made by all finds and all adds. */
uint8_t VxdHashIndex_Flags(const VxdHashIndex* index, uint32_t slot);
uint64_t VxdHashIndex_FindProbes(const VxdHashIndex* index);
uint64_t VxdHashIndex_AddProbes(const VxdHashIndex* index);

#ifdef __cplusplus
}
#endif
