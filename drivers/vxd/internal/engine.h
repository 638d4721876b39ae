#pragma once
/* Engine-internal state and the functions its modules share. Not included outside drivers/vxd.
 *
 * One frame in flight per adapter and direction. Each adapter holds one outbound and one inbound
 * frame copy (out_frame, in_frame) and one parse state per direction (parse[1], parse[0]). A frame
 * is copied in, parsed, inspected and its fate decided before the next frame of that direction is
 * copied over it: the host calls the engine one call at a time, and NDIS does not enter the send
 * or the receive path of one adapter again while that path runs. What a parse state points at
 * (the frame, the matched rule, the connection) is valid only until the call of its frame
 * returns. The engine's own re-entries keep to this:
 *  - an indication to the protocol hands the inbound copy up; the protocol's TransferData calls
 *    during it are served from that copy, which nothing rewrites before the indication returns;
 *  - resets and forged acknowledgements are built in stack buffers, never in a frame copy;
 *  - a release run re-injects held segments through the copy of their direction, from its timer,
 *    never from inside an inspection;
 *  - while the engine's own TransferData (transfer_packet) is outstanding, the inbound copy
 *    belongs to that frame: a look-ahead indication arriving meanwhile is dropped, never copied
 *    in, and the copy is inspected when the transfer completes.
 */

#include <stdint.h>
#include <string.h>

#include "../vxd.h"
#include "../vxd_ndis.h"
#include "../vxd_shim.h"
#include "content.h"
#include "protocol/engine/vxd_records.h"

#define VXD_FRAME_MAX 1518u
#define VXD_PACKET_POOL_SIZE 128u /* descriptors of the engine's packet pool */
#define VXD_MAX_LOCAL 16u
#define VXD_PORT_METERS 64u
#define VXD_MULTICAST_MAX 32u
#define VXD_STATS_HEAD_BYTES 45u

#define VXD_ETHER_HEADER 14u
#define VXD_ETHERTYPE_IPV4 0x0800u
#define VXD_PROTO_ICMP 1u
#define VXD_PROTO_TCP 6u
#define VXD_PROTO_UDP 17u
#define VXD_TCP_FLAG_PSH 0x08u
#define VXD_TCP_FLAG_ACK 0x10u

/* The lists of a rule body: a MAC list is a u8 count and 16 MACs; a port, range or mask list is a
 * u8 count and two arrays of 64 bytes, the first at byte 1 (low ports, low addresses, values) and
 * the second at byte 65 (high ports, high addresses, masks). */
#define VXD_MAC_LIST_BYTES 97u
#define VXD_LIST_BYTES 129u
#define VXD_LIST_FIRST 1u
#define VXD_LIST_SECOND 65u
#define VXD_LIST_MACS 16u
#define VXD_LIST_ADDRESSES 16u
#define VXD_LIST_RANGES 32u  /* port ranges, low and high */
#define VXD_LIST_SINGLES 64u /* single ports, filling both arrays */

/* Adapter statistics (VxdStats_GetCounters): pairs indexed by direction (0 inbound, 1 outbound);
 * the byte counter of each packet counter lies VXD_CTR_BYTES entries behind it. */
#define VXD_CTR_PACKETS 0u
#define VXD_CTR_ALLOWED 2u
#define VXD_CTR_BLOCKED 4u
#define VXD_CTR_CAPTURED 6u
#define VXD_CTR_CAPTURED_DROPPED 8u
#define VXD_CTR_BYTES 10u
#define VXD_CTR_UNSOLICITED 20u

/* The adapter's mutexes (VxdAdapter.mutexes). */
#define VXD_MUTEX_SEND_QUEUE 0u  /* the send queue and the outbound frame copy while copied */
#define VXD_MUTEX_CONNECTIONS 1u /* the connection index, entry creation and removal */
#define VXD_MUTEX_PACING 2u
#define VXD_MUTEX_METERS 3u /* the port meters */
#define VXD_ADAPTER_MUTEXES 4u

/* Adapter flags word (VxdAdapter_SetAddresses). */
#define VXD_AF_NO_LOGGING 0x2000u /* no log records and no connection tracking */

/* Packet filter bits the engine reads (OID_GEN_CURRENT_PACKET_FILTER). */
#define VXD_PACKET_FILTER_PROMISCUOUS 0x20u

/* Port meter flags (byte 20 of the meter record). */
#define VXD_METER_BLOCK_AT_LIMIT 0x01u
#define VXD_METER_DAILY 0x02u /* counter reset at midnight */
#define VXD_METER_REPORT_LIMIT 0x04u

