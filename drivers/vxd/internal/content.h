#pragma once
/* State of the content tests: per connection (VxdStream, in its VxdConnection) and per frame and
 * direction (VxdScan, in the adapter). Engine-internal. */

#include <stdint.h>

#include "decode.h"

#define VXD_CARRY_MAX 84u /* tail of a segment carried into the next one */
#define VXD_URL_MAX 254u  /* characters of a request URL kept */
#define VXD_EXT_MAX 14u   /* characters of its extension */
#define VXD_LINE_MAX 31u  /* first word of a request or command line */
#define VXD_TYPE_MAX 63u  /* content type, type and subtype joined by "/" */
/* The scan text: the carried tail, then the payload, or what a server segment decodes to (its
 * headers as sent, its body unchunked and inflated) up to VXD_DECODED_MAX bytes. */
#define VXD_DECODED_MAX 32768u
#define VXD_SCAN_MAX (VXD_CARRY_MAX + VXD_DECODED_MAX)
#define VXD_WORDS_MAX (VXD_SCAN_MAX / 3u)      /* words collected from one frame */
#define VXD_WORD_TEXT (VXD_SCAN_MAX * 4u / 3u) /* bytes of their text, each with a terminator */
#define VXD_PICS_MAX 2047u                     /* characters of a page's PICS rating lists kept */
#define VXD_RATINGS_MAX 128u                   /* ratings of a page, and limits of a rating rule */
#define VXD_RATING_NAME 15u                    /* characters of a rating category name */

/* Stream flags (VxdStream.flags). */
#define VXD_SF_WORDS_SCANNED 0x1u  /* the stream's words are collected and tested */
#define VXD_SF_TYPE_KNOWN 0x2u     /* the headers of the current message have been read */
#define VXD_SF_LINE_STARTED 0x4u   /* a request line has begun */
#define VXD_SF_HEADERS_DONE 0x8u   /* the request's headers ended: what follows is its body */
#define VXD_SF_REQUEST_ENDED 0x10u /* the request ended: the next segment starts another */

/* HTTP flags (VxdStream.http). */
#define VXD_HF_NOT_HTTP 0x1u
#define VXD_HF_GET 0x2u
#define VXD_HF_POST 0x4u
#define VXD_HF_IDLE 0x8u /* awaiting a new request */
#define VXD_HF_LINE_ENDED 0x10u
#define VXD_HF_URL_COMPLETE 0x20u
#define VXD_HF_URL_CONTINUES 0x40u
#define VXD_HF_URL_TOO_LONG 0x80u
#define VXD_HF_FORM_BODY 0x100u /* the request's body is a URL-encoded form */

/* Page flags of the HTML page in a response (VxdStream.page). */
#define VXD_PG_HTML_SEEN 0x1u
#define VXD_PG_IN_TITLE 0x2u
#define VXD_PG_TITLE_DONE 0x4u
#define VXD_PG_IN_HEAD 0x8u
#define VXD_PG_IN_META 0x10u
#define VXD_PG_COLLECTING 0x20u /* the words of a keywords or description meta tag */
#define VXD_PG_BODY_REACHED 0x40u
#define VXD_PG_HEAD_ENDED 0x80u
#define VXD_PG_BODY_SEEN 0x100u
#define VXD_PG_BODY_CLOSED 0x200u
#define VXD_PG_IN_SCRIPT 0x400u
#define VXD_PG_IN_OBJECT 0x800u
#define VXD_PG_IN_EMBED 0x1000u
#define VXD_PG_IN_APPLET 0x2000u
#define VXD_PG_REMOVING 0x4000u
#define VXD_PG_REMOVED 0x8000u /* something was blanked on this page */
#define VXD_PG_PICS_LIST_OPEN 0x10000u
#define VXD_PG_PICS_CONTINUES 0x20000u
#define VXD_PG_REMOVING_ATTRIBUTES 0x40000u /* the removal in progress keeps the element */

#define VXD_MIME_LINE 256u   /* bytes of a header line kept (parameters beyond are not read) */
#define VXD_MIME_DEPTH 8u    /* nested multipart bodies followed */
#define VXD_BOUNDARY_MAX 75u /* longest boundary followed (RFC 2046 allows 70) */

/* The MIME reader of one direction of a stream: headers, parts and the mail command state. */
typedef struct VxdMime {
    uint8_t state;             /* VXD_MIME_ states */
    uint8_t header;            /* the header being read: 0 other, 1 content type, 2 disposition */
    uint8_t multipart;         /* these headers made the body multipart */
    uint8_t depth;             /* boundaries on the stack */
    uint8_t line_overflow;     /* the line is longer than the buffer */
    uint16_t line_length;      /* bytes in line */
    uint16_t line_earlier;     /* of which came in earlier segments (not editable) */
    uint16_t line_frame_start; /* payload index of the line's first byte of this segment */
    uint8_t pending_length;    /* boundary of these headers */
    char pending[VXD_BOUNDARY_MAX];
    uint8_t boundary_length[VXD_MIME_DEPTH];
    char boundary[VXD_MIME_DEPTH][VXD_BOUNDARY_MAX];
    char line[VXD_MIME_LINE];
    char type[VXD_TYPE_MAX + 1]; /* content type of the current part, folded ("" unknown) */
    uint8_t embedded;            /* these headers make the body a message with headers of its own */
    uint8_t scanned;             /* the current body's words are tested (its type is listed) */
} VxdMime;

