/* The rule index: elementary intervals per cheap criterion, each with the sparse bitmap of the
 * rules that cover it (see internal/rule_index.h). */
#include "internal/rule_index.h"

#include "vxd_index.h"

enum {
    kFieldDst,
    kFieldSrc,
    kFieldRemotePort,
    kFieldLocalPort,
    kFieldProtocol,
    kFieldClass, /* 1: a frame not addressed to the adapter (promiscuous capture rules) */
    kFields
};
static const uint32_t kAxisMax[kFields] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFu, 0xFFFFu, 0xFFu, 1u};

/* A rule that covers more elementary intervals of a field than this does not narrow it. */
#define kVxdIndexCoverage 32u
/* Intervals of one rule in one field: at most 64 ports, or 16 ranges and 16 masks, and their
 * complements; the intersection of the local-port and application-port sets adds both. */
#define kMaxIntervals 136u
#define kMaxAppValues 64u /* more application ports than this do not narrow */
#define kQuietMs 20u      /* a rebuild follows when the table has been unchanged this long */
#define kMinChangesForRebuild 32u /* changes the index answers by patches before a rebuild */

typedef struct VxdIndexField {
    uint32_t intervals;
    uint32_t* starts;     /* first value of each elementary interval, ascending, starts[0] = 0 */
    uint32_t* first;      /* intervals + 1 offsets into the entries */
    uint16_t* entry_word; /* ascending within an interval */
    uint64_t* entry_bits;
    uint64_t* wildcard;      /* dense: the rules this field does not narrow */
    uint64_t* wildcard_sum;  /* bit w: word w of wildcard is nonzero */
    uint32_t wildcard_rules; /* bits set in wildcard */
    uint32_t* covering;      /* per elementary interval: rules covering it (bits in its entries) */
    /* Tables of at most 64 rules: per elementary interval, the one bitmap word of the rules it
     * keeps (its entry and the wildcards); NULL for larger tables. */
    uint64_t* masks;
    /* The interval the last frame's value fell in (intervals: none yet). The wire frames of one
     * segment train, and most frames of a connection in a row, fall in it again, and checking its
     * two bounds costs less than the search. Frame-path scratch, guarded by the table mutex. */
    uint32_t last_interval;
} VxdIndexField;

/* One field of a table of at most 64 rules: the elementary interval of the last frame's value,
 * as its bounds and its bitmap word, so that a frame whose value falls in it again (the frames of
 * one connection in a row) costs one subtraction and one comparison. Frame-path scratch, guarded
 * by the table mutex. */
typedef struct VxdNarrowing {
    uint32_t lo, span; /* the values v with v - lo <= span (unsigned) */
    uint64_t mask;     /* the interval's word: its rules and the field's wildcards */
    uint32_t field;
} VxdNarrowing;

struct VxdRuleIndex {
    uint32_t capacity, words;
    uint32_t sum_words; /* words of a summary: one bit per word of a dense bitmap */
    uint32_t used;      /* bits handed out: built rules, then appended ones */
    uint32_t built;     /* rules the fields describe */
    uint32_t changes;   /* changes since the build (patched or not) */
    uint8_t stale;      /* slot order changed: the frame path walks until the rebuild */
    uint8_t batch;      /* an import: one rebuild at its end */
    VxdRule** rules;    /* bit -> rule, NULL once the rule left the table */
    uint64_t* unindexed;
    uint64_t* unindexed_sum; /* bit w: word w of unindexed is nonzero */
    /* Frame-path scratch, guarded by the table mutex. Only the words listed in picked hold
     * candidates; the next selection clears those, so a frame's work follows its candidates and
     * not the size of the table. */
    uint64_t* candidates;
    uint16_t* live_words; /* the candidate words still nonzero while the fields narrow */
    uint16_t* picked;     /* the words of candidates in use, ascending */
    uint32_t picked_count;
    /* Tables of at most 64 rules: the built rules' bits, and the fields that narrow them in order
     * (a field whose wildcard holds every rule is left out), each with the interval the last
     * frame's value fell in. */
    uint64_t built_word;
    uint32_t narrowing_count;
    VxdNarrowing narrowing[kFields];
    /* Names what the index answers: a new value, never given before by any index, whenever a
     * build or a patch may change the candidates of some frame (see VxdRuleIndex_QuietStamp). */
    uint64_t stamp;
    /* Frame-path scratch, guarded by the table mutex: the values of the last frame that had no
     * candidate and the stamp then (0: none). A segment train's wire frames, and a stream's frames
     * in a row, have the same values and so none either while the stamp holds. */
    uint32_t quiet_values[kFields];
    uint64_t quiet_stamp;
    VxdIndexField fields[kFields];
};

static int g_index_enabled = 1;
static uint64_t g_last_stamp; /* the last stamp handed out, by any table's index */

static void Restamp(VxdRuleIndex* idx) {
    idx->stamp = __atomic_add_fetch(&g_last_stamp, 1u, __ATOMIC_RELAXED);
}

void VxdRuleIndex_SetEnabled(int enabled) { g_index_enabled = enabled != 0; }

/* ------------------------------------------------------------------ summaries */
static void SumMark(uint64_t* sum, uint32_t word) { sum[word >> 6] |= (uint64_t)1 << (word & 63u); }

static void SumUnmark(uint64_t* sum, uint32_t word) {
    sum[word >> 6] &= ~((uint64_t)1 << (word & 63u));
}

/* The summary of a dense bitmap of words words. */
static void Summarise(const uint64_t* dense, uint32_t words, uint64_t* sum, uint32_t sum_words) {
    uint32_t w;
    memset(sum, 0, sizeof(uint64_t) * sum_words);
    for (w = 0; w < words; ++w) {
        if (dense[w] != 0) SumMark(sum, w);
    }
}

/* Steps through the marked words of a summary below a bound, ascending. */
typedef struct SumWalk {
    const uint64_t* sum;
    uint32_t sum_words, at;
    uint64_t bits;
} SumWalk;

static void SumStart(SumWalk* walk, const uint64_t* sum, uint32_t sum_words) {
    walk->sum = sum;
    walk->sum_words = sum_words;
    walk->at = 0;
    walk->bits = sum_words > 0 ? sum[0] : 0;
}

