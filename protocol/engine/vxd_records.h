#pragma once
/* Fixed records that cross between the filter engine and its client: the rule body and the rule
 * record, the table export entry, the log record, the client's view of a connection and the
 * headers of the client buffers the engine writes, with every rule flag bit and log code. All
 * multi-byte values are little-endian; IPv4 addresses inside rules and records are host-order
 * numbers. The engine moves these records by byte copy through the offsets below; the packed
 * structs only pin the layout (and give the offsets their clients take with offsetof).
 *
 * protocol/engine is the engine device's contract, plain C11 so that the engine (drivers/vxd)
 * stays C: it holds data only, no code. Besides the engine and the service, platform/nfxsdk may
 * include it, below the layer it sits in: its device back end is the engine device's client. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of rule, connection and ring operations. */
#define VXD_OK 0u
#define VXD_ERR_BAD_TABLE 512u       /* bad table, mode or port */
#define VXD_ERR_NOT_FOUND 513u       /* rule not found */
#define VXD_ERR_EXISTS 514u          /* rule id exists in the table */
#define VXD_ERR_TABLE_FULL 515u      /* MaxFilters rules in the table */
#define VXD_ERR_NO_LIST_MEMORY 516u  /* list or pacing-queue memory not available */
#define VXD_ERR_NO_INDEX_MEMORY 517u /* connection index memory not available */
#define VXD_ERR_OWNED 518u           /* connection buffer owned by another client */
#define VXD_ERR_NOT_OWNER 519u       /* caller is not the owner */
#define VXD_ERR_NO_BUFFER 520u       /* ring or buffer missing, or a ring already registered */
#define VXD_ERR_METERS_FULL 521u
#define VXD_ERR_NO_METER 522u
#define VXD_ERR_NO_CAPACITY                                        \
    523u /* connection buffer capacity 0, below 2, above 65,535 or \
            larger than the buffer */

/* Rule kinds (body byte 4). */
#define VXD_KIND_ALLOW 1u
#define VXD_KIND_BLOCK 2u
#define VXD_KIND_CAPTURE_DROP 3u
#define VXD_KIND_CAPTURE 4u
#define VXD_KIND_CONTENT 5u

/* Rule states. */
#define VXD_STATE_INACTIVE 0u
#define VXD_STATE_ENFORCED 1u
#define VXD_STATE_SUSPENDED 2u
#define VXD_STATE_DELETED 255u

/* FlagsA bits the matcher and the actions read. A few bits mean one thing to a port rule and
 * another to a content rule (0x8000, 0x10000): each has its name for each. */
#define VXD_FA_PROMISCUOUS 0x40u
#define VXD_FA_NO_MORE_CONTENT 0x80u
#define VXD_FA_SINGLE_PORTS_A 0x8000u /* the service's single-port form of list A (see body) */
#define VXD_FA_SINGLE_PORTS_B 0x10000u
#define VXD_FA_HOSTS 0x2000u
#define VXD_FA_SET_TOS 0x400000u
#define VXD_FA_ALLOWANCE_IS_TIME 0x800000u
#define VXD_FA_PERMANENT 0x1000000u
#define VXD_FA_RATE_LIMITED 0x4000000u
#define VXD_FA_STOP 0x10000000u
#define VXD_FA_MARK_ALLOWED 0x20000000u
#define VXD_FA_APPLICATION 0x40000000u

/* FlagsA bits of the host test. */
#define VXD_FA_REQUEST_HOST 0x4u     /* the host of the request line */
#define VXD_FA_ABSOLUTE_URL 0x8u     /* the host of an absolute URL in the request line */
#define VXD_FA_HEADER_HOST 0x200000u /* the "host:" request header */
#define VXD_FA_BY_SOURCE 0x8000000u  /* the address tested is the frame's source */

/* FlagsA bits of the content tests. */
#define VXD_FA_EXACT_CASE 0x1u
#define VXD_FA_REQUEST_WORDS 0x2u
#define VXD_FA_RAW 0x10u             /* phrases are searched in the content window, not in words */
#define VXD_FA_ALL 0x20u             /* every phrase must be found (clear: any phrase suffices) */
#define VXD_FA_BLANK_ENCODING 0x100u /* blank "accept-encoding:" request headers */
#define VXD_FA_HEAD_WORDS 0x200u     /* HTML head words: title, meta keywords, PICS labels */
#define VXD_FA_BODY_WORDS 0x400u
#define VXD_FA_REQUEST_SIDE 0x800u     /* the client-to-server stream of a connection */
#define VXD_FA_RESPONSE_SIDE 0x1000u   /* the server-to-client stream */
#define VXD_FA_MIME 0x4000u            /* parse MIME headers and parts */
#define VXD_FA_ERASE 0x8000u           /* overwrite what matched and let the frame pass */
#define VXD_FA_KEEP_SCRIPT 0x10000u    /* keep the words inside script elements */
#define VXD_FA_RATINGS 0x20000u        /* PICS rating rule: the keyword text holds rating limits */
#define VXD_FA_BLANK_IDENTITY 0x40000u /* blank "referer:", "user-agent:", "cookie:" headers */
#define VXD_FA_BLANK_RANGE 0x80000u    /* blank "range:" and "if-range:" headers */
#define VXD_FA_ANY_WORDS 0x100000u     /* collect words even where the content type is not read */
#define VXD_FA_SUBSTRING 0x2000000u    /* a phrase word may occur inside a stream word */
#define VXD_FA_POST 0x80000000u        /* POST-data rule */

