#ifndef NFX_TDI_INTERNAL_H
#define NFX_TDI_INTERNAL_H
/* The TDI filter driver's records and routines shared between its files. */

#include <stdint.h>

#include "drivers/ntk/ntk.h"
#include "drivers/ntk/ntk_io.h"
#include "drivers/tdi/tdi.h"
#include "protocol/appcontrol/app_messages.h"

#define TDI_IP_FILTER_SIGNATURE 0xFDECBA11u
#define TDI_TCP_FILTER_SIGNATURE 0xFDECBA12u
#define TDI_UDP_FILTER_SIGNATURE 0xFDECBA13u
#define TDI_RAWIP_FILTER_SIGNATURE 0xFDECBA14u
#define TDI_CONTROL_SIGNATURE 0xFDECBA16u

#define NFX_NOTIFICATION_KINDS 0x161E06u
#define NFX_EVT_MASK_ANY_REMOTE 0x40000000u
#define NFX_RESULT_DENY 19u
#define NFX_RESULT_FAULT 5u

/* ---- devices */
typedef struct TDIH_DeviceExtension {
    uint32_t signature;
    uint32_t size; /* 80 on the system the driver was written for */
    PDEVICE_OBJECT self;
    uint32_t flags; /* bit 0: attached */
    PDEVICE_OBJECT target;
    PFILE_OBJECT target_file;
    PDEVICE_OBJECT lower;
} TDIH_DeviceExtension;

extern PDEVICE_OBJECT gpW32FilterDeviceObject;
extern PTDI_DIRECT_SEND gTCPSendData;
extern uint32_t ProcessNameOffset;

uint32_t NfxGetProtocolInfo(const TDIH_DeviceExtension* extension);
void KS_InitProcessNameOffset(void);
/* The current process's image name (16 bytes, terminated), or an empty name above PASSIVE_LEVEL
 * or without the offset. */
void KS_GetCurrentProcessName(char name[16]);
NTSTATUS TDIH_DefaultCompletion(PDEVICE_OBJECT device, PIRP irp, void* context);
/* Passes a request down the filter's stack with a completion routine (NULL: the default). */
NTSTATUS TDIH_PassDown(TDIH_DeviceExtension* extension, PIRP irp, PIO_COMPLETION_ROUTINE routine,
                       void* context);
/* Completes a request here with status and information 0; returns the status. */
NTSTATUS TDIH_Refuse(PIRP irp, NTSTATUS status);

/* ---- address objects and socket contexts */
typedef struct ListEntry {
    struct ListEntry* next;
    struct ListEntry* prev;
} ListEntry;

typedef struct AddrObj {
    ListEntry links;
    TDIH_DeviceExtension* extension;
    PFILE_OBJECT file; /* set with NfxSetAddressFile */
    uint32_t file_id;  /* the file's object id: events read this, never the file, which the
                        * client may close while an event is being posted */
    uint32_t protocol;
    uint32_t pid;
    uint32_t user; /* the user pid runs as (NtkGetCurrentProcessUser) */
    char name[16];
    uint8_t closed;
    uint8_t listening;
    PTDI_IND_CONNECT connect_handler;
    void* connect_context;
    PTDI_IND_DISCONNECT disconnect_handler;
    void* disconnect_context;
    PTDI_IND_RECEIVE receive_handler;
    void* receive_context;
    PTDI_IND_CHAINED_RECEIVE chained_receive_handler;
    void* chained_receive_context;
    PTDI_IND_RECEIVE_DATAGRAM receive_datagram_handler;
    void* receive_datagram_context;
    PTDI_IND_CHAINED_RECEIVE_DATAGRAM chained_receive_datagram_handler;
    void* chained_receive_datagram_context;
    /* fields above are zeroed on reuse */
    KMUTEX mutex;
    uint32_t id; /* identity in events, never 0 */
} AddrObj;

