#ifndef NFX_NTK_NTK_H
#define NFX_NTK_NTK_H
/* A small NT kernel for drivers that run in a user-mode host: status codes, IRQL as a checked
 * per-thread state, spin locks, dispatcher objects (events, mutexes) with timed multi-object
 * waits, system work items, named objects with reference counts and per-process handle tables,
 * process objects and process-creation callbacks. I/O (devices, requests, files) is in ntk_io.h,
 * the transport interface's records in ntk_tdi.h.
 *
 * Threads: every routine may be called from any thread of the host. A thread runs at
 * PASSIVE_LEVEL in the system process until it raises its IRQL or attaches to a process
 * (NtkAttachProcess). Breaking a kernel rule (waiting with a time-out at DISPATCH_LEVEL, lowering
 * the IRQL above the current one, releasing a mutex the thread does not own) stops the host with
 * a message: such a driver would crash the system it was written for. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t NTSTATUS;
#define NT_SUCCESS(status) ((NTSTATUS)(status) >= 0)
#define NTK_STATUS(value) ((NTSTATUS)(uint32_t)(value))
#define STATUS_SUCCESS NTK_STATUS(0x00000000u)
#define STATUS_WAIT_0 NTK_STATUS(0x00000000u)
#define STATUS_TIMEOUT NTK_STATUS(0x00000102u)
#define STATUS_PENDING NTK_STATUS(0x00000103u)
#define STATUS_UNSUCCESSFUL NTK_STATUS(0xC0000001u)
#define STATUS_NOT_IMPLEMENTED NTK_STATUS(0xC0000002u)
#define STATUS_INVALID_HANDLE NTK_STATUS(0xC0000008u)
#define STATUS_INVALID_PARAMETER NTK_STATUS(0xC000000Du)
#define STATUS_MORE_PROCESSING_REQUIRED NTK_STATUS(0xC0000016u)
#define STATUS_ACCESS_DENIED NTK_STATUS(0xC0000022u)
#define STATUS_BUFFER_TOO_SMALL NTK_STATUS(0xC0000023u)
#define STATUS_OBJECT_TYPE_MISMATCH NTK_STATUS(0xC0000024u)
#define STATUS_OBJECT_NAME_INVALID NTK_STATUS(0xC0000033u)
#define STATUS_OBJECT_NAME_NOT_FOUND NTK_STATUS(0xC0000034u)
#define STATUS_OBJECT_NAME_COLLISION NTK_STATUS(0xC0000035u)
#define STATUS_INSUFFICIENT_RESOURCES NTK_STATUS(0xC000009Au)
#define STATUS_CANCELLED NTK_STATUS(0xC0000120u)
#define STATUS_DATA_NOT_ACCEPTED NTK_STATUS(0xC000021Bu)
#define STATUS_CONNECTION_REFUSED NTK_STATUS(0xC0000236u)
#define STATUS_INVALID_DEVICE_REQUEST NTK_STATUS(0xC0000010u)

/* ---- IRQL: a per-thread level, checked on every raise, lower, lock and wait */
typedef uint8_t KIRQL;
#define PASSIVE_LEVEL ((KIRQL)0)
#define APC_LEVEL ((KIRQL)1)
#define DISPATCH_LEVEL ((KIRQL)2)

KIRQL KeGetCurrentIrql(void);
/* Raises to new_irql (not below the current level) and returns the old level in *old_irql. */
void KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql);
/* Lowers to old_irql (not above the current level). */
void KeLowerIrql(KIRQL old_irql);
/* Stops the host with the code and the text; never returns. */
void KeBugCheckEx(uint32_t code, const char* text);

/* ---- spin locks: acquiring raises to DISPATCH_LEVEL; not recursive */
typedef struct KSPIN_LOCK {
    void* lock; /* allocated by KeInitializeSpinLock, never freed (kernel locks live as long as
                   their owner, which the drivers never free) */
} KSPIN_LOCK;
void KeInitializeSpinLock(KSPIN_LOCK* spin_lock);
void KeAcquireSpinLock(KSPIN_LOCK* spin_lock, KIRQL* old_irql);
void KeReleaseSpinLock(KSPIN_LOCK* spin_lock, KIRQL old_irql);

/* ---- dispatcher objects */
typedef enum NTK_OBJECT_KIND {
    NtkEventObject = 1,
    NtkMutexObject = 2,
    NtkFileObject = 3,
    NtkKeyObject = 4,     /* a registry key (ntk_reg.h) */
    NtkDiskFileObject = 5 /* a file of the emulated Windows folder (ntk_reg.h) */
} NTK_OBJECT_KIND;
typedef enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef struct DISPATCHER_HEADER {
    int32_t kind;         /* NTK_OBJECT_KIND */
    int32_t event_type;   /* EVENT_TYPE of an event */
    int32_t signal_state; /* event: 1 signalled; mutex: 1 free, <= 0 owned */
    uint32_t reserved;
} DISPATCHER_HEADER;

