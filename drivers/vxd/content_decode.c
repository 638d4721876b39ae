/* The bodies of HTTP responses as the content tests read them. A response starts where a server
 * segment (or the rest of one after a body's end) starts with "HTTP/"; its header lines are read
 * through a short folded copy of each, then the body: the chunked transfer coding is undone byte
 * by byte with every length bounded, and a gzip or deflate body of a text type is inflated with
 * zlib's streaming inflate. The headers stay in the text as sent; bytes of the segment keep their
 * payload index so edits land where they came from. */
#include <stddef.h>
#include <string.h>
#include <zlib.h>

#include "internal/decode.h"
#include "vxd_shim.h"

#define CHUNK_DIGITS_MAX 8u  /* hex digits of a chunk size */
#define CHUNK_LINE_MAX 4096u /* bytes of a chunk extension */
#define TRAILER_MAX 8192u    /* bytes of the trailer lines */
#define WINDOW_BITS 15       /* zlib's largest window, which a sender may have used */

/* VxdBody.chunk_state */
#define CS_SIZE 0u
#define CS_EXTENSION 1u
#define CS_DATA 2u
#define CS_DATA_CR 3u
#define CS_DATA_LF 4u
#define CS_TRAILER 5u

static VxdDecodeCounters s_counters;
static uint32_t s_inflaters;

static voidpf Alloc(voidpf opaque, uInt items, uInt size) {
    (void)opaque;
    if (size != 0 && items > (size_t)-1 / size) return Z_NULL;
    return VxdHeap_Alloc((size_t)items * size);
}

static void Free(voidpf opaque, voidpf block) {
    (void)opaque;
    VxdHeap_Free(block);
}

static void EndInflater(VxdBody* b) {
    if (b->z == NULL) return;
    (void)inflateEnd(b->z);
    VxdHeap_Free(b->z);
    b->z = NULL;
    --s_inflaters;
}

void VxdDecode_Release(VxdBody* b) {
    EndInflater(b);
    memset(b, 0, sizeof *b);
}

void VxdDecode_Counters(VxdDecodeCounters* out) { *out = s_counters; }

uint32_t VxdDecode_Inflaters(void) { return s_inflaters; }

static uint8_t Fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? (uint8_t)(c + 32u) : c; }

static int StartsWith(const char* text, uint32_t length, const char* prefix) {
    const size_t n = strlen(prefix);
    return length >= n && memcmp(text, prefix, n) == 0;
}

/* Whether token occurs in text[0, length). */
static int Contains(const char* text, uint32_t length, const char* token) {
    const size_t n = strlen(token);
    uint32_t i;
    for (i = 0; i + n <= length; ++i) {
        if (memcmp(text + i, token, n) == 0) return 1;
    }
    return 0;
}

/* From now on a byte's place is its origin: the bytes so far kept theirs. */
static void Move(VxdDecoded* out) {
    uint32_t i;
    if (out->moved) return;
    for (i = 0; i < out->length; ++i) out->origin[i] = (uint16_t)(i + 1u);
    out->moved = 1;
}

/* Bytes of the segment that land as they were sent. While every byte is at its own place the
 * origins are not written. */
static void EmitRaw(VxdDecoded* out, const uint8_t* payload, uint32_t from, uint32_t to) {
    uint32_t i;
    if (from >= to) return;
    if (!out->moved && out->length == from && to - from <= out->room - out->length) {
        memcpy(out->text + out->length, payload + from, to - from);
        out->length += to - from;
        return;
    }
    Move(out);
    for (i = from; i < to && out->length < out->room; ++i) {
        out->text[out->length] = payload[i];
        out->origin[out->length] = (uint16_t)(i + 1u);
        ++out->length;
    }
}

/* The body cannot be read further: a compressed one is skipped to its end, a plain one is read
 * as sent. */
static void GiveUp(VxdBody* b) {
    EndInflater(b);
    b->state = b->coding == VXD_CODING_IDENTITY ? VXD_BODY_RAW : VXD_BODY_SKIP;
}

static void Unreadable(VxdBody* b) {
    ++s_counters.bodies_unreadable;
    GiveUp(b);
}

/* ------------------------------------------------------------------ headers */
static void StartHeaders(VxdBody* b) {
    VxdDecode_Release(b);
    b->state = VXD_BODY_HEADERS;
    b->first_line = 1;
    b->line_empty = 1;
    b->text = 1; /* a body without a content type is read */
}

