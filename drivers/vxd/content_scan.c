/* The word scanner of a word-mode rule: one pass over the bytes of a text tells whether any of
 * the rule's phrases occurs among its words, with the cutting into words folded into the
 * automaton. A word is a run of at least 3 letters and digits; the text is read as the stream
 * "SEP word SEP word SEP ...", every other byte and every shorter run being part of a SEP, and a
 * phrase of words w1 .. wn is the pattern "SEP w1 SEP ... SEP wn SEP". The patterns make an
 * Aho-Corasick automaton whose failure links are folded into complete transitions over byte
 * classes (SEP, one class per byte of the phrases, one for every other word byte), so each byte
 * of the text costs one table step. At the end of a run shorter than 3 the automaton returns to
 * its state at the SEP before the run.
 *
 * Most words of a page start no phrase, and most pages hold none, so the automaton does not read
 * every byte: a filter first reads the text 64 bytes at a time, finds the starts of its words of
 * 3 bytes or more from a mask of the letters and digits, and looks each word's first 8 bytes
 * (folded, the word's end included when it is shorter) up in a bitmap of the phrases' first
 * words. Where the processor has SSSE3 and the phrases are few enough for it to leave out most
 * text, the word starts are first narrowed, 16 bytes per step, to those whose first two bytes
 * are in one of 8 buckets of the phrases' first two bytes (sets of low and high nibbles per
 * bucket). Only a word found in the bitmap is handed to the automaton, which starts at it as
 * after a SEP and reads on while the text still follows a path of its trie from that word; a
 * path that leaves the trie can only continue a phrase that starts at a later word, which the
 * filter judges in turn.
 *
 * Memory: the table (4 bytes per state and class), a byte per state and the bitmap (32 bits per
 * phrase, 64 bytes to 128 KB); while building, 8 bytes more per state for the failure links and
 * the queue. 10,000 phrases of the benchmark's one or two words: 6.9 MB.
 *
 * It finds what the word lists of content.c and the phrase buckets of content_phrases.c find,
 * and only decides whether there is anything to find: a text where it finds a phrase is read
 * again word by word, for the records and the edits. */
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <tmmintrin.h>
#define HAVE_PAIR_BUCKETS 1 /* built with SSSE3 code, run where the processor has it */
#endif

#include "content_scan.h"
#include "internal/phrases.h"
#include "vxd_content.h"

#define SCANNER_MAX_BYTES (64u * 1024u * 1024u) /* beyond this the rule has no scanner */
#define CLASS_SEP 0u
#define CLASS_OTHER 1u
/* In a step's target: a phrase ends there. Only SEP steps reach such states, every pattern
 * ending with a SEP. */
#define OUT_FLAG 0x80000000u
/* In a step's target: the step follows an edge of the trie (else a failure link). Row offsets
 * stay below 2^30, the table being at most 64 MB. */
#define TRIE_FLAG 0x40000000u
#define ROW_MASK 0x3FFFFFFFu
/* The first-word bitmap: bits per first word, and its smallest and largest size in bits. */
#define FILTER_BITS_PER_WORD 32u
#define FILTER_MIN_SHIFT 9u
#define FILTER_MAX_SHIFT 20u

struct VxdWordScanner {
    uint32_t classes;
    uint32_t start; /* the state after the SEP that begins every text */
    uint8_t class_of[256];
    uint32_t exact;        /* the rule compares exact case: the filter keys are not folded */
    uint32_t filter_shift; /* 64 - log2 of the bitmap's bits */
    uint64_t* filter;      /* bit per hashed first-word key (FirstWordKey) */
    /* The first two bytes of the phrases in 8 buckets, by nibble: a text position whose byte
     * and the next are both in a bucket's nibble sets may begin a phrase of that bucket. */
    uint32_t buckets; /* the processor runs the SSSE3 code that reads them */
    uint8_t low[2][16];
    uint8_t high[2][16];
    uint32_t* next; /* states * classes: the target's row offset (target * classes), with
                       OUT_FLAG when a pattern ends there or at a suffix of it and
                       TRIE_FLAG for an edge of the trie */
    uint8_t* out;   /* per state, while building: the same */
    size_t bytes;
};

