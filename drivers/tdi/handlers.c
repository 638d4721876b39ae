/* Handlers of the transport requests: opens and closes, association, connection requests,
 * datagrams, event handlers and the client handlers hooked by them. */
#include <string.h>

#include "drivers/tdi/internal/tdi_internal.h"

#define NFX_HANDLER_TAG 0x4B4F4F48u /* "HOOK" */

static NTSTATUS Finish(PIRP irp) {
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

static PFILE_OBJECT RequestFile(PIRP irp) {
    return irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->FileObject
                                                   : NULL;
}

static SocketContext* SocketOfRequest(PIRP irp) {
    PFILE_OBJECT file = RequestFile(irp);
    return file != NULL ? GetSocketContextFromConnectionObject(NULL, file) : NULL;
}

/* The end points and protocol a socket has stored. The reporting path stores them under the
 * socket's mutex, from the request's thread or from the work item of a deferred event, so they
 * are read under it too (polled at DISPATCH_LEVEL, as the reporting path does). */
typedef struct StoredSocket {
    uint32_t local_address, remote_address, protocol;
    uint16_t local_port, remote_port;
} StoredSocket;

static StoredSocket ReadStored(SocketContext* socket) {
    const LARGE_INTEGER_TIMEOUT poll = 0;
    const int locked =
        KeWaitForSingleObject(&socket->mutex,
                              KeGetCurrentIrql() >= DISPATCH_LEVEL ? &poll : NULL) == STATUS_WAIT_0;
    const StoredSocket stored = {socket->local_address, socket->remote_address, socket->protocol,
                                 socket->local_port, socket->remote_port};
    if (locked) KeReleaseMutex(&socket->mutex);
    return stored;
}

/* Local end point of a stream event: the socket's, asked from the connection when 0. */
static void StreamLocal(SocketContext* socket, uint32_t* address, uint16_t* port) {
    const StoredSocket stored = ReadStored(socket);
    *address = stored.local_address;
    *port = stored.local_port;
    if (*address == 0 || *port == 0) (void)GetLocalConnectionEndPoint(socket, address, port);
}

/* Local end point of a datagram event: the socket's, asked from the address when 0 (or the port
 * is 0 on TCP or UDP). */
static void DatagramLocal(SocketContext* socket, uint32_t* address, uint16_t* port) {
    const StoredSocket stored = ReadStored(socket);
    *address = stored.local_address;
    *port = stored.local_port;
    const int ported = stored.protocol == 6 || stored.protocol == 17;
    if (*address == 0 || (*port == 0 && ported)) {
        (void)GetLocalTransportAddress(socket, address, port);
    }
}

/* The remote end point a request names, else the socket's. */
static void RequestRemote(SocketContext* socket, const TDI_CONNECTION_INFORMATION* information,
                          uint32_t* address, uint16_t* port) {
    uint32_t found_address;
    uint16_t found_port;
    const StoredSocket stored = ReadStored(socket);
    *address = stored.remote_address;
    *port = stored.remote_port;
    if (information != NULL && information->RemoteAddressLength > 0 &&
        NtkFindIpAddress(information->RemoteAddress, (size_t)information->RemoteAddressLength,
                         &found_address, &found_port)) {
        *address = KS_ntohl(found_address);
        *port = KS_ntohs(found_port);
    }
}

static uint32_t NfxConnect(SocketContext* socket, uint32_t flags,
                           const TDI_CONNECTION_INFORMATION* information) {
    uint32_t local_address, remote_address;
    uint16_t local_port, remote_port;
    StreamLocal(socket, &local_address, &local_port);
    RequestRemote(socket, information, &remote_address, &remote_port);
    return NfxReport(socket, flags, local_address, local_port, remote_address, remote_port);
}

static uint32_t NfxStored(SocketContext* socket, uint32_t flags) {
    const StoredSocket stored = ReadStored(socket);
    return NfxReport(socket, flags, stored.local_address, stored.local_port, stored.remote_address,
                     stored.remote_port);
}

/* Stream send and receive: nothing once the socket's stream was reported. */
static uint32_t NfxStream(SocketContext* socket, uint32_t flags) {
    if (socket->stream_reported) return 255;
    uint32_t local_address;
    uint16_t local_port;
    StreamLocal(socket, &local_address, &local_port);
    const StoredSocket stored = ReadStored(socket);
    return NfxReport(socket, flags, local_address, local_port, stored.remote_address,
                     stored.remote_port);
}

static uint32_t NfxDatagram(SocketContext* socket, uint32_t flags,
                            const TDI_CONNECTION_INFORMATION* information) {
    uint32_t local_address, remote_address;
    uint16_t local_port, remote_port;
    DatagramLocal(socket, &local_address, &local_port);
    RequestRemote(socket, information, &remote_address, &remote_port);
    return NfxReport(socket, flags, local_address, local_port, remote_address, remote_port);
}

/* ---- opens and closes */

static uint32_t RawProtocol(const PFILE_OBJECT file) {
    const char* name = file->FileName;
    if (*name == '\\') name++;
    if (*name == '\0') return 255;
    uint32_t value = 0;
    for (; *name != '\0'; name++) {
        if (*name < '0' || *name > '9' || value > 25) return 255;
        value = value * 10u + (uint32_t)(*name - '0');
    }
    return value > 255 ? 255 : value;
}

static NTSTATUS TDIH_TdiOpenAddressComplete(PDEVICE_OBJECT device, PIRP irp, void* context) {
    (void)device;
    TDIH_DeviceExtension* extension = context;
    PFILE_OBJECT file = RequestFile(irp);
    if (NT_SUCCESS(irp->IoStatus.Status) && file != NULL) {
        AddrObj* address = TDIH_GetAddrObjFromFileObject(file);
        if (address == NULL) address = TDIH_GetAddrObjFromFileObjectEx(extension, file);
        if (address != NULL) {
            address->extension = extension;
            address->protocol = extension->signature == TDI_RAWIP_FILTER_SIGNATURE
                                    ? RawProtocol(file)
                                    : NfxGetProtocolInfo(extension);
            address->closed = 0;
            if (address->protocol != 6) {
                SocketContext* socket = GetSocketContextFromAddressObject(extension, address);
                if (socket != NULL) {
                    socket->protocol = address->protocol;
                    (void)NfxReport(socket, EVT_SOCKET_BIND, 0, 0, 0, 0);
                }
            }
        }
    }
    return Finish(irp);
}

NTSTATUS TDIH_TdiOpenAddress(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp) {
    AddrObj* address = TDIH_GetAddrObjFromFileObject(sp->FileObject);
    if (address != NULL) {
        address->pid = PsGetCurrentProcessId();
        address->user = NtkGetCurrentProcessUser();
        KS_GetCurrentProcessName(address->name);
    } else if ((address = AllocateAddrObj()) != NULL) {
        (void)KeWaitForSingleObject(&address->mutex, NULL);
        address->pid = PsGetCurrentProcessId();
        address->user = NtkGetCurrentProcessUser();
        KS_GetCurrentProcessName(address->name);
        NfxSetAddressFile(address, sp->FileObject);
        address->extension = extension;
        KeReleaseMutex(&address->mutex);
        LinkOpenAddrObj(address);
    }
    return TDIH_PassDown(extension, irp, TDIH_TdiOpenAddressComplete, extension);
}

static NTSTATUS TDIH_TdiCloseAddressComplete(PDEVICE_OBJECT device, PIRP irp, void* context) {
    (void)device;
    AddrObj* address = context;
    if (address != NULL) FreeAddrObj(address);
    return Finish(irp);
}

NTSTATUS TDIH_TdiCloseAddress(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp) {
    AddrObj* address = TDIH_GetAddrObjFromFileObject(sp->FileObject);
    if (address != NULL) {
        (void)KeWaitForSingleObject(&address->mutex, NULL);
        address->closed = 1;
        KeReleaseMutex(&address->mutex);
        if (address->protocol != 6) {
            SocketContext* socket = GetSocketContextFromAddressObject(NULL, address);
            if (socket != NULL) {
                NfxWaitIdle(socket);
                (void)KeWaitForSingleObject(&address->mutex, NULL);
                socket->closed = 1;
                KeReleaseMutex(&address->mutex);
                NfxClose(socket);
                socket->address = NULL;
            }
        }
    }
    return TDIH_PassDown(extension, irp, TDIH_TdiCloseAddressComplete, address);
}

static NTSTATUS TDIH_TdiOpenConnectionComplete(PDEVICE_OBJECT device, PIRP irp, void* context) {
    (void)device;
    SocketContext* socket = context;
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        LinkOpenSocket(socket);
    } else {
        FreeSocketContext(socket);
    }
    return Finish(irp);
}