/* The ASCII lower-case form of a byte: only 'A'..'Z' change (host names, extensions, types). */
static inline uint8_t Vxd_LowerAscii(uint8_t c) {
    return c >= 'A' && c <= 'Z' ? (uint8_t)(c + 32u) : c;
}

/* Little-endian and wire-order (big-endian) access by byte, never by cast. */
static inline uint16_t Vxd_Le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
static inline uint32_t Vxd_Le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint64_t Vxd_Le64(const uint8_t* p) {
    return (uint64_t)Vxd_Le32(p) | (uint64_t)Vxd_Le32(p + 4) << 32;
}
static inline void Vxd_PutLe16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static inline void Vxd_PutLe32(uint8_t* p, uint32_t v) {
    Vxd_PutLe16(p, (uint16_t)v);
    Vxd_PutLe16(p + 2, (uint16_t)(v >> 16));
}
static inline void Vxd_PutLe64(uint8_t* p, uint64_t v) {
    Vxd_PutLe32(p, (uint32_t)v);
    Vxd_PutLe32(p + 4, (uint32_t)(v >> 32));
}
static inline uint16_t Vxd_Be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
static inline uint32_t Vxd_Be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
static inline void Vxd_PutBe16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline void Vxd_PutBe32(uint8_t* p, uint32_t v) {
    Vxd_PutBe16(p, (uint16_t)(v >> 16));
    Vxd_PutBe16(p + 2, (uint16_t)v);
}

/* Serial-number order of TCP sequence numbers: x is before y when y lies less than 2^30 ahead,
 * across the wrap at 2^32. */
static inline int VxdSeq_Before(uint32_t x, uint32_t y) {
    return (uint32_t)(y - x) - 1u < 0x3FFFFFFFu;
}

/* ---------------------------------------------------------------- rules */
typedef struct VxdPortList {
    uint8_t count; /* entries in use (at most 64 single values or 32 ranges) */
    uint8_t single;
    uint16_t low[VXD_LIST_SINGLES];
    uint16_t high[VXD_LIST_RANGES];
} VxdPortList;
typedef struct VxdAddrList {
    uint8_t count;
    uint32_t a[VXD_LIST_ADDRESSES]; /* low address or value */
    uint32_t b[VXD_LIST_ADDRESSES]; /* high address or mask */
} VxdAddrList;
typedef struct VxdMacList {
    uint8_t count;
    uint8_t mac[VXD_LIST_MACS][6];
} VxdMacList;

typedef struct VxdPacketNode VxdPacketNode;
typedef struct VxdRule VxdRule;

#define VXD_HAS_PORTS_A 0x01u
#define VXD_HAS_PORTS_B 0x02u
#define VXD_HAS_SRC 0x04u /* a source MAC, range or mask list */
#define VXD_HAS_DST 0x08u

/* One rule slot. The raw body is kept byte for byte for read and export; the decoded fields serve
 * the matcher. Entries stay where they were allocated while the slot order moves. */
struct VxdRule {
    /* What the walk reads for every rule comes first, the raw body last. */
    uint8_t state;
    uint8_t kind, proto_low, proto_high, event_flags;
    uint8_t present; /* VXD_HAS_ bits: which lists hold entries */
    uint32_t flags_a, flags_b;
    uint16_t keyword_count, app_port_count;
    uint32_t host_bytes, keyword_bytes;
    VxdPortList ports[2];
    VxdAddrList ranges[2], masks[2];
    VxdMacList macs[2]; /* 0 source, 1 destination */
    uint32_t id;
    uint8_t tos, priority, counter_period, capture_target;
    uint32_t pacing_rate, allowance;
    uint64_t traffic_limit, traffic_counter;
    /* variable part: host names, keyword text, application ports */
    uint8_t* lists;
    uint32_t list_capacity;
    uint32_t ring;
    uint8_t table;
    uint8_t schedule_from, schedule_until; /* current schedule */
    uint32_t current_rate;
    uint32_t owner_thread, owner_process;
    uint64_t sent_this_second, budget_left;
    uint64_t received_this_second, second_start; /* an inbound rule's bytes, its second's tick */
    uint8_t has_queue;
    VxdPacketNode* queue_head;
    VxdPacketNode* queue_tail;
    uint32_t queue_count;
    VxdRule* next_paced;
    /* host names: the name-cache slots of its names and of their aliases, sorted (dns.c) */
    uint32_t* host_set;
    uint16_t host_set_count, host_set_capacity;
    struct VxdPhrases* phrases; /* keyword phrases, indexed by first word (content.c) */
    uint32_t index_bit;         /* its bit in the table's rule index */
    uint8_t raw[VXD_BODY_SIZE]; /* the body as received, for read and export */
};