/* FlagsB bits the matcher reads. */
#define VXD_FB_NEGATE_PORTS_A 0x100u
#define VXD_FB_NEGATE_PORTS_B 0x200u
#define VXD_FB_NEGATE_SRC_RANGES 0x400u
#define VXD_FB_NEGATE_DST_RANGES 0x800u
#define VXD_FB_NEGATE_SRC_MASKS 0x1000u
#define VXD_FB_NEGATE_DST_MASKS 0x2000u
#define VXD_FB_NEGATE_APP_PORTS 0x4000u
#define VXD_FB_SINGLE_PORTS_A 0x8000u
#define VXD_FB_SINGLE_PORTS_B 0x10000u
#define VXD_FB_NEGATE_SRC_MACS 0x20000u
#define VXD_FB_NEGATE_DST_MACS 0x40000u
#define VXD_FB_SRC_EXCLUDE 0x80000u
#define VXD_FB_DST_EXCLUDE 0x100000u
#define VXD_FB_HOST_MISS_MATCHES 0x1000000u
#define VXD_FB_BLOCK_FRAGMENTS 0x8000000u

/* FlagsB bits of the content tests: the mail streams (client commands and server replies of
 * POP3 and IMAP, the client's SMTP stream and the server's replies), the other tests. */
#define VXD_FB_POP3_CLIENT 0x1u
#define VXD_FB_POP3_SERVER 0x2u
#define VXD_FB_IMAP_CLIENT 0x4u
#define VXD_FB_IMAP_SERVER 0x8u
#define VXD_FB_SMTP_CLIENT 0x10u
#define VXD_FB_SMTP_SERVER 0x20u
#define VXD_FB_MAIL_STREAMS (VXD_FB_POP3_SERVER | VXD_FB_IMAP_SERVER | VXD_FB_SMTP_CLIENT)
#define VXD_FB_MAIL_ACTION (VXD_FB_POP3_CLIENT | VXD_FB_IMAP_CLIENT | VXD_FB_SMTP_SERVER)
#define VXD_FB_ATTACHMENTS 0x40u       /* attachment-name test */
#define VXD_FB_COMMAND_WORD 0x80u      /* command-word test */
#define VXD_FB_URL_EXTENSION 0x200000u /* URL-extension test (request side) */
#define VXD_FB_CONTENT_TYPE 0x400000u  /* content-type test (response side) */
#define VXD_FB_ADDRESS_ANY_SEGMENT 0x800000u
#define VXD_FB_REMOVE_ELEMENTS 0x2000000u  /* remove object, embed and applet elements */
#define VXD_FB_BLANK_ATTRIBUTES 0x4000000u /* blank the attributes of their start tags */

/* Event flags (body byte 986). */
#define VXD_EV_BLOCK_AT_LIMIT 0x01u
#define VXD_EV_LOG_MATCH 0x04u
#define VXD_EV_LIMIT_REPORTED 0x80u

/* Rule body: 1076 bytes. */
#define VXD_BODY_SIZE 1076u
#define VXD_BODY_ID 0u
#define VXD_BODY_KIND 4u
/* The rule rests from the hour at byte 5 until the hour at byte 6 (the service writes its "last
 * hour" at 5 and its "first hour" at 6, so the rule is enforced from the first hour up to the
 * last); equal hours mean always, 25 means no schedule. */
#define VXD_BODY_REST_FROM_HOUR 5u
#define VXD_BODY_REST_UNTIL_HOUR 6u
#define VXD_BODY_PROTO_LOW 7u
#define VXD_BODY_PROTO_HIGH 8u
#define VXD_BODY_SRC_MACS 9u   /* u8 count, 16 x 6 bytes */
#define VXD_BODY_DST_MACS 106u /* same */
/* Port list A is the local end's port (the destination of inbound frames, the source of outbound
 * ones), list B the remote end's: u8 count, 32 x u16 low, 32 x u16 high. In the single-value form
 * the count may reach 64 and the values fill both arrays in order. */