NTSTATUS TDIH_TdiOpenConnection(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp,
                                void* connection_context) {
    SocketContext* socket = GetSocketContextFromConnectionObject(NULL, sp->FileObject);
    if (socket != NULL) {
        (void)NfxCloseAddress(socket);
        NfxWaitIdle(socket);
        UnlinkOpenSocket(socket);
        NfxRecycle(socket);
    } else {
        socket = AllocateSocketContext();
    }
    if (socket == NULL) return TDIH_PassDown(extension, irp, NULL, NULL);
    socket->extension = extension;
    NfxSetConnectionFile(socket, sp->FileObject);
    socket->connection_context = connection_context;
    socket->pid = PsGetCurrentProcessId();
    socket->user = NtkGetCurrentProcessUser();
    return TDIH_PassDown(extension, irp, TDIH_TdiOpenConnectionComplete, socket);
}

static NTSTATUS TDIH_TdiCloseConnectionComplete(PDEVICE_OBJECT device, PIRP irp, void* context) {
    (void)device;
    SocketContext* socket = context;
    if (socket != NULL) NfxClose(socket);
    return Finish(irp);
}

NTSTATUS TDIH_TdiCloseConnection(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp) {
    SocketContext* socket = GetSocketContextFromConnectionObject(NULL, sp->FileObject);
    if (socket != NULL) {
        NfxWaitIdle(socket);
        (void)KeWaitForSingleObject(&socket->mutex, NULL);
        KeReleaseMutex(&socket->mutex);
        /* Marked closed by NfxClose in the completion, which reports CLOSE_SOCKET once. */
    }
    return TDIH_PassDown(extension, irp, TDIH_TdiCloseConnectionComplete, socket);
}