typedef struct KEVENT {
    DISPATCHER_HEADER header;
} KEVENT, *PKEVENT;

typedef struct KMUTEX {
    DISPATCHER_HEADER header;
    uint64_t owner_thread; /* NtkCurrentThreadId of the owner, 0 when free */
    uint32_t recursion;
    uint32_t reserved;
} KMUTEX, *PKMUTEX;

/* Every dispatcher object change and wait goes through one lock of the host, as in the system
 * the drivers were written for; waits are therefore fair enough and never miss a signal. A change
 * wakes only the threads waiting for that object. */
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, int signalled);
/* Sets the event; returns its previous state. Wakes every waiter of a notification event and at
 * most one of a synchronization event (which then resets). */
int32_t KeSetEvent(KEVENT* event);
void KeClearEvent(KEVENT* event);
/* Calls call(context) after every KeSetEvent of the event, in the setting thread and outside the
 * dispatcher lock, whatever waiters the set wakes (the host's way to mirror a kernel event onto
 * one other processes wait for). The setter may be at DISPATCH_LEVEL and hold spin locks: call
 * must neither wait nor use the kernel layer. A null call removes the event's observer and
 * returns when no call of it runs any more (so never from within call). 0, or -1 when
 * NTK_MAX_OBSERVERS (4) events already have one. */
int NtkObserveEvent(const KEVENT* event, void (*call)(void* context), void* context);
int32_t KeReadStateEvent(const KEVENT* event);
void KeInitializeMutex(KMUTEX* mutex);
/* Releases a mutex the calling thread owns (one level of recursion). */
void KeReleaseMutex(KMUTEX* mutex);

/* Time-outs in 100-ns units: negative relative, 0 a poll, NULL forever. Absolute times are not
 * used by the drivers and stop the host. */
typedef int64_t LARGE_INTEGER_TIMEOUT;
#define NTK_RELATIVE_SECONDS(s) (-(int64_t)(s)*10000000)
#define NTK_RELATIVE_MS(ms) (-(int64_t)(ms)*10000)

typedef enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;
/* Waits for one object: STATUS_WAIT_0 when it was signalled (a synchronization event is reset, a
 * mutex is taken), STATUS_TIMEOUT. A wait that may block must run below DISPATCH_LEVEL. */
NTSTATUS KeWaitForSingleObject(void* object, const LARGE_INTEGER_TIMEOUT* timeout);
/* Waits for any one of count objects (at most 64): STATUS_WAIT_0 + its index, STATUS_TIMEOUT. */
NTSTATUS KeWaitForMultipleObjects(uint32_t count, void* const* objects, WAIT_TYPE wait_type,
                                  const LARGE_INTEGER_TIMEOUT* timeout);
/* 64-bit tick count (milliseconds of a monotonic clock). */
uint64_t KeQueryTickCount(void);

/* ---- system work items: run at PASSIVE_LEVEL in the system process by the host's worker threads
 * (NtkStart), in queue order while one worker keeps up; an item that waits long has the next ones
 * run by another worker */
typedef void (*PWORKER_THREAD_ROUTINE)(void* parameter);
typedef struct WORK_QUEUE_ITEM {
    struct WORK_QUEUE_ITEM* next;
    PWORKER_THREAD_ROUTINE routine;
    void* parameter;
} WORK_QUEUE_ITEM;
typedef enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1 } WORK_QUEUE_TYPE;
void ExInitializeWorkItem(WORK_QUEUE_ITEM* item, PWORKER_THREAD_ROUTINE routine, void* parameter);
void ExQueueWorkItem(WORK_QUEUE_ITEM* item, WORK_QUEUE_TYPE queue);
/* A thread about to wait for a queued item may run it itself while no worker has taken it: take
 * it off the queue (1, counted as running until ExRunTakenWorkItem returns; 0 when it is not
 * queued: a worker has it, or had it), then run it at PASSIVE_LEVEL. The item is compared, never
 * read, by the take: the caller makes sure it is not freed meanwhile. */
int ExTakeQueuedWorkItem(WORK_QUEUE_ITEM* item);
void ExRunTakenWorkItem(WORK_QUEUE_ITEM* item);

/* ---- pool */
/* Zeroed memory, or NULL (also when a test made it fail: NtkFailAllocationAfter); pool_tag is kept
 * for the reader only. */
void* ExAllocatePoolWithTag(size_t bytes, uint32_t pool_tag);
void ExFreePool(void* block);

/* ---- processes: the host attaches a thread to the process whose call it serves */
typedef uint32_t HANDLE32;
#define NTK_PROCESS_OBJECT_SIZE 12288u
#define NTK_SYSTEM_PROCESS_ID 4u
typedef struct EPROCESS EPROCESS, *PEPROCESS;