#define VXD_BODY_PORTS_A 203u
#define VXD_BODY_PORTS_B 332u
#define VXD_BODY_SRC_RANGES 461u /* u8 count, 16 x u32 low, 16 x u32 high (0: the low address) */
#define VXD_BODY_DST_RANGES 590u
#define VXD_BODY_SRC_MASKS 719u /* u8 count, 16 x u32 value, 16 x u32 mask */
#define VXD_BODY_DST_MASKS 848u
#define VXD_BODY_TOS 977u
#define VXD_BODY_TRAFFIC_LIMIT 978u /* u64 */
#define VXD_BODY_EVENT_FLAGS 986u
#define VXD_BODY_PRIORITY 987u
#define VXD_BODY_COUNTER_PERIOD 988u
#define VXD_BODY_PACING_RATE 989u /* u32 bytes per second */
#define VXD_BODY_CAPTURE_TARGET 993u
#define VXD_BODY_TRAFFIC_COUNTER 994u  /* u64, kept by the engine */
#define VXD_BODY_HOST_COUNT 1002u      /* u32, written by the service, not needed here */
#define VXD_BODY_HOST_LIST_BYTES 1006u /* u32 */
#define VXD_BODY_MIN_FRAME 1010u       /* u16: frames not longer are not host-tested (54) */
#define VXD_BODY_MAX_FRAME 1012u       /* u16 (1500) */
#define VXD_BODY_KEYWORD_COUNT 1014u
#define VXD_BODY_KEYWORD_BYTES 1016u
#define VXD_BODY_WINDOW_OFFSET 1018u
#define VXD_BODY_WINDOW_LENGTH 1020u
#define VXD_BODY_APP_PORT_COUNT 1022u
#define VXD_BODY_FLAGS_A 1024u
#define VXD_BODY_FLAGS_B 1028u
#define VXD_BODY_SERVICE_WORD 1032u /* u32, the service's own: the engine does not read it */
#define VXD_BODY_ALLOWANCE 1036u

/* Rule record (the add, replace and read form): 19 header bytes, the body, the variable part. */
#define VXD_RECORD_ADAPTER 0u
#define VXD_RECORD_TABLE 1u
#define VXD_RECORD_MODE 2u
#define VXD_RECORD_REFERENCE 3u
#define VXD_RECORD_RING 7u
#define VXD_RECORD_STATE 11u
#define VXD_RECORD_SCHEDULE 13u
#define VXD_RECORD_PACING_RATE 15u
#define VXD_RECORD_BODY 19u
#define VXD_RECORD_FIXED 1095u

/* Table export and import: u8 adapter, u8 table, u16 count, then per rule a 12-byte header (u32
 * ring, u8 state, u8 0, u16 current schedule, u32 current pacing rate), the body and its
 * variable part. The service's list buffers have the same layout. */
#define VXD_TABLE_HEADER 4u
#define VXD_TABLE_ADAPTER 0u
#define VXD_TABLE_TABLE 1u
#define VXD_TABLE_COUNT 2u /* u16 */
#define VXD_ENTRY_HEADER 12u
#define VXD_ENTRY_RING 0u
#define VXD_ENTRY_STATE 4u
#define VXD_ENTRY_SCHEDULE 6u
#define VXD_ENTRY_RATE 8u

/* The filter id list (LIST_FILTER_IDS): the table header, then one u32 id per rule. The request
 * and the reply take the room of max_filters ids and 4 bytes more. */
#define VXD_ID_LIST_SIZE(max_filters) ((max_filters)*4u + 8u)

#define VXD_ADD_APPEND 0u
#define VXD_ADD_TOP 1u
#define VXD_ADD_BEFORE 2u
#define VXD_ADD_REPLACE 3u

/* Log record: 653 bytes. */
#define VXD_LOG_SIZE 653u
#define VXD_LOG_AT_ADAPTER 0u
#define VXD_LOG_AT_CODE 1u
#define VXD_LOG_AT_MS 2u   /* u32 milliseconds since midnight */
#define VXD_LOG_AT_DAYS 6u /* u32 days since 1980-01-01 */
#define VXD_LOG_AT_FLAGS 10u
#define VXD_LOG_AT_VALUE 12u
#define VXD_LOG_AT_PORT 16u
#define VXD_LOG_AT_ADDRESS 18u
#define VXD_LOG_TEXT1 22u
#define VXD_LOG_TEXT2 278u
#define VXD_LOG_TEXT3 534u
#define VXD_LOG_TEXT12_BYTES 256u
#define VXD_LOG_TEXT3_BYTES 119u

