/* Content tests of TCP streams: HTTP request lines, the words of requests, forms and pages,
 * request-header blanking, URL-extension and content-type tests, the records of content rules and
 * the tail of each segment carried into the next one; the keyword phrases of rules are indexed
 * and tested in content_phrases.c. Every parser reads one segment at a time, with its state on
 * the connection. */
#include "internal/phrases.h"
#include "vxd_content.h"

/* ------------------------------------------------------------------ global tables */
#define NAME_TABLE_ENTRIES 64u
#define NAME_TABLE_NAME 16u
#define TYPE_TABLE_ENTRIES 256u
#define TYPE_TABLE_NAME 64u

typedef struct NameTable {
    uint16_t count;
    char names[NAME_TABLE_ENTRIES][NAME_TABLE_NAME];
    uint8_t lengths[NAME_TABLE_ENTRIES];
} NameTable;

typedef struct TypeTable {
    uint16_t count;
    char names[TYPE_TABLE_ENTRIES][TYPE_TABLE_NAME];
    uint8_t lengths[TYPE_TABLE_ENTRIES];
} TypeTable;

static NameTable s_skip_extensions;
static NameTable s_attachment_extensions;
static TypeTable s_mime_types;
static uint8_t s_class[256];

#define CLASS_DIGIT 0x01u
#define CLASS_LETTER 0x02u
#define CLASS_LOWER 0x04u
#define CLASS_UPPER 0x08u
#define CLASS_PUNCT 0x10u
#define CLASS_CONTROL 0x20u

static int IsWordByte(uint8_t c) { return (s_class[c] & (CLASS_DIGIT | CLASS_LETTER)) != 0; }
static uint8_t Fold(uint8_t c) { return (s_class[c] & CLASS_UPPER) ? (uint8_t)(c + 32u) : c; }

static void SetNames(NameTable* t, const char* const* names, uint32_t count) {
    uint32_t i;
    memset(t, 0, sizeof *t);
    for (i = 0; i < count && i < NAME_TABLE_ENTRIES; ++i) {
        const size_t length = strlen(names[i]);
        memcpy(t->names[i], names[i], length);
        t->lengths[i] = (uint8_t)length;
    }
    t->count = (uint16_t)i;
}

void VxdContent_InitTables(void) {
    static const char* const kSkip[] = {"gif", "css",  "jpg", "zip",  "exe", "gz",
                                        "bin", "jpeq", "mp3", "mpeg", "pdf", "doc"};
    static const char* const kAttachments[] = {"vbs", "js", "exe"};
    static const char* const kTypes[] = {"text/html", "text/xml", "text/plain",
                                         "application/x-www-url-encoded"};
    uint32_t c;
    for (c = 0; c < 256u; ++c) {
        uint8_t k = 0;
        if (c < 32u || c == 127u) k = CLASS_CONTROL;
        if ((c >= 32u && c <= 47u) || (c >= 58u && c <= 64u) || (c >= 91u && c <= 96u) ||
            (c >= 123u && c <= 126u)) {
            k = CLASS_PUNCT;
        }
        if (c >= '0' && c <= '9') k = CLASS_DIGIT;
        if (c >= 'A' && c <= 'Z') k = CLASS_LETTER | CLASS_UPPER;
        if (c >= 'a' && c <= 'z') k = CLASS_LETTER | CLASS_LOWER;
        s_class[c] = k;
    }
    SetNames(&s_skip_extensions, kSkip, 12);
    SetNames(&s_attachment_extensions, kAttachments, 3);
    memset(&s_mime_types, 0, sizeof s_mime_types);
    for (c = 0; c < 4u; ++c) {
        const size_t length = strlen(kTypes[c]);
        memcpy(s_mime_types.names[c], kTypes[c], length);
        s_mime_types.lengths[c] = (uint8_t)length;
    }
    s_mime_types.count = 4;
}

/* Table records: u16 count, the names (fixed fields), then a u8 length per name. */
static uint32_t TableRecordSize(uint32_t table) {
    return table == VXD_TABLE_MIME_TYPES ? 2u + TYPE_TABLE_ENTRIES * (TYPE_TABLE_NAME + 1u)
                                         : 2u + NAME_TABLE_ENTRIES * (NAME_TABLE_NAME + 1u);
}

uint32_t VxdContent_GetTable(uint32_t table, uint8_t* out, uint32_t size) {
    const uint32_t record = TableRecordSize(table);
    if (table > VXD_TABLE_ATTACHMENTS || out == NULL || size < record) return 0;
    if (table == VXD_TABLE_MIME_TYPES) {
        Vxd_PutLe16(out, s_mime_types.count);
        memcpy(out + 2, s_mime_types.names, sizeof s_mime_types.names);
        memcpy(out + 2 + sizeof s_mime_types.names, s_mime_types.lengths,
               sizeof s_mime_types.lengths);
    } else {
        const NameTable* t =
            table == VXD_TABLE_SKIP_EXTENSIONS ? &s_skip_extensions : &s_attachment_extensions;
        Vxd_PutLe16(out, t->count);
        memcpy(out + 2, t->names, sizeof t->names);
        memcpy(out + 2 + sizeof t->names, t->lengths, sizeof t->lengths);
    }
    return record;
}

