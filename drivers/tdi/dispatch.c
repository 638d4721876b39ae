/* The driver's start, its filter and control devices, the routing of requests, the IP device's
 * own events, the direct-send hook and the process callbacks. */
#include <string.h>

#include "drivers/tdi/internal/tdi_internal.h"

PDEVICE_OBJECT gpW32FilterDeviceObject;
PTDI_DIRECT_SEND gTCPSendData;

uint32_t NfxGetProtocolInfo(const TDIH_DeviceExtension* extension) {
    if (extension == NULL) return 0;
    switch (extension->signature) {
        case TDI_TCP_FILTER_SIGNATURE:
            return 6;
        case TDI_UDP_FILTER_SIGNATURE:
            return 17;
        case TDI_RAWIP_FILTER_SIGNATURE:
            return 255;
        default:
            return 0;
    }
}

NTSTATUS TDIH_DefaultCompletion(PDEVICE_OBJECT device, PIRP irp, void* context) {
    (void)device;
    (void)context;
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS TDIH_PassDown(TDIH_DeviceExtension* extension, PIRP irp, PIO_COMPLETION_ROUTINE routine,
                       void* context) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, routine != NULL ? routine : TDIH_DefaultCompletion,
                           routine != NULL ? context : extension, 1, 1, 1);
    return IoCallDriver(extension->lower, irp);
}

NTSTATUS TDIH_Refuse(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp);
    return status;
}

static NTSTATUS Complete(PIRP irp, NTSTATUS status, uintptr_t information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp);
    return status;
}

/* ---- devices */

static NTSTATUS AttachFilter(PDRIVER_OBJECT driver, const char* filter_name,
                             const char* target_name, uint32_t signature) {
    PFILE_OBJECT file = NULL;
    PDEVICE_OBJECT target = NULL, filter = NULL;
    NTSTATUS status =
        IoGetDeviceObjectPointer(target_name, 0x80 /* read attributes */, &file, &target);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateDevice(driver, sizeof(TDIH_DeviceExtension), filter_name, target->DeviceType,
                            target->Characteristics, 0, &filter);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(file);
        return status;
    }
    TDIH_DeviceExtension* extension = filter->DeviceExtension;
    extension->signature = signature;
    extension->size = 80;
    extension->self = filter;
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(filter, target);
    if (lower == NULL) {
        IoDeleteDevice(filter);
        ObDereferenceObject(file);
        return STATUS_UNSUCCESSFUL;
    }
    extension->target = target;
    extension->target_file = file;
    extension->lower = lower;
    extension->flags |= 1u;
    filter->Flags |= target->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS IPFilter_Attach(PDRIVER_OBJECT driver) {
    return AttachFilter(driver, "\\Device\\ZtIpFilter", "\\Device\\Ip", TDI_IP_FILTER_SIGNATURE);
}
NTSTATUS TCPFilter_Attach(PDRIVER_OBJECT driver) {
    return AttachFilter(driver, "\\Device\\ZtTcpFilter", "\\Device\\Tcp", TDI_TCP_FILTER_SIGNATURE);
}
NTSTATUS UDPFilter_Attach(PDRIVER_OBJECT driver) {
    return AttachFilter(driver, "\\Device\\ZtUdpFilter", "\\Device\\Udp", TDI_UDP_FILTER_SIGNATURE);
}
NTSTATUS RawIPFilter_Attach(PDRIVER_OBJECT driver) {
    return AttachFilter(driver, "\\Device\\ZtRawIpFilter", "\\Device\\RawIp",
                        TDI_RAWIP_FILTER_SIGNATURE);
}

