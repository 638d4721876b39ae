#ifndef NFX_NTK_NTK_TDI_H
#define NFX_NTK_NTK_TDI_H
/* The transport driver interface: request codes, transport addresses, connection information,
 * the client event handlers and the kernel request parameters, as a transport and the filters
 * above it exchange them.
 *
 * Transport addresses and extended attributes are byte records that come with requests: they are
 * read only through the bounded readers below, never by casting a buffer to a record. Ports and
 * addresses inside them are in network byte order. */

#include <stddef.h>
#include <stdint.h>

#include "drivers/ntk/ntk.h"

#ifdef __cplusplus
extern "C" {
#endif

struct FILE_OBJECT;
struct IRP;
struct DEVICE_OBJECT;

/* Minor functions of internal device control on a transport. */
#define TDI_ASSOCIATE_ADDRESS 0x01
#define TDI_DISASSOCIATE_ADDRESS 0x02
#define TDI_CONNECT 0x03
#define TDI_LISTEN 0x04
#define TDI_ACCEPT 0x05
#define TDI_DISCONNECT 0x06
#define TDI_SEND 0x07
#define TDI_RECEIVE 0x08
#define TDI_SEND_DATAGRAM 0x09
#define TDI_RECEIVE_DATAGRAM 0x0A
#define TDI_SET_EVENT_HANDLER 0x0B
#define TDI_QUERY_INFORMATION 0x0C

/* Kinds of transport file (a file object's FsContext2). */
#define TDI_TRANSPORT_ADDRESS_FILE 1
#define TDI_CONNECTION_FILE 2
#define TDI_CONTROL_CHANNEL_FILE 3

#define TDI_QUERY_ADDRESS_INFO 0x00000003
#define TDI_ADDRESS_TYPE_IP 2
#define TDI_ADDRESS_LENGTH_IP 14

#define TDI_EVENT_CONNECT 0
#define TDI_EVENT_DISCONNECT 1
#define TDI_EVENT_ERROR 2
#define TDI_EVENT_RECEIVE 3
#define TDI_EVENT_RECEIVE_DATAGRAM 4
#define TDI_EVENT_RECEIVE_EXPEDITED 5
#define TDI_EVENT_SEND_POSSIBLE 6
#define TDI_EVENT_CHAINED_RECEIVE 7
#define TDI_EVENT_CHAINED_RECEIVE_DATAGRAM 8

#define IOCTL_TDI_QUERY_DIRECT_SEND_HANDLER 0x00210203u

#define TDI_TRANSPORT_ADDRESS_EA "TransportAddress"
#define TDI_CONNECTION_CONTEXT_EA "ConnectionContext"

/* One IP transport address in its wire form: {u32 count 1; u16 length 14; u16 type 2; u16 port;
 * u32 address; 8 zero bytes}, 22 bytes, port and address in network order. */
#define NTK_TA_IP_ADDRESS_SIZE 22u
void NtkBuildIpTransportAddress(uint32_t address_network, uint16_t port_network,
                                uint8_t out[NTK_TA_IP_ADDRESS_SIZE]);
/* Finds the first IP address of a transport address of `length` bytes: 1 and the address and
 * port (network order) when one lies wholly inside, else 0. Looks at most at 32 entries. */
int NtkFindIpAddress(const void* transport_address, size_t length, uint32_t* address_network,
                     uint16_t* port_network);

/* Extended attributes of a create: chained {u32 next offset; u8 flags; u8 name length; u16 value
 * length; name; NUL; value}. The writer below lays out one entry; the finder walks at most 64
 * entries, each wholly inside `length` bytes, and returns the value of the entry whose name has
 * exactly `name_length` bytes equal to name (NULL when absent or malformed). */
size_t NtkEaSize(size_t name_length, size_t value_length);
size_t NtkBuildEa(const char* name, const void* value, uint16_t value_length, uint8_t* out,
                  size_t out_size);
const uint8_t* NtkFindEa(const void* ea_buffer, size_t length, const char* name,
                         uint8_t name_length, uint16_t* value_length);

typedef struct TDI_CONNECTION_INFORMATION {
    int32_t UserDataLength;
    void* UserData;
    int32_t OptionsLength;
    void* Options;
    int32_t RemoteAddressLength; /* bytes at RemoteAddress */
    void* RemoteAddress;         /* a transport address */
} TDI_CONNECTION_INFORMATION, *PTDI_CONNECTION_INFORMATION;

typedef struct TDI_REQUEST_KERNEL_CONNECT { /* connect, listen, accept, disconnect */
    uint32_t RequestFlags;
    PTDI_CONNECTION_INFORMATION RequestConnectionInformation;
    PTDI_CONNECTION_INFORMATION ReturnConnectionInformation;
} TDI_REQUEST_KERNEL_CONNECT;

typedef struct TDI_REQUEST_KERNEL_ASSOCIATE {
    HANDLE32 AddressHandle;
    struct FILE_OBJECT* AddressObject; /* referenced by the host before the request */
} TDI_REQUEST_KERNEL_ASSOCIATE;

typedef struct TDI_REQUEST_KERNEL_SENDDG { /* send and receive datagram */
    uint32_t SendLength;
    PTDI_CONNECTION_INFORMATION SendDatagramInformation;
} TDI_REQUEST_KERNEL_SENDDG;

typedef struct TDI_REQUEST_KERNEL_SEND { /* send and receive */
    uint32_t Length;
    uint32_t Flags;
} TDI_REQUEST_KERNEL_SEND;

/* Any client event handler, cast to and from its own type by event kind. */
typedef void (*PTDI_EVENT_HANDLER)(void);

typedef struct TDI_REQUEST_KERNEL_SET_EVENT {
    int32_t EventType;
    PTDI_EVENT_HANDLER EventHandler;
    void* EventContext;
} TDI_REQUEST_KERNEL_SET_EVENT;

typedef struct TDI_REQUEST_KERNEL_QUERY_INFORMATION {
    int32_t QueryType;
    PTDI_CONNECTION_INFORMATION RequestConnectionInformation;
} TDI_REQUEST_KERNEL_QUERY_INFORMATION;

/* Client event handlers (the ones the filters hook). */
typedef NTSTATUS (*PTDI_IND_CONNECT)(void* context, int32_t remote_address_length,
                                     void* remote_address, int32_t user_data_length,
                                     void* user_data, int32_t options_length, void* options,
                                     void** connection_context, struct IRP** accept_irp);
typedef NTSTATUS (*PTDI_IND_DISCONNECT)(void* context, void* connection_context,
                                        int32_t disconnect_data_length, void* disconnect_data,
                                        int32_t disconnect_info_length, void* disconnect_info,
                                        uint32_t disconnect_flags);
typedef NTSTATUS (*PTDI_IND_RECEIVE)(void* context, void* connection_context,
                                     uint32_t receive_flags, uint32_t bytes_indicated,
                                     uint32_t bytes_available, uint32_t* bytes_taken, void* tsdu,
                                     struct IRP** io_request_packet);
typedef NTSTATUS (*PTDI_IND_RECEIVE_DATAGRAM)(void* context, int32_t source_address_length,
                                              void* source_address, int32_t options_length,
                                              void* options, uint32_t receive_flags,
                                              uint32_t bytes_indicated, uint32_t bytes_available,
                                              uint32_t* bytes_taken, void* tsdu,
                                              struct IRP** io_request_packet);
typedef NTSTATUS (*PTDI_IND_CHAINED_RECEIVE)(void* context, void* connection_context,
                                             uint32_t receive_flags, uint32_t length,
                                             uint32_t starting_offset, void* tsdu,
                                             void* tsdu_descriptor);
typedef NTSTATUS (*PTDI_IND_CHAINED_RECEIVE_DATAGRAM)(
    void* context, int32_t source_address_length, void* source_address, int32_t options_length,
    void* options, uint32_t receive_datagram_flags, uint32_t receive_datagram_length,
    uint32_t starting_offset, void* tsdu, void* tsdu_descriptor);

/* The direct-send handler a transport hands out on IOCTL_TDI_QUERY_DIRECT_SEND_HANDLER: the
 * request's system buffer holds one pointer to it. */
typedef NTSTATUS (*PTDI_DIRECT_SEND)(struct IRP* irp, void* stack_location);

/* Asks the transport of a file object: TdiMapUserRequest maps nothing here (the host sends
 * internal requests itself) and returns STATUS_NOT_IMPLEMENTED. */
NTSTATUS TdiMapUserRequest(struct DEVICE_OBJECT* device, struct IRP* irp, void* stack_location);

#ifdef __cplusplus
}
#endif

#endif /* NFX_NTK_NTK_TDI_H */