uint32_t VxdContent_SetTable(uint32_t table, const uint8_t* in, uint32_t size) {
    const uint32_t record = TableRecordSize(table);
    uint32_t count;
    uint32_t i;
    if (table > VXD_TABLE_ATTACHMENTS || in == NULL || size != record) return VXD_ERR_BAD_TABLE;
    count = Vxd_Le16(in);
    if (table == VXD_TABLE_MIME_TYPES) {
        if (count > TYPE_TABLE_ENTRIES) return VXD_ERR_BAD_TABLE;
        for (i = 0; i < count; ++i) {
            if (in[2 + sizeof s_mime_types.names + i] >= TYPE_TABLE_NAME) return VXD_ERR_BAD_TABLE;
        }
        s_mime_types.count = (uint16_t)count;
        memcpy(s_mime_types.names, in + 2, sizeof s_mime_types.names);
        memcpy(s_mime_types.lengths, in + 2 + sizeof s_mime_types.names,
               sizeof s_mime_types.lengths);
    } else {
        NameTable* t =
            table == VXD_TABLE_SKIP_EXTENSIONS ? &s_skip_extensions : &s_attachment_extensions;
        if (count > NAME_TABLE_ENTRIES) return VXD_ERR_BAD_TABLE;
        for (i = 0; i < count; ++i) {
            if (in[2 + sizeof t->names + i] >= NAME_TABLE_NAME) return VXD_ERR_BAD_TABLE;
        }
        t->count = (uint16_t)count;
        memcpy(t->names, in + 2, sizeof t->names);
        memcpy(t->lengths, in + 2 + sizeof t->names, sizeof t->lengths);
    }
    return VXD_OK;
}

static int InNames(const NameTable* t, const char* name, uint32_t length) {
    uint32_t i;
    for (i = 0; i < t->count; ++i) {
        if (t->lengths[i] == length && memcmp(t->names[i], name, length) == 0) return 1;
    }
    return 0;
}

static int InTypes(const char* name, uint32_t length) {
    uint32_t i;
    for (i = 0; i < s_mime_types.count; ++i) {
        if (s_mime_types.lengths[i] == length && memcmp(s_mime_types.names[i], name, length) == 0) {
            return 1;
        }
    }
    return 0;
}

int VxdContent_IsScannedType(const char* type, uint32_t length) {
    char wildcard[VXD_TYPE_MAX + 2];
    uint32_t slash = 0;
    if (InTypes(type, length)) return 1;
    while (slash < length && type[slash] != '/') ++slash;
    if (slash >= length || slash + 2u > VXD_TYPE_MAX) return 0;
    memcpy(wildcard, type, slash + 1u);
    wildcard[slash + 1u] = '*';
    return InTypes(wildcard, slash + 2u);
}

int VxdContent_IsAttachmentExtension(const char* extension, uint32_t length) {
    return InNames(&s_attachment_extensions, extension, length);
}

/* ------------------------------------------------------------------ text search */
/* The first place in window where text occurs, folding the window to lower case unless exact.
 * Every start is tried, so overlapping candidates ("aab" in "aaab") are found. */
int VxdContent_FindText(const uint8_t* text, uint32_t text_length, const uint8_t* window,
                        uint32_t window_length, int exact, uint32_t* offset) {
    uint32_t start;
    if (text_length == 0 || window_length < text_length) return 0;
    for (start = 0; start <= window_length - text_length; ++start) {
        uint32_t i = 0;
        while (i < text_length) {
            const uint8_t c = exact ? window[start + i] : Fold(window[start + i]);
            if (c != text[i]) break;
            ++i;
        }
        if (i == text_length) {
            *offset = start;
            return 1;
        }
    }
    return 0;
}

/* ------------------------------------------------------------------ streams */
void VxdContent_ReleaseStream(VxdStream* s) { VxdDecode_Release(&s->body); }

void VxdContent_ResetStream(VxdStream* s) {
    VxdContent_ReleaseStream(s);
    memset(s, 0, sizeof *s);
    s->http = VXD_HF_IDLE;
    memcpy(s->content_type, "*/*", 4);
    s->type_length = 3;
}

/* keep: a new request on the same connection; else the connection starts afresh. */
static void ResetRequestState(VxdConnection* c, int keep) {
    VxdStream* s = &c->stream;
    if (keep) {
        s->http &= ~(uint32_t)(VXD_HF_NOT_HTTP | VXD_HF_GET | VXD_HF_POST | VXD_HF_LINE_ENDED |
                               VXD_HF_URL_COMPLETE | VXD_HF_URL_CONTINUES | VXD_HF_FORM_BODY);
        s->http |= VXD_HF_IDLE;
        s->flags &= ~(uint32_t)(VXD_SF_LINE_STARTED | VXD_SF_HEADERS_DONE);
    } else {
        s->http = VXD_HF_IDLE;
        s->flags &= ~(uint32_t)(VXD_SF_LINE_STARTED | VXD_SF_TYPE_KNOWN | VXD_SF_HEADERS_DONE);
        c->flags &= ~VXD_CF_ALLOWED;
    }
}

/* The frame's scan text: the tail carried from the stream's previous segment, then the payload;
 * a server's segment of a TCP stream as its response body decodes. */
static VxdScan* Scan(VxdAdapter* a, VxdParse* p) {
    VxdScan* scan = &a->scan[p->direction];
    if (!(p->content & VXD_CT_SCAN_READY)) {
        uint32_t carried = 0;
        uint32_t length = p->payload_length;
        if (p->conn != NULL) {
            carried = p->conn->stream.carry_length[p->direction];
            if (carried > VXD_CARRY_MAX) carried = 0;
            memcpy(scan->text, p->conn->stream.carry[p->direction], carried);
        }
        scan->moved = scan->inflated = 0;
        if (p->conn != NULL && !VxdConn_FromClient(p) && p->protocol == VXD_PROTO_TCP) {
            VxdDecoded out;
            out.text = scan->text + carried;
            out.origin = scan->origin + carried;
            out.room = VXD_SCAN_MAX - carried;
            out.length = 0;
            out.moved = out.inflated = 0;
            VxdDecode_Segment(&p->conn->stream.body, p->frame + p->payload_offset,
                              p->payload_length, &out, VxdContent_IsScannedType);
            length = out.length;
            scan->moved = out.moved;
            scan->inflated = out.inflated;
        } else {
            memcpy(scan->text + carried, p->frame + p->payload_offset, p->payload_length);
        }
        scan->carried = (uint16_t)carried;
        scan->datagram = p->protocol == VXD_PROTO_UDP;
        scan->length = (uint16_t)(carried + length);
        scan->stage = VXD_STAGE_NONE;
        scan->ranged = 0;
        scan->range_count = 0;
        scan->word_count = 0;
        scan->text_used = 0;
        scan->head_ended_here = 0;
        scan->removed_here = 0;
        scan->rating_count = 0;
        p->content |= VXD_CT_SCAN_READY;
    }
    return scan;
}

