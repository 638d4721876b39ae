#pragma once
/* The NDIS 3.1 wrapper as the filter engine sees it: packets, buffers and pools, requests, the
 * protocol characteristics a protocol registers, the wrapper's hookable service entries and the
 * loader's export-table registration. The host implements the wrapper, a miniport per adapter
 * (the wire side) and the trapped protocol (the stack side). */

#include <stdint.h>

#include "vxd_shim.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t VxdNdisStatus;
#define VXD_NDIS_STATUS_SUCCESS 0x00000000u
#define VXD_NDIS_STATUS_PENDING 0x00000103u
#define VXD_NDIS_STATUS_NOT_ACCEPTED 0x00010003u
#define VXD_NDIS_STATUS_FAILURE 0xC0000001u
#define VXD_NDIS_STATUS_RESOURCES 0xC000009Au
#define VXD_NDIS_STATUS_INVALID_LENGTH 0xC0010014u

typedef void* VxdNdisHandle;

/* A counted string; a second byte of 0 marks 16-bit little-endian characters. */
typedef struct VxdNdisString {
    uint16_t length; /* bytes */
    const uint8_t* buffer;
} VxdNdisString;

typedef struct VxdNdisBuffer {
    struct VxdNdisBuffer* next;
    uint8_t* data;
    uint32_t length;
    void* pool; /* owned by the wrapper */
} VxdNdisBuffer;

#define VXD_NDIS_PACKET_PRIVATE_BYTES                           \
    48 /* wrapper-reserved area; the engine's 8 bytes sit in it \
        */
#define VXD_NDIS_MEDIA_SPECIFIC_BYTES 36
#define VXD_NDIS_PROTOCOL_RESERVED_MAX 80

typedef struct VxdNdisPacket {
    VxdNdisBuffer* head;
    VxdNdisBuffer* tail;
    uint8_t private_area[VXD_NDIS_PACKET_PRIVATE_BYTES];
    uint8_t media_specific[VXD_NDIS_MEDIA_SPECIFIC_BYTES];
    uint32_t header_size;
    uint32_t protocol_reserved_size; /* as the packet's pool was created */
    uint8_t protocol_reserved[VXD_NDIS_PROTOCOL_RESERVED_MAX];
    void* pool; /* owned by the wrapper */
} VxdNdisPacket;

typedef struct VxdNdisPool VxdNdisPool;

/* Fixed-size pools: allocation fails with RESOURCES once every descriptor is out. */
void VxdNdis_AllocatePacketPool(VxdNdisStatus* status, VxdNdisPool** pool, uint32_t descriptors,
                                uint32_t protocol_reserved_size);
void VxdNdis_FreePacketPool(VxdNdisPool* pool);
void VxdNdis_AllocatePacket(VxdNdisStatus* status, VxdNdisPacket** packet, VxdNdisPool* pool);
void VxdNdis_FreePacket(VxdNdisPacket* packet);
void VxdNdis_AllocateBufferPool(VxdNdisStatus* status, VxdNdisPool** pool, uint32_t descriptors);
void VxdNdis_FreeBufferPool(VxdNdisPool* pool);
void VxdNdis_AllocateBuffer(VxdNdisStatus* status, VxdNdisBuffer** buffer, VxdNdisPool* pool,
                            uint8_t* data, uint32_t length);
void VxdNdis_FreeBuffer(VxdNdisBuffer* buffer);
/* NDIS memory: NULL on failure. */
void* VxdNdis_AllocateMemory(uint32_t size);
void VxdNdis_FreeMemory(void* memory);

/* Request types and the object identifiers the engine records. */
#define VXD_NDIS_REQUEST_QUERY 0u
#define VXD_NDIS_REQUEST_SET 1u
typedef struct VxdNdisRequest {
    uint32_t type;
    uint32_t oid;
    uint8_t* buffer;
    uint32_t length;
    uint32_t bytes_done;
} VxdNdisRequest;

#define VXD_OID_GEN_MAXIMUM_FRAME_SIZE 0x00010106u
#define VXD_OID_GEN_LINK_SPEED 0x00010107u
#define VXD_OID_GEN_CURRENT_PACKET_FILTER 0x0001010Eu
#define VXD_OID_GEN_MAXIMUM_TOTAL_SIZE 0x00010111u
#define VXD_OID_802_3_CURRENT_ADDRESS 0x01010102u
#define VXD_OID_802_3_MULTICAST_LIST 0x01010103u
#define VXD_OID_802_3_MAXIMUM_LIST_SIZE 0x01010104u

/* Media. */
#define VXD_MEDIUM_802_3 0u
#define VXD_MEDIUM_802_5 1u
#define VXD_MEDIUM_FDDI 2u
#define VXD_MEDIUM_WAN 3u

/* Protocol handlers. ctx is the protocol's binding context. */
typedef void (*VxdOpenAdapterCompleteFn)(void* ctx, VxdNdisStatus status, VxdNdisStatus open_error);
typedef void (*VxdSendCompleteFn)(void* ctx, VxdNdisPacket* packet, VxdNdisStatus status);
typedef void (*VxdTransferDataCompleteFn)(void* ctx, VxdNdisPacket* packet, VxdNdisStatus status,
                                          uint32_t bytes_transferred);