/* The value of a header line after its name and the blanks. */
static const char* Value(const VxdBody* b, uint32_t name_length, uint32_t* length) {
    uint32_t at = name_length;
    uint32_t end = b->line_length;
    while (at < end && (b->line[at] == ' ' || b->line[at] == '\t')) ++at;
    while (end > at &&
           (b->line[end - 1u] == ' ' || b->line[end - 1u] == '\t' || b->line[end - 1u] == '\r')) {
        --end;
    }
    *length = end - at;
    return b->line + at;
}

static void HeaderLine(VxdBody* b, int (*is_text)(const char*, uint32_t)) {
    const char* line = b->line;
    const uint32_t length = b->line_length;
    uint32_t n;
    const char* value;
    if (b->first_line) {
        /* "http/1.1 204 ...": the status code after the first blank. */
        uint32_t at = 0;
        b->first_line = 0;
        while (at < length && line[at] != ' ') ++at;
        if (at + 4u <= length && line[at + 1u] >= '0' && line[at + 1u] <= '9') {
            const char* code = line + at + 1u;
            b->no_body =
                code[0] == '1' || memcmp(code, "204", 3) == 0 || memcmp(code, "304", 3) == 0;
        }
        return;
    }
    if (StartsWith(line, length, "transfer-encoding:")) {
        value = Value(b, 18u, &n);
        if (Contains(value, n, "chunked")) b->chunked = 1;
        if (Contains(value, n, "gzip") || Contains(value, n, "deflate") ||
            Contains(value, n, "compress")) {
            b->coding = VXD_CODING_OTHER;
        }
    } else if (StartsWith(line, length, "content-encoding:")) {
        value = Value(b, 17u, &n);
        if (n == 0 || (n == 8u && memcmp(value, "identity", 8) == 0)) return;
        if (b->coding != VXD_CODING_IDENTITY) {
            b->coding = VXD_CODING_OTHER; /* two codings */
        } else if ((n == 4u && memcmp(value, "gzip", 4) == 0) ||
                   (n == 6u && memcmp(value, "x-gzip", 6) == 0)) {
            b->coding = VXD_CODING_GZIP;
        } else if (n == 7u && memcmp(value, "deflate", 7) == 0) {
            b->coding = VXD_CODING_DEFLATE;
        } else {
            b->coding = VXD_CODING_OTHER;
        }
    } else if (StartsWith(line, length, "content-type:")) {
        uint32_t k = 0;
        value = Value(b, 13u, &n);
        while (k < n && value[k] != ';' && value[k] != ' ') ++k;
        b->text = is_text(value, k) != 0;
    }
}

/* The headers ended: how the body is read. */
static void StartBody(VxdBody* b) {
    b->consumed = 0;
    b->inflated = 0;
    b->chunk_state = CS_SIZE;
    b->digits = 0;
    b->chunk_left = 0;
    b->skipped = 0;
    b->ended = 0;
    if (b->no_body) {
        b->state = VXD_BODY_IDLE;
    } else if (b->coding == VXD_CODING_OTHER) {
        if (b->text) ++s_counters.bodies_unreadable;
        b->state = VXD_BODY_SKIP;
    } else if (b->coding != VXD_CODING_IDENTITY) {
        b->state = b->text ? VXD_BODY_DECODING : VXD_BODY_SKIP;
    } else {
        b->state = b->chunked ? VXD_BODY_DECODING : VXD_BODY_IDLE;
    }
}

/* Reads header bytes from i on; returns where it stopped (after the blank line, or the end). */
static uint32_t ReadHeaders(VxdBody* b, const uint8_t* payload, uint32_t i, uint32_t length,
                            VxdDecoded* out, int (*is_text)(const char*, uint32_t)) {
    const uint32_t from = i;
    for (; i < length; ++i) {
        const uint8_t c = payload[i];
        if (c == '\n') {
            if (b->line_empty && !b->first_line) {
                EmitRaw(out, payload, from, i + 1u);
                StartBody(b);
                return i + 1u;
            }
            HeaderLine(b, is_text);
            b->line_length = 0;
            b->line_empty = 1;
            continue;
        }
        if (c != '\r') b->line_empty = 0;
        if (b->line_length < VXD_BODY_LINE) b->line[b->line_length++] = (char)Fold(c);
    }
    EmitRaw(out, payload, from, length);
    return length;
}