#define VXD_MIME_HEADERS 0u
#define VXD_MIME_BODY 1u

/* Mail state of a connection (VxdStream.mail): where its POP3, IMAP or SMTP conversation is. */
#define VXD_MAIL_IDLE 0u
#define VXD_MAIL_REPLY_AWAITED 0x1u    /* a command that brings a message awaits its reply */
#define VXD_MAIL_MESSAGE_FOLLOWS 0x2u  /* the server sends a message (POP3, IMAP) */
#define VXD_MAIL_MESSAGE_DATA 0x4u     /* the client sends a message (SMTP) */
#define VXD_MAIL_RESET_AT_COMMAND 0x8u /* the next command line starts afresh */

typedef struct VxdStream {
    uint32_t flags, http;
    uint16_t url_length;
    char url[VXD_URL_MAX + 1];
    uint8_t extension_length;
    char extension[VXD_EXT_MAX + 1];
    uint8_t first_word_length;
    char first_word[VXD_LINE_MAX + 1];
    uint8_t type_length, type_part_length;
    char content_type[VXD_TYPE_MAX + 1];
    uint8_t mail;           /* VXD_MAIL_ flags */
    uint8_t command_length; /* client's command line in progress */
    char command[VXD_LINE_MAX + 1];
    uint8_t reply_length; /* server's reply line in progress */
    char reply[VXD_LINE_MAX + 1];
    uint16_t carry_length[2]; /* per direction */
    uint8_t carry[2][VXD_CARRY_MAX];
    VxdMime mime[2]; /* per direction */
    /* the HTML page of the response (html.c) */
    uint32_t page;
    uint8_t html_depth;   /* "<html" tags seen minus "</html" tags */
    uint8_t meta_step;    /* progress through the attribute words of a meta tag */
    uint8_t pics_opener;  /* bytes of the opener " r (" matched so far */
    uint8_t pics_ratings; /* bytes of the opener " ratings (" matched so far */
    uint16_t pics_length;
    char pics[VXD_PICS_MAX + 1];
    VxdBody body; /* the server's response body as it is decoded (content_decode.c) */
} VxdStream;

typedef struct VxdWord {
    uint16_t position; /* in the scan text */
    uint16_t length;
    uint16_t text; /* its folded copy in the word text */
    uint8_t head;  /* 1: a title or meta word of a page's head, 0: any other word */
} VxdWord;

/* A rating: a page's category and value, or a rating rule's category and limit. */
typedef struct VxdRating {
    char name[VXD_RATING_NAME + 1];
    uint16_t length;
    uint16_t value;
} VxdRating;

/* Which words a phrase test reads. */
#define VXD_WORDS_ALL 0u
#define VXD_WORDS_HEAD 1u /* head words only */
#define VXD_WORDS_BODY 2u /* every word but the head's */

/* Word collection stages of one frame. */
#define VXD_STAGE_NONE 0u
#define VXD_STAGE_QUERY 1u
#define VXD_STAGE_HEAD 2u
#define VXD_STAGE_BODY 3u
#define VXD_STAGE_PLAIN 4u

#define VXD_RANGES_MAX 32u /* stretches of message text in one frame */

/* One frame's text and words. The scan text is the carried tail followed by the payload; edits
 * land in the frame copy at the same place of the payload, never in the carried bytes. */
typedef struct VxdScan {
    uint16_t carried; /* carried bytes in front of the payload in text */
    uint16_t length;  /* carried + payload (or what it decoded to) */
    uint8_t moved;    /* the text after the carried tail is not the payload byte for byte: a
                         byte's place in the payload is its origin */
    uint8_t inflated; /* some of the text was inflated: it cannot be edited */
    uint8_t stage;
    uint8_t datagram; /* a UDP payload: no carry follows, its last word is a word */
    uint8_t ranged;   /* the words come only from the ranges (the text of a mail message) */
    uint16_t range_count;
    uint16_t range_start[VXD_RANGES_MAX], range_end[VXD_RANGES_MAX]; /* in the scan text */
    uint8_t head_ended_here; /* the head scan stopped at the end of the head: resume is set */
    uint16_t resume;         /* where the body scan starts after the head scan */
    uint16_t word_count, text_used;
    uint8_t text[VXD_SCAN_MAX];
    uint16_t origin[VXD_SCAN_MAX]; /* with moved: payload index + 1 of a byte, 0 none */
    VxdWord words[VXD_WORDS_MAX];
    char word_text[VXD_WORD_TEXT];
    uint16_t erase_start;  /* where the removal of an active element began in this frame */
    uint8_t removed_here;  /* the removal blanked bytes of this frame */
    uint16_t rating_count; /* the page's ratings read in this frame */
    VxdRating ratings[VXD_RATINGS_MAX];
} VxdScan;