NTSTATUS W32API_Initialize(PDRIVER_OBJECT driver) {
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoCreateDevice(driver, sizeof(TDIH_DeviceExtension), NFX_TDI_CONTROL_DEVICE,
                                     0x8000, 0, 0, &device);
    if (!NT_SUCCESS(status)) return status;
    TDIH_DeviceExtension* extension = device->DeviceExtension;
    extension->signature = TDI_CONTROL_SIGNATURE;
    extension->size = 80;
    extension->self = device;
    status = IoCreateSymbolicLink(NFX_TDI_CONTROL_LINK, NFX_TDI_CONTROL_DEVICE);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    gpW32FilterDeviceObject = device;
    return STATUS_SUCCESS;
}

/* ---- the control device */

static NTSTATUS W32API_TestOpenAddress(void) {
    KS_ADDRESS address;
    const NTSTATUS status = KS_OpenTransportAddress("\\Device\\Tcp", 0, 0, &address);
    if (NT_SUCCESS(status)) KS_CloseTransportAddress(&address);
    return status;
}

static NTSTATUS W32API_Dispatch(PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_SHUTDOWN:
        case IRP_MJ_CLEANUP:
            return Complete(irp, STATUS_SUCCESS, 0);
        case IRP_MJ_DEVICE_CONTROL:
            break;
        default:
            return Complete(irp, STATUS_UNSUCCESSFUL, 0);
    }
    const uint32_t code = sp->Parameters.DeviceIoControl.IoControlCode;
    if (code == NFX_TDI_IOCTL_SELF_TEST) return Complete(irp, W32API_TestOpenAddress(), 0);
    if (code != NFX_TDI_IOCTL_MESSAGE) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    /* The host's system buffer is bounded by its own length as well as by the request's. */
    if (sp->Parameters.DeviceIoControl.InputBufferLength == sizeof(DriverMessage) &&
        irp->SystemBufferLength >= sizeof(DriverMessage) &&
        sp->Parameters.DeviceIoControl.OutputBufferLength <= irp->SystemBufferLength) {
        (void)NfxProcessMessage(irp->AssociatedIrp.SystemBuffer);
        return Complete(irp, STATUS_SUCCESS, sp->Parameters.DeviceIoControl.OutputBufferLength);
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

/* ---- the IP device */

static NTSTATUS IPFilter_Dispatch(TDIH_DeviceExtension* extension, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MajorFunction == IRP_MJ_CREATE) {
        const uint32_t result =
            SignalEvent(NULL, 0, 0, EVT_IPFILTER_CREATE | NFX_EVT_PRE_OPERATION, 0, 0, "");
        if (result == NFX_RESULT_DENY) return TDIH_Refuse(irp, STATUS_ACCESS_DENIED);
    } else if (sp->MajorFunction == IRP_MJ_CLOSE) {
        (void)SignalEvent(NULL, 0, 0, EVT_IPFILTER_CLOSE, 0, 0, "");
    }
    return TDIH_PassDown(extension, irp, NULL, NULL);
}

/* ---- direct send */

static NTSTATUS TDIH_DispatchDeviceControl(TDIH_DeviceExtension* extension, PIRP irp,
                                           PIO_STACK_LOCATION sp);

NTSTATUS NfxTCPSendData(PIRP irp, void* stack_location) {
    PIO_STACK_LOCATION sp = stack_location;
    SocketContext* socket = GetSocketContextFromConnectionObject(NULL, sp->FileObject);
    if (socket != NULL && NfxReport(socket, EVT_SEND | NFX_EVT_PRE_OPERATION, socket->local_address,
                                    socket->local_port, socket->remote_address,
                                    socket->remote_port) == NFX_RESULT_DENY) {
        return TDIH_Refuse(irp, STATUS_ACCESS_DENIED);
    }
    PTDI_DIRECT_SEND saved = __atomic_load_n(&gTCPSendData, __ATOMIC_ACQUIRE);
    const NTSTATUS status = saved != NULL ? saved(irp, stack_location) : STATUS_UNSUCCESSFUL;
    if (socket != NULL) {
        (void)NfxReport(socket, EVT_SEND, socket->local_address, socket->local_port,
                        socket->remote_address, socket->remote_port);
    }
    return status;
}

