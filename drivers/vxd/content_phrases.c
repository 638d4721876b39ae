/* The keyword phrases of content rules: each rule's phrase index (phrases and their words, buckets
 * by first word, and in substring mode an automaton over the first words), and the phrase tests
 * of a frame's words or of its raw content window, erasing what matched when asked. */
#include "internal/phrases.h"
#include "vxd_content.h"

#define MAX_NOTED 16u /* positions of a phrase's words noted for erasing */

/* ------------------------------------------------------------------ phrase index */
/* Substring mode: an Aho-Corasick automaton over the phrases' first words, so that one pass
 * over a word of the text finds every phrase whose first word lies inside it. Its transitions
 * are complete (failure links folded in) over byte classes: one class per byte that occurs in a
 * first word, class 0 for every other byte. It only chooses the candidates: each is then tested
 * whole, in phrase order, as without it. */
#define FIRST_WORDS_MAX_BYTES (8u * 1024u * 1024u) /* beyond this the phrases are tried in turn */

struct VxdFirstWords {
    uint32_t classes;
    uint8_t class_of[256];
    uint32_t* next;        /* states * classes */
    uint32_t* phrase_at;   /* per state: the first phrase whose first word ends there + 1 */
    uint32_t* dict;        /* per state: the nearest proper suffix state with phrases, 0 none */
    uint32_t* next_phrase; /* per phrase: the next phrase whose first word ends at its state + 1 */
    uint64_t* candidates;  /* one bit per phrase, clear between words */
};
VXD_STATIC_ASSERT(sizeof(struct VxdFirstWords) % sizeof(uint64_t) == 0, "bitmap alignment");

/* FNV-1a over a word's bytes. */
static uint32_t WordHash(const uint8_t* bytes, uint32_t length) {
    uint32_t h = 2166136261u;
    uint32_t i;
    for (i = 0; i < length; ++i) h = (h ^ bytes[i]) * 16777619u;
    return h;
}

/* Walks the keyword text: entries of a u16 length and that many bytes. Word mode: ";" ends a
 * phrase, a single blank is passed over, the terminating zero is not compared. Raw mode: every
 * entry is a phrase. Counts phrases and words, and fills the index when it is given. */
static void ReadKeywords(const uint8_t* text, uint32_t bytes, uint32_t entries, int raw,
                         uint32_t base, struct VxdPhrases* x, uint32_t* phrases, uint32_t* words) {
    uint32_t at = 0;
    uint32_t e;
    int open = 0;
    *phrases = *words = 0;
    for (e = 0; e < entries && bytes - at >= 2u; ++e) {
        uint32_t length = Vxd_Le16(text + at);
        const uint32_t start = at + 2u;
        if (length > bytes - start) break;
        at = start + length;
        if (length > 0 && text[start + length - 1u] == 0) --length;
        if (!raw && length == 1 && text[start] == ';') {
            open = 0;
            continue;
        }
        if (length == 0 || (!raw && length == 1 && text[start] == ' ')) continue;
        if (raw || !open) {
            if (x != NULL) {
                x->first[*phrases] = *words;
                x->length[*phrases] = 0;
            }
            ++*phrases;
            open = !raw;
        }
        if (x != NULL) {
            x->words[*words].offset = base + start;
            x->words[*words].length = (uint16_t)length;
            ++x->length[*phrases - 1u];
        }
        ++*words;
    }
}

/* Builds the automaton over the first words of x (whose word offsets count from lists). NULL
 * when memory is short or the automaton would be larger than FIRST_WORDS_MAX_BYTES; the
 * phrases are then tried in turn. */
static int s_first_words_enabled = 1;

void VxdContent_SetSubstringAutomaton(int enabled) { s_first_words_enabled = enabled != 0; }

static int s_scanner_enabled = 1;

void VxdContent_SetWordScanner(int enabled) { s_scanner_enabled = enabled != 0; }