static int s_prefilter_enabled = 1;

void VxdContent_SetScanPrefilter(int enabled) { s_prefilter_enabled = enabled != 0; }

/* The filter's key of a word: its first 8 bytes (fewer when it is shorter, the rest zero), with
 * letters folded unless exact; bytes in text order from the low byte up. */
static uint64_t FirstWordKey(const uint8_t* bytes, uint32_t length, int exact) {
    const uint32_t n = length < 8u ? length : 8u;
    uint64_t key = 0;
    uint32_t i;
    for (i = 0; i < n; ++i) key |= (uint64_t)bytes[i] << (8u * i);
    return exact ? key : key | (0x2020202020202020ull >> (8u * (8u - n)));
}

/* The bit of a key in a bitmap of 2^(64 - shift) bits. */
static uint32_t FilterBit(uint64_t key, uint32_t shift) {
    return (uint32_t)((key * 0x9E3779B97F4A7C15ull) >> shift);
}

/* Whether the phrase can be among a text's words at all: words of 3 bytes or more, letters and
 * digits only, in lower case unless the rule compares exact case. */
static int Findable(const struct VxdPhrases* x, const uint8_t* lists, uint32_t phrase, int exact) {
    uint32_t k;
    for (k = 0; k < x->length[phrase]; ++k) {
        const PhraseWord* w = &x->words[x->first[phrase] + k];
        uint32_t i;
        if (w->length < 3u) return 0;
        for (i = 0; i < w->length; ++i) {
            const uint8_t c = lists[w->offset + i];
            if (!VxdContent_IsWordByte(c) || (!exact && VxdContent_Fold(c) != c)) return 0;
        }
    }
    return x->length[phrase] > 0;
}

/* The pattern's symbols one by one: SEP, the words' classes with SEP between, SEP. */
typedef struct Pattern {
    const struct VxdPhrases* x;
    const uint8_t* lists;
    uint32_t phrase;
    uint32_t word;   /* current word */
    uint32_t offset; /* in it; its length means the SEP after it */
    int begun;
} Pattern;

static int NextSymbol(Pattern* t, const uint8_t* class_of, uint32_t* symbol) {
    const struct VxdPhrases* x = t->x;
    if (!t->begun) {
        t->begun = 1;
        *symbol = CLASS_SEP;
        return 1;
    }
    if (t->word >= x->length[t->phrase]) return 0;
    {
        const PhraseWord* w = &x->words[x->first[t->phrase] + t->word];
        if (t->offset < w->length) {
            *symbol = class_of[t->lists[w->offset + t->offset++]];
            return 1;
        }
        ++t->word;
        t->offset = 0;
        *symbol = CLASS_SEP;
        return 1;
    }
}