/* The next marked word, or 0xFFFFFFFF after the last. */
static uint32_t SumNext(SumWalk* walk) {
    uint32_t word;
    while (walk->bits == 0) {
        if (++walk->at >= walk->sum_words) return 0xFFFFFFFFu;
        walk->bits = walk->sum[walk->at];
    }
    word = walk->at * 64u + (uint32_t)__builtin_ctzll(walk->bits);
    walk->bits &= walk->bits - 1u;
    return word;
}

static void SetUnindexed(VxdRuleIndex* idx, uint32_t bit) {
    idx->unindexed[bit >> 6] |= (uint64_t)1 << (bit & 63u);
    SumMark(idx->unindexed_sum, bit >> 6);
}

/* ------------------------------------------------------------------ interval sets */
typedef struct IvSet {
    uint32_t n;
    uint32_t lo[kMaxIntervals], hi[kMaxIntervals];
} IvSet;

static void IvAll(IvSet* s, uint32_t max) {
    s->n = 1;
    s->lo[0] = 0;
    s->hi[0] = max;
}

static int IvIsAll(const IvSet* s, uint32_t max) {
    return s->n == 1 && s->lo[0] == 0 && s->hi[0] == max;
}

static void IvAdd(IvSet* s, uint32_t lo, uint32_t hi) {
    if (lo > hi || s->n >= kMaxIntervals) return; /* callers stay within kMaxIntervals */
    s->lo[s->n] = lo;
    s->hi[s->n] = hi;
    ++s->n;
}

/* Sorts by low end and merges overlapping and adjacent intervals. */
static void IvNormalize(IvSet* s) {
    uint32_t i;
    uint32_t out = 0;
    for (i = 1; i < s->n; ++i) {
        const uint32_t lo = s->lo[i];
        const uint32_t hi = s->hi[i];
        uint32_t j = i;
        while (j > 0 && s->lo[j - 1] > lo) {
            s->lo[j] = s->lo[j - 1];
            s->hi[j] = s->hi[j - 1];
            --j;
        }
        s->lo[j] = lo;
        s->hi[j] = hi;
    }
    for (i = 0; i < s->n; ++i) {
        if (out > 0 && (s->hi[out - 1] == 0xFFFFFFFFu || s->lo[i] <= s->hi[out - 1] + 1u)) {
            if (s->hi[i] > s->hi[out - 1]) s->hi[out - 1] = s->hi[i];
            continue;
        }
        s->lo[out] = s->lo[i];
        s->hi[out] = s->hi[i];
        ++out;
    }
    s->n = out;
}

/* out = [0, max] minus s (s normalized). */
static void IvComplement(const IvSet* s, uint32_t max, IvSet* out) {
    uint32_t next = 0; /* first value not yet covered */
    int done = 0;
    uint32_t i;
    out->n = 0;
    for (i = 0; i < s->n && !done; ++i) {
        if (s->lo[i] > next) IvAdd(out, next, s->lo[i] - 1u);
        if (s->hi[i] >= max) {
            done = 1;
        } else {
            next = s->hi[i] + 1u;
        }
    }
    if (!done) IvAdd(out, next, max);
}

/* out = a intersected with b (both normalized). */
static void IvIntersect(const IvSet* a, const IvSet* b, IvSet* out) {
    uint32_t i = 0;
    uint32_t j = 0;
    out->n = 0;
    while (i < a->n && j < b->n) {
        const uint32_t lo = a->lo[i] > b->lo[j] ? a->lo[i] : b->lo[j];
        const uint32_t hi = a->hi[i] < b->hi[j] ? a->hi[i] : b->hi[j];
        IvAdd(out, lo, hi);
        if (a->hi[i] < b->hi[j]) {
            ++i;
        } else {
            ++j;
        }
    }
}

/* ------------------------------------------------------------------ rule sets per field */
static void PortSet(const VxdPortList* list, int negate, IvSet* out) {
    IvSet hits;
    uint32_t i;
    hits.n = 0;
    for (i = 0; i < list->count; ++i) {
        if (list->single) {
            IvAdd(&hits, list->low[i], list->low[i]);
        } else if (i < 32u) {
            IvAdd(&hits, list->low[i], list->high[i]);
        }
    }
    IvNormalize(&hits);
    if (negate) {
        IvComplement(&hits, 0xFFFFu, out);
    } else {
        *out = hits;
    }
}

/* The local ports a rule's application port list lets through, either half. */
static void AppPortSet(const VxdRule* r, IvSet* out) {
    const uint8_t* ports = VxdRules_AppPorts(r);
    uint32_t i;
    IvAll(out, 0xFFFFu);
    if (r->app_port_count == 0 || ports == NULL || (r->flags_b & VXD_FB_NEGATE_APP_PORTS)) return;
    out->n = 0;
    for (i = 0; i < r->app_port_count; ++i) {
        const uint16_t value = Vxd_Le16(ports + 2u * i);
        if (value == 0) continue;
        if (out->n >= kMaxAppValues) {
            IvAll(out, 0xFFFFu);
            return;
        }
        IvAdd(out, value, value);
    }
    IvNormalize(out);
}

static void AddressRanges(const VxdAddrList* list, IvSet* out) {
    uint32_t i;
    out->n = 0;
    for (i = 0; i < list->count; ++i) IvAdd(out, list->a[i], list->b[i]);
    IvNormalize(out);
}

/* The prefix masks as intervals; *inexact when a mask is not a prefix. */
static void AddressMasks(const VxdAddrList* list, IvSet* out, int* inexact) {
    uint32_t i;
    out->n = 0;
    *inexact = 0;
    for (i = 0; i < list->count; ++i) {
        const uint32_t mask = list->b[i];
        const uint32_t host = ~mask;
        if ((host & (host + 1u)) != 0) {
            *inexact = 1;
            continue;
        }
        IvAdd(out, list->a[i] & mask, (list->a[i] & mask) | host);
    }
    IvNormalize(out);
}

static void IvUnion(IvSet* into, const IvSet* s) {
    uint32_t i;
    for (i = 0; i < s->n; ++i) IvAdd(into, s->lo[i], s->hi[i]);
    IvNormalize(into);
}

/* One side's addresses: what may match (over) and what surely matches (under) per list, joined
 * as the matcher joins the answers: any of them, or, for exclusions, none. */
