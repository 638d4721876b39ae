/* MIME headers, multipart bodies and mail commands of a TCP stream, read line by line as the
 * segments pass, and the disarming of attachments: an attachment whose name ends in an extension
 * of the attachment table gets "~" in place of the "." before the extension in the passing
 * frame. Each direction of a connection keeps its own reader (VxdMime): the line in progress (at
 * most VXD_MIME_LINE bytes), the header it belongs to, and the stack of boundaries. */
#include "internal/content.h"
#include "internal/engine.h"

#define FB_ATTACHMENTS 0x40u
#define FB_SMTP_CLIENT 0x10u
#define FB_MAIL_STREAMS (0x2u | 0x8u | 0x10u)
#define LOG_ATTACHMENT 24u
#define MAX_EXTENSION 64u
#define MAX_PARAMETERS 16u /* parameters read from one header line */

#define HEADER_OTHER 0u
#define HEADER_TYPE 1u
#define HEADER_DISPOSITION 2u

static uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? (uint8_t)(c + 32u) : c; }

static int EqualsFolded(const char* text, uint32_t length, const char* word) {
    uint32_t i;
    for (i = 0; i < length; ++i) {
        if (word[i] == 0 || Lower((uint8_t)text[i]) != (uint8_t)word[i]) return 0;
    }
    return word[length] == 0;
}

static void ResetReader(VxdMime* m) {
    const uint8_t mail = m->mail;
    memset(m, 0, sizeof *m);
    m->mail = mail;
}

typedef struct Line {
    VxdAdapter* a;
    const VxdRule* r;
    VxdParse* p;
    VxdMime* m;
} Line;

/* A byte of the line as a payload index of this frame; -1 when it came in an earlier segment. */
static int32_t PayloadIndex(const VxdMime* m, uint32_t at) {
    if (at < m->line_earlier) return -1;
    return (int32_t)(m->line_frame_start + (at - m->line_earlier));
}

static void Edit(const Line* l, uint32_t at, uint8_t value) {
    const int32_t index = PayloadIndex(l->m, at);
    if (index >= 0) VxdContent_EditPayload(l->a, l->p, (uint32_t)index, value);
}

/* An attachment name (value at [start, end) of the line): its extension against the table. The
 * content subtype at [subtype, subtype + subtype_length) is renamed too when it is given. */
static void TestName(const Line* l, uint32_t start, uint32_t end, uint32_t subtype,
                     uint32_t subtype_length) {
    const char* line = l->m->line;
    char extension[MAX_EXTENSION + 1];
    uint32_t dot = end;
    uint32_t n = 0;
    uint32_t i;
    while (dot > start && line[dot - 1u] != '.') --dot;
    if (dot == start || end - dot > MAX_EXTENSION || end == dot) return;
    for (i = dot; i < end; ++i) extension[n++] = (char)Lower((uint8_t)line[i]);
    extension[n] = 0;
    if (!VxdContent_IsAttachmentExtension(extension, n)) return;
    Edit(l, dot - 1u, '~');
    if (subtype_length > 0) {
        static const char kReplacement[] = "vnd.zt";
        const char* replacement = subtype_length >= 6u   ? kReplacement
                                  : subtype_length >= 2u ? "zt"
                                                         : "?";
        for (i = 0; i < subtype_length; ++i) {
            const uint8_t c = i < strlen(replacement) ? (uint8_t)replacement[i] : (uint8_t)' ';
            Edit(l, subtype + i, c);
        }
    }
    l->p->content |= VXD_CT_MATCHED;
    {
        char text[VXD_MIME_LINE];
        const uint32_t length = end - start < sizeof text - 1u ? end - start : sizeof text - 1u;
        memcpy(text, line + start, length);
        text[length] = 0;
        VxdContent_Log(l->a, l->r, l->p, LOG_ATTACHMENT, text);
    }
}

/* The parameters of a content type or disposition from position at of the line (each after a
 * ";", or the first one at once on a folded continuation line). */
static void ReadParameters(const Line* l, uint32_t at, int continuation, uint32_t subtype,
                           uint32_t subtype_length) {
    VxdMime* m = l->m;
    const char* line = m->line;
    const uint32_t length = m->line_length;
    uint32_t count;
    for (count = 0; count < MAX_PARAMETERS && at < length; ++count) {
        uint32_t name;
        uint32_t name_end;
        uint32_t value;
        uint32_t value_end;
        int extended;
        if (!(continuation && count == 0)) {
            while (at < length && line[at] != ';') ++at;
            if (at >= length) return;
            ++at;
        }
        while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
        name = at;
        while (at < length && line[at] != '=' && line[at] != ';') ++at;
        if (at >= length || line[at] != '=') continue;
        name_end = at;
        while (name_end > name && (line[name_end - 1u] == ' ' || line[name_end - 1u] == '\t')) {
            --name_end;
        }
        ++at;
        while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at < length && line[at] == '"') {
            value = ++at;
            while (at < length && line[at] != '"') ++at;
            value_end = at; /* no closing quote on the line: the value runs to its end */
        } else {
            value = at;
            while (at < length && line[at] != ';' && line[at] != ' ' && line[at] != '\t') ++at;
            value_end = at;
        }
        extended = name_end > name && line[name_end - 1u] == '*';
        if (extended) {
            /* RFC 2231: charset'language'text */
            uint32_t quotes = 0;
            uint32_t i;
            --name_end;
            for (i = value; i < value_end && quotes < 2u; ++i) {
                if (line[i] == '\'') {
                    ++quotes;
                    if (quotes == 2u) value = i + 1u;
                }
            }
        }
        if (m->header == HEADER_TYPE && EqualsFolded(line + name, name_end - name, "boundary")) {
            const uint32_t n = value_end - value;
            m->pending_length = n <= VXD_BOUNDARY_MAX ? (uint8_t)n : 0u;
            memcpy(m->pending, line + value, m->pending_length);
        } else if ((l->r->flags_b & FB_ATTACHMENTS) &&
                   ((m->header == HEADER_TYPE &&
                     EqualsFolded(line + name, name_end - name, "name")) ||
                    (m->header == HEADER_DISPOSITION &&
                     EqualsFolded(line + name, name_end - name, "filename")))) {
            TestName(l, value, value_end, m->header == HEADER_TYPE ? subtype : 0u,
                     m->header == HEADER_TYPE ? subtype_length : 0u);
        }
        at = value_end;
    }
}