typedef struct VxdFilterTable {
    uint16_t count;
    uint32_t busy;
    VxdMutex* mutex;
    VxdRule** slots;  /* evaluation order, count in use */
    uint32_t* ids;    /* the id of each slot's rule, kept beside slots for the searches by id */
    VxdRule* storage; /* MaxFilters entries */
    VxdRule** free_stack;
    uint32_t free_count;
    struct VxdRuleIndex* index; /* NULL until the first build or when memory ran out */
    VxdTimer* index_timer;      /* the deferred rebuild */
    uint8_t walks;              /* frames walk the slots and no index is kept (a test's setting) */
} VxdFilterTable;

/* ---------------------------------------------------------------- parse state */
/* Frame kinds (VxdParse.frame_kind, and the capture record's). */
#define VXD_FRAME_ETHERNET 0u
#define VXD_FRAME_802_3_SNAP 1u
/* Token Ring (5 to 7) and FDDI (8 to 10): LLC with SNAP, LLC to the IP SAP with a one-byte
 * (unnumbered) control field, and the same with a two-byte (numbered) control field. */
#define VXD_FRAME_TOKEN_RING_SNAP 5u
#define VXD_FRAME_TOKEN_RING_LLC 6u
#define VXD_FRAME_TOKEN_RING_RAW 7u
#define VXD_FRAME_FDDI_SNAP 8u
#define VXD_FRAME_FDDI_LLC 9u
#define VXD_FRAME_FDDI_RAW 10u

#define VXD_PF_CHECKSUM 0x20u
#define VXD_PF_CHECKSUMS_PENDING 0x101u
#define VXD_PF_SYNCHRONISED 0x8000u
#define VXD_PF_NOT_IPV4 0x10000u
#define VXD_PF_SHORT 0x20000u
#define VXD_PF_EDITED 0x40000u
#define VXD_PF_MALFORMED 0x40000000u /* a header length contradicts the bytes we hold */
#define VXD_PF_OUT_OF_ORDER 0x01000000u
#define VXD_PF_HOLD 0x02000000u
#define VXD_PF_NO_ENTRY 0x04000000u /* tracked, but the full table had no entry for its flow */

#define VXD_SEG_SYN 1u
#define VXD_SEG_SYN_ACK 2u
#define VXD_SEG_FIN 3u
#define VXD_SEG_FIN_ACK 4u
#define VXD_SEG_RST 5u
#define VXD_SEG_RST_ACK 6u
#define VXD_SEG_ACK 7u
#define VXD_SEG_OTHER 8u

#define VXD_RESULT_PASS 1u
#define VXD_RESULT_BLOCK 2u
#define VXD_RESULT_HELD 5u
#define VXD_RESULT_CONSUMED 6u
#define VXD_RESULT_NOT_HELD 7u

#define VXD_PKT_RELEASED 4u
#define VXD_PKT_CAPTURED 2u
#define VXD_PKT_OUT_OF_ORDER 8u

typedef struct VxdConnection VxdConnection;
typedef struct VxdAdapter VxdAdapter;

typedef struct VxdLogBuild {
    uint8_t code;
    uint32_t value; /* rule id */
    uint16_t port;
    uint32_t address;
    char text1[VXD_LOG_TEXT12_BYTES];
    char text2[VXD_LOG_TEXT12_BYTES];
    char text3[VXD_LOG_TEXT3_BYTES];
} VxdLogBuild;

typedef struct VxdParse {
    uint8_t* frame; /* the direction's frame copy */
    uint32_t length;
    uint8_t frame_kind;
    uint8_t mac_offset;     /* of the destination MAC; the source MAC follows it */
    uint8_t routing_length; /* Token Ring routing information, 0 without */
    uint8_t dst_mac[6], src_mac[6];
    uint16_t ethertype;
    uint16_t link_length;
    uint32_t flags;
    /* IPv4 */
    uint16_t ip_offset, ip_header_length, ip_total;
    uint8_t ip_version, protocol, tos, more_fragments, first_fragment;
    uint16_t fragment_offset; /* in 8-byte units */
    uint32_t src, dst;        /* host order */
    /* transport */
    uint16_t transport_offset, transport_length, tcp_options_length;
    uint16_t src_port, dst_port;
    uint32_t seq, ack;
    uint8_t tcp_flags;
    uint16_t window;
    uint16_t payload_offset, payload_length;
    uint8_t segment_kind;
    /* context */
    uint8_t direction;    /* 0 inbound, 1 outbound */
    uint8_t reinspection; /* a released held segment passes inspection again */
    uint8_t not_for_us;
    uint8_t source_local;
    VxdRule* matched_rule;
    VxdConnection* conn;
    uint32_t criteria;
    uint32_t content; /* VXD_CT_ flags of the content tests for this frame */
    VxdLogBuild log;  /* last, its texts at its end: a parse clears all before the texts */
} VxdParse;