static void SideSet(const VxdRule* r, int side, IvSet* out) {
    static const uint32_t kNegRange[2] = {VXD_FB_NEGATE_SRC_RANGES, VXD_FB_NEGATE_DST_RANGES};
    static const uint32_t kNegMask[2] = {VXD_FB_NEGATE_SRC_MASKS, VXD_FB_NEGATE_DST_MASKS};
    static const uint32_t kExclude[2] = {VXD_FB_SRC_EXCLUDE, VXD_FB_DST_EXCLUDE};
    const uint32_t max = 0xFFFFFFFFu;
    IvSet over;
    IvSet under;
    IvSet exact;
    IvSet other;
    int over_all = 0;
    over.n = 0;
    under.n = 0;
    if (!(r->present & (side == 0 ? VXD_HAS_SRC : VXD_HAS_DST))) {
        IvAll(out, max);
        return;
    }
    if (r->macs[side].count > 0) over_all = 1;
    if (r->ranges[side].count > 0) {
        AddressRanges(&r->ranges[side], &exact);
        if (r->flags_b & kNegRange[side]) {
            IvComplement(&exact, max, &other);
            exact = other;
        }
        IvUnion(&over, &exact);
        IvUnion(&under, &exact);
    }
    if (r->masks[side].count > 0) {
        int inexact;
        AddressMasks(&r->masks[side], &exact, &inexact);
        if (r->flags_b & kNegMask[side]) {
            IvComplement(&exact, max, &other);
            IvUnion(&over, &other);
            if (!inexact) IvUnion(&under, &other);
        } else {
            if (inexact) over_all = 1;
            IvUnion(&over, &exact);
            IvUnion(&under, &exact);
        }
    }
    if (r->flags_b & kExclude[side]) {
        IvComplement(&under, max, out);
    } else if (over_all) {
        IvAll(out, max);
    } else {
        *out = over;
    }
}

static void RuleSet(const VxdRule* r, uint32_t field, IvSet* out) {
    IvSet a;
    IvSet b;
    switch (field) {
        case kFieldDst:
            SideSet(r, 1, out);
            break;
        case kFieldSrc:
            SideSet(r, 0, out);
            break;
        case kFieldRemotePort:
            if (r->present & VXD_HAS_PORTS_B) {
                PortSet(&r->ports[1], (r->flags_b & VXD_FB_NEGATE_PORTS_B) != 0, out);
            } else {
                IvAll(out, 0xFFFFu);
            }
            break;
        case kFieldLocalPort:
            if (r->present & VXD_HAS_PORTS_A) {
                PortSet(&r->ports[0], (r->flags_b & VXD_FB_NEGATE_PORTS_A) != 0, &a);
            } else {
                IvAll(&a, 0xFFFFu);
            }
            AppPortSet(r, &b);
            IvIntersect(&a, &b, out);
            break;
        case kFieldProtocol:
            out->n = 0;
            IvAdd(out, r->proto_low, r->proto_high);
            break;
        default:
            out->n = 0;
            IvAdd(out, (r->flags_a & VXD_FA_PROMISCUOUS) ? 1u : 0u,
                  (r->flags_a & VXD_FA_PROMISCUOUS) ? 1u : 0u);
            break;
    }
}

/* ------------------------------------------------------------------ build */
/* The elementary interval holding value: the last start not above it. */
static uint32_t FindInterval(const uint32_t* starts, uint32_t count, uint32_t value) {
    uint32_t lo = 0;
    uint32_t n = count;
    while (n > 1) {
        const uint32_t half = n / 2u;
        if (starts[lo + half] <= value) lo += half;
        n -= half;
    }
    return lo;
}

/* Sets n to interval j of field f (built for at most 64 rules). */
static void Remember(VxdNarrowing* n, const VxdIndexField* f, uint32_t j) {
    const uint32_t last = j + 1u < f->intervals ? f->starts[j + 1u] - 1u : kAxisMax[n->field];
    n->lo = f->starts[j];
    n->span = last - n->lo;
    n->mask = f->masks[j];
}

/* Least significant digit first, 8 bits a pass; values and scratch hold count entries. A few
 * values are sorted by insertion: four passes over 256 counters each cost more. */
#define kInsertionSortMax 48u
static void SortValues(uint32_t* values, uint32_t* scratch, uint32_t count) {
    uint32_t shift;
    if (count <= kInsertionSortMax) {
        uint32_t i;
        for (i = 1; i < count; ++i) {
            const uint32_t v = values[i];
            uint32_t j = i;
            while (j > 0 && values[j - 1] > v) {
                values[j] = values[j - 1];
                --j;
            }
            values[j] = v;
        }
        return;
    }
    for (shift = 0; shift < 32u; shift += 8u) {
        uint32_t offsets[256];
        uint32_t i;
        uint32_t sum = 0;
        uint32_t* t;
        memset(offsets, 0, sizeof offsets);
        for (i = 0; i < count; ++i) ++offsets[(values[i] >> shift) & 0xFFu];
        for (i = 0; i < 256u; ++i) {
            const uint32_t c = offsets[i];
            offsets[i] = sum;
            sum += c;
        }
        for (i = 0; i < count; ++i) scratch[offsets[(values[i] >> shift) & 0xFFu]++] = values[i];
        t = values;
        values = scratch;
        scratch = t;
    }
    /* four passes: the sorted values are back in the caller's array */
}

static void FreeField(VxdIndexField* f) {
    VxdHeap_Free(f->starts);
    VxdHeap_Free(f->first);
    VxdHeap_Free(f->covering);
    VxdHeap_Free(f->entry_word);
    VxdHeap_Free(f->entry_bits);
    VxdHeap_Free(f->masks);
    f->masks = NULL;
    f->starts = NULL;
    f->first = NULL;
    f->covering = NULL;
    f->entry_word = NULL;
    f->entry_bits = NULL;
    f->intervals = 0;
}

/* Scratch of one build, grown to the field with the most intervals. */
typedef struct Scratch {
    uint32_t capacity; /* intervals: lo, hi, jlo and jhi hold capacity, the others 2 capacity + 1 */
    uint32_t* lo;      /* the start of the block */
    uint32_t* hi;
    uint32_t* jlo;
    uint32_t* jhi;
    uint32_t* bounds;
    uint32_t* sort;
    uint32_t* last_word; /* per elementary interval */
    uint32_t* cursor;
    uint32_t* rule_first; /* rules + 1 */
    uint8_t* wild;        /* rules + 1 */
} Scratch;

