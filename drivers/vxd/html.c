/* HTML pages in responses: the words of the head (title, keywords and description meta tags)
 * and of the body, the PICS labels of the head rated against a rule's limits, and the removal
 * of object, embed and applet elements from the passing frames.
 *
 * The scanners read the frame's scan text (the carried tail of the previous segment, then the
 * payload) word by word; what they learn of the page lives in the connection's stream (page
 * flags, HTML depth, meta-tag progress, label text), so a page is followed across segments
 * without reassembly. A word that ends inside the carried tail was read with the previous
 * segment: it only joins the word list again (a phrase can run on into this segment), its tag
 * changes no state. */
#include "internal/content.h"
#include "internal/engine.h"

#define IN_ELEMENT (VXD_PG_IN_OBJECT | VXD_PG_IN_EMBED | VXD_PG_IN_APPLET)
#define PICS_FLAGS (VXD_PG_PICS_LIST_OPEN | VXD_PG_PICS_CONTINUES)

/* Progress through the attribute words of a meta tag (VxdStream.meta_step). */
#define META_NONE 0u
#define META_OPEN 1u  /* "<meta" */
#define META_NAME 2u  /* name */
#define META_NAMED 3u /* name="keywords" or name="description" */
#define META_HTTP 4u  /* http */
#define META_EQUIV 5u /* http-equiv */
#define META_PICS 6u  /* http-equiv="pics */

typedef struct Scanner {
    VxdAdapter* a;
    const VxdRule* r;
    VxdParse* p;
    VxdScan* scan;
    VxdStream* s;
    int head;    /* the head scan, else the body scan */
    int removal; /* the rule removes active elements from this frame */
    int stop;    /* the head scan reached the body, or the page ended */
    uint32_t resume;
} Scanner;

void VxdHtml_ResetPage(VxdStream* s) {
    s->page = 0;
    s->html_depth = 0;
    s->meta_step = META_NONE;
    s->pics_opener = 0;
    s->pics_ratings = 0;
}

/* Whether the word at start, n bytes, folded, is the token. */
static int Is(const VxdScan* scan, uint32_t start, uint32_t n, const char* token) {
    uint32_t i;
    for (i = 0; i < n; ++i) {
        if (token[i] == 0 || VxdContent_Fold(scan->text[start + i]) != (uint8_t)token[i]) return 0;
    }
    return token[n] == 0;
}

/* Blanks the scan text from..to (the frame's bytes only). */
static void Blank(Scanner* k, uint32_t from, uint32_t to) {
    uint32_t i;
    if (from < k->scan->carried) from = k->scan->carried;
    for (i = from; i < to && i < k->scan->length; ++i) {
        VxdContent_EditText(k->p, k->scan, i, ' ');
        k->s->page |= VXD_PG_REMOVED;
        k->scan->removed_here = 1;
    }
}

/* ------------------------------------------------------------------ PICS labels */
static const char kOpenerR[] = " r (";
static const char kOpenerRatings[] = " ratings (";

static uint8_t Advance(uint8_t progress, const char* opener, uint8_t c) {
    if ((uint8_t)opener[progress] == c) return (uint8_t)(progress + 1u);
    return c == ' ' ? 1u : 0u;
}

/* Reads the label from position from of the scan text to its ">" (or the segment's end, and on
 * in the next segment): every rating list, opened by " r (" or " ratings (" and closed by ")",
 * is appended to the label text, letters folded, ")" as a blank. The openers and the lists run
 * on across segments. */
static void ReadLabel(Scanner* k, uint32_t from) {
    VxdStream* s = k->s;
    const VxdScan* scan = k->scan;
    uint32_t i;
    if (from < scan->carried) from = scan->carried;
    if (s->pics_length >= VXD_PICS_MAX) {
        s->page &= ~(uint32_t)PICS_FLAGS;
        return;
    }
    s->page |= VXD_PG_PICS_CONTINUES;
    for (i = from; i < scan->length; ++i) {
        const uint8_t c = VxdContent_Fold(scan->text[i]);
        if (c == '>') {
            s->page &= ~(uint32_t)PICS_FLAGS;
            s->pics_opener = s->pics_ratings = 0;
            return;
        }
        if (s->page & VXD_PG_PICS_LIST_OPEN) {
            if (c == ')') s->page &= ~(uint32_t)VXD_PG_PICS_LIST_OPEN;
            s->pics[s->pics_length++] = (char)(c == ')' ? ' ' : c);
            s->pics[s->pics_length] = 0;
            if (s->pics_length >= VXD_PICS_MAX) {
                s->page &= ~(uint32_t)PICS_FLAGS;
                return;
            }
            continue;
        }
        s->pics_opener = Advance(s->pics_opener, kOpenerR, c);
        s->pics_ratings = Advance(s->pics_ratings, kOpenerRatings, c);
        if (s->pics_opener == sizeof kOpenerR - 1u ||
            s->pics_ratings == sizeof kOpenerRatings - 1u) {
            s->page |= VXD_PG_PICS_LIST_OPEN;
            s->pics_opener = s->pics_ratings = 0;
        }
    }
}