/* The process object of the calling thread (the system process unless attached). Its bytes hold
 * the 16-byte image name at a fixed offset; the system process's name is "System". */
PEPROCESS PsGetCurrentProcess(void);
uint32_t PsGetCurrentProcessId(void);
/* Attaches the calling thread to a process (created with the given image name, cut to 15
 * characters, when it is not known yet); NtkDetachProcess returns it to the system process.
 * NtkAttachProcessAs also says which user the process runs as (kept until the next attach says
 * otherwise); NtkAttachProcess says none (NTK_SYSTEM_USER_ID). */
#define NTK_SYSTEM_USER_ID 0xFFFFFFFFu
void NtkAttachProcess(uint32_t process_id, const char* image_name);
void NtkAttachProcessAs(uint32_t process_id, const char* image_name, uint32_t user_id);
void NtkDetachProcess(void);
/* The user the calling thread's process runs as: NTK_SYSTEM_USER_ID for the system process and
 * for a process no attach named a user for. */
uint32_t NtkGetCurrentProcessUser(void);

typedef void (*PCREATE_PROCESS_NOTIFY_ROUTINE)(uint32_t parent_id, uint32_t process_id, int create);
/* Registers (remove 0) or removes a callback; at most 8. STATUS_INSUFFICIENT_RESOURCES when full,
 * STATUS_INVALID_PARAMETER when removing an unknown one. */
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE routine, int remove);
/* Reports a process start or exit to the callbacks, in the system process at PASSIVE_LEVEL. An
 * exit also forgets the process object and closes the process's handles. */
void NtkNotifyProcess(uint32_t parent_id, uint32_t process_id, int create);

/* ---- named objects and handles */
/* Objects carry a reference count and a 32-bit id (the value the 32-bit system's drivers take as
 * the object's address in their records; never 0, not reused while the object lives). */
void ObReferenceObject(void* object);
void ObDereferenceObject(void* object);
uint32_t NtkObjectId(const void* object);

typedef enum KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 } KPROCESSOR_MODE;
/* Handles of the kernel (opened with OBJ_KERNEL_HANDLE) belong to no process; the others to the
 * process the opening thread is attached to. Reference by handle in UserMode finds only the
 * current process's own handles. */
#define OBJ_KERNEL_HANDLE 0x200u

/* Creates a named event in "\BaseNamedObjects" (name without the directory; compared without
 * regard to case), not signalled, and a handle to it. STATUS_OBJECT_NAME_COLLISION when the name
 * exists, STATUS_OBJECT_NAME_INVALID for an empty or too long (> 127) name. */
NTSTATUS ZwCreateEvent(HANDLE32* handle, uint32_t attributes, const char* name, EVENT_TYPE type);
/* Opens an existing named event: STATUS_OBJECT_NAME_NOT_FOUND. */
NTSTATUS ZwOpenEvent(HANDLE32* handle, uint32_t attributes, const char* name);
/* Creates an unnamed event with a handle of the current process (what a user program's
 * CreateEvent gives the driver). */
NTSTATUS NtkCreateUserEvent(HANDLE32* handle, EVENT_TYPE type);
/* A referenced object of the handle: STATUS_INVALID_HANDLE for an unknown handle (or, in
 * UserMode, one of another process or of the kernel), STATUS_OBJECT_TYPE_MISMATCH for a handle of
 * another kind. */
NTSTATUS ObReferenceObjectByHandle(HANDLE32 handle, KPROCESSOR_MODE mode, NTK_OBJECT_KIND kind,
                                   void** object);
NTSTATUS ZwClose(HANDLE32 handle);
/* A referenced named event, or NULL. */
KEVENT* NtkLookupEvent(const char* name);

/* ---- debug output: one formatted line to the host's sink (standard error until one is set) */
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void DbgPrint(const char* format, ...);
void NtkSetDebugSink(void (*sink)(const char* line));

/* ---- the host */
/* Starts the first worker thread; idempotent. 0, or an errno. */
int NtkStart(void);
/* Waits until every queued work item has run (tests and the host's shutdown). */
void NtkDrainWorkItems(void);
/* Work items queued or running. */
int NtkWorkItemsPending(void);
/* Calls call(context) in every thread whose wait that may block (not a poll) ends, signalled or
 * timed out, outside the dispatcher lock and before the wait returns; the thread then holds what
 * it held before the wait (never a spin lock). Tests hold a chosen thread there to order what it
 * does next after other threads. NULL removes the hook and returns when no call of it runs any
 * more (so never from within call). */
void NtkSetWaitEndHook(void (*call)(void* context), void* context);
/* Id of the calling thread (never 0). */
uint64_t NtkCurrentThreadId(void);

#ifdef __cplusplus
}
#endif

#endif /* NFX_NTK_NTK_H */