/* Room for need intervals, the first kept of lo and hi carried over; 0 when memory runs out. */
static int Reserve(Scratch* s, uint32_t need, uint32_t kept) {
    uint32_t capacity = s->capacity * 2u;
    uint32_t* block;
    if (need <= s->capacity) return 1;
    if (capacity < need) capacity = need;
    /* lo, hi, jlo, jhi: capacity; bounds, sort, last_word, cursor: 2 capacity + 1 */
    block = (uint32_t*)VxdHeap_Alloc(sizeof(uint32_t) *
                                     (4u * (size_t)capacity + 4u * (2u * (size_t)capacity + 1u)));
    if (block == NULL) return 0;
    if (kept > 0) {
        memcpy(block, s->lo, sizeof(uint32_t) * kept);
        memcpy(block + capacity, s->hi, sizeof(uint32_t) * kept);
    }
    VxdHeap_Free(s->lo);
    s->capacity = capacity;
    s->lo = block;
    s->hi = s->lo + capacity;
    s->jlo = s->hi + capacity;
    s->jhi = s->jlo + capacity;
    s->bounds = s->jhi + capacity;
    s->sort = s->bounds + 2u * capacity + 1u;
    s->last_word = s->sort + 2u * capacity + 1u;
    s->cursor = s->last_word + 2u * capacity + 1u;
    return 1;
}

/* Builds one field of the rules in slots; 0 when memory runs out (f unchanged). */
static int BuildField(VxdRuleIndex* idx, VxdRule* const* slots, uint32_t n, uint32_t field,
                      Scratch* s, VxdIndexField* f) {
    const uint32_t max = kAxisMax[field];
    uint32_t total = 0;
    uint32_t bounds = 0;
    uint32_t m = 0;
    uint32_t entries = 0;
    uint32_t k;
    uint32_t i;
    IvSet set;
    VxdIndexField built;
    memset(&built, 0, sizeof built);
    built.wildcard = f->wildcard;
    built.wildcard_sum = f->wildcard_sum;
    for (k = 0; k < n; ++k) {
        s->rule_first[k] = total;
        RuleSet(slots[k], field, &set);
        s->wild[k] = (uint8_t)IvIsAll(&set, max);
        if (s->wild[k]) continue;
        if (!Reserve(s, total + set.n, total)) return 0;
        for (i = 0; i < set.n; ++i) {
            s->lo[total] = set.lo[i];
            s->hi[total] = set.hi[i];
            ++total;
        }
    }
    s->rule_first[n] = total;
    s->bounds[bounds++] = 0;
    for (i = 0; i < total; ++i) {
        s->bounds[bounds++] = s->lo[i];
        if (s->hi[i] < max) s->bounds[bounds++] = s->hi[i] + 1u;
    }
    SortValues(s->bounds, s->sort, bounds);
    for (i = 0; i < bounds; ++i) {
        if (m == 0 || s->bounds[i] != s->bounds[m - 1]) s->bounds[m++] = s->bounds[i];
    }
    /* Coverage per rule; a rule spread over too many intervals joins the wildcards. */
    for (k = 0; k < n; ++k) {
        uint32_t coverage = 0;
        if (s->wild[k]) continue;
        for (i = s->rule_first[k]; i < s->rule_first[k + 1]; ++i) {
            s->jlo[i] = FindInterval(s->bounds, m, s->lo[i]);
            s->jhi[i] = FindInterval(s->bounds, m, s->hi[i]);
            coverage += s->jhi[i] - s->jlo[i] + 1u;
        }
        if (coverage > kVxdIndexCoverage) s->wild[k] = 1;
    }
    /* Entries per interval: one per bitmap word that holds a covering rule. */
    for (i = 0; i < m; ++i) {
        s->last_word[i] = 0xFFFFFFFFu;
        s->cursor[i] = 0;
    }
    for (k = 0; k < n; ++k) {
        const uint32_t word = k >> 6;
        if (s->wild[k]) continue;
        for (i = s->rule_first[k]; i < s->rule_first[k + 1]; ++i) {
            uint32_t j;
            for (j = s->jlo[i]; j <= s->jhi[i]; ++j) {
                if (s->last_word[j] == word) continue;
                s->last_word[j] = word;
                ++s->cursor[j];
            }
        }
    }
    built.intervals = m;
    built.last_interval = m;
    built.starts = (uint32_t*)VxdHeap_Alloc(sizeof(uint32_t) * m);
    built.first = (uint32_t*)VxdHeap_Alloc(sizeof(uint32_t) * (m + 1u));
    built.covering = (uint32_t*)VxdHeap_Alloc(sizeof(uint32_t) * m);
    for (i = 0; i < m; ++i) entries += s->cursor[i];
    built.entry_word = (uint16_t*)VxdHeap_Alloc(sizeof(uint16_t) * (entries + 1u));
    built.entry_bits = (uint64_t*)VxdHeap_Alloc(sizeof(uint64_t) * (entries + 1u));
    if (n <= 64u) built.masks = (uint64_t*)VxdHeap_Alloc(sizeof(uint64_t) * m);
    if (built.starts == NULL || built.first == NULL || built.covering == NULL ||
        built.entry_word == NULL || built.entry_bits == NULL || (n <= 64u && built.masks == NULL)) {
        FreeField(&built);
        return 0;
    }
    memcpy(built.starts, s->bounds, sizeof(uint32_t) * m);
    entries = 0;
    for (i = 0; i < m; ++i) {
        built.first[i] = entries;
        entries += s->cursor[i];
        s->cursor[i] = built.first[i];
        s->last_word[i] = 0xFFFFFFFFu;
    }
    built.first[m] = entries;
    memset(built.wildcard, 0, sizeof(uint64_t) * idx->words);
    for (k = 0; k < n; ++k) {
        const uint32_t word = k >> 6;
        const uint64_t bit = (uint64_t)1 << (k & 63u);
        if (s->wild[k]) {
            built.wildcard[word] |= bit;
            continue;
        }
        for (i = s->rule_first[k]; i < s->rule_first[k + 1]; ++i) {
            uint32_t j;
            for (j = s->jlo[i]; j <= s->jhi[i]; ++j) {
                if (s->last_word[j] == word) {
                    built.entry_bits[s->cursor[j] - 1u] |= bit;
                    continue;
                }
                s->last_word[j] = word;
                built.entry_word[s->cursor[j]] = (uint16_t)word;
                built.entry_bits[s->cursor[j]] = bit;
                ++s->cursor[j];
            }
        }
    }
    for (k = 0; k < idx->words; ++k) {
        built.wildcard_rules += (uint32_t)__builtin_popcountll(built.wildcard[k]);
    }
    Summarise(built.wildcard, idx->words, built.wildcard_sum, idx->sum_words);
    for (i = 0; i < m; ++i) {
        uint32_t e;
        built.covering[i] = 0;
        for (e = built.first[i]; e < built.first[i + 1u]; ++e) {
            built.covering[i] += (uint32_t)__builtin_popcountll(built.entry_bits[e]);
        }
        if (built.masks != NULL) { /* one word: at most one entry an interval */
            built.masks[i] =
                built.wildcard[0] |
                (built.first[i] < built.first[i + 1u] ? built.entry_bits[built.first[i]] : 0);
        }
    }
    FreeField(f);
    *f = built;
    return 1;
}