/* Category names and decimal values in turn, apart by single blanks. A value is the number its
 * leading digits make, at most 65535. */
static uint32_t ReadPairs(const char* text, uint32_t length, uint32_t name_max, uint32_t value_max,
                          VxdRating* out) {
    uint32_t count = 0;
    uint32_t at = 0;
    while (count < VXD_RATINGS_MAX && at < length) {
        uint32_t start = at;
        uint32_t value = 0;
        int digits = 1;
        while (at < length && text[at] != ' ') ++at;
        if (at == start || at - start > name_max) break;
        memcpy(out[count].name, text + start, at - start);
        out[count].name[at - start] = 0;
        out[count].length = (uint16_t)(at - start);
        if (at < length) ++at;
        start = at;
        while (at < length && text[at] != ' ') {
            if (text[at] < '0' || text[at] > '9') digits = 0;
            if (digits && value < 65535u) value = value * 10u + (uint32_t)(text[at] - '0');
            ++at;
        }
        if (at == start || at - start > value_max) break;
        out[count].value = (uint16_t)(value < 65535u ? value : 65535u);
        ++count;
        if (at < length) ++at;
    }
    return count;
}

uint32_t VxdHtml_ParseRatingList(const char* text, uint32_t length, VxdRating* ratings) {
    return ReadPairs(text, length, VXD_RATING_NAME - 1u, 6u, ratings);
}

uint32_t VxdHtml_ReadLimits(const uint8_t* text, uint32_t bytes, uint32_t entries,
                            VxdRating* limits) {
    /* The entries joined by blanks (a phrase separator is a blank too). */
    char joined[VXD_RATINGS_MAX * 2u * (VXD_RATING_NAME + 1u)];
    uint32_t used = 0;
    uint32_t at = 0;
    uint32_t e;
    for (e = 0; e < entries && bytes - at >= 2u; ++e) {
        uint32_t length = Vxd_Le16(text + at);
        const uint32_t start = at + 2u;
        uint32_t i;
        if (length > bytes - start) break;
        at = start + length;
        if (length > 0 && text[start + length - 1u] == 0) --length;
        if (length == 1 && (text[start] == ';' || text[start] == ' ')) continue;
        if (length == 0) continue;
        if (used > 0) {
            if (used >= sizeof joined) break;
            joined[used++] = ' ';
        }
        for (i = 0; i < length && used < sizeof joined; ++i) {
            joined[used++] = (char)VxdContent_Fold(text[start + i] == 0 ? ' ' : text[start + i]);
        }
    }
    return ReadPairs(joined, used, VXD_RATING_NAME, 7u, limits);
}

static void RatingText(char* out, size_t size, const VxdRating* rating) {
    size_t n = 0;
    uint32_t v = rating->value;
    char digits[8];
    size_t d = 0;
    while (n + 1u < size && n < rating->length) {
        out[n] = rating->name[n];
        ++n;
    }
    if (n + 1u < size) out[n++] = ' ';
    do {
        digits[d++] = (char)('0' + v % 10u);
        v /= 10u;
    } while (v > 0 && d < sizeof digits);
    while (d > 0 && n + 1u < size) out[n++] = digits[--d];
    out[n] = 0;
}