/* The transport fills the caller's pointer when it completes the query: the hook is taken from
 * there, after the fact, so that it never replaces a pointer the transport has not written. */
static NTSTATUS DirectSendQueryComplete(PDEVICE_OBJECT device, PIRP irp, void* context) {
    (void)device;
    (void)context;
    if (NT_SUCCESS(irp->IoStatus.Status) && irp->AssociatedIrp.SystemBuffer != NULL &&
        irp->SystemBufferLength >= sizeof(PTDI_DIRECT_SEND)) {
        PTDI_DIRECT_SEND handler;
        memcpy(&handler, irp->AssociatedIrp.SystemBuffer, sizeof handler);
        if (handler != NULL && handler != NfxTCPSendData) {
            __atomic_store_n(&gTCPSendData, handler, __ATOMIC_RELEASE);
            const PTDI_DIRECT_SEND replacement = NfxTCPSendData;
            memcpy(irp->AssociatedIrp.SystemBuffer, &replacement, sizeof replacement);
        }
    }
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

static NTSTATUS TDIH_DispatchDeviceControl(TDIH_DeviceExtension* extension, PIRP irp,
                                           PIO_STACK_LOCATION sp) {
    if (sp->Parameters.DeviceIoControl.IoControlCode == IOCTL_TDI_QUERY_DIRECT_SEND_HANDLER) {
        return TDIH_PassDown(extension, irp, DirectSendQueryComplete, extension);
    }
    return TDIH_PassDown(extension, irp, NULL, NULL);
}

/* ---- routing */

static NTSTATUS TDIH_Create(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp) {
    uint16_t value_length = 0;
    const void* ea = irp->AssociatedIrp.SystemBuffer;
    const size_t ea_length = irp->SystemBufferLength;
    if (NtkFindEa(ea, ea_length, TDI_TRANSPORT_ADDRESS_EA, 16, &value_length) != NULL) {
        return TDIH_TdiOpenAddress(extension, irp, sp);
    }
    const uint8_t* context = NtkFindEa(ea, ea_length, TDI_CONNECTION_CONTEXT_EA, 17, &value_length);
    if (context != NULL) {
        void* connection_context = NULL;
        if (value_length >= sizeof connection_context) {
            memcpy(&connection_context, context, sizeof connection_context);
        }
        return TDIH_TdiOpenConnection(extension, irp, sp, connection_context);
    }
    return TDIH_PassDown(extension, irp, NULL, NULL);
}

static NTSTATUS TDIH_Close(TDIH_DeviceExtension* extension, PIRP irp, PIO_STACK_LOCATION sp) {
    if (sp->FileObject != NULL && sp->FileObject->FsContext2 == TDI_TRANSPORT_ADDRESS_FILE) {
        return TDIH_TdiCloseAddress(extension, irp, sp);
    }
    if (sp->FileObject != NULL && sp->FileObject->FsContext2 == TDI_CONNECTION_FILE) {
        return TDIH_TdiCloseConnection(extension, irp, sp);
    }
    return TDIH_PassDown(extension, irp, NULL, NULL);
}

/* Steps 1 to 3 of both routings: 1 when the request was handled. */
static int RouteCommon(PDEVICE_OBJECT device, PIRP irp, NTSTATUS* status) {
    TDIH_DeviceExtension* extension = device->DeviceExtension;
    if (device == gpW32FilterDeviceObject) {
        *status = W32API_Dispatch(irp);
        return 1;
    }
    if (irp->CurrentLocation == 1) {
        IoSkipCurrentIrpStackLocation(irp);
        *status = IoCallDriver(extension->lower, irp);
        return 1;
    }
    if (extension->signature == TDI_IP_FILTER_SIGNATURE) {
        *status = IPFilter_Dispatch(extension, irp);
        return 1;
    }
    return 0;
}

NTSTATUS TDIH_DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (RouteCommon(device, irp, &status)) return status;
    TDIH_DeviceExtension* extension = device->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const uintptr_t kind = sp->FileObject != NULL ? sp->FileObject->FsContext2 : 0;
    if (kind == TDI_CONNECTION_FILE) {
        switch (sp->MinorFunction) {
            case TDI_ASSOCIATE_ADDRESS:
                return TDIH_TdiAssociateAddress(extension, irp, sp);
            case TDI_DISASSOCIATE_ADDRESS:
                return TDIH_TdiDisAssociateAddress(extension, irp, sp);
            case TDI_CONNECT:
                return TDIH_TdiConnect(extension, irp, sp);
            case TDI_LISTEN:
                return TDIH_TdiListen(extension, irp, sp);
            case TDI_ACCEPT:
                return TDIH_TdiAccept(extension, irp, sp);
            case TDI_DISCONNECT:
                return TDIH_TdiDisconnect(extension, irp, sp);
            case TDI_SEND:
                return TDIH_TdiSend(extension, irp, sp);
            case TDI_RECEIVE:
                return TDIH_TdiReceive(extension, irp, sp);
            default:
                break;
        }
    } else if (kind == TDI_TRANSPORT_ADDRESS_FILE) {
        switch (sp->MinorFunction) {
            case TDI_SEND_DATAGRAM:
                return TDIH_TdiSendDatagram(extension, irp, sp);
            case TDI_RECEIVE_DATAGRAM:
                return TDIH_TdiReceiveDatagram(extension, irp, sp);
            case TDI_SET_EVENT_HANDLER:
                return TDIH_TdiSetEvent(extension, irp, sp);
            default:
                break;
        }
    }
    return TDIH_PassDown(extension, irp, NULL, NULL);
}

