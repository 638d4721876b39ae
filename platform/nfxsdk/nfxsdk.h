#pragma once
/* nfxsdk: the packet-filter driver library. The service is its only caller; it registers one user
 * agent with the drivers, opens one session per adapter and hands the drivers its filters,
 * settings and address records. Results are 32-bit statuses, 0 success.
 *
 * Every call goes to the back end installed in the process (platform/nfxsdk/backend.h): the
 * client of the filter engine's device endpoint in the service, a recording back end in tests.
 * Without a back end every call fails with NFX_ERROR_NO_DRIVER.
 *
 * Buffers: fixed records are passed as the structs below; every variable-length buffer travels
 * with its length, and the library reads or writes no byte beyond it.
 *
 * Records are packed and little-endian; their sizes and the offsets the service relies on are
 * asserted below. Move them to and from bytes with memcpy. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses */
#define NFX_SUCCESS 0u
#define NFX_ERROR_NO_DRIVER 2u           /* no back end, or the driver device cannot be reached */
#define NFX_ERROR_INVALID_PARAMETER 87u  /* a null block, a bad length or size */
#define NFX_ERROR_NO_SESSION 0x207u      /* a session call on a session that is not open */
#define NFX_ERROR_ALREADY_STOPPED 0x208u /* stopSession on a session that already ended */
#define NFX_ERROR_WRONG_THREAD 0x209u /* stopSession from one of the library's callback threads */

/* ---- fixed sizes */
#define NFX_DEVICE_NAME "\\\\.\\nfxdrvs"
#define NFX_MAX_ADAPTER_IDS 255u
#define NFX_MAX_IP_ADDRESSES 16u
#define NFX_MONITOR_HEADER_SIZE 19u
#define NFX_MONITOR_MAX_FRAME 2046u
#define NFX_HARDWARE_ADDRESS_SIZE 7u /* byte 0 unused, the MAC in bytes 1 to 6 */
#define NFX_FILTER_PREFIX_SIZE 19u
#define NFX_FILE_TYPE_LIST_SIZE 1090u
#define NFX_CONTENT_TYPE_LIST_SIZE 16642u
#define NFX_AR_MAX_ADDRESSES 128u   /* addresses of one DNS A-record */
#define NFX_AR_BATCH_NAMES 8u       /* names of one filtered A-record batch */
#define NFX_AR_BATCH_ADDRESSES 128u /* address entry slots of one batch */

#ifdef __cplusplus
#define NFX_STATIC_ASSERT static_assert
#else
#define NFX_STATIC_ASSERT _Static_assert
#endif

#pragma pack(push, 1)

/* Driver alert, 653 bytes, delivered to the alert callback and built by the service alike. For
 * codes 207 and 208 the bytes from offset 12 hold one NfxDnsARecord instead of the fields. */
typedef struct NfxDriverAlert {
    uint8_t adapter_number;
    uint8_t code;
    uint8_t
        time[8]; /* local FILETIME, or (flags bit 15) u32 ms since midnight, u32 days since 1980 */
    uint16_t flags;
    uint32_t value; /* meaning by code; for 202 an IPv4 address in network byte order */
    uint16_t port;
    uint32_t address; /* IPv4, network byte order */
    char text1[256];
    char text2[256];
    char text3[64];
    uint8_t reserved[55];
} NfxDriverAlert;

/* DNS A-record, 641 bytes: as carried by alerts 207 and 208 and as the DNS cache keeps it. */
typedef struct NfxDnsARecord {
    uint8_t address_count; /* 0 to 128 when well formed; readers clamp */
    char host_name[64];
    char second_name[64];
    uint32_t addresses[NFX_AR_MAX_ADDRESSES]; /* as delivered, network byte order */
} NfxDnsARecord;