static struct VxdFirstWords* BuildFirstWords(const struct VxdPhrases* x, const uint8_t* lists) {
    uint8_t seen[256];
    uint32_t classes = 1;
    uint32_t bound = 1; /* states: the root and at most one per byte of the first words */
    uint32_t p;
    uint32_t c;
    uint32_t states = 1;
    uint32_t head = 0;
    uint32_t tail = 0;
    size_t bytes;
    uint8_t* block;
    struct VxdFirstWords* a;
    uint32_t* queue;
    memset(seen, 0, sizeof seen);
    for (p = 0; p < x->count; ++p) {
        const PhraseWord* w = &x->words[x->first[p]];
        uint32_t i;
        bound += w->length;
        for (i = 0; i < w->length; ++i) seen[lists[w->offset + i]] = 1;
    }
    for (c = 0; c < 256u; ++c) classes += seen[c];
    if ((uint64_t)bound * classes * sizeof(uint32_t) + (uint64_t)bound * 3u * sizeof(uint32_t) >
        FIRST_WORDS_MAX_BYTES) {
        return NULL;
    }
    bytes = sizeof *a + sizeof(uint32_t) * ((size_t)bound * classes + (size_t)bound * 3u) +
            sizeof(uint32_t) * x->count + sizeof(uint64_t) * ((x->count + 63u) / 64u);
    block = (uint8_t*)VxdHeap_Alloc(bytes);
    if (block == NULL) return NULL;
    memset(block, 0, bytes);
    a = (struct VxdFirstWords*)(void*)block;
    /* The 64-bit words first: the structure's size keeps them aligned. */
    a->candidates = (uint64_t*)(void*)(block + sizeof *a);
    a->next = (uint32_t*)(void*)(a->candidates + (x->count + 63u) / 64u);
    a->phrase_at = a->next + (size_t)bound * classes;
    a->dict = a->phrase_at + bound;
    queue = a->dict + bound; /* the breadth-first order; also the failure link while building */
    a->next_phrase = queue + bound;
    a->classes = classes;
    classes = 1;
    for (c = 0; c < 256u; ++c) a->class_of[c] = seen[c] ? (uint8_t)classes++ : 0u;
    /* The trie; 0 in next means no edge yet (the root is never a target). Phrases of one
     * state are chained in phrase order. */
    for (p = x->count; p-- > 0;) {
        const PhraseWord* w = &x->words[x->first[p]];
        uint32_t state = 0;
        uint32_t i;
        for (i = 0; i < w->length; ++i) {
            uint32_t* edge =
                &a->next[(size_t)state * a->classes + a->class_of[lists[w->offset + i]]];
            if (*edge == 0) *edge = states++;
            state = *edge;
        }
        a->next_phrase[p] = a->phrase_at[state];
        a->phrase_at[state] = p + 1u;
    }
    /* Failure links breadth first, folded into the transitions; queue[] doubles as the order
     * and, through fail[], the links (kept in dict until the dictionary links replace them). */
    for (c = 0; c < a->classes; ++c) {
        const uint32_t child = a->next[c];
        if (child != 0) {
            a->dict[child] = 0; /* failure: the root */
            queue[tail++] = child;
        }
    }
    while (head < tail) {
        const uint32_t state = queue[head++];
        const uint32_t fail = a->dict[state];
        for (c = 0; c < a->classes; ++c) {
            uint32_t* edge = &a->next[(size_t)state * a->classes + c];
            const uint32_t fallback = a->next[(size_t)fail * a->classes + c];
            if (*edge == 0) {
                *edge = fallback;
            } else {
                a->dict[*edge] = fallback;
                queue[tail++] = *edge;
            }
        }
    }
    /* Dictionary links: the nearest state on the failure chain that ends a first word. States
     * come in breadth-first order, so a state's failure target is done before it. */
    for (head = 0; head < tail; ++head) {
        const uint32_t state = queue[head];
        const uint32_t fail = a->dict[state];
        a->dict[state] = a->phrase_at[fail] != 0 ? fail : (fail != 0 ? a->dict[fail] : 0u);
    }
    return a;
}