typedef struct SocketContext {
    ListEntry links;
    TDIH_DeviceExtension* extension;
    PFILE_OBJECT connection_file; /* set with NfxSetConnectionFile */
    uint32_t connection_file_id;  /* its object id, read by events in place of the file */
    AddrObj* address;
    void* connection_context;
    uint8_t closed;
    uint8_t accepted;
    uint32_t pending; /* deferred events not yet posted; changed atomically */
    uint32_t pid;
    uint32_t user; /* the user pid runs as */
    char name[16];
    uint32_t protocol;
    uint32_t local_address;
    uint16_t local_port;
    uint32_t remote_address;
    uint16_t remote_port;
    uint32_t last_flags;
    uint32_t stores; /* end points stored by reports, under the mutex */
    uint8_t sendto_reported;
    uint8_t recvfrom_reported;
    uint8_t stream_reported;
    /* Its deferred events that no thread has started yet, oldest first (queue.c; the deferred
     * lock). */
    struct DeferredEvent* deferred;
    /* fields above are zeroed on reuse (NfxRecycle) */
    KMUTEX mutex;
    KEVENT idle; /* notification event: set while no deferred event is pending */
    uint32_t id; /* identity in events, never 0 */
} SocketContext;

void NfxInitLists(void);
AddrObj* TDIH_GetAddrObjFromFileObject(PFILE_OBJECT file);
AddrObj* TDIH_GetAddrObjFromFileObjectEx(TDIH_DeviceExtension* extension, PFILE_OBJECT file);
SocketContext* GetSocketContextFromConnectionObject(TDIH_DeviceExtension* extension,
                                                    PFILE_OBJECT file);
SocketContext* GetSocketContextFromConnectionContext(void* connection_context);
SocketContext* GetSocketContextFromAddressObject(TDIH_DeviceExtension* extension, AddrObj* address);
SocketContext* AllocateSocketContext(void);
void FreeSocketContext(SocketContext* socket);
void LinkOpenSocket(SocketContext* socket);
void UnlinkOpenSocket(SocketContext* socket);
AddrObj* AllocateAddrObj(void);
void LinkOpenAddrObj(AddrObj* address);
void FreeAddrObj(AddrObj* address);
void NfxRecycle(SocketContext* socket);
void NfxSetConnectionFile(SocketContext* socket, PFILE_OBJECT file);
void NfxSetAddressFile(AddrObj* address, PFILE_OBJECT file);
void NfxWaitIdle(SocketContext* socket);
/* Posts, in the calling thread (PASSIVE_LEVEL), the socket's deferred events that no worker has
 * started, in their order; stops at the first a worker has. */
void NfxRunDeferred(SocketContext* socket);
void NfxClose(SocketContext* socket);
void NfxCloseConnection(SocketContext* socket);
void NfxMuteAll(SocketContext* socket);
void NfxCleanup(AddrObj* address);
void NfxResyncSockets(void);
void FreeProcessSocketContexts(uint32_t pid);
void FreeProcessAddressObjects(uint32_t pid);
/* Queries the transport for a socket's local end point (PASSIVE_LEVEL only); 1 when found. */
int GetLocalConnectionEndPoint(SocketContext* socket, uint32_t* address, uint16_t* port);
int GetLocalTransportAddress(SocketContext* socket, uint32_t* address, uint16_t* port);

/* Reporting routines: the result of SignalEvent (0 allow, 19 deny). */
uint32_t NfxReport(SocketContext* socket, uint32_t flags, uint32_t local_address,
                   uint16_t local_port, uint32_t remote_address, uint16_t remote_port);
uint32_t NfxCloseAddress(SocketContext* socket);

/* ---- the event queue */
#define NFX_TDI_RING_USERS 128u
typedef struct RingUser {
    uint32_t user;
    uint32_t queued;  /* its events in the ring */
    uint32_t waiting; /* its held events waiting for a slot */
} RingUser;