void VxdContent_AddScanRange(VxdAdapter* a, VxdParse* p, uint32_t start, uint32_t end) {
    VxdScan* scan = Scan(a, p);
    uint32_t from;
    uint32_t to;
    scan->ranged = 1;
    if (start >= end || end > p->payload_length) return;
    from = start == 0 ? 0u : scan->carried + start;
    to = scan->carried + end;
    if (scan->range_count > 0 && scan->range_end[scan->range_count - 1u] >= from) {
        scan->range_end[scan->range_count - 1u] = (uint16_t)to; /* adjacent lines */
        return;
    }
    if (scan->range_count == VXD_RANGES_MAX) { /* more words rather than fewer */
        scan->range_end[VXD_RANGES_MAX - 1u] = (uint16_t)to;
        return;
    }
    scan->range_start[scan->range_count] = (uint16_t)from;
    scan->range_end[scan->range_count] = (uint16_t)to;
    ++scan->range_count;
}

/* Writes one byte of the scan text through to the frame; carried bytes are not the frame's. */
static void EditByte(VxdParse* p, VxdScan* scan, uint32_t position, uint8_t value) {
    uint32_t at;
    if (position < scan->carried || position >= scan->length) return;
    at = position - scan->carried;
    if (scan->moved) {
        if (scan->origin[position] == 0) return; /* inflated: not on the wire */
        at = scan->origin[position] - 1u;
    }
    scan->text[position] = value;
    p->frame[p->payload_offset + at] = value;
    p->flags |= VXD_PF_CHECKSUMS_PENDING;
}

static void AddWord(VxdScan* scan, uint32_t position, uint32_t length, int fold) {
    uint32_t i;
    char* copy;
    if (length == 0 || scan->word_count >= VXD_WORDS_MAX ||
        length + 1u > VXD_WORD_TEXT - scan->text_used) {
        return;
    }
    copy = scan->word_text + scan->text_used;
    for (i = 0; i < length; ++i) {
        const uint8_t c = scan->text[position + i];
        copy[i] = (char)(fold ? Fold(c) : c);
    }
    copy[length] = 0;
    scan->words[scan->word_count].position = (uint16_t)position;
    scan->words[scan->word_count].length = (uint16_t)length;
    scan->words[scan->word_count].text = scan->text_used;
    scan->words[scan->word_count].head = 0;
    ++scan->word_count;
    scan->text_used = (uint16_t)(scan->text_used + length + 1u);
}

int VxdContent_IsWordByte(uint8_t c) { return IsWordByte(c); }
uint8_t VxdContent_Fold(uint8_t c) { return Fold(c); }

void VxdContent_AddWord(VxdScan* scan, uint32_t position, uint32_t length, int fold, uint8_t head) {
    const uint16_t before = scan->word_count;
    AddWord(scan, position, length, fold);
    if (scan->word_count != before) scan->words[before].head = head;
}

void VxdContent_EditText(VxdParse* p, VxdScan* scan, uint32_t position, uint8_t value) {
    EditByte(p, scan, position, value);
}

void VxdContent_ResetRequest(VxdConnection* c, int keep) { ResetRequestState(c, keep); }

/* ------------------------------------------------------------------ requests */
static int StartsWithFolded(const uint8_t* text, uint32_t length, const char* word) {
    const uint32_t n = (uint32_t)strlen(word);
    uint32_t i;
    if (length < n) return 0;
    for (i = 0; i < n; ++i) {
        if (Fold(text[i]) != (uint8_t)word[i]) return 0;
    }
    return 1;
}

/* Finds a text folded (the name in lower case) in text[from, length); its offset or -1. */
static int32_t Search(const uint8_t* text, uint32_t from, uint32_t length, const char* name) {
    uint32_t offset;
    if (from >= length) return -1;
    if (!VxdContent_FindText((const uint8_t*)name, (uint32_t)strlen(name), text + from,
                             length - from, 0, &offset)) {
        return -1;
    }
    return (int32_t)(from + offset);
}