static VxdRuleIndex* NewIndex(uint32_t capacity) {
    const uint32_t words = (capacity + 63u) / 64u;
    const uint32_t sum_words = (words + 63u) / 64u;
    /* dense: unindexed, candidates and each field's wildcard; then their summaries */
    const size_t dense_words = (size_t)words * (2u + kFields) + (size_t)sum_words * (1u + kFields);
    VxdRuleIndex* idx = (VxdRuleIndex*)VxdHeap_Alloc(sizeof(VxdRuleIndex));
    uint64_t* dense = (uint64_t*)VxdHeap_Alloc(sizeof(uint64_t) * dense_words);
    uint16_t* live_words = (uint16_t*)VxdHeap_Alloc(sizeof(uint16_t) * words * 2u);
    VxdRule** rules = (VxdRule**)VxdHeap_Alloc(sizeof(VxdRule*) * capacity);
    uint64_t* sums;
    uint32_t f;
    if (idx == NULL || dense == NULL || rules == NULL || live_words == NULL) {
        VxdHeap_Free(idx);
        VxdHeap_Free(dense);
        VxdHeap_Free(live_words);
        VxdHeap_Free(rules);
        return NULL;
    }
    memset(idx, 0, sizeof *idx);
    memset(dense, 0, sizeof(uint64_t) * dense_words);
    sums = dense + (size_t)words * (2u + kFields);
    idx->capacity = capacity;
    idx->words = words;
    idx->sum_words = sum_words;
    idx->rules = rules;
    idx->unindexed = dense;
    idx->unindexed_sum = sums;
    idx->candidates = dense + words;
    idx->live_words = live_words;
    idx->picked = live_words + words;
    for (f = 0; f < kFields; ++f) {
        idx->fields[f].wildcard = dense + words * (2u + f);
        idx->fields[f].wildcard_sum = sums + sum_words * (1u + f);
    }
    idx->stale = 1;
    return idx;
}

void VxdRuleIndex_Free(VxdFilterTable* table) {
    VxdRuleIndex* idx = table->index;
    uint32_t f;
    if (table->index_timer != NULL) {
        VxdTimer_Destroy(table->index_timer);
        table->index_timer = NULL;
    }
    if (idx == NULL) return;
    for (f = 0; f < kFields; ++f) FreeField(&idx->fields[f]);
    VxdHeap_Free(idx->unindexed); /* the dense block */
    VxdHeap_Free(idx->live_words);
    VxdHeap_Free(idx->rules);
    VxdHeap_Free(idx);
    table->index = NULL;
}

void VxdRuleIndex_Rebuild(VxdFilterTable* table) {
    const uint32_t n = table->count;
    VxdRuleIndex* idx = table->index;
    uint32_t field;
    uint32_t k;
    Scratch s;
    if (table->walks) return;
    if (idx == NULL) {
        idx = NewIndex(g_vxd.settings.max_filters);
        if (idx == NULL) return;
        table->index = idx;
    }
    idx->stale = 1;
    idx->changes = 0;
    if (n > idx->capacity) return;
    /* Each field works out every rule's intervals once, growing the scratch as they come; most
     * rules hold one or two intervals a field. */
    memset(&s, 0, sizeof s);
    s.rule_first = (uint32_t*)VxdHeap_Alloc(sizeof(uint32_t) * (n + 1u) + n + 1u);
    if (s.rule_first == NULL) return;
    s.wild = (uint8_t*)(s.rule_first + n + 1u);
    if (!Reserve(&s, 2u * n + 16u, 0)) {
        VxdHeap_Free(s.rule_first);
        return; /* stale: the frame path walks */
    }
    for (field = 0; field < kFields; ++field) {
        if (!BuildField(idx, table->slots, n, field, &s, &idx->fields[field])) break;
    }
    VxdHeap_Free(s.lo);
    VxdHeap_Free(s.rule_first);
    if (field < kFields) return; /* stale: the frame path walks */
    for (k = 0; k < n; ++k) {
        idx->rules[k] = table->slots[k];
        table->slots[k]->index_bit = k;
    }
    memset(idx->unindexed, 0, sizeof(uint64_t) * idx->words);
    memset(idx->unindexed_sum, 0, sizeof(uint64_t) * idx->sum_words);
    idx->used = n;
    idx->built = n;
    idx->built_word = n >= 64u ? ~(uint64_t)0 : ((uint64_t)1 << n) - 1u;
    idx->narrowing_count = 0;
    for (field = 0; field < kFields; ++field) {
        if (idx->fields[field].wildcard_rules == n) continue;
        idx->narrowing[idx->narrowing_count].field = field;
        if (n <= 64u) Remember(&idx->narrowing[idx->narrowing_count], &idx->fields[field], 0);
        ++idx->narrowing_count;
    }
    Restamp(idx);
    idx->stale = 0;
}

/* ------------------------------------------------------------------ changes */
static void RebuildLater(void* context) {
    VxdFilterTable* table = (VxdFilterTable*)context;
    if (table->busy) { /* a rule operation is between its steps: try again shortly */
        VxdTimer_Set(table->index_timer, 1);
        return;
    }
    VxdMutex_Enter(table->mutex);
    table->busy = 1;
    if (table->index == NULL || table->index->stale || table->index->changes > 0) {
        VxdRuleIndex_Rebuild(table);
    }
    table->busy = 0;
    VxdMutex_Leave(table->mutex);
}

static void ArmRebuild(VxdFilterTable* table) {
    if (table->index_timer == NULL) table->index_timer = VxdTimer_Create(RebuildLater, table);
    if (table->index_timer != NULL) VxdTimer_Set(table->index_timer, kQuietMs);
}

