/* The event queue: the ring of event records, SignalEvent with its filters, held events and their
 * verdict objects, the control messages and the application list. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "drivers/tdi/internal/tdi_internal.h"

QueueControl* pGlobals;
EventQueue* pMQ;

#define NFX_APP_ENTRIES 256u
#define NFX_APP_LIST_BUFFER 2048u
#define NFX_APP_NAME_BUFFER 4096u
#define NFX_POOL_TAG 0x5846584Eu /* "NFXF" */

static uint8_t* pAppList; /* entry table then name space; guarded by the application-list lock */
static char message_tag[NFX_MESSAGE_TAG] = NFX_DEFAULT_MESSAGE_TAG;
static uint32_t gSyncCount;
static uint32_t drop_run; /* drops since the last written event; ring lock */
static uint32_t held_kinds = NFX_TDI_HOLD_EVERY_VERDICT; /* set by the host before it serves */

void NfxTdi_SetHeldKinds(uint32_t pre_kinds) {
    __atomic_store_n(&held_kinds, pre_kinds, __ATOMIC_RELEASE);
}

uint32_t NfxTdi_HeldKinds(void) { return __atomic_load_n(&held_kinds, __ATOMIC_ACQUIRE); }

/* Whether a verdict event holds its thread for the service's answer. */
static int HoldsForVerdict(uint32_t flags) {
    const uint32_t kinds = __atomic_load_n(&held_kinds, __ATOMIC_ACQUIRE);
    if (kinds == NFX_TDI_HOLD_EVERY_VERDICT) return 1;
    return (flags & NFX_EVT_PRE_OPERATION) != 0 && (flags & kinds & ~NFX_EVT_PRE_OPERATION) != 0;
}

void NfxTdi_SetMessageTag(const char* tag) {
    if (strnlen(tag, NFX_MESSAGE_TAG) != NFX_MESSAGE_TAG_LENGTH) return;
    memcpy(message_tag, tag, NFX_MESSAGE_TAG_LENGTH + 1);
}

/* ---- resources */

void NfxCreateNotifyEvent(void) {
    if (pGlobals == NULL || pGlobals->notification_event != NULL) return;
    HANDLE32 handle = 0;
    void* object = NULL;
    if (!NT_SUCCESS(ZwCreateEvent(&handle, OBJ_KERNEL_HANDLE, NFX_TDI_NOTIFICATION_EVENT,
                                  SynchronizationEvent))) {
        return;
    }
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, KernelMode, NtkEventObject, &object))) {
        (void)ZwClose(handle);
        return;
    }
    pGlobals->notification_handle = handle;
    pGlobals->notification_event = object;
}

NTSTATUS NfxAllocateResources(void) {
    NfxInitLists();
    pMQ = ExAllocatePoolWithTag(sizeof *pMQ, NFX_POOL_TAG);
    pGlobals = ExAllocatePoolWithTag(sizeof *pGlobals, NFX_POOL_TAG);
    pAppList = ExAllocatePoolWithTag(NFX_APP_LIST_BUFFER + NFX_APP_NAME_BUFFER, NFX_POOL_TAG);
    if (pMQ == NULL || pGlobals == NULL || pAppList == NULL) {
        NfxFreeResources();
        return STATUS_UNSUCCESSFUL;
    }
    pGlobals->pre_timeout = 5;
    pGlobals->post_timeout = 5;
    pGlobals->options = 0x1C6;
    KeInitializeSpinLock(&pGlobals->ring_lock);
    KeInitializeSpinLock(&pGlobals->deferred_lock);
    KeInitializeSpinLock(&pGlobals->app_list_lock);
    NfxCreateNotifyEvent();
    return STATUS_SUCCESS;
}

void NfxFreeResources(void) {
    if (pGlobals != NULL && pGlobals->notification_event != NULL) {
        ObDereferenceObject(pGlobals->notification_event);
        (void)ZwClose(pGlobals->notification_handle);
    }
    ExFreePool(pMQ);
    ExFreePool(pGlobals);
    ExFreePool(pAppList);
    pMQ = NULL;
    pGlobals = NULL;
    pAppList = NULL;
}

uint32_t NfxBlockOnEvent(uint32_t option_bit) { return pGlobals->options & option_bit; }

/* ---- the application list */

static void AppEntry(uint32_t index, uint32_t* length, uint32_t* offset) {
    memcpy(length, pAppList + index * 8u, 4);
    memcpy(offset, pAppList + index * 8u + 4u, 4);
}

static void SetAppEntry(uint32_t index, uint32_t length, uint32_t offset) {
    memcpy(pAppList + index * 8u, &length, 4);
    memcpy(pAppList + index * 8u + 4u, &offset, 4);
}

static char* AppNames(void) { return (char*)pAppList + NFX_APP_LIST_BUFFER; }

/* Index of the name among the entries, or NFX_APP_ENTRIES (list lock held). */
static uint32_t FindApp(const char* name, size_t length) {
    for (uint32_t i = 0; i < NFX_APP_ENTRIES; i++) {
        uint32_t entry_length, offset;
        AppEntry(i, &entry_length, &offset);
        if (entry_length == 0) break;
        if (entry_length == length + 1u && offset <= NFX_APP_NAME_BUFFER - entry_length &&
            strncasecmp(AppNames() + offset, name, length) == 0) {
            return i;
        }
    }
    return NFX_APP_ENTRIES;
}

uint32_t IsAppInList(const char* name, int take_lock) {
    KIRQL old;
    if (take_lock) KeAcquireSpinLock(&pGlobals->app_list_lock, &old);
    const uint32_t found = FindApp(name, strnlen(name, NFX_MESSAGE_NAME - 1)) < NFX_APP_ENTRIES;
    if (take_lock) KeReleaseSpinLock(&pGlobals->app_list_lock, old);
    return found ? 0u : 14u;
}

