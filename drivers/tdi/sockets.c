/* Address objects and socket contexts: their lists, lookups, reporting routines, closing,
 * resynchronisation and the clean-up at a process's exit. */
#include <stddef.h>
#include <string.h>

#include "drivers/tdi/internal/tdi_internal.h"

#define NFX_LIST_TAG 0x4C584E46u /* "FNXL" */

static ListEntry OpenAddrObjList, FreeAddrObjList, OpenSocketContextList, FreeSocketContextList;
static KSPIN_LOCK OpenAddrObjListLock, FreeAddrObjListLock, OpenSocketContextListLock,
    FreeSocketContextListLock;
static uint32_t next_record_id = 1; /* atomic */

static void InitHead(ListEntry* head) { head->next = head->prev = head; }
static int IsEmpty(const ListEntry* head) { return head->next == head; }
static void InsertTail(ListEntry* head, ListEntry* entry) {
    entry->prev = head->prev;
    entry->next = head;
    head->prev->next = entry;
    head->prev = entry;
}
static void Unlink(ListEntry* entry) {
    if (entry->next == NULL) return;
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    entry->next = entry->prev = NULL;
}
static ListEntry* RemoveHead(ListEntry* head) {
    if (IsEmpty(head)) return NULL;
    ListEntry* entry = head->next;
    Unlink(entry);
    return entry;
}
#define RECORD_OF(entry, type) ((type*)(void*)((char*)(entry)-offsetof(type, links)))

void NfxInitLists(void) {
    InitHead(&OpenAddrObjList);
    InitHead(&FreeAddrObjList);
    InitHead(&OpenSocketContextList);
    InitHead(&FreeSocketContextList);
    KeInitializeSpinLock(&OpenAddrObjListLock);
    KeInitializeSpinLock(&FreeAddrObjListLock);
    KeInitializeSpinLock(&OpenSocketContextListLock);
    KeInitializeSpinLock(&FreeSocketContextListLock);
}

/* ---- address objects */

AddrObj* AllocateAddrObj(void) {
    KIRQL old;
    KeAcquireSpinLock(&FreeAddrObjListLock, &old);
    ListEntry* entry = RemoveHead(&FreeAddrObjList);
    KeReleaseSpinLock(&FreeAddrObjListLock, old);
    if (entry != NULL) {
        AddrObj* address = RECORD_OF(entry, AddrObj);
        memset(address, 0, offsetof(AddrObj, mutex));
        return address;
    }
    AddrObj* address = ExAllocatePoolWithTag(sizeof *address, NFX_LIST_TAG);
    if (address == NULL) return NULL;
    KeInitializeMutex(&address->mutex);
    address->id = __atomic_fetch_add(&next_record_id, 1, __ATOMIC_RELAXED);
    return address;
}

void LinkOpenAddrObj(AddrObj* address) {
    KIRQL old;
    KeAcquireSpinLock(&OpenAddrObjListLock, &old);
    InsertTail(&OpenAddrObjList, &address->links);
    KeReleaseSpinLock(&OpenAddrObjListLock, old);
}

void FreeAddrObj(AddrObj* address) {
    KIRQL old;
    KeAcquireSpinLock(&OpenAddrObjListLock, &old);
    Unlink(&address->links);
    KeReleaseSpinLock(&OpenAddrObjListLock, old);
    KeAcquireSpinLock(&FreeAddrObjListLock, &old);
    InsertTail(&FreeAddrObjList, &address->links);
    KeReleaseSpinLock(&FreeAddrObjListLock, old);
}

AddrObj* TDIH_GetAddrObjFromFileObject(PFILE_OBJECT file) {
    AddrObj* found = NULL;
    KIRQL old;
    KeAcquireSpinLock(&OpenAddrObjListLock, &old);
    for (ListEntry* entry = OpenAddrObjList.next; entry != &OpenAddrObjList; entry = entry->next) {
        if (RECORD_OF(entry, AddrObj)->file == file) {
            found = RECORD_OF(entry, AddrObj);
            break;
        }
    }
    KeReleaseSpinLock(&OpenAddrObjListLock, old);
    return found;
}