struct VxdWordScanner* VxdContent_BuildScanner(const struct VxdPhrases* x, const uint8_t* lists,
                                               int exact) {
    uint8_t seen[256];
    uint32_t classes = 2;
    uint64_t bound = 2; /* states: the root, the SEP after it, one per pattern symbol */
    uint32_t states = 1;
    uint32_t p;
    uint32_t c;
    uint32_t head = 0;
    uint32_t tail = 0;
    uint32_t filter_shift = FILTER_MIN_SHIFT;
    size_t bytes;
    uint8_t* block;
    struct VxdWordScanner* s;
    uint32_t* fail;
    uint32_t* queue;
    memset(seen, 0, sizeof seen);
    for (p = 0; p < x->count; ++p) {
        uint32_t k;
        if (!Findable(x, lists, p, exact)) continue;
        for (k = 0; k < x->length[p]; ++k) {
            const PhraseWord* w = &x->words[x->first[p] + k];
            uint32_t i;
            bound += (uint64_t)w->length + 1u;
            for (i = 0; i < w->length; ++i) seen[lists[w->offset + i]] = 1;
        }
        bound += 1u;
    }
    for (c = 0; c < 256u; ++c) classes += seen[c];
    /* The bitmap of first words: FILTER_BITS_PER_WORD bits or more per phrase. */
    while (filter_shift < FILTER_MAX_SHIFT &&
           ((uint64_t)1 << filter_shift) < (uint64_t)x->count * FILTER_BITS_PER_WORD) {
        ++filter_shift;
    }
    /* The table, the outputs, the bitmap, and while building the failure links and the queue. */
    if (bound * classes * sizeof(uint32_t) + bound * (1u + 2u * sizeof(uint32_t)) +
            ((uint64_t)1 << filter_shift) / 8u >
        SCANNER_MAX_BYTES) {
        return NULL;
    }
    bytes = sizeof *s + ((size_t)1 << filter_shift) / 8u +
            (size_t)bound * classes * sizeof(uint32_t) + (size_t)bound;
    block = (uint8_t*)VxdHeap_Alloc(bytes);
    if (block == NULL) return NULL;
    fail = (uint32_t*)VxdHeap_Alloc((size_t)bound * 2u * sizeof(uint32_t));
    if (fail == NULL) {
        VxdHeap_Free(block);
        return NULL;
    }
    memset(block, 0, bytes);
    memset(fail, 0, (size_t)bound * 2u * sizeof(uint32_t));
    queue = fail + bound;
    s = (struct VxdWordScanner*)(void*)block;
    s->filter = (uint64_t*)(void*)(block + sizeof *s);
    s->next = (uint32_t*)(void*)((uint8_t*)s->filter + ((size_t)1 << filter_shift) / 8u);
    s->out = (uint8_t*)(s->next + (size_t)bound * classes);
    s->classes = classes;
    s->exact = exact != 0;

    s->filter_shift = 64u - filter_shift;
    s->bytes = bytes;
    classes = 2;
    for (c = 0; c < 256u; ++c) {
        if (seen[c]) s->class_of[c] = (uint8_t)classes++;
    }
    /* The text's bytes: other bytes separate, word bytes not in any phrase are one class, and
     * without exact case a capital reads as its small letter. */
    {
        uint8_t text_class[256];
        for (c = 0; c < 256u; ++c) {
            const uint8_t folded = exact ? (uint8_t)c : VxdContent_Fold((uint8_t)c);
            text_class[c] = !VxdContent_IsWordByte((uint8_t)c) ? (uint8_t)CLASS_SEP
                            : seen[folded]                     ? s->class_of[folded]
                                                               : (uint8_t)CLASS_OTHER;
        }
        /* The trie (0 in next: no edge yet; the root is never a target), and the bitmap. */
        for (p = 0; p < x->count; ++p) {
            Pattern t;
            uint32_t state = 0;
            uint32_t symbol;
            if (!Findable(x, lists, p, exact)) continue;
            {
                const PhraseWord* w = &x->words[x->first[p]];
                const uint32_t bit =
                    FilterBit(FirstWordKey(lists + w->offset, w->length, exact), s->filter_shift);
                const uint8_t first = lists[w->offset];
                const uint8_t second = lists[w->offset + 1u];
                const uint8_t bucket = (uint8_t)(1u << ((first * 7u + second) % 8u));
                s->filter[bit / 64u] |= (uint64_t)1 << (bit % 64u);
                s->low[0][first & 15u] |= bucket;
                s->high[0][first >> 4] |= bucket;
                s->low[1][second & 15u] |= bucket;
                s->high[1][second >> 4] |= bucket;
            }
            memset(&t, 0, sizeof t);
            t.x = x;
            t.lists = lists;
            t.phrase = p;
            while (NextSymbol(&t, s->class_of, &symbol)) {
                uint32_t* edge = &s->next[(size_t)state * s->classes + symbol];
                if (*edge == 0) *edge = states++ | TRIE_FLAG;
                state = *edge & ROW_MASK;
            }
            s->out[state] = 1;
        }
        memcpy(s->class_of, text_class, sizeof text_class);
#if defined(HAVE_PAIR_BUCKETS)
        /* The buckets are read when they leave out most pairs of small letters and digits:
         * with many phrases every nibble is in every bucket, and they only cost. */
        {
            static const char kWordBytes[] = "abcdefghijklmnopqrstuvwxyz0123456789";
            uint32_t passed = 0;
            uint32_t i;
            uint32_t j;
            for (i = 0; i < 36u; ++i) {
                for (j = 0; j < 36u; ++j) {
                    const uint8_t a = (uint8_t)kWordBytes[i];
                    const uint8_t b = (uint8_t)kWordBytes[j];
                    passed += (s->low[0][a & 15u] & s->high[0][a >> 4] & s->low[1][b & 15u] &
                               s->high[1][b >> 4]) != 0;
                }
            }
            s->buckets = passed * 2u < 36u * 36u && __builtin_cpu_supports("ssse3");
        }
#endif
    }
    /* Failure links breadth first, folded into the transitions. */
    for (c = 0; c < s->classes; ++c) {
        if (s->next[c] != 0) queue[tail++] = s->next[c] & ROW_MASK;
    }
    while (head < tail) {
        const uint32_t state = queue[head++];
        const uint32_t f = fail[state];
        if (s->out[f]) s->out[state] = 1;
        for (c = 0; c < s->classes; ++c) {
            uint32_t* edge = &s->next[(size_t)state * s->classes + c];
            const uint32_t fallback = s->next[(size_t)f * s->classes + c] & ROW_MASK;
            if (*edge == 0) {
                *edge = fallback;
            } else {
                fail[*edge & ROW_MASK] = fallback;
                queue[tail++] = *edge & ROW_MASK;
            }
        }
    }
    s->start = s->next[CLASS_SEP] & ROW_MASK; /* the root when no phrase can be found */
    /* Each target as the offset of its row, so a step is one load and one add. */
    {
        const size_t cells = (size_t)states * s->classes;
        size_t cell;
        for (cell = 0; cell < cells; ++cell) {
            const uint32_t target = s->next[cell] & ROW_MASK;
            s->next[cell] = target * s->classes | (s->next[cell] & TRIE_FLAG) |
                            (s->out[target] ? OUT_FLAG : 0u);
        }
    }
    VxdHeap_Free(fail);
    return s;
}

