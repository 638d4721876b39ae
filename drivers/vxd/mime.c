/* MIME headers, multipart bodies and the mail conversations of a TCP stream, read line by line
 * as the segments pass, and the disarming of attachments: an attachment whose name ends in an
 * extension of the attachment table gets "~" in place of the "." before the extension in the
 * passing frame. Each direction of a connection keeps its own reader (VxdMime): the line in
 * progress (at most VXD_MIME_LINE bytes), the header it belongs to, and the stack of boundaries.
 *
 * Mail: the connection's mail state (VxdStream.mail) says when a message passes. A POP3 "RETR"
 * or an IMAP "FETCH" from the client (read by the content action of a rule with FlagsB 0x1 or
 * 0x4) makes the server's next lines a message: for POP3 after a "+" reply, up to the line ".";
 * for IMAP up to the client's next command. An SMTP "DATA" line from the client (FlagsB 0x10)
 * makes its next lines a message up to the line "."; the server's replies (FlagsB 0x20) end it
 * early when the command is refused. Outside a message nothing is read as MIME. */
#include "internal/content.h"
#include "internal/engine.h"

#define MAX_COMMAND_OFFSET 4u /* "FETCH" after the tag and at most "UID " */
#define MAX_EXTENSION 64u
#define MAX_PARAMETERS 16u /* parameters read from one header line */

#define HEADER_OTHER 0u
#define HEADER_TYPE 1u
#define HEADER_DISPOSITION 2u

static int EqualsFolded(const char* text, uint32_t length, const char* word) {
    uint32_t i;
    for (i = 0; i < length; ++i) {
        if (word[i] == 0 || Vxd_LowerAscii((uint8_t)text[i]) != (uint8_t)word[i]) return 0;
    }
    return word[length] == 0;
}

static void ResetReader(VxdMime* m) { memset(m, 0, sizeof *m); }

/* What a rule follows in the direction of the frame. */
#define ROLE_NONE 0u
#define ROLE_WEB 1u         /* requests or responses: every line */
#define ROLE_SMTP_CLIENT 2u /* the messages a client sends */
#define ROLE_POP3_SERVER 3u /* the messages a POP3 server sends */
#define ROLE_IMAP_SERVER 4u /* the messages an IMAP server sends */

typedef struct Line {
    VxdAdapter* a;
    const VxdRule* r;
    VxdParse* p;
    VxdMime* m;
    VxdStream* s;
    uint8_t role;
    uint32_t end; /* payload index after the line's line feed */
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
    for (i = dot; i < end; ++i) extension[n++] = (char)Vxd_LowerAscii((uint8_t)line[i]);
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
        VxdContent_Log(l->a, l->r, l->p, VXD_LOG_ATTACHMENT, text, l->m->type);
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
        } else if ((l->r->flags_b & VXD_FB_ATTACHMENTS) &&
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
        m->embedded = (uint8_t)EqualsFolded(line + type, at - type, "message");
        if (at < length && line[at] == '/') {
            subtype = ++at;
            while (at < length && line[at] != ';' && line[at] != ' ' && line[at] != '\t') ++at;
            subtype_length = at - subtype;
        }
        /* A fragment of a message has no headers of its own. */
        if (EqualsFolded(line + subtype, subtype_length, "partial")) m->embedded = 0;
        {
            const uint32_t n = at - type <= VXD_TYPE_MAX ? at - type : VXD_TYPE_MAX;
            uint32_t i;
            for (i = 0; i < n; ++i) m->type[i] = (char)Vxd_LowerAscii((uint8_t)line[type + i]);
            m->type[n] = 0;
        }
        ReadParameters(l, at, 0, subtype, subtype_length);
    } else if (EqualsFolded(line, at, "content-disposition")) {
        m->header = HEADER_DISPOSITION;
        ReadParameters(l, at, 0, 0, 0);
    }
}

/* The end of a message's or part's headers: a multipart body pushes its boundary; an embedded
 * message's own headers follow; the words of a body are tested when its type is listed (a body
 * without a type is text/plain). */
