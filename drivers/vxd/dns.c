/* Host-name and address caches: the names rules ask for, the addresses DNS answers gave them,
 * the host test of a rule, and the DNS answers that pass on the wire (whose lifetimes are
 * lowered to the engine's name lifetime). */
#include "internal/dns.h"

#include <stdio.h>
#include <stdlib.h>

#include "internal/engine.h"
#include "internal/hash_index.h"
#include "vxd_content.h"

#define NAME_BYTES VXD_DNS_NAME_BYTES /* a name of at most 63 characters and its terminator */
#define DEFAULT_NAMES 16411u
#define DEFAULT_ADDRESSES 24601u
#define MAX_SLOTS VXD_INDEX_MAX_CAPACITY
#define NO_SLOT (-1)
#define NO_HOUR 255u

#define PROTO_TCP 6u

/* DNS parse limits. A compression pointer may only point backwards, at most 16 of them in one
 * name, and a name is at most 255 bytes on the wire (RFC 1035); a message's records are bounded
 * by its payload, and the counts by these limits besides. */
#define DNS_HEADER 12u
#define DNS_MAX_HOPS 16u
#define DNS_MAX_NAME 255u
#define DNS_MAX_QUESTIONS 16u
#define DNS_MAX_ANSWERS 64u
#define DNS_TYPE_A 1u
#define DNS_TYPE_CNAME 5u
#define DNS_CLASS_IN 1u

typedef struct NameInfo {
    uint32_t references;   /* rules that name it */
    uint8_t address_count; /* addresses on its list */
    uint8_t hour;          /* hour of the last resolution, NO_HOUR for none */
    uint8_t aliased;       /* another name took it as its alias since it was added */
    int32_t alias;         /* the name it is an alias of, itself, or NO_SLOT */
    int32_t first_address; /* head of its address list */
} NameInfo;

typedef struct Caches {
    VxdHashIndex* names;
    VxdHashIndex* addresses;
    uint32_t name_capacity, address_capacity;
    uint32_t address_live;
    NameInfo* info;
    char (*text)[NAME_BYTES]; /* each name's text, for export and parent-domain moves */
    int32_t* owner;           /* per address slot: its name */
    int32_t* next;            /* per address slot: next address of the same name */
    uint32_t* address_value;  /* per address slot: the address */
} Caches;

static Caches s_caches;

/* The length of a text of at most limit bytes that need not be terminated. */
static uint32_t BoundedLength(const char* text, uint32_t limit) {
    uint32_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    return n;
}

/* ------------------------------------------------------------------ hashes */
/* The key's 32-bit little-endian words, then its remaining 0..3 bytes one at a time. */
static void NameHashes(const char* name, uint32_t length, uint32_t n, uint32_t* first,
                       uint32_t* second) {
    const uint8_t* key = (const uint8_t*)name;
    uint32_t c = 0;
    uint32_t h = 31415u;
    uint32_t d = 0;
    uint32_t i = 0;
    while (i < length) {
        uint32_t v;
        if (length - i >= 4u) {
            v = Vxd_Le32(key + i);
            i += 4u;
        } else {
            v = key[i];
            i += 1u;
        }
        c = (h * c + v) % n;
        h = (h * 27183u) % (n - 1u);
        d = (d * 127u + v) % n;
    }
    *first = c % n;
    *second = (d == 0 ? 17u : d) % n;
}

static void AddressHashes(uint32_t address, uint32_t n, uint32_t* first, uint32_t* second) {
    const uint32_t w0 = address & 0xFFFFu;
    const uint32_t w1 = address >> 16;
    const uint32_t s = (w0 % n) * 127u + w1;
    *first = ((w0 % n) * (853953945u % (n - 1u)) + w1) % n;
    *second = (s % n == 0 ? 17u : s % n) % n;
}

/* ------------------------------------------------------------------ name cache */
/* The key form of a name: lower case, zero-padded; 0 when it is empty or too long. */
static uint32_t NameKey(const char* name, uint32_t length, char key[NAME_BYTES]) {
    uint32_t i;
    if (length == 0 || length >= NAME_BYTES) return 0;
    memset(key, 0, NAME_BYTES);
    for (i = 0; i < length; ++i) {
        const char ch = name[i];
        key[i] = (char)Vxd_LowerAscii((uint8_t)ch);
    }
    return length;
}

static int FindName(const char* name, uint32_t length, uint32_t* slot) {
    char key[NAME_BYTES];
    uint32_t first;
    uint32_t second;
    if (s_caches.names == NULL || NameKey(name, length, key) == 0) return 0;
    NameHashes(key, length, s_caches.name_capacity, &first, &second);
    return VxdHashIndex_Find(s_caches.names, (const uint8_t*)key, first, second, slot) ==
           VXD_INDEX_FOUND;
}

/* Finds or adds a name; a new name has no rules, no addresses and itself as its alias. */
static int FindOrAddName(const char* name, uint32_t length, uint32_t* slot) {
    char key[NAME_BYTES];
    uint32_t first;
    uint32_t second;
    NameInfo* info;
    if (FindName(name, length, slot)) return 1;
    if (s_caches.names == NULL || NameKey(name, length, key) == 0) return 0;
    NameHashes(key, length, s_caches.name_capacity, &first, &second);
    if (VxdHashIndex_Add(s_caches.names, (const uint8_t*)key, first, second, slot) !=
        VXD_INDEX_FOUND) {
        return 0;
    }
    memcpy(s_caches.text[*slot], key, NAME_BYTES);
    info = &s_caches.info[*slot];
    info->references = 0;
    info->address_count = 0;
    info->hour = NO_HOUR;
    info->aliased = 0;
    info->alias = (int32_t)*slot;
    info->first_address = NO_SLOT;
    return 1;
}

