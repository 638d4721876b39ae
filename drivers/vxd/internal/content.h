#pragma once
/* State of the content tests: per connection (VxdStream, in its VxdConnection) and per frame and
 * direction (VxdScan, in the adapter). Engine-internal. */

#include <stdint.h>

#define VXD_CARRY_MAX 84u   /* tail of a segment carried into the next one */
#define VXD_URL_MAX 254u    /* characters of a request URL kept */
#define VXD_EXT_MAX 14u     /* characters of its extension */
#define VXD_LINE_MAX 31u    /* first word of a request or command line */
#define VXD_TYPE_MAX 63u    /* content type, type and subtype joined by "/" */
#define VXD_WORDS_MAX 534u  /* words collected from one frame */
#define VXD_WORD_TEXT 2136u /* bytes of their text, each with a terminator */
#define VXD_SCAN_MAX (VXD_CARRY_MAX + 1518u)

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
} VxdStream;

typedef struct VxdWord {
    uint16_t position; /* in the scan text */
    uint16_t length;
    uint16_t text; /* its folded copy in the word text */
} VxdWord;

/* Word collection stages of one frame. */
#define VXD_STAGE_NONE 0u
#define VXD_STAGE_QUERY 1u
#define VXD_STAGE_PLAIN 4u

#define VXD_RANGES_MAX 32u /* stretches of message text in one frame */

/* One frame's text and words. The scan text is the carried tail followed by the payload; edits
 * land in the frame copy at the same place of the payload, never in the carried bytes. */
typedef struct VxdScan {
    uint16_t carried; /* carried bytes in front of the payload in text */
    uint16_t length;  /* carried + payload */
    uint8_t stage;
    uint8_t datagram; /* a UDP payload: no carry follows, its last word is a word */
    uint8_t ranged;   /* the words come only from the ranges (the text of a mail message) */
    uint16_t range_count;
    uint16_t range_start[VXD_RANGES_MAX], range_end[VXD_RANGES_MAX]; /* in the scan text */
    uint16_t word_count, text_used;
    uint8_t text[VXD_SCAN_MAX];
    VxdWord words[VXD_WORDS_MAX];
    char word_text[VXD_WORD_TEXT];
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