/* The page's ratings against the rule's limits. */
static int CompareRatings(const VxdRule* r, VxdParse* p, const VxdScan* scan) {
    VxdStream* s = &p->conn->stream;
    uint32_t limit_count = 0;
    const VxdRating* limits = VxdContent_Limits(r, &limit_count);
    uint32_t i;
    uint32_t j;
    if (r->kind != VXD_KIND_ALLOW && r->kind != VXD_KIND_CAPTURE && r->kind != VXD_KIND_BLOCK) {
        return 0;
    }
    for (i = 0; i < scan->rating_count; ++i) {
        const VxdRating* page = &scan->ratings[i];
        for (j = 0; j < limit_count; ++j) {
            if (limits[j].length != page->length ||
                memcmp(limits[j].name, page->name, page->length) != 0) {
                continue;
            }
            if (r->kind == VXD_KIND_BLOCK) {
                if (page->value >= limits[j].value) {
                    char text[VXD_RATING_NAME + 8u];
                    ++p->criteria;
                    RatingText(text, sizeof text, page);
                    VxdContent_NoteLog(r, p, VXD_LOG_RATING, text);
                    return 1;
                }
            } else if (page->value > limits[j].value) {
                return 0;
            }
        }
    }
    if (r->kind == VXD_KIND_BLOCK) return 0;
    ++p->criteria;
    s->flags = (s->flags & ~(uint32_t)VXD_SF_WORDS_SCANNED) | VXD_SF_TYPE_KNOWN;
    return 1;
}

/* ------------------------------------------------------------------ tags */
/* The end of the page: a logging rule hears that something was blanked on it, and the
 * connection's next response starts afresh. */
static void EndPage(Scanner* k) {
    VxdStream* s = k->s;
    if ((s->page & VXD_PG_REMOVED) && (k->r->event_flags & VXD_EV_LOG_MATCH)) {
        VxdLogBuild log;
        uint32_t v = k->p->direction == 0 ? k->p->src_port : k->p->dst_port;
        char digits[8];
        size_t n = 0;
        size_t d = 0;
        memset(&log, 0, sizeof log);
        do {
            digits[d++] = (char)('0' + v % 10u);
            v /= 10u;
        } while (v > 0);
        while (d > 0) log.text1[n++] = digits[--d];
        log.code = VXD_LOG_PAGE_EDITED;
        log.port = k->p->direction == 0 ? k->p->dst_port : k->p->src_port;
        log.address = k->p->direction == 0 ? k->p->src : k->p->dst;
        VxdRing_WriteLog(k->a, k->r->ring, k->p, &log, 0);
    }
    VxdContent_ResetRequest(k->p->conn, 0);
    VxdHtml_ResetPage(s);
    k->stop = 1;
}

/* A tag word's effect on the page; returns whether the word stays in the word list. Sets
 * *element when it starts an object, embed or applet element that the rule removes. */
static int TestTag(Scanner* k, uint32_t start, uint32_t n, int* element) {
    VxdStream* s = k->s;
    const VxdScan* scan = k->scan;
    if (Is(scan, start, n, "<html")) {
        if (s->html_depth < 255u) ++s->html_depth;
        s->page |= VXD_PG_HTML_SEEN;
        return 1;
    }
    if (!(k->r->flags_a & VXD_FA_KEEP_SCRIPT)) {
        if (Is(scan, start, n, "<script")) {
            s->page |= VXD_PG_IN_SCRIPT;
            return 0;
        }
        if (Is(scan, start, n, "</script")) {
            s->page &= ~(uint32_t)VXD_PG_IN_SCRIPT;
            return 0;
        }
    }
    if (k->removal) {
        static const char* const kStart[3] = {"<object", "<embed", "<applet"};
        static const char* const kEnd[3] = {"</object", "</embed", "</applet"};
        static const uint32_t kFlag[3] = {VXD_PG_IN_OBJECT, VXD_PG_IN_EMBED, VXD_PG_IN_APPLET};
        uint32_t e;
        for (e = 0; e < 3u; ++e) {
            if (Is(scan, start, n, kStart[e])) {
                s->page |= kFlag[e];
                *element = 1;
                return 0;
            }
            if (Is(scan, start, n, kEnd[e])) {
                s->page &= ~kFlag[e];
                return 0;
            }
        }
    }
    if (k->head) {
        if (Is(scan, start, n, "<head")) {
            s->page |= VXD_PG_IN_HEAD;
            return 1;
        }
        if (Is(scan, start, n, "<meta")) {
            s->page |= VXD_PG_IN_META;
            return 1;
        }
        if (Is(scan, start, n, "</head")) {
            s->page =
                (s->page & ~(uint32_t)VXD_PG_IN_HEAD) | VXD_PG_HEAD_ENDED | VXD_PG_BODY_REACHED;
            k->stop = 1;
            return 1;
        }
        if (Is(scan, start, n, "<title") || Is(scan, start, n, "</title")) return 1;
        if (Is(scan, start, n, "<body")) {
            s->page = (s->page & ~(uint32_t)(VXD_PG_IN_HEAD | VXD_PG_HEAD_ENDED)) |
                      VXD_PG_BODY_SEEN | VXD_PG_BODY_REACHED;
            k->stop = 1;
            return 1;
        }
        return 0;
    }
    if (Is(scan, start, n, "<body")) {
        s->page = (s->page & ~(uint32_t)VXD_PG_HEAD_ENDED) | VXD_PG_BODY_SEEN;
        return 1;
    }
    if (Is(scan, start, n, "</body")) {
        if (s->html_depth == 1u) {
            s->page = (s->page & ~(uint32_t)VXD_PG_BODY_SEEN) | VXD_PG_BODY_CLOSED;
        }
        return 1;
    }
    if (Is(scan, start, n, "</html")) {
        if (s->html_depth > 0) {
            --s->html_depth;
            if (s->html_depth == 0) {
                /* An element left open (an embed has no end tag) ends with the page: what is
                 * being removed goes up to the page's end tag before the page's state does. */
                if (k->removal && (s->page & VXD_PG_REMOVING) &&
                    !(s->page & VXD_PG_REMOVING_ATTRIBUTES)) {
                    Blank(k, k->scan->erase_start, start);
                }
                EndPage(k);
            }
        }
        return 1;
    }
    return 0;
}

