/* The simulated transport: addresses, connections, request completion and indications. */
#include "drivers/tdi/host/sim_transport.h"

#include <string.h>

#define SIM_TAG 0x4D495354u /* "TSIM" */

typedef struct SimAddress {
    uint32_t address; /* host order */
    uint16_t port;    /* host order */
    uint32_t protocol;
    PTDI_EVENT_HANDLER handlers[9];
    void* contexts[9];
} SimAddress;

typedef struct SimConnection {
    void* context;
    PFILE_OBJECT address_file;
    uint32_t remote_address;
    uint16_t remote_port;
} SimConnection;

static PDRIVER_OBJECT sim_driver;
static uint16_t refused_port;      /* atomic */
static uint32_t direct_sends;      /* atomic */
static uint16_t next_port = 49152; /* atomic */

static _Thread_local SimConnectHook connect_hook;
static _Thread_local void* connect_context;

void SimTransport_SetConnectHook(SimConnectHook hook, void* context) {
    connect_hook = hook;
    connect_context = context;
}

void SimTransport_RefusePort(uint16_t port) {
    __atomic_store_n(&refused_port, port, __ATOMIC_RELAXED);
}
uint32_t SimTransport_DirectSends(void) { return __atomic_load_n(&direct_sends, __ATOMIC_RELAXED); }

static uint16_t HostPort(uint16_t network) { return (uint16_t)((network >> 8) | (network << 8)); }
static uint32_t HostAddress(uint32_t network) {
    return (network >> 24) | ((network >> 8) & 0xFF00u) | ((network << 8) & 0xFF0000u) |
           (network << 24);
}

static NTSTATUS CompleteAtDispatch(PIRP irp, NTSTATUS status, uintptr_t information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp);
    KeLowerIrql(old);
    return status;
}

NTSTATUS SimTransport_DirectSend(PIRP irp, void* stack_location) {
    (void)stack_location;
    __atomic_add_fetch(&direct_sends, 1, __ATOMIC_RELAXED);
    return CompleteAtDispatch(irp, STATUS_SUCCESS, 0);
}

static uint32_t RawProtocolOf(const char* name) {
    uint32_t value = 0;
    if (*name == '\\') name++;
    for (; *name >= '0' && *name <= '9' && value < 1000u; name++)
        value = value * 10u + (uint32_t)(*name - '0');
    return value;
}

