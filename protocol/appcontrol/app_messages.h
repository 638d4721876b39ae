#ifndef NFX_APPCONTROL_APP_MESSAGES_H
#define NFX_APPCONTROL_APP_MESSAGES_H
/* The records that application control exchanges with the TDI filter driver, the taskbar
 * notifier and the console. Plain C11 so that the driver includes the same header as the service.
 *
 * All records are packed, little-endian, and moved between bytes and structs by byte copy only;
 * never take a pointer to one of their multi-byte fields. Addresses and ports are in host byte
 * order as the driver gives them (TrustRequest's addresses too); the alert texts convert where
 * they need network order. Text fields are NUL-terminated within their width when written by us;
 * a reader terminates every text of a record it did not write before using it. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define NFX_APP_STATIC_ASSERT(cond, text) static_assert(cond, text)
extern "C" {
#else
#define NFX_APP_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* Device control codes of the driver's control device "\\.\NFXTDI". */
#define NFX_TDI_IOCTL_SELF_TEST 0x80002000u
#define NFX_TDI_IOCTL_MESSAGE 0x80002004u

/* The notification event the driver sets after every event it queues (bare name). */
#define NFX_TDI_NOTIFICATION_EVENT "{712E2E5B-1ECE-4954-AB40-8A14EF99F715}"

enum NfxAppMessageType {
    MSG_INIT_EVENT_QUEUE = 1,
    MSG_DEINIT_EVENT_QUEUE = 2,
    MSG_GET_NEXT_EVENT = 3,
    MSG_ADD_APP_NAME = 4,
    MSG_REMOVE_APP_NAME = 5,
    MSG_CLEAR_APP_NAMES = 6,
    MSG_SET_ALL_PROCESSES = 7,
    MSG_CLEAR_ALL_PROCESSES = 8,
    MSG_PRE_NOTIFY_TIMEOUT = 9,
    MSG_POST_NOTIFY_TIMEOUT = 10,
    MSG_TDI_OPTIONS = 11,
    MSG_MAP_UNLOAD_EVENT = 256,
    MSG_UNMAP_UNLOAD_EVENT = 257,
    MSG_SET_EVENT = 258,
    MSG_SET_EVENT_MASK = 259
};

/* Event flag bits (event flags and the event mask). */
enum NfxAppEventFlag {
    EVT_CONNECT = 0x1,
    EVT_CLOSE_SOCKET = 0x2,
    EVT_SHUTDOWN = 0x4,
    EVT_RECV_DISCONNECT = 0x8,
    EVT_SEND_DISCONNECT = 0x10,
    EVT_SOCKET_OPEN = 0x20,
    EVT_SOCKET_BIND = 0x40,
    EVT_RECVFROM = 0x80,
    EVT_SENDTO = 0x100,
    EVT_PROCESS_DETACH = 0x200,
    EVT_BEGIN_RESYNC = 0x400,
    EVT_SOCKET_RESYNC = 0x800,
    EVT_END_RESYNC = 0x1000,
    EVT_ACCEPT = 0x2000,
    EVT_SEND = 0x4000,
    EVT_RECV = 0x8000,
    EVT_LISTEN = 0x10000,
    EVT_PROCESS_ATTACH = 0x20000,
    EVT_LOAD_IMAGE = 0x40000,
    EVT_IPFILTER_CREATE = 0x80000,
    EVT_IPFILTER_CLOSE = 0x100000
};
#define NFX_EVT_PRE_OPERATION 0x80000000u
/* In the event mask: report every process, not only those on the driver's application list. */
#define NFX_EVT_MASK_ALL_PROCESSES 0x20000000u
/* Opening events that wait for a verdict: connect, datagram receive and send, listen, raw
 * filter creation. */
#define NFX_EVT_VERDICT_KINDS 0x90181u

/* Options word (MSG_TDI_OPTIONS). */
#define NFX_OPT_DENY_PRE_TIMEOUT 0x01u
#define NFX_OPT_KEEP_ENABLED 0x08u
#define NFX_OPT_DENY_POST_TIMEOUT 0x10u

/* Status of MSG_GET_NEXT_EVENT. */
#define NFX_EVENT_COPIED 0u
#define NFX_EVENT_QUEUE_EMPTY 1u
#define NFX_EVENT_TAG_REFUSED 9u
/* This system's driver also counts, in the `mask` of a MSG_GET_NEXT_EVENT answer that copied an
 * event, the events still queued behind it: this bit plus their number. An answer without the bit
 * says nothing about the queue (mask stays as sent). */
#define NFX_EVENTS_BEHIND_COUNTED 0x80000000u