/* Activity record, 749 bytes, one connection of the driver's activity table. */
typedef struct NfxActivityRecord {
    uint32_t first_address; /* network byte order */
    uint16_t first_port;
    uint32_t second_address;
    uint16_t second_port;
    uint8_t protocol;
    uint64_t first_bytes;
    uint64_t second_bytes;
    uint8_t start_time[9]; /* u8 month, u8 day, u16 year, u8 hour, minute, second, u16 ms */
    uint8_t end_time[9];
    uint8_t tcp_state;
    uint32_t connection_word;
    uint32_t library_word;
    uint32_t line_crc;
    char user_name[273];
    char application[260];
    char first_name[64];
    char second_name[64];
    char mac_text[20];
    uint8_t reserved[8];
} NfxActivityRecord;

/* Adapter data set, 1,669 bytes, handed to the driver with setAdapterDataSet. Every byte not named
 * here is zero. */
typedef struct NfxAdapterDataSet {
    uint8_t reserved0[1376];
    uint8_t adapter_number;
    uint8_t address_count; /* at most 16 */
    uint32_t
        addresses[NFX_MAX_IP_ADDRESSES]; /* host byte order, as the adapter record holds them */
    uint32_t masks[NFX_MAX_IP_ADDRESSES];
    uint8_t reserved1[32];
    uint32_t status;
    uint8_t reserved2[4];
    uint8_t mac[6];
    uint8_t reserved3[117];
} NfxAdapterDataSet;

/* One of the 64 meter entries of the traffic meter block, 33 bytes. */
typedef struct NfxMeterEntry {
    uint8_t active;
    uint16_t in_use;
    uint8_t driver0[21];
    uint32_t service_thread_id;
    uint32_t process_id;
    uint8_t driver1;
} NfxMeterEntry;

/* Traffic meter block, 2,327 bytes, exchanged with getTrafficMeters and setTrafficMeters. */
typedef struct NfxTrafficMeterBlock {
    uint8_t adapter_number;
    char computer_name[32];
    uint32_t meter_profile_id;
    uint32_t current_profile_id;
    uint32_t default_profile_id;
    uint8_t meter_data[170];
    NfxMeterEntry entries[64];
} NfxTrafficMeterBlock;

/* One address entry of a filtered A-record batch: the address as delivered and its name's slot. */
typedef struct NfxARAddressEntry {
    uint32_t address;
    uint16_t name_index; /* 0 to 7 */
} NfxARAddressEntry;

/* Filtered A-record batch, 1,799 bytes, handed to setURLARecords. */
typedef struct NfxFilteredARBuffer {
    uint32_t zero;
    uint8_t name_count;     /* 1 to 8 */
    uint16_t address_count; /* below 128 */
    char host_names[NFX_AR_BATCH_NAMES][64];
    char second_names[NFX_AR_BATCH_NAMES][64];
    NfxARAddressEntry entries[NFX_AR_BATCH_ADDRESSES];
} NfxFilteredARBuffer;

/* The driver's adapter numbers, filled by queryAdapterIds. */
typedef struct NfxAdapterIdList {
    uint8_t count;
    uint8_t ids[NFX_MAX_ADAPTER_IDS];
} NfxAdapterIdList;

#pragma pack(pop)

NFX_STATIC_ASSERT(sizeof(NfxDriverAlert) == 653, "alert record");
NFX_STATIC_ASSERT(offsetof(NfxDriverAlert, flags) == 10 && offsetof(NfxDriverAlert, value) == 12 &&
                      offsetof(NfxDriverAlert, port) == 16 &&
                      offsetof(NfxDriverAlert, address) == 18 &&
                      offsetof(NfxDriverAlert, text1) == 22 &&
                      offsetof(NfxDriverAlert, text2) == 278 &&
                      offsetof(NfxDriverAlert, text3) == 534 &&
                      offsetof(NfxDriverAlert, reserved) == 598,
                  "alert record layout");
NFX_STATIC_ASSERT(sizeof(NfxDnsARecord) == 641 && offsetof(NfxDnsARecord, addresses) == 129,
                  "A-record");