#define VXD_CT_HOST_MATCHED 0x200000u /* a host test held for this frame */
#define VXD_CT_SCAN_READY 0x1u        /* the scan text holds this frame */
#define VXD_CT_REQUEST_PARSED 0x2u    /* the request line was read in this frame */
#define VXD_CT_URL_READY 0x4u
#define VXD_CT_MATCHED 0x8u /* something was erased or disarmed: the frame matches */
#define VXD_CT_CARRY_NEEDED 0x10u
#define VXD_CT_SYNCHRONISED 0x20u /* stream synchronisation ran for this frame */
#define VXD_CT_HELD 0x40u         /* the frame was held: the walk ends */
#define VXD_CT_BAD_CHECKSUM 0x80u
#define VXD_CT_TYPE_PARSED 0x100u /* a content type was read in this frame */
#define VXD_CT_BLANKED 0x200u
#define VXD_CT_DUPLICATE 0x400u         /* a copy of a held segment: consumed */
#define VXD_CT_MIME_READ 0x800u         /* the MIME reader took this frame */
#define VXD_CT_MAIL_COMMAND 0x10000000u /* the client's mail commands were read in this frame */
#define VXD_CT_MAIL_REPLY 0x20000000u   /* the SMTP server's replies were read in this frame */

/* ---------------------------------------------------------------- connections */
typedef struct VxdTimestamp {
    uint16_t month, day, year, hour, minute, second, millisecond;
} VxdTimestamp;

/* A copy of a frame owned by the engine: a held or released segment on its connection's queue, a
 * paced frame on its rule's queue, or an engine-built frame whose send is outstanding. A node
 * can be on a queue (next) and on the adapter's send queue (send_next) at once. */
struct VxdPacketNode {
    VxdPacketNode* next;
    VxdPacketNode* send_next;
    VxdNdisPacket* packet;
    uint32_t length;
    uint32_t seq;
    uint32_t seq_length;      /* payload bytes, plus 1 for a FIN */
    uint8_t released;         /* re-injected or sent once; kept until acknowledged */
    uint8_t resend;           /* the sender repeated it: re-inject it again */
    uint8_t in_flight;        /* its send is outstanding */
    uint8_t injecting;        /* a release run is re-injecting it */
    uint8_t free_on_complete; /* off its queue: freed when the send or the re-injection ends */
    VxdConnection* conn;      /* the connection of a held copy, NULL for other nodes */
};

#define VXD_CF_ALLOWED 0x800u
#define VXD_CF_OPENED_INBOUND 0x1000u /* the remote end sent the SYN: it is the client */
#define VXD_CF_UNSOLICITED 0x800000u
#define VXD_CF_HOLDS_CLOSED 0x80000000u

#define VXD_TCP_NEW 0u
#define VXD_TCP_SYN_RECEIVED 1u
#define VXD_TCP_SYN_SENT 2u
#define VXD_TCP_FIN_SENT 3u
#define VXD_TCP_FIN_ACKED 4u
#define VXD_TCP_FIN_ACKED_REMOTE_FIN 5u
#define VXD_TCP_FIN_RECEIVED 6u
#define VXD_TCP_REMOTE_FIN_LOCAL_FIN 7u
#define VXD_TCP_LAST_ACK 8u
#define VXD_TCP_ESTABLISHED 9u
#define VXD_TCP_CLOSED 10u
#define VXD_TCP_QUIET_MS \
    120000u /* idle limit of connections not established, and of odd segments */