void VxdContent_FreeScanner(struct VxdWordScanner* s) { VxdHeap_Free(s); }

struct VxdWordScanner* VxdContent_ScannerOf(const char* const* phrases, uint32_t count, int exact) {
    struct VxdPhrases x;
    size_t bytes = 0;
    uint32_t words = 0;
    uint32_t p;
    uint8_t* lists;
    struct VxdWordScanner* s = NULL;
    memset(&x, 0, sizeof x);
    for (p = 0; p < count; ++p) {
        const size_t length = strlen(phrases[p]);
        size_t i;
        bytes += length;
        words += 1u;
        for (i = 0; i < length; ++i) words += phrases[p][i] == ' ';
    }
    lists = (uint8_t*)VxdHeap_Alloc(bytes + 1u);
    x.first = (uint32_t*)VxdHeap_Alloc(sizeof(uint32_t) * (count + 1u));
    x.length = (uint16_t*)VxdHeap_Alloc(sizeof(uint16_t) * (count + 1u));
    x.words = (PhraseWord*)VxdHeap_Alloc(sizeof(PhraseWord) * (words + 1u));
    if (lists != NULL && x.first != NULL && x.length != NULL && x.words != NULL) {
        uint32_t at = 0;
        x.count = count;
        words = 0;
        for (p = 0; p < count; ++p) {
            const size_t length = strlen(phrases[p]);
            size_t i;
            memcpy(lists + at, phrases[p], length);
            x.first[p] = words;
            x.length[p] = 0;
            for (i = 0; i <= length; ++i) {
                if (i == length || phrases[p][i] == ' ') {
                    const uint32_t start = words > x.first[p] ? x.words[words - 1u].offset +
                                                                    x.words[words - 1u].length + 1u
                                                              : at;
                    x.words[words].offset = start;
                    x.words[words].length = (uint16_t)(at + i - start);
                    ++words;
                    ++x.length[p];
                }
            }
            at += (uint32_t)length;
        }
        s = VxdContent_BuildScanner(&x, lists, exact);
    }
    VxdHeap_Free(x.words);
    VxdHeap_Free(x.length);
    VxdHeap_Free(x.first);
    VxdHeap_Free(lists);
    return s;
}