/* The request line of a client-to-server segment: its method, its URL and the extension. */
static void ParseRequestLine(VxdParse* p, VxdScan* scan) {
    VxdStream* s = &p->conn->stream;
    const uint8_t* text = scan->text + scan->carried;
    const uint32_t length = p->payload_length;
    uint32_t at = 0;
    if (length == 0 || (s->http & VXD_HF_NOT_HTTP)) return;
    if (!(s->flags & VXD_SF_LINE_STARTED)) {
        while (at < length && (text[at] == ' ' || text[at] == '\t')) ++at;
        while (at < length && text[at] != ' ') {
            if (s->first_word_length >= 30u) {
                s->first_word_length = 0;
                return; /* not a method: no verdict */
            }
            s->first_word[s->first_word_length++] = (char)Fold(text[at++]);
        }
        if (at >= length) return;
        s->first_word[s->first_word_length] = 0;
        ++at;
        s->http &= ~(uint32_t)(VXD_HF_URL_COMPLETE | VXD_HF_URL_CONTINUES | VXD_HF_URL_TOO_LONG |
                               VXD_HF_GET | VXD_HF_POST | VXD_HF_FORM_BODY);
        s->flags = (s->flags | VXD_SF_LINE_STARTED) & ~(uint32_t)VXD_SF_TYPE_KNOWN;
        if (strcmp(s->first_word, "get") == 0) {
            s->http |= VXD_HF_GET;
        } else if (strcmp(s->first_word, "post") == 0) {
            s->http |= VXD_HF_POST;
        } else {
            s->first_word_length = 0;
            s->flags &= ~(uint32_t)VXD_SF_LINE_STARTED;
            s->http |= VXD_HF_NOT_HTTP;
            return;
        }
        s->first_word_length = 0;
        s->url_length = 0;
        memset(&s->mime[0], 0, sizeof s->mime[0]); /* the response to this request starts */
    } else if (!(s->http & VXD_HF_URL_CONTINUES)) {
        at = length; /* the URL was read in an earlier segment */
    }
    if (at < length || (s->http & VXD_HF_URL_CONTINUES)) {
        while (at < length && text[at] != '?' && !(text[at] == ' ' && s->url_length > 0) &&
               text[at] != '\r') {
            if (s->url_length < VXD_URL_MAX) {
                s->url[s->url_length++] = (char)text[at];
            } else {
                s->http |= VXD_HF_URL_TOO_LONG;
            }
            ++at;
        }
        s->url[s->url_length] = 0;
        if (at >= length) {
            s->http |= VXD_HF_URL_CONTINUES;
        } else {
            uint32_t dot = s->url_length;
            s->http = (s->http | VXD_HF_URL_COMPLETE) & ~(uint32_t)VXD_HF_URL_CONTINUES;
            s->pics_length = 0; /* the label of the page before is done with */
            s->pics[0] = 0;
            s->extension_length = 0;
            while (dot > 0 && s->url[dot - 1u] != '.' && s->url[dot - 1u] != '/') --dot;
            if (!(s->http & VXD_HF_URL_TOO_LONG) && dot > 0 && s->url[dot - 1u] == '.' &&
                s->url_length - dot < 15u) {
                s->extension_length = (uint8_t)(s->url_length - dot);
                memcpy(s->extension, s->url + dot, s->extension_length);
            }
            s->extension[s->extension_length] = 0;
        }
    }
    if (Search(text, 0, length, "\r\n") >= 0) s->http |= VXD_HF_LINE_ENDED;
    if ((s->http & VXD_HF_POST) &&
        (Search(text, 0, length, "application/x-www-form-urlencoded") >= 0 ||
         Search(text, 0, length, "application/x-www-url-encoded") >= 0)) {
        s->http |= VXD_HF_FORM_BODY;
    }
    p->content |= VXD_CT_REQUEST_PARSED | VXD_CT_URL_READY;
    s->type_length = 0;
    s->type_part_length = 0;
    s->content_type[0] = 0;
}

/* Whether the response to the request is scanned: not for a URL extension of the skip table. */
static void IsSkippedExtension(VxdConnection* c) {
    VxdStream* s = &c->stream;
    if (c->flags & VXD_CF_ALLOWED) {
        s->flags = (s->flags & ~(uint32_t)VXD_SF_WORDS_SCANNED) | VXD_SF_TYPE_KNOWN;
        return;
    }
    s->flags = (s->flags | VXD_SF_WORDS_SCANNED) & ~(uint32_t)VXD_SF_TYPE_KNOWN;
    if (InNames(&s_skip_extensions, s->extension, s->extension_length)) {
        s->flags &= ~(uint32_t)(VXD_SF_WORDS_SCANNED | VXD_SF_TYPE_KNOWN);
    }
}

/* The request machinery of a client-to-server segment, once per frame. */
static void FollowRequest(VxdAdapter* a, VxdParse* p) {
    VxdStream* s = &p->conn->stream;
    VxdScan* scan;
    if (p->content & VXD_CT_REQUEST_PARSED) return;
    /* The request before this one ended: a new one starts here, even after one that was not
     * read (HEAD, OPTIONS) on the same connection. */
    if ((s->flags & VXD_SF_REQUEST_ENDED) && p->payload_length > 0) {
        ResetRequestState(p->conn, 1);
        s->flags &= ~(uint32_t)VXD_SF_REQUEST_ENDED;
    }
    if ((s->http & VXD_HF_IDLE) && p->payload_length > 0) s->http &= ~(uint32_t)VXD_HF_IDLE;
    if (s->http & VXD_HF_IDLE) return;
    if (p->payload_length == 0) {
        ResetRequestState(p->conn, 1);
        return;
    }
    scan = Scan(a, p);
    ParseRequestLine(p, scan);
    if (s->http & VXD_HF_URL_COMPLETE) IsSkippedExtension(p->conn);
    p->content |= VXD_CT_REQUEST_PARSED;
    /* A request without a body ends with its blank line (a POST's body follows it). */
    if (!(s->http & VXD_HF_POST) && scan->length >= 4u &&
        memcmp(scan->text + scan->length - 4u, "\r\n\r\n", 4) == 0) {
        s->flags |= VXD_SF_REQUEST_ENDED;
    }
}

/* ------------------------------------------------------------------ responses */
/* The content type of a response whose headers begin in this segment. */
static void ParseResponseType(VxdParse* p) {
    VxdStream* s = &p->conn->stream;
    const uint8_t* text = p->frame + p->payload_offset;
    const uint32_t length = p->payload_length;
    int32_t at;
    uint32_t n = 0;
    uint32_t i;
    if (!StartsWithFolded(text, length, "http/")) return;
    at = Search(text, 0, length, "\r\ncontent-type:");
    if (at < 0) return;
    i = (uint32_t)at + 15u;
    while (i < length && text[i] == ' ') ++i;
    s->type_part_length = 0;
    while (i < length && n < VXD_TYPE_MAX &&
           (IsWordByte(text[i]) || text[i] == '-' || text[i] == '/' || text[i] == '.' ||
            text[i] == '+')) {
        if (text[i] == '/' && s->type_part_length == 0) s->type_part_length = (uint8_t)(n + 1u);
        s->content_type[n++] = (char)Fold(text[i++]);
    }
    s->content_type[n] = 0;
    s->type_length = (uint8_t)n;
    s->flags |= VXD_SF_TYPE_KNOWN;
    /* A new response: a page left unfinished before it is over, its label with it. */
    VxdHtml_ResetPage(s);
    s->pics_length = 0;
    s->pics[0] = 0;
    p->content |= VXD_CT_TYPE_PARSED;
    /* Scanned when the type, or its type part with "*", is one of the table's. */
    if (!InTypes(s->content_type, n)) {
        char wildcard[VXD_TYPE_MAX + 2];
        memcpy(wildcard, s->content_type, s->type_part_length);
        wildcard[s->type_part_length] = '*';
        if (s->type_part_length == 0 || !InTypes(wildcard, s->type_part_length + 1u)) {
            s->flags &= ~(uint32_t)VXD_SF_WORDS_SCANNED;
        }
    }
}