typedef void (*VxdRequestCompleteFn)(void* ctx, VxdNdisRequest* request, VxdNdisStatus status);
typedef VxdNdisStatus (*VxdReceiveFn)(void* ctx, void* mac_context, const uint8_t* header,
                                      uint32_t header_size, const uint8_t* lookahead,
                                      uint32_t lookahead_size, uint32_t packet_size);
typedef void (*VxdReceiveCompleteFn)(void* ctx);
typedef int (*VxdReceivePacketFn)(void* ctx, VxdNdisPacket* packet);
typedef void (*VxdBindAdapterFn)(VxdNdisStatus* status, void* bind_context,
                                 const VxdNdisString* adapter_name, void* system_specific);
typedef void (*VxdUnbindAdapterFn)(VxdNdisStatus* status, void* ctx, void* unbind_context);

/* What a protocol registers. major_version 3 is the NDIS 3.10 layout; 4 and 5 add the packet
 * receive handler. The wrapper copies the handlers at registration. */
typedef struct VxdProtocolCharacteristics {
    uint8_t major_version;
    uint8_t minor_version;
    VxdNdisString name;
    VxdOpenAdapterCompleteFn open_adapter_complete;
    VxdSendCompleteFn send_complete;
    VxdTransferDataCompleteFn transfer_data_complete;
    VxdRequestCompleteFn request_complete;
    VxdReceiveFn receive;
    VxdReceiveCompleteFn receive_complete;
    VxdBindAdapterFn bind_adapter;
    VxdUnbindAdapterFn unbind_adapter;
    VxdReceivePacketFn receive_packet; /* NDIS 4/5 only; NULL otherwise */
} VxdProtocolCharacteristics;

/* Hookable wrapper services, by their VxD service numbers. */
#define VXD_NDIS_SVC_REGISTER_PROTOCOL 0x29u
#define VXD_NDIS_SVC_DEREGISTER_PROTOCOL 0x2Au
#define VXD_NDIS_SVC_OPEN_ADAPTER 0x2Bu
#define VXD_NDIS_SVC_SEND 0x2Du
#define VXD_NDIS_SVC_TRANSFER_DATA 0x2Eu
#define VXD_NDIS_SVC_REQUEST 0x30u
#define VXD_NDIS_SVC_REGISTER_MAC 0x33u

typedef void (*VxdNdisRegisterProtocolFn)(VxdNdisStatus* status, VxdNdisHandle* protocol_handle,
                                          VxdProtocolCharacteristics* characteristics);
typedef void (*VxdNdisDeregisterProtocolFn)(VxdNdisStatus* status, VxdNdisHandle protocol_handle);
typedef void (*VxdNdisOpenAdapterFn)(VxdNdisStatus* status, VxdNdisStatus* open_error,
                                     VxdNdisHandle* binding_handle, uint32_t* selected_medium,
                                     const uint32_t* medium_array, uint32_t medium_count,
                                     VxdNdisHandle protocol_handle, void* protocol_binding_context,
                                     const VxdNdisString* adapter_name);
typedef void (*VxdNdisSendFn)(VxdNdisStatus* status, VxdNdisHandle binding, VxdNdisPacket* packet);
typedef void (*VxdNdisSendPacketsFn)(VxdNdisHandle binding, VxdNdisPacket** packets,
                                     uint32_t count);
typedef void (*VxdNdisTransferDataFn)(VxdNdisStatus* status, VxdNdisHandle binding,
                                      void* mac_context, uint32_t offset, uint32_t bytes,
                                      VxdNdisPacket* packet, uint32_t* bytes_transferred);
typedef void (*VxdNdisRequestFn)(VxdNdisStatus* status, VxdNdisHandle binding,
                                 VxdNdisRequest* request);
typedef void (*VxdNdisRegisterMacFn)(VxdNdisStatus* status);

/* Hook_Device_Service on the wrapper: the hook replaces the entry and the previous entry is
 * stored for the hook to call. Returns 0 on success. Unhook restores the previous entry. */
int VxdVmm_HookNdisService(uint32_t service, VxdProc hook, VxdProc* previous);
int VxdVmm_UnhookNdisService(uint32_t service, VxdProc hook);

/* The loader's export tables (PELDR_AddExportTable). The hook sees every table before it is
 * registered and may replace entries. */
typedef struct VxdExportEntry {
    const char* name;
    VxdProc address;
} VxdExportEntry;
typedef struct VxdExportTable {
    const char* module;
    uint32_t count;
    VxdExportEntry* entries;
} VxdExportTable;
typedef void (*VxdAddExportTableFn)(VxdExportTable* table);
int VxdVmm_HookAddExportTable(VxdAddExportTableFn hook, VxdAddExportTableFn* previous);
int VxdVmm_UnhookAddExportTable(VxdAddExportTableFn hook);

#ifdef __cplusplus
}
#endif