/* Log codes the packet filter writes. */
#define VXD_LOG_HOST 7u
#define VXD_LOG_QUERY 9u
#define VXD_LOG_ERASED 10u
#define VXD_LOG_PHRASE 11u
#define VXD_LOG_RATING 12u
#define VXD_LOG_DNS_BOUNDS 15u
#define VXD_LOG_COMMAND 18u
#define VXD_LOG_EXTENSION 22u
#define VXD_LOG_TYPE 23u
#define VXD_LOG_ATTACHMENT 24u
#define VXD_LOG_PAGE_EDITED 27u
#define VXD_LOG_CONN_SNAPSHOT 3u
#define VXD_LOG_MAC_OR_RANGE 5u
#define VXD_LOG_MASK 6u
#define VXD_LOG_PORT 13u
#define VXD_LOG_UNSOLICITED 14u
#define VXD_LOG_PROTOCOL 19u
#define VXD_LOG_CONN_TABLE_FULL 20u
#define VXD_LOG_APP_PORT 21u
#define VXD_LOG_ALLOWANCE 25u
#define VXD_LOG_TRAFFIC_LIMIT 26u
#define VXD_LOG_FRAGMENT 28u
#define VXD_LOG_PORT_METER_LIMIT 1u
#define VXD_LOG_RULE_LIMIT 2u
#define VXD_LOG_NEW_ADDRESS 202u
/* The address cache was full when a DNS answer was read: 16 after expiring names, 17 when none
 * could expire (every address was dropped). */
#define VXD_LOG_ADDRESS_CACHE_FULL 16u
#define VXD_LOG_ADDRESS_CACHE_FLUSHED 17u
/* A name of a DNS answer on the wire, one record per name: 207 a name no rule names (its
 * addresses leave the cache), 208 a name (or a parent domain) the rules name. Value: the
 * name's addresses in the answer; text 1 the name; text 2 its alias ("" without); text 3 its
 * addresses in dotted form apart by blanks, as many as fit. */
#define VXD_LOG_NAME_FIRST_SEEN 207u
#define VXD_LOG_NAME_SEEN_AGAIN 208u
#define VXD_LOG_UNBOUND 209u

/* Event ring header in a client buffer (offsets the engine uses). The records pointer is a byte
 * offset from the start of the client buffer. */
#define VXD_RING_READ 24u
#define VXD_RING_WRITE 28u
#define VXD_RING_RECORDS 36u
#define VXD_RING_EVENT 44u
#define VXD_RING_CAPACITY 86u
#define VXD_RING_HEADER_SIZE 90u

/* Capture ring header in a client buffer, and its 1536-byte records: u8 adapter, u8 kind, u32
 * seconds since 1970, u32 microseconds, u32 frame length, u8 frame kind, u16 EtherType, u16 link
 * header length, then the frame's first 1517 bytes. The engine counts at VXD_CAPTURE_LOST the
 * records it could not publish because the ring was full. */
#define VXD_CAPTURE_LOST 0u
#define VXD_CAPTURE_READ 8u
#define VXD_CAPTURE_WRITE 12u
#define VXD_CAPTURE_RECORDS 20u
#define VXD_CAPTURE_EVENT 40u
#define VXD_CAPTURE_CAPACITY 82u
#define VXD_CAPTURE_HEADER_SIZE 86u
#define VXD_CAPTURE_RECORD 1536u
#define VXD_CAPTURE_FRAME 19u
#define VXD_CAPTURE_FRAME_MAX 1517u

/* Port meter record: 33 bytes. */
#define VXD_METER_SIZE 33u
#define VXD_METER_PORT 2u    /* u16 */
#define VXD_METER_COUNTER 4u /* u64 */
#define VXD_METER_LIMIT 12u  /* u64 */
#define VXD_METER_FLAGS 20u  /* u8 */
#define VXD_METER_RING 21u   /* u32 */
#define VXD_METER_THREAD 25u /* u32; 0: the caller's thread */

/* Connection buffer: the client's header, then what the engine lays out behind it: the live area
 * and the snapshot area of capacity views each, given as byte offsets from the start of the
 * buffer. Only the client's view of each connection is written there; the engine's own state
 * stays in its memory. The header also serves as an event ring (the VXD_RING_ offsets, which do
 * not meet the connection fields) for the snapshot (code 3) and table-full (code 20) records; its
 * records area must lie behind the two connection areas. */
#define VXD_CONNBUF_SELECTOR 69u
#define VXD_CONNBUF_LIVE_COUNT 70u
#define VXD_CONNBUF_LIVE_AREA 72u
#define VXD_CONNBUF_SNAPSHOT_COUNT 76u
#define VXD_CONNBUF_SNAPSHOT_AREA 78u
#define VXD_CONNBUF_CAPACITY 90u
#define VXD_CONNBUF_HEADER_SIZE 96u
#define VXD_CONN_MIN_CAPACITY 2u
#define VXD_CONN_MAX_CAPACITY 65535u

/* The client's view of one connection: 60 bytes, the head of the client's 749-byte activity
 * record. Addresses are in network byte order (the client's records keep them so); ports are
 * host-order numbers stored little-endian like every other field. A is the local end for TCP. */
