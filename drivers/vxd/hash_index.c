/* Open-addressing index with last-of-chain marks. Invariant: for every pair of hashes, exactly
 * the last occupied slot of that pair along its probe sequence carries VXD_INDEX_LAST. */
#include "internal/hash_index.h"

#include <string.h>

#include "internal/engine.h"

/* A descriptor packs two 32-bit values and a flag byte without padding, so the values can be
   unaligned and are accessed through Vxd_Le32 and Vxd_PutLe32. */
#define DESCRIPTOR_BYTES 9u
#define MAX_KEY_BYTES 64u

/* Heads a single heap block, with the key array and then the descriptors behind it. Capacity and
   key size stay fixed after creation and are read without the mutex; slots, reach and probe
   counters change only while it is held. */
struct VxdHashIndex {
    VxdMutex* mutex;
    uint32_t capacity;
    uint32_t key_size;
    uint64_t add_probes;
    uint64_t find_probes;
    uint32_t reach;       /* probes the furthest add needed: no key lies further along its
                             probe sequence, so no search goes past it */
    uint8_t* keys;        /* capacity x key_size */
    uint8_t* descriptors; /* capacity x 9: first hash, step, flags */
};

static uint32_t First(const VxdHashIndex* x, uint32_t slot) {
    return Vxd_Le32(x->descriptors + (size_t)slot * DESCRIPTOR_BYTES);
}
static uint32_t Second(const VxdHashIndex* x, uint32_t slot) {
    return Vxd_Le32(x->descriptors + (size_t)slot * DESCRIPTOR_BYTES + 4u);
}
static uint8_t* FlagsAt(const VxdHashIndex* x, uint32_t slot) {
    return x->descriptors + (size_t)slot * DESCRIPTOR_BYTES + 8u;
}
static const uint8_t* KeyAt(const VxdHashIndex* x, uint32_t slot) {
    return x->keys + (size_t)slot * x->key_size;
}

/* An occupied slot of the chain of (first, step). */
static int InChain(const VxdHashIndex* x, uint32_t slot, uint32_t first, uint32_t step) {
    return (*FlagsAt(x, slot) & VXD_INDEX_OCCUPIED) && First(x, slot) == first &&
           Second(x, slot) == step;
}

static uint32_t Next(const VxdHashIndex* x, uint32_t slot, uint32_t step) {
    return (uint32_t)(((uint64_t)slot + step) % x->capacity);
}
static uint32_t Previous(const VxdHashIndex* x, uint32_t slot, uint32_t step) {
    /* Adding the capacity first keeps the difference from going below zero: at capacity 16 and
       step 5, slot 3 goes back to (3 + 16 - 5) % 16 = 14. */
    return (uint32_t)(((uint64_t)slot + x->capacity - step) % x->capacity);
}