#define NFX_MESSAGE_TEXT 260
#define NFX_MESSAGE_NAME 32
#define NFX_MESSAGE_TAG 40
#define NFX_MESSAGE_TAG_LENGTH 36
/* The identification text every message carries unless the setting "AppMessageTag" names
 * another one of the same length. */
#define NFX_DEFAULT_MESSAGE_TAG "NFX-APPCTL-7C1D4E92-58B3-4A6F-A0E1-3"
#define NFX_TDI_RING_SLOTS 1024

#pragma pack(push, 1)

/* One exchange with the driver: the same 428 bytes go in and come out. */
typedef struct DriverMessage {
    uint32_t mask;
    uint32_t type;
    uint32_t protocol;
    uint32_t localAddress; /* for process events: the process id */
    uint16_t localPort;
    uint32_t remoteAddress; /* for EVT_PROCESS_ATTACH: the parent process id */
    uint16_t remotePort;
    char text[NFX_MESSAGE_TEXT]; /* image path (EVT_LOAD_IMAGE: the loaded image) */
    char name[NFX_MESSAGE_NAME]; /* process base name */
    uint32_t flags;
    uint32_t value; /* argument of a control message; in an event the socket context */
    uint32_t pid;
    uint32_t allowHandle;
    uint32_t allowObject;
    uint32_t blockHandle;
    uint32_t blockObject;
    char tag[NFX_MESSAGE_TAG];
    uint8_t digest[16];
    uint32_t status;
    uint32_t contextIds[4];
    uint32_t slot;
    uint32_t sequence;
} DriverMessage;

/* The driver's ring slot of one event. */
typedef struct EventRecord {
    uint32_t flags;
    uint32_t protocol;
    uint32_t localAddress;
    uint16_t localPort;
    uint32_t remoteAddress;
    uint16_t remotePort;
    char text[NFX_MESSAGE_TEXT];
    char name[NFX_MESSAGE_NAME]; /* 16 characters used */
    uint32_t socketContext;
    uint32_t pid;
    uint32_t allowHandle;
    uint32_t allowObject;
    uint32_t blockHandle;
    uint32_t blockObject;
    uint32_t contextIds[4];
    uint32_t slot;
    uint32_t sequence;
    uint32_t tickHigh; /* the tick count the held event's names were made with */
    uint32_t tickLow;
    uint32_t held; /* 1 while the event waits for a verdict */
    uint32_t reserved;
} EventRecord;

typedef struct TrustListEntry {
    uint32_t pid;
    char path[260];
} TrustListEntry;

#define NFX_TRUST_MAX_PARENTS 5
#define NFX_TRUST_MAX_COMPONENTS 100

/* A prompt put to the notifier. */
typedef struct TrustRequest {
    char name[260];
    char path[260];
    uint32_t reason; /* 1 program, 2 components listed, 4 parents listed */
    uint16_t protocol;
    uint32_t localAddress; /* host byte order */
    uint16_t localPort;
    uint32_t remoteAddress; /* host byte order */
    uint16_t remotePort;
    char host[256];
    uint32_t pid;
    uint32_t connectionId;
    uint32_t deadline; /* tick count at which the driver stops waiting */
    uint8_t parentCount;
    TrustListEntry parents[NFX_TRUST_MAX_PARENTS];
    uint8_t componentCount;
    TrustListEntry components[NFX_TRUST_MAX_COMPONENTS];
} TrustRequest;

/* The notifier's answer. */
typedef struct TrustResponse {
    uint32_t pid;
    uint32_t connectionId;
    char host[256];
    uint32_t reason;
    uint32_t unused;
    uint32_t decision; /* TrustDecision bits */
} TrustResponse;

/* One live connection for the console. */
typedef struct ConnectionRow {
    uint32_t connectionId;
    uint32_t pid;
    char path[260];
    uint16_t protocol;
    uint32_t localAddress;
    uint16_t localPort;
    uint32_t remoteAddress;
    uint16_t remotePort;
    uint32_t flags;
    char host[64];
    uint8_t unused[8];
} ConnectionRow;

/* One device-control call on the driver host's control socket "nfxtdi.ctl" of the run folder
 * (a seqpacket socket; one packet each way). */
typedef struct NfxTdiControlRequest {
    uint32_t code;        /* device-control code */
    uint32_t inputLength; /* bytes of buffer that are input */
    uint8_t buffer[428];  /* in and out */
} NfxTdiControlRequest;

typedef struct NfxTdiControlReply {
    int32_t status; /* the request's NT status */
    uint8_t buffer[428];
} NfxTdiControlReply;