/* ---- association */

static uint32_t BindFlags(const SocketContext* socket) {
    return socket->address != NULL && socket->address->listening ? EVT_LISTEN : EVT_SOCKET_BIND;
}

static uint32_t NfxAssociateAddress(SocketContext* socket, uint32_t flags) {
    uint32_t local_address = socket->local_address;
    uint16_t local_port = socket->local_port;
    (void)GetLocalTransportAddress(socket, &local_address, &local_port);
    return NfxReport(socket, flags, local_address, local_port, socket->remote_address,
                     socket->remote_port);
}

static NTSTATUS TDIH_TdiAssociateAddressComplete(PDEVICE_OBJECT device, PIRP irp, void* context) {
    (void)device;
    AddrObj* address = context;
    SocketContext* socket = SocketOfRequest(irp);
    if (socket != NULL && NT_SUCCESS(irp->IoStatus.Status) && address != NULL) {
        socket->address = address;
        (void)NfxAssociateAddress(socket, BindFlags(socket));
    }
    return Finish(irp);
}

NTSTATUS TDIH_TdiAssociateAddress(TDIH_DeviceExtension* extension, PIRP irp,
                                  PIO_STACK_LOCATION sp) {
    SocketContext* socket = GetSocketContextFromConnectionObject(NULL, sp->FileObject);
    PFILE_OBJECT address_file = sp->Parameters.Associate.AddressObject;
    AddrObj* address =
        address_file != NULL ? TDIH_GetAddrObjFromFileObjectEx(extension, address_file) : NULL;
    if (socket != NULL && address != NULL) {
        NfxCleanup(address);
        socket->address = address;
        address->pid = socket->pid;
        address->user = socket->user;
        const uint32_t result =
            NfxAssociateAddress(socket, BindFlags(socket) | NFX_EVT_PRE_OPERATION);
        if (result == NFX_RESULT_DENY && NfxBlockOnEvent(0x20)) {
            return TDIH_Refuse(irp, STATUS_ACCESS_DENIED);
        }
    }
    return TDIH_PassDown(extension, irp, TDIH_TdiAssociateAddressComplete, address);
}

