#pragma once
/* The engine's device control interface: the control codes of the device "nfxdrvs", the table of
 * registered clients and their release. The host calls VxdDevice_Control on its dispatcher thread,
 * one call at a time, between DEVICE_INIT and SYSTEM_EXIT, with the caller's thread and process
 * handles (nonzero values the host gives each client; a client's handles are never reused while
 * any state refers to them).
 *
 * Every buffer value a request names (rings, connection buffers) must be a shared buffer the
 * calling client obtained with ALLOC_SHARED_BUFFER; any other value is refused with
 * VXD_ERR_NO_BUFFER before the engine sees it. The input is read once: the host hands the engine
 * its own copy of the request, never memory a client can still write.
 *
 * Part of the engine device's contract (see vxd_records.h): the engine, the service and
 * platform/nfxsdk's device back end include it. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VXD_DIOC_OPEN 0u
#define VXD_DIOC_CLOSEHANDLE 0xFFFFFFFFu

#define VXD_IOCTL_ADD_FILTER 0xFFFE2154u
#define VXD_IOCTL_DELETE_FILTER 0xFFFE2158u
#define VXD_IOCTL_DEACTIVATE_FILTER 0xFFFE215Cu
#define VXD_IOCTL_ACTIVATE_FILTER 0xFFFE2160u
#define VXD_IOCTL_SUSPEND_FILTER 0xFFFE2164u
#define VXD_IOCTL_GET_FILTER 0xFFFE2168u
#define VXD_IOCTL_RESET_FILTERS 0xFFFE216Cu
#define VXD_IOCTL_DELETE_OWNER_FILTERS 0xFFFE2170u
#define VXD_IOCTL_DEACTIVATE_OWNER_FILTERS 0xFFFE2174u
#define VXD_IOCTL_ACTIVATE_OWNER_FILTERS 0xFFFE2178u
#define VXD_IOCTL_SUSPEND_OWNER_FILTERS 0xFFFE217Cu
#define VXD_IOCTL_GET_FILTER_TABLE 0xFFFE2180u
#define VXD_IOCTL_SET_FILTER_TABLE 0xFFFE2184u
#define VXD_IOCTL_GET_STATISTICS 0xFFFE2188u
#define VXD_IOCTL_SET_STATISTICS 0xFFFE218Cu
#define VXD_IOCTL_RESET_STATISTICS 0xFFFE2190u
#define VXD_IOCTL_ADD_PORT_METER 0xFFFE2194u
#define VXD_IOCTL_RESET_PORT_METER 0xFFFE2198u
#define VXD_IOCTL_REMOVE_PORT_METER 0xFFFE219Cu
#define VXD_IOCTL_QUERY_PORT_METER 0xFFFE21A0u
#define VXD_IOCTL_CLEAR_PORT_METERS 0xFFFE21A4u
#define VXD_IOCTL_SET_PROMISCUOUS 0xFFFE21B0u
#define VXD_IOCTL_SEND_FRAME 0xFFFE21B4u
#define VXD_IOCTL_SET_FILTER_MODE 0xFFFE21B8u
#define VXD_IOCTL_GET_DNS_CACHE 0xFFFE21BCu
#define VXD_IOCTL_CLEAR_DNS_CACHE 0xFFFE21C0u
#define VXD_IOCTL_REGISTER_CLIENT_EVENTS 0xFFFE21C4u
#define VXD_IOCTL_UNREGISTER_CLIENT_EVENTS 0xFFFE21C8u
#define VXD_IOCTL_SET_ADAPTER_ADDRESSES 0xFFFE21D4u
#define VXD_IOCTL_ATTACH_CONNECTION_BUFFER 0xFFFE21E8u
#define VXD_IOCTL_DETACH_CONNECTION_BUFFER 0xFFFE21ECu
#define VXD_IOCTL_SET_CONNECTION_TRACKING 0xFFFE21F0u
#define VXD_IOCTL_READ_CONNECTIONS 0xFFFE21F4u
#define VXD_IOCTL_SET_OWNER 0xFFFE21F8u
#define VXD_IOCTL_SET_ALERT_RING 0xFFFE21FCu
#define VXD_IOCTL_GET_ADAPTER_KEY 0xFFFE2204u
#define VXD_IOCTL_DELETE_FILTERS_OF_KIND 0xFFFE2208u
#define VXD_IOCTL_SET_CLOCK 0xFFFE2210u
#define VXD_IOCTL_GET_MAC_ADDRESS 0xFFFE2214u
#define VXD_IOCTL_GET_FILTER_SIZE 0xFFFE2220u
#define VXD_IOCTL_GET_FILTER_TABLE_SIZE 0xFFFE2224u
#define VXD_IOCTL_GET_SIGNATURE 0xFFFE222Cu
#define VXD_IOCTL_RELEASE_OWNER 0xFFFE2234u
#define VXD_IOCTL_GET_PENDING_NAMES 0xFFFE2238u
#define VXD_IOCTL_ADD_DNS_RECORDS 0xFFFE223Cu
#define VXD_IOCTL_LIST_DIALUP_ADAPTERS 0xFFFE2240u
#define VXD_IOCTL_GET_THREAD_HANDLE 0xFFFE2244u
#define VXD_IOCTL_ALLOC_SHARED_BUFFER 0xFFFE2248u
#define VXD_IOCTL_FREE_SHARED_BUFFER 0xFFFE224Cu
#define VXD_IOCTL_GET_SKIP_EXTENSIONS 0xFFFE2250u
#define VXD_IOCTL_SET_SKIP_EXTENSIONS 0xFFFE2254u
#define VXD_IOCTL_GET_MIME_TYPES 0xFFFE2258u
#define VXD_IOCTL_SET_MIME_TYPES 0xFFFE225Cu
#define VXD_IOCTL_LIST_ADAPTERS 0xFFFE2260u
#define VXD_IOCTL_GET_DNS_CACHE_SIZE 0xFFFE2264u
#define VXD_IOCTL_LIST_FILTER_IDS 0xFFFE2268u
#define VXD_IOCTL_SET_DNS_LIFETIME 0xFFFE226Cu
#define VXD_IOCTL_SET_PNP_EVENT 0xFFFE2270u
#define VXD_IOCTL_CLEAR_PNP_EVENT 0xFFFE2274u
#define VXD_IOCTL_MARK_DETACHED 0xFFFE2278u
#define VXD_IOCTL_GET_ATTACHMENT_EXTENSIONS 0xFFFE227Cu
#define VXD_IOCTL_SET_ATTACHMENT_EXTENSIONS 0xFFFE2280u
#define VXD_IOCTL_PURGE_FILTERS 0xFFFE2284u
#define VXD_IOCTL_EDIT_FILTER 0xFFFE2288u
#define VXD_IOCTL_SET_ADDRESS_REPORTING 0xFFFE228Cu
#define VXD_IOCTL_SET_FILTER_LISTS 0xFFFE2290u
#define VXD_IOCTL_SET_UNLOAD_EVENT 0xFFFE2294u
#define VXD_IOCTL_CLEAR_UNLOAD_EVENT 0xFFFE2298u
#define VXD_IOCTL_SET_KIND4_CAPTURE 0xFFFE229Cu
#define VXD_IOCTL_SET_KIND4_STATE 0xFFFE22A0u
#define VXD_IOCTL_GET_MAX_FILTERS 0xFFFE22A4u
#define VXD_IOCTL_SET_ADAPTER_FLAGS 0xFFFE22A8u
#define VXD_IOCTL_RESUME_APP_FILTERS 0xFFFE22ACu
#define VXD_IOCTL_SUSPEND_APP_FILTERS 0xFFFE22B0u

/* Fixed request and record sizes. */
#define VXD_BASIC_SIZE 9u
#define VXD_BASIC_ADAPTER 0u
#define VXD_BASIC_VALUE 1u /* u32; codes that take a byte read its first */
#define VXD_STATS_SIZE 2327u
#define VXD_STATS_HEAD 45u     /* bytes kept as loaded, not used by the engine */
#define VXD_STATS_COUNTERS 45u /* 21 x u64 */
#define VXD_STATS_METER_COUNT 213u
#define VXD_STATS_METERS 214u /* 64 x 33-byte meter records */
#define VXD_STATS_RESET 2326u
#define VXD_ADDRESS_BLOCK_SIZE 1669u
#define VXD_ADDRESS_BLOCK_ADAPTER 1376u
#define VXD_ADDRESS_BLOCK_COUNT 1377u
#define VXD_ADDRESS_BLOCK_ADDRESSES 1378u
#define VXD_ADDRESS_BLOCK_MASKS 1442u
#define VXD_ADDRESS_BLOCK_FLAGS 1538u
#define VXD_CONN_REQUEST_SIZE 14u
#define VXD_CONN_REQUEST_ADAPTER 0u
#define VXD_CONN_REQUEST_MODE 1u
#define VXD_CONN_REQUEST_BUFFER 2u /* u32 */
#define VXD_SHARED_REQUEST_SIZE 29u
#define VXD_SHARED_SIZE 8u
#define VXD_SHARED_POINTER 12u
#define VXD_SHARED_POINTER2 16u
#define VXD_SHARED_ADAPTER 28u
#define VXD_CLIENT_EVENTS_SIZE 72u /* the record itself (see REGISTER_CLIENT_EVENTS below) */
#define VXD_CLIENT_EVENT1 40u
#define VXD_CLIENT_EVENT2 44u
#define VXD_CLIENT_EVENTS_ADAPTER 68u
#define VXD_ADAPTER_KEY_SIZE 128u
#define VXD_MAC_REPLY_SIZE 7u /* u8 adapter, the MAC */
#define VXD_DIALUP_LIST_SIZE 97u
#define VXD_ADAPTER_LIST_SIZE 256u
#define VXD_FILTER_LIST_ADDRESSES_MAX 16u
#define VXD_CLIENTS 32u
#define VXD_SHARED_BUFFER_MAX (64u << 20) /* bytes of one shared buffer */
/* The signature GET_SIGNATURE returns: "NFXD" read as a little-endian u32. */
#define VXD_SIGNATURE 0x4458464Eu

/* Adapter flags the control codes set (VxdAdapter.adapter_flags). */
#define VXD_AF_OWNER_GONE 0x800u

/* Message 35 (W32_DeviceIoControl): DIOC_OPEN succeeds; DIOC_CLOSEHANDLE releases the caller (or,
 * when it is no client, every client whose thread the host no longer knows); every other code is
 * dispatched. `in` is the engine's own copy of the request (in_size bytes; codes that write over
 * their input write into out instead); out receives at most out_size bytes. Returns the number of
 * bytes returned, 0 for an unknown code, a wrong size or an absent adapter. REGISTER_CLIENT_EVENTS
 * and UNREGISTER_CLIENT_EVENTS take their 72-byte record itself, not a pointer to it. */
uint32_t VxdDevice_Control(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out,
                           uint32_t out_size, uint32_t thread, uint32_t process);

/* The configuration name of an adapter (128 bytes, zero-padded); 0 when no adapter has the
 * number, else 128. */
uint32_t VxdAdapter_GetKey(uint32_t adapter, uint8_t out[VXD_ADAPTER_KEY_SIZE]);

/* Number of clients registered (for tests and the host's status). */
uint32_t VxdDevice_ClientCount(void);

#ifdef __cplusplus
}
#endif