static uint32_t NameLength(uint32_t slot) {
    return BoundedLength(s_caches.text[slot], NAME_BYTES - 1u);
}

static void RemoveAddressSlot(uint32_t slot) {
    uint32_t first;
    uint32_t second;
    uint8_t key[4];
    const uint32_t address = s_caches.address_value[slot];
    Vxd_PutLe32(key, address);
    AddressHashes(address, s_caches.address_capacity, &first, &second);
    if (VxdHashIndex_Remove(s_caches.addresses, key, first, second)) --s_caches.address_live;
    s_caches.owner[slot] = NO_SLOT;
    s_caches.next[slot] = NO_SLOT;
}

/* Takes one address off its name's list (the list is short: at most 255 entries). */
static void UnlinkAddress(uint32_t slot) {
    const int32_t owner = s_caches.owner[slot];
    if (owner >= 0) {
        NameInfo* info = &s_caches.info[owner];
        int32_t* link = &info->first_address;
        uint32_t guard;
        for (guard = 0; *link != NO_SLOT && guard < s_caches.address_capacity; ++guard) {
            if (*link == (int32_t)slot) {
                *link = s_caches.next[slot];
                if (info->address_count > 0) --info->address_count;
                break;
            }
            link = &s_caches.next[*link];
        }
    }
    RemoveAddressSlot(slot);
}

static void DropAddresses(uint32_t name_slot) {
    NameInfo* info = &s_caches.info[name_slot];
    uint32_t guard;
    for (guard = 0; info->first_address != NO_SLOT && guard < s_caches.address_capacity; ++guard) {
        const uint32_t slot = (uint32_t)info->first_address;
        info->first_address = s_caches.next[slot];
        RemoveAddressSlot(slot);
    }
    info->address_count = 0;
}

static void DeleteName(uint32_t slot) {
    char key[NAME_BYTES];
    uint32_t first;
    uint32_t second;
    const uint32_t length = NameLength(slot);
    uint32_t i;
    DropAddresses(slot);
    memcpy(key, s_caches.text[slot], NAME_BYTES);
    NameHashes(key, length, s_caches.name_capacity, &first, &second);
    (void)VxdHashIndex_Remove(s_caches.names, (const uint8_t*)key, first, second);
    /* Names that were aliases of it stand alone again. Only a name an answer made an alias is
     * looked for in the whole table: a reload drops tens of thousands of names at once. */
    for (i = 0; s_caches.info[slot].aliased && i < s_caches.name_capacity; ++i) {
        if (s_caches.info[i].alias == (int32_t)slot) s_caches.info[i].alias = (int32_t)i;
    }
    s_caches.info[slot].aliased = 0;
    s_caches.info[slot].alias = NO_SLOT;
    memset(s_caches.text[slot], 0, NAME_BYTES);
}

/* ------------------------------------------------------------------ address cache */
static int FindAddress(uint32_t address, uint32_t* slot) {
    uint8_t key[4];
    uint32_t first;
    uint32_t second;
    if (s_caches.addresses == NULL) return 0;
    Vxd_PutLe32(key, address);
    AddressHashes(address, s_caches.address_capacity, &first, &second);
    return VxdHashIndex_Find(s_caches.addresses, key, first, second, slot) == VXD_INDEX_FOUND;
}

static int AddAddress(uint32_t address, uint32_t* slot) {
    uint8_t key[4];
    uint32_t first;
    uint32_t second;
    Vxd_PutLe32(key, address);
    AddressHashes(address, s_caches.address_capacity, &first, &second);
    if (VxdHashIndex_Add(s_caches.addresses, key, first, second, slot) != VXD_INDEX_FOUND) {
        return 0;
    }
    ++s_caches.address_live;
    s_caches.address_value[*slot] = address;
    s_caches.owner[*slot] = NO_SLOT;
    s_caches.next[*slot] = NO_SLOT;
    return 1;
}

/* Names whose last resolution lies more than the lifetime back lose their addresses; when none
 * did (or the lifetime is a day or more), every address goes. Returns the names expired. */
static uint32_t ExpireHostNames(void) {
    const uint32_t lifetime = g_vxd.name_lifetime_hours;
    uint32_t expired = 0;
    uint32_t i;
    if (lifetime <= 24u) {
        for (i = 0; i < s_caches.name_capacity; ++i) {
            NameInfo* info = &s_caches.info[i];
            uint32_t age;
            if (!(VxdHashIndex_Flags(s_caches.names, i) & VXD_INDEX_OCCUPIED) ||
                info->hour == NO_HOUR) {
                continue;
            }
            age = (g_vxd.hour + 24u - info->hour) % 24u;
            if (age > lifetime) {
                DropAddresses(i);
                info->hour = NO_HOUR;
                ++expired;
            }
        }
    }
    if (expired == 0) {
        for (i = 0; i < s_caches.name_capacity; ++i) {
            if (VxdHashIndex_Flags(s_caches.names, i) & VXD_INDEX_OCCUPIED) DropAddresses(i);
        }
    }
    return expired;
}