static uint32_t AddAppToList(const char* name, size_t length) {
    if (FindApp(name, length) < NFX_APP_ENTRIES) return 18;
    uint32_t free_index = NFX_APP_ENTRIES, at = 0;
    for (uint32_t i = 0; i < NFX_APP_ENTRIES; i++) {
        uint32_t entry_length, offset;
        AppEntry(i, &entry_length, &offset);
        if (entry_length == 0) {
            free_index = i;
            break;
        }
        at = offset + entry_length;
    }
    if (free_index == NFX_APP_ENTRIES) return 15;
    if (at > NFX_APP_NAME_BUFFER || NFX_APP_NAME_BUFFER - at < length + 1u) return 16;
    memcpy(AppNames() + at, name, length);
    AppNames()[at + length] = '\0';
    SetAppEntry(free_index, (uint32_t)length + 1u, at);
    return 0;
}

static uint32_t RemoveAppFromList(const char* name, size_t length) {
    const uint32_t index = FindApp(name, length);
    if (index == NFX_APP_ENTRIES) return 14;
    uint32_t removed_length, removed_offset;
    AppEntry(index, &removed_length, &removed_offset);
    const uint32_t tail = removed_offset + removed_length;
    memmove(AppNames() + removed_offset, AppNames() + tail, NFX_APP_NAME_BUFFER - tail);
    memset(AppNames() + NFX_APP_NAME_BUFFER - removed_length, 0, removed_length);
    for (uint32_t i = 0; i < NFX_APP_ENTRIES; i++) {
        uint32_t entry_length, offset;
        AppEntry(i, &entry_length, &offset);
        if (entry_length == 0) break;
        if (offset > removed_offset) SetAppEntry(i, entry_length, offset - removed_length);
    }
    memmove(pAppList + index * 8u, pAppList + (index + 1u) * 8u,
            (NFX_APP_ENTRIES - index - 1u) * 8u);
    SetAppEntry(NFX_APP_ENTRIES - 1u, 0, 0);
    return 0;
}

static void ClearAllListEntries(void) {
    memset(pAppList, 0, NFX_APP_LIST_BUFFER + NFX_APP_NAME_BUFFER);
}

/* ---- posting */

typedef struct DeferredEvent {
    WORK_QUEUE_ITEM item;
    struct DeferredEvent* next; /* the socket's next deferred event (the deferred lock) */
    SocketContext* socket;
    uint32_t local_address, remote_address, flags;
    uint16_t local_port, remote_port;
    uint32_t stores; /* the socket's store count when the event was deferred */
} DeferredEvent;

static uint32_t Signal(SocketContext* socket, uint32_t local_address, uint16_t local_port,
                       uint32_t flags, uint32_t remote_address, uint16_t remote_port, int deferred);

/* Takes the event off its socket's list of events not yet started (where it is listed). */
static void Unlist(DeferredEvent* deferred) {
    KIRQL old;
    KeAcquireSpinLock(&pGlobals->deferred_lock, &old);
    for (DeferredEvent** at = &deferred->socket->deferred; *at != NULL; at = &(*at)->next) {
        if (*at == deferred) {
            *at = deferred->next;
            break;
        }
    }
    KeReleaseSpinLock(&pGlobals->deferred_lock, old);
}

static void NfxNotifyWorkItemRoutine(void* parameter) {
    DeferredEvent* deferred = parameter;
    SocketContext* socket = deferred->socket;
    Unlist(deferred);
    /* The socket's fields are the reporting path's, which runs under the socket's mutex on the
     * request's thread too; a work item runs at PASSIVE_LEVEL and may wait for it. */
    (void)KeWaitForSingleObject(&socket->mutex, NULL);
    const int ported = socket->protocol == 6 || socket->protocol == 17;
    if (deferred->local_address == 0 || (deferred->local_port == 0 && ported)) {
        if (!GetLocalConnectionEndPoint(socket, &deferred->local_address, &deferred->local_port)) {
            (void)GetLocalTransportAddress(socket, &deferred->local_address, &deferred->local_port);
        }
    }
    /* A report the socket's own thread made meanwhile stored newer end points (a connect's
     * remote end after its address's bind): they stay. */
    const int newer = socket->stores != deferred->stores;
    const uint32_t kept_local_address = socket->local_address;
    const uint32_t kept_remote_address = socket->remote_address;
    const uint16_t kept_local_port = socket->local_port;
    const uint16_t kept_remote_port = socket->remote_port;
    (void)Signal(socket, deferred->local_address, deferred->local_port, deferred->flags,
                 deferred->remote_address, deferred->remote_port, 1);
    if (newer) {
        socket->local_address = kept_local_address;
        socket->local_port = kept_local_port;
        socket->remote_address = kept_remote_address;
        socket->remote_port = kept_remote_port;
    }
    KeReleaseMutex(&socket->mutex);
    if (__atomic_sub_fetch(&socket->pending, 1, __ATOMIC_ACQ_REL) == 0) {
        (void)KeSetEvent(&socket->idle);
    }
    ExFreePool(deferred);
}

static void Defer(SocketContext* socket, uint32_t local_address, uint16_t local_port,
                  uint32_t flags, uint32_t remote_address, uint16_t remote_port) {
    DeferredEvent* deferred = ExAllocatePoolWithTag(sizeof *deferred, NFX_POOL_TAG);
    if (deferred == NULL) return;
    deferred->socket = socket;
    deferred->local_address = local_address;
    deferred->local_port = local_port;
    deferred->flags = flags;
    deferred->remote_address = remote_address;
    deferred->remote_port = remote_port;
    deferred->stores = socket->stores;
    deferred->next = NULL;
    KeClearEvent(&socket->idle);
    __atomic_add_fetch(&socket->pending, 1, __ATOMIC_ACQ_REL);
    ExInitializeWorkItem(&deferred->item, NfxNotifyWorkItemRoutine, deferred);
    KIRQL old;
    KeAcquireSpinLock(&pGlobals->deferred_lock, &old);
    DeferredEvent** last = &socket->deferred;
    while (*last != NULL) last = &(*last)->next;
    *last = deferred;
    KeReleaseSpinLock(&pGlobals->deferred_lock, old);
    ExQueueWorkItem(&deferred->item, CriticalWorkQueue);
}