struct VxdConnection {
    uint32_t addr_a; /* the local end for TCP */
    uint16_t port_a;
    uint32_t addr_b;
    uint16_t port_b;
    uint8_t protocol;
    uint8_t in_use;
    uint8_t tcp_state;
    uint8_t remote_kind; /* last segment kind from the remote side, 0 after a local segment */
    uint8_t local_sender;
    uint32_t first_remote;
    uint64_t received, sent;
    VxdTimestamp start, last;
    uint32_t last_ms_of_day;
    uint64_t start_tick;
    uint32_t flags;
    /* sequence tracking, index 0 inbound (remote to local), 1 outbound */
    uint32_t expected_seq[2];
    uint8_t window_shift[2];
    uint32_t window[2]; /* the last window each side advertised, in bytes (scaled) */
    uint8_t tracking;
    /* holds, index as above; each queue in sequence order under its own mutex */
    VxdPacketNode* held[2];
    VxdMutex* queue_mutex[2];
    VxdTimer* release_timer[2];
    uint32_t release_point[2];
    uint32_t acked_point[2]; /* [1]: outbound acknowledged by the remote, [0]: inbound by us */
    uint8_t acked_known[2];
    VxdAdapter* hold_adapter;
    VxdRule* content_rule;
    VxdRule* rate_rule;
    VxdRule* inbound_rate_rule; /* the inbound table's rate rule of the connection */
    VxdStream stream;           /* what the content tests keep of the conversation */
    /* TCP, index as above: the rule index's stamp when a frame of this direction had no candidate
     * in its table (VxdRuleIndex_QuietStamp), 0 when none. The connection's frames of a direction
     * all have the same cheap criteria, so while the stamp holds they skip the selection. */
    uint64_t quiet_stamp[2];
};

/* 1 when the frame comes from the end that opened its connection (sent the SYN: the client, whose
 * side carries the requests), whichever way that is: a LAN computer's requests to this computer
 * arrive inbound. A frame without an entry, or of a connection picked up after its handshake, is
 * taken as from the client when it goes out. */
static inline int VxdConn_FromClient(const VxdParse* p) {
    const int opened_inbound = p->conn != NULL && (p->conn->flags & VXD_CF_OPENED_INBOUND) != 0;
    return opened_inbound ? p->direction == 0 : p->direction == 1;
}

typedef struct VxdConnTable {
    uint32_t capacity;
    VxdConnection* entries;
    struct VxdHashIndex* index;
    uint32_t live_count;
    uint32_t buffer; /* the client's buffer, 0 when none */
    uint32_t owner_key, owner_process;
    uint8_t mode;
    uint8_t snapshot_ready;
    uint32_t snapshot_count;
    uint32_t last_full_log_hour;
    uint8_t refusal_alerted;  /* a flow was refused for want of an entry since one was last made */
    uint8_t full_swept;       /* a table-full sweep ran since attach */
    uint64_t full_sweep_tick; /* when it last ran */
} VxdConnTable;

/* ---------------------------------------------------------------- adapters */
typedef struct VxdPortMeter {
    uint8_t in_use;
    uint16_t port;
    uint64_t counter, limit;
    uint8_t flags;
    uint32_t ring, owner_thread, owner_process;
} VxdPortMeter;

struct VxdAdapter {
    VxdAdapter* prev;
    VxdAdapter* next;
    uint32_t number;
    char name[128];
    uint8_t opened, open_pending, initialised;
    uint32_t medium;
    uint8_t mac[6];
    uint8_t dial_up;
    uint64_t link_rate; /* bytes per second */
    uint32_t max_frame, max_total, header_size;
    /* binding */
    VxdNdisHandle binding;
    void* protocol_context;
    VxdNdisHandle* binding_out; /* where the open writes the binding handle */
    uint32_t* selected_medium_out;
    const uint32_t* medium_array;
    VxdProtocolCharacteristics handlers; /* the trapped protocol's own handlers */
    /* frame copies */
    uint8_t out_frame[VXD_FRAME_MAX];
    uint32_t out_length;
    uint8_t in_frame[VXD_FRAME_MAX];
    uint32_t in_length;
    VxdParse parse[2];
    VxdScan scan[2];                /* the content tests' text and words of the current frames */
    uint8_t indicating;             /* the engine is indicating the inbound copy to the protocol */
    uint8_t swallow_complete;       /* one receive-complete to swallow */
    VxdNdisPacket* transfer_packet; /* the engine's own transfer in progress */
    void* transfer_memory;
    uint32_t transfer_offset;
    /* rule tables */
    VxdFilterTable tables[2];
    /* statistics */
    uint64_t counters[VXD_COUNTERS];
    VxdPortMeter meters[VXD_PORT_METERS];
    uint32_t meters_in_use; /* slots of meters taken; the frame paths skip the scan at 0 */
    /* addresses */
    uint32_t service_number;
    uint32_t local_count;
    uint32_t local[VXD_MAX_LOCAL], local_mask[VXD_MAX_LOCAL];
    uint32_t adapter_flags;
    uint8_t address_reporting;
    uint8_t inspection_mode;
    /* connections */
    VxdConnTable conns;
    uint32_t alert_ring, alert_owner_thread, alert_owner_process;
    uint32_t owner_thread, owner_process;
    /* the capture rings frames were last captured into, the most recent first (0: none) */
    uint32_t capture_rings[VXD_CAPTURE_WATCH];
    /* pacing */
    VxdTimer* pacing_timer;
    uint8_t pacing_on, pacing_busy;
    uint32_t pacing_pending;
    uint64_t pacing_budget;
    VxdRule* paced[2];
    /* send queue of engine-built packets */
    VxdPacketNode* send_head;
    VxdPacketNode* send_tail;
    uint32_t packet_filter;
    uint8_t promiscuous;
    /* the promiscuous switch of the control codes: the filter before it, and the engine's own
     * request (it may complete later, so it lives here) */
    uint8_t promiscuous_switch;
    uint32_t saved_packet_filter;
    VxdNdisRequest own_request;
    uint8_t own_request_bytes[12];
    /* the first bytes of the statistics block, kept as loaded */
    uint8_t stats_head[VXD_STATS_HEAD_BYTES];
    uint8_t multicast[VXD_MULTICAST_MAX][6];
    uint32_t multicast_count, multicast_max;
    uint32_t own_requests;
    VxdMutex* mutexes[VXD_ADAPTER_MUTEXES]; /* VXD_MUTEX_ indices */
};