/* ------------------------------------------------------------------ lifetime */
int VxdDns_Create(uint32_t* name_slots, uint32_t* address_slots) {
    uint32_t names = *name_slots > MAX_SLOTS ? MAX_SLOTS : *name_slots;
    uint32_t addresses = *address_slots > MAX_SLOTS ? MAX_SLOTS : *address_slots;
    memset(&s_caches, 0, sizeof s_caches);
    s_caches.names = VxdHashIndex_Create(names, NAME_BYTES);
    if (s_caches.names == NULL) {
        names = DEFAULT_NAMES;
        s_caches.names = VxdHashIndex_Create(names, NAME_BYTES);
    }
    s_caches.addresses = VxdHashIndex_Create(addresses, 4u);
    if (s_caches.addresses == NULL) {
        addresses = DEFAULT_ADDRESSES;
        s_caches.addresses = VxdHashIndex_Create(addresses, 4u);
    }
    s_caches.name_capacity = names;
    s_caches.address_capacity = addresses;
    s_caches.info = (NameInfo*)VxdHeap_Alloc(sizeof(NameInfo) * names);
    s_caches.text = (char(*)[NAME_BYTES])VxdHeap_Alloc((size_t)NAME_BYTES * names);
    s_caches.owner = (int32_t*)VxdHeap_Alloc(sizeof(int32_t) * addresses);
    s_caches.next = (int32_t*)VxdHeap_Alloc(sizeof(int32_t) * addresses);
    s_caches.address_value = (uint32_t*)VxdHeap_Alloc(sizeof(uint32_t) * addresses);
    if (s_caches.names == NULL || s_caches.addresses == NULL || s_caches.info == NULL ||
        s_caches.text == NULL || s_caches.owner == NULL || s_caches.next == NULL ||
        s_caches.address_value == NULL) {
        VxdDns_Destroy();
        return -1;
    }
    memset(s_caches.info, 0, sizeof(NameInfo) * names);
    memset(s_caches.text, 0, (size_t)NAME_BYTES * names);
    memset(s_caches.owner, 0xFF, sizeof(int32_t) * addresses);
    memset(s_caches.next, 0xFF, sizeof(int32_t) * addresses);
    memset(s_caches.address_value, 0, sizeof(uint32_t) * addresses);
    *name_slots = names;
    *address_slots = addresses;
    return 0;
}

void VxdDns_Destroy(void) {
    VxdHashIndex_Destroy(s_caches.names);
    VxdHashIndex_Destroy(s_caches.addresses);
    VxdHeap_Free(s_caches.info);
    VxdHeap_Free(s_caches.text);
    VxdHeap_Free(s_caches.owner);
    VxdHeap_Free(s_caches.next);
    VxdHeap_Free(s_caches.address_value);
    memset(&s_caches, 0, sizeof s_caches);
}

/* Every address goes, and every name no rule names; the names of rules stay, without addresses
 * and aliases. */
void VxdDns_Clear(void) {
    uint32_t i;
    if (s_caches.names == NULL) return;
    for (i = 0; i < s_caches.name_capacity; ++i) {
        NameInfo* info = &s_caches.info[i];
        if (!(VxdHashIndex_Flags(s_caches.names, i) & VXD_INDEX_OCCUPIED)) continue;
        DropAddresses(i);
        info->hour = NO_HOUR;
        info->alias = (int32_t)i;
        info->aliased = 0;
        if (info->references == 0) {
            char key[NAME_BYTES];
            uint32_t first;
            uint32_t second;
            memcpy(key, s_caches.text[i], NAME_BYTES);
            NameHashes(key, NameLength(i), s_caches.name_capacity, &first, &second);
            (void)VxdHashIndex_Remove(s_caches.names, (const uint8_t*)key, first, second);
            info->alias = NO_SLOT;
            memset(s_caches.text[i], 0, NAME_BYTES);
        }
    }
    for (i = 0; i < s_caches.address_capacity; ++i) {
        if (VxdHashIndex_Flags(s_caches.addresses, i) & VXD_INDEX_OCCUPIED) RemoveAddressSlot(i);
    }
}

uint32_t VxdDns_AddressCount(void) { return s_caches.address_live; }

void VxdDns_SetLifetime(uint32_t hours) { g_vxd.name_lifetime_hours = hours; }
uint32_t VxdDns_Lifetime(void) { return g_vxd.name_lifetime_hours; }

/* ------------------------------------------------------------------ rule links */
static int InRuleSet(const VxdRule* rule, uint32_t slot) {
    uint32_t low = 0;
    uint32_t high = rule->host_set_count;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2u;
        if (rule->host_set[middle] == slot) return 1;
        if (rule->host_set[middle] < slot) {
            low = middle + 1u;
        } else {
            high = middle;
        }
    }
    return 0;
}

/* Inserts a slot into the rule's sorted set; 0 when it is there already or the set is full. */
static int AddToRuleSet(VxdRule* rule, uint32_t slot) {
    uint32_t at = 0;
    if (rule->host_set_count >= rule->host_set_capacity || InRuleSet(rule, slot)) return 0;
    while (at < rule->host_set_count && rule->host_set[at] < slot) ++at;
    memmove(&rule->host_set[at + 1u], &rule->host_set[at],
            sizeof(uint32_t) * (rule->host_set_count - at));
    rule->host_set[at] = slot;
    ++rule->host_set_count;
    return 1;
}

void VxdDns_UnlinkRule(VxdRule* rule) {
    uint32_t i;
    for (i = 0; s_caches.names != NULL && i < rule->host_set_count; ++i) {
        const uint32_t slot = rule->host_set[i];
        NameInfo* info = &s_caches.info[slot];
        if (!(VxdHashIndex_Flags(s_caches.names, slot) & VXD_INDEX_OCCUPIED)) continue;
        if (info->references > 0) --info->references;
        if (info->references == 0) DeleteName(slot);
    }
    VxdHeap_Free(rule->host_set);
    rule->host_set = NULL;
    rule->host_set_count = rule->host_set_capacity = 0;
}

/* Host names: u16 length (with the terminator), then the text; a length beyond the list ends it. */
static uint32_t CountNames(const uint8_t* list, uint32_t bytes) {
    uint32_t names = 0;
    uint32_t at = 0;
    while (bytes - at >= 2u) {
        const uint32_t length = Vxd_Le16(list + at);
        if (length > bytes - at - 2u) break;
        at += 2u + length;
        ++names;
    }
    return names;
}