NFX_STATIC_ASSERT(sizeof(NfxActivityRecord) == 749, "activity record");
NFX_STATIC_ASSERT(offsetof(NfxActivityRecord, first_bytes) == 13 &&
                      offsetof(NfxActivityRecord, start_time) == 29 &&
                      offsetof(NfxActivityRecord, tcp_state) == 47 &&
                      offsetof(NfxActivityRecord, line_crc) == 56 &&
                      offsetof(NfxActivityRecord, user_name) == 60 &&
                      offsetof(NfxActivityRecord, application) == 333 &&
                      offsetof(NfxActivityRecord, first_name) == 593 &&
                      offsetof(NfxActivityRecord, second_name) == 657 &&
                      offsetof(NfxActivityRecord, mac_text) == 721 &&
                      offsetof(NfxActivityRecord, reserved) == 741,
                  "activity record layout");
NFX_STATIC_ASSERT(sizeof(NfxAdapterDataSet) == 1669, "adapter data set");
NFX_STATIC_ASSERT(offsetof(NfxAdapterDataSet, adapter_number) == 1376 &&
                      offsetof(NfxAdapterDataSet, address_count) == 1377 &&
                      offsetof(NfxAdapterDataSet, addresses) == 1378 &&
                      offsetof(NfxAdapterDataSet, masks) == 1442 &&
                      offsetof(NfxAdapterDataSet, status) == 1538 &&
                      offsetof(NfxAdapterDataSet, mac) == 1546,
                  "adapter data set layout");
NFX_STATIC_ASSERT(sizeof(NfxMeterEntry) == 33 && offsetof(NfxMeterEntry, in_use) == 1 &&
                      offsetof(NfxMeterEntry, service_thread_id) == 24 &&
                      offsetof(NfxMeterEntry, process_id) == 28,
                  "meter entry");
NFX_STATIC_ASSERT(sizeof(NfxTrafficMeterBlock) == 2327, "traffic meter block");
NFX_STATIC_ASSERT(offsetof(NfxTrafficMeterBlock, computer_name) == 1 &&
                      offsetof(NfxTrafficMeterBlock, meter_profile_id) == 33 &&
                      offsetof(NfxTrafficMeterBlock, current_profile_id) == 37 &&
                      offsetof(NfxTrafficMeterBlock, default_profile_id) == 41 &&
                      offsetof(NfxTrafficMeterBlock, meter_data) == 45 &&
                      offsetof(NfxTrafficMeterBlock, entries) == 215,
                  "traffic meter block layout");
NFX_STATIC_ASSERT(sizeof(NfxARAddressEntry) == 6, "A-record address entry");
NFX_STATIC_ASSERT(sizeof(NfxFilteredARBuffer) == 1799, "filtered A-record buffer");
NFX_STATIC_ASSERT(offsetof(NfxFilteredARBuffer, name_count) == 4 &&
                      offsetof(NfxFilteredARBuffer, address_count) == 5 &&
                      offsetof(NfxFilteredARBuffer, host_names) == 7 &&
                      offsetof(NfxFilteredARBuffer, second_names) == 519 &&
                      offsetof(NfxFilteredARBuffer, entries) == 1031,
                  "filtered A-record buffer layout");
NFX_STATIC_ASSERT(sizeof(NfxAdapterIdList) == 256, "adapter id list");

/* Monitor record as the monitor callback receives it: offset 0 u8 adapter number, 2 u32 seconds
 * since 1970, 6 u32 microseconds, 10 i32 frame length, 19 the frame. The length field comes from
 * the driver: the reader checks it against the bytes delivered. */
#define NFX_MONITOR_ADAPTER_OFFSET 0u
#define NFX_MONITOR_SECONDS_OFFSET 2u
#define NFX_MONITOR_MICROSECONDS_OFFSET 6u
#define NFX_MONITOR_LENGTH_OFFSET 10u

