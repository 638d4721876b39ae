#pragma once
/* What the content files share among themselves: a rule's phrase index (content_phrases.c builds
 * it and tests the words of a frame against it; content.c reads it for the URL-extension and
 * content-type tests) and the calls between the two. Engine-internal: only content.c and
 * content_phrases.c include it. */

#include "engine.h"

typedef struct PhraseWord {
    uint32_t offset; /* in the rule's list buffer */
    uint16_t length;
} PhraseWord;

struct VxdPhrases {
    uint32_t count;                    /* phrases */
    uint32_t* first;                   /* per phrase: its first word in words */
    uint16_t* length;                  /* per phrase: its words */
    PhraseWord* words;                 /* every word of every phrase, in order */
    uint32_t mask;                     /* buckets - 1 */
    uint32_t* buckets;                 /* hash of a first word -> phrase + 1, 0 for none */
    uint32_t* chain;                   /* per phrase: the next phrase of its bucket + 1 */
    uint8_t* found;                    /* per phrase, all mode: found in this frame */
    struct VxdFirstWords* first_words; /* substring mode: the automaton, NULL without one */
    struct VxdWordScanner* scanner;    /* word mode: the word scanner, NULL without one */
    uint32_t limit_count;              /* a rating rule's limits */
    VxdRating* limits;
};

/* The phrase test of a word-mode rule over the frame's words (filter: VXD_WORDS_); 1 when the rule
 * matches or erased a phrase. */
int VxdContent_WordPhraseTest(VxdAdapter* a, const VxdRule* r, VxdParse* p, VxdScan* scan,
                              uint8_t filter);
/* Raw mode: each phrase searched in the rule's content window of the frame. */
int VxdContent_RawPhraseTest(VxdAdapter* a, const VxdRule* r, VxdParse* p, VxdScan* scan);
/* The type of a frame's content for its record: "multipart/" for a multipart stream. */
const char* VxdContent_StreamType(const VxdParse* p);

/* content_scan.c: the word scanner of a word-mode rule over its phrases (whose word offsets
 * count from lists), or NULL when memory is short or it would exceed 64 MB. */
struct VxdWordScanner* VxdContent_BuildScanner(const struct VxdPhrases* x, const uint8_t* lists,
                                               int exact);
void VxdContent_FreeScanner(struct VxdWordScanner* s);
/* Whether a phrase occurs among the words of text[0, length) (runs of 3 letters and digits or
 * more; a run that reaches the end is a word only when ends), its last word ending at carried
 * or after: what the word list of the text and the phrase test would find. */
int VxdContent_ScanWords(const struct VxdWordScanner* s, const uint8_t* text, uint32_t length,
                         uint32_t carried, int ends);