static NTSTATUS TDIH_TdiDisAssociateAddressComplete(PDEVICE_OBJECT device, PIRP irp,
                                                    void* context) {
    (void)device;
    (void)context;
    SocketContext* socket = SocketOfRequest(irp);
    if (socket != NULL) {
        if (socket->address != NULL) socket->protocol = socket->address->protocol;
        socket->address = NULL;
    }
    return Finish(irp);
}

NTSTATUS TDIH_TdiDisAssociateAddress(TDIH_DeviceExtension* extension, PIRP irp,
                                     PIO_STACK_LOCATION sp) {
    (void)sp;
    return TDIH_PassDown(extension, irp, TDIH_TdiDisAssociateAddressComplete, extension);
}

/* ---- connection requests */

static NTSTATUS TDIH_TdiConnectComplete(PDEVICE_OBJECT device, PIRP irp, void* context) {
    (void)device;
    (void)context;
    SocketContext* socket = SocketOfRequest(irp);
    if (socket != NULL) (void)NfxStored(socket, EVT_CONNECT);
    return Finish(irp);
}

NTSTATUS TDIH_TdiConnect(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp) {
    SocketContext* socket = GetSocketContextFromConnectionObject(NULL, sp->FileObject);
    if (socket != NULL &&
        NfxConnect(socket, EVT_CONNECT | NFX_EVT_PRE_OPERATION,
                   sp->Parameters.Connect.RequestConnectionInformation) == NFX_RESULT_DENY &&
        NfxBlockOnEvent(0x40)) {
        return TDIH_Refuse(irp, STATUS_CONNECTION_REFUSED);
    }
    return TDIH_PassDown(extension, irp, TDIH_TdiConnectComplete, extension);
}

static NTSTATUS ListenComplete(PDEVICE_OBJECT device, PIRP irp, void* context) {
    (void)device;
    SocketContext* socket = SocketOfRequest(irp);
    if (socket != NULL) (void)NfxStored(socket, (uint32_t)(uintptr_t)context);
    return Finish(irp);
}

NTSTATUS TDIH_TdiListen(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp) {
    SocketContext* socket = GetSocketContextFromConnectionObject(NULL, sp->FileObject);
    if (socket != NULL) {
        uint32_t local_address = socket->local_address;
        uint16_t local_port = socket->local_port;
        (void)GetLocalTransportAddress(socket, &local_address, &local_port);
        if (NfxReport(socket, EVT_LISTEN | NFX_EVT_PRE_OPERATION, local_address, local_port,
                      socket->remote_address, socket->remote_port) == NFX_RESULT_DENY &&
            NfxBlockOnEvent(0x40)) {
            return TDIH_Refuse(irp, STATUS_ACCESS_DENIED);
        }
    }
    return TDIH_PassDown(extension, irp, ListenComplete, (void*)(uintptr_t)EVT_LISTEN);
}

NTSTATUS TDIH_TdiAccept(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp) {
    SocketContext* socket = GetSocketContextFromConnectionObject(NULL, sp->FileObject);
    if (socket != NULL &&
        NfxConnect(socket, EVT_ACCEPT | NFX_EVT_PRE_OPERATION,
                   sp->Parameters.Connect.RequestConnectionInformation) == NFX_RESULT_DENY) {
        return TDIH_Refuse(irp, STATUS_ACCESS_DENIED);
    }
    return TDIH_PassDown(extension, irp, ListenComplete, (void*)(uintptr_t)EVT_ACCEPT);
}

/* A socket returns to listening when its address listens and it was not accepted; else it is
 * closed. */
static void ReturnToListening(SocketContext* socket) {
    if (socket->accepted || socket->address == NULL || !socket->address->listening) {
        NfxClose(socket);
        return;
    }
    NfxCloseConnection(socket);
    (void)NfxStored(socket, EVT_LISTEN);
}

static NTSTATUS TDIH_TdiDisconnectComplete(PDEVICE_OBJECT device, PIRP irp, void* context) {
    (void)device;
    (void)context;
    SocketContext* socket = SocketOfRequest(irp);
    if (socket != NULL) ReturnToListening(socket);
    return Finish(irp);
}

NTSTATUS TDIH_TdiDisconnect(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp) {
    (void)sp;
    return TDIH_PassDown(extension, irp, TDIH_TdiDisconnectComplete, extension);
}