/* Removal after a finished word: the start of an element (or of a start tag's attributes), and
 * the end of a whole element at its end tag's name. */
static void RemoveAfterWord(Scanner* k, uint32_t start, uint32_t name_end, int element) {
    VxdStream* s = k->s;
    if (!k->removal) return;
    if (k->r->flags_b & VXD_FB_BLANK_ATTRIBUTES) {
        if (element && !(s->page & VXD_PG_REMOVING)) {
            k->scan->erase_start = (uint16_t)name_end;
            s->page |= VXD_PG_REMOVING | VXD_PG_REMOVING_ATTRIBUTES;
        }
        return;
    }
    if ((s->page & IN_ELEMENT) && !(s->page & VXD_PG_REMOVING)) {
        k->scan->erase_start = (uint16_t)start;
        s->page = (s->page | VXD_PG_REMOVING) & ~(uint32_t)VXD_PG_REMOVING_ATTRIBUTES;
    } else if (!(s->page & IN_ELEMENT) && (s->page & VXD_PG_REMOVING) &&
               !(s->page & VXD_PG_REMOVING_ATTRIBUTES)) {
        Blank(k, k->scan->erase_start, name_end);
        s->page &= ~(uint32_t)VXD_PG_REMOVING;
    }
}

/* Removal at a ">": a start tag's attributes end there. */
static void RemoveAtTagEnd(Scanner* k, uint32_t at) {
    VxdStream* s = k->s;
    if (!k->removal || at < k->scan->carried) return;
    if ((s->page & VXD_PG_REMOVING) && (s->page & VXD_PG_REMOVING_ATTRIBUTES)) {
        Blank(k, k->scan->erase_start, at);
        s->page &= ~(uint32_t)(VXD_PG_REMOVING | VXD_PG_REMOVING_ATTRIBUTES);
    }
}

/* ------------------------------------------------------------------ words */
/* A finished head word: only the title's words and the content of keywords and description
 * meta tags stay (as head words); meta tags are followed to their PICS labels. */