uint32_t VxdContent_PrepareRule(const uint8_t* body, const uint8_t* variable,
                                uint32_t variable_bytes, struct VxdPhrases** out) {
    const uint32_t host_bytes = Vxd_Le32(body + VXD_BODY_HOST_LIST_BYTES);
    const uint32_t keyword_bytes = Vxd_Le16(body + VXD_BODY_KEYWORD_BYTES);
    const uint32_t entries = Vxd_Le16(body + VXD_BODY_KEYWORD_COUNT);
    const int raw = (Vxd_Le32(body + VXD_BODY_FLAGS_A) & VXD_FA_RAW) != 0;
    const int ratings = (Vxd_Le32(body + VXD_BODY_FLAGS_A) & VXD_FA_RATINGS) != 0;
    uint32_t phrases = 0;
    uint32_t words = 0;
    uint32_t buckets = 1;
    size_t bytes;
    uint8_t* block;
    struct VxdPhrases* x;
    *out = NULL;
    if (variable == NULL || entries == 0 || host_bytes > variable_bytes ||
        keyword_bytes > variable_bytes - host_bytes) {
        return VXD_OK;
    }
    ReadKeywords(variable + host_bytes, keyword_bytes, entries, raw, 0, NULL, &phrases, &words);
    if (phrases == 0) return VXD_OK;
    while (buckets < phrases * 2u) buckets <<= 1;
    bytes = sizeof *x + sizeof(uint32_t) * phrases * 2u + sizeof(uint16_t) * phrases +
            sizeof(PhraseWord) * words + sizeof(uint32_t) * buckets + phrases;
    if (ratings) {
        bytes = (bytes + 7u) & ~(size_t)7u;
        bytes += sizeof(VxdRating) * VXD_RATINGS_MAX;
    }
    block = (uint8_t*)VxdHeap_Alloc(bytes);
    if (block == NULL) return VXD_ERR_NO_LIST_MEMORY;
    memset(block, 0, bytes);
    x = (struct VxdPhrases*)(void*)block;
    x->count = phrases;
    x->first = (uint32_t*)(void*)(block + sizeof *x);
    x->chain = x->first + phrases;
    x->buckets = x->chain + phrases;
    x->mask = buckets - 1u;
    x->words = (PhraseWord*)(void*)(x->buckets + buckets);
    x->length = (uint16_t*)(void*)(x->words + words);
    x->found = (uint8_t*)(x->length + phrases);
    ReadKeywords(variable + host_bytes, keyword_bytes, entries, raw, host_bytes, x, &phrases,
                 &words);
    if (ratings) {
        x->limits = (VxdRating*)(void*)(block + bytes - sizeof(VxdRating) * VXD_RATINGS_MAX);
        x->limit_count =
            VxdHtml_ReadLimits(variable + host_bytes, keyword_bytes, entries, x->limits);
    }
    if (!raw && (Vxd_Le32(body + VXD_BODY_FLAGS_A) & VXD_FA_SUBSTRING) && s_first_words_enabled) {
        x->first_words = BuildFirstWords(x, variable);
    }
    if (!raw && !(Vxd_Le32(body + VXD_BODY_FLAGS_A) & VXD_FA_SUBSTRING) && s_scanner_enabled) {
        x->scanner = VxdContent_BuildScanner(
            x, variable, (Vxd_Le32(body + VXD_BODY_FLAGS_A) & VXD_FA_EXACT_CASE) != 0);
    }
    *out = x;
    return VXD_OK;
}

void VxdContent_LinkRule(VxdRule* rule, struct VxdPhrases* phrases) {
    uint32_t p;
    VxdContent_UnlinkRule(rule);
    rule->phrases = phrases;
    if (phrases == NULL || rule->lists == NULL) return;
    /* Buckets by the first word's bytes (the list buffer is the rule's from now on). */
    for (p = phrases->count; p-- > 0;) {
        const PhraseWord* w = &phrases->words[phrases->first[p]];
        const uint32_t b = WordHash(rule->lists + w->offset, w->length) & phrases->mask;
        phrases->chain[p] = phrases->buckets[b];
        phrases->buckets[b] = p + 1u;
    }
}