static NTSTATUS StreamComplete(PDEVICE_OBJECT device, PIRP irp, void* context) {
    (void)device;
    SocketContext* socket = SocketOfRequest(irp);
    if (socket != NULL) (void)NfxStream(socket, (uint32_t)(uintptr_t)context);
    return Finish(irp);
}

static NTSTATUS StreamRequest(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp,
                              uint32_t kind) {
    SocketContext* socket = GetSocketContextFromConnectionObject(NULL, sp->FileObject);
    if (socket != NULL && NfxStream(socket, kind | NFX_EVT_PRE_OPERATION) == NFX_RESULT_DENY) {
        return TDIH_Refuse(irp, STATUS_ACCESS_DENIED);
    }
    return TDIH_PassDown(extension, irp, StreamComplete, (void*)(uintptr_t)kind);
}

NTSTATUS TDIH_TdiSend(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp) {
    return StreamRequest(extension, irp, sp, EVT_SEND);
}

NTSTATUS TDIH_TdiReceive(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp) {
    return StreamRequest(extension, irp, sp, EVT_RECV);
}

/* ---- datagrams */

static NTSTATUS DatagramComplete(PDEVICE_OBJECT device, PIRP irp, void* context) {
    (void)device;
    PFILE_OBJECT file = RequestFile(irp);
    AddrObj* address = file != NULL ? TDIH_GetAddrObjFromFileObject(file) : NULL;
    SocketContext* socket =
        address != NULL ? GetSocketContextFromAddressObject(NULL, address) : NULL;
    if (socket != NULL) (void)NfxStored(socket, (uint32_t)(uintptr_t)context);
    return Finish(irp);
}

static NTSTATUS DatagramRequest(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp,
                                uint32_t kind, uint32_t option_bit) {
    AddrObj* address = TDIH_GetAddrObjFromFileObjectEx(extension, sp->FileObject);
    SocketContext* socket =
        address != NULL ? GetSocketContextFromAddressObject(extension, address) : NULL;
    if (socket != NULL &&
        NfxDatagram(socket, kind | NFX_EVT_PRE_OPERATION,
                    sp->Parameters.Datagram.SendDatagramInformation) == NFX_RESULT_DENY &&
        NfxBlockOnEvent(option_bit)) {
        return TDIH_Refuse(irp, STATUS_ACCESS_DENIED);
    }
    return TDIH_PassDown(extension, irp, DatagramComplete, (void*)(uintptr_t)kind);
}

NTSTATUS TDIH_TdiSendDatagram(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp) {
    return DatagramRequest(extension, irp, sp, EVT_SENDTO, 0x80);
}

NTSTATUS TDIH_TdiReceiveDatagram(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp) {
    return DatagramRequest(extension, irp, sp, EVT_RECVFROM, 0x100);
}

/* ---- client event handlers */

static void RemoteOf(int32_t length, void* transport_address, uint32_t* address, uint16_t* port) {
    uint32_t found_address = 0;
    uint16_t found_port = 0;
    *address = 0;
    *port = 0;
    if (length > 0 &&
        NtkFindIpAddress(transport_address, (size_t)length, &found_address, &found_port)) {
        *address = KS_ntohl(found_address);
        *port = KS_ntohs(found_port);
    }
}

typedef struct AcceptHook {
    PIO_COMPLETION_ROUTINE routine;
    void* context;
    uint8_t control;
    SocketContext* socket;
} AcceptHook;

static NTSTATUS TDIH_TdiAcceptCompleteEx(PDEVICE_OBJECT device, PIRP irp, void* context) {
    AcceptHook* hook = context;
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        (void)NfxStored(hook->socket, EVT_CONNECT);
    } else {
        NfxClose(hook->socket);
    }
    PIO_STACK_LOCATION location = irp->CurrentLocation <= irp->StackCount
                                      ? IoGetCurrentIrpStackLocation(irp) - 1
                                      : irp->CurrentStackLocation - 1;
    location->CompletionRoutine = hook->routine;
    location->Context = hook->context;
    location->Control = hook->control;
    const uint8_t wanted = irp->Cancel                        ? SL_INVOKE_ON_CANCEL
                           : NT_SUCCESS(irp->IoStatus.Status) ? SL_INVOKE_ON_SUCCESS
                                                              : SL_INVOKE_ON_ERROR;
    NTSTATUS status = STATUS_SUCCESS;
    if (hook->routine != NULL && (hook->control & wanted) != 0) {
        status = hook->routine(device, irp, hook->context);
    }
    ExFreePool(hook);
    return status;
}

