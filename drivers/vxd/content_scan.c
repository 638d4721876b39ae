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
 * It finds what the word lists of content.c and the phrase buckets of content_phrases.c find,
 * and only decides whether there is anything to find: a text where it finds a phrase is read
 * again word by word, for the records and the edits. */
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/phrases.h"
#include "vxd_content.h"

#define SCANNER_MAX_BYTES (64u * 1024u * 1024u) /* beyond this the rule has no scanner */
#define CLASS_SEP 0u
#define CLASS_OTHER 1u
/* In a step's target: a phrase ends there. Only SEP steps reach such states, every pattern
 * ending with a SEP. */
#define OUT_FLAG 0x80000000u

struct VxdWordScanner {
    uint32_t classes;
    uint32_t start; /* the state after the SEP that begins every text */
    uint8_t class_of[256];
    uint32_t* next; /* states * classes: the target's row offset (target * classes), with
                       OUT_FLAG when a pattern ends there or at a suffix of it */
    uint8_t* out;   /* per state, while building: the same */
    size_t bytes;
};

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
    /* The table, the outputs, and while building the failure links and the queue. */
    if (bound * classes * sizeof(uint32_t) + bound * (1u + 2u * sizeof(uint32_t)) >
        SCANNER_MAX_BYTES) {
        return NULL;
    }
    bytes = sizeof *s + (size_t)bound * classes * sizeof(uint32_t) + (size_t)bound;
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
    s->next = (uint32_t*)(void*)(block + sizeof *s);
    s->out = (uint8_t*)(s->next + (size_t)bound * classes);
    s->classes = classes;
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
        /* The trie (0 in next: no edge yet; the root is never a target). */
        for (p = 0; p < x->count; ++p) {
            Pattern t;
            uint32_t state = 0;
            uint32_t symbol;
            if (!Findable(x, lists, p, exact)) continue;
            memset(&t, 0, sizeof t);
            t.x = x;
            t.lists = lists;
            t.phrase = p;
            while (NextSymbol(&t, s->class_of, &symbol)) {
                uint32_t* edge = &s->next[(size_t)state * s->classes + symbol];
                if (*edge == 0) *edge = states++;
                state = *edge;
            }
            s->out[state] = 1;
        }
        memcpy(s->class_of, text_class, sizeof text_class);
    }
    /* Failure links breadth first, folded into the transitions. */
    for (c = 0; c < s->classes; ++c) {
        if (s->next[c] != 0) queue[tail++] = s->next[c];
    }
    while (head < tail) {
        const uint32_t state = queue[head++];
        const uint32_t f = fail[state];
        if (s->out[f]) s->out[state] = 1;
        for (c = 0; c < s->classes; ++c) {
            uint32_t* edge = &s->next[(size_t)state * s->classes + c];
            const uint32_t fallback = s->next[(size_t)f * s->classes + c];
            if (*edge == 0) {
                *edge = fallback;
            } else {
                fail[*edge] = fallback;
                queue[tail++] = *edge;
            }
        }
    }
    s->start = s->next[CLASS_SEP]; /* the root when no phrase can be found */
    /* Each target as the offset of its row, so a step is one load and one add. */
    {
        const size_t cells = (size_t)states * s->classes;
        size_t cell;
        for (cell = 0; cell < cells; ++cell) {
            const uint32_t target = s->next[cell];
            s->next[cell] = target * s->classes | (s->out[target] ? OUT_FLAG : 0u);
        }
    }
    VxdHeap_Free(fail);
    return s;
}

void VxdContent_FreeScanner(struct VxdWordScanner* s) { VxdHeap_Free(s); }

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

int VxdContent_ScanWords(const struct VxdWordScanner* s, const uint8_t* text, uint32_t length,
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
            row = next[row + k];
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
            row = next[row + CLASS_SEP];
            if (row & OUT_FLAG) {
                if (i >= carried) return 1;
                row &= ~OUT_FLAG;
            }
            at_sep = row;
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