void NfxRunDeferred(SocketContext* socket) {
    for (;;) {
        /* Only the oldest, and only while it is still queued: a worker that has started it posts
         * it, and the later ones wait behind it so that the order holds. Listed events are not
         * freed before they are unlisted, under the lock held here. */
        KIRQL old;
        KeAcquireSpinLock(&pGlobals->deferred_lock, &old);
        DeferredEvent* first = socket->deferred;
        const int taken = first != NULL && ExTakeQueuedWorkItem(&first->item);
        if (taken) socket->deferred = first->next;
        KeReleaseSpinLock(&pGlobals->deferred_lock, old);
        if (!taken) return;
        ExRunTakenWorkItem(&first->item);
    }
}

/* Step 8: whether a socket event is reported. */
static int DecideReport(SocketContext* socket, uint32_t flags, uint32_t local_address,
                        uint16_t local_port, uint32_t remote_address, uint16_t remote_port) {
    socket->protocol =
        socket->address != NULL ? socket->address->protocol : NfxGetProtocolInfo(socket->extension);
    const uint32_t kind = flags & ~NFX_EVT_PRE_OPERATION;
    const int pre = (flags & NFX_EVT_PRE_OPERATION) != 0;
    const int ported = socket->protocol != 0 && socket->protocol != 1;
    if (kind & EVT_SOCKET_RESYNC) {
        if (!(ported && local_port == 0)) NfxMuteAll(socket);
        return 1;
    }
    if (kind == EVT_SENDTO || kind == EVT_RECVFROM) {
        uint8_t* mark = kind == EVT_SENDTO ? &socket->sendto_reported : &socket->recvfrom_reported;
        if (!*mark) {
            if (pre) return 1;
            if (ported && local_port == 0) return 0;
            *mark = 1;
            return 1;
        }
        if (local_address != socket->local_address || local_port != socket->local_port) return 1;
        return (pMQ->mask & NFX_EVT_MASK_ANY_REMOTE) == 0 &&
               (remote_address != socket->remote_address || remote_port != socket->remote_port);
    }
    if (!pre && (kind & (EVT_CONNECT | EVT_ACCEPT | EVT_SEND | EVT_RECV))) {
        if (local_port == 0) return 0;
        socket->stream_reported = 1;
    }
    return 1;
}

static void ReleaseSlotObjects(uint32_t slot) {
    for (int i = 0; i < 2; i++) {
        if (pMQ->slot_objects[slot][i] != NULL) ObDereferenceObject(pMQ->slot_objects[slot][i]);
        pMQ->slot_objects[slot][i] = NULL;
    }
}

/* A thread held for a verdict, on its own stack while it waits and listed under the ring lock:
 * its answer still reaches it after its slot was written over by later events, since the
 * handles the thread keeps open keep both objects alive. */
typedef struct VerdictWaiter {
    struct VerdictWaiter* next;
    uint32_t sequence;
    uint32_t object_ids[2]; /* SYNC, BLOCK: the ids the service answers with */
    KEVENT* objects[2];
    NfxTdiAllowHook hook; /* called on the service's allowing answer; NULL none */
    void* context;
    int allowed; /* the hook was called (ring lock) */
} VerdictWaiter;

static VerdictWaiter* verdict_waiters; /* ring lock */
static _Thread_local NfxTdiAllowHook allow_hook;
static _Thread_local void* allow_context;
/* The calling thread's quieted reports (NfxTdi_QuietReports), and whether one is owed its
 * notification. */
static _Thread_local int quiet_reports;
static _Thread_local int notification_owed;

void NfxTdi_QuietReports(int quiet) {
    quiet_reports = quiet;
    if (quiet || !notification_owed) return;
    notification_owed = 0;
    if (pGlobals != NULL && pGlobals->notification_event != NULL) {
        (void)KeSetEvent(pGlobals->notification_event);
    }
}

/* Whether an event just queued (ring lock) sets the notification event: not when the thread's
 * reports are quieted and the event holds nothing (that one is owed to the next that holds, or to
 * the quieting's end). The caller sets it once the ring lock is released (Notify): the service's
 * wake-up, done while the event is set, would otherwise keep the ring from the thread that comes
 * to fetch the event. */
static int NotificationDue(int holds) {
    if (pGlobals->notification_event == NULL) return 0;
    if (quiet_reports && !holds) {
        notification_owed = 1;
        return 0;
    }
    notification_owed = 0;
    return 1;
}

/* Sets the notification event (not under the ring lock). The event lives as long as the driver. */
static void Notify(void) { (void)KeSetEvent(pGlobals->notification_event); }

void NfxTdi_SetAllowHook(NfxTdiAllowHook hook, void* context) {
    allow_hook = hook;
    allow_context = context;
}

/* The service allowed the event of `sequence`: its waiter's hook is called, once (ring lock). */
static void AllowedEarly(uint32_t sequence) {
    for (VerdictWaiter* waiter = verdict_waiters; waiter != NULL; waiter = waiter->next) {
        if (waiter->sequence != sequence) continue;
        if (waiter->hook != NULL && !waiter->allowed) {
            waiter->allowed = 1;
            waiter->hook(waiter->context);
        }
        return;
    }
}

static void UnlinkWaiter(const VerdictWaiter* waiter) {
    for (VerdictWaiter** link = &verdict_waiters; *link != NULL; link = &(*link)->next) {
        if (*link == waiter) {
            *link = waiter->next;
            return;
        }
    }
}

/* Releases a slot's verdict objects and forgets its verdict (ring lock held). */
static void ClearVerdict(uint32_t slot) {
    EventRecord* record = &pMQ->slots[slot];
    ReleaseSlotObjects(slot);
    record->allowHandle = record->allowObject = 0;
    record->blockHandle = record->blockObject = 0;
    record->sequence = 0;
}