static NTSTATUS TDIH_TdiConnectEventHandler(void* context, int32_t remote_length, void* remote,
                                            int32_t user_data_length, void* user_data,
                                            int32_t options_length, void* options,
                                            void** connection_context, PIRP* accept_irp) {
    AddrObj* address = context;
    if (address == NULL || address->connect_handler == NULL) return STATUS_DATA_NOT_ACCEPTED;
    uint32_t remote_address, remote_port32;
    uint16_t remote_port;
    RemoteOf(remote_length, remote, &remote_address, &remote_port);
    remote_port32 = remote_port;
    const NTSTATUS status = address->connect_handler(
        address->connect_context, remote_length, remote, user_data_length, user_data,
        options_length, options, connection_context, accept_irp);
    if (status == STATUS_MORE_PROCESSING_REQUIRED && accept_irp != NULL && *accept_irp != NULL) {
        PIRP irp = *accept_irp;
        /* The transport calls the accept request's next location (the one the client set). */
        PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
        SocketContext* socket =
            GetSocketContextFromConnectionObject(address->extension, location->FileObject);
        if (socket == NULL) return status;
        AcceptHook* hook = ExAllocatePoolWithTag(sizeof *hook, NFX_HANDLER_TAG);
        if (hook == NULL) return status;
        if (socket->address == NULL) socket->address = address;
        if (socket->connection_context == NULL && connection_context != NULL) {
            socket->connection_context = *connection_context;
        }
        hook->routine = location->CompletionRoutine;
        hook->context = location->Context;
        hook->control = location->Control;
        hook->socket = socket;
        location->CompletionRoutine = TDIH_TdiAcceptCompleteEx;
        location->Context = hook;
        location->Control = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
        socket->accepted = 1;
        (void)NfxReport(socket, EVT_ACCEPT | NFX_EVT_PRE_OPERATION, socket->local_address,
                        socket->local_port, remote_address, (uint16_t)remote_port32);
        return status;
    }
    if (connection_context != NULL) {
        SocketContext* socket = GetSocketContextFromConnectionContext(*connection_context);
        if (socket != NULL) {
            (void)NfxReport(socket, EVT_CONNECT, socket->local_address, socket->local_port,
                            remote_address, remote_port);
        }
    }
    return status;
}

static NTSTATUS TDIH_TdiDisconnectEventHandler(void* context, void* connection_context,
                                               int32_t data_length, void* data, int32_t info_length,
                                               void* info, uint32_t flags) {
    AddrObj* address = context;
    if (address == NULL || address->disconnect_handler == NULL) return STATUS_DATA_NOT_ACCEPTED;
    SocketContext* socket = GetSocketContextFromConnectionContext(connection_context);
    if (socket != NULL) ReturnToListening(socket);
    if (address->closed) return STATUS_SUCCESS;
    return address->disconnect_handler(address->disconnect_context, connection_context, data_length,
                                       data, info_length, info, flags);
}

/* The pre EVT_RECV of bytes indicated on a connection of the address (its socket linked to the
 * address when it has none): 1 when they are to be refused. *socket_out: the socket, or NULL. */
static int RefuseStreamReceive(AddrObj* address, void* connection_context,
                               SocketContext** socket_out) {
    SocketContext* socket = GetSocketContextFromConnectionContext(connection_context);
    *socket_out = socket;
    if (socket == NULL) return 0;
    if (socket->address == NULL) socket->address = address;
    return NfxStream(socket, EVT_RECV | NFX_EVT_PRE_OPERATION) == NFX_RESULT_DENY;
}

/* The pre RECVFROM of a datagram indicated on the address (its socket created when missing): 1
 * when it is to be refused. *socket_out: the socket, or NULL. */