static void HeaderLine(const Line* l) {
    VxdMime* m = l->m;
    const char* line = m->line;
    const uint32_t length = m->line_length;
    uint32_t at = 0;
    if (line[0] == ' ' || line[0] == '\t') { /* a folded continuation of the last header */
        if (m->header != HEADER_OTHER) ReadParameters(l, 0, 1, 0, 0);
        return;
    }
    while (at < length && line[at] != ':') ++at;
    m->header = HEADER_OTHER;
    if (at >= length) return;
    if (EqualsFolded(line, at, "content-type")) {
        uint32_t type;
        uint32_t subtype = 0;
        uint32_t subtype_length = 0;
        m->header = HEADER_TYPE;
        ++at;
        while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
        type = at;
        while (at < length && line[at] != '/' && line[at] != ';' && line[at] != ' ') ++at;
        m->multipart = (uint8_t)EqualsFolded(line + type, at - type, "multipart");
        if (at < length && line[at] == '/') {
            subtype = ++at;
            while (at < length && line[at] != ';' && line[at] != ' ' && line[at] != '\t') ++at;
            subtype_length = at - subtype;
        }
        ReadParameters(l, at, 0, subtype, subtype_length);
    } else if (EqualsFolded(line, at, "content-disposition")) {
        m->header = HEADER_DISPOSITION;
        ReadParameters(l, at, 0, 0, 0);
    }
}

/* The end of a message's or part's headers: a multipart body pushes its boundary. */
static void HeadersEnd(VxdMime* m) {
    m->state = VXD_MIME_BODY;
    m->header = HEADER_OTHER;
    if (m->multipart && m->pending_length > 0 && m->depth < VXD_MIME_DEPTH) {
        memcpy(m->boundary[m->depth], m->pending, m->pending_length);
        m->boundary_length[m->depth] = m->pending_length;
        ++m->depth;
    }
    m->multipart = 0;
    m->pending_length = 0;
}

static void BodyLine(VxdMime* m) {
    uint32_t top;
    uint32_t n;
    if (m->depth == 0 || m->line_length < 2u || m->line[0] != '-' || m->line[1] != '-') return;
    top = m->depth - 1u;
    n = m->boundary_length[top];
    if (m->line_length - 2u < n || memcmp(m->line + 2, m->boundary[top], n) != 0) return;
    if (m->line_length - 2u - n >= 2u && m->line[2 + n] == '-' && m->line[3 + n] == '-') {
        --m->depth; /* the closing delimiter: the enclosing body goes on */
        return;
    }
    m->state = VXD_MIME_HEADERS; /* a part begins with its headers */
}

static void CompleteLine(const Line* l) {
    VxdMime* m = l->m;
    uint32_t length = m->line_length;
    if (length > 0 && m->line[length - 1u] == '\r') --length;
    m->line_length = (uint16_t)length;
    if (l->r->flags_b & FB_SMTP_CLIENT) {
        if (m->mail == VXD_MAIL_IDLE) {
            uint32_t at = 0;
            while (at < length && (m->line[at] == ' ' || m->line[at] == '\t')) ++at;
            if (EqualsFolded(m->line + at, length - at, "data")) {
                ResetReader(m);
                m->mail = VXD_MAIL_DATA;
            }
            return;
        }
        if (length == 1u && m->line[0] == '.') { /* the end of the message */
            ResetReader(m);
            m->mail = VXD_MAIL_IDLE;
            return;
        }
    }
    if (m->state == VXD_MIME_HEADERS) {
        if (length == 0) {
            HeadersEnd(m);
        } else {
            HeaderLine(l);
        }
    } else {
        BodyLine(m);
    }
}

void VxdMime_Process(VxdAdapter* a, const VxdRule* r, VxdParse* p) {
    VxdMime* m;
    const uint8_t* payload = p->frame + p->payload_offset;
    uint32_t i;
    Line l;
    if (p->conn == NULL || (p->content & VXD_CT_MIME_READ)) return;
    p->content |= VXD_CT_MIME_READ;
    m = &p->conn->stream.mime[p->direction];
    l.a = a;
    l.r = r;
    l.p = p;
    l.m = m;
    m->line_earlier = m->line_length;
    m->line_frame_start = 0;
    for (i = 0; i < p->payload_length; ++i) {
        const uint8_t c = payload[i];
        if (m->line_length == 0) {
            m->line_earlier = 0;
            m->line_frame_start = (uint16_t)i;
        }
        if (c == '\n') {
            if (!m->line_overflow || m->state == VXD_MIME_HEADERS) CompleteLine(&l);
            m->line_length = 0;
            m->line_overflow = 0;
            continue;
        }
        if (m->line_length < VXD_MIME_LINE) {
            m->line[m->line_length++] = (char)c;
        } else {
            m->line_overflow = 1;
        }
    }
}