size_t VxdContent_ScannerBytes(const struct VxdWordScanner* s) { return s != NULL ? s->bytes : 0; }

/* The first byte from `from` on that is not a letter or a digit (ASCII), or length. */
static uint32_t NextSeparator(const uint8_t* class_of, const uint8_t* text, uint32_t from,
                              uint32_t length) {
    uint32_t j = from;
#if defined(__SSE2__)
    const __m128i before_a = _mm_set1_epi8('a' - 1);
    const __m128i after_z = _mm_set1_epi8('z' + 1);
    const __m128i before_0 = _mm_set1_epi8('0' - 1);
    const __m128i after_9 = _mm_set1_epi8('9' + 1);
    const __m128i small = _mm_set1_epi8(0x20);
    while (length - j >= 16u) {
        /* Bytes of 128 and above are negative in these signed comparisons: never in range. */
        const __m128i v = _mm_loadu_si128((const __m128i*)(const void*)(text + j));
        const __m128i lower = _mm_or_si128(v, small);
        const __m128i letter =
            _mm_and_si128(_mm_cmpgt_epi8(lower, before_a), _mm_cmpgt_epi8(after_z, lower));
        const __m128i digit =
            _mm_and_si128(_mm_cmpgt_epi8(v, before_0), _mm_cmpgt_epi8(after_9, v));
        const uint32_t separators =
            ~(uint32_t)_mm_movemask_epi8(_mm_or_si128(letter, digit)) & 0xFFFFu;
        if (separators != 0) return j + (uint32_t)__builtin_ctz(separators);
        j += 16u;
    }
#endif
    while (j < length && class_of[text[j]] != CLASS_SEP) ++j;
    return j;
}

/* Every byte through the automaton. */
static int ScanAll(const struct VxdWordScanner* s, const uint8_t* text, uint32_t length,
                   uint32_t carried, int ends) {
    const uint32_t* next = s->next;
    const uint8_t* class_of = s->class_of;
    const uint32_t classes = s->classes;
    /* States as row offsets (state * classes). A run shorter than 3 is no word: at its end the
     * automaton goes back to where it was at the SEP before it, as if the run had been part of
     * that SEP. */
    uint32_t row = s->start * classes;
    uint32_t at_sep = row;
    uint32_t run = 0;
    uint32_t i;
    for (i = 0; i < length; ++i) {
        const uint32_t k = class_of[text[i]];
        if (k != CLASS_SEP) {
            row = next[row + k] & ROW_MASK;
            ++run;
            if (row == 0) {
                /* The root: every pattern begins with a SEP, so no byte of the rest of the
                 * word leaves it. On to the word's end without stepping. */
                const uint32_t from = i + 1u;
                const uint32_t j = NextSeparator(class_of, text, from, length);
                run += j - from;
                i = j - 1u;
            }
            continue;
        }
        if (run == 0) continue;
        if (run >= 3u) {
            const uint32_t step = next[row + CLASS_SEP];
            if ((step & OUT_FLAG) && i >= carried) return 1;
            at_sep = row = step & ROW_MASK;
        } else {
            row = at_sep;
        }
        run = 0;
    }
    /* A word that reaches the end is read with the next segment, unless the text ends here. */
    if (ends && run >= 3u) {
        if ((next[row + CLASS_SEP] & OUT_FLAG) && length >= carried) return 1;
    }
    return 0;
}

/* Whether a phrase ends in text[from, length) at carried or after, reading from a word start
 * `from` (after a SEP) for as long as the text follows the trie from there: the automaton as in
 * ScanAll, stopped at the first word that leaves the trie. */