/* ------------------------------------------------------------------ word collectors */
/* Runs of at least 3 letters and digits, folded, from start to the end of the scan text; a run
 * that reaches the end is left to the next segment, which gets it with the carried tail. */
static void ScanPlainRange(VxdScan* scan, uint32_t start, uint32_t end) {
    uint32_t i = start;
    while (i < end) {
        uint32_t begin;
        while (i < end && !IsWordByte(scan->text[i])) ++i;
        begin = i;
        while (i < end && IsWordByte(scan->text[i])) ++i;
        if (i == scan->length && !scan->datagram) break; /* it comes again with the carry */
        if (i - begin >= 3u) AddWord(scan, begin, i - begin, 1);
    }
}

static void ScanPlainWords(VxdScan* scan, uint32_t start) {
    ScanPlainRange(scan, start, scan->length);
    scan->stage = VXD_STAGE_PLAIN;
}

/* The values of name=value pairs (a query or a form body): a blank, "&", ";" or a line end ends
 * a value and its word; "%" and the two characters after it, and "+", end a word; a second "="
 * drops the word in progress. With `ends` the text is the last of the values (a form body whose
 * sender pushed it): a word that reaches its end is a word. Returns where a blank line
 * ("\r\n\r\n") ended the scan, or the length. */
static uint32_t ParseValueWords(VxdScan* scan, uint32_t start, int fold, VxdStream* s, int ends) {
    uint32_t i = start;
    uint32_t begin = 0;
    int in_value = 0;
    int in_word = 0;
    while (i < scan->length) {
        const uint8_t c = scan->text[i];
        if (!in_value) {
            if (c == '=') {
                in_value = 1;
            } else if (c == '\r' && scan->length - i >= 2u && scan->text[i + 1] == '\n') {
                if (s != NULL) s->http |= VXD_HF_LINE_ENDED;
                if (scan->length - i >= 4u && scan->text[i + 2] == '\r' &&
                    scan->text[i + 3] == '\n') {
                    if (s != NULL) {
                        s->http = (s->http | VXD_HF_IDLE) & ~(uint32_t)VXD_HF_URL_COMPLETE;
                    }
                    return i;
                }
            }
            ++i;
            continue;
        }
        if (c == ' ' || c == '&' || c == ';' || c == '\r' || c == '\n' || c == '%' || c == '+' ||
            c == '=') {
            if (in_word && c != '=') AddWord(scan, begin, i - begin, fold);
            in_word = 0;
            if (c == '%') {
                i += scan->length - i > 3u ? 3u : scan->length - i;
                continue;
            }
            if (c == ' ' || c == '&' || c == ';' || c == '\r' || c == '\n') in_value = 0;
            if (c == '\r') continue; /* its line feed may start a blank line */
            ++i;
            continue;
        }
        if (!in_word) {
            in_word = 1;
            begin = i;
        }
        ++i;
    }
    /* A word that reaches the end of the text comes again with the carried tail, unless the
     * body ends here. */
    if (in_word && in_value && ends) AddWord(scan, begin, scan->length - begin, fold);
    return scan->length;
}

/* The command word of a line: the characters up to the first blank, at most 16. */
static void ParseCommandWord(VxdScan* scan) {
    uint32_t i = scan->carried;
    uint32_t begin;
    while (i < scan->length && (scan->text[i] == ' ' || scan->text[i] == '\t')) ++i;
    begin = i;
    while (i < scan->length && scan->text[i] != ' ' && scan->text[i] != '\r' &&
           scan->text[i] != '\n' && i - begin < 16u) {
        ++i;
    }
    scan->word_count = 0;
    scan->text_used = 0;
    if (i > begin) AddWord(scan, begin, i - begin, 1);
    scan->stage = VXD_STAGE_PLAIN;
}

/* ------------------------------------------------------------------ content records */
/* Copies a text into a record field, cut to fit, always terminated. */
static void CopyText(char* out, size_t size, const char* text) {
    size_t n = 0;
    while (n + 1u < size && text[n] != 0) {
        out[n] = text[n];
        ++n;
    }
    out[n] = 0;
}

void VxdContent_EditPayload(VxdAdapter* a, VxdParse* p, uint32_t payload_index, uint8_t value) {
    if (payload_index >= p->payload_length) return;
    if (p->content & VXD_CT_SCAN_READY) {
        VxdScan* scan = &a->scan[p->direction];
        if (!scan->moved) scan->text[scan->carried + payload_index] = value;
    }
    p->frame[p->payload_offset + payload_index] = value;
    p->flags |= VXD_PF_CHECKSUMS_PENDING;
}

/* Text 2 and 3 of a content record: the request's URL (or "/") and the content type. */
static void PageTexts(VxdLogBuild* log, const VxdParse* p, const char* type) {
    const VxdStream* s = p->conn != NULL ? &p->conn->stream : NULL;
    CopyText(log->text2, sizeof log->text2, s != NULL && s->url_length > 0 ? s->url : "/");
    CopyText(log->text3, sizeof log->text3, type);
}