/* Room for each name and for the aliases DNS answers add to them. */
static uint32_t SetCapacity(uint32_t names) {
    const uint32_t capacity = names * 2u + 4u;
    return capacity > 0xFFFFu ? 0xFFFFu : capacity;
}

uint32_t VxdDns_PrepareLinks(const uint8_t* variable, uint32_t variable_bytes, uint32_t host_bytes,
                             uint32_t** set) {
    const uint32_t bytes = host_bytes < variable_bytes ? host_bytes : variable_bytes;
    const uint32_t names = variable != NULL ? CountNames(variable, bytes) : 0u;
    *set = NULL;
    if (names == 0) return VXD_OK;
    *set = (uint32_t*)VxdHeap_Alloc(sizeof(uint32_t) * SetCapacity(names));
    return *set != NULL ? VXD_OK : VXD_ERR_NO_LIST_MEMORY;
}

static int CompareSlots(const void* a, const void* b) {
    const uint32_t x = *(const uint32_t*)a;
    const uint32_t y = *(const uint32_t*)b;
    return x < y ? -1 : x > y;
}

/* Sorts the rule's set and drops repeated slots. */
static void SortRuleSet(VxdRule* rule) {
    uint32_t kept = 0;
    uint32_t i;
    qsort(rule->host_set, rule->host_set_count, sizeof(uint32_t), CompareSlots);
    for (i = 0; i < rule->host_set_count; ++i) {
        if (kept == 0 || rule->host_set[kept - 1u] != rule->host_set[i]) {
            rule->host_set[kept++] = rule->host_set[i];
        }
    }
    rule->host_set_count = (uint16_t)kept;
}

/* The set holds the first distinct names of the list, as many as it has room for. They are
 * gathered unsorted and sorted once; only a set more than half full after a sort (a list of over
 * 32,000 names) takes the rest one sorted insert at a time. */
void VxdDns_LinkRule(VxdRule* rule, uint32_t* set) {
    const uint8_t* list = rule->lists;
    const uint32_t bytes = rule->lists != NULL ? rule->host_bytes : 0u;
    uint32_t at = 0;
    int sorted = 0;
    uint32_t i;
    VxdDns_UnlinkRule(rule);
    if (set == NULL) return;
    rule->host_set = set;
    rule->host_set_capacity = (uint16_t)SetCapacity(CountNames(list, bytes));
    rule->host_set_count = 0;
    while (bytes - at >= 2u) {
        const uint32_t length = Vxd_Le16(list + at);
        uint32_t text_length;
        uint32_t slot;
        if (length > bytes - at - 2u) break;
        text_length = BoundedLength((const char*)list + at + 2u, length);
        at += 2u + length;
        if (!FindOrAddName((const char*)list + at - length, text_length, &slot)) continue;
        if (sorted) {
            (void)AddToRuleSet(rule, slot);
            continue;
        }
        if (rule->host_set_count >= rule->host_set_capacity) {
            SortRuleSet(rule);
            sorted = rule->host_set_count > rule->host_set_capacity / 2u;
            if (sorted) {
                (void)AddToRuleSet(rule, slot);
                continue;
            }
        }
        rule->host_set[rule->host_set_count++] = slot;
    }
    if (!sorted) SortRuleSet(rule);
    for (i = 0; i < rule->host_set_count; ++i) {
        NameInfo* info = &s_caches.info[rule->host_set[i]];
        ++info->references;
    }
}

/* ------------------------------------------------------------------ host test */
/* Tries a name and each parent domain against the rule's set. */
static int TryWithParents(const VxdRule* rule, const char* name, uint32_t length, int* hit_slot) {
    uint32_t start = 0;
    while (start < length) {
        uint32_t slot;
        if (FindName(name + start, length - start, &slot) && InRuleSet(rule, slot)) {
            *hit_slot = (int)slot;
            return 1;
        }
        while (start < length && name[start] != '.') ++start;
        ++start; /* past the dot */
    }
    return 0;
}

static int PayloadStartsWith(const VxdParse* p, const char* word) {
    const uint32_t length = (uint32_t)strlen(word);
    uint32_t i;
    if (p->payload_length < length) return 0;
    for (i = 0; i < length; ++i) {
        const uint8_t ch = Vxd_LowerAscii(p->frame[p->payload_offset + i]);
        if (ch != (uint8_t)word[i]) return 0;
    }
    return 1;
}

/* The host of the request this frame starts, from the absolute URL of its request line (a proxy
 * request) or from its Host header; its length, 0 when the frame holds none. */
static uint32_t RequestHost(const VxdParse* p, int from_url, int from_header, char* out,
                            uint32_t size) {
    const uint8_t* text = p->frame + p->payload_offset;
    const uint32_t length = p->payload_length;
    uint32_t at = 0;
    uint32_t n = 0;
    if (!PayloadStartsWith(p, "get ") && !PayloadStartsWith(p, "post ")) return 0;
    while (at < length && text[at] != ' ') ++at;
    ++at;
    if (from_url && length - at > 7u && at < length) {
        uint32_t i = at;
        while (i + 2u < length && text[i] != ' ' && text[i] != '\r' &&
               !(text[i] == ':' && text[i + 1] == '/' && text[i + 2] == '/')) {
            ++i;
        }
        if (i + 2u < length && text[i] == ':') {
            i += 3u;
            while (i < length && n + 1u < size && text[i] != '/' && text[i] != ':' &&
                   text[i] != ' ' && text[i] != '\r') {
                out[n++] = (char)text[i++];
            }
            if (n > 0) return n;
        }
    }
    if (from_header) {
        /* "\r\nhost:" inside this segment, case folded */
        static const char kName[] = "\r\nhost:";
        const uint32_t name_length = sizeof kName - 1u;
        uint32_t i;
        for (i = 0; length - i > name_length; ++i) {
            uint32_t j = 0;
            while (j < name_length) {
                const uint8_t ch = Vxd_LowerAscii(text[i + j]);
                if (ch != (uint8_t)kName[j]) break;
                ++j;
            }
            if (j < name_length) continue;
            i += name_length;
            while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
            while (i < length && n + 1u < size && text[i] != '\r' && text[i] != ':' &&
                   text[i] != ' ') {
                out[n++] = (char)text[i++];
            }
            return n;
        }
    }
    return 0;
}

