/* Drivers, devices, files and requests of the kernel layer. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "drivers/ntk/internal/ntk_internal.h"
#include "drivers/ntk/ntk_io.h"

/* Keeps the table of devices and symbolic links and carries requests through stacks of attached
   devices. A name is resolved through the links to a device, a file object is made for it, and
   create, cleanup and close requests for that file go to the top of the device's stack. A request
   moves down its array of stack locations in IoCallDriver and back up in IoCompleteRequest, which
   runs the completion routines on the way. NtkCallDriverAndWait joins the two halves for callers
   that need the final status. The name lock is not held while a driver runs, so drivers may
   create, attach and look up devices from their routines. */
#define NTK_LINK_LIMIT 32

/* guards the device list and the link table */
static pthread_mutex_t name_lock = PTHREAD_MUTEX_INITIALIZER;
static PDEVICE_OBJECT named_devices;
static struct {
    char link[NTK_NAME_LENGTH];
    char target[NTK_NAME_LENGTH];
} links[NTK_LINK_LIMIT];

/* strnlen stops at the limit, so an overlong name is turned down without reading past that many
   bytes. A name that fits leaves room for its terminator, which the memcpy calls of strlen + 1
   bytes below rely on. */
static int FitsName(const char* name) { return strnlen(name, NTK_NAME_LENGTH) < NTK_NAME_LENGTH; }

/* Overlong driver names are cut, not refused: at most NTK_NAME_LENGTH - 1 bytes are copied, and
   the zeroed object supplies the terminator. */
NTSTATUS NtkLoadDriver(const char* name, NTSTATUS (*entry)(PDRIVER_OBJECT driver, const char* path),
                       PDRIVER_OBJECT* driver) {
    PDRIVER_OBJECT created = calloc(1, sizeof *created);
    if (created == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    const size_t length = strnlen(name, NTK_NAME_LENGTH - 1);
    memcpy(created->DriverName, name, length);
    *driver = created;
    /* The caller's pointer is set before the entry routine runs, so it holds the driver object
       even when the entry routine returns a failure. */
    return entry(created, name);
}

/* Makes a device with a zeroed extension and, if it has a name, puts it at the head of the named
   list. A device without a name is reachable only through the returned pointer or the stack it is
   attached to. */
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, uint32_t extension_size, const char* name,
                        uint32_t device_type, uint32_t characteristics, int exclusive,
                        PDEVICE_OBJECT* device) {
    (void)exclusive;
    if (name != NULL && !FitsName(name)) return STATUS_OBJECT_NAME_INVALID;
    PDEVICE_OBJECT created = calloc(1, sizeof *created);
    /* An extension of 0 bytes still gets one byte, so that NULL from calloc can only mean that
       memory ran out. */
    void* extension = calloc(1, extension_size == 0 ? 1 : extension_size);
    if (created == NULL || extension == NULL) {
        free(created);
        free(extension);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->DriverObject = driver;
    created->DeviceExtension = extension;
    created->DeviceType = device_type;
    created->Characteristics = characteristics;
    /* A device on its own needs one stack location; attaching it above another device raises this. */
    created->StackSize = 1;
    created->Flags = DO_DEVICE_INITIALIZING;
    if (name != NULL) {
        pthread_mutex_lock(&name_lock);
        /* Names are compared without regard to case, as the lookups do. The check and the
           insertion share one hold of the lock, so two threads cannot both add the same name. */
        for (PDEVICE_OBJECT other = named_devices; other != NULL; other = other->next_named) {
            if (strcasecmp(other->Name, name) == 0) {
                pthread_mutex_unlock(&name_lock);
                free(created);
                free(extension);
                return STATUS_OBJECT_NAME_COLLISION;
            }
        }
        memcpy(created->Name, name, strlen(name) + 1);
        created->next_named = named_devices;
        named_devices = created;
        pthread_mutex_unlock(&name_lock);
    }
    *device = created;
    return STATUS_SUCCESS;
}

/* Takes the device off the named list, so that later lookups no longer find it. For an unnamed
   device the loop finds nothing. */
void IoDeleteDevice(PDEVICE_OBJECT device) {
    pthread_mutex_lock(&name_lock);
    /* Walks the pointers that lead to each entry rather than the entries, so removing the head
       needs no case of its own. */
    for (PDEVICE_OBJECT* link = &named_devices; *link != NULL; link = &(*link)->next_named) {
        if (*link == device) {
            *link = device->next_named;
            break;
        }
    }
    device->Name[0] = '\0';
    pthread_mutex_unlock(&name_lock);
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device) {
    pthread_mutex_lock(&name_lock);
    while (device->AttachedDevice != NULL) device = device->AttachedDevice;
    pthread_mutex_unlock(&name_lock);
    return device;
}

/* Puts source on top of the stack that target belongs to, even when target is not the top itself,
   and returns the device now directly below source. NULL means nothing was changed. */
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    pthread_mutex_lock(&name_lock);
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice != NULL) top = top->AttachedDevice;
    /* A source that is already the top would be attached to itself and make the walk endless. The
       limit matches IoAllocateIrp, which serves at most 16 locations: a top with StackSize 15
       still takes a device, which gets 16, and the next one is refused. */
    if (top == source || top->StackSize >= 16) {
        pthread_mutex_unlock(&name_lock);
        return NULL;
    }
    top->AttachedDevice = source;
    /* One location more than the stack below needs, so a request allocated for the new top has one
       for each device down to the bottom. */
    source->StackSize = (int8_t)(top->StackSize + 1);
    pthread_mutex_unlock(&name_lock);
    return top;
}