#define VXD_VIEW_SIZE 60u
#define VXD_VIEW_ADDR_A 0u
#define VXD_VIEW_PORT_A 4u
#define VXD_VIEW_ADDR_B 6u
#define VXD_VIEW_PORT_B 10u
#define VXD_VIEW_PROTOCOL 12u
#define VXD_VIEW_RECEIVED 13u  /* u64 */
#define VXD_VIEW_SENT 21u      /* u64 */
#define VXD_VIEW_START 29u     /* a view time: when the connection was first seen */
#define VXD_VIEW_LAST 38u      /* a view time: its last frame */
#define VXD_VIEW_TCP_STATE 47u /* u8 */
#define VXD_VIEW_COUNT 56u     /* u16; in the first snapshot slot, the number of connections */
#define VXD_SNAPSHOT_SLOT 749u
/* A view time, local time in 9 bytes: u8 month, u8 day, u16 year, u8 hour, u8 minute, u8 second,
 * u16 milliseconds. */
#define VXD_VIEW_TIME_SIZE 9u
#define VXD_TIME_MONTH 0u
#define VXD_TIME_DAY 1u
#define VXD_TIME_YEAR 2u
#define VXD_TIME_HOUR 4u
#define VXD_TIME_MINUTE 5u
#define VXD_TIME_SECOND 6u
#define VXD_TIME_MILLISECOND 7u

#ifdef __cplusplus
#define VXD_STATIC_ASSERT static_assert
#else
#define VXD_STATIC_ASSERT _Static_assert
#endif

#pragma pack(push, 1)
typedef struct VxdRuleBodyLayout {
    uint32_t id;
    uint8_t kind, rest_from_hour, rest_until_hour, proto_low, proto_high;
    uint8_t src_mac_count;
    uint8_t src_macs[16][6];
    uint8_t dst_mac_count;
    uint8_t dst_macs[16][6];
    uint8_t ports_a_count; /* up to 32 ranges, or up to 64 single ports over both arrays */
    uint16_t ports_a_low[32], ports_a_high[32];
    uint8_t ports_b_count;
    uint16_t ports_b_low[32], ports_b_high[32];
    uint8_t src_range_count;
    uint32_t src_range_low[16], src_range_high[16]; /* high 0: the low address alone */
    uint8_t dst_range_count;
    uint32_t dst_range_low[16], dst_range_high[16];
    uint8_t src_mask_count;
    uint32_t src_mask_value[16], src_mask_mask[16];
    uint8_t dst_mask_count;
    uint32_t dst_mask_value[16], dst_mask_mask[16];
    uint8_t tos;
    uint64_t traffic_limit;
    uint8_t event_flags, priority, counter_period;
    uint32_t pacing_rate;
    uint8_t capture_target;
    uint64_t traffic_counter;
    uint32_t host_count, host_list_bytes;
    uint16_t min_frame, max_frame, keyword_count, keyword_bytes, window_offset, window_length,
        app_port_count;
    uint32_t flags_a, flags_b, service_word, allowance;
    uint8_t reserved[36];
} VxdRuleBodyLayout;
typedef struct VxdEntryHeaderLayout {
    uint32_t ring;
    uint8_t state, reserved;
    uint16_t schedule;
    uint32_t rate;
} VxdEntryHeaderLayout;
typedef struct VxdRecordLayout {
    uint8_t adapter, table, mode;
    uint32_t reference, ring;
    uint8_t state, reserved;
    uint16_t schedule;
    uint32_t pacing_rate;
    VxdRuleBodyLayout body;
} VxdRecordLayout;
typedef struct VxdRingHeaderLayout {
    uint8_t reserved0[24];
    uint32_t read, write;
    uint8_t reserved1[4];
    uint32_t records;
    uint8_t reserved2[4];
    uint32_t event;
    uint8_t reserved3[38];
    uint32_t capacity;
} VxdRingHeaderLayout;
typedef struct VxdCaptureHeaderLayout {
    uint32_t lost;
    uint8_t reserved0[4];
    uint32_t read, write;
    uint8_t reserved1[4];
    uint32_t records;
    uint8_t reserved2[16];
    uint32_t event;
    uint8_t reserved3[38];
    uint32_t capacity;
} VxdCaptureHeaderLayout;
typedef struct VxdConnBufHeaderLayout {
    uint8_t reserved0[24];
    uint32_t ring_read, ring_write;
    uint8_t reserved1[4];
    uint32_t ring_records;
    uint8_t reserved2[4];
    uint32_t ring_event;
    uint8_t reserved3[21];
    uint8_t selector;
    uint16_t live_count;
    uint32_t live_area;
    uint16_t snapshot_count;
    uint32_t snapshot_area;
    uint8_t reserved4[4];
    uint32_t ring_capacity;
    uint32_t capacity;
    uint8_t reserved5[2];
} VxdConnBufHeaderLayout;
typedef struct VxdLogLayout {
    uint8_t adapter, code;
    uint32_t ms_since_midnight, days_since_1980;
    uint16_t flags;
    uint32_t value;
    uint16_t port;
    uint32_t address;
    char text1[256], text2[256], text3[119];
} VxdLogLayout;
typedef struct VxdViewTimeLayout {
    uint8_t month, day;
    uint16_t year;
    uint8_t hour, minute, second;
    uint16_t millisecond;
} VxdViewTimeLayout;
typedef struct VxdViewLayout {
    uint32_t addr_a; /* network byte order */
    uint16_t port_a;
    uint32_t addr_b; /* network byte order */
    uint16_t port_b;
    uint8_t protocol;
    uint64_t received, sent;
    VxdViewTimeLayout start, last;
    uint8_t tcp_state;
    uint8_t reserved[8]; /* the client's own words */
    uint16_t count;
    uint16_t reserved2;
} VxdViewLayout;
#pragma pack(pop)