const VxdRating* VxdContent_Limits(const VxdRule* rule, uint32_t* count) {
    *count = rule->phrases != NULL ? rule->phrases->limit_count : 0u;
    return rule->phrases != NULL ? rule->phrases->limits : NULL;
}

void VxdContent_UnlinkRule(VxdRule* rule) {
    if (rule->phrases != NULL) {
        VxdHeap_Free(rule->phrases->first_words);
        VxdContent_FreeScanner(rule->phrases->scanner);
    }
    VxdHeap_Free(rule->phrases);
    rule->phrases = NULL;
}

/* ------------------------------------------------------------------ phrase test */
typedef struct Noted {
    uint32_t count;
    uint16_t position[MAX_NOTED];
    uint16_t length[MAX_NOTED];
} Noted;

static int WordEquals(const VxdRule* r, const VxdScan* scan, const VxdWord* w,
                      const PhraseWord* pw) {
    const uint8_t* want = r->lists + pw->offset;
    const uint8_t* have = (r->flags_a & VXD_FA_EXACT_CASE)
                              ? scan->text + w->position
                              : (const uint8_t*)scan->word_text + w->text;
    uint32_t offset;
    if (r->flags_a & VXD_FA_SUBSTRING) {
        return VxdContent_FindText(want, pw->length, have, w->length, 1, &offset);
    }
    return w->length == pw->length && memcmp(want, have, pw->length) == 0;
}

/* Whether phrase p runs from word index first on; notes its words. */
/* Whether a word is one the rule's word filter lets through. */
static int Passes(const VxdWord* w, uint8_t filter) {
    return filter == VXD_WORDS_ALL || (filter == VXD_WORDS_HEAD) == (w->head != 0);
}

static int PhraseAt(const VxdRule* r, const VxdScan* scan, uint32_t phrase, uint32_t first,
                    uint8_t filter, Noted* noted) {
    const struct VxdPhrases* x = r->phrases;
    const uint32_t words = x->length[phrase];
    uint32_t k;
    if (words > scan->word_count - first) return 0;
    for (k = 0; k < words; ++k) {
        if (!Passes(&scan->words[first + k], filter) ||
            !WordEquals(r, scan, &scan->words[first + k], &x->words[x->first[phrase] + k])) {
            return 0;
        }
    }
    /* Found once already when all of it lay in the carried tail, unless its last word ended
     * the previous segment (a word that reaches the end of a segment is read with the next). */
    {
        const VxdWord* last = &scan->words[first + words - 1u];
        if ((uint32_t)last->position + last->length < scan->carried) return 0;
    }
    noted->count = 0;
    for (k = 0; k < words && k < MAX_NOTED; ++k) {
        noted->position[k] = scan->words[first + k].position;
        noted->length[k] = scan->words[first + k].length;
        noted->count = k + 1u;
    }
    return 1;
}

static void Erase(VxdParse* p, VxdScan* scan, const Noted* noted) {
    uint32_t k;
    uint32_t i;
    for (k = 0; k < noted->count; ++k) {
        for (i = 0; i < noted->length[k]; ++i) {
            VxdContent_EditText(p, scan, (uint32_t)noted->position[k] + i, '*');
        }
    }
    p->content |= VXD_CT_MATCHED;
}

/* What testing one phrase at a word did. */
#define PHRASE_NONE 0    /* not there, or found again in all mode */
#define PHRASE_ERASED 1  /* there and erased: the text may have changed */
#define PHRASE_DECIDES 2 /* the rule matches */