/* ------------------------------------------------------------------ body data */
static int StartInflater(VxdBody* b, uint8_t first) {
    int bits = WINDOW_BITS + 16; /* gzip */
    if (s_inflaters >= VXD_INFLATERS_MAX) return 0;
    if (b->coding == VXD_CODING_DEFLATE) {
        /* A zlib stream names method 8 and a window of at most 32 KB in its first byte; what
         * else is sent as "deflate" is the bare data. */
        bits = (first & 0x0Fu) == 8u && (first >> 4) <= 7u ? WINDOW_BITS : -WINDOW_BITS;
    }
    b->z = (struct z_stream_s*)VxdHeap_Alloc(sizeof(z_stream));
    if (b->z == NULL) return 0;
    memset(b->z, 0, sizeof(z_stream));
    b->z->zalloc = Alloc;
    b->z->zfree = Free;
    if (inflateInit2(b->z, bits) != Z_OK) {
        VxdHeap_Free(b->z);
        b->z = NULL;
        return 0;
    }
    ++s_inflaters;
    ++s_counters.bodies_inflated;
    return 1;
}

/* Body data (the chunk framing taken off) at payload[i, i + n). Returns the bytes that belong
 * to the body: all of them but what follows the end of a compressed stream. */
static uint32_t Feed(VxdBody* b, const uint8_t* payload, uint32_t i, uint32_t n, VxdDecoded* out) {
    if (n == 0) return 0;
    if (b->coding == VXD_CODING_IDENTITY) {
        EmitRaw(out, payload, i, i + n);
        return n;
    }
    if (b->ended) return 0; /* what follows the compressed data is not read */
    if (b->z == NULL && !StartInflater(b, payload[i])) {
        Unreadable(b);
        return n;
    }
    b->z->next_in = (Bytef*)(uintptr_t)(payload + i);
    b->z->avail_in = n;
    while (b->z->avail_in > 0) {
        uint32_t room = out->room - out->length;
        uint32_t produced;
        uint32_t k;
        int status;
        if (room > VXD_BODY_INFLATE_MAX - b->inflated) room = VXD_BODY_INFLATE_MAX - b->inflated;
        if (room == 0) {
            ++s_counters.bodies_cut; /* judged on what was read */
            GiveUp(b);
            return n;
        }
        Move(out);
        b->z->next_out = out->text + out->length;
        b->z->avail_out = room;
        status = inflate(b->z, Z_NO_FLUSH);
        produced = room - b->z->avail_out;
        for (k = 0; k < produced; ++k) out->origin[out->length + k] = 0;
        if (produced > 0) out->inflated = 1;
        out->length += produced;
        b->inflated += produced;
        if (status == Z_STREAM_END) {
            const uint32_t left = b->z->avail_in;
            b->ended = 1;
            EndInflater(b);
            return n - left;
        }
        if (status != Z_OK && !(status == Z_BUF_ERROR && b->z->avail_out == 0)) {
            Unreadable(b);
            return n;
        }
    }
    return n;
}

static void EndSizeLine(VxdBody* b) {
    b->digits = 0;
    b->skipped = 0;
    if (b->chunk_left == 0) {
        b->chunk_state = CS_TRAILER;
        b->line_empty = 1;
    } else {
        b->chunk_state = CS_DATA;
    }
}

/* The chunk framing of payload[i, length): sizes, extensions, data and trailers. Returns where
 * it stopped: the end, or after the body's last line. */