static void CreateVerdictObjects(uint32_t sequence, uint64_t tick, HANDLE32 handles[2],
                                 KEVENT* objects[2]) {
    static const char* const prefixes[2] = {"SYNC", "BLOCK"};
    for (int i = 0; i < 2; i++) {
        char name[48];
        void* object = NULL;
        snprintf(name, sizeof name, "%s-%08X-%08X-%08X", prefixes[i], sequence,
                 (uint32_t)(tick >> 32), (uint32_t)tick);
        if (!NT_SUCCESS(
                ZwCreateEvent(&handles[i], OBJ_KERNEL_HANDLE, name, SynchronizationEvent))) {
            handles[i] = 0;
            break;
        }
        if (!NT_SUCCESS(
                ObReferenceObjectByHandle(handles[i], KernelMode, NtkEventObject, &object))) {
            break;
        }
        objects[i] = object;
    }
    if (objects[0] == NULL || objects[1] == NULL) {
        /* Either both or none: the event is then queued without verdict objects. */
        for (int i = 0; i < 2; i++) {
            if (objects[i] != NULL) ObDereferenceObject(objects[i]);
            if (handles[i] != 0) (void)ZwClose(handles[i]);
            objects[i] = NULL;
            handles[i] = 0;
        }
    }
}

/* Drops an event the full ring has no slot for (ring lock held): counted, and said once per run
 * of drops. */
static void CountDropped(void) {
    pGlobals->dropped++;
    if (drop_run++ == 0) DbgPrint("nfxtdi: event ring full, dropping events");
}

/* ---- the ring's share per user (ring lock held)
 *
 * Every user with events in the ring or held events waiting for a slot has an equal share of the
 * ring. While the ring has room anyone takes a slot. Once a held event waits for one, a freed
 * slot goes to a held event whose user is under their share: a user over it (one who filled the
 * ring) waits for their own events to be taken, and events that need no verdict are dropped, so
 * that one user's events cannot keep another's held calls waiting. */

/* A held event waiting for a slot, on its thread's stack and listed under the ring lock. Each has
 * its own event, which only it clears: a freed slot wakes every waiter, and a waiter that finds
 * the slot is not for it waits again without taking the wake from one it is for. */
typedef struct SlotWaiter {
    struct SlotWaiter* next;
    KEVENT freed;
} SlotWaiter;

static SlotWaiter* slot_waiter_list; /* ring lock */

/* A slot may have come free, or the shares changed: every waiter looks again. */
static void WakeSlotWaiters(void) {
    for (SlotWaiter* waiter = slot_waiter_list; waiter != NULL; waiter = waiter->next) {
        (void)KeSetEvent(&waiter->freed);
    }
}

static RingUser* FindRingUser(uint32_t user) {
    for (uint32_t i = 0; i < pGlobals->ring_user_count; i++) {
        if (pGlobals->ring_users[i].user == user) return &pGlobals->ring_users[i];
    }
    return NULL;
}

/* The user's entry, made when missing; NULL when the table is full. */
static RingUser* TakeRingUser(uint32_t user) {
    RingUser* found = FindRingUser(user);
    if (found != NULL || pGlobals->ring_user_count == NFX_TDI_RING_USERS) return found;
    found = &pGlobals->ring_users[pGlobals->ring_user_count++];
    found->user = user;
    found->queued = found->waiting = 0;
    return found;
}

/* Forgets a user with nothing left in the ring: the others' shares grow, so waiters look again. */
static void LeaveIfIdle(RingUser* entry) {
    if (entry == NULL || entry->queued != 0 || entry->waiting != 0) return;
    *entry = pGlobals->ring_users[--pGlobals->ring_user_count];
    WakeSlotWaiters();
}

static uint32_t RingShare(void) {
    const uint32_t users = pGlobals->ring_user_count != 0 ? pGlobals->ring_user_count : 1u;
    const uint32_t share = (NFX_TDI_RING_SLOTS - 1u) / users;
    return share != 0 ? share : 1u;
}

/* A held event waits for a slot while its user is under their share. */
static int UnderShareWaits(void) {
    const uint32_t share = RingShare();
    for (uint32_t i = 0; i < pGlobals->ring_user_count; i++) {
        const RingUser* entry = &pGlobals->ring_users[i];
        if (entry->waiting != 0 && entry->queued < share) return 1;
    }
    return 0;
}

/* The event in `slot` leaves the ring: its user's share has room again. */
static void ReleaseRingSlot(uint32_t slot) {
    if (!pMQ->slot_counted[slot]) return;
    pMQ->slot_counted[slot] = 0;
    RingUser* entry = FindRingUser(pMQ->slot_users[slot]);
    if (entry != NULL && entry->queued != 0) entry->queued--;
    LeaveIfIdle(entry);
}

/* Step 10: queues one event and, for a held one, waits for its verdict. A held event that finds
 * no slot for it while a service is connected (the ring full, or its user over their share while
 * another's held event waits) is never let go unasked: it waits for a slot within its verdict's
 * time-out (events that need no verdict do not take a slot while a user under their share waits),
 * and when none comes in time it gets the time-out's answer. The time-out bounds both waits
 * together. `user`: whose share the event counts in. */