#ifdef __cplusplus
extern "C" {
#endif

/* Whether text occurs in window (folded to lower case unless exact; text is compared as given);
 * writes the offset of the first occurrence. */
int VxdContent_FindText(const uint8_t* text, uint32_t text_length, const uint8_t* window,
                        uint32_t window_length, int exact, uint32_t* offset);
/* Whether the words of a body of this content type (folded) are tested: the type, or its type
 * part followed by "/" and "*", is an entry of the MIME-type table. */
int VxdContent_IsScannedType(const char* type, uint32_t length);
/* Character classes of the content tests, and the folding to lower case. */
int VxdContent_IsWordByte(uint8_t c);
uint8_t VxdContent_Fold(uint8_t c);
/* Adds scan->text[position, position + length) to the word list (folded when asked) with its
 * class, while the list has room. */
void VxdContent_AddWord(VxdScan* scan, uint32_t position, uint32_t length, int fold, uint8_t head);
/* Whether an extension is one of the attachment table's. */
int VxdContent_IsAttachmentExtension(const char* extension, uint32_t length);

struct VxdAdapter;
struct VxdRule;
struct VxdParse;
/* Marks the payload bytes [start, end) as message text whose words are collected; a range that
 * starts the payload takes the carried tail in front of it too. From the first call on (an empty
 * range included) the frame's words come only from its ranges. */
void VxdContent_AddScanRange(struct VxdAdapter* a, struct VxdParse* p, uint32_t start,
                             uint32_t end);
/* Overwrites one payload byte of the frame (and of its scan text); checksums become pending. */
void VxdContent_EditPayload(struct VxdAdapter* a, struct VxdParse* p, uint32_t payload_index,
                            uint8_t value);
/* Writes the rule's log record now when the rule logs: text 1 as given, text 2 the request's URL
 * (or "/"), text 3 the content type given. */
void VxdContent_Log(struct VxdAdapter* a, const struct VxdRule* r, struct VxdParse* p, uint8_t code,
                    const char* text, const char* type);
/* Notes a code and text 1 for the record of a logging rule that matches. */
void VxdContent_NoteLog(const struct VxdRule* r, struct VxdParse* p, uint8_t code,
                        const char* text);
/* Overwrites one byte of the scan text and the frame; bytes carried from the previous segment are
 * left alone. */
void VxdContent_EditText(struct VxdParse* p, VxdScan* scan, uint32_t position, uint8_t value);
struct VxdConnection;
/* Lets go of what the stream holds on the heap (a body's inflater). */
void VxdContent_ReleaseStream(VxdStream* s);
/* keep: a new request on the same connection; else the connection starts afresh. */
void VxdContent_ResetRequest(struct VxdConnection* c, int keep);

/* html.c: the words of an HTML page for a rule that reads its head or body words, the PICS
 * ratings and the removal of active elements. Returns 0 or 1 when the rule's criterion is decided
 * (a PICS rating rule), -1 when the phrase test follows with the word filter in *filter. */
int VxdHtml_Collect(struct VxdAdapter* a, const struct VxdRule* r, struct VxdParse* p,
                    VxdScan* scan, uint8_t* filter);
/* Whether the rule reads the words of the stream's HTML page. */
int VxdHtml_Wanted(const struct VxdRule* r, const VxdStream* s);
/* A rating rule's limits (NULL and 0 for other rules). */
const VxdRating* VxdContent_Limits(const struct VxdRule* r, uint32_t* count);
/* A page's state when a new response starts. */
void VxdHtml_ResetPage(VxdStream* s);
/* Reads a rating rule's limits from its keyword text (entries of a u16 length and the bytes,
 * holding category names and decimal limits in turn); returns the number read. */
uint32_t VxdHtml_ReadLimits(const uint8_t* text, uint32_t bytes, uint32_t entries,
                            VxdRating* limits);
/* Reads the ratings of a label text (category names and values in turn, apart by blanks). */
uint32_t VxdHtml_ParseRatingList(const char* text, uint32_t length, VxdRating* ratings);

/* mime.c: reads the MIME headers, parts and mail commands of this frame's payload, once per
 * frame and direction, and disarms attachments whose extension is in the table when the rule
 * tests attachment names. */
void VxdMime_Process(struct VxdAdapter* a, const struct VxdRule* r, struct VxdParse* p);
/* mime.c: the mail steps of a content rule's action, once per frame: the client's commands that
 * bring a message (POP3 "RETR" with FlagsB 0x1, IMAP "FETCH" with 0x4) on an outbound frame and
 * the SMTP server's replies (0x20) on an inbound one move the connection's mail state. */
void VxdMime_MailAction(struct VxdAdapter* a, const struct VxdRule* r, struct VxdParse* p);

#ifdef __cplusplus
}
#endif