static uint32_t ReadChunks(VxdBody* b, const uint8_t* payload, uint32_t i, uint32_t length,
                           VxdDecoded* out) {
    while (i < length && b->state == VXD_BODY_DECODING) {
        const uint8_t c = payload[i];
        if (b->chunk_state == CS_DATA) {
            uint32_t n = length - i;
            if (n > b->chunk_left) n = b->chunk_left;
            (void)Feed(b, payload, i, n, out);
            b->consumed += n;
            b->chunk_left -= n;
            i += n;
            if (b->chunk_left == 0) b->chunk_state = CS_DATA_CR;
            continue;
        }
        switch (b->chunk_state) {
            case CS_SIZE: {
                const uint8_t f = Fold(c);
                const int digit = (c >= '0' && c <= '9') || (f >= 'a' && f <= 'f');
                if (digit && b->digits < CHUNK_DIGITS_MAX) {
                    b->chunk_left =
                        b->chunk_left * 16u + (uint32_t)(c <= '9' ? c - '0' : f - 'a' + 10);
                    ++b->digits;
                    break;
                }
                if (b->digits == 0 || digit) {
                    Unreadable(b);
                    break;
                }
                if (c == '\n') {
                    EndSizeLine(b);
                } else if (c != '\r' && c != ';' && c != ' ' && c != '\t') {
                    Unreadable(b);
                } else {
                    b->chunk_state = CS_EXTENSION;
                    b->skipped = 0;
                }
                break;
            }
            case CS_EXTENSION:
                if (c == '\n') {
                    EndSizeLine(b);
                } else if (++b->skipped > CHUNK_LINE_MAX) {
                    Unreadable(b);
                }
                break;
            case CS_DATA_CR:
                if (c == '\r') {
                    b->chunk_state = CS_DATA_LF;
                } else if (c == '\n') {
                    b->chunk_state = CS_SIZE;
                } else {
                    Unreadable(b);
                }
                break;
            case CS_DATA_LF:
                if (c == '\n') {
                    b->chunk_state = CS_SIZE;
                } else {
                    Unreadable(b);
                }
                break;
            default: /* CS_TRAILER */
                if (c == '\n') {
                    if (b->line_empty) {
                        EndInflater(b);
                        b->state = VXD_BODY_IDLE;
                    }
                    b->line_empty = 1;
                } else if (c != '\r') {
                    b->line_empty = 0;
                }
                if (b->state == VXD_BODY_DECODING && ++b->skipped > TRAILER_MAX) Unreadable(b);
                break;
        }
        /* The byte that broke the framing is read as sent with the rest. */
        if (b->state != VXD_BODY_RAW) {
            ++b->consumed;
            ++i;
        }
    }
    return i;
}

/* ------------------------------------------------------------------ segments */
/* Whether a response starts at text: "HTTP/" folded, which may have begun with the segment
 * before when that was all a segment held. */
static int StartsResponse(VxdBody* b, const uint8_t* text, uint32_t length) {
    static const char kStart[] = "http/";
    uint32_t k = b->prefix;
    uint32_t n = 0;
    b->prefix = 0;
    while (k < sizeof kStart - 1u && n < length) {
        if (Fold(text[n]) != (uint8_t)kStart[k]) return 0;
        ++k;
        ++n;
    }
    if (k == sizeof kStart - 1u) return 1;
    b->prefix = (uint8_t)k; /* the segment ended inside it */
    return 0;
}

void VxdDecode_Segment(VxdBody* b, const uint8_t* payload, uint32_t length, VxdDecoded* out,
                       int (*is_text)(const char* type, uint32_t length)) {
    uint32_t i = 0;
    int boundary = 1; /* at the start of the segment or right after a body */
    while (i < length) {
        /* A new response: between bodies, or where a body announced by a response to HEAD
         * never came. */
        if (boundary && b->state != VXD_BODY_HEADERS &&
            (b->state != VXD_BODY_DECODING || b->consumed == 0) &&
            StartsResponse(b, payload + i, length - i)) {
            StartHeaders(b);
        }
        boundary = 0;
        switch (b->state) {
            case VXD_BODY_HEADERS:
                i = ReadHeaders(b, payload, i, length, out, is_text);
                boundary = b->state == VXD_BODY_IDLE;
                break;
            case VXD_BODY_DECODING:
                if (b->chunked) {
                    i = ReadChunks(b, payload, i, length, out);
                } else {
                    const uint32_t used = Feed(b, payload, i, length - i, out);
                    b->consumed += used;
                    i = b->state == VXD_BODY_DECODING || b->ended ? i + used : length;
                    if (b->ended) b->state = VXD_BODY_IDLE; /* the compressed stream ended */
                }
                boundary = b->state == VXD_BODY_IDLE;
                break;
            case VXD_BODY_SKIP:
                i = length;
                break;
            default: /* idle or raw: as sent */
                EmitRaw(out, payload, i, length);
                i = length;
                break;
        }
    }
}