static int RefuseDatagramReceive(AddrObj* address, int32_t source_length, void* source,
                                 SocketContext** socket_out) {
    SocketContext* socket = GetSocketContextFromAddressObject(address->extension, address);
    *socket_out = socket;
    if (socket == NULL) return 0;
    uint32_t local_address, remote_address;
    uint16_t local_port, remote_port;
    StreamLocal(socket, &local_address, &local_port);
    RemoteOf(source_length, source, &remote_address, &remote_port);
    return NfxReport(socket, EVT_RECVFROM | NFX_EVT_PRE_OPERATION, local_address, local_port,
                     remote_address, remote_port) == NFX_RESULT_DENY &&
           NfxBlockOnEvent(0x100);
}

static NTSTATUS TDIH_TdiReceiveOnEventComplete(PDEVICE_OBJECT device, PIRP irp, void* context) {
    (void)device;
    SocketContext* socket = context;
    (void)NfxStream(socket, EVT_RECV);
    return Finish(irp);
}

static NTSTATUS TDIH_TdiReceiveEventHandler(void* context, void* connection_context,
                                            uint32_t receive_flags, uint32_t indicated,
                                            uint32_t available, uint32_t* taken, void* tsdu,
                                            PIRP* request) {
    AddrObj* address = context;
    *taken = 0;
    if (address == NULL || address->receive_handler == NULL) return STATUS_DATA_NOT_ACCEPTED;
    SocketContext* socket = NULL;
    if (RefuseStreamReceive(address, connection_context, &socket)) return STATUS_DATA_NOT_ACCEPTED;
    const NTSTATUS status =
        address->receive_handler(address->receive_context, connection_context, receive_flags,
                                 indicated, available, taken, tsdu, request);
    if (socket == NULL) return status;
    if (status == STATUS_MORE_PROCESSING_REQUIRED && request != NULL && *request != NULL &&
        (*request)->CurrentLocation > 1) {
        PIRP irp = *request;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        if (socket->connection_file == NULL) NfxSetConnectionFile(socket, next->FileObject);
        /* One more location above the client's, whose completion posts the receive. */
        irp->CurrentLocation--;
        irp->CurrentStackLocation--;
        *IoGetCurrentIrpStackLocation(irp) = *(irp->CurrentStackLocation + 1);
        IoSetCompletionRoutine(irp, TDIH_TdiReceiveOnEventComplete, socket, 1, 1, 1);
        IoGetNextIrpStackLocation(irp)->DeviceObject = address->extension->self;
    } else {
        (void)NfxStream(socket, EVT_RECV);
    }
    return status;
}

static NTSTATUS TDIH_TdiReceiveDGEventHandler(void* context, int32_t source_length, void* source,
                                              int32_t options_length, void* options, uint32_t flags,
                                              uint32_t indicated, uint32_t available,
                                              uint32_t* taken, void* tsdu, PIRP* request) {
    AddrObj* address = context;
    *taken = 0;
    if (address == NULL || address->receive_datagram_handler == NULL) {
        return STATUS_DATA_NOT_ACCEPTED;
    }
    SocketContext* socket = NULL;
    if (RefuseDatagramReceive(address, source_length, source, &socket)) {
        return STATUS_DATA_NOT_ACCEPTED;
    }
    const NTSTATUS status = address->receive_datagram_handler(
        address->receive_datagram_context, source_length, source, options_length, options, flags,
        indicated, available, taken, tsdu, request);
    if (socket != NULL) (void)NfxStored(socket, EVT_RECVFROM);
    return status;
}

/* Chained receives: as their plain forms, without the post event (the client keeps the data
 * descriptor and returns it to the transport later). */
static NTSTATUS TDIH_TdiChainedReceiveEventHandler(void* context, void* connection_context,
                                                   uint32_t receive_flags, uint32_t length,
                                                   uint32_t starting_offset, void* tsdu,
                                                   void* tsdu_descriptor) {
    AddrObj* address = context;
    if (address == NULL || address->chained_receive_handler == NULL) {
        return STATUS_DATA_NOT_ACCEPTED;
    }
    SocketContext* socket = NULL;
    if (RefuseStreamReceive(address, connection_context, &socket)) return STATUS_DATA_NOT_ACCEPTED;
    return address->chained_receive_handler(address->chained_receive_context, connection_context,
                                            receive_flags, length, starting_offset, tsdu,
                                            tsdu_descriptor);
}