/* ---------------------------------------------------------------- globals */
typedef struct VxdGlobals {
    uint8_t initialised;
    VxdSettings settings;
    uint8_t host_order; /* set at INIT_COMPLETE */
    VxdAdapter* adapters_head;
    VxdAdapter* adapters_tail;
    uint32_t adapter_count;
    VxdMutex* mutex;
    /* wall clock */
    uint32_t hour, minute, second, millisecond;
    uint32_t year, month, day;
    uint32_t days_since_1980;
    VxdTimer* clock_timer;      /* due at the real clock's next minute boundary */
    uint32_t clock_real_minute; /* the real clock's minute (since 1980) the counter last saw */
    /* the name and address caches live in dns.c */
    uint32_t name_lifetime_hours;
    uint32_t adapter_open_event;
    uint32_t unload_event; /* kept for the client, never set */
    /* trapped protocol */
    VxdNdisHandle protocol_handle;
    VxdNdisPool* packet_pool;
    VxdNdisPool* buffer_pool;
    uint8_t pools_ready;
} VxdGlobals;

extern VxdGlobals g_vxd;

/* shell.c */
VxdAdapter* VxdAdapter_Find(uint32_t number);
VxdAdapter* VxdAdapter_FindByBinding(VxdNdisHandle binding);
VxdAdapter* VxdAdapter_FindByContext(void* protocol_context);
VxdAdapter* VxdAdapter_Record(uint32_t number, const char* name, uint32_t name_length);
void VxdAdapter_Free(VxdAdapter* adapter);
void VxdClock_Now(VxdTimestamp* out);
uint32_t VxdClock_MsOfDay(void);
/* VxdClock_MsOfDay with the microseconds past that millisecond (0 to 999) from the same reading. */
uint32_t VxdClock_MsOfDayUs(uint32_t* microseconds);
/* The engine's clock for the frame in hand: when its device took it in (now, less the frame's age
 * the host tells, VxdVtd_FrameAgeUs), in seconds since 1970 as the clock reads them (local time)
 * and the microseconds past that second. Now for a frame whose device gives no time. */
void VxdClock_FrameTime(uint32_t* seconds, uint32_t* microseconds);
void VxdShell_ComputeDate(uint32_t days_since_1980, VxdTimestamp* out);

/* trap.c and packet.c */
int VxdTrap_Install(void);
void VxdTrap_Remove(void);
/* A packet of length bytes (a copy of bytes, or zeroes when bytes is NULL); NULL when memory or
 * pool descriptors run out. */
VxdNdisPacket* VxdPacket_Build(VxdAdapter* adapter, const uint8_t* bytes, uint32_t length,
                               const uint8_t* marker);
void VxdPacket_Free(VxdNdisPacket* packet);
uint32_t VxdPacket_Copy(const VxdNdisPacket* packet, uint8_t* out, uint32_t size);
void VxdPacket_Edit(VxdNdisPacket* packet, const uint8_t* bytes, uint32_t length);
/* Sends a copy of bytes to the adapter (resets, forged ACKs, paced frames), or, when node is
 * given, the node's own packet (a released held copy; bytes are not used). */
VxdNdisStatus VxdTrap_SendToNic(VxdAdapter* adapter, const uint8_t* bytes, uint32_t length,
                                VxdPacketNode* node);