/* Name lock held. The device a name or link names, with the rest of the name after it. */
static PDEVICE_OBJECT FindDeviceLocked(const char* name, const char** rest) {
    /* A link must match the whole name, and it is followed once: a target that is itself a link is
       not looked up again. */
    for (int i = 0; i < NTK_LINK_LIMIT; i++) {
        if (links[i].link[0] != '\0' && strcasecmp(links[i].link, name) == 0) {
            name = links[i].target;
            break;
        }
    }
    for (PDEVICE_OBJECT device = named_devices; device != NULL; device = device->next_named) {
        const size_t length = strlen(device->Name);
        /* The device name must end where the given name ends or has a backslash. With a device
           "\Device\Ab", the name "\Device\Ab\7" matches with the rest "\7", while "\Device\Abc"
           does not match. */
        if (strncasecmp(device->Name, name, length) == 0 &&
            (name[length] == '\0' || name[length] == '\\')) {
            *rest = name + length;
            return device;
        }
    }
    return NULL;
}

/* Finds a device by its exact name or by a link to it. A name with something left after the device
   name gives NULL here, whereas opening a file accepts it and keeps the remainder as the file
   name. */
PDEVICE_OBJECT NtkFindDevice(const char* name) {
    const char* rest = NULL;
    pthread_mutex_lock(&name_lock);
    PDEVICE_OBJECT device = FitsName(name) ? FindDeviceLocked(name, &rest) : NULL;
    pthread_mutex_unlock(&name_lock);
    return device != NULL && *rest == '\0' ? device : NULL;
}

NTSTATUS IoCreateSymbolicLink(const char* link, const char* device_name) {
    if (!FitsName(link) || !FitsName(device_name)) return STATUS_OBJECT_NAME_INVALID;
    /* This status doubles as the mark that nothing has been decided yet: the second loop runs only
       while it stands, and it is what the caller gets when no slot is free. */
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    pthread_mutex_lock(&name_lock);
    /* The whole table is searched for the link before a slot is taken, because a free slot may
       come before the one that already holds the same name. */
    for (int i = 0; i < NTK_LINK_LIMIT; i++) {
        if (links[i].link[0] != '\0' && strcasecmp(links[i].link, link) == 0) {
            status = STATUS_OBJECT_NAME_COLLISION;
            break;
        }
    }
    for (int i = 0; status == STATUS_INSUFFICIENT_RESOURCES && i < NTK_LINK_LIMIT; i++) {
        if (links[i].link[0] == '\0') {
            memcpy(links[i].link, link, strlen(link) + 1);
            memcpy(links[i].target, device_name, strlen(device_name) + 1);
            status = STATUS_SUCCESS;
        }
    }
    pthread_mutex_unlock(&name_lock);
    return status;
}