static uint32_t Post(SocketContext* socket, uint32_t flags, uint32_t local_address,
                     uint16_t local_port, uint32_t remote_address, uint16_t remote_port,
                     uint32_t process_id, uint32_t user, int verdict) {
    HANDLE32 handles[2] = {0, 0};
    KEVENT* objects[2] = {NULL, NULL};
    uint32_t sequence = 0, result = 0;
    int notify = 0; /* the notification event is set once the ring lock is released */
    const uint64_t tick = KeQueryTickCount();
    const int connected = pGlobals->connected;
    const int pre = (flags & NFX_EVT_PRE_OPERATION) != 0;
    uint64_t deadline = 0;
    if (verdict && connected) {
        sequence = __atomic_add_fetch(&pGlobals->sequence, 1, __ATOMIC_ACQ_REL);
        CreateVerdictObjects(sequence, tick, handles, objects);
        if (objects[0] == NULL) sequence = 0;
        deadline = tick + 1000u * (uint64_t)(pre ? pGlobals->pre_timeout : pGlobals->post_timeout);
    }
    KIRQL old;
    KeAcquireSpinLock(&pGlobals->ring_lock, &old);
    uint32_t write, next;
    RingUser* entry = NULL;
    int slot_waited = 0; /* this event waited for a slot */
    for (;;) {
        write = pMQ->write_index;
        next = (write + 1u) % NFX_TDI_RING_SLOTS;
        const int full = next == pMQ->read_index;
        const int held = objects[0] != NULL;
        entry = TakeRingUser(user);
        if (!pGlobals->connected) {
            if (held) {
                /* The service closed the queue while this event waited for a slot: it goes
                 * on as every held event does then, and is queued as any other. */
                for (int i = 0; i < 2; i++) {
                    ObDereferenceObject(objects[i]);
                    objects[i] = NULL;
                }
            }
            if (full) {
                ReleaseRingSlot(pMQ->read_index);
                pMQ->read_index = (pMQ->read_index + 1u) % NFX_TDI_RING_SLOTS;
                entry = TakeRingUser(user);
            }
            break;
        }
        if (!full && entry != NULL) {
            if (held ? entry->queued < RingShare() || !UnderShareWaits() : !UnderShareWaits()) {
                break;
            }
        }
        if (!held) {
            CountDropped();
            LeaveIfIdle(entry);
            goto unlock;
        }
        const uint64_t now = KeQueryTickCount();
        if (now >= deadline) {
            CountDropped();
            LeaveIfIdle(entry);
            if ((pGlobals->options &
                 (pre ? NFX_OPT_DENY_PRE_TIMEOUT : NFX_OPT_DENY_POST_TIMEOUT)) != 0) {
                result = NFX_RESULT_DENY;
            }
            for (int i = 0; i < 2; i++) {
                ObDereferenceObject(objects[i]);
                objects[i] = NULL;
            }
            goto unlock;
        }
        if (entry != NULL) entry->waiting++;
        pGlobals->slot_waiters++;
        SlotWaiter waiter;
        waiter.next = slot_waiter_list;
        KeInitializeEvent(&waiter.freed, NotificationEvent, 0);
        slot_waiter_list = &waiter;
        KeReleaseSpinLock(&pGlobals->ring_lock, old);
        const LARGE_INTEGER_TIMEOUT left = NTK_RELATIVE_MS(deadline - now);
        (void)KeWaitForSingleObject(&waiter.freed, &left);
        KeAcquireSpinLock(&pGlobals->ring_lock, &old);
        for (SlotWaiter** link = &slot_waiter_list; *link != NULL; link = &(*link)->next) {
            if (*link == &waiter) {
                *link = waiter.next;
                break;
            }
        }
        pGlobals->slot_waiters--;
        slot_waited = 1;
        /* Entries move when others leave: found again by user. */
        if (entry != NULL && (entry = FindRingUser(user)) != NULL) entry->waiting--;
    }
    /* A waiter that takes its slot changes the shares without freeing one: its user waits for one
     * event less and has one more queued, so a user over their share may now be free to take a
     * slot. Another waiter that looked since the last wake-up, while this one still counted as
     * waiting, may have waited again (it runs before this one after the same freed slot, or came
     * meanwhile) and would sleep on a free slot that is now its own until the next one is freed or
     * its time-out ends: every waiter looks again. One that gives up at its deadline needs no such
     * wake-up: it gives up only while the ring is full or while its own user is over their share
     * or has no entry (not counted as waiting under it), and a user it leaves wakes the others. */
    if (slot_waited) WakeSlotWaiters();
    if (drop_run != 0) {
        DbgPrint("nfxtdi: %u events dropped while the ring was full", drop_run);
        drop_run = 0;
    }
    /* A thread still waiting for the verdict of the slot's old event keeps waiting: its answer
     * reaches it through its listed waiter, and its time-out bounds it. */
    ReleaseSlotObjects(write);
    EventRecord* record = &pMQ->slots[write];
    memset(record, 0, sizeof *record);
    record->flags = flags;
    record->protocol = socket != NULL ? socket->protocol : 0;
    const int portless = socket != NULL && (socket->protocol == 0 || socket->protocol == 1);
    record->localAddress = local_address;
    record->localPort = portless ? 0 : local_port;
    record->remoteAddress = remote_address;
    record->remotePort = portless ? 0 : remote_port;
    if (socket != NULL) {
        memcpy(record->name, socket->name, 15);
        record->socketContext = socket->id;
        record->contextIds[0] = socket->connection_file_id;
        record->contextIds[1] = (uint32_t)(uintptr_t)socket->connection_context;
        record->contextIds[2] = socket->address ? socket->address->id : 0;
        record->contextIds[3] = socket->address ? socket->address->file_id : 0;
    } else {
        KS_GetCurrentProcessName(record->name);
    }
    record->pid = process_id;
    record->slot = write;
    /* A user the table has no room for (only while the queue is closed) counts for nobody. */
    pMQ->slot_users[write] = user;
    pMQ->slot_counted[write] = entry != NULL;
    if (entry != NULL) entry->queued++;
    if (objects[0] != NULL) {
        record->allowHandle = handles[0];
        record->allowObject = NtkObjectId(objects[0]);
        record->blockHandle = handles[1];
        record->blockObject = NtkObjectId(objects[1]);
        record->sequence = sequence;
        record->tickHigh = (uint32_t)(tick >> 32);
        record->tickLow = (uint32_t)tick;
        record->held = 1;
        pMQ->slot_objects[write][0] = objects[0];
        pMQ->slot_objects[write][1] = objects[1];
    }
    pMQ->write_index = next;
    notify = NotificationDue(objects[0] != NULL);
    if (objects[0] != NULL) {
        const uint64_t now = KeQueryTickCount();
        const LARGE_INTEGER_TIMEOUT timeout = NTK_RELATIVE_MS(now < deadline ? deadline - now : 0);
        const int connect = (flags & ~NFX_EVT_PRE_OPERATION) == EVT_CONNECT;
        VerdictWaiter waiter = {verdict_waiters,
                                sequence,
                                {record->allowObject, record->blockObject},
                                {objects[0], objects[1]},
                                connect ? allow_hook : NULL,
                                connect ? allow_context : NULL,
                                0};
        verdict_waiters = &waiter;
        KeReleaseSpinLock(&pGlobals->ring_lock, old);
        if (notify) Notify();
        notify = 0;
        /* The handles keep both objects alive while the slot may be released or reused. */
        void* wait_objects[2] = {objects[0], objects[1]};
        const NTSTATUS waited = KeWaitForMultipleObjects(2, wait_objects, WaitAny, &timeout);
        KeAcquireSpinLock(&pGlobals->ring_lock, &old);
        UnlinkWaiter(&waiter);
        if (waiter.allowed) {
            /* The program was answered from the allowing thread: allowed. */
        } else if (waited == STATUS_WAIT_0 + 1) {
            result = NFX_RESULT_DENY;
        } else if (waited == STATUS_TIMEOUT && pGlobals->connected &&
                   (pGlobals->options &
                    (pre ? NFX_OPT_DENY_PRE_TIMEOUT : NFX_OPT_DENY_POST_TIMEOUT)) != 0) {
            result = NFX_RESULT_DENY;
        }
    }
unlock:
    KeReleaseSpinLock(&pGlobals->ring_lock, old);
    if (notify) Notify();
    for (int i = 0; i < 2; i++) {
        if (handles[i] != 0) (void)ZwClose(handles[i]);
    }
    return result;
}