static NTSTATUS Create(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION sp) {
    PFILE_OBJECT file = sp->FileObject;
    uint16_t value_length = 0;
    const void* ea = irp->AssociatedIrp.SystemBuffer;
    const uint8_t* value =
        NtkFindEa(ea, irp->SystemBufferLength, TDI_TRANSPORT_ADDRESS_EA, 16, &value_length);
    if (value != NULL) {
        uint32_t address_network = 0;
        uint16_t port_network = 0;
        if (!NtkFindIpAddress(value, value_length, &address_network, &port_network)) {
            return CompleteAtDispatch(irp, STATUS_INVALID_PARAMETER, 0);
        }
        SimAddress* address = ExAllocatePoolWithTag(sizeof *address, SIM_TAG);
        if (address == NULL) return CompleteAtDispatch(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        address->address = HostAddress(address_network);
        address->port = HostPort(port_network);
        const int ported = strcmp(device->Name, "\\Device\\Tcp") == 0 ||
                           strcmp(device->Name, "\\Device\\Udp") == 0;
        if (address->port == 0 && ported && connect_hook == NULL) {
            address->port = __atomic_fetch_add(&next_port, 1, __ATOMIC_RELAXED);
        }
        if (!ported) address->protocol = RawProtocolOf(file->FileName);
        file->FsContext = address;
        file->FsContext2 = TDI_TRANSPORT_ADDRESS_FILE;
        return CompleteAtDispatch(irp, STATUS_SUCCESS, 0);
    }
    value = NtkFindEa(ea, irp->SystemBufferLength, TDI_CONNECTION_CONTEXT_EA, 17, &value_length);
    if (value != NULL) {
        SimConnection* connection = ExAllocatePoolWithTag(sizeof *connection, SIM_TAG);
        if (connection == NULL) return CompleteAtDispatch(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        if (value_length >= sizeof connection->context) {
            memcpy(&connection->context, value, sizeof connection->context);
        }
        file->FsContext = connection;
        file->FsContext2 = TDI_CONNECTION_FILE;
        return CompleteAtDispatch(irp, STATUS_SUCCESS, 0);
    }
    file->FsContext2 = TDI_CONTROL_CHANNEL_FILE;
    return CompleteAtDispatch(irp, STATUS_SUCCESS, 0);
}

static SimAddress* AddressOf(PFILE_OBJECT file) {
    if (file == NULL) return NULL;
    if (file->FsContext2 == TDI_TRANSPORT_ADDRESS_FILE) return file->FsContext;
    if (file->FsContext2 == TDI_CONNECTION_FILE) {
        SimConnection* connection = file->FsContext;
        return connection->address_file != NULL ? AddressOf(connection->address_file) : NULL;
    }
    return NULL;
}

static NTSTATUS QueryAddress(PIRP irp, PIO_STACK_LOCATION sp) {
    SimAddress* address = AddressOf(sp->FileObject);
    if (address == NULL || irp->MdlAddress == NULL) {
        return CompleteAtDispatch(irp, STATUS_INVALID_PARAMETER, 0);
    }
    uint8_t info[4 + NTK_TA_IP_ADDRESS_SIZE];
    const uint32_t activity = 1;
    memcpy(info, &activity, 4);
    NtkBuildIpTransportAddress(HostAddress(address->address), HostPort(address->port), info + 4);
    if (irp->MdlAddress->ByteCount < sizeof info) {
        return CompleteAtDispatch(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    memcpy(MmGetSystemAddressForMdlSafe(irp->MdlAddress), info, sizeof info);
    return CompleteAtDispatch(irp, STATUS_SUCCESS, sizeof info);
}

static NTSTATUS Internal(PIRP irp, PIO_STACK_LOCATION sp) {
    PFILE_OBJECT file = sp->FileObject;
    SimConnection* connection =
        file != NULL && file->FsContext2 == TDI_CONNECTION_FILE ? file->FsContext : NULL;
    switch (sp->MinorFunction) {
        case TDI_ASSOCIATE_ADDRESS:
            if (connection == NULL || sp->Parameters.Associate.AddressObject == NULL) break;
            connection->address_file = sp->Parameters.Associate.AddressObject;
            ObReferenceObject(connection->address_file);
            return CompleteAtDispatch(irp, STATUS_SUCCESS, 0);
        case TDI_DISASSOCIATE_ADDRESS:
            if (connection == NULL) break;
            if (connection->address_file != NULL) ObDereferenceObject(connection->address_file);
            connection->address_file = NULL;
            return CompleteAtDispatch(irp, STATUS_SUCCESS, 0);
        case TDI_CONNECT: {
            if (connection == NULL) break;
            const TDI_CONNECTION_INFORMATION* information =
                sp->Parameters.Connect.RequestConnectionInformation;
            uint32_t address_network = 0;
            uint16_t port_network = 0;
            if (information == NULL || information->RemoteAddressLength <= 0 ||
                !NtkFindIpAddress(information->RemoteAddress,
                                  (size_t)information->RemoteAddressLength, &address_network,
                                  &port_network)) {
                break;
            }
            const uint16_t refused = __atomic_load_n(&refused_port, __ATOMIC_RELAXED);
            if (refused != 0 && HostPort(port_network) == refused) {
                return CompleteAtDispatch(irp, STATUS_CONNECTION_REFUSED, 0);
            }
            connection->remote_address = HostAddress(address_network);
            connection->remote_port = HostPort(port_network);
            SimAddress* local = AddressOf(connection->address_file);
            uint32_t real_address = 0;
            uint16_t real_port = 0;
            if (connect_hook != NULL && local != NULL &&
                connect_hook(connect_context, &real_address, &real_port)) {
                local->address = real_address;
                local->port = real_port;
            }
            return CompleteAtDispatch(irp, STATUS_SUCCESS, 0);
        }
        case TDI_LISTEN:
        case TDI_ACCEPT:
        case TDI_DISCONNECT:
            if (connection == NULL) break;
            return CompleteAtDispatch(irp, STATUS_SUCCESS, 0);
        case TDI_SEND:
        case TDI_RECEIVE:
            if (connection == NULL) break;
            return CompleteAtDispatch(irp, STATUS_SUCCESS, sp->Parameters.Send.Length);
        case TDI_SEND_DATAGRAM:
        case TDI_RECEIVE_DATAGRAM:
            if (AddressOf(file) == NULL) break;
            return CompleteAtDispatch(irp, STATUS_SUCCESS, sp->Parameters.Datagram.SendLength);
        case TDI_SET_EVENT_HANDLER: {
            SimAddress* address = file != NULL && file->FsContext2 == TDI_TRANSPORT_ADDRESS_FILE
                                      ? file->FsContext
                                      : NULL;
            const int32_t type = sp->Parameters.SetEvent.EventType;
            if (address == NULL || type < 0 || type > 8) break;
            address->handlers[type] = sp->Parameters.SetEvent.EventHandler;
            address->contexts[type] = sp->Parameters.SetEvent.EventContext;
            return CompleteAtDispatch(irp, STATUS_SUCCESS, 0);
        }
        case TDI_QUERY_INFORMATION:
            if (sp->Parameters.Query.QueryType == TDI_QUERY_ADDRESS_INFO)
                return QueryAddress(irp, sp);
            break;
        default:
            break;
    }
    return CompleteAtDispatch(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MajorFunction) {
        case IRP_MJ_CREATE:
            return Create(device, irp, sp);
        case IRP_MJ_CLEANUP:
            return CompleteAtDispatch(irp, STATUS_SUCCESS, 0);
        case IRP_MJ_CLOSE: {
            PFILE_OBJECT file = sp->FileObject;
            if (file->FsContext2 == TDI_CONNECTION_FILE) {
                SimConnection* connection = file->FsContext;
                if (connection->address_file != NULL) ObDereferenceObject(connection->address_file);
            }
            ExFreePool(file->FsContext);
            file->FsContext = NULL;
            return CompleteAtDispatch(irp, STATUS_SUCCESS, 0);
        }
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            return Internal(irp, sp);
        case IRP_MJ_DEVICE_CONTROL:
            if (sp->Parameters.DeviceIoControl.IoControlCode ==
                    IOCTL_TDI_QUERY_DIRECT_SEND_HANDLER &&
                irp->AssociatedIrp.SystemBuffer != NULL &&
                irp->SystemBufferLength >= sizeof(PTDI_DIRECT_SEND)) {
                const PTDI_DIRECT_SEND handler = SimTransport_DirectSend;
                memcpy(irp->AssociatedIrp.SystemBuffer, &handler, sizeof handler);
                return CompleteAtDispatch(irp, STATUS_SUCCESS, sizeof handler);
            }
            return CompleteAtDispatch(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        default:
            return CompleteAtDispatch(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

static NTSTATUS SimEntry(PDRIVER_OBJECT driver, const char* path) {
    (void)path;
    static const char* const names[] = {"\\Device\\Ip", "\\Device\\Tcp", "\\Device\\Udp",
                                        "\\Device\\RawIp"};
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) driver->MajorFunction[i] = Dispatch;
    for (int i = 0; i < 4; i++) {
        PDEVICE_OBJECT device = NULL;
        const NTSTATUS status =
            IoCreateDevice(driver, 0, names[i], FILE_DEVICE_NETWORK, 0, 0, &device);
        if (!NT_SUCCESS(status)) return status;
        device->Flags = DO_DIRECT_IO;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SimTransport_Load(void) {
    if (sim_driver != NULL) return STATUS_OBJECT_NAME_COLLISION;
    return NtkLoadDriver("\\Driver\\Tcpip", SimEntry, &sim_driver);
}

/* ---- indications */

static SimAddress* ListeningAddress(PFILE_OBJECT file) {
    return file != NULL && file->FsContext2 == TDI_TRANSPORT_ADDRESS_FILE ? file->FsContext : NULL;
}

NTSTATUS SimTransport_IndicateConnect(PFILE_OBJECT address_file, uint32_t address, uint16_t port) {
    SimAddress* local = ListeningAddress(address_file);
    if (local == NULL || local->handlers[TDI_EVENT_CONNECT] == NULL)
        return STATUS_DATA_NOT_ACCEPTED;
    uint8_t remote[NTK_TA_IP_ADDRESS_SIZE];
    NtkBuildIpTransportAddress(HostAddress(address), HostPort(port), remote);
    void* connection_context = NULL;
    PIRP accept = NULL;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS status = ((PTDI_IND_CONNECT)local->handlers[TDI_EVENT_CONNECT])(
        local->contexts[TDI_EVENT_CONNECT], (int32_t)sizeof remote, remote, 0, NULL, 0, NULL,
        &connection_context, &accept);
    KeLowerIrql(old);
    if (status == STATUS_MORE_PROCESSING_REQUIRED && accept != NULL) {
        /* The transport serves the accept request in the location its client prepared. */
        accept->CurrentLocation--;
        accept->CurrentStackLocation--;
        PIO_STACK_LOCATION sp = accept->CurrentStackLocation;
        SimConnection* connection = sp->FileObject != NULL ? sp->FileObject->FsContext : NULL;
        if (connection != NULL) {
            connection->remote_address = address;
            connection->remote_port = port;
        }
        (void)CompleteAtDispatch(accept, STATUS_SUCCESS, 0);
    }
    return status;
}

NTSTATUS SimTransport_IndicateDisconnect(PFILE_OBJECT address_file, void* connection_context) {
    SimAddress* local = ListeningAddress(address_file);
    if (local == NULL || local->handlers[TDI_EVENT_DISCONNECT] == NULL) return STATUS_SUCCESS;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS status = ((PTDI_IND_DISCONNECT)local->handlers[TDI_EVENT_DISCONNECT])(
        local->contexts[TDI_EVENT_DISCONNECT], connection_context, 0, NULL, 0, NULL, 2);
    KeLowerIrql(old);
    return status;
}

NTSTATUS SimTransport_IndicateReceive(PFILE_OBJECT address_file, void* connection_context,
                                      uint32_t bytes) {
    SimAddress* local = ListeningAddress(address_file);
    if (local == NULL || local->handlers[TDI_EVENT_RECEIVE] == NULL)
        return STATUS_DATA_NOT_ACCEPTED;
    uint32_t taken = 0;
    PIRP request = NULL;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS status = ((PTDI_IND_RECEIVE)local->handlers[TDI_EVENT_RECEIVE])(
        local->contexts[TDI_EVENT_RECEIVE], connection_context, 0, bytes, bytes, &taken, NULL,
        &request);
    KeLowerIrql(old);
    return status;
}

NTSTATUS SimTransport_IndicateDatagram(PFILE_OBJECT address_file, uint32_t address, uint16_t port,
                                       uint32_t bytes) {
    SimAddress* local = ListeningAddress(address_file);
    if (local == NULL || local->handlers[TDI_EVENT_RECEIVE_DATAGRAM] == NULL) {
        return STATUS_DATA_NOT_ACCEPTED;
    }
    uint8_t source[NTK_TA_IP_ADDRESS_SIZE];
    NtkBuildIpTransportAddress(HostAddress(address), HostPort(port), source);
    uint32_t taken = 0;
    PIRP request = NULL;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS status =
        ((PTDI_IND_RECEIVE_DATAGRAM)local->handlers[TDI_EVENT_RECEIVE_DATAGRAM])(
            local->contexts[TDI_EVENT_RECEIVE_DATAGRAM], (int32_t)sizeof source, source, 0, NULL, 0,
            bytes, bytes, &taken, NULL, &request);
    KeLowerIrql(old);
    return status;
}

NTSTATUS SimTransport_IndicateChainedReceive(PFILE_OBJECT address_file, void* connection_context,
                                             uint32_t bytes) {
    SimAddress* local = ListeningAddress(address_file);
    if (local == NULL || local->handlers[TDI_EVENT_CHAINED_RECEIVE] == NULL) {
        return STATUS_DATA_NOT_ACCEPTED;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS status = ((PTDI_IND_CHAINED_RECEIVE)local->handlers[TDI_EVENT_CHAINED_RECEIVE])(
        local->contexts[TDI_EVENT_CHAINED_RECEIVE], connection_context, 0, bytes, 0, NULL, NULL);
    KeLowerIrql(old);
    return status;
}

NTSTATUS SimTransport_IndicateChainedDatagram(PFILE_OBJECT address_file, uint32_t address,
                                              uint16_t port, uint32_t bytes) {
    SimAddress* local = ListeningAddress(address_file);
    if (local == NULL || local->handlers[TDI_EVENT_CHAINED_RECEIVE_DATAGRAM] == NULL) {
        return STATUS_DATA_NOT_ACCEPTED;
    }
    uint8_t source[NTK_TA_IP_ADDRESS_SIZE];
    NtkBuildIpTransportAddress(HostAddress(address), HostPort(port), source);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS status =
        ((PTDI_IND_CHAINED_RECEIVE_DATAGRAM)local->handlers[TDI_EVENT_CHAINED_RECEIVE_DATAGRAM])(
            local->contexts[TDI_EVENT_CHAINED_RECEIVE_DATAGRAM], (int32_t)sizeof source, source, 0,
            NULL, 0, bytes, 0, NULL, NULL);
    KeLowerIrql(old);
    return status;
}