static uint32_t Gcd(uint32_t a, uint32_t b) {
    while (b != 0) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

VxdHashIndex* VxdHashIndex_Create(uint32_t capacity, uint32_t key_size) {
    size_t bytes;
    uint8_t* block;
    VxdHashIndex* x;
    if (capacity < 2u || capacity > VXD_INDEX_MAX_CAPACITY || key_size == 0 ||
        key_size > MAX_KEY_BYTES) {
        return NULL;
    }
    bytes = sizeof(VxdHashIndex) + (size_t)capacity * (key_size + DESCRIPTOR_BYTES);
    block = (uint8_t*)VxdHeap_Alloc(bytes);
    if (block == NULL) return NULL;
    /* Zeroed flags mean never used and a zero reach means nothing was added, so a search of a new
       index ends before its first probe. */
    memset(block, 0, bytes);
    x = (VxdHashIndex*)(void*)block;
    x->mutex = VxdMutex_Create();
    if (x->mutex == NULL) {
        VxdHeap_Free(block);
        return NULL;
    }
    x->capacity = capacity;
    x->key_size = key_size;
    x->keys = block + sizeof(VxdHashIndex);
    x->descriptors = x->keys + (size_t)capacity * key_size;
    return x;
}

void VxdHashIndex_Destroy(VxdHashIndex* x) {
    if (x == NULL) return;
    VxdMutex_Destroy(x->mutex);
    VxdHeap_Free(x);
}

uint32_t VxdHashIndex_Capacity(const VxdHashIndex* x) { return x->capacity; }

/* Turns the second hash into a step coprime to the capacity, so that a probe sequence visits every
   slot once before it repeats. At capacity 12 a second hash of 2 gives 5, since 2, 3 and 4 each
   share a factor with 12. Different hashes can give the same step, and chains are told apart by
   the step, not the hash. */
uint32_t VxdHashIndex_Step(const VxdHashIndex* x, uint32_t second) {
    const uint32_t n = x->capacity;
    uint32_t step = second % n;
    if (step == 0) step = 1;
    while (Gcd(step, n) != 1u) step = step + 1u < n ? step + 1u : 1u;
    return step;
}

/* The search of Find without the mutex. */
static uint32_t Search(VxdHashIndex* x, const uint8_t* key, uint32_t first, uint32_t step,
                       uint32_t* slot) {
    uint32_t position = first;
    uint32_t probes;
    for (probes = 0; probes < x->capacity; ++probes) {
        const uint8_t flags = *FlagsAt(x, position);
        if (probes >= x->reach) return VXD_INDEX_ABSENT;
        ++x->find_probes;
        /* An add of this pair would have taken a never-used slot, so the chain cannot lie beyond
           it. A slot emptied by a removal keeps VXD_INDEX_USED and is passed over. */
        if (!(flags & VXD_INDEX_USED)) return VXD_INDEX_ABSENT;
        if (InChain(x, position, first, step)) {
            if (memcmp(KeyAt(x, position), key, x->key_size) == 0) {
                *slot = position;
                return VXD_INDEX_FOUND;
            }
            if (flags & VXD_INDEX_LAST) return VXD_INDEX_ABSENT;
        }
        position = Next(x, position, step);
    }
    /* Reached only when the reach equals the capacity and every slot was probed without meeting
       the key, a never-used slot or the chain's mark. */
    return VXD_INDEX_NO_PLACE;
}

uint32_t VxdHashIndex_Find(VxdHashIndex* x, const uint8_t* key, uint32_t first, uint32_t second,
                           uint32_t* slot) {
    uint32_t found = 0;
    uint32_t result;
    VxdMutex_Enter(x->mutex);
    result = Search(x, key, first % x->capacity, VxdHashIndex_Step(x, second), &found);
    VxdMutex_Leave(x->mutex);
    if (result == VXD_INDEX_FOUND) *slot = found;
    return result;
}

/* Places the key in the first unoccupied slot of its probe sequence. Keys are not compared here,
   so adding one that is already present takes a second slot; uniqueness is up to the caller. With
   every slot occupied, nothing but the probe counter changes. */
uint32_t VxdHashIndex_Add(VxdHashIndex* x, const uint8_t* key, uint32_t first, uint32_t second,
                          uint32_t* slot) {
    const uint32_t step = VxdHashIndex_Step(x, second);
    uint32_t position;
    uint32_t free_slot = x->capacity; /* none yet */
    uint32_t free_probes = 0;         /* probes up to and including the free slot */
    uint32_t marked_before = x->capacity;
    int earlier = 0;
    int later = 0;
    uint32_t probes;
    first %= x->capacity;
    position = first;
    VxdMutex_Enter(x->mutex);
    /* Up to the free slot: which earlier slot of the chain holds the mark. Past it: whether the
     * chain goes on (it cannot go on past a never-used slot, which no add ever skipped). */
    for (probes = 0; probes < x->capacity && !later; ++probes) {
        const uint8_t flags = *FlagsAt(x, position);
        ++x->add_probes;
        if (free_slot == x->capacity) {
            if (!(flags & VXD_INDEX_OCCUPIED)) {
                free_slot = position;
                free_probes = probes + 1u;
                /* An earlier slot without the mark means the mark, and so the chain, goes on. */
                later = earlier && marked_before == x->capacity;
                /* Either case settles the mark: the chain cannot continue past a never-used slot,
                   and a mark already met was its end. Otherwise the slot is a removed one and,
                   unless later is set, the loop goes on looking for the rest of the chain. */
                if (!(flags & VXD_INDEX_USED) || marked_before != x->capacity) break;
            } else if (InChain(x, position, first, step)) {
                earlier = 1;
                if (flags & VXD_INDEX_LAST) marked_before = position;
            }
        } else {
            if (!(flags & VXD_INDEX_USED) || probes >= x->reach) break;
            later = InChain(x, position, first, step);
        }
        position = Next(x, position, step);
    }
    if (free_slot == x->capacity) {
        VxdMutex_Leave(x->mutex);
        return VXD_INDEX_FULL;
    }
    memcpy(x->keys + (size_t)free_slot * x->key_size, key, x->key_size);
    Vxd_PutLe32(x->descriptors + (size_t)free_slot * DESCRIPTOR_BYTES, first);
    Vxd_PutLe32(x->descriptors + (size_t)free_slot * DESCRIPTOR_BYTES + 4u, step);
    *FlagsAt(x, free_slot) = VXD_INDEX_USED | VXD_INDEX_OCCUPIED;
    /* Never lowered, not even by a removal, so it is an upper bound on how far a present key lies. */
    if (free_probes > x->reach) x->reach = free_probes;
    /* The new slot lies behind the marked one and takes the mark over. If no mark was met, it is
       marked only when no chain slot follows: with slot 3 freed and slot 13 still in the chain, a
       key put into 3 stays unmarked. */
    if (marked_before != x->capacity) {
        *FlagsAt(x, marked_before) &= (uint8_t)~VXD_INDEX_LAST;
        *FlagsAt(x, free_slot) |= VXD_INDEX_LAST;
    } else if (!later) {
        *FlagsAt(x, free_slot) |= VXD_INDEX_LAST;
    }
    VxdMutex_Leave(x->mutex);
    *slot = free_slot;
    return VXD_INDEX_FOUND;
}

/* Empties the key's slot but leaves it flagged as used, because searches of other chains that pass
   over it would otherwise stop there and miss their later keys. Returns 0 when the key is absent. */
int VxdHashIndex_Remove(VxdHashIndex* x, const uint8_t* key, uint32_t first, uint32_t second) {
    const uint32_t step = VxdHashIndex_Step(x, second);
    const uint32_t start = first % x->capacity;
    uint32_t slot = 0;
    uint32_t probes;
    VxdMutex_Enter(x->mutex);
    if (Search(x, key, start, step, &slot) != VXD_INDEX_FOUND) {
        VxdMutex_Leave(x->mutex);
        return 0;
    }
    /* The chain of an unmarked slot ends further on, so only removing the marked slot calls for a
       new end. */
    if (*FlagsAt(x, slot) & VXD_INDEX_LAST) {
        /* Backwards along the probe sequence, at most to its start. */
        uint32_t position = slot;
        /* Slots of other chains are passed over. If the marked key sits at the start, the loop
           does not run: the chain is now empty and has no mark. */
        for (probes = 0; position != start && probes < x->capacity; ++probes) {
            position = Previous(x, position, step);
            if (InChain(x, position, start, step)) {
                *FlagsAt(x, position) |= VXD_INDEX_LAST;
                break;
            }
        }
    }
    *FlagsAt(x, slot) = VXD_INDEX_USED;
    VxdMutex_Leave(x->mutex);
    return 1;
}

/* Reads without the mutex; a slot past the end gives 0, the same as a never-used one. */
uint8_t VxdHashIndex_Flags(const VxdHashIndex* x, uint32_t slot) {
    return slot < x->capacity ? *FlagsAt(x, slot) : 0;
}
uint64_t VxdHashIndex_FindProbes(const VxdHashIndex* x) { return x->find_probes; }
uint64_t VxdHashIndex_AddProbes(const VxdHashIndex* x) { return x->add_probes; }