uint32_t SignalEvent(SocketContext* socket, uint32_t local_address, uint16_t local_port,
                     uint32_t flags, uint32_t remote_address, uint16_t remote_port,
                     const char* text) {
    (void)text; /* every caller passes an empty text */
    return Signal(socket, local_address, local_port, flags, remote_address, remote_port, 0);
}

/* `deferred`: called by the work item of a deferred event. */
static uint32_t Signal(SocketContext* socket, uint32_t local_address, uint16_t local_port,
                       uint32_t flags, uint32_t remote_address, uint16_t remote_port,
                       int deferred) {
    const KIRQL irql = KeGetCurrentIrql();
    const int verdict = (flags & NFX_NOTIFICATION_KINDS) == 0;
    const uint32_t kind = flags & ~NFX_EVT_PRE_OPERATION;
    int locked = 0;
    uint32_t result = 0;
    if (socket != NULL) {
        if (socket->closed && (kind & EVT_CLOSE_SOCKET) == 0) return 0;
        /* The socket's deferred events go first, so the service sees its events in the order
         * they were raised (a bind's before its connect's). */
        if (verdict && !deferred && irql < DISPATCH_LEVEL &&
            __atomic_load_n(&socket->pending, __ATOMIC_ACQUIRE) != 0) {
            NfxWaitIdle(socket);
        }
        const LARGE_INTEGER_TIMEOUT poll = 0;
        locked = KeWaitForSingleObject(&socket->mutex, irql >= DISPATCH_LEVEL ? &poll : NULL) ==
                 STATUS_WAIT_0;
        socket->last_flags = flags;
        if (kind & (EVT_CONNECT | EVT_ACCEPT | EVT_SEND | EVT_RECV)) {
            if (socket->remote_address == 0) socket->remote_address = remote_address;
            if (socket->remote_port == 0) socket->remote_port = remote_port;
        }
    }
    if (verdict && irql >= DISPATCH_LEVEL) {
        if (socket != NULL) {
            Defer(socket, local_address, local_port, flags, remote_address, remote_port);
        }
        goto out;
    }
    if (socket != NULL && socket->name[0] == '\0') {
        if (socket->address != NULL && socket->address->name[0] != '\0') {
            memcpy(socket->name, socket->address->name, sizeof socket->name);
        } else {
            KS_GetCurrentProcessName(socket->name);
        }
    }
    if (!pGlobals->enabled) goto store;
    if ((pMQ->mask & NFX_EVT_MASK_ALL_PROCESSES) == 0) {
        if (socket == NULL || IsAppInList(socket->name, 1) != 0) goto store;
    }
    if ((flags & pMQ->mask) == 0) goto store;
    int report = socket == NULL || DecideReport(socket, flags, local_address, local_port,
                                                remote_address, remote_port);
    if (!pGlobals->connected) {
        pGlobals->enabled = (pGlobals->options & NFX_OPT_KEEP_ENABLED) != 0;
        report = pGlobals->enabled;
    }
    if (report) {
        uint32_t process_id = PsGetCurrentProcessId();
        if (socket != NULL) {
            process_id = socket->address != NULL ? socket->address->pid : socket->pid;
        } else if (kind & (EVT_PROCESS_ATTACH | EVT_PROCESS_DETACH)) {
            process_id = local_address;
        }
        uint32_t user = NtkGetCurrentProcessUser();
        if (socket != NULL) user = socket->address != NULL ? socket->address->user : socket->user;
        result = Post(socket, flags, local_address, local_port, remote_address, remote_port,
                      process_id, user, verdict && HoldsForVerdict(flags));
    }
store:
    if (socket != NULL) {
        socket->stores++;
        socket->local_address = local_address;
        socket->local_port = local_port;
        socket->remote_address = remote_address;
        socket->remote_port = remote_port;
    }
out:
    if (locked) KeReleaseMutex(&socket->mutex);
    return result;
}

/* ---- messages */

static int HasTag(const DriverMessage* message) {
    return memcmp(message->tag, message_tag, NFX_MESSAGE_TAG_LENGTH + 1) == 0;
}

static uint32_t GetNextEvent(DriverMessage* message) {
    if (!pGlobals->enabled) {
        message->status = NFX_EVENT_QUEUE_EMPTY;
        return 1;
    }
    KIRQL old;
    KeAcquireSpinLock(&pGlobals->ring_lock, &old);
    const uint32_t read = pMQ->read_index;
    if (read == pMQ->write_index) {
        KeReleaseSpinLock(&pGlobals->ring_lock, old);
        message->status = NFX_EVENT_QUEUE_EMPTY;
        return 1;
    }
    const EventRecord* record = &pMQ->slots[read];
    message->protocol = record->protocol;
    message->localAddress = record->localAddress;
    message->localPort = record->localPort;
    message->remoteAddress = record->remoteAddress;
    message->remotePort = record->remotePort;
    memcpy(message->text, record->text, sizeof message->text);
    memcpy(message->name, record->name, sizeof message->name);
    message->text[NFX_MESSAGE_TEXT - 1] = '\0';
    message->name[NFX_MESSAGE_NAME - 1] = '\0';
    message->flags = record->flags;
    message->value = record->socketContext;
    message->pid = record->pid;
    message->allowHandle = record->allowHandle;
    message->allowObject = record->allowObject;
    message->blockHandle = record->blockHandle;
    message->blockObject = record->blockObject;
    memcpy(message->contextIds, record->contextIds, sizeof message->contextIds);
    message->slot = record->slot;
    message->sequence = record->sequence;
    message->status = NFX_EVENT_COPIED;
    const uint32_t after = (read + 1u) % NFX_TDI_RING_SLOTS;
    message->mask = NFX_EVENTS_BEHIND_COUNTED |
                    (pMQ->write_index + NFX_TDI_RING_SLOTS - after) % NFX_TDI_RING_SLOTS;
    ReleaseRingSlot(read);
    __atomic_store_n(&pMQ->read_index, after, __ATOMIC_RELEASE);
    WakeSlotWaiters();
    KeReleaseSpinLock(&pGlobals->ring_lock, old);
    return 0;
}