static void HeadersEnd(VxdMime* m) {
    m->header = HEADER_OTHER;
    if (m->embedded) {
        m->embedded = 0;
        m->multipart = 0;
        m->type[0] = 0;
        return;
    }
    m->state = VXD_MIME_BODY;
    m->scanned = 0;
    if (!m->multipart) {
        const char* type = m->type[0] != 0 ? m->type : "text/plain";
        m->scanned = (uint8_t)VxdContent_IsScannedType(type, (uint32_t)strlen(type));
    }
    if (m->multipart && m->pending_length > 0 && m->depth < VXD_MIME_DEPTH) {
        memcpy(m->boundary[m->depth], m->pending, m->pending_length);
        m->boundary_length[m->depth] = m->pending_length;
        ++m->depth;
    }
    m->multipart = 0;
    m->pending_length = 0;
}

/* A line of a body; returns 1 for a delimiter of the innermost multipart body. */
static int BodyLine(VxdMime* m) {
    uint32_t top;
    uint32_t n;
    if (m->depth == 0 || m->line_length < 2u || m->line[0] != '-' || m->line[1] != '-') return 0;
    top = m->depth - 1u;
    n = m->boundary_length[top];
    if (m->line_length - 2u < n || memcmp(m->line + 2, m->boundary[top], n) != 0) return 0;
    m->scanned = 0; /* the part ends here */
    if (m->line_length - 2u - n >= 2u && m->line[2 + n] == '-' && m->line[3 + n] == '-') {
        --m->depth; /* the closing delimiter: the enclosing body goes on */
        return 1;
    }
    m->state = VXD_MIME_HEADERS; /* a part begins with its headers */
    m->type[0] = 0;
    m->embedded = 0;
    m->multipart = 0;
    return 1;
}

/* The line ending at l->end is message text whose words are tested. */
static void ScanLine(const Line* l) {
    if (l->role != ROLE_WEB) VxdContent_AddScanRange(l->a, l->p, l->m->line_frame_start, l->end);
}

/* A line of a message or of a web request or response. */
static void MimeLine(const Line* l) {
    VxdMime* m = l->m;
    if (!(l->r->flags_a & VXD_FA_MIME)) { /* the message's lines are not read as MIME */
        ScanLine(l);
        return;
    }
    if (m->state == VXD_MIME_HEADERS) {
        if (m->line_length == 0) {
            HeadersEnd(m);
        } else {
            HeaderLine(l);
        }
    } else if (!BodyLine(m) && m->scanned) {
        ScanLine(l);
    }
}

static int IsEndOfMessage(const VxdMime* m) { return m->line_length == 1u && m->line[0] == '.'; }

/* The message of a mail conversation ends (or never began): the next one starts afresh. */
static void EndMessage(VxdStream* s, VxdMime* m) {
    s->mail = VXD_MAIL_IDLE;
    ResetReader(m);
}

static void CompleteLine(const Line* l) {
    VxdMime* m = l->m;
    VxdStream* s = l->s;
    uint32_t length = m->line_length;
    if (length > 0 && m->line[length - 1u] == '\r') --length;
    m->line_length = (uint16_t)length;
    switch (l->role) {
        case ROLE_SMTP_CLIENT:
            if (!(s->mail & VXD_MAIL_MESSAGE_DATA)) {
                uint32_t at = 0;
                while (at < length && (m->line[at] == ' ' || m->line[at] == '\t')) ++at;
                if (EqualsFolded(m->line + at, length - at, "data")) {
                    ResetReader(m);
                    s->mail = VXD_MAIL_REPLY_AWAITED | VXD_MAIL_MESSAGE_DATA;
                }
                return;
            }
            if (IsEndOfMessage(m)) {
                EndMessage(s, m);
                return;
            }
            break;
        case ROLE_POP3_SERVER:
            if (s->mail & VXD_MAIL_REPLY_AWAITED) {
                /* "+OK": the message follows; anything else refuses the command. */
                if (length > 0 && m->line[0] == '+') {
                    s->mail &= (uint8_t)~VXD_MAIL_REPLY_AWAITED;
                } else {
                    EndMessage(s, m);
                }
                return;
            }
            if (!(s->mail & VXD_MAIL_MESSAGE_FOLLOWS)) return;
            if (IsEndOfMessage(m)) {
                EndMessage(s, m);
                return;
            }
            break;
        case ROLE_IMAP_SERVER:
            if (!(s->mail & VXD_MAIL_MESSAGE_FOLLOWS)) return;
            break;
        default:
            break;
    }
    MimeLine(l);
}