NTSTATUS IoDeleteSymbolicLink(const char* link) {
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    pthread_mutex_lock(&name_lock);
    for (int i = 0; i < NTK_LINK_LIMIT; i++) {
        if (links[i].link[0] != '\0' && strcasecmp(links[i].link, link) == 0) {
            /* An empty link text is what marks a slot as free, so clearing the slot makes it
               usable for the next link. */
            memset(&links[i], 0, sizeof links[i]);
            status = STATUS_SUCCESS;
        }
    }
    pthread_mutex_unlock(&name_lock);
    return status;
}

/* ---- files */

static PFILE_OBJECT NewFile(PDEVICE_OBJECT device, const char* rest) {
    PFILE_OBJECT file = NtkAllocateObject(NtkFileObject, sizeof(FILE_OBJECT));
    if (file == NULL) return NULL;
    file->DeviceObject = device;
    /* The object's body starts zeroed, so copying at most one byte less than the limit leaves the
       file name terminated. */
    memcpy(file->FileName, rest, strnlen(rest, NTK_NAME_LENGTH - 1));
    return file;
}

/* Opens a file object on a device without sending a create request. The caller gets the one
   reference to the file, and the device returned is the one that was named, not the top of its
   stack; IoGetRelatedDeviceObject gives the top. */