uint32_t DeinitEventQueue(void* message_buffer) {
    DriverMessage* message = message_buffer;
    if (!pGlobals->enabled) return 0;
    pGlobals->enabled = (pGlobals->options & NFX_OPT_KEEP_ENABLED) != 0;
    pGlobals->connected = 0;
    pGlobals->owner = 0;
    KIRQL old;
    /* Held events waiting for a slot go on now, as the held ones below. */
    KeAcquireSpinLock(&pGlobals->ring_lock, &old);
    WakeSlotWaiters();
    KeReleaseSpinLock(&pGlobals->ring_lock, old);
    while (GetNextEvent(message) == 0) {
        KeAcquireSpinLock(&pGlobals->ring_lock, &old);
        const uint32_t slot = message->slot % NFX_TDI_RING_SLOTS;
        EventRecord* record = &pMQ->slots[slot];
        if (record->sequence == message->sequence) {
            if (pMQ->slot_objects[slot][0] != NULL) (void)KeSetEvent(pMQ->slot_objects[slot][0]);
            ClearVerdict(slot);
        }
        KeReleaseSpinLock(&pGlobals->ring_lock, old);
    }
    /* The service that would answer is gone: every thread still held for a verdict goes on now,
     * as allowed, whether its event was taken off the ring or not (with bit 0x08 clear the ring
     * keeps its events, but not their threads). */
    KeAcquireSpinLock(&pGlobals->ring_lock, &old);
    for (uint32_t slot = 0; slot < NFX_TDI_RING_SLOTS; slot++) {
        if (pMQ->slots[slot].sequence == 0) continue;
        if (pMQ->slot_objects[slot][0] != NULL) (void)KeSetEvent(pMQ->slot_objects[slot][0]);
        ClearVerdict(slot);
    }
    for (VerdictWaiter* waiter = verdict_waiters; waiter != NULL; waiter = waiter->next) {
        (void)KeSetEvent(waiter->objects[0]);
    }
    KeReleaseSpinLock(&pGlobals->ring_lock, old);
    return 0;
}

static void NfxResync(void* parameter) {
    WORK_QUEUE_ITEM* item = parameter;
    const uint32_t counter = __atomic_load_n(&pGlobals->init_counter, __ATOMIC_ACQUIRE);
    if (counter != gSyncCount) {
        gSyncCount = counter;
        NfxResyncSockets();
    }
    ExFreePool(item);
}

static uint32_t InitEventQueue(DriverMessage* message) {
    const uint32_t mask = message->mask;
    if (mask == 0) return 8;
    /* The close takes the queued events through this message, counts and all. */
    if (pGlobals->enabled) (void)DeinitEventQueue(message);
    pMQ->mask = mask;
    pGlobals->owner = PsGetCurrentProcessId();
    pGlobals->connected = 1;
    pGlobals->enabled = 1;
    __atomic_add_fetch(&pGlobals->init_counter, 1, __ATOMIC_ACQ_REL);
    WORK_QUEUE_ITEM* item = ExAllocatePoolWithTag(sizeof *item, NFX_POOL_TAG);
    if (item != NULL) {
        ExInitializeWorkItem(item, NfxResync, item);
        ExQueueWorkItem(item, DelayedWorkQueue);
    }
    return 0;
}

static uint32_t ClampTimeout(uint32_t value) {
    const int32_t milliseconds = (int32_t)value;
    if (milliseconds < 0) return 5;
    if (milliseconds > 120000) return 120;
    return (uint32_t)milliseconds / 1000u;
}

static uint32_t ProcessSetEvent(const DriverMessage* message) {
    if (message->value == 0 || message->slot >= NFX_TDI_RING_SLOTS) return 0;
    const uint32_t slot = message->slot;
    KIRQL old;
    KeAcquireSpinLock(&pGlobals->ring_lock, &old);
    EventRecord* record = &pMQ->slots[slot];
    KEVENT* chosen = NULL;
    if (record->sequence != 0 && record->sequence == message->sequence) {
        if (message->value == record->allowObject) chosen = pMQ->slot_objects[slot][0];
        if (message->value == record->blockObject) chosen = pMQ->slot_objects[slot][1];
    }
    if (chosen != NULL) {
        if (chosen == pMQ->slot_objects[slot][0]) AllowedEarly(record->sequence);
        (void)KeSetEvent(chosen);
        ClearVerdict(slot);
    } else if (message->sequence != 0) {
        /* The event's slot was written over while its thread waits: the answer goes to the
         * thread by its sequence number. */
        for (VerdictWaiter* waiter = verdict_waiters; waiter != NULL; waiter = waiter->next) {
            if (waiter->sequence != message->sequence) continue;
            if (message->value == waiter->object_ids[0]) AllowedEarly(waiter->sequence);
            for (int i = 0; i < 2; i++) {
                if (message->value == waiter->object_ids[i]) (void)KeSetEvent(waiter->objects[i]);
            }
            break;
        }
    }
    KeReleaseSpinLock(&pGlobals->ring_lock, old);
    return 0;
}