/* The same calls in the link form, which the service's side uses (a connection may use either
 * form, request by request; the host answers each in the form it was asked in). A link request
 * returns the events the sender took from the host's pushes since its last request, and may ask
 * for no reply or for pushes. The host sends NfxTdiLinkRecords: the reply of a request, or an
 * event it fetched from the driver's queue for the service (pushed), always in the order of the
 * queue and before the reply of any request it serves after that fetch. */
#define NFX_TDI_LINK_NO_REPLY 0x1u /* serve the request, send nothing back */
/* Serve this MSG_GET_NEXT_EVENT; from then on, after each request served, push the events queued,
 * fetched with this message, as long as fewer than NFX_TDI_PUSH_WINDOW pushed ones are not taken.
 */
#define NFX_TDI_LINK_PUSH 0x2u
#define NFX_TDI_PUSH_WINDOW 64u
#define NFX_TDI_LINK_REPLY 1u
#define NFX_TDI_LINK_PUSHED 2u

typedef struct NfxTdiLinkRequest {
    uint32_t code;        /* device-control code */
    uint32_t inputLength; /* bytes of buffer that are input */
    uint32_t taken;       /* pushed events taken (or dropped) since the last request */
    uint32_t flags;       /* NFX_TDI_LINK_* */
    uint8_t buffer[428];
} NfxTdiLinkRequest;

typedef struct NfxTdiLinkRecord {
    uint32_t kind;  /* NFX_TDI_LINK_REPLY or NFX_TDI_LINK_PUSHED */
    int32_t status; /* a reply: the request's NT status; a pushed event: 0 */
    uint8_t buffer[428];
} NfxTdiLinkRecord;

/* A program's socket call reported by a feeder on the host's socket "nfxtdi.feed". */
enum NfxTdiFeedOperation {
    NFX_FEED_CONNECT = 1,
    NFX_FEED_CLOSE = 2,
    NFX_FEED_PROCESS_START = 3,
    NFX_FEED_PROCESS_EXIT = 4,
    NFX_FEED_LISTEN = 5,   /* a stream socket starts listening on address:port (local) */
    NFX_FEED_SENDTO = 6,   /* a datagram socket of `protocol` (17, or 0 for it; 1 for a ping
                              socket, whose port is not read) sends to address:port */
    NFX_FEED_BIND = 7,     /* a socket of `protocol` (6, 17, or 1 for a ping socket) took
                              address:port (local) */
    NFX_FEED_ACCEPT = 8,   /* a stream socket took a connection from address:port (remote) on
                              localAddress:localPort */
    NFX_FEED_UNASKABLE = 9 /* a connect or datagram send to a peer the driver's records cannot
                              carry (an IPv6 one): STATUS_ACCESS_DENIED while the host would hold
                              or ask about the program's IPv4 calls and the feeder is not root's */
};

typedef struct NfxTdiFeedRequest {
    uint32_t operation;
    uint32_t pid;       /* the program's process */
    uint32_t parentPid; /* process start and exit */
    uint32_t socketKey; /* the program's descriptor; for an accept the accepted socket's inode (its
                           descriptor is made only once the accept is let go on) */
    uint32_t address;   /* IPv4 address, host order: the remote one, the local one for listen
                           and bind */
    uint16_t port;      /* its port, host order */
    char image[16];     /* the program's base name, NUL-terminated */
    uint32_t localAddress; /* accept: the connection's local end, host order */
    uint16_t localPort;
    uint16_t protocol; /* bind and sendto: 6 TCP, 17 UDP, 1 ICMP (a ping socket) */
} NfxTdiFeedRequest;

typedef struct NfxTdiFeedReply {
    int32_t status; /* the transport request's NT status: 0 go on */
} NfxTdiFeedReply;

#pragma pack(pop)

NFX_APP_STATIC_ASSERT(sizeof(NfxTdiControlRequest) == 436 && sizeof(NfxTdiControlReply) == 432,
                      "control socket records");
NFX_APP_STATIC_ASSERT(offsetof(NfxTdiControlRequest, inputLength) == 4 &&
                          offsetof(NfxTdiControlRequest, buffer) == 8 &&
                          offsetof(NfxTdiControlReply, buffer) == 4,
                      "control socket record layout");
NFX_APP_STATIC_ASSERT(sizeof(NfxTdiLinkRequest) == 444 && sizeof(NfxTdiLinkRecord) == 436 &&
                          offsetof(NfxTdiLinkRequest, taken) == 8 &&
                          offsetof(NfxTdiLinkRequest, flags) == 12 &&
                          offsetof(NfxTdiLinkRequest, buffer) == 16 &&
                          offsetof(NfxTdiLinkRecord, status) == 4 &&
                          offsetof(NfxTdiLinkRecord, buffer) == 8,
                      "control socket link records");