/* A host text made of digits and dots only: an address literal. */
static int IsAddressText(const char* text, uint32_t length) {
    uint32_t i;
    for (i = 0; i < length; ++i) {
        if ((text[i] < '0' || text[i] > '9') && text[i] != '.') return 0;
    }
    return length > 0;
}

/* An address-literal site (FlagsA 0x200000) is the server's address: the request's destination
 * (its source with VXD_FA_BY_SOURCE) is compared, never an address the request names, which any
 * client may write into a Host header of a request to any server. Names the request gives are
 * still tried for the rule's other hosts. */
static int MatchLiteralSite(const VxdRule* rule, const VxdParse* p, const char* host,
                            uint32_t host_length, int* hit_slot) {
    const uint32_t address = (rule->flags_a & VXD_FA_BY_SOURCE) ? p->src : p->dst;
    char dotted[16];
    uint32_t slot;
    const int n = snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", (unsigned)(address >> 24),
                           (unsigned)(address >> 16 & 0xFFu), (unsigned)(address >> 8 & 0xFFu),
                           (unsigned)(address & 0xFFu));
    if (n > 0 && FindName(dotted, (uint32_t)n, &slot) && InRuleSet(rule, slot)) {
        *hit_slot = (int)slot;
        return 1;
    }
    if (host_length > 0 && !IsAddressText(host, host_length)) {
        return TryWithParents(rule, host, host_length, hit_slot);
    }
    return 0;
}

int VxdDns_MatchHosts(VxdAdapter* a, VxdRule* rule, VxdParse* p) {
    char host[NAME_BYTES];
    uint32_t host_length = 0;
    int hit_slot = -1;
    int hit = 0;
    int by_address = 0;
    int request = 0;
    int literal;
    int matched;
    (void)a;
    if (!VxdRule_TestsHosts(rule)) return 1;
    if (rule->host_set_count == 0) return (rule->flags_b & VXD_FB_HOST_MISS_MATCHES) != 0;
    if ((rule->flags_a & (VXD_FA_REQUEST_HOST | VXD_FA_ABSOLUTE_URL)) && VxdConn_FromClient(p) &&
        p->protocol == PROTO_TCP && p->length > Vxd_Le16(rule->raw + VXD_BODY_MIN_FRAME)) {
        request = PayloadStartsWith(p, "get ") || PayloadStartsWith(p, "post ");
        host_length = RequestHost(p, (rule->flags_a & VXD_FA_ABSOLUTE_URL) != 0,
                                  (rule->flags_a & (VXD_FA_REQUEST_HOST | VXD_FA_HEADER_HOST)) != 0,
                                  host, sizeof host);
    }
    literal = request && (rule->flags_a & VXD_FA_HEADER_HOST) != 0;
    if (literal) hit = MatchLiteralSite(rule, p, host, host_length, &hit_slot);
    if (!literal && host_length > 0) {
        hit = TryWithParents(rule, host, host_length, &hit_slot);
    } else if (!hit) {
        const uint32_t address = (rule->flags_a & VXD_FA_BY_SOURCE) ? p->src : p->dst;
        uint32_t slot;
        by_address = 1;
        if (FindAddress(address, &slot) && s_caches.owner[slot] >= 0) {
            const uint32_t owner = (uint32_t)s_caches.owner[slot];
            const int32_t alias = s_caches.info[owner].alias;
            hit = TryWithParents(rule, s_caches.text[owner], NameLength(owner), &hit_slot);
            if (!hit && alias >= 0 && (uint32_t)alias != owner) {
                hit = TryWithParents(rule, s_caches.text[alias], NameLength((uint32_t)alias),
                                     &hit_slot);
            }
        }
    }
    if (hit) s_caches.info[hit_slot].hour = (uint8_t)g_vxd.hour;
    matched = (rule->flags_b & VXD_FB_HOST_MISS_MATCHES) ? !hit : hit;
    if (matched && by_address && rule->kind == VXD_KIND_BLOCK &&
        !(rule->flags_b & VXD_FB_ADDRESS_ANY_SEGMENT) &&
        (p->protocol != PROTO_TCP || p->conn == NULL ||
         p->conn->tcp_state != VXD_TCP_ESTABLISHED)) {
        matched = 0;
    }
    if (!matched) return 0;
    ++p->criteria;
    p->content |= VXD_CT_HOST_MATCHED;
    if ((rule->event_flags & VXD_EV_LOG_MATCH) && rule->kind == VXD_KIND_BLOCK) {
        p->log.code = VXD_LOG_HOST;
        if (hit_slot >= 0) {
            snprintf(p->log.text1, sizeof p->log.text1, "%s", s_caches.text[hit_slot]);
        }
    }
    return 1;
}

/* ------------------------------------------------------------------ record sets */
typedef struct RecordSet {
    uint32_t name_count, address_count;
    char names[VXD_DNS_NAMES_MAX][NAME_BYTES];
    char aliases[VXD_DNS_NAMES_MAX][NAME_BYTES];
    uint32_t addresses[VXD_DNS_ADDRESSES_MAX];
    uint16_t index[VXD_DNS_ADDRESSES_MAX];
} RecordSet;