AddrObj* TDIH_GetAddrObjFromFileObjectEx(TDIH_DeviceExtension* extension, PFILE_OBJECT file) {
    AddrObj* address = TDIH_GetAddrObjFromFileObject(file);
    if (address != NULL || extension == NULL) return address;
    address = AllocateAddrObj();
    if (address == NULL) return NULL;
    address->extension = extension;
    NfxSetAddressFile(address, file);
    address->pid = PsGetCurrentProcessId();
    address->user = NtkGetCurrentProcessUser();
    address->protocol = NfxGetProtocolInfo(extension);
    KS_GetCurrentProcessName(address->name);
    LinkOpenAddrObj(address);
    /* The address's socket and its SOCKET_BIND come with it. */
    SocketContext* socket = GetSocketContextFromAddressObject(extension, address);
    if (socket != NULL) (void)NfxReport(socket, EVT_SOCKET_BIND, 0, 0, 0, 0);
    return address;
}

/* ---- socket contexts */

SocketContext* AllocateSocketContext(void) {
    KIRQL old;
    KeAcquireSpinLock(&FreeSocketContextListLock, &old);
    ListEntry* entry = RemoveHead(&FreeSocketContextList);
    KeReleaseSpinLock(&FreeSocketContextListLock, old);
    if (entry != NULL) {
        SocketContext* socket = RECORD_OF(entry, SocketContext);
        NfxRecycle(socket);
        return socket;
    }
    SocketContext* socket = ExAllocatePoolWithTag(sizeof *socket, NFX_LIST_TAG);
    if (socket == NULL) return NULL;
    KeInitializeMutex(&socket->mutex);
    KeInitializeEvent(&socket->idle, NotificationEvent, 1);
    socket->id = __atomic_fetch_add(&next_record_id, 1, __ATOMIC_RELAXED);
    return socket;
}

void NfxRecycle(SocketContext* socket) {
    memset(socket, 0, offsetof(SocketContext, deferred) + sizeof socket->deferred);
    (void)KeSetEvent(&socket->idle);
}

void NfxSetConnectionFile(SocketContext* socket, PFILE_OBJECT file) {
    socket->connection_file = file;
    socket->connection_file_id = file != NULL ? NtkObjectId(file) : 0;
}

void NfxSetAddressFile(AddrObj* address, PFILE_OBJECT file) {
    address->file = file;
    address->file_id = file != NULL ? NtkObjectId(file) : 0;
}

void LinkOpenSocket(SocketContext* socket) {
    KIRQL old;
    KeAcquireSpinLock(&OpenSocketContextListLock, &old);
    InsertTail(&OpenSocketContextList, &socket->links);
    KeReleaseSpinLock(&OpenSocketContextListLock, old);
}

void UnlinkOpenSocket(SocketContext* socket) {
    KIRQL old;
    KeAcquireSpinLock(&OpenSocketContextListLock, &old);
    Unlink(&socket->links);
    KeReleaseSpinLock(&OpenSocketContextListLock, old);
}

void FreeSocketContext(SocketContext* socket) {
    UnlinkOpenSocket(socket);
    KIRQL old;
    KeAcquireSpinLock(&FreeSocketContextListLock, &old);
    InsertTail(&FreeSocketContextList, &socket->links);
    KeReleaseSpinLock(&FreeSocketContextListLock, old);
}

typedef int (*SocketMatch)(const SocketContext* socket, const void* key);

static SocketContext* FindSocket(SocketMatch match, const void* key) {
    SocketContext* found = NULL;
    KIRQL old;
    KeAcquireSpinLock(&OpenSocketContextListLock, &old);
    for (ListEntry* entry = OpenSocketContextList.next; entry != &OpenSocketContextList;
         entry = entry->next) {
        if (match(RECORD_OF(entry, SocketContext), key)) {
            found = RECORD_OF(entry, SocketContext);
            break;
        }
    }
    KeReleaseSpinLock(&OpenSocketContextListLock, old);
    return found;
}

static int ByConnectionFile(const SocketContext* socket, const void* key) {
    return socket->connection_file == key;
}
static int ByConnectionContext(const SocketContext* socket, const void* key) {
    return socket->connection_context == key;
}
static int ByAddress(const SocketContext* socket, const void* key) {
    return socket->address == key;
}