/* Indicates bytes to the trapped protocol as if the adapter had received them. */
void VxdTrap_IndicateToProtocol(VxdAdapter* adapter, const uint8_t* bytes, uint32_t length);
extern const uint8_t kVxdMarkerOut[8];
/* Sets the adapter's packet filter with the promiscuous bit added (on) or back to what it was
 * before (off) through the engine's own request, whose completion the protocol never sees. */
VxdNdisStatus VxdTrap_SetPromiscuous(VxdAdapter* adapter, int on);
extern const uint8_t kVxdMarkerIn[8];

/* rules.c */
uint32_t VxdRules_Init(VxdAdapter* adapter);
void VxdRules_Destroy(VxdAdapter* adapter);
void VxdRules_MidnightReset(void);
void VxdRules_DecodeBody(VxdRule* rule);
void VxdRules_StoreCounter(VxdRule* rule);
const uint8_t* VxdRules_AppPorts(const VxdRule* rule);

/* parse.c */
void VxdParse_Frame(VxdAdapter* adapter, uint8_t* frame, uint32_t length, uint8_t direction,
                    VxdParse* out);
uint16_t VxdChecksum(const uint8_t* data, uint32_t length, uint32_t initial_sum);
int VxdChecksum_IpOk(const VxdParse* p);
int VxdChecksum_TransportOk(const VxdParse* p);
void VxdChecksum_RewriteIp(VxdParse* p);
void VxdChecksum_RewriteTransport(VxdParse* p);
void VxdChecksum_Adjust(uint8_t* checksum, const uint8_t* old_bytes, const uint8_t* new_bytes,
                        uint32_t length, int low_byte_only);
void VxdParse_ScrubTcpOptions(uint8_t* tcp, uint32_t header_length);
/* A payload-less TCP segment built from p's link, IPv4 and TCP headers into out (at least
 * VXD_FRAME_MAX bytes): addresses, ports and MACs swapped when asked, the given numbers, flags and
 * window, SACK and timestamp options replaced by NOPs, lengths and checksums recomputed. Returns
 * its length. */
uint32_t VxdParse_BuildSegment(const VxdParse* p, int swap, uint32_t seq, uint32_t ack,
                               uint8_t flags, uint16_t window, uint8_t* out);

/* inspect.c, match.c */
uint32_t VxdInspect_Outbound(VxdAdapter* adapter, uint32_t packet_flags, VxdConnection* known);
uint32_t VxdInspect_Inbound(VxdAdapter* adapter, uint32_t packet_flags, VxdConnection* known);
int VxdMatch_Rule(VxdAdapter* adapter, VxdRule* rule, VxdParse* p);
void VxdInspect_ResetBlocked(VxdAdapter* adapter, VxdParse* p);
/* Seams for the content, host-name and DNS parts of the engine. */
int VxdContent_MatchHosts(VxdAdapter* adapter, VxdRule* rule, VxdParse* p);
int VxdContent_Match(VxdAdapter* adapter, VxdRule* rule, VxdParse* p);
/* Whether the rule has host names to test (else VxdContent_MatchHosts holds), and content to
 * read or edit (else VxdContent_Match holds): the matcher calls neither for a rule without. */
static inline int VxdRule_TestsHosts(const VxdRule* r) {
    return r->host_bytes != 0 || (r->flags_a & VXD_FA_HOSTS) != 0;
}
static inline int VxdRule_TestsContent(const VxdRule* r) {
    return r->keyword_count != 0 ||
           (r->flags_b & (VXD_FB_ATTACHMENTS | VXD_FB_REMOVE_ELEMENTS | VXD_FB_BLANK_ATTRIBUTES));
}
/* content.c: the stream of a new or reused connection; the content rule's action (request-header
 * blanking); after a walk that passed the frame, the tail carried into the stream's next
 * segment; the phrase index of a rule, made before its table changes and taken over by it. */
void VxdContent_ResetStream(VxdStream* stream);
void VxdContent_Action(VxdAdapter* adapter, VxdRule* rule, VxdParse* p);
void VxdContent_AfterWalk(VxdAdapter* adapter, VxdParse* p);
uint32_t VxdContent_PrepareRule(const uint8_t* body, const uint8_t* variable,
                                uint32_t variable_bytes, struct VxdPhrases** phrases);
void VxdContent_LinkRule(VxdRule* rule, struct VxdPhrases* phrases);
void VxdContent_UnlinkRule(VxdRule* rule);
void VxdContent_InitTables(void);
void VxdContent_InboundUdp(VxdAdapter* adapter, VxdParse* p);