NTSTATUS IoGetDeviceObjectPointer(const char* name, uint32_t access, PFILE_OBJECT* file,
                                  PDEVICE_OBJECT* device) {
    (void)access;
    const char* rest = NULL;
    pthread_mutex_lock(&name_lock);
    PDEVICE_OBJECT found = FitsName(name) ? FindDeviceLocked(name, &rest) : NULL;
    pthread_mutex_unlock(&name_lock);
    if (found == NULL) return STATUS_OBJECT_NAME_NOT_FOUND;
    PFILE_OBJECT opened = NewFile(found, rest);
    if (opened == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    *file = opened;
    *device = found;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT file) {
    return IoGetAttachedDevice(file->DeviceObject);
}

/* Sends a create, cleanup or close request for a file and waits for it. */
static NTSTATUS SendFileRequest(PFILE_OBJECT file, uint8_t major, void* buffer, uint32_t length) {
    PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
    /* The request is sized for the top device, whose StackSize covers the devices below it. */
    PIRP irp = IoAllocateIrp(top->StackSize);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->SystemBufferLength = length;
    irp->RequestorMode = UserMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    /* The wait lasts until the request is completed, so the request can be freed at once and the
       caller may free its buffer when this returns. */
    const NTSTATUS status = NtkCallDriverAndWait(top, irp);
    IoFreeIrp(irp);
    return status;
}

/* Opens a file by sending the device stack a create request, and gives out a handle only if that
   succeeds. An attribute length of 0 sends a NULL buffer. */
NTSTATUS ZwCreateFile(HANDLE32* handle, uint32_t attributes, const char* name,
                      const void* ea_buffer, uint32_t ea_length) {
    const char* rest = NULL;
    pthread_mutex_lock(&name_lock);
    PDEVICE_OBJECT device = FitsName(name) ? FindDeviceLocked(name, &rest) : NULL;
    pthread_mutex_unlock(&name_lock);
    if (device == NULL) return STATUS_OBJECT_NAME_NOT_FOUND;
    PFILE_OBJECT file = NewFile(device, rest);
    if (file == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    /* The drivers read the attributes from a buffer of their own, as they would in the kernel. */
    void* copy = NULL;
    if (ea_length != 0) {
        copy = malloc(ea_length);
        if (copy == NULL) {
            /* The create request has not been sent yet. Without a device, dropping the last
               reference sends no close request. */
            file->DeviceObject = NULL;
            ObDereferenceObject(file);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(copy, ea_buffer, ea_length);
    }
    NTSTATUS status = SendFileRequest(file, IRP_MJ_CREATE, copy, ea_length);
    free(copy);
    /* The handle takes a reference of its own, next to the one held since NewFile. */
    if (NT_SUCCESS(status)) status = NtkInsertHandle(file, NtkFileObject, attributes, handle);
    if (!NT_SUCCESS(status)) {
        /* A file whose create failed is never closed: no driver knows it. */
        file->DeviceObject = NULL;
    }
    /* Drops the reference from NewFile. After a success the handle keeps the file alive; after a
       failure this was the last reference and the file goes. */
    ObDereferenceObject(file);
    return status;
}

NTSTATUS NtkReferenceFileByHandle(HANDLE32 handle, KPROCESSOR_MODE mode, PFILE_OBJECT* file) {
    void* object = NULL;
    const NTSTATUS status = ObReferenceObjectByHandle(handle, mode, NtkFileObject, &object);
    if (NT_SUCCESS(status)) *file = object;
    return status;
}

void NtkFileCleanup(void* file) {
    PFILE_OBJECT opened = file;
    /* A file without a device belongs to an open that failed, so no driver is told of it. */
    if (opened->DeviceObject != NULL) (void)SendFileRequest(opened, IRP_MJ_CLEANUP, NULL, 0);
}

void NtkFileClose(void* file) {
    PFILE_OBJECT opened = file;
    /* Files of IoGetDeviceObjectPointer were never opened with a create request: FsContext2 and
     * FsContext are both 0 for them on our transports, and their close reaches no one. */
    if (opened->DeviceObject != NULL && (opened->FsContext != NULL || opened->FsContext2 != 0)) {
        (void)SendFileRequest(opened, IRP_MJ_CLOSE, NULL, 0);
    }
}

/* ---- requests */

PIRP IoAllocateIrp(int8_t stack_size) {
    if (stack_size < 1 || stack_size > 16) return NULL;
    /* The stack locations follow the request in the same block, so IoFreeIrp releases both with
       one free. */
    PIRP irp = calloc(1, sizeof(IRP) + (size_t)stack_size * sizeof(IO_STACK_LOCATION));
    if (irp == NULL) return NULL;
    irp->Stack = (PIO_STACK_LOCATION)(void*)(irp + 1);
    irp->StackCount = stack_size;
    /* The request starts one above its highest location, owned by no driver yet. With 2 locations,
       CurrentLocation is 3; the first IoCallDriver makes it 2, at Stack[1], and the second makes
       it 1, at Stack[0]. */
    irp->CurrentLocation = (int8_t)(stack_size + 1);
    irp->CurrentStackLocation = irp->Stack + stack_size;
    return irp;
}

void IoFreeIrp(PIRP irp) { free(irp); }

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
    if (irp->CurrentLocation > irp->StackCount) KeBugCheckEx(0x35, "no current stack location");
    return irp->CurrentStackLocation;
}

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
    if (irp->CurrentLocation <= 1) KeBugCheckEx(0x35, "no next stack location");
    return irp->CurrentStackLocation - 1;
}

/* Steps back up by one, so that the following IoCallDriver lands on the same location again and
   the lower driver sees the parameters this driver got. The completion routine in that location
   belongs to the driver above, so a driver that wants its own must copy the location instead. */
void IoSkipCurrentIrpStackLocation(PIRP irp) {
    irp->CurrentLocation++;
    irp->CurrentStackLocation++;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    /* The routine and its flags belong to the driver above. Copied down, they would make that
       routine run twice for one completion. */
    next->CompletionRoutine = NULL;
    next->Context = NULL;
    next->Control = 0;
}

/* The routine is kept in the next lower location, the one the called driver will use, and runs
   when that driver completes the request. Set it after copying the location, as the copy clears
   it. */
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, void* context, int on_success,
                            int on_error, int on_cancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control =
        (uint8_t)((on_success ? SL_INVOKE_ON_SUCCESS : 0) | (on_error ? SL_INVOKE_ON_ERROR : 0) |
                  (on_cancel ? SL_INVOKE_ON_CANCEL : 0));
}