static uint32_t ProcessMapUnloadEvent(const DriverMessage* message) {
    void* object = NULL;
    if (message->value == 0) return 256;
    /* Only an event of the calling process itself: a kernel handle or another process's handle
     * never names an object here. */
    if (!NT_SUCCESS(ObReferenceObjectByHandle(message->value, UserMode, NtkEventObject, &object))) {
        return 256;
    }
    if (pGlobals->unload_event != NULL) ObDereferenceObject(pGlobals->unload_event);
    pGlobals->unload_event = object;
    return 0;
}

static uint32_t ProcessUnmapUnloadEvent(void) {
    if (pGlobals->unload_event == NULL) return 256;
    ObDereferenceObject(pGlobals->unload_event);
    pGlobals->unload_event = NULL;
    return 0;
}

static int IsQueueMessage(uint32_t type) {
    return type == MSG_DEINIT_EVENT_QUEUE || type == MSG_GET_NEXT_EVENT ||
           (type >= MSG_PRE_NOTIFY_TIMEOUT && type <= MSG_TDI_OPTIONS) ||
           (type >= MSG_MAP_UNLOAD_EVENT && type <= MSG_SET_EVENT_MASK);
}

static uint32_t ProcessAddRemoveAppName(DriverMessage* message) {
    /* The name is bounded by its field whatever the sender wrote. */
    const size_t length = strnlen(message->name, NFX_MESSAGE_NAME - 1);
    KIRQL old;
    KeAcquireSpinLock(&pGlobals->app_list_lock, &old);
    uint32_t code = 0;
    if (message->type == MSG_ADD_APP_NAME) {
        code = AddAppToList(message->name, length);
    } else if (message->type == MSG_REMOVE_APP_NAME) {
        code = RemoveAppFromList(message->name, length);
    } else {
        ClearAllListEntries();
    }
    KeReleaseSpinLock(&pGlobals->app_list_lock, old);
    return code;
}

static uint32_t Serve(DriverMessage* message) {
    const int tagged = HasTag(message);
    const uint32_t type = message->type;
    /* Once a queue is open, only its owner drives it. */
    const int owner_only =
        IsQueueMessage(type) && pGlobals->connected && pGlobals->owner != PsGetCurrentProcessId();
    switch (type) {
        case MSG_PRE_NOTIFY_TIMEOUT:
        case MSG_POST_NOTIFY_TIMEOUT:
        case MSG_TDI_OPTIONS:
        case MSG_SET_EVENT_MASK:
            if (!tagged || owner_only) return 0;
            if (type == MSG_PRE_NOTIFY_TIMEOUT)
                pGlobals->pre_timeout = ClampTimeout(message->value);
            if (type == MSG_POST_NOTIFY_TIMEOUT) {
                pGlobals->post_timeout = ClampTimeout(message->value);
            }
            if (type == MSG_TDI_OPTIONS) pGlobals->options = message->value;
            if (type == MSG_SET_EVENT_MASK) pMQ->mask = message->value;
            return 0;
        default:
            break;
    }
    if (type > MSG_TDI_OPTIONS && (type < MSG_MAP_UNLOAD_EVENT || type > MSG_SET_EVENT_MASK)) {
        return 13;
    }
    if (type == 0) return 13;
    if (!tagged || owner_only) {
        if (type == MSG_GET_NEXT_EVENT) message->status = NFX_EVENT_TAG_REFUSED;
        return 9;
    }
    switch (type) {
        case MSG_INIT_EVENT_QUEUE:
            return InitEventQueue(message);
        case MSG_DEINIT_EVENT_QUEUE:
            return DeinitEventQueue(message);
        case MSG_GET_NEXT_EVENT:
            return GetNextEvent(message);
        case MSG_ADD_APP_NAME:
        case MSG_REMOVE_APP_NAME:
        case MSG_CLEAR_APP_NAMES:
            return ProcessAddRemoveAppName(message);
        case MSG_SET_ALL_PROCESSES:
            __atomic_or_fetch(&pMQ->mask, NFX_EVT_MASK_ALL_PROCESSES, __ATOMIC_ACQ_REL);
            return 0;
        case MSG_CLEAR_ALL_PROCESSES:
            __atomic_and_fetch(&pMQ->mask, ~NFX_EVT_MASK_ALL_PROCESSES, __ATOMIC_ACQ_REL);
            return 0;
        case MSG_MAP_UNLOAD_EVENT:
            return ProcessMapUnloadEvent(message);
        case MSG_UNMAP_UNLOAD_EVENT:
            return ProcessUnmapUnloadEvent();
        case MSG_SET_EVENT:
            return ProcessSetEvent(message);
        default:
            return 13;
    }
}

uint32_t NfxProcessMessage(void* buffer) {
    DriverMessage message;
    memcpy(&message, buffer, sizeof message);
    const uint32_t code = Serve(&message);
    memcpy(buffer, &message, sizeof message);
    return code;
}

void NfxTdi_GetQueueState(NfxTdiQueueState* state) {
    KIRQL old;
    KeAcquireSpinLock(&pGlobals->ring_lock, &old);
    state->enabled = pGlobals->enabled;
    state->connected = pGlobals->connected;
    state->owner = pGlobals->owner;
    state->mask = pMQ->mask;
    state->options = pGlobals->options;
    state->pre_timeout = pGlobals->pre_timeout;
    state->post_timeout = pGlobals->post_timeout;
    state->queued = (pMQ->write_index + NFX_TDI_RING_SLOTS - pMQ->read_index) % NFX_TDI_RING_SLOTS;
    state->dropped = pGlobals->dropped;
    state->slot_waiters = pGlobals->slot_waiters;
    state->pending_verdicts = 0;
    for (uint32_t i = 0; i < NFX_TDI_RING_SLOTS; i++) {
        if (pMQ->slot_objects[i][0] != NULL) state->pending_verdicts++;
    }
    KeReleaseSpinLock(&pGlobals->ring_lock, old);
}

void NfxTdi_CloseQueueOf(uint32_t owner) {
    if (!pGlobals->connected || pGlobals->owner != owner) return;
    DriverMessage scratch;
    memset(&scratch, 0, sizeof scratch);
    (void)DeinitEventQueue(&scratch);
}