/* A change the index answers for now; past an eighth of the table the index is rebuilt. */
static void Counted(VxdFilterTable* table) {
    VxdRuleIndex* idx = table->index;
    const uint32_t limit =
        idx->built / 8u > kMinChangesForRebuild ? idx->built / 8u : kMinChangesForRebuild;
    if (idx->batch) return;
    if (++idx->changes > limit) {
        VxdRuleIndex_Rebuild(table);
    } else {
        ArmRebuild(table);
    }
}

static int Known(const VxdRuleIndex* idx, const VxdRule* rule) {
    return idx != NULL && !idx->stale && rule->index_bit < idx->used &&
           idx->rules[rule->index_bit] == rule;
}

void VxdRuleIndex_Invalidate(VxdFilterTable* table) {
    if (table->index == NULL) {
        VxdRuleIndex_Rebuild(table);
        return;
    }
    table->index->stale = 1;
    Counted(table);
}

void VxdRuleIndex_Appended(VxdFilterTable* table, VxdRule* rule) {
    VxdRuleIndex* idx = table->index;
    if (idx == NULL) {
        VxdRuleIndex_Rebuild(table);
        return;
    }
    if (!idx->stale) {
        if (idx->used < idx->capacity) {
            const uint32_t bit = idx->used++;
            idx->rules[bit] = rule;
            rule->index_bit = bit;
            SetUnindexed(idx, bit);
            Restamp(idx);
        } else {
            idx->stale = 1;
        }
    }
    Counted(table);
}

void VxdRuleIndex_Changed(VxdFilterTable* table, VxdRule* rule) {
    VxdRuleIndex* idx = table->index;
    if (idx == NULL) {
        VxdRuleIndex_Rebuild(table);
        return;
    }
    if (Known(idx, rule)) {
        SetUnindexed(idx, rule->index_bit);
        Restamp(idx);
    } else {
        idx->stale = 1;
    }
    Counted(table);
}

void VxdRuleIndex_Forget(VxdFilterTable* table, VxdRule* rule) {
    VxdRuleIndex* idx = table->index;
    if (!Known(idx, rule)) return;
    idx->rules[rule->index_bit] = NULL;
    idx->unindexed[rule->index_bit >> 6] &= ~((uint64_t)1 << (rule->index_bit & 63u));
    if (idx->unindexed[rule->index_bit >> 6] == 0)
        SumUnmark(idx->unindexed_sum, rule->index_bit >> 6);
    Restamp(idx);
    ++idx->changes;
    ArmRebuild(table);
}

void VxdRuleIndex_BeginBatch(VxdFilterTable* table) {
    if (table->walks) return;
    if (table->index == NULL) table->index = NewIndex(g_vxd.settings.max_filters);
    if (table->index == NULL) return;
    table->index->stale = 1;
    table->index->batch = 1;
}

void VxdRuleIndex_EndBatch(VxdFilterTable* table) {
    if (table->index != NULL) table->index->batch = 0;
    VxdRuleIndex_Rebuild(table);
}

int VxdRuleIndex_SetAdapterWalks(uint32_t number, int walks) {
    VxdAdapter* a = VxdAdapter_Find(number);
    uint32_t t;
    if (a == NULL) return 0;
    for (t = 0; t < 2; ++t) {
        VxdFilterTable* table = &a->tables[t];
        if (table->mutex == NULL) continue;
        if (table->index_timer != NULL) (void)VxdTimer_Cancel(table->index_timer);
        VxdMutex_Enter(table->mutex);
        table->walks = (uint8_t)(walks != 0);
        if (table->walks) {
            VxdRuleIndex_Free(table);
        } else {
            VxdRuleIndex_Rebuild(table);
        }
        VxdMutex_Leave(table->mutex);
    }
    return 1;
}

void VxdRuleIndex_SettleAll(void) {
    VxdAdapter* a;
    uint32_t t;
    for (a = g_vxd.adapters_head; a != NULL; a = a->next) {
        for (t = 0; t < 2; ++t) {
            VxdFilterTable* table = &a->tables[t];
            if (table->mutex == NULL) continue;
            if (table->index_timer != NULL) (void)VxdTimer_Cancel(table->index_timer);
            VxdMutex_Enter(table->mutex);
            if (table->index == NULL || table->index->stale || table->index->changes > 0) {
                VxdRuleIndex_Rebuild(table);
            }
            VxdMutex_Leave(table->mutex);
        }
    }
}

/* ------------------------------------------------------------------ frame path */
/* The frame's value on each field's axis. */
static void FrameValues(const VxdParse* p, uint32_t* values) {
    const int inbound = p->direction == 0;
    values[kFieldDst] = p->dst;
    values[kFieldSrc] = p->src;
    values[kFieldRemotePort] = inbound ? p->src_port : p->dst_port;
    values[kFieldLocalPort] = inbound ? p->dst_port : p->src_port;
    values[kFieldProtocol] = p->protocol;
    values[kFieldClass] = p->direction == 1 || p->not_for_us == 0 ? 0u : 1u;
}

/* The first entry at or after from whose word is not below word. */
static uint32_t SeekWord(const uint16_t* entry_word, uint32_t from, uint32_t end, uint32_t word) {
    uint32_t n = end - from;
    while (n > 0) {
        const uint32_t half = n / 2u;
        if (entry_word[from + half] < word) {
            from += half + 1u;
            n -= half + 1u;
        } else {
            n = half;
        }
    }
    return from;
}

/* Tables of up to kSmallWords bitmap words: every field that narrows ANDs its interval's words into
 * a dense candidate set on the stack, word by word, with no ordering of the fields and no
 * summaries. Fewer steps than the sparse path below when the words are few, and the same
 * candidates: the rules every narrowing field keeps, and the unindexed ones. */
#define kSmallWords 8u
static uint32_t g_small_words = kSmallWords;

void VxdRuleIndex_SetSmallTables(int small) { g_small_words = small ? kSmallWords : 0u; }

/* The interval of field f that holds value: the last frame's first (frames in a row often fall in
 * the same one), else by a binary search, remembered for the next frame. */
static uint32_t FieldInterval(VxdIndexField* f, uint32_t value) {
    uint32_t j = f->last_interval;
    if (j >= f->intervals || value < f->starts[j] ||
        (j + 1u < f->intervals && value >= f->starts[j + 1u])) {
        j = FindInterval(f->starts, f->intervals, value);
        f->last_interval = j;
    }
    return j;
}