static int PhraseFrom(const struct VxdWordScanner* s, const uint8_t* text, uint32_t length,
                      uint32_t from, uint32_t carried, int ends) {
    const uint32_t* next = s->next;
    const uint8_t* class_of = s->class_of;
    uint32_t row = s->start * s->classes;
    uint32_t at_sep = row;
    uint32_t run = 0;
    uint32_t off_trie = 0; /* the current run left the trie */
    uint32_t i;
    for (i = from; i < length; ++i) {
        const uint32_t k = class_of[text[i]];
        if (k != CLASS_SEP) {
            const uint32_t step = next[row + k];
            off_trie |= !(step & TRIE_FLAG);
            row = step & ROW_MASK;
            /* A word off the trie ends the path, unless it turns out shorter than 3. */
            if (++run >= 3u && off_trie) return 0;
            continue;
        }
        if (run == 0) continue;
        if (run >= 3u) {
            const uint32_t step = next[row + CLASS_SEP];
            /* A phrase found off the path is found all the same. */
            if ((step & OUT_FLAG) && i >= carried) return 1;
            if (!(step & TRIE_FLAG)) return 0;
            at_sep = row = step & ROW_MASK;
        } else {
            row = at_sep;
            off_trie = 0;
        }
        run = 0;
    }
    if (ends && run >= 3u) {
        if ((next[row + CLASS_SEP] & OUT_FLAG) && length >= carried) return 1;
    }
    return 0;
}

/* Bit j of the result: text[at + j] is a letter or digit (0 beyond length). */
static uint64_t WordBytes(const uint8_t* class_of, const uint8_t* text, uint32_t at,
                          uint32_t length) {
    uint64_t mask = 0;
    uint32_t j;
#if defined(__SSE2__)
    if (length - at >= 64u) {
        const __m128i before_a = _mm_set1_epi8('a' - 1);
        const __m128i after_z = _mm_set1_epi8('z' + 1);
        const __m128i before_0 = _mm_set1_epi8('0' - 1);
        const __m128i after_9 = _mm_set1_epi8('9' + 1);
        const __m128i small = _mm_set1_epi8(0x20);
        for (j = 0; j < 64u; j += 16u) {
            /* Bytes of 128 and above are negative in these signed comparisons: never in range. */
            const __m128i v = _mm_loadu_si128((const __m128i*)(const void*)(text + at + j));
            const __m128i lower = _mm_or_si128(v, small);
            const __m128i letter =
                _mm_and_si128(_mm_cmpgt_epi8(lower, before_a), _mm_cmpgt_epi8(after_z, lower));
            const __m128i digit =
                _mm_and_si128(_mm_cmpgt_epi8(v, before_0), _mm_cmpgt_epi8(after_9, v));
            mask |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_or_si128(letter, digit)) << j;
        }
        return mask;
    }
#endif
    for (j = 0; j < 64u && j < length - at; ++j) {
        mask |= (uint64_t)(class_of[text[at + j]] != CLASS_SEP) << j;
    }
    return mask;
}

/* The filter's key of the word at text[at], whose first n bytes (3 to 8) are its bytes: as
 * FirstWordKey, without a branch on n where 8 bytes can be read. */
static uint64_t TextKey(const uint8_t* text, uint32_t at, uint32_t n, uint32_t length,
                        uint64_t fold) {
    if (length - at >= 8u) {
        uint64_t key;
        memcpy(&key, text + at, 8u);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        key = __builtin_bswap64(key);
#endif
        return (key | fold) & (~0ull >> (64u - 8u * n));
    }
    return FirstWordKey(text + at, n, fold == 0);
}

#if defined(HAVE_PAIR_BUCKETS)
/* Bit j of the result: text[at + j] and text[at + j + 1] (folded unless exact) are in one
 * bucket of the phrases' first two bytes. Reads 65 bytes. */