void IoMarkIrpPending(PIRP irp) {
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    if (irp->CurrentLocation <= 1) KeBugCheckEx(0x35, "no more stack locations");
    irp->CurrentLocation--;
    irp->CurrentStackLocation--;
    PIO_STACK_LOCATION location = irp->CurrentStackLocation;
    /* IoCompleteRequest reads this back to tell a completion routine which device it runs for. */
    location->DeviceObject = device;
    return device->DriverObject->MajorFunction[location->MajorFunction](device, irp);
}

/* Walks from the current location up past the last one. With 2 locations and the request at 1, the
   first pass handles location 1 and runs its routine for the device in location 2; the second
   handles location 2, whose routine was set by the sender and gets a NULL device. */
void IoCompleteRequest(PIRP irp) {
    if (irp->IoStatus.Status == STATUS_PENDING) KeBugCheckEx(0x44, "completed with pending");
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION location = irp->CurrentStackLocation;
        /* The location's fields are read before the routine is called, since the routine may free
           or reuse the request. */
        const uint8_t control = location->Control;
        irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        void* context = location->Context;
        irp->CurrentLocation++;
        irp->CurrentStackLocation++;
        /* Read anew on each pass, because a completion routine may have changed the status for the
           drivers above it. */
        const NTSTATUS status = irp->IoStatus.Status;
        /* A cancelled request looks only at the cancel flag, whatever its status is. */
        const int wanted = irp->Cancel          ? (control & SL_INVOKE_ON_CANCEL) != 0
                           : NT_SUCCESS(status) ? (control & SL_INVOKE_ON_SUCCESS) != 0
                                                : (control & SL_INVOKE_ON_ERROR) != 0;
        if (routine != NULL && wanted) {
            PDEVICE_OBJECT above = irp->CurrentLocation <= irp->StackCount
                                       ? irp->CurrentStackLocation->DeviceObject
                                       : NULL;
            /* The routine has taken the request back and may have freed it, so nothing of it is
               touched afterwards. A later IoCompleteRequest on it goes on from the location
               reached here. */
            if (routine(above, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            /* With no routine to do it, the pending mark is carried up to the next location. A
               routine that does run must call IoMarkIrpPending itself when PendingReturned is set. */
            IoMarkIrpPending(irp);
        }
    }
    /* The result is stored before the event is set, and the event comes last: the waiting thread
       may free the request as soon as it wakes. */
    if (irp->UserIosb != NULL) *irp->UserIosb = irp->IoStatus;
    if (irp->UserEvent != NULL) (void)KeSetEvent(irp->UserEvent);
}

/* Sends a request and returns its final status, not what the dispatch routine returned. It may
   block without a time limit, so it must be called below DISPATCH_LEVEL. */
NTSTATUS NtkCallDriverAndWait(PDEVICE_OBJECT device, PIRP irp) {
    KEVENT done;
    IO_STATUS_BLOCK result = {STATUS_PENDING, 0};
    KeInitializeEvent(&done, NotificationEvent, 0);
    irp->UserEvent = &done;
    irp->UserIosb = &result;
    const NTSTATUS status = IoCallDriver(device, irp);
    /* A driver that completed the request during the call has already set the event, and then no
       wait is needed. */
    if (status == STATUS_PENDING || KeReadStateEvent(&done) == 0) {
        (void)KeWaitForSingleObject(&done, NULL);
    }
    /* Both pointers lead into this function's stack frame and must not outlive it in the request. */
    irp->UserEvent = NULL;
    irp->UserIosb = NULL;
    return result.Status;
}

/* Describes the caller's memory without copying it, so that memory must stay valid as long as the
   MDL is used. */
PMDL IoAllocateMdl(void* address, uint32_t length) {
    PMDL mdl = calloc(1, sizeof *mdl);
    if (mdl == NULL) return NULL;
    mdl->StartVa = address;
    mdl->ByteCount = length;
    return mdl;
}

void IoFreeMdl(PMDL mdl) { free(mdl); }

/* The address is the one given to IoAllocateMdl, since no separate system mapping is made. */
void* MmGetSystemAddressForMdlSafe(PMDL mdl) { return mdl->StartVa; }