/* Where the records of an answer on the wire go; adapter NULL for records the service supplies. */
typedef struct AnswerSource {
    VxdAdapter* adapter;
    const VxdParse* p;
} AnswerSource;

static void AnswerLog(const AnswerSource* from, VxdLogBuild* log, uint8_t code) {
    log->code = code;
    log->address = from->p->src;
    log->port = from->p->src_port;
}

/* Links one address to a name the rules care about. Returns 0 when the address cache is full
 * even after expiry. */
static int LinkAddress(uint32_t name_slot, uint32_t address, const AnswerSource* from) {
    NameInfo* info = &s_caches.info[name_slot];
    uint32_t slot;
    if (FindAddress(address, &slot)) {
        const int32_t owner = s_caches.owner[slot];
        if (owner == (int32_t)name_slot) return 1;
        /* A more specific name takes the address from the name it lies under. */
        if (owner >= 0 && strstr(s_caches.text[owner], s_caches.text[name_slot]) == NULL) {
            return 1;
        }
        UnlinkAddress(slot);
    }
    if (!AddAddress(address, &slot)) {
        const uint32_t expired = ExpireHostNames();
        if (from->adapter != NULL && from->adapter->alert_ring != 0) {
            VxdLogBuild log;
            memset(&log, 0, sizeof log);
            AnswerLog(from, &log,
                      expired > 0 ? VXD_LOG_ADDRESS_CACHE_FULL : VXD_LOG_ADDRESS_CACHE_FLUSHED);
            log.value = expired;
            VxdRing_WriteLog(from->adapter, from->adapter->alert_ring, from->p, &log, 0);
        }
        if (!AddAddress(address, &slot)) return 0;
    }
    s_caches.owner[slot] = (int32_t)name_slot;
    s_caches.next[slot] = info->first_address;
    info->first_address = (int32_t)slot;
    if (info->address_count < 255u) ++info->address_count;
    return 1;
}

/* Every rule that has name_slot in its set gets alias_slot too. */
static void SpreadAlias(uint32_t name_slot, uint32_t alias_slot) {
    VxdAdapter* adapter;
    for (adapter = g_vxd.adapters_head; adapter != NULL; adapter = adapter->next) {
        uint32_t t;
        for (t = 0; t < 2; ++t) {
            const VxdFilterTable* table = &adapter->tables[t];
            uint32_t i;
            for (i = 0; i < table->count; ++i) {
                VxdRule* rule = table->slots[i];
                if (InRuleSet(rule, name_slot) && AddToRuleSet(rule, alias_slot)) {
                    ++s_caches.info[alias_slot].references;
                }
            }
        }
    }
}

/* Finds a name or, failing that, its nearest cached parent domain. */
static int FindNameOrParent(const char* name, uint32_t length, uint32_t* slot) {
    uint32_t start = 0;
    while (start < length) {
        if (FindName(name + start, length - start, slot)) return 1;
        while (start < length && name[start] != '.') ++start;
        ++start;
    }
    return 0;
}

/* The record of one name of an answer on the wire (codes 207 and 208). */
static void NameRecord(const AnswerSource* from, const RecordSet* set, uint32_t name,
                       uint8_t code) {
    VxdLogBuild log;
    uint32_t used = 0;
    uint32_t k;
    memset(&log, 0, sizeof log);
    AnswerLog(from, &log, code);
    memcpy(log.text1, set->names[name], BoundedLength(set->names[name], NAME_BYTES - 1u));
    memcpy(log.text2, set->aliases[name], BoundedLength(set->aliases[name], NAME_BYTES - 1u));
    for (k = 0; k < set->address_count; ++k) {
        char dotted[17];
        const uint32_t address = set->addresses[k];
        int n;
        if (set->index[k] != name) continue;
        ++log.value;
        n = snprintf(dotted, sizeof dotted, "%s%u.%u.%u.%u", used > 0 ? " " : "",
                     (unsigned)(address >> 24), (unsigned)(address >> 16 & 0xFFu),
                     (unsigned)(address >> 8 & 0xFFu), (unsigned)(address & 0xFFu));
        if (n > 0 && (uint32_t)n < sizeof log.text3 - used) {
            memcpy(log.text3 + used, dotted, (uint32_t)n);
            used += (uint32_t)n;
        }
    }
    if (code == VXD_LOG_NAME_FIRST_SEEN && VxdRing_WriteConnRecord(from->adapter, from->p, &log)) {
        return;
    }
    if (from->adapter->alert_ring != 0) {
        VxdRing_WriteLog(from->adapter, from->adapter->alert_ring, from->p, &log, 0);
    }
}

static void StoreRecords(const RecordSet* set, const AnswerSource* from) {
    uint32_t i;
    for (i = 0; i < set->name_count; ++i) {
        const uint32_t length = BoundedLength(set->names[i], NAME_BYTES - 1u);
        const uint32_t alias_length = BoundedLength(set->aliases[i], NAME_BYTES - 1u);
        uint32_t slot;
        uint32_t alias_slot;
        if (alias_length == 0 || !FindName(set->names[i], length, &slot) ||
            s_caches.info[slot].references == 0) {
            continue;
        }
        if (!FindOrAddName(set->aliases[i], alias_length, &alias_slot) || alias_slot == slot) {
            continue;
        }
        s_caches.info[slot].alias = (int32_t)alias_slot;
        s_caches.info[alias_slot].aliased = 1;
        SpreadAlias(slot, alias_slot);
    }
    for (i = 0; i < set->name_count; ++i) {
        const uint32_t length = BoundedLength(set->names[i], NAME_BYTES - 1u);
        uint32_t slot;
        uint32_t k;
        if (FindNameOrParent(set->names[i], length, &slot)) {
            s_caches.info[slot].hour = (uint8_t)g_vxd.hour;
            for (k = 0; k < set->address_count; ++k) {
                if (set->index[k] == i && !LinkAddress(slot, set->addresses[k], from)) break;
            }
            if (from->adapter != NULL) NameRecord(from, set, i, VXD_LOG_NAME_SEEN_AGAIN);
        } else if (from->adapter != NULL) {
            NameRecord(from, set, i, VXD_LOG_NAME_FIRST_SEEN);
            /* An answer for a name no rule cares about: its addresses belong to it now. */
            for (k = 0; k < set->address_count; ++k) {
                uint32_t address_slot;
                if (set->index[k] == i && FindAddress(set->addresses[k], &address_slot)) {
                    UnlinkAddress(address_slot);
                }
            }
        }
    }
}