VXD_STATIC_ASSERT(sizeof(VxdRuleBodyLayout) == VXD_BODY_SIZE, "rule body");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, id) == VXD_BODY_ID, "body id");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, kind) == VXD_BODY_KIND, "body kind");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, rest_from_hour) == VXD_BODY_REST_FROM_HOUR,
                  "body rest from hour");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, rest_until_hour) == VXD_BODY_REST_UNTIL_HOUR,
                  "body rest until hour");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, proto_low) == VXD_BODY_PROTO_LOW, "body proto low");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, proto_high) == VXD_BODY_PROTO_HIGH,
                  "body proto high");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, src_mac_count) == VXD_BODY_SRC_MACS,
                  "body src mac count");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, src_macs) == VXD_BODY_SRC_MACS + 1u, "body src macs");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, dst_mac_count) == VXD_BODY_DST_MACS,
                  "body dst mac count");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, dst_macs) == VXD_BODY_DST_MACS + 1u, "body dst macs");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, ports_a_count) == VXD_BODY_PORTS_A,
                  "body ports a count");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, ports_a_low) == VXD_BODY_PORTS_A + 1u,
                  "body ports a low");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, ports_a_high) == VXD_BODY_PORTS_A + 65u,
                  "body ports a high");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, ports_b_count) == VXD_BODY_PORTS_B,
                  "body ports b count");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, ports_b_low) == VXD_BODY_PORTS_B + 1u,
                  "body ports b low");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, ports_b_high) == VXD_BODY_PORTS_B + 65u,
                  "body ports b high");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, src_range_count) == VXD_BODY_SRC_RANGES,
                  "body src range count");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, src_range_low) == VXD_BODY_SRC_RANGES + 1u,
                  "body src range low");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, src_range_high) == VXD_BODY_SRC_RANGES + 65u,
                  "body src range high");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, dst_range_count) == VXD_BODY_DST_RANGES,
                  "body dst range count");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, dst_range_low) == VXD_BODY_DST_RANGES + 1u,
                  "body dst range low");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, dst_range_high) == VXD_BODY_DST_RANGES + 65u,
                  "body dst range high");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, src_mask_count) == VXD_BODY_SRC_MASKS,
                  "body src mask count");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, src_mask_value) == VXD_BODY_SRC_MASKS + 1u,
                  "body src mask value");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, src_mask_mask) == VXD_BODY_SRC_MASKS + 65u,
                  "body src mask mask");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, dst_mask_count) == VXD_BODY_DST_MASKS,
                  "body dst mask count");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, dst_mask_value) == VXD_BODY_DST_MASKS + 1u,
                  "body dst mask value");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, dst_mask_mask) == VXD_BODY_DST_MASKS + 65u,
                  "body dst mask mask");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, tos) == VXD_BODY_TOS, "body tos");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, traffic_limit) == VXD_BODY_TRAFFIC_LIMIT,
                  "body traffic limit");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, event_flags) == VXD_BODY_EVENT_FLAGS,
                  "body event flags");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, priority) == VXD_BODY_PRIORITY, "body priority");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, counter_period) == VXD_BODY_COUNTER_PERIOD,
                  "body counter period");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, pacing_rate) == VXD_BODY_PACING_RATE,
                  "body pacing rate");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, capture_target) == VXD_BODY_CAPTURE_TARGET,
                  "body capture target");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, traffic_counter) == VXD_BODY_TRAFFIC_COUNTER,
                  "body traffic counter");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, host_count) == VXD_BODY_HOST_COUNT,
                  "body host count");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, host_list_bytes) == VXD_BODY_HOST_LIST_BYTES,
                  "body host list bytes");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, min_frame) == VXD_BODY_MIN_FRAME, "body min frame");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, max_frame) == VXD_BODY_MAX_FRAME, "body max frame");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, keyword_count) == VXD_BODY_KEYWORD_COUNT,
                  "body keyword count");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, keyword_bytes) == VXD_BODY_KEYWORD_BYTES,
                  "body keyword bytes");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, window_offset) == VXD_BODY_WINDOW_OFFSET,
                  "body window offset");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, window_length) == VXD_BODY_WINDOW_LENGTH,
                  "body window length");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, app_port_count) == VXD_BODY_APP_PORT_COUNT,
                  "body app port count");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, flags_a) == VXD_BODY_FLAGS_A, "body flags a");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, flags_b) == VXD_BODY_FLAGS_B, "body flags b");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, service_word) == VXD_BODY_SERVICE_WORD,
                  "body service word");