NFX_APP_STATIC_ASSERT(sizeof(NfxTdiFeedRequest) == 46 && offsetof(NfxTdiFeedRequest, pid) == 4 &&
                          offsetof(NfxTdiFeedRequest, parentPid) == 8 &&
                          offsetof(NfxTdiFeedRequest, socketKey) == 12 &&
                          offsetof(NfxTdiFeedRequest, address) == 16 &&
                          offsetof(NfxTdiFeedRequest, port) == 20 &&
                          offsetof(NfxTdiFeedRequest, image) == 22 &&
                          offsetof(NfxTdiFeedRequest, localAddress) == 38 &&
                          offsetof(NfxTdiFeedRequest, localPort) == 42 &&
                          offsetof(NfxTdiFeedRequest, protocol) == 44,
                      "feed request layout");
NFX_APP_STATIC_ASSERT(sizeof(NfxTdiFeedReply) == 4, "feed reply");

NFX_APP_STATIC_ASSERT(sizeof(DriverMessage) == 428, "DriverMessage size");
NFX_APP_STATIC_ASSERT(
    offsetof(DriverMessage, localPort) == 0x10 && offsetof(DriverMessage, remoteAddress) == 0x12 &&
        offsetof(DriverMessage, remotePort) == 0x16 && offsetof(DriverMessage, text) == 0x18 &&
        offsetof(DriverMessage, name) == 0x11C && offsetof(DriverMessage, flags) == 0x13C &&
        offsetof(DriverMessage, value) == 0x140 && offsetof(DriverMessage, pid) == 0x144 &&
        offsetof(DriverMessage, allowHandle) == 0x148 &&
        offsetof(DriverMessage, blockObject) == 0x154 && offsetof(DriverMessage, tag) == 0x158 &&
        offsetof(DriverMessage, digest) == 0x180 && offsetof(DriverMessage, status) == 0x190 &&
        offsetof(DriverMessage, contextIds) == 0x194 && offsetof(DriverMessage, slot) == 0x1A4 &&
        offsetof(DriverMessage, sequence) == 0x1A8,
    "DriverMessage offsets");
NFX_APP_STATIC_ASSERT(sizeof(EventRecord) == 376 && offsetof(EventRecord, text) == 20 &&
                          offsetof(EventRecord, name) == 280 &&
                          offsetof(EventRecord, contextIds) == 336 &&
                          offsetof(EventRecord, sequence) == 356,
                      "EventRecord layout");
NFX_APP_STATIC_ASSERT(sizeof(TrustListEntry) == 264, "TrustListEntry size");
NFX_APP_STATIC_ASSERT(sizeof(TrustRequest) == 28528 && offsetof(TrustRequest, reason) == 0x208 &&
                          offsetof(TrustRequest, protocol) == 0x20C &&
                          offsetof(TrustRequest, localAddress) == 0x20E &&
                          offsetof(TrustRequest, remoteAddress) == 0x214 &&
                          offsetof(TrustRequest, host) == 0x21A &&
                          offsetof(TrustRequest, pid) == 0x31A &&
                          offsetof(TrustRequest, deadline) == 0x322 &&
                          offsetof(TrustRequest, parentCount) == 0x326 &&
                          offsetof(TrustRequest, parents) == 0x327 &&
                          offsetof(TrustRequest, componentCount) == 0x84F &&
                          offsetof(TrustRequest, components) == 0x850,
                      "TrustRequest layout");
NFX_APP_STATIC_ASSERT(sizeof(TrustResponse) == 276 && offsetof(TrustResponse, reason) == 0x108 &&
                          offsetof(TrustResponse, decision) == 0x110,
                      "TrustResponse layout");
NFX_APP_STATIC_ASSERT(sizeof(ConnectionRow) == 358 && offsetof(ConnectionRow, protocol) == 0x10C &&
                          offsetof(ConnectionRow, localAddress) == 0x10E &&
                          offsetof(ConnectionRow, remoteAddress) == 0x114 &&
                          offsetof(ConnectionRow, flags) == 0x11A &&
                          offsetof(ConnectionRow, host) == 0x11E &&
                          offsetof(ConnectionRow, unused) == 0x15E,
                      "ConnectionRow layout");

#ifdef __cplusplus
}
#endif

#endif /* NFX_APPCONTROL_APP_MESSAGES_H */