/* The type of a frame's content for its record: "multipart/" for a multipart stream. */
const char* VxdContent_StreamType(const VxdParse* p) {
    const VxdStream* s = p->conn != NULL ? &p->conn->stream : NULL;
    if (s == NULL) return "";
    if (s->mime[p->direction].depth > 0) return "multipart/";
    return s->content_type;
}

void VxdContent_Log(VxdAdapter* a, const VxdRule* r, VxdParse* p, uint8_t code, const char* text,
                    const char* type) {
    VxdLogBuild log;
    if (!(r->event_flags & VXD_EV_LOG_MATCH)) return;
    memset(&log, 0, sizeof log);
    log.code = code;
    log.value = r->id;
    log.port = p->direction == 0 ? p->dst_port : p->src_port;
    log.address = p->direction == 0 ? p->src : p->dst;
    CopyText(log.text1, sizeof log.text1, text);
    PageTexts(&log, p, type);
    VxdRing_WriteLog(a, r->ring, p, &log, 0);
}

/* Notes the record a matching rule writes; type NULL: no URL and no type (text 2 and 3 empty). */
static void NoteLog(const VxdRule* r, VxdParse* p, uint8_t code, const char* text,
                    const char* type) {
    if (!(r->event_flags & VXD_EV_LOG_MATCH)) return;
    p->log.code = code;
    CopyText(p->log.text1, sizeof p->log.text1, text);
    if (type != NULL) {
        PageTexts(&p->log, p, type);
    } else {
        p->log.text2[0] = p->log.text3[0] = 0;
    }
}

void VxdContent_NoteLog(const VxdRule* r, VxdParse* p, uint8_t code, const char* text) {
    NoteLog(r, p, code, text, VxdContent_StreamType(p));
}

/* ------------------------------------------------------------------ the criterion */
static int HoldOrSynchronise(VxdAdapter* a, VxdParse* p) {
    if (!(p->content & VXD_CT_SYNCHRONISED)) {
        p->content |= VXD_CT_SYNCHRONISED;
        if (VxdConn_Synchronise(a, p) != 0) p->content |= VXD_CT_BAD_CHECKSUM;
    }
    if (p->content & VXD_CT_BAD_CHECKSUM) return 0;
    if ((p->flags & VXD_PF_HOLD) && !p->reinspection) {
        const uint32_t held = VxdHold_Segment(a, p);
        if (held == VXD_RESULT_HELD || held == VXD_RESULT_CONSUMED) {
            p->content |= held == VXD_RESULT_HELD ? VXD_CT_HELD : VXD_CT_DUPLICATE;
            return 0;
        }
        if (held == VXD_RESULT_NOT_HELD) VxdHold_ReleaseConnection(p->conn, 0);
        p->flags &= ~VXD_PF_HOLD;
    }
    return 1;
}

/* Whether two texts are the same with ASCII letters folded: "EXE" is the extension "exe". */
static int SameFolded(const uint8_t* a, const uint8_t* b, uint32_t length) {
    uint32_t i;
    for (i = 0; i < length; ++i) {
        if (Fold(a[i]) != Fold(b[i])) return 0;
    }
    return 1;
}

static int MatchUrlExtension(const VxdRule* r, VxdParse* p) {
    const VxdStream* s = &p->conn->stream;
    const struct VxdPhrases* x = r->phrases;
    uint32_t phrase;
    for (phrase = 0; phrase < x->count; ++phrase) {
        const PhraseWord* pw = &x->words[x->first[phrase]];
        if (pw->length == s->extension_length &&
            SameFolded(r->lists + pw->offset, (const uint8_t*)s->extension, pw->length)) {
            NoteLog(r, p, VXD_LOG_EXTENSION, s->extension, "");
            return 1;
        }
    }
    return 0;
}

static int MatchContentType(const VxdRule* r, VxdParse* p) {
    const VxdStream* s = &p->conn->stream;
    const struct VxdPhrases* x = r->phrases;
    uint32_t phrase;
    for (phrase = 0; phrase < x->count; ++phrase) {
        const PhraseWord* pw = &x->words[x->first[phrase]];
        const uint8_t* want = r->lists + pw->offset;
        const int wildcard = s->type_part_length > 0 && pw->length == s->type_part_length + 1u &&
                             memcmp(want, s->content_type, s->type_part_length) == 0 &&
                             want[s->type_part_length] == '*';
        if ((pw->length == s->type_length && memcmp(want, s->content_type, pw->length) == 0) ||
            wildcard) {
            NoteLog(r, p, VXD_LOG_TYPE, s->content_type, s->content_type);
            return 1;
        }
    }
    return 0;
}

/* Whether the rule's word scanner shows that none of its phrases is among the frame's words, for
 * a rule whose words would be the plain words of the whole text (as CollectWords cuts them).
 * Rules that erase, remove or need every phrase read the words themselves. */
static int NoPhraseThere(const VxdRule* r, VxdParse* p, const VxdScan* scan) {
    const VxdStream* s = &p->conn->stream;
    if (r->phrases->scanner == NULL || scan->stage != VXD_STAGE_NONE || scan->ranged ||
        (r->flags_a & (VXD_FA_ALL | VXD_FA_ERASE)) ||
        (r->flags_b & (VXD_FB_REMOVE_ELEMENTS | VXD_FB_BLANK_ATTRIBUTES)) ||
        ((r->flags_a & VXD_FA_REQUEST_WORDS) && (s->http & VXD_HF_GET)) ||
        (s->http & VXD_HF_POST) ||
        ((r->flags_a & (VXD_FA_HEAD_WORDS | VXD_FA_BODY_WORDS)) == VXD_FA_HEAD_WORDS &&
         !(r->flags_b & VXD_FB_MAIL_STREAMS)) ||
        !((s->flags & VXD_SF_WORDS_SCANNED) || (r->flags_a & VXD_FA_ANY_WORDS))) {
        return 0;
    }
    return !VxdContent_ScanWords(r->phrases->scanner, scan->text, scan->length, scan->carried,
                                 scan->datagram);
}