VXD_STATIC_ASSERT(offsetof(VxdRuleBodyLayout, allowance) == VXD_BODY_ALLOWANCE, "body allowance");
VXD_STATIC_ASSERT(sizeof(VxdEntryHeaderLayout) == VXD_ENTRY_HEADER, "entry header");
VXD_STATIC_ASSERT(offsetof(VxdEntryHeaderLayout, ring) == VXD_ENTRY_RING, "entry ring");
VXD_STATIC_ASSERT(offsetof(VxdEntryHeaderLayout, state) == VXD_ENTRY_STATE, "entry state");
VXD_STATIC_ASSERT(offsetof(VxdEntryHeaderLayout, schedule) == VXD_ENTRY_SCHEDULE, "entry schedule");
VXD_STATIC_ASSERT(offsetof(VxdEntryHeaderLayout, rate) == VXD_ENTRY_RATE, "entry rate");
VXD_STATIC_ASSERT(sizeof(VxdRecordLayout) == VXD_RECORD_FIXED, "rule record");
VXD_STATIC_ASSERT(offsetof(VxdRecordLayout, body) == VXD_RECORD_BODY, "record body");
VXD_STATIC_ASSERT(offsetof(VxdRecordLayout, pacing_rate) == VXD_RECORD_PACING_RATE, "record rate");
VXD_STATIC_ASSERT(offsetof(VxdRecordLayout, table) == VXD_RECORD_TABLE, "record table");
VXD_STATIC_ASSERT(offsetof(VxdRecordLayout, mode) == VXD_RECORD_MODE, "record mode");
VXD_STATIC_ASSERT(offsetof(VxdRecordLayout, reference) == VXD_RECORD_REFERENCE, "record reference");
VXD_STATIC_ASSERT(offsetof(VxdRecordLayout, ring) == VXD_RECORD_RING, "record ring");
VXD_STATIC_ASSERT(offsetof(VxdRecordLayout, state) == VXD_RECORD_STATE, "record state");
VXD_STATIC_ASSERT(offsetof(VxdRecordLayout, schedule) == VXD_RECORD_SCHEDULE, "record schedule");
VXD_STATIC_ASSERT(sizeof(VxdLogLayout) == VXD_LOG_SIZE, "log record");
VXD_STATIC_ASSERT(offsetof(VxdLogLayout, text1) == VXD_LOG_TEXT1, "text 1");
VXD_STATIC_ASSERT(offsetof(VxdLogLayout, text3) == VXD_LOG_TEXT3, "text 3");
VXD_STATIC_ASSERT(offsetof(VxdLogLayout, code) == VXD_LOG_AT_CODE, "log code");
VXD_STATIC_ASSERT(offsetof(VxdLogLayout, ms_since_midnight) == VXD_LOG_AT_MS,
                  "log ms since midnight");
VXD_STATIC_ASSERT(offsetof(VxdLogLayout, days_since_1980) == VXD_LOG_AT_DAYS,
                  "log days since 1980");
VXD_STATIC_ASSERT(offsetof(VxdLogLayout, flags) == VXD_LOG_AT_FLAGS, "log flags");
VXD_STATIC_ASSERT(offsetof(VxdLogLayout, value) == VXD_LOG_AT_VALUE, "log value");
VXD_STATIC_ASSERT(offsetof(VxdLogLayout, port) == VXD_LOG_AT_PORT, "log port");
VXD_STATIC_ASSERT(offsetof(VxdLogLayout, address) == VXD_LOG_AT_ADDRESS, "log address");
VXD_STATIC_ASSERT(offsetof(VxdLogLayout, text2) == VXD_LOG_TEXT2, "log text2");
VXD_STATIC_ASSERT(sizeof(VxdRingHeaderLayout) == VXD_RING_HEADER_SIZE, "ring header");
VXD_STATIC_ASSERT(offsetof(VxdRingHeaderLayout, read) == VXD_RING_READ, "ring read");
VXD_STATIC_ASSERT(offsetof(VxdRingHeaderLayout, write) == VXD_RING_WRITE, "ring write");
VXD_STATIC_ASSERT(offsetof(VxdRingHeaderLayout, records) == VXD_RING_RECORDS, "ring records");
VXD_STATIC_ASSERT(offsetof(VxdRingHeaderLayout, event) == VXD_RING_EVENT, "ring event");
VXD_STATIC_ASSERT(offsetof(VxdRingHeaderLayout, capacity) == VXD_RING_CAPACITY, "ring capacity");
VXD_STATIC_ASSERT(sizeof(VxdCaptureHeaderLayout) == VXD_CAPTURE_HEADER_SIZE, "capture header");
VXD_STATIC_ASSERT(offsetof(VxdCaptureHeaderLayout, lost) == VXD_CAPTURE_LOST, "capture lost");
VXD_STATIC_ASSERT(offsetof(VxdCaptureHeaderLayout, read) == VXD_CAPTURE_READ, "capture read");
VXD_STATIC_ASSERT(offsetof(VxdCaptureHeaderLayout, write) == VXD_CAPTURE_WRITE, "capture write");
VXD_STATIC_ASSERT(offsetof(VxdCaptureHeaderLayout, records) == VXD_CAPTURE_RECORDS,
                  "capture records");