SocketContext* GetSocketContextFromConnectionObject(TDIH_DeviceExtension* extension,
                                                    PFILE_OBJECT file) {
    SocketContext* socket = FindSocket(ByConnectionFile, file);
    if (socket != NULL || extension == NULL || file == NULL) return socket;
    socket = AllocateSocketContext();
    if (socket == NULL) return NULL;
    socket->extension = extension;
    NfxSetConnectionFile(socket, file);
    socket->pid = PsGetCurrentProcessId();
    socket->user = NtkGetCurrentProcessUser();
    LinkOpenSocket(socket);
    return socket;
}

SocketContext* GetSocketContextFromConnectionContext(void* connection_context) {
    return FindSocket(ByConnectionContext, connection_context);
}

SocketContext* GetSocketContextFromAddressObject(TDIH_DeviceExtension* extension,
                                                 AddrObj* address) {
    SocketContext* socket = FindSocket(ByAddress, address);
    if (socket != NULL || extension == NULL) return socket;
    socket = AllocateSocketContext();
    if (socket == NULL) return NULL;
    socket->extension = extension;
    socket->address = address;
    socket->protocol = address->protocol;
    socket->pid = PsGetCurrentProcessId();
    socket->user = NtkGetCurrentProcessUser();
    address->pid = socket->pid;
    address->user = socket->user;
    LinkOpenSocket(socket);
    return socket;
}

void NfxWaitIdle(SocketContext* socket) {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return;
    /* Events no worker has taken yet are posted here: waiting for a worker to wake for them would
     * cost this call two wake-ups. */
    NfxRunDeferred(socket);
    (void)KeWaitForSingleObject(&socket->idle, NULL);
}

/* ---- end points */

static int QueryEndPoint(PFILE_OBJECT file, uint32_t* address, uint16_t* port) {
    uint8_t info[64];
    uint32_t length = sizeof info;
    if (!NT_SUCCESS(KS_QueryAddressInfo(file, info, &length))) return 0;
    /* TDI_ADDRESS_INFO: u32 activity count, then a transport address. */
    if (length < 4) return 0;
    uint32_t found_address;
    uint16_t found_port;
    if (!NtkFindIpAddress(info + 4, length - 4, &found_address, &found_port)) return 0;
    *address = KS_ntohl(found_address);
    *port = KS_ntohs(found_port);
    return 1;
}

int GetLocalConnectionEndPoint(SocketContext* socket, uint32_t* address, uint16_t* port) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || socket->closed || socket->connection_file == NULL) {
        return 0;
    }
    (void)KeWaitForSingleObject(&socket->mutex, NULL);
    const int found = QueryEndPoint(socket->connection_file, address, port);
    KeReleaseMutex(&socket->mutex);
    return found;
}

int GetLocalTransportAddress(SocketContext* socket, uint32_t* address, uint16_t* port) {
    AddrObj* owner = socket->address;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || socket->closed || owner == NULL ||
        owner->file == NULL) {
        return 0;
    }
    (void)KeWaitForSingleObject(&socket->mutex, NULL);
    (void)KeWaitForSingleObject(&owner->mutex, NULL);
    const int found = !owner->closed && QueryEndPoint(owner->file, address, port);
    KeReleaseMutex(&owner->mutex);
    KeReleaseMutex(&socket->mutex);
    return found;
}

/* ---- reporting */

uint32_t NfxReport(SocketContext* socket, uint32_t flags, uint32_t local_address,
                   uint16_t local_port, uint32_t remote_address, uint16_t remote_port) {
    return SignalEvent(socket, local_address, local_port, flags, remote_address, remote_port, "");
}

uint32_t NfxCloseAddress(SocketContext* socket) {
    uint32_t local_address = socket->local_address;
    uint16_t local_port = socket->local_port;
    const int ported = socket->protocol == 6 || socket->protocol == 17;
    socket->closed = 1;
    if (local_address == 0 || (local_port == 0 && ported)) {
        (void)GetLocalTransportAddress(socket, &local_address, &local_port);
    }
    return SignalEvent(socket, local_address, local_port, EVT_CLOSE_SOCKET, socket->remote_address,
                       socket->remote_port, "");
}

