#pragma once
/* The bodies of HTTP responses as the content tests read them: the chunked transfer coding
 * undone and gzip or deflate content codings of text inflated, one segment at a time, with the
 * state on the connection (content_decode.c). Engine-internal; the engine's one thread calls it.
 *
 * Bounds: one inflater per body being inflated, at most VXD_INFLATERS_MAX at once in the whole
 * engine, each zlib's inflate state (about 7 KB) and its 32 KB window; a body yields at most
 * VXD_BODY_INFLATE_MAX bytes and one segment at most what its scan text has room for. A body that
 * would exceed either is judged on what was read, and counted. */

#include <stdint.h>

#define VXD_INFLATERS_MAX 256u
#define VXD_BODY_INFLATE_MAX (4u * 1024u * 1024u)
#define VXD_BODY_LINE 80u /* bytes of a response header line kept, folded */

/* VxdBody.state */
#define VXD_BODY_IDLE 0u     /* between responses, or a body read as sent */
#define VXD_BODY_HEADERS 1u  /* in a response's headers */
#define VXD_BODY_DECODING 2u /* in a chunked or compressed body */
#define VXD_BODY_RAW 3u      /* a body whose framing broke: read as sent */
#define VXD_BODY_SKIP 4u     /* a compressed body given up on: nothing of it is read */

/* VxdBody.coding */
#define VXD_CODING_IDENTITY 0u
#define VXD_CODING_GZIP 1u
#define VXD_CODING_DEFLATE 2u
#define VXD_CODING_OTHER 3u /* one this engine cannot undo */

typedef struct VxdBody {
    uint8_t state;
    uint8_t chunked;     /* the body's transfer coding is chunked */
    uint8_t coding;      /* VXD_CODING_ of the body */
    uint8_t text;        /* the body's content type is one whose words are read */
    uint8_t chunk_state; /* where the chunk framing is */
    uint8_t digits;      /* hex digits of the chunk size read */
    uint8_t line_length; /* bytes of the header line kept */
    uint8_t first_line;  /* the status line is being read */
    uint8_t no_body;     /* the status has no body (1xx, 204, 304) */
    uint8_t line_empty;  /* the header or trailer line has no byte yet but its CR */
    uint8_t ended;       /* the compressed stream ended */
    uint8_t prefix;      /* bytes of "HTTP/" that a segment ended in, between responses */
    uint32_t chunk_left; /* bytes of chunk data still to come */
    uint32_t skipped;    /* bytes of a chunk extension or trailer line passed over */
    uint32_t consumed;   /* bytes of the body read */
    uint32_t inflated;   /* bytes the body inflated to */
    char line[VXD_BODY_LINE];
    struct z_stream_s* z; /* the inflater while a compressed body is read, else NULL */
} VxdBody;

/* The decoded text of one segment. Once moved is set, every byte of the segment's own that lands
 * in it has its payload index + 1 in origin and inflated bytes have origin 0; before, every byte
 * is at its payload index and origin is not written. */
typedef struct VxdDecoded {
    uint8_t* text;
    uint16_t* origin;
    uint32_t room;
    uint32_t length;
    uint8_t moved;    /* some byte may not be at its payload index: origin tells */
    uint8_t inflated; /* some byte was inflated */
} VxdDecoded;

/* What the decoders did, since the engine started. */
typedef struct VxdDecodeCounters {
    uint64_t bodies_inflated;   /* compressed bodies whose inflation began */
    uint64_t bodies_cut;        /* stopped at the body's or the segment's budget */
    uint64_t bodies_unreadable; /* bad framing or data, an unknown coding or no inflater free */
} VxdDecodeCounters;

#ifdef __cplusplus
extern "C" {
#endif

/* Reads one server segment of the stream into out (which it fills from out->length on, within
 * out->room). is_text(type, length) tells whether a content type (folded) is one whose body is
 * inflated. */
void VxdDecode_Segment(VxdBody* b, const uint8_t* payload, uint32_t length, VxdDecoded* out,
                       int (*is_text)(const char* type, uint32_t length));
/* Lets go of the body's inflater and returns the body to its idle state. */
void VxdDecode_Release(VxdBody* b);
void VxdDecode_Counters(VxdDecodeCounters* out);
/* Inflaters in use. */
uint32_t VxdDecode_Inflaters(void);

#ifdef __cplusplus
}
#endif