__attribute__((target("ssse3"))) static uint64_t PairStarts(const struct VxdWordScanner* s,
                                                            const uint8_t* text, uint32_t at) {
    const __m128i fold = _mm_set1_epi8(s->exact ? 0 : 0x20);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i low0 = _mm_loadu_si128((const __m128i*)(const void*)s->low[0]);
    const __m128i high0 = _mm_loadu_si128((const __m128i*)(const void*)s->high[0]);
    const __m128i low1 = _mm_loadu_si128((const __m128i*)(const void*)s->low[1]);
    const __m128i high1 = _mm_loadu_si128((const __m128i*)(const void*)s->high[1]);
    uint64_t mask = 0;
    uint32_t j;
    for (j = 0; j < 64u; j += 16u) {
        const __m128i a =
            _mm_or_si128(_mm_loadu_si128((const __m128i*)(const void*)(text + at + j)), fold);
        const __m128i b =
            _mm_or_si128(_mm_loadu_si128((const __m128i*)(const void*)(text + at + j + 1u)), fold);
        const __m128i in_a =
            _mm_and_si128(_mm_shuffle_epi8(low0, _mm_and_si128(a, nibble)),
                          _mm_shuffle_epi8(high0, _mm_and_si128(_mm_srli_epi16(a, 4), nibble)));
        const __m128i in_b =
            _mm_and_si128(_mm_shuffle_epi8(low1, _mm_and_si128(b, nibble)),
                          _mm_shuffle_epi8(high1, _mm_and_si128(_mm_srli_epi16(b, 4), nibble)));
        const __m128i none = _mm_cmpeq_epi8(_mm_and_si128(in_a, in_b), _mm_setzero_si128());
        mask |= (uint64_t)(~(uint32_t)_mm_movemask_epi8(none) & 0xFFFFu) << j;
    }
    return mask;
}
#endif

/* The filter: the starts of the words of 3 bytes or more, 64 bytes at a time; each whose key is
 * in the bitmap is read on by PhraseFrom. */
static int ScanFiltered(const struct VxdWordScanner* s, const uint8_t* text, uint32_t length,
                        uint32_t carried, int ends) {
    const uint64_t* filter = s->filter;
    const uint32_t shift = s->filter_shift;
    const uint64_t fold = s->exact ? 0 : 0x2020202020202020ull;
    uint64_t previous = 0; /* the last byte before the block is a word byte (bit 0) */
    uint64_t current = WordBytes(s->class_of, text, 0, length);
    uint32_t base;
    for (base = 0; base < length; base += 64u) {
        const uint64_t following =
            length - base > 64u ? WordBytes(s->class_of, text, base + 64u, length) : 0;
        /* A word start: a word byte after a non-word byte, two word bytes after it. */
        uint64_t starts = current & ~((current << 1) | previous) &
                          ((current >> 1) | (following << 63)) &
                          ((current >> 2) | (following << 62));
#if defined(HAVE_PAIR_BUCKETS)
        if (s->buckets && starts != 0 && length - base > 64u) {
            starts &= PairStarts(s, text, base);
        }
#endif
        while (starts != 0) {
            const uint32_t b = (uint32_t)__builtin_ctzll(starts);
            /* The word bytes among the 8 from the start, and so the word's length up to 8
             * (following << 1 << (63 - b): its bits from 64 - b up, none when b is 0). */
            const uint64_t ahead = ((current >> b) | (following << 1 << (63u - b))) & 0xFFu;
            const uint32_t n = (uint32_t)__builtin_ctzll(~ahead);
            const uint32_t bit = FilterBit(TextKey(text, base + b, n, length, fold), shift);
            starts &= starts - 1u;
            if ((filter[bit / 64u] >> (bit % 64u)) & 1u) {
                if (PhraseFrom(s, text, length, base + b, carried, ends)) return 1;
            }
        }
        previous = current >> 63;
        current = following;
    }
    return 0;
}

int VxdContent_ScanWords(const struct VxdWordScanner* s, const uint8_t* text, uint32_t length,
                         uint32_t carried, int ends) {
    return s_prefilter_enabled ? ScanFiltered(s, text, length, carried, ends)
                               : ScanAll(s, text, length, carried, ends);
}