static void HeadWord(Scanner* k, uint32_t start, uint32_t n, int tag, int lone_gt, int ends_tag,
                     int old) {
    VxdStream* s = k->s;
    VxdScan* scan = k->scan;
    if (!(s->page & (VXD_PG_IN_TITLE | VXD_PG_TITLE_DONE)) && tag && Is(scan, start, n, "<title")) {
        if (!old) s->page |= VXD_PG_IN_TITLE;
        return;
    }
    if (s->page & VXD_PG_IN_TITLE) {
        if (tag && Is(scan, start, n, "</title")) {
            if (!old) s->page = (s->page & ~(uint32_t)VXD_PG_IN_TITLE) | VXD_PG_TITLE_DONE;
        } else if (!tag && !lone_gt) {
            VxdContent_AddWord(scan, start, n, 1, 1);
        }
        return;
    }
    if (s->page & VXD_PG_COLLECTING) {
        if (!tag && !lone_gt) VxdContent_AddWord(scan, start, n, 1, 1);
        if ((lone_gt || ends_tag) && !old) s->page &= ~(uint32_t)VXD_PG_COLLECTING;
        return;
    }
    if (old || (s->page & VXD_PG_PICS_CONTINUES)) return;
    if (tag) {
        s->meta_step = Is(scan, start, n, "<meta") ? META_OPEN : META_NONE;
        return;
    }
    switch (s->meta_step) {
        case META_OPEN:
            s->meta_step = Is(scan, start, n, "name")   ? META_NAME
                           : Is(scan, start, n, "http") ? META_HTTP
                                                        : META_NONE;
            break;
        case META_NAME:
            s->meta_step = Is(scan, start, n, "description") || Is(scan, start, n, "keywords")
                               ? META_NAMED
                               : META_NONE;
            break;
        case META_NAMED:
            if (Is(scan, start, n, "content") && !ends_tag) s->page |= VXD_PG_COLLECTING;
            s->meta_step = META_NONE;
            break;
        case META_HTTP:
            s->meta_step = Is(scan, start, n, "equiv") ? META_EQUIV : META_NONE;
            break;
        case META_EQUIV:
            s->meta_step = Is(scan, start, n, "pics") ? META_PICS : META_NONE;
            break;
        case META_PICS:
            if (Is(scan, start, n, "label") && (k->r->flags_a & VXD_FA_RATINGS))
                ReadLabel(k, start);
            s->meta_step = META_NONE;
            break;
        default:
            break;
    }
    if (lone_gt || ends_tag) s->meta_step = META_NONE;
}

/* A finished word at [start, end): end includes a ">" that was appended to it (gt); fin is
 * the position of the byte that finished it. */
static void Finish(Scanner* k, uint32_t start, uint32_t end, int gt, uint32_t fin) {
    VxdScan* scan = k->scan;
    VxdStream* s = k->s;
    const int old = fin < scan->carried;
    const int tag = scan->text[start] == '<';
    const int lone_gt = gt && end - start == 1u;
    uint32_t n = end - start;
    int element = 0;
    int keep;
    if (gt && n > 1u) {
        --n;
        if (n > 1u && scan->text[start + n - 1u] == '\\') --n;
    }
    if (end - start < 3u && !(k->head && lone_gt && (s->page & VXD_PG_IN_META))) {
        if (!old) RemoveAfterWord(k, start, start + n, 0);
        return;
    }
    if (tag) {
        keep = old ? 0 : TestTag(k, start, n, &element);
    } else {
        keep = !(s->page & (VXD_PG_IN_SCRIPT | VXD_PG_REMOVING));
    }
    if (!old) RemoveAfterWord(k, start, start + n, element);
    if (k->stop) k->resume = end;
    if (!keep && !lone_gt) return;
    if (k->head) {
        HeadWord(k, start, n, tag, lone_gt, gt, old);
    } else if (!lone_gt) {
        VxdContent_AddWord(scan, start, n, 1, 0);
    }
}

/* Builds the words of the scan text from position from on, until the window's end (a word that
 * reaches it is left to the next segment) or until the scan stops. */