/* ---- agent and session blocks (in-process, never serialised) */

/* The service's one registration with the drivers. driver_handle is non-zero from a successful
 * registerUserAgent to deregisterUserAgent; the rest is the library's. */
typedef struct NfxAgentBlock {
    uint32_t driver_handle;
    uint32_t library[7];
} NfxAgentBlock;

typedef struct NfxSessionBlock NfxSessionBlock;

/* Called on the session's library thread, one alert at a time, between a successful startSession
 * and the return of stopSession or releaseAdapter. The record is valid for the call only. */
typedef void (*NfxAlertCallback)(NfxSessionBlock* session, const NfxDriverAlert* alert);
/* Called on the same thread with one monitor record of `length` bytes (header and frame). */
typedef void (*NfxMonitorCallback)(NfxSessionBlock* session, const uint8_t* record,
                                   uint32_t length);

/* One adapter's session. The service sets the fields up to `context` before startSession; the
 * library sets session_handle (non-zero while open) and never touches the service's fields. */
struct NfxSessionBlock {
    uint8_t adapter_number;
    NfxMonitorCallback monitor_callback;
    NfxAlertCallback alert_callback;
    void* context; /* the service's, handed back through the session pointer */
    uint32_t driver_handle;
    uint32_t packet_buffer_size;
    uint32_t alert_buffer_size;
    uint32_t meter_buffer_size;
    uint32_t session_handle; /* library: 0 while no session is open */
    void* library;           /* library: its per-session state */
};

/* Activity table descriptor of getNFXCRTable: capacity in, records written out. */
typedef struct NfxCRTable {
    uint16_t count;
    NfxActivityRecord* records;
} NfxCRTable;

/* An event the library sets: the service's unload or plug-and-play event. */
typedef struct NfxEventSink {
    void (*set)(void* context);
    void* context;
} NfxEventSink;

/* ---- agent calls */
uint32_t registerUserAgent(NfxAgentBlock* agent, const char* device_name);
uint32_t deregisterUserAgent(NfxAgentBlock* agent);
uint32_t queryAdapterIds(NfxAgentBlock* agent, NfxAdapterIdList* ids);
/* The driver-wide maximum number of filters; the handle is the agent's or a session's copy. */
uint32_t queryMaxFilters(uint32_t driver_handle, uint32_t* maximum);
uint32_t setSessionLimit(uint32_t adapter_count);
uint32_t setURLARecords(NfxAgentBlock* agent, const NfxFilteredARBuffer* records);
/* Map or unmap (event NULL) the event the library sets when the driver unloads, or when an
 * adapter comes or goes. */
uint32_t mapNFXUnloadEvent(NfxAgentBlock* agent, const NfxEventSink* event);
uint32_t unmapNFXUnloadEvent(NfxAgentBlock* agent, const NfxEventSink* event);
uint32_t mapNFXPnPEvent(NfxAgentBlock* agent, const NfxEventSink* event);
uint32_t unmapNFXPnPEvent(NfxAgentBlock* agent, const NfxEventSink* event);
/* The ring-0 handle of an event, needed on the Windows 9x family before mapping; 0 on failure. */
uint32_t NFXOpenVxDHandle(const NfxEventSink* event);

/* ---- session calls; `session` is the adapter's block */
/* Opens the session and starts its library thread; NFX_ERROR_INVALID_PARAMETER when a session is
 * already open on the block. */
uint32_t startSession(NfxSessionBlock* session);
uint32_t getNFXServiceThreadId(NfxSessionBlock* session, uint32_t* thread_id);
uint32_t subscribeNFXEvents(NfxSessionBlock* session);
uint32_t syncAdapterStatus(NfxSessionBlock* session, uint32_t status);
uint32_t purgeFilters(NfxSessionBlock* session);
uint32_t unsubscribeNFXEvents(NfxSessionBlock* session);
uint32_t sendNFXServiceShutdown(NfxSessionBlock* session);
/* Ends the session; no callback runs once it returns. NFX_ERROR_ALREADY_STOPPED when no session
 * is open; NFX_ERROR_WRONG_THREAD (and nothing stopped) from a callback thread. */