/* Collects the words of the frame for a rule that tests words, once per frame. */
static void CollectWords(const VxdRule* r, VxdParse* p, VxdScan* scan) {
    VxdStream* s = &p->conn->stream;
    if (scan->stage != VXD_STAGE_NONE) return;
    if (scan->ranged) { /* a mail message: the text of its parts of listed types */
        uint32_t k;
        for (k = 0; k < scan->range_count; ++k) {
            ScanPlainRange(scan, scan->range_start[k], scan->range_end[k]);
        }
        scan->stage = VXD_STAGE_PLAIN;
        return;
    }
    if ((r->flags_a & VXD_FA_REQUEST_WORDS) && (s->http & VXD_HF_GET)) {
        if (p->content & VXD_CT_REQUEST_PARSED) {
            (void)ParseValueWords(scan, 0, !(r->flags_a & VXD_FA_EXACT_CASE), s, 0);
        }
        scan->stage = VXD_STAGE_QUERY;
        return;
    }
    if (s->http & VXD_HF_POST) {
        uint32_t start = 0;
        if (!(s->flags & VXD_SF_HEADERS_DONE)) {
            const int32_t end = Search(scan->text, 0, scan->length, "\r\n\r\n");
            if (end < 0) {
                scan->stage = VXD_STAGE_PLAIN;
                return;
            }
            start = (uint32_t)end + 4u;
            s->flags |= VXD_SF_HEADERS_DONE;
        }
        if (s->http & VXD_HF_FORM_BODY) {
            /* The sender's push marks the end of what it wrote: the form's last word ends there
             * (a body split after a push is read again whole with the carried tail). */
            (void)ParseValueWords(scan, start, !(r->flags_a & VXD_FA_EXACT_CASE), NULL,
                                  (p->tcp_flags & VXD_TCP_FLAG_PSH) != 0);
            scan->stage = VXD_STAGE_PLAIN;
        } else {
            ScanPlainWords(scan, start);
        }
        return;
    }
    /* A rule of head words only finds none in a page of another type. */
    if ((r->flags_a & (VXD_FA_HEAD_WORDS | VXD_FA_BODY_WORDS)) == VXD_FA_HEAD_WORDS &&
        !(r->flags_b & VXD_FB_MAIL_STREAMS)) {
        return;
    }
    if ((s->flags & VXD_SF_WORDS_SCANNED) || (r->flags_a & VXD_FA_ANY_WORDS)) {
        ScanPlainWords(scan, 0);
    }
}

int VxdContent_Match(VxdAdapter* a, VxdRule* r, VxdParse* p) {
    VxdScan* scan;
    VxdStream* s;
    const int removes = (r->flags_b & (VXD_FB_REMOVE_ELEMENTS | VXD_FB_BLANK_ATTRIBUTES)) != 0;
    int from_client;
    uint8_t filter = VXD_WORDS_ALL;
    if (!VxdRule_TestsContent(r)) return 1;
    /* A datagram of any protocol but TCP (UDP, ICMP ...) is tested on its own, on a connection
     * entry made for it when it has none; later fragments carry no header to test. */
    if (p->protocol != VXD_PROTO_TCP && p->conn == NULL && p->first_fragment && !p->not_for_us) {
        p->conn = VxdConn_Find(a, p, 1);
    }
    /* A stream the full connection table has no entry for cannot be read: a block rule that
     * would read it refuses it, as if its content had matched, rather than let every page of
     * the flow through unread. */
    if (p->conn == NULL && p->protocol == VXD_PROTO_TCP && (p->flags & VXD_PF_NO_ENTRY) &&
        r->kind == VXD_KIND_BLOCK && r->keyword_count != 0) {
        VxdConn_RefuseWithoutEntry(a, p);
        return 1;
    }
    if (p->conn == NULL || (p->protocol != VXD_PROTO_TCP && !p->first_fragment) ||
        (p->protocol == VXD_PROTO_TCP && p->conn->tcp_state == VXD_TCP_CLOSED) ||
        p->payload_length == 0 || (r->phrases == NULL && r->keyword_count != 0)) {
        return 0;
    }
    if (p->protocol == VXD_PROTO_TCP) {
        p->content |= VXD_CT_CARRY_NEEDED;
        if (!HoldOrSynchronise(a, p)) return 0;
    }
    s = &p->conn->stream;
    scan = Scan(a, p);
    from_client = VxdConn_FromClient(p);
    /* Erasing and stripping rewrite the bytes a server sent: not those of a compressed body. */
    if (scan->inflated && (removes || (r->flags_a & VXD_FA_ERASE))) return 0;
    if (((r->flags_a & VXD_FA_MIME) &&
         (r->flags_a & (VXD_FA_REQUEST_SIDE | VXD_FA_RESPONSE_SIDE))) ||
        (!(r->flags_a & (VXD_FA_REQUEST_SIDE | VXD_FA_RESPONSE_SIDE)) &&
         (r->flags_b & VXD_FB_MAIL_STREAMS))) {
        VxdMime_Process(a, r, p);
    }
    if (r->phrases == NULL && !removes) return (p->content & VXD_CT_MATCHED) != 0;
    if (from_client &&
        (r->flags_a & (VXD_FA_REQUEST_WORDS | VXD_FA_POST | VXD_FA_HOSTS | VXD_FA_REQUEST_SIDE))) {
        FollowRequest(a, p);
    }
    if (!from_client && !(p->content & VXD_CT_TYPE_PARSED)) ParseResponseType(p);
    if (r->phrases == NULL) {
        /* A removal rule without phrases: it matches, having blanked what it removes. */
        if (!from_client && VxdHtml_Wanted(r, s) &&
            ((s->flags & VXD_SF_WORDS_SCANNED) || (r->flags_a & VXD_FA_ANY_WORDS))) {
            (void)VxdHtml_Collect(a, r, p, scan, &filter);
        }
        return 1;
    }
    if ((r->flags_a & VXD_FA_REQUEST_SIDE) && (r->flags_b & VXD_FB_URL_EXTENSION)) {
        return (p->content & VXD_CT_URL_READY) && MatchUrlExtension(r, p);
    }
    if ((r->flags_a & VXD_FA_RESPONSE_SIDE) && (r->flags_b & VXD_FB_CONTENT_TYPE)) {
        return (p->content & VXD_CT_TYPE_PARSED) && MatchContentType(r, p);
    }
    if (r->flags_b & VXD_FB_COMMAND_WORD) {
        if (scan->stage == VXD_STAGE_NONE) ParseCommandWord(scan);
        NoteLog(r, p, VXD_LOG_COMMAND, "", NULL);
    } else {
        if ((r->flags_a & VXD_FA_REQUEST_WORDS) &&
            (!(r->flags_a & VXD_FA_REQUEST_SIDE) || !(s->http & VXD_HF_GET))) {
            return 0;
        }
        if ((r->flags_a & VXD_FA_POST) &&
            (!(r->flags_a & VXD_FA_REQUEST_SIDE) || !(s->http & VXD_HF_POST))) {
            return 0;
        }
        if (r->flags_a & VXD_FA_RAW) return VxdContent_RawPhraseTest(a, r, p, scan);
        if (!scan->ranged && !from_client && VxdHtml_Wanted(r, s) &&
            ((s->flags & VXD_SF_WORDS_SCANNED) || (r->flags_a & VXD_FA_ANY_WORDS))) {
            const int decided = VxdHtml_Collect(a, r, p, scan, &filter);
            if (decided >= 0) return decided;
        } else {
            if (NoPhraseThere(r, p, scan)) return (p->content & VXD_CT_MATCHED) != 0;
            CollectWords(r, p, scan);
        }
        if (r->flags_a & VXD_FA_REQUEST_WORDS)
            NoteLog(r, p, VXD_LOG_QUERY, "", VxdContent_StreamType(p));
    }
    /* A rule that blanked active elements matches, so the edited frame gets its checksums. */
    if (removes && scan->removed_here) return 1;
    if (scan->word_count == 0) return (p->content & VXD_CT_MATCHED) != 0;
    return VxdContent_WordPhraseTest(a, r, p, scan, filter);
}