/* The cursor at the first candidate of the selection just made. */
static void StartCursor(const VxdRuleIndex* idx, VxdRuleCursor* cursor) {
    cursor->word = 0;
    cursor->words = idx->picked_count;
    cursor->bits = idx->picked_count > 0 ? idx->candidates[idx->picked[0]] : 0;
    cursor->picked = idx->picked;
    cursor->candidates = idx->candidates;
    cursor->rules = idx->rules;
}

/* Up to 64 rules, appended ones included: the built rules, each narrowing field's interval word
 * ANDed in, then the unindexed ones; nothing when the frame's values are those of the last frame
 * without candidates. A value outside its field's remembered interval looks its interval up and
 * remembers it. */
static void SelectOneWord(VxdRuleIndex* idx, const VxdParse* p, VxdRuleCursor* cursor) {
    uint32_t values[kFields];
    uint64_t bits = idx->built_word;
    VxdNarrowing* at = idx->narrowing;
    VxdNarrowing* const end = at + idx->narrowing_count;
    uint32_t n;
    FrameValues(p, values);
    cursor->word = 0;
    if (idx->quiet_stamp == idx->stamp && memcmp(values, idx->quiet_values, sizeof values) == 0) {
        /* the last selection had no candidate either: none are in use, and an empty cursor
         * reads none of the index's arrays */
        cursor->bits = 0;
        cursor->words = 0;
        return;
    }
    /* candidates[0] is rewritten below: only a selection through more words leaves others */
    if (idx->picked_count > 1 || idx->picked[0] != 0) {
        for (n = 0; n < idx->picked_count; ++n) idx->candidates[idx->picked[n]] = 0;
    }
    for (; at < end && bits != 0; ++at) {
        const uint32_t value = values[at->field];
        if (value - at->lo > at->span) {
            VxdIndexField* f = &idx->fields[at->field];
            Remember(at, f, FindInterval(f->starts, f->intervals, value));
        }
        bits &= at->mask;
    }
    bits |= idx->unindexed[0];
    idx->candidates[0] = bits;
    idx->picked[0] = 0;
    idx->picked_count = bits != 0;
    if (bits != 0) {
        idx->quiet_stamp = 0;
    } else {
        idx->quiet_stamp = idx->stamp;
        memcpy(idx->quiet_values, values, sizeof values);
    }
    cursor->bits = bits;
    cursor->words = idx->picked_count;
    cursor->picked = idx->picked;
    cursor->candidates = idx->candidates;
    cursor->rules = idx->rules;
}

static void SelectSmall(VxdRuleIndex* idx, const VxdParse* p, uint32_t words) {
    uint64_t bits[kSmallWords];
    uint64_t any = 0;
    uint32_t values[kFields];
    uint32_t w;
    uint32_t i;
    FrameValues(p, values);
    for (w = 0; w < words; ++w) {
        const uint32_t from = w * 64u;
        bits[w] = idx->built >= from + 64u ? ~(uint64_t)0
                  : idx->built > from      ? ((uint64_t)1 << (idx->built - from)) - 1u
                                           : 0;
        any |= bits[w];
    }
    for (i = 0; i < kFields && any != 0; ++i) {
        VxdIndexField* f = &idx->fields[i];
        uint32_t j;
        uint32_t e;
        uint32_t stop;
        if (f->wildcard_rules == idx->built) continue; /* narrows nothing */
        j = FieldInterval(f, values[i]);
        if (words == 1u && f->masks != NULL) {
            bits[0] &= f->masks[j];
            any = bits[0];
            continue;
        }
        e = f->first[j];
        stop = f->first[j + 1u];
        any = 0;
        for (w = 0; w < words; ++w) {
            uint64_t keep = f->wildcard[w];
            if (e < stop && f->entry_word[e] == w) keep |= f->entry_bits[e++];
            bits[w] &= keep;
            any |= bits[w];
        }
    }
    for (w = 0; w < words; ++w) {
        const uint64_t chosen = bits[w] | idx->unindexed[w];
        if (chosen == 0) continue;
        idx->candidates[w] = chosen;
        idx->picked[idx->picked_count++] = (uint16_t)w;
    }
}

/* Tables past the small ones' limit (below). */
static void SelectWords(VxdRuleIndex* idx, const VxdParse* p);

/* Tables past one word: the last quiet frame's values first, then the dense or sparse words. Out
 * of line: its frame and saved registers stay off the one-word tables' path. */
static __attribute__((noinline)) void SelectMore(VxdRuleIndex* idx, const VxdParse* p,
                                                 VxdRuleCursor* cursor) {
    const uint32_t words = (idx->used + 63u) / 64u;
    uint32_t values[kFields];
    uint32_t n;
    for (n = 0; n < idx->picked_count; ++n) idx->candidates[idx->picked[n]] = 0;
    idx->picked_count = 0;
    FrameValues(p, values);
    if (idx->quiet_stamp != idx->stamp || memcmp(values, idx->quiet_values, sizeof values) != 0) {
        if (words <= g_small_words) {
            SelectSmall(idx, p, words);
        } else {
            SelectWords(idx, p);
        }
        idx->quiet_stamp = idx->picked_count == 0 ? idx->stamp : 0;
        if (idx->picked_count == 0) memcpy(idx->quiet_values, values, sizeof values);
    }
    StartCursor(idx, cursor);
}

int VxdRuleIndex_Select(VxdFilterTable* table, const VxdParse* p, VxdRuleCursor* cursor) {
    VxdRuleIndex* idx = table->index;
    if (!g_index_enabled || idx == NULL || idx->stale) return 0;
    if (idx->used <= 64u && g_small_words > 0u) {
        SelectOneWord(idx, p, cursor);
    } else {
        SelectMore(idx, p, cursor);
    }
    return 1;
}

/* The field that leaves the fewest candidates for this frame sets them, from its interval's
 * entries and the marked words of its wildcard summary; the others narrow only the words still
 * holding candidates (live_words), seeking each word's entry by a binary search when the interval
 * holds many more entries than words are left, else by stepping. The unindexed rules join last,
 * through their summary. Only an unnarrowed frame costs a word per 64 rules of the table. Out of
 * line: its frame and saved registers stay off the small tables' path. */