static int TestPhrase(VxdAdapter* a, const VxdRule* r, VxdParse* p, VxdScan* scan, uint32_t phrase,
                      uint32_t w, uint8_t filter, uint32_t* found) {
    const struct VxdPhrases* x = r->phrases;
    Noted noted;
    if (!PhraseAt(r, scan, phrase, w, filter, &noted)) return PHRASE_NONE;
    if (r->flags_a & VXD_FA_ERASE) {
        Erase(p, scan, &noted);
        VxdContent_Log(a, r, p, VXD_LOG_ERASED, scan->word_text + scan->words[w].text,
                       VxdContent_StreamType(p));
        return PHRASE_ERASED;
    }
    if (!(r->flags_a & VXD_FA_ALL)) {
        VxdContent_NoteLog(r, p, VXD_LOG_PHRASE, scan->word_text + scan->words[w].text);
        return PHRASE_DECIDES;
    }
    if (!x->found[phrase]) {
        x->found[phrase] = 1;
        if (++*found == x->count) {
            VxdContent_NoteLog(r, p, VXD_LOG_PHRASE, "");
            return PHRASE_DECIDES;
        }
    }
    return PHRASE_NONE;
}

/* Marks the phrases whose first word lies inside the word's bytes; 0 when there are none, else
 * the lowest and highest marked. */
static int MarkCandidates(struct VxdFirstWords* f, const uint8_t* bytes, uint32_t length,
                          uint32_t* lowest, uint32_t* highest) {
    uint32_t state = 0;
    uint32_t i;
    int any = 0;
    for (i = 0; i < length; ++i) {
        uint32_t hit;
        state = f->next[(size_t)state * f->classes + f->class_of[bytes[i]]];
        for (hit = f->phrase_at[state] != 0 ? state : f->dict[state]; hit != 0;
             hit = f->dict[hit]) {
            uint32_t q;
            for (q = f->phrase_at[hit]; q != 0; q = f->next_phrase[q - 1u]) {
                const uint32_t phrase = q - 1u;
                f->candidates[phrase / 64u] |= (uint64_t)1 << (phrase % 64u);
                if (!any || phrase < *lowest) *lowest = phrase;
                if (!any || phrase > *highest) *highest = phrase;
                any = 1;
            }
        }
    }
    return any;
}

static void ClearCandidates(struct VxdFirstWords* f, uint32_t lowest, uint32_t highest) {
    uint32_t k;
    for (k = lowest / 64u; k <= highest / 64u; ++k) f->candidates[k] = 0;
}

/* Substring mode with the automaton: the phrases that may start at word w, in phrase order, as
 * the plain loop would try them. After an erase of exact-case text the word's bytes may have
 * changed: the rest of the phrases are then tried in turn. */
static int SubstringPhrasesAt(VxdAdapter* a, const VxdRule* r, VxdParse* p, VxdScan* scan,
                              uint32_t w, uint8_t filter, uint32_t* found) {
    const struct VxdPhrases* x = r->phrases;
    struct VxdFirstWords* f = x->first_words;
    const VxdWord* word = &scan->words[w];
    const uint8_t* bytes = (r->flags_a & VXD_FA_EXACT_CASE)
                               ? scan->text + word->position
                               : (const uint8_t*)scan->word_text + word->text;
    uint32_t lowest = 0;
    uint32_t highest = 0;
    uint32_t phrase;
    /* A word the filter leaves out starts no phrase. */
    if (!Passes(word, filter)) return PHRASE_NONE;
    if (!MarkCandidates(f, bytes, word->length, &lowest, &highest)) return PHRASE_NONE;
    for (phrase = lowest; phrase <= highest; ++phrase) {
        int outcome;
        if (!(f->candidates[phrase / 64u] & ((uint64_t)1 << (phrase % 64u)))) continue;
        outcome = TestPhrase(a, r, p, scan, phrase, w, filter, found);
        if (outcome == PHRASE_DECIDES) {
            ClearCandidates(f, lowest, highest);
            return PHRASE_DECIDES;
        }
        if (outcome == PHRASE_ERASED && (r->flags_a & VXD_FA_EXACT_CASE)) {
            ClearCandidates(f, lowest, highest);
            while (++phrase < x->count) {
                if (TestPhrase(a, r, p, scan, phrase, w, filter, found) == PHRASE_DECIDES) {
                    return PHRASE_DECIDES;
                }
            }
            return PHRASE_NONE;
        }
    }
    ClearCandidates(f, lowest, highest);
    return PHRASE_NONE;
}