VXD_STATIC_ASSERT(offsetof(VxdCaptureHeaderLayout, event) == VXD_CAPTURE_EVENT, "capture event");
VXD_STATIC_ASSERT(offsetof(VxdCaptureHeaderLayout, capacity) == VXD_CAPTURE_CAPACITY,
                  "capture capacity");
VXD_STATIC_ASSERT(sizeof(VxdConnBufHeaderLayout) == VXD_CONNBUF_HEADER_SIZE,
                  "connection buffer header");
VXD_STATIC_ASSERT(offsetof(VxdConnBufHeaderLayout, ring_read) == VXD_RING_READ,
                  "connection buffer ring read");
VXD_STATIC_ASSERT(offsetof(VxdConnBufHeaderLayout, ring_write) == VXD_RING_WRITE,
                  "connection buffer ring write");
VXD_STATIC_ASSERT(offsetof(VxdConnBufHeaderLayout, ring_records) == VXD_RING_RECORDS,
                  "connection buffer ring records");
VXD_STATIC_ASSERT(offsetof(VxdConnBufHeaderLayout, ring_event) == VXD_RING_EVENT,
                  "connection buffer ring event");
VXD_STATIC_ASSERT(offsetof(VxdConnBufHeaderLayout, selector) == VXD_CONNBUF_SELECTOR,
                  "connection buffer selector");
VXD_STATIC_ASSERT(offsetof(VxdConnBufHeaderLayout, live_count) == VXD_CONNBUF_LIVE_COUNT,
                  "connection buffer live count");
VXD_STATIC_ASSERT(offsetof(VxdConnBufHeaderLayout, live_area) == VXD_CONNBUF_LIVE_AREA,
                  "connection buffer live area");
VXD_STATIC_ASSERT(offsetof(VxdConnBufHeaderLayout, snapshot_count) == VXD_CONNBUF_SNAPSHOT_COUNT,
                  "connection buffer snapshot count");
VXD_STATIC_ASSERT(offsetof(VxdConnBufHeaderLayout, snapshot_area) == VXD_CONNBUF_SNAPSHOT_AREA,
                  "connection buffer snapshot area");
VXD_STATIC_ASSERT(offsetof(VxdConnBufHeaderLayout, ring_capacity) == VXD_RING_CAPACITY,
                  "connection buffer ring capacity");
VXD_STATIC_ASSERT(offsetof(VxdConnBufHeaderLayout, capacity) == VXD_CONNBUF_CAPACITY,
                  "connection buffer capacity");
VXD_STATIC_ASSERT(sizeof(VxdViewLayout) == VXD_VIEW_SIZE, "connection view");
VXD_STATIC_ASSERT(offsetof(VxdViewLayout, port_a) == VXD_VIEW_PORT_A, "view port A");
VXD_STATIC_ASSERT(offsetof(VxdViewLayout, addr_b) == VXD_VIEW_ADDR_B, "view address B");
VXD_STATIC_ASSERT(offsetof(VxdViewLayout, port_b) == VXD_VIEW_PORT_B, "view port B");
VXD_STATIC_ASSERT(offsetof(VxdViewLayout, protocol) == VXD_VIEW_PROTOCOL, "view protocol");
VXD_STATIC_ASSERT(offsetof(VxdViewLayout, received) == VXD_VIEW_RECEIVED, "view received");
VXD_STATIC_ASSERT(offsetof(VxdViewLayout, sent) == VXD_VIEW_SENT, "view sent");
VXD_STATIC_ASSERT(offsetof(VxdViewLayout, start) == VXD_VIEW_START, "view start");
VXD_STATIC_ASSERT(offsetof(VxdViewLayout, last) == VXD_VIEW_LAST, "view last");
VXD_STATIC_ASSERT(offsetof(VxdViewLayout, tcp_state) == VXD_VIEW_TCP_STATE, "view state");
VXD_STATIC_ASSERT(offsetof(VxdViewLayout, count) == VXD_VIEW_COUNT, "view count");
VXD_STATIC_ASSERT(sizeof(VxdViewTimeLayout) == VXD_VIEW_TIME_SIZE, "view time");
VXD_STATIC_ASSERT(offsetof(VxdViewTimeLayout, year) == VXD_TIME_YEAR, "view time year");
VXD_STATIC_ASSERT(offsetof(VxdViewTimeLayout, hour) == VXD_TIME_HOUR, "view time hour");
VXD_STATIC_ASSERT(offsetof(VxdViewTimeLayout, millisecond) == VXD_TIME_MILLISECOND, "view ms");

#ifdef __cplusplus
}
#endif