typedef struct QueueControl {
    uint8_t enabled;
    uint8_t connected;
    uint32_t owner;
    uint32_t init_counter;
    uint32_t pre_timeout;
    uint32_t post_timeout;
    uint32_t options;
    KSPIN_LOCK ring_lock;
    KSPIN_LOCK deferred_lock; /* each socket's list of deferred events not yet started */
    KEVENT* unload_event;
    HANDLE32 notification_handle;
    KEVENT* notification_event;
    KSPIN_LOCK app_list_lock;
    uint32_t sequence;
    uint32_t dropped; /* events a full ring dropped while a service was connected */
    /* Held events waiting for a free slot (ring lock); each is woken when one may have come free
     * (the service took an event or closed the queue) through its own event (queue.c). */
    uint32_t slot_waiters;
    /* The users with events in the ring or held events waiting for a slot (ring lock): the ring's
     * slots are shared between them (queue.c). */
    RingUser ring_users[NFX_TDI_RING_USERS];
    uint32_t ring_user_count;
} QueueControl;

typedef struct EventQueue {
    uint32_t mask;
    uint32_t read_index;
    uint32_t write_index;
    EventRecord slots[NFX_TDI_RING_SLOTS];
    KEVENT* slot_objects[NFX_TDI_RING_SLOTS][2]; /* SYNC, BLOCK: references of the slot */
    uint32_t slot_users[NFX_TDI_RING_SLOTS];     /* the user each queued event counts for */
    uint8_t slot_counted[NFX_TDI_RING_SLOTS];    /* whether it is counted in that user's share */
} EventQueue;

extern QueueControl* pGlobals;
extern EventQueue* pMQ;

NTSTATUS NfxAllocateResources(void);
void NfxFreeResources(void);
void NfxCreateNotifyEvent(void);
uint32_t SignalEvent(SocketContext* socket, uint32_t local_address, uint16_t local_port,
                     uint32_t flags, uint32_t remote_address, uint16_t remote_port,
                     const char* text);
uint32_t NfxBlockOnEvent(uint32_t option_bit);
uint32_t IsAppInList(const char* name, int take_lock);
/* Closes the queue as message 2 does (owner exit). */
uint32_t DeinitEventQueue(void* message_buffer);

/* ---- kernel sockets */
typedef struct KS_ADDRESS {
    NTSTATUS status;
    int32_t references;
    HANDLE32 handle;
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    PIRP irp;
} KS_ADDRESS;
NTSTATUS KS_OpenTransportAddress(const char* device_name, uint32_t address_network,
                                 uint16_t port_network, KS_ADDRESS* out);
void KS_CloseTransportAddress(KS_ADDRESS* address);
NTSTATUS KS_QueryAddressInfo(PFILE_OBJECT file, uint8_t* buffer, uint32_t* length);
NTSTATUS KS_MakeSimpleTdiRequest(PDEVICE_OBJECT device, PIRP irp);
uint16_t KS_htons(uint16_t value);
uint32_t KS_htonl(uint32_t value);
uint16_t KS_ntohs(uint16_t value);
uint32_t KS_ntohl(uint32_t value);

/* ---- request handlers */
NTSTATUS TDIH_TdiOpenAddress(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp);
NTSTATUS TDIH_TdiOpenConnection(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp,
                                void* connection_context);
NTSTATUS TDIH_TdiCloseAddress(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp);
NTSTATUS TDIH_TdiCloseConnection(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp);
NTSTATUS TDIH_TdiAssociateAddress(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp);
NTSTATUS TDIH_TdiDisAssociateAddress(TDIH_DeviceExtension* extension, PIRP irp,
                                     PIO_STACK_LOCATION sp);
NTSTATUS TDIH_TdiConnect(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp);
NTSTATUS TDIH_TdiListen(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp);
NTSTATUS TDIH_TdiAccept(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp);
NTSTATUS TDIH_TdiDisconnect(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp);
NTSTATUS TDIH_TdiSend(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp);
NTSTATUS TDIH_TdiReceive(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp);
NTSTATUS TDIH_TdiSendDatagram(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp);
NTSTATUS TDIH_TdiReceiveDatagram(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp);
NTSTATUS TDIH_TdiSetEvent(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp);
NTSTATUS NfxTCPSendData(PIRP irp, void* stack_location);
void NfxCreateProcessNotifyProc(uint32_t parent_id, uint32_t process_id, int create);

#endif