static void ScanWords(Scanner* k, uint32_t from) {
    const VxdScan* scan = k->scan;
    const uint8_t* text = scan->text;
    const uint32_t length = scan->length;
    uint32_t i = from;
    int32_t word = -1;
    int in_tag = 0;
    while (i < length && !k->stop) {
        const uint8_t c = text[i];
        if (VxdContent_IsWordByte(c)) {
            if (word < 0) word = (int32_t)i;
            ++i;
            continue;
        }
        if (c == '<') {
            if (word >= 0) Finish(k, (uint32_t)word, i, 0, i);
            if (k->stop) break;
            word = (int32_t)i;
            in_tag = 1;
            if (i + 1u < length && text[i + 1u] == '/') ++i;
            ++i;
            continue;
        }
        if (c == '\\' && in_tag && word >= 0) {
            i += 2u; /* the escaped character belongs to the word */
            continue;
        }
        if (c == '>') {
            if (k->head) {
                Finish(k, word >= 0 ? (uint32_t)word : i, i + 1u, 1, i);
            } else if (word >= 0) {
                Finish(k, (uint32_t)word, in_tag ? i + 1u : i, in_tag, i);
            }
            word = -1;
            in_tag = 0;
            RemoveAtTagEnd(k, i);
            ++i;
            continue;
        }
        if (word >= 0) Finish(k, (uint32_t)word, i, 0, i);
        word = -1;
        if (!k->head) in_tag = 0;
        ++i;
    }
    if (!k->stop && k->removal && (k->s->page & VXD_PG_REMOVING)) {
        /* The rest of the segment passes blanked, but a word it ends in (an end tag's name cut
         * by the segment's end) is carried into the next segment as it was sent. */
        uint8_t tail[VXD_CARRY_MAX];
        uint32_t kept = 0;
        if (word >= 0) {
            kept = length - (uint32_t)word;
            if (kept > VXD_CARRY_MAX) kept = VXD_CARRY_MAX;
            memcpy(tail, text + length - kept, kept);
        }
        Blank(k, k->scan->erase_start, length);
        memcpy(k->scan->text + length - kept, tail, kept);
    }
}

static int IsHtml(const VxdStream* s) {
    return s->type_length == 9u && memcmp(s->content_type, "text/html", 9) == 0;
}

int VxdHtml_Wanted(const VxdRule* r, const VxdStream* s) {
    return IsHtml(s) && ((r->flags_a & (VXD_FA_HEAD_WORDS | VXD_FA_BODY_WORDS)) ||
                         (r->flags_b & (VXD_FB_REMOVE_ELEMENTS | VXD_FB_BLANK_ATTRIBUTES)));
}

int VxdHtml_Collect(VxdAdapter* a, const VxdRule* r, VxdParse* p, VxdScan* scan, uint8_t* filter) {
    VxdStream* s = &p->conn->stream;
    Scanner k;
    const int removes = (r->flags_b & (VXD_FB_REMOVE_ELEMENTS | VXD_FB_BLANK_ATTRIBUTES)) != 0;
    const int host_ok =
        (r->host_bytes == 0 && !(r->flags_a & VXD_FA_HOSTS)) || (p->content & VXD_CT_HOST_MATCHED);
    const int body = (r->flags_a & VXD_FA_BODY_WORDS) || removes;
    memset(&k, 0, sizeof k);
    k.a = a;
    k.r = r;
    k.p = p;
    k.scan = scan;
    k.s = s;
    k.removal = removes && host_ok;
    *filter = (uint8_t)(!(r->flags_a & VXD_FA_HEAD_WORDS)  ? VXD_WORDS_BODY
                        : (r->flags_a & VXD_FA_BODY_WORDS) ? VXD_WORDS_ALL
                                                           : VXD_WORDS_HEAD);
    if (scan->stage == VXD_STAGE_NONE) {
        scan->erase_start = scan->carried; /* a removal runs on from the previous segment */
        if (!(s->page & VXD_PG_BODY_REACHED) && p->payload_length > 0) {
            k.head = 1;
            scan->stage = VXD_STAGE_HEAD;
            if (s->page & VXD_PG_PICS_CONTINUES) ReadLabel(&k, scan->carried);
            ScanWords(&k, 0);
            if (k.stop) {
                scan->resume = (uint16_t)k.resume;
                scan->head_ended_here = 1;
            }
        }
    }
    if ((r->flags_a & VXD_FA_HEAD_WORDS) && (r->flags_a & VXD_FA_RATINGS)) {
        if (s->pics_length == 0 || (s->page & PICS_FLAGS)) return 0;
        scan->rating_count =
            (uint16_t)VxdHtml_ParseRatingList(s->pics, s->pics_length, scan->ratings);
        return CompareRatings(r, p, scan);
    }
    if (body && (scan->stage == VXD_STAGE_NONE || scan->stage == VXD_STAGE_HEAD) &&
        (s->page & VXD_PG_BODY_REACHED)) {
        const uint32_t from = scan->stage == VXD_STAGE_NONE ? 0u
                              : scan->head_ended_here       ? scan->resume
                                                            : scan->length;
        k.head = 0;
        k.stop = 0;
        scan->stage = VXD_STAGE_BODY;
        ScanWords(&k, from);
    }
    return -1;
}