uint32_t VxdDns_AddRecords(const uint8_t* bytes, uint32_t length) {
    RecordSet set;
    uint32_t i;
    if (bytes == NULL || length != VXD_DNS_SET_SIZE || s_caches.names == NULL) {
        return VXD_ERR_BAD_TABLE;
    }
    memset(&set, 0, sizeof set);
    set.name_count = bytes[VXD_DNS_SET_NAME_COUNT];
    set.address_count = Vxd_Le16(bytes + VXD_DNS_SET_ADDRESS_COUNT);
    if (set.name_count > VXD_DNS_NAMES_MAX || set.address_count > VXD_DNS_ADDRESSES_MAX) {
        return VXD_ERR_BAD_TABLE;
    }
    for (i = 0; i < VXD_DNS_NAMES_MAX; ++i) {
        /* Fixed text fields: read with strnlen, keep a terminator. */
        const char* name = (const char*)bytes + VXD_DNS_SET_NAMES + i * NAME_BYTES;
        const char* alias = (const char*)bytes + VXD_DNS_SET_ALIASES + i * NAME_BYTES;
        (void)NameKey(name, BoundedLength(name, NAME_BYTES - 1u), set.names[i]);
        (void)NameKey(alias, BoundedLength(alias, NAME_BYTES - 1u), set.aliases[i]);
    }
    for (i = 0; i < set.address_count; ++i) {
        const uint8_t* entry = bytes + VXD_DNS_SET_ADDRESSES + i * 6u;
        set.addresses[i] = Vxd_Le32(entry);
        set.index[i] = Vxd_Le16(entry + 4);
    }
    {
        const AnswerSource from = {NULL, NULL};
        StoreRecords(&set, &from);
    }
    return VXD_OK;
}

uint32_t VxdDns_ListPending(uint8_t* bytes, uint32_t length) {
    uint32_t slot;
    uint32_t count = 0;
    if (bytes == NULL || length < VXD_DNS_SET_SIZE) return VXD_ERR_BAD_TABLE;
    slot = Vxd_Le32(bytes + VXD_DNS_SET_CURSOR);
    memset(bytes + VXD_DNS_SET_NAMES, 0, VXD_DNS_NAMES_MAX * NAME_BYTES);
    for (; s_caches.names != NULL && slot < s_caches.name_capacity && count < VXD_DNS_NAMES_MAX;
         ++slot) {
        if (!(VxdHashIndex_Flags(s_caches.names, slot) & VXD_INDEX_OCCUPIED) ||
            s_caches.info[slot].address_count != 0) {
            continue;
        }
        memcpy(bytes + VXD_DNS_SET_NAMES + count * NAME_BYTES, s_caches.text[slot], NAME_BYTES);
        ++count;
    }
    bytes[VXD_DNS_SET_NAME_COUNT] = (uint8_t)count;
    Vxd_PutLe32(bytes + VXD_DNS_SET_CURSOR,
                s_caches.names != NULL && slot < s_caches.name_capacity ? slot : 0u);
    return VXD_OK;
}

uint32_t VxdDns_ExportCache(uint8_t* out, uint32_t size) {
    uint32_t written = 0;
    uint32_t slot;
    for (slot = 0; s_caches.addresses != NULL && slot < s_caches.address_capacity; ++slot) {
        uint8_t* record;
        int32_t owner;
        if (!(VxdHashIndex_Flags(s_caches.addresses, slot) & VXD_INDEX_OCCUPIED)) continue;
        if (size - written < VXD_DNS_EXPORT_SIZE) break;
        record = out + written;
        memset(record, 0, VXD_DNS_EXPORT_SIZE);
        Vxd_PutLe32(record, s_caches.address_value[slot]);
        owner = s_caches.owner[slot];
        if (owner >= 0) {
            const NameInfo* info = &s_caches.info[owner];
            memcpy(record + 4, s_caches.text[owner], NAME_BYTES - 1u);
            if (info->alias >= 0 && info->alias != owner) {
                memcpy(record + 68, s_caches.text[info->alias], NAME_BYTES - 1u);
            }
            record[132] = (uint8_t)(info->references < 255u ? info->references : 255u);
            record[133] = info->address_count;
        }
        written += VXD_DNS_EXPORT_SIZE;
    }
    return written;
}

/* ------------------------------------------------------------------ DNS answers */
/* Reads the domain name at *offset of a message of length bytes into out (lower case, labels
 * joined by ".", cut at 63 characters) and moves *offset past it. Compression pointers may only
 * point before the label that holds them; 0 on any violation of the bounds. */