/* ioctl.c: an empty client table at DEVICE_INIT; at SYSTEM_EXIT every client's events and
 * buffers are let go. */
void VxdDevice_Init(void);
void VxdDevice_Reset(void);

/* ring.c: log records, statistics, port meters */
void VxdRing_WriteLog(VxdAdapter* adapter, uint32_t ring, const VxdParse* p, const VxdLogBuild* log,
                      int header_only);
void VxdRing_WriteHeaderLog(VxdAdapter* adapter, uint32_t ring, uint8_t code, uint32_t value);
/* A capture record (kind 3 capture and drop, 4 capture) of the parsed frame. */
void VxdRing_WriteCapture(VxdAdapter* adapter, uint32_t ring, uint8_t kind, const VxdParse* p);
/* A header-only record into the ring whose header is the connection buffer's own. */
void VxdRing_WriteConnLog(VxdAdapter* adapter, uint8_t code, uint32_t value);
/* A full log record (texts, port, address) into the ring of the adapter's connection buffer;
 * returns 0 when the adapter has no connection buffer or its ring is not set up. */
int VxdRing_WriteConnRecord(VxdAdapter* adapter, const VxdParse* p, const VxdLogBuild* log);
int VxdStats_ChargePorts(VxdAdapter* adapter, VxdParse* p);
void VxdStats_MidnightReset(void);
int VxdRules_ChargeTraffic(VxdAdapter* adapter, VxdRule* rule, uint32_t bytes);

/* conn.c, hold.c, pace.c */
void VxdConn_InitAdapter(VxdAdapter* adapter);
void VxdConn_FreeAdapter(VxdAdapter* adapter);
int VxdConn_Tracking(const VxdAdapter* adapter);
VxdConnection* VxdConn_Find(VxdAdapter* adapter, VxdParse* p, int create);
void VxdConn_Remove(VxdAdapter* adapter, VxdConnection* conn);
void VxdConn_RefuseWithoutEntry(VxdAdapter* adapter, VxdParse* p);
void VxdConn_Update(VxdAdapter* adapter, VxdConnection* conn, VxdParse* p);
void VxdConn_Close(VxdAdapter* adapter, VxdConnection* conn);
void VxdConn_SweepAll(void);
void VxdConn_ForgetRule(VxdAdapter* adapter, const VxdRule* rule);
void VxdConn_EstablishedWithPort(VxdAdapter* adapter, uint32_t remote, uint16_t local_port,
                                 int* found);
int VxdConn_FtpData(VxdAdapter* adapter, uint32_t remote);
void VxdConn_AfterPass(VxdAdapter* adapter, VxdParse* p, int reinspection);
uint32_t VxdConn_Synchronise(VxdAdapter* adapter, VxdParse* p);
/* Offers an out-of-order segment of a synchronised stream for holding: VXD_RESULT_HELD (queued),
 * VXD_RESULT_CONSUMED (a segment of that sequence number is queued already, and is marked for
 * resending when it was released; or its receiver acknowledged it, and an inbound one is answered
 * with an ACK pair) or VXD_RESULT_NOT_HELD (holds closed, or no memory). */
uint32_t VxdHold_Segment(VxdAdapter* adapter, VxdParse* p);
/* Queues a passed outbound segment of a holding stream as already sent, so that a retransmission
 * of it is answered with this copy. Does nothing when it cannot be copied. */
void VxdHold_KeepSent(VxdAdapter* adapter, const VxdParse* p);
/* The release run of one queue (the connection's release timer). */
void VxdHold_Release(VxdConnection* conn, uint32_t direction);
/* Closes the connection's holds. close 0: acknowledged segments are freed and a release run
 * re-injects the rest; close 1 (the connection ends): every segment is freed. */
void VxdHold_ReleaseConnection(VxdConnection* conn, int close);
/* The outstanding send of a held copy completed. */
void VxdHold_SendComplete(VxdPacketNode* node);
void VxdPace_Start(VxdAdapter* adapter);
void VxdPace_Stop(VxdAdapter* adapter);
void VxdPace_Relink(VxdAdapter* adapter);
/* Returns 1 when the frame was taken for pacing (queued or sent), 0 to send it now. */
int VxdPace_Submit(VxdAdapter* adapter, VxdParse* p, VxdNdisStatus* status);
void VxdPace_FlushRule(VxdAdapter* adapter, VxdRule* rule, int send);
void VxdPace_ClampWindow(VxdAdapter* adapter, VxdParse* p);