/* Whether the reader is inside a message (a web stream is always read). */
static int InMessage(const Line* l) {
    const uint8_t mail = l->s->mail;
    switch (l->role) {
        case ROLE_SMTP_CLIENT:
            return (mail & VXD_MAIL_MESSAGE_DATA) != 0;
        case ROLE_POP3_SERVER:
            return (mail & VXD_MAIL_MESSAGE_FOLLOWS) && !(mail & VXD_MAIL_REPLY_AWAITED);
        case ROLE_IMAP_SERVER:
            return (mail & VXD_MAIL_MESSAGE_FOLLOWS) != 0;
        default:
            return 1;
    }
}

/* A line longer than the reader keeps, or the start of a line the next segment completes: body
 * text of the message when the reader is in a body whose words are tested. */
static void ScanPartialLine(const Line* l) {
    if (InMessage(l) &&
        (!(l->r->flags_a & VXD_FA_MIME) || (l->m->state == VXD_MIME_BODY && l->m->scanned))) {
        ScanLine(l);
    }
}

/* The stream a rule follows in this frame's direction. */
static uint8_t Role(const VxdRule* r, const VxdParse* p) {
    if (r->flags_a & (VXD_FA_REQUEST_SIDE | VXD_FA_RESPONSE_SIDE)) return ROLE_WEB;
    if (p->direction == 1) return (r->flags_b & VXD_FB_SMTP_CLIENT) ? ROLE_SMTP_CLIENT : ROLE_NONE;
    if (r->flags_b & VXD_FB_POP3_SERVER) return ROLE_POP3_SERVER;
    if (r->flags_b & VXD_FB_IMAP_SERVER) return ROLE_IMAP_SERVER;
    return ROLE_NONE;
}

