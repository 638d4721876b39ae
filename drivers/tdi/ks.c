/* Kernel-socket routines: the driver's own transport addresses and queries, process names and
 * byte order. */
#include <string.h>

#include "drivers/tdi/internal/tdi_internal.h"

#define KS_POOL_TAG 0x206B6444u /* "Ddk " */
#define KS_NAME_SCAN 12288u

uint32_t ProcessNameOffset;

static int KS_IsBigEndian(void) {
    const uint16_t probe = 1;
    uint8_t first;
    memcpy(&first, &probe, 1);
    return first == 0;
}

uint16_t KS_htons(uint16_t value) {
    return KS_IsBigEndian() ? value : (uint16_t)((value >> 8) | (value << 8));
}
uint32_t KS_htonl(uint32_t value) {
    return KS_IsBigEndian() ? value
                            : (value >> 24) | ((value >> 8) & 0xFF00u) |
                                  ((value << 8) & 0xFF0000u) | (value << 24);
}
uint16_t KS_ntohs(uint16_t value) { return KS_htons(value); }
uint32_t KS_ntohl(uint32_t value) { return KS_htonl(value); }

void KS_InitProcessNameOffset(void) {
    const uint8_t* process = (const uint8_t*)PsGetCurrentProcess();
    const uint32_t limit =
        KS_NAME_SCAN < NTK_PROCESS_OBJECT_SIZE ? KS_NAME_SCAN : NTK_PROCESS_OBJECT_SIZE;
    ProcessNameOffset = 0;
    for (uint32_t offset = 0; offset + 6u <= limit; offset++) {
        if (memcmp(process + offset, "System", 6) == 0) {
            ProcessNameOffset = offset;
            return;
        }
    }
}

void KS_GetCurrentProcessName(char name[16]) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || ProcessNameOffset == 0 ||
        ProcessNameOffset > NTK_PROCESS_OBJECT_SIZE - 16u) {
        return;
    }
    memcpy(name, (const uint8_t*)PsGetCurrentProcess() + ProcessNameOffset, 16);
    name[15] = '\0';
}

NTSTATUS KS_MakeSimpleTdiRequest(PDEVICE_OBJECT device, PIRP irp) {
    return NtkCallDriverAndWait(device, irp);
}

NTSTATUS KS_OpenTransportAddress(const char* device_name, uint32_t address_network,
                                 uint16_t port_network, KS_ADDRESS* out) {
    uint8_t transport[NTK_TA_IP_ADDRESS_SIZE];
    uint8_t ea[64];
    NtkBuildIpTransportAddress(address_network, port_network, transport);
    const size_t ea_length =
        NtkBuildEa(TDI_TRANSPORT_ADDRESS_EA, transport, sizeof transport, ea, sizeof ea);
    memset(out, 0, sizeof *out);
    out->status =
        ZwCreateFile(&out->handle, OBJ_KERNEL_HANDLE, device_name, ea, (uint32_t)ea_length);
    if (!NT_SUCCESS(out->status)) return out->status;
    out->status = NtkReferenceFileByHandle(out->handle, KernelMode, &out->file);
    if (NT_SUCCESS(out->status)) {
        out->device = IoGetRelatedDeviceObject(out->file);
        out->irp = IoAllocateIrp(out->device->StackSize);
        if (out->irp == NULL) out->status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(out->status)) {
        if (out->file != NULL) ObDereferenceObject(out->file);
        (void)ZwClose(out->handle);
        return out->status;
    }
    out->references = 1;
    return STATUS_SUCCESS;
}

void KS_CloseTransportAddress(KS_ADDRESS* address) {
    if (--address->references != 0) return;
    IoFreeIrp(address->irp);
    ObDereferenceObject(address->file);
    (void)ZwClose(address->handle);
    address->irp = NULL;
    address->file = NULL;
}

NTSTATUS KS_QueryAddressInfo(PFILE_OBJECT file, uint8_t* buffer, uint32_t* length) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    PIRP irp = IoAllocateIrp(device->StackSize);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    PMDL mdl = IoAllocateMdl(buffer, *length);
    if (mdl == NULL) {
        IoFreeIrp(irp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->MdlAddress = mdl;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = TDI_QUERY_INFORMATION;
    next->FileObject = file;
    next->Parameters.Query.QueryType = TDI_QUERY_ADDRESS_INFO;
    const NTSTATUS status = KS_MakeSimpleTdiRequest(device, irp);
    if (NT_SUCCESS(status)) *length = (uint32_t)irp->IoStatus.Information;
    IoFreeMdl(mdl);
    IoFreeIrp(irp);
    return status;
}