int VxdContent_WordPhraseTest(VxdAdapter* a, const VxdRule* r, VxdParse* p, VxdScan* scan,
                              uint8_t filter) {
    const struct VxdPhrases* x = r->phrases;
    uint32_t found = 0;
    uint32_t w;
    if (r->flags_a & VXD_FA_ALL) memset(x->found, 0, x->count);
    for (w = 0; w < scan->word_count; ++w) {
        uint32_t phrase;
        uint32_t next;
        if ((r->flags_a & VXD_FA_SUBSTRING) && x->first_words != NULL) {
            if (SubstringPhrasesAt(a, r, p, scan, w, filter, &found) == PHRASE_DECIDES) return 1;
            continue;
        }
        if (r->flags_a & VXD_FA_SUBSTRING) {
            phrase = 0; /* a first word may lie inside a listed word: every phrase is a candidate */
            next = x->count > 0 ? 1u : 0u;
        } else {
            const VxdWord* word = &scan->words[w];
            const uint8_t* bytes = (r->flags_a & VXD_FA_EXACT_CASE)
                                       ? scan->text + word->position
                                       : (const uint8_t*)scan->word_text + word->text;
            next = x->buckets[WordHash(bytes, word->length) & x->mask];
            phrase = next;
        }
        while (next != 0) {
            if (r->flags_a & VXD_FA_SUBSTRING) {
                phrase = next - 1u;
                next = next < x->count ? next + 1u : 0u;
            } else {
                phrase = next - 1u;
                next = x->chain[phrase];
            }
            if (TestPhrase(a, r, p, scan, phrase, w, filter, &found) == PHRASE_DECIDES) return 1;
        }
    }
    return (p->content & VXD_CT_MATCHED) != 0;
}

/* Raw mode: each phrase searched in the content window of the frame. */
int VxdContent_RawPhraseTest(VxdAdapter* a, const VxdRule* r, VxdParse* p, VxdScan* scan) {
    const struct VxdPhrases* x = r->phrases;
    const uint32_t window_offset = Vxd_Le16(r->raw + VXD_BODY_WINDOW_OFFSET);
    uint32_t window_length = Vxd_Le16(r->raw + VXD_BODY_WINDOW_LENGTH);
    uint32_t found = 0;
    uint32_t phrase;
    if (window_offset >= p->length) return 0;
    if (window_length == 0 || window_length > p->length - window_offset) {
        window_length = p->length - window_offset;
    }
    for (phrase = 0; phrase < x->count; ++phrase) {
        const PhraseWord* pw = &x->words[x->first[phrase]];
        uint32_t offset;
        if (!VxdContent_FindText(r->lists + pw->offset, pw->length, p->frame + window_offset,
                                 window_length, (r->flags_a & VXD_FA_EXACT_CASE) != 0, &offset)) {
            if (r->flags_a & VXD_FA_ALL) return 0;
            continue;
        }
        if (r->flags_a & VXD_FA_ERASE) {
            const uint32_t at = window_offset + offset;
            uint32_t i;
            for (i = 0; i < pw->length; ++i) {
                const uint32_t frame_at = at + i;
                if (frame_at >= p->payload_offset &&
                    frame_at - p->payload_offset < p->payload_length) {
                    VxdContent_EditText(p, scan, scan->carried + (frame_at - p->payload_offset),
                                        '*');
                }
            }
            p->content |= VXD_CT_MATCHED;
            VxdContent_Log(a, r, p, VXD_LOG_ERASED, "", VxdContent_StreamType(p));
        }
        if (!(r->flags_a & VXD_FA_ALL)) return 1;
        ++found;
    }
    return found == x->count || (p->content & VXD_CT_MATCHED);
}