void VxdMime_Process(VxdAdapter* a, const VxdRule* r, VxdParse* p) {
    VxdMime* m;
    const uint8_t* payload = p->frame + p->payload_offset;
    uint32_t i;
    Line l;
    if (p->conn == NULL || (p->content & VXD_CT_MIME_READ)) return;
    l.role = Role(r, p);
    if (l.role == ROLE_NONE) return;
    p->content |= VXD_CT_MIME_READ;
    m = &p->conn->stream.mime[p->direction];
    l.a = a;
    l.r = r;
    l.p = p;
    l.m = m;
    l.s = &p->conn->stream;
    l.end = 0;
    if (l.role != ROLE_WEB) VxdContent_AddScanRange(a, p, 0, 0); /* words of messages only */
    m->line_earlier = m->line_length;
    m->line_frame_start = 0;
    for (i = 0; i < p->payload_length; ++i) {
        const uint8_t c = payload[i];
        if (m->line_length == 0) {
            m->line_earlier = 0;
            m->line_frame_start = (uint16_t)i;
        }
        if (c == '\n') {
            l.end = i + 1u;
            if (!m->line_overflow || m->state == VXD_MIME_HEADERS) {
                CompleteLine(&l);
            } else {
                ScanPartialLine(&l);
            }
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
    if (m->line_length > 0) {
        l.end = p->payload_length;
        ScanPartialLine(&l);
    }
}

/* ------------------------------------------------------------------ mail commands and replies */
/* Whether word (lower case) occurs in line folded; writes its offset. */
static int FindFolded(const char* line, uint32_t length, const char* word, uint32_t* offset) {
    return VxdContent_FindText((const uint8_t*)word, (uint32_t)strlen(word), (const uint8_t*)line,
                               length, 0, offset);
}

/* A command line of the client: a command that brings a message at an offset no greater than
 * largest (after the first word, the IMAP tag, when skip_tag) puts the conversation into state;
 * any other command makes it idle. A conversation that is not idle ignores the line unless it
 * starts afresh at the next command. */
static void DetectMailCommand(VxdStream* s, const char* command, uint32_t largest, uint8_t state,
                              int skip_tag) {
    const char* line = s->command;
    uint32_t length = s->command_length;
    uint32_t offset;
    if (s->mail != VXD_MAIL_IDLE) {
        if (!(s->mail & VXD_MAIL_RESET_AT_COMMAND)) return;
        EndMessage(s, &s->mime[0]);
    }
    if (skip_tag) {
        uint32_t at = 0;
        while (at < length && line[at] != ' ') ++at;
        if (at >= length) return;
        line += at + 1u;
        length -= at + 1u;
    }
    if (FindFolded(line, length, command, &offset) && offset <= largest) {
        ResetReader(&s->mime[0]);
        s->mail = state;
        s->flags |= VXD_SF_WORDS_SCANNED;
    }
}

/* An SMTP server's reply line after DATA: 354 lets the message follow, a refusal (4xx, 5xx)
 * ends it, and 2xx after the message has begun accepts it. A 2xx while the answer to DATA is
 * awaited answers an earlier pipelined command and changes nothing. */
static void SmtpReply(VxdStream* s) {
    const char* line = s->reply;
    if (s->reply_length < 3u || line[0] < '2' || line[0] > '5' || line[1] < '0' || line[1] > '9' ||
        line[2] < '0' || line[2] > '9') {
        return;
    }
    if (line[0] != '3' && !(s->mail & (VXD_MAIL_REPLY_AWAITED | VXD_MAIL_MESSAGE_DATA))) return;
    if (line[0] == '3') {
        /* Only DATA is answered with 354: even after a refusal of a pipelined recipient, the
         * message follows. */
        if (!(s->mail & VXD_MAIL_MESSAGE_DATA)) ResetReader(&s->mime[1]);
        s->mail = VXD_MAIL_MESSAGE_DATA;
    } else if (line[0] != '2' || !(s->mail & VXD_MAIL_REPLY_AWAITED)) {
        EndMessage(s, &s->mime[1]);
    }
}

/* Appends the payload to a line buffer of VXD_LINE_MAX characters (leading blanks skipped, the
 * rest of a longer line dropped) and calls done for each complete line. */
static void ReadLines(VxdStream* s, const uint8_t* payload, uint32_t length, char* line,
                      uint8_t* line_length, void (*done)(VxdStream* s, const VxdRule* r),
                      const VxdRule* r) {
    uint32_t i;
    for (i = 0; i < length; ++i) {
        const uint8_t c = payload[i];
        if (c == '\n') {
            line[*line_length] = 0;
            done(s, r);
            *line_length = 0;
        } else if (c == '\r' || ((c == ' ' || c == '\t') && *line_length == 0)) {
            continue;
        } else if (*line_length < VXD_LINE_MAX) {
            line[(*line_length)++] = (char)c;
        }
    }
}

static void CommandLine(VxdStream* s, const VxdRule* r) {
    if (r->flags_b & VXD_FB_POP3_CLIENT) {
        DetectMailCommand(s, "retr", 0, VXD_MAIL_REPLY_AWAITED | VXD_MAIL_MESSAGE_FOLLOWS, 0);
    }
    if (r->flags_b & VXD_FB_IMAP_CLIENT) {
        if (s->mail != VXD_MAIL_IDLE) s->mail |= VXD_MAIL_RESET_AT_COMMAND;
        DetectMailCommand(s, "fetch", MAX_COMMAND_OFFSET, VXD_MAIL_MESSAGE_FOLLOWS, 1);
    }
}

static void ReplyLine(VxdStream* s, const VxdRule* r) {
    (void)r;
    SmtpReply(s);
}

void VxdMime_MailAction(VxdAdapter* a, const VxdRule* r, VxdParse* p) {
    VxdStream* s;
    const uint8_t* payload = p->frame + p->payload_offset;
    (void)a;
    if (p->conn == NULL || p->payload_length == 0) return;
    s = &p->conn->stream;
    if (p->direction == 1 && (r->flags_b & (VXD_FB_POP3_CLIENT | VXD_FB_IMAP_CLIENT)) &&
        !(p->content & VXD_CT_MAIL_COMMAND)) {
        p->content |= VXD_CT_MAIL_COMMAND;
        ReadLines(s, payload, p->payload_length, s->command, &s->command_length, CommandLine, r);
    }
    if (p->direction == 0 && (r->flags_b & VXD_FB_SMTP_SERVER) &&
        !(p->content & VXD_CT_MAIL_REPLY)) {
        p->content |= VXD_CT_MAIL_REPLY;
        ReadLines(s, payload, p->payload_length, s->reply, &s->reply_length, ReplyLine, r);
    }
}