uint32_t stopSession(NfxSessionBlock* session);
/* Gives the adapter back to the driver after an unbind; ends a session still open first. */
uint32_t releaseAdapter(NfxSessionBlock* session);
uint32_t setAdapterDataSet(NfxSessionBlock* session, const NfxAdapterDataSet* data_set);
uint32_t getHardwareAddress(NfxSessionBlock* session, uint8_t address[NFX_HARDWARE_ADDRESS_SIZE]);
uint32_t setNfxCacheTimeout(NfxSessionBlock* session, const uint8_t* timeout);

/* ---- records and features */
uint32_t getNFXCRTable(NfxSessionBlock* session, NfxCRTable* table, uint32_t thread_id,
                       uint32_t process_id);
uint32_t setNFXCRMeters(NfxSessionBlock* session, uint32_t thread_id, uint32_t process_id,
                        uint8_t mode);
uint32_t subscribeNFXCRMeters(NfxSessionBlock* session, uint32_t thread_id, uint32_t process_id);
uint32_t unsubscribeNFXCRMeters(NfxSessionBlock* session, uint32_t thread_id, uint32_t process_id);
uint32_t setInboundConnections(NfxSessionBlock* session, uint8_t option);
uint32_t setAutosenseMode(NfxSessionBlock* session, uint8_t option);
uint32_t getTrafficMeters(NfxSessionBlock* session, NfxTrafficMeterBlock* meters);
uint32_t setTrafficMeters(NfxSessionBlock* session, const NfxTrafficMeterBlock* meters);
uint32_t disableApplicationFilters(NfxSessionBlock* session);
uint32_t resumeApplicationFilters(NfxSessionBlock* session);

/* ---- filters: command buffers of the filter translation, with their lengths */
uint32_t setFilter(NfxSessionBlock* session, const uint8_t* command, uint32_t length);
uint32_t editFilter(NfxSessionBlock* session, const uint8_t* command, uint32_t length);
uint32_t deleteFilter(NfxSessionBlock* session, const uint32_t* filter_id);
uint32_t setFilterList(NfxSessionBlock* session, const uint8_t* list, uint32_t length);
uint32_t setIATList(NfxSessionBlock* session, const uint8_t* list, uint32_t length);
uint32_t setIFTList(NfxSessionBlock* session, const uint8_t* list, uint32_t length);
uint32_t setICTList(NfxSessionBlock* session, const uint8_t* list, uint32_t length);
/* Fills the id query buffer (u8 instance, u8 direction, u16 count, u32 ids) within `size`. */
uint32_t queryFilterListOids(NfxSessionBlock* session, uint8_t* buffer, uint32_t size);
uint32_t editApplicationFilter(NfxSessionBlock* session, const uint8_t* buffer, uint32_t length);
uint32_t setPromiscuousMode(NfxSessionBlock* session, uint32_t on);
/* The captured frames of the session that never reached its monitor callback since startSession:
 * the driver found the session's capture ring full, or the library found no room to hold them
 * while the callback was behind. */
uint32_t getMonitorRecordsLost(NfxSessionBlock* session, uint32_t* lost);

/* ---- address help */
/* Non-zero when the address service is ready. */
uint32_t InitSnmpInetMib(void);
void FreeSnmpInetMib(void);
/* The IPv4 addresses and masks (network byte order) of the interface with this hardware address,
 * at most `capacity`; `count` receives how many were written. NFX_ERROR_NO_DRIVER (count 0) when
 * no interface has that address. */
uint32_t QuerySnmpIPAddress(const uint8_t* mac, uint32_t mac_length, uint32_t* addresses,
                            uint32_t* masks, uint32_t capacity, uint8_t* count);

#ifdef __cplusplus
}
#endif