static int ReadName(const uint8_t* message, uint32_t length, uint32_t* offset,
                    char out[NAME_BYTES]) {
    uint32_t at = *offset;
    uint32_t end_of_name = 0; /* where the caller continues: after the first pointer */
    uint32_t hops = 0;
    uint32_t wire_bytes = 0;
    uint32_t n = 0;
    for (;;) {
        uint8_t label;
        if (at >= length) return 0;
        label = message[at];
        if ((label & 0xC0u) == 0xC0u) {
            uint32_t target;
            if (length - at < 2u || ++hops > DNS_MAX_HOPS) return 0;
            target = (uint32_t)(label & 0x3Fu) << 8 | message[at + 1];
            if (target >= at) return 0; /* forward or self: a loop */
            if (end_of_name == 0) end_of_name = at + 2u;
            at = target;
            continue;
        }
        if (label & 0xC0u) return 0; /* the reserved label types */
        wire_bytes += 1u + label;
        if (wire_bytes > DNS_MAX_NAME) return 0;
        if (label == 0) {
            *offset = end_of_name != 0 ? end_of_name : at + 1u;
            out[n < NAME_BYTES ? n : NAME_BYTES - 1u] = 0;
            return 1;
        }
        if (label > length - at - 1u) return 0;
        {
            uint32_t i;
            if (n > 0 && n < NAME_BYTES - 1u) out[n++] = '.';
            for (i = 0; i < label; ++i) {
                const char ch = (char)Vxd_LowerAscii(message[at + 1u + i]);
                if (n < NAME_BYTES - 1u) out[n++] = ch;
            }
        }
        at += 1u + label;
    }
}

/* The set entry of a name: an existing name or alias, or a new name; -1 when the set is full. */
static int SetEntry(RecordSet* set, const char* name) {
    uint32_t i;
    for (i = 0; i < set->name_count; ++i) {
        if (strcmp(set->names[i], name) == 0 || strcmp(set->aliases[i], name) == 0) return (int)i;
    }
    if (set->name_count >= VXD_DNS_NAMES_MAX) return -1;
    memcpy(set->names[set->name_count], name, NAME_BYTES);
    return (int)set->name_count++;
}

static void LogBounds(VxdAdapter* a, const VxdParse* p, uint32_t reason, uint32_t step) {
    VxdLogBuild log;
    if (a->alert_ring == 0) return;
    memset(&log, 0, sizeof log);
    log.code = VXD_LOG_DNS_BOUNDS;
    log.address = p->src;
    log.port = p->src_port;
    snprintf(log.text1, sizeof log.text1, "%u %u", (unsigned)reason, (unsigned)step);
    VxdRing_WriteLog(a, a->alert_ring, p, &log, 0);
}

void VxdDns_InboundAnswer(VxdAdapter* a, VxdParse* p) {
    uint8_t* message = p->frame + p->payload_offset;
    const uint32_t length = p->payload_length;
    const uint32_t lifetime = g_vxd.name_lifetime_hours * 3600u;
    RecordSet set;
    uint32_t at = DNS_HEADER;
    uint32_t questions;
    uint32_t answers;
    uint32_t i;
    int edited = 0;
    uint32_t failed = 0;
    if (p->src_port != 53u || length < DNS_HEADER || !(message[2] & 0x80u) ||
        (message[3] & 0x0Fu) != 0) {
        return;
    }
    memset(&set, 0, sizeof set);
    questions = Vxd_Be16(message + 4);
    answers = Vxd_Be16(message + 6);
    if (questions > DNS_MAX_QUESTIONS) questions = DNS_MAX_QUESTIONS;
    if (answers > DNS_MAX_ANSWERS) answers = DNS_MAX_ANSWERS;
    for (i = 0; i < questions && failed == 0; ++i) {
        char name[NAME_BYTES];
        if (!ReadName(message, length, &at, name) || length - at < 4u) {
            failed = 1;
            break;
        }
        at += 4u;
    }
    for (i = 0; i < answers && failed == 0; ++i) {
        char name[NAME_BYTES];
        uint32_t type, class_, ttl, data_length;
        int entry;
        if (!ReadName(message, length, &at, name)) {
            failed = 2;
            break;
        }
        if (length - at < 10u) {
            failed = 3;
            break;
        }
        type = Vxd_Be16(message + at);
        class_ = Vxd_Be16(message + at + 2u);
        ttl = Vxd_Be32(message + at + 4u);
        data_length = Vxd_Be16(message + at + 8u);
        if (data_length > length - at - 10u) {
            failed = 4;
            break;
        }
        if (type != DNS_TYPE_CNAME && !(type == DNS_TYPE_A && class_ == DNS_CLASS_IN)) {
            at += 10u + data_length;
            continue;
        }
        if (ttl > lifetime) {
            Vxd_PutBe32(message + at + 4u, lifetime);
            edited = 1;
        }
        at += 10u;
        entry = SetEntry(&set, name);
        if (entry < 0) break; /* a ninth name ends the parse */
        if (type == DNS_TYPE_CNAME) {
            uint32_t target = at;
            char alias[NAME_BYTES];
            if (!ReadName(message, length, &target, alias) || target > at + data_length) {
                failed = 5;
                break;
            }
            memcpy(set.aliases[entry], alias, NAME_BYTES);
        } else {
            uint32_t k;
            for (k = 0; k + 4u <= data_length && set.address_count < VXD_DNS_ADDRESSES_MAX;
                 k += 4u) {
                set.addresses[set.address_count] = Vxd_Be32(message + at + k);
                set.index[set.address_count] = (uint16_t)entry;
                ++set.address_count;
            }
        }
        at += data_length;
    }
    if (edited) {
        VxdChecksum_RewriteTransport(p);
        p->flags |= VXD_PF_EDITED;
    }
    if (failed != 0) LogBounds(a, p, failed, i);
    if (set.name_count > 0 && s_caches.names != NULL) {
        const AnswerSource from = {a, p};
        StoreRecords(&set, &from);
    }
}