static NTSTATUS TDIH_TdiChainedReceiveDGEventHandler(void* context, int32_t source_length,
                                                     void* source, int32_t options_length,
                                                     void* options, uint32_t flags, uint32_t length,
                                                     uint32_t starting_offset, void* tsdu,
                                                     void* tsdu_descriptor) {
    AddrObj* address = context;
    if (address == NULL || address->chained_receive_datagram_handler == NULL) {
        return STATUS_DATA_NOT_ACCEPTED;
    }
    SocketContext* socket = NULL;
    if (RefuseDatagramReceive(address, source_length, source, &socket)) {
        return STATUS_DATA_NOT_ACCEPTED;
    }
    return address->chained_receive_datagram_handler(
        address->chained_receive_datagram_context, source_length, source, options_length, options,
        flags, length, starting_offset, tsdu, tsdu_descriptor);
}

NTSTATUS TDIH_TdiSetEvent(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp) {
    TDI_REQUEST_KERNEL_SET_EVENT* request = &sp->Parameters.SetEvent;
    const int setting = request->EventHandler != NULL;
    AddrObj* address = setting ? TDIH_GetAddrObjFromFileObjectEx(extension, sp->FileObject)
                               : TDIH_GetAddrObjFromFileObject(sp->FileObject);
    if (address == NULL) return TDIH_PassDown(extension, irp, NULL, NULL);
    PTDI_EVENT_HANDLER own = NULL;
    switch (request->EventType) {
        case TDI_EVENT_CONNECT: {
            if (setting) {
                address->listening = 1;
                SocketContext* socket = GetSocketContextFromAddressObject(NULL, address);
                if (socket != NULL &&
                    NfxStored(socket, EVT_LISTEN | NFX_EVT_PRE_OPERATION) == NFX_RESULT_DENY) {
                    return TDIH_Refuse(irp, STATUS_ACCESS_DENIED);
                }
            }
            address->connect_handler = (PTDI_IND_CONNECT)request->EventHandler;
            address->connect_context = request->EventContext;
            own = (PTDI_EVENT_HANDLER)TDIH_TdiConnectEventHandler;
            break;
        }
        case TDI_EVENT_DISCONNECT:
            address->disconnect_handler = (PTDI_IND_DISCONNECT)request->EventHandler;
            address->disconnect_context = request->EventContext;
            own = (PTDI_EVENT_HANDLER)TDIH_TdiDisconnectEventHandler;
            break;
        case TDI_EVENT_RECEIVE:
            address->receive_handler = (PTDI_IND_RECEIVE)request->EventHandler;
            address->receive_context = request->EventContext;
            own = (PTDI_EVENT_HANDLER)TDIH_TdiReceiveEventHandler;
            break;
        case TDI_EVENT_RECEIVE_DATAGRAM:
            address->receive_datagram_handler = (PTDI_IND_RECEIVE_DATAGRAM)request->EventHandler;
            address->receive_datagram_context = request->EventContext;
            own = (PTDI_EVENT_HANDLER)TDIH_TdiReceiveDGEventHandler;
            break;
        case TDI_EVENT_CHAINED_RECEIVE:
            address->chained_receive_handler = (PTDI_IND_CHAINED_RECEIVE)request->EventHandler;
            address->chained_receive_context = request->EventContext;
            own = (PTDI_EVENT_HANDLER)TDIH_TdiChainedReceiveEventHandler;
            break;
        case TDI_EVENT_CHAINED_RECEIVE_DATAGRAM:
            address->chained_receive_datagram_handler =
                (PTDI_IND_CHAINED_RECEIVE_DATAGRAM)request->EventHandler;
            address->chained_receive_datagram_context = request->EventContext;
            own = (PTDI_EVENT_HANDLER)TDIH_TdiChainedReceiveDGEventHandler;
            break;
        default:
            /* The other kinds pass unchanged. */
            return TDIH_PassDown(extension, irp, NULL, NULL);
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.SetEvent.EventHandler = setting ? own : NULL;
    next->Parameters.SetEvent.EventContext = setting ? address : NULL;
    IoSetCompletionRoutine(irp, TDIH_DefaultCompletion, extension, 1, 1, 1);
    return IoCallDriver(extension->lower, irp);
}