NTSTATUS TDIH_DefaultDispatch(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (RouteCommon(device, irp, &status)) return status;
    TDIH_DeviceExtension* extension = device->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MajorFunction) {
        case IRP_MJ_CREATE:
            return TDIH_Create(extension, irp, sp);
        case IRP_MJ_CLOSE:
            return TDIH_Close(extension, irp, sp);
        case IRP_MJ_DEVICE_CONTROL:
            if (NT_SUCCESS(TdiMapUserRequest(device, irp, sp))) {
                return TDIH_DispatchInternalDeviceControl(device, irp);
            }
            return TDIH_DispatchDeviceControl(extension, irp, sp);
        default:
            return TDIH_PassDown(extension, irp, NULL, NULL);
    }
}

/* ---- processes */

void NfxCreateProcessNotifyProc(uint32_t parent_id, uint32_t process_id, int create) {
    NfxCreateNotifyEvent();
    if (create) {
        if (pGlobals->connected) {
            (void)SignalEvent(NULL, process_id, 0, EVT_PROCESS_ATTACH, parent_id, 0, "");
        }
        return;
    }
    FreeProcessSocketContexts(process_id);
    FreeProcessAddressObjects(process_id);
    if (pGlobals->connected && pGlobals->owner == process_id) {
        DriverMessage scratch;
        memset(&scratch, 0, sizeof scratch);
        (void)DeinitEventQueue(&scratch);
    }
    if (pGlobals->connected) {
        (void)SignalEvent(NULL, process_id, 0, EVT_PROCESS_DETACH, parent_id, 0, "");
    }
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registry_path) {
    (void)registry_path;
    if (!NT_SUCCESS(NfxAllocateResources())) return STATUS_UNSUCCESSFUL;
    KS_InitProcessNameOffset();
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
        driver->MajorFunction[i] = TDIH_DefaultDispatch;
    }
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = TDIH_DispatchInternalDeviceControl;
    (void)IPFilter_Attach(driver);
    (void)TCPFilter_Attach(driver);
    (void)UDPFilter_Attach(driver);
    (void)RawIPFilter_Attach(driver);
    (void)W32API_Initialize(driver);
    return PsSetCreateProcessNotifyRoutine(NfxCreateProcessNotifyProc, 0);
}