void NfxMuteAll(SocketContext* socket) {
    socket->sendto_reported = socket->recvfrom_reported = socket->stream_reported = 1;
}

void NfxCloseConnection(SocketContext* socket) {
    socket->stream_reported = 0;
    socket->remote_address = 0;
    socket->remote_port = 0;
}

void NfxClose(SocketContext* socket) {
    (void)NfxCloseAddress(socket);
    NfxCloseConnection(socket);
    FreeSocketContext(socket);
}

/* Collects up to `limit` open sockets that match (list lock held only while walking). */
static uint32_t CollectSockets(int (*match)(const SocketContext*, uintptr_t), uintptr_t key,
                               SocketContext** out, uint32_t limit) {
    uint32_t count = 0;
    KIRQL old;
    KeAcquireSpinLock(&OpenSocketContextListLock, &old);
    for (ListEntry* entry = OpenSocketContextList.next;
         entry != &OpenSocketContextList && count < limit; entry = entry->next) {
        SocketContext* socket = RECORD_OF(entry, SocketContext);
        if (match(socket, key)) out[count++] = socket;
    }
    KeReleaseSpinLock(&OpenSocketContextListLock, old);
    return count;
}

static int IdleOnAddress(const SocketContext* socket, uintptr_t key) {
    const uint32_t kind = socket->last_flags & ~NFX_EVT_PRE_OPERATION;
    return socket->address == (const AddrObj*)key && socket->remote_address == 0 &&
           socket->remote_port == 0 && (kind == EVT_SOCKET_BIND || kind == EVT_LISTEN);
}

void NfxCleanup(AddrObj* address) {
    SocketContext* sockets[1];
    /* One at a time: each close changes the list. */
    while (CollectSockets(IdleOnAddress, (uintptr_t)address, sockets, 1) == 1) {
        NfxClose(sockets[0]);
    }
}

static int AnySocket(const SocketContext* socket, uintptr_t key) {
    (void)socket;
    (void)key;
    return 1;
}

void NfxResyncSockets(void) {
    /* Records are never returned to the pool, so the snapshot's pointers stay valid; the events
     * are notifications, never held, and are posted outside the list lock. */
    enum { kLimit = 65536 };
    SocketContext** sockets = ExAllocatePoolWithTag(kLimit * sizeof *sockets, NFX_LIST_TAG);
    if (sockets == NULL) return;
    const uint32_t count = CollectSockets(AnySocket, 0, sockets, kLimit);
    if (count != 0) {
        (void)SignalEvent(NULL, 0, 0, EVT_BEGIN_RESYNC, 0, 0, "");
        for (uint32_t i = 0; i < count; i++) {
            SocketContext* socket = sockets[i];
            (void)SignalEvent(socket, socket->local_address, socket->local_port,
                              (socket->last_flags & ~NFX_EVT_PRE_OPERATION) | EVT_SOCKET_RESYNC,
                              socket->remote_address, socket->remote_port, "");
        }
        (void)SignalEvent(NULL, 0, 0, EVT_END_RESYNC, 0, 0, "");
    }
    ExFreePool(sockets);
}

static int OfProcess(const SocketContext* socket, uintptr_t pid) {
    return socket->address != NULL ? socket->address->pid == pid : socket->pid == pid;
}

void FreeProcessSocketContexts(uint32_t pid) {
    SocketContext* sockets[1];
    while (CollectSockets(OfProcess, pid, sockets, 1) == 1) NfxClose(sockets[0]);
}

void FreeProcessAddressObjects(uint32_t pid) {
    for (;;) {
        AddrObj* found = NULL;
        KIRQL old;
        KeAcquireSpinLock(&OpenAddrObjListLock, &old);
        for (ListEntry* entry = OpenAddrObjList.next; entry != &OpenAddrObjList;
             entry = entry->next) {
            if (RECORD_OF(entry, AddrObj)->pid == pid) {
                found = RECORD_OF(entry, AddrObj);
                break;
            }
        }
        KeReleaseSpinLock(&OpenAddrObjListLock, old);
        if (found == NULL) return;
        found->closed = 1;
        FreeAddrObj(found);
    }
}
