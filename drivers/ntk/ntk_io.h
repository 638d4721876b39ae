#ifndef NFX_NTK_NTK_IO_H
#define NFX_NTK_NTK_IO_H
/* I/O of the kernel layer: drivers, devices and their stacks, file objects, requests (IRPs) with
 * stack locations and completion routines, buffer descriptions (MDLs) and symbolic links.
 *
 * Stack locations are numbered from StackCount down to 1 as a request travels down; a new request
 * stands above its first location, IoCallDriver moves it one location down, IoCompleteRequest
 * walks it back up calling the completion routines that the drivers above set.
 *
 * Ownership: a request from IoAllocateIrp belongs to its allocator, who frees it after completion
 * (IoFreeIrp); a completion routine that keeps a request returns STATUS_MORE_PROCESSING_REQUIRED.
 * Devices and drivers live as long as the host. */

#include <stddef.h>
#include <stdint.h>

#include "drivers/ntk/ntk.h"
#include "drivers/ntk/ntk_tdi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_DEVICE_CONTROL 0x0E
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0F
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_MAXIMUM_FUNCTION 0x1B

#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

#define DO_BUFFERED_IO 0x00000004u
#define DO_DIRECT_IO 0x00000010u
#define DO_DEVICE_INITIALIZING 0x00000080u

#define FILE_DEVICE_NETWORK 0x00000012u
#define FILE_DEVICE_UNKNOWN 0x00000022u

#define NTK_NAME_LENGTH 128

typedef struct DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct IRP IRP, *PIRP;

typedef NTSTATUS (*PDRIVER_DISPATCH)(PDEVICE_OBJECT device, PIRP irp);
typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(PDEVICE_OBJECT device, PIRP irp, void* context);

struct DRIVER_OBJECT {
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    void (*DriverUnload)(PDRIVER_OBJECT driver);
    char DriverName[NTK_NAME_LENGTH];
};

struct DEVICE_OBJECT {
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT AttachedDevice; /* the device attached above this one */
    void* DeviceExtension;
    uint32_t Flags;
    uint32_t DeviceType;
    uint32_t Characteristics;
    int8_t StackSize;
    char Name[NTK_NAME_LENGTH];
    PDEVICE_OBJECT next_named; /* the host's device list */
};

struct FILE_OBJECT {
    PDEVICE_OBJECT DeviceObject;    /* the named device it was opened on */
    void* FsContext;                /* the transport's */
    uintptr_t FsContext2;           /* the transport's: TDI_*_FILE */
    char FileName[NTK_NAME_LENGTH]; /* what followed the device name, e.g. "\1" */
};

typedef struct MDL {
    void* StartVa;
    uint32_t ByteCount;
} MDL, *PMDL;

typedef struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    uintptr_t Information;
} IO_STATUS_BLOCK;

typedef struct IO_STACK_LOCATION {
    uint8_t MajorFunction;
    uint8_t MinorFunction;
    uint8_t Flags;
    uint8_t Control;
    union {
        struct {
            uint32_t OutputBufferLength;
            uint32_t InputBufferLength;
            uint32_t IoControlCode;
            void* Type3InputBuffer;
        } DeviceIoControl;
        TDI_REQUEST_KERNEL_CONNECT Connect;
        TDI_REQUEST_KERNEL_ASSOCIATE Associate;
        TDI_REQUEST_KERNEL_SENDDG Datagram;
        TDI_REQUEST_KERNEL_SEND Send;
        TDI_REQUEST_KERNEL_SET_EVENT SetEvent;
        TDI_REQUEST_KERNEL_QUERY_INFORMATION Query;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    void* Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

struct IRP {
    IO_STATUS_BLOCK IoStatus;
    int8_t StackCount;
    int8_t CurrentLocation;
    uint8_t PendingReturned;
    uint8_t Cancel;
    KPROCESSOR_MODE RequestorMode;
    struct {
        void* SystemBuffer; /* buffered I/O: the caller's bytes in and out; a create's EAs */
    } AssociatedIrp;
    uint32_t SystemBufferLength; /* bytes at SystemBuffer (the host's own bound) */
    PMDL MdlAddress;
    IO_STATUS_BLOCK* UserIosb; /* filled when the request completes */
    KEVENT* UserEvent;         /* set when the request completes */
    PIO_STACK_LOCATION CurrentStackLocation;
    PIO_STACK_LOCATION Stack; /* StackCount entries, in the request's own allocation */
};

/* ---- drivers and devices */
/* Creates a driver object and calls its entry with it; the driver's status. */
NTSTATUS NtkLoadDriver(const char* name, NTSTATUS (*entry)(PDRIVER_OBJECT driver, const char* path),
                       PDRIVER_OBJECT* driver);
/* Creates a device (named when name is not NULL) with a zeroed extension of extension_size
 * bytes. STATUS_OBJECT_NAME_COLLISION for a taken name. */
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, uint32_t extension_size, const char* name,
                        uint32_t device_type, uint32_t characteristics, int exclusive,
                        PDEVICE_OBJECT* device);
/* Takes a device out of the name space; its memory stays (requests may still name it). */
void IoDeleteDevice(PDEVICE_OBJECT device);
/* Attaches source on top of target's stack; returns the device it attached to, or NULL. */
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
/* The top of a device's stack. */
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device);
/* A named device and a file object on it (no request is sent). STATUS_OBJECT_NAME_NOT_FOUND. */
NTSTATUS IoGetDeviceObjectPointer(const char* name, uint32_t access, PFILE_OBJECT* file,
                                  PDEVICE_OBJECT* device);
NTSTATUS IoCreateSymbolicLink(const char* link, const char* device_name);
NTSTATUS IoDeleteSymbolicLink(const char* link);
/* The device a name or link names, or NULL. */
PDEVICE_OBJECT NtkFindDevice(const char* name);

/* ---- file objects (objects of kind NtkFileObject: ObReference/ObDereferenceObject) */
/* Opens name ("\Device\Tcp", "\Device\RawIp\1", a link) on the top of the device's stack with a
 * create request carrying the extended attributes, in the calling thread's process; on success a
 * handle of that process (or of the kernel with OBJ_KERNEL_HANDLE) and the file's status. */
NTSTATUS ZwCreateFile(HANDLE32* handle, uint32_t attributes, const char* name,
                      const void* ea_buffer, uint32_t ea_length);
/* The referenced file object of a handle (KernelMode: any handle). */
NTSTATUS NtkReferenceFileByHandle(HANDLE32 handle, KPROCESSOR_MODE mode, PFILE_OBJECT* file);
/* The device requests on the file go to: the top of its device's stack. */
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT file);

/* ---- requests */
PIRP IoAllocateIrp(int8_t stack_size);
void IoFreeIrp(PIRP irp);
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp);
void IoCompleteRequest(PIRP irp);
PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp);
PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp);
void IoSkipCurrentIrpStackLocation(PIRP irp);
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, void* context, int on_success,
                            int on_error, int on_cancel);
void IoMarkIrpPending(PIRP irp);
/* Sends a request to a device and waits (PASSIVE_LEVEL) for its completion; its final status.
 * The request stays the caller's. */
NTSTATUS NtkCallDriverAndWait(PDEVICE_OBJECT device, PIRP irp);

PMDL IoAllocateMdl(void* address, uint32_t length);
void IoFreeMdl(PMDL mdl);
void* MmGetSystemAddressForMdlSafe(PMDL mdl);

#ifdef __cplusplus
}
#endif

#endif /* NFX_NTK_NTK_IO_H */