/* ------------------------------------------------------------------ actions */
/* Blanks a request header's value inside this segment (the name is kept). */
static void BlankRequestHeader(VxdParse* p, VxdScan* scan, const char* name) {
    const int32_t at = Search(scan->text, scan->carried, scan->length, name);
    uint32_t i;
    if (at < 0) return;
    for (i = (uint32_t)at + (uint32_t)strlen(name); i < scan->length && scan->text[i] != '\r';
         ++i) {
        EditByte(p, scan, i, ' ');
    }
    p->content |= VXD_CT_BLANKED;
}

void VxdContent_Action(VxdAdapter* a, VxdRule* r, VxdParse* p) {
    VxdScan* scan;
    if (r->flags_b & VXD_FB_MAIL_ACTION) VxdMime_MailAction(a, r, p);
    if (p->conn == NULL || !VxdConn_FromClient(p) || !(r->flags_a & VXD_FA_REQUEST_SIDE) ||
        (p->conn->flags & VXD_CF_ALLOWED) || p->payload_length == 0 ||
        (p->conn->stream.http & VXD_HF_URL_CONTINUES)) {
        return;
    }
    if (!(r->flags_a & (VXD_FA_BLANK_ENCODING | VXD_FA_BLANK_IDENTITY | VXD_FA_BLANK_RANGE)))
        return;
    scan = Scan(a, p);
    if (r->flags_a & VXD_FA_BLANK_IDENTITY) {
        BlankRequestHeader(p, scan, "\r\nreferer:");
        BlankRequestHeader(p, scan, "\r\nuser-agent:");
        BlankRequestHeader(p, scan, "\r\ncookie:");
    }
    if (r->flags_a & VXD_FA_BLANK_ENCODING) BlankRequestHeader(p, scan, "\r\naccept-encoding:");
    if (r->flags_a & VXD_FA_BLANK_RANGE) {
        BlankRequestHeader(p, scan, "\r\nrange:");
        BlankRequestHeader(p, scan, "\r\nif-range:");
    }
    if (p->flags & VXD_PF_CHECKSUMS_PENDING) {
        VxdChecksum_RewriteTransport(p);
        p->flags = (p->flags & ~VXD_PF_CHECKSUMS_PENDING) | VXD_PF_EDITED;
    }
}

/* The tail of this segment that the next one is scanned with: at most the last 84 bytes, from
 * the start of a word, none once a request has ended. */
void VxdContent_AfterWalk(VxdAdapter* a, VxdParse* p) {
    VxdStream* s;
    VxdScan* scan;
    uint32_t start;
    uint32_t length;
    if (!(p->content & VXD_CT_CARRY_NEEDED) || p->conn == NULL) return;
    s = &p->conn->stream;
    scan = Scan(a, p);
    if (p->payload_length == 0 || (VxdConn_FromClient(p) && (s->http & VXD_HF_IDLE))) {
        s->carry_length[p->direction] = 0;
        return;
    }
    /* From the scan text, so a short segment carries some of the tail before it too. */
    start = scan->length > VXD_CARRY_MAX ? scan->length - VXD_CARRY_MAX : 0u;
    {
        uint32_t i = start;
        while (i < scan->length && IsWordByte(scan->text[i])) ++i;
        if (i < scan->length && start > 0) start = i;
    }
    length = scan->length - start;
    memmove(s->carry[p->direction], scan->text + start, length);
    s->carry_length[p->direction] = (uint16_t)length;
}