static __attribute__((noinline)) void SelectWords(VxdRuleIndex* idx, const VxdParse* p) {
    uint64_t* candidates;
    uint16_t* live;
    uint32_t live_count = 0;
    uint32_t words;
    uint32_t w;
    uint32_t i;
    uint32_t n;
    uint32_t order[kFields];
    uint32_t first[kFields];
    uint32_t end[kFields];
    uint32_t cost[kFields];
    uint32_t values[kFields];
    SumWalk walk;
    FrameValues(p, values);
    candidates = idx->candidates;
    live = idx->live_words;
    words = (idx->used + 63u) / 64u;
    if (idx->built > 0) {
        uint32_t narrowing = 0;
        for (i = 0; i < kFields; ++i) {
            VxdIndexField* f = &idx->fields[i];
            uint32_t j;
            uint32_t k = narrowing;
            if (f->wildcard_rules == idx->built) continue; /* narrows nothing */
            j = FieldInterval(f, values[i]);
            first[i] = f->first[j];
            end[i] = f->first[j + 1u];
            cost[i] = f->covering[j] + f->wildcard_rules;
            if (cost[i] == idx->built) continue; /* every rule: narrows nothing for this frame */
            while (k > 0 && cost[order[k - 1]] > cost[i]) {
                order[k] = order[k - 1];
                --k;
            }
            order[k] = i;
            ++narrowing;
        }
        if (narrowing == 0) { /* every built rule */
            for (w = 0; w < idx->built / 64u; ++w) {
                candidates[w] = ~(uint64_t)0;
                live[live_count++] = (uint16_t)w;
            }
            if (idx->built % 64u != 0) {
                candidates[w] = ((uint64_t)1 << (idx->built % 64u)) - 1u;
                live[live_count++] = (uint16_t)w;
            }
        }
        for (i = 0; i < narrowing; ++i) {
            const VxdIndexField* f = &idx->fields[order[i]];
            uint32_t e = first[order[i]];
            const uint32_t stop = end[order[i]];
            uint32_t kept = 0;
            if (i == 0) {
                /* the union of the interval's entry words and the wildcard's marked words */
                uint32_t wild;
                SumStart(&walk, f->wildcard_sum, idx->sum_words);
                wild = SumNext(&walk);
                for (;;) {
                    const uint32_t entry = e < stop ? f->entry_word[e] : 0xFFFFFFFFu;
                    uint64_t bits = 0;
                    w = entry < wild ? entry : wild;
                    if (w >= words) break;
                    if (w == wild) {
                        bits |= f->wildcard[w];
                        wild = SumNext(&walk);
                    }
                    if (w == entry) bits |= f->entry_bits[e++];
                    candidates[w] = bits;
                    live[kept++] = (uint16_t)w;
                }
            } else {
                for (n = 0; n < live_count; ++n) {
                    uint64_t bits;
                    w = live[n];
                    bits = f->wildcard[w];
                    if (stop - e > 8u * (live_count - n)) {
                        e = SeekWord(f->entry_word, e, stop, w);
                    } else {
                        while (e < stop && f->entry_word[e] < w) ++e;
                    }
                    if (e < stop && f->entry_word[e] == w) bits |= f->entry_bits[e];
                    bits &= candidates[w];
                    candidates[w] = bits;
                    if (bits != 0) {
                        live[kept++] = (uint16_t)w;
                    } else {
                        candidates[w] = 0;
                    }
                }
            }
            live_count = kept;
            if (live_count == 0) break;
        }
    }
    /* picked = live merged with the unindexed summary's words, ascending */
    SumStart(&walk, idx->unindexed_sum, idx->sum_words);
    {
        uint32_t extra = SumNext(&walk);
        n = 0;
        for (;;) {
            const uint32_t listed = n < live_count ? live[n] : 0xFFFFFFFFu;
            w = listed < extra ? listed : extra;
            if (w >= words) break;
            if (w == extra) {
                candidates[w] |= idx->unindexed[w];
                extra = SumNext(&walk);
            }
            if (w == listed) ++n;
            idx->picked[idx->picked_count++] = (uint16_t)w;
        }
    }
}

uint64_t VxdRuleIndex_QuietStamp(const VxdFilterTable* table) {
    const VxdRuleIndex* idx = table->index;
    return idx != NULL && !idx->stale && idx->picked_count == 0 ? idx->stamp : 0;
}

int VxdRuleIndex_StillQuiet(const VxdFilterTable* table, uint64_t stamp) {
    const VxdRuleIndex* idx = table->index;
    return stamp != 0 && g_index_enabled && idx != NULL && !idx->stale && idx->stamp == stamp;
}

/* ------------------------------------------------------------------ measuring */
uint32_t VxdRuleIndex_FirstMatch(uint32_t number, uint32_t direction, uint8_t* frame,
                                 uint32_t length) {
    VxdAdapter* a = VxdAdapter_Find(number);
    VxdFilterTable* table;
    VxdParse p;
    VxdRuleCursor cursor;
    VxdRule* r;
    uint32_t i = 0;
    uint32_t id = 0;
    if (a == NULL || direction > 1u) return 0;
    table = &a->tables[direction];
    VxdParse_Frame(a, frame, length, (uint8_t)direction, &p);
    if (p.ethertype != VXD_ETHERTYPE_IPV4 ||
        (p.flags & (VXD_PF_CHECKSUM | VXD_PF_NOT_IPV4 | VXD_PF_SHORT | VXD_PF_MALFORMED)) ||
        (!p.first_fragment && p.protocol != VXD_PROTO_ICMP)) {
        return 0;
    }
    VxdMutex_Enter(table->mutex);
    {
        const int indexed = VxdRuleIndex_Select(table, &p, &cursor);
        for (;;) {
            if (indexed) {
                r = VxdRuleIndex_Next(table, &cursor);
            } else {
                r = i < table->count ? table->slots[i++] : NULL;
            }
            if (r == NULL) break;
            if (r->state != VXD_STATE_ENFORCED ||
                (r->kind != VXD_KIND_ALLOW && r->kind != VXD_KIND_BLOCK) ||
                (r->flags_a & VXD_FA_PROMISCUOUS) || r->keyword_count != 0 ||
                (r->flags_b &
                 (VXD_FB_ATTACHMENTS | VXD_FB_REMOVE_ELEMENTS | VXD_FB_BLANK_ATTRIBUTES))) {
                continue;
            }
            if (VxdMatch_Rule(a, r, &p)) {
                id = r->id;
                break;
            }
        }
    }
    VxdMutex_Leave(table->mutex);
    return id;
}
