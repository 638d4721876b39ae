/* IRQL, spin locks, dispatcher objects and waits, work items and pool of the kernel layer. */
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "drivers/ntk/internal/ntk_internal.h"
#include "drivers/ntk/ntk.h"
#include "drivers/ntk/ntk_reg.h"

/* Emulates the kernel's scheduling services on POSIX threads. The IRQL is a number kept for each
   thread; it blocks no interrupts, but breaking its rules ends the process through KeBugCheckEx.
   Events and mutexes share one dispatcher lock: a wait checks its objects under it, lists its
   thread and sleeps, and a change to an object wakes the listed threads to check again. Work items
   go through a queue with a lock of its own, served by worker threads that NtkStart begins and a
   balance thread adds to. Observers, the wait hook and work routines are called with neither lock
   held, so they may use these services themselves. */
static _Thread_local KIRQL current_irql = PASSIVE_LEVEL;
static _Thread_local uint64_t thread_id;
/* Starts at 1 because 0 means both a thread without a number yet and a mutex without an owner. */
static uint64_t next_thread_id = 1; /* atomic */

void KeBugCheckEx(uint32_t code, const char* text) {
    fprintf(stderr, "ntk: bug check 0x%08X: %s\n", code, text);
    abort();
}

static void (*debug_sink)(const char* line); /* atomic */

/* NULL brings back the output to stderr. */
void NtkSetDebugSink(void (*sink)(const char* line)) {
    __atomic_store_n(&debug_sink, sink, __ATOMIC_RELEASE);
}

/* Text beyond 511 characters is cut off. The line lives on this stack, so a sink that wants to
   keep it must copy it. */
void DbgPrint(const char* format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    void (*sink)(const char*) = __atomic_load_n(&debug_sink, __ATOMIC_ACQUIRE);
    if (sink != NULL) {
        sink(line);
    } else {
        fprintf(stderr, "%s\n", line);
    }
}

uint64_t NtkCurrentThreadId(void) {
    /* Numbers are given out on a thread's first call. Only their uniqueness matters, so relaxed
       ordering is enough. */
    if (thread_id == 0) thread_id = __atomic_fetch_add(&next_thread_id, 1, __ATOMIC_RELAXED);
    return thread_id;
}

KIRQL KeGetCurrentIrql(void) { return current_irql; }

/* Raising to the current level is allowed; a lower level ends the process. The old level must go
   back through KeLowerIrql, innermost first when raises are nested. */
void KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql) {
    if (new_irql < current_irql) KeBugCheckEx(0x9D, "IRQL raised below the current level");
    *old_irql = current_irql;
    current_irql = new_irql;
}

void KeLowerIrql(KIRQL old_irql) {
    if (old_irql > current_irql) KeBugCheckEx(0x9D, "IRQL lowered above the current level");
    current_irql = old_irql;
}

/* ---- spin locks */

void KeInitializeSpinLock(KSPIN_LOCK* spin_lock) {
    /* The spin lock holds only a pointer to its mutex, so it must be initialized before its first
       use. */
    pthread_mutex_t* mutex = malloc(sizeof *mutex);
    if (mutex == NULL) KeBugCheckEx(0x17, "no memory for a spin lock");
    pthread_mutex_init(mutex, NULL);
    spin_lock->lock = mutex;
}

void KeAcquireSpinLock(KSPIN_LOCK* spin_lock, KIRQL* old_irql) {
    if (current_irql > DISPATCH_LEVEL) KeBugCheckEx(0xA, "spin lock above DISPATCH_LEVEL");
    /* The level goes up before the lock is taken, so the holder is at DISPATCH_LEVEL throughout
       and a blocking wait under a spin lock ends in a bug check. */
    KeRaiseIrql(DISPATCH_LEVEL, old_irql);
    pthread_mutex_lock((pthread_mutex_t*)spin_lock->lock);
}

void KeReleaseSpinLock(KSPIN_LOCK* spin_lock, KIRQL old_irql) {
    /* The reverse of the acquire order: the lock is given up while still at DISPATCH_LEVEL, and
       only then does the level go down to the one the acquire stored. */
    pthread_mutex_unlock((pthread_mutex_t*)spin_lock->lock);
    KeLowerIrql(old_irql);
}

/* ---- dispatcher objects: one lock for all of them, and a wake-up of its own for each waiting
 * thread, so that a change wakes only the threads that wait for the object changed */

typedef struct Waiter {
    /* One entry for each thread is enough, because it is on the list only while its thread sleeps
       in a wait. For the same reason it can point to the caller's object array without copying it. */
    struct Waiter* next;
    struct Waiter* previous;
    void* const* objects;
    uint32_t count;
    pthread_cond_t wake; /* on CLOCK_MONOTONIC */
} Waiter;

static pthread_mutex_t dispatcher_lock = PTHREAD_MUTEX_INITIALIZER;
static Waiter* waiters; /* threads in a blocking wait; guarded by dispatcher_lock */
static _Thread_local Waiter this_waiter;
static _Thread_local int this_waiter_ready;

static void LockDispatcher(void) { pthread_mutex_lock(&dispatcher_lock); }

static void UnlockDispatcher(void) { pthread_mutex_unlock(&dispatcher_lock); }

/* Wakes every thread waiting for the object (dispatcher lock held); each looks again. */
static void WakeWaitersOf(const DISPATCHER_HEADER* header) {
    for (Waiter* waiter = waiters; waiter != NULL; waiter = waiter->next) {
        for (uint32_t i = 0; i < waiter->count; i++) {
            if (waiter->objects[i] == header) {
                /* One signal is enough however often the object is in the array, since the woken
                   thread checks its whole array again. With a synchronization event the first
                   thread to get the lock takes the signal, and the others find it gone and sleep
                   on. */
                pthread_cond_signal(&waiter->wake);
                break;
            }
        }
    }
}

/* Events with an observer. A slot is free when it has no event and no call of it runs. */
#define NTK_MAX_OBSERVERS 4
typedef struct Observer {
    const KEVENT* event;
    void (*call)(void* context);
    void* context;
    int running; /* calls in progress */
} Observer;
static Observer observers[NTK_MAX_OBSERVERS]; /* guarded by dispatcher_lock */
static pthread_cond_t observer_done = PTHREAD_COND_INITIALIZER;

/* Registers a call to be made on each KeSetEvent of the event, or removes it when call is NULL.
   Returns 0, or -1 when the 4 slots are taken. An observer must not remove itself from inside its
   own call, as the removal waits for that call to end. */
int NtkObserveEvent(const KEVENT* event, void (*call)(void* context), void* context) {
    LockDispatcher();
    int result = -1;
    if (call == NULL) {
        for (int i = 0; i < NTK_MAX_OBSERVERS; i++) {
            if (observers[i].event != event) continue;
            /* Clearing the event first keeps new calls from starting while the running ones are
               waited for. After the removal returns, no call uses the context any more, so the
               caller may free it. */
            observers[i].event = NULL;
            while (observers[i].running != 0) pthread_cond_wait(&observer_done, &dispatcher_lock);
            observers[i].call = NULL;
            observers[i].context = NULL;
        }
        result = 0;
    } else {
        for (int i = 0; i < NTK_MAX_OBSERVERS && result != 0; i++) {
            if (observers[i].event != NULL || observers[i].running != 0) continue;
            observers[i].event = event;
            observers[i].call = call;
            observers[i].context = context;
            result = 0;
        }
    }
    UnlockDispatcher();
    return result;
}

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, int signalled) {
    memset(event, 0, sizeof *event);
    event->header.kind = NtkEventObject;
    event->header.event_type = (int32_t)type;
    event->header.signal_state = signalled ? 1 : 0;
}

/* Signals the event, wakes its waiters and then calls its observer, if it has one. Returns the
   state before the call, so 1 means it was already set. */
int32_t KeSetEvent(KEVENT* event) {
    LockDispatcher();
    const int32_t previous = event->header.signal_state;
    event->header.signal_state = 1;
    WakeWaitersOf(&event->header);
    Observer* observer = NULL;
    for (int i = 0; i < NTK_MAX_OBSERVERS && observer == NULL; i++) {
        if (observers[i].event == event) observer = &observers[i];
    }
    /* Counted under the lock, so that a removal waits until this call has ended. */
    if (observer != NULL) observer->running++;
    /* The event is not touched after this point. A waiter needs the lock to return, so an event on
       its stack, as in NtkCallDriverAndWait, may go out of scope from here on. */
    UnlockDispatcher();
    if (observer != NULL) {
        observer->call(observer->context);
        LockDispatcher();
        if (--observer->running == 0) pthread_cond_broadcast(&observer_done);
        UnlockDispatcher();
    }
    return previous;
}

void KeClearEvent(KEVENT* event) {
    LockDispatcher();
    event->header.signal_state = 0;
    UnlockDispatcher();
}

/* Only looks: unlike a satisfied wait, it does not reset a synchronization event. */
int32_t KeReadStateEvent(const KEVENT* event) {
    LockDispatcher();
    const int32_t state = event->header.signal_state;
    UnlockDispatcher();
    return state;
}

void KeInitializeMutex(KMUTEX* mutex) {
    memset(mutex, 0, sizeof *mutex);
    mutex->header.kind = NtkMutexObject;
    mutex->header.signal_state = 1;
}

void KeReleaseMutex(KMUTEX* mutex) {
    LockDispatcher();
    /* Only the owning thread may release, and a free mutex has recursion 0, so a release too many
       is caught as well. */
    if (mutex->owner_thread != NtkCurrentThreadId() || mutex->recursion == 0) {
        UnlockDispatcher();
        KeBugCheckEx(0x3F, "mutex released by a thread that does not own it");
    }
    /* A mutex taken twice needs two releases: the first brings the count from 2 to 1 and keeps the
       owner, the second brings it to 0 and wakes the waiters. */
    if (--mutex->recursion == 0) {
        mutex->owner_thread = 0;
        mutex->header.signal_state = 1;
        WakeWaitersOf(&mutex->header);
    }
    UnlockDispatcher();
}

/* Whether the object satisfies a wait of the calling thread (dispatcher lock held). */
static int IsSignalled(const DISPATCHER_HEADER* header) {
    if (header->kind == NtkMutexObject) {
        const KMUTEX* mutex = (const KMUTEX*)header;
        /* A thread that already owns the mutex may take it again, so a nested wait does not block
           on itself. */
        return mutex->recursion == 0 || mutex->owner_thread == NtkCurrentThreadId();
    }
    return header->signal_state > 0;
}

/* Takes what a satisfied wait takes (dispatcher lock held). */
static void Satisfy(DISPATCHER_HEADER* header) {
    if (header->kind == NtkMutexObject) {
        KMUTEX* mutex = (KMUTEX*)header;
        mutex->owner_thread = NtkCurrentThreadId();
        mutex->recursion++;
        mutex->header.signal_state = 0;
    } else if (header->event_type == SynchronizationEvent) {
        /* A synchronization event lets one wait through and resets itself; a notification event
           stays set until KeClearEvent. */
        header->signal_state = 0;
    }
}

/* The tests' hook at the end of waits that may block (guarded by dispatcher_lock). */
static struct {
    void (*call)(void* context);
    void* context;
    int running; /* calls in progress */
} wait_end_hook;
static pthread_cond_t wait_end_hook_done = PTHREAD_COND_INITIALIZER;

/* Sets the hook, or removes it when call is NULL. The removal returns only when no call of the
   hook runs any more, so the hook must not remove itself from inside its own call. */
void NtkSetWaitEndHook(void (*call)(void* context), void* context) {
    LockDispatcher();
    wait_end_hook.call = call;
    wait_end_hook.context = context;
    if (call == NULL) {
        while (wait_end_hook.running != 0) {
            pthread_cond_wait(&wait_end_hook_done, &dispatcher_lock);
        }
    }
    UnlockDispatcher();
}

/* Milliseconds of the monotonic clock: 12 s and 345678901 ns give 12345. */
uint64_t KeQueryTickCount(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

/* Waits until one of the objects is signalled, takes it and returns STATUS_WAIT_0 plus its index.
   A NULL timeout waits without limit, 0 only looks, and a negative value is a relative time in
   units of 100 ns. */
NTSTATUS KeWaitForMultipleObjects(uint32_t count, void* const* objects, WAIT_TYPE wait_type,
                                  const LARGE_INTEGER_TIMEOUT* timeout) {
    if (count == 0 || count > 64 || wait_type != WaitAny) {
        KeBugCheckEx(0xC, "wait for no object, too many objects or wait-all");
    }
    if (timeout != NULL && *timeout > 0) KeBugCheckEx(0xC, "absolute time-outs are not served");
    const int may_block = timeout == NULL || *timeout != 0;
    /* A look with timeout 0 is allowed at any level, as it cannot sleep. */
    if (may_block && current_irql >= DISPATCH_LEVEL) {
        KeBugCheckEx(0xA, "blocking wait at DISPATCH_LEVEL");
    }
    struct timespec deadline = {0, 0};
    if (timeout != NULL) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        /* A timeout of -10000 becomes 1000000 ns, which is 1 ms from now. */
        const uint64_t nanoseconds = (uint64_t)(-*timeout) * 100u;
        deadline.tv_sec += (time_t)(nanoseconds / 1000000000u);
        deadline.tv_nsec += (long)(nanoseconds % 1000000000u);
        /* The nanoseconds must stay below one second: 0.6 s on the clock plus 0.7 s gives 1.3, so
           one second is carried over. */
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    /* Each thread's condition is made on its first wait that may block and kept for later ones. It
       uses the monotonic clock, the one the deadline is taken from, so setting the system time
       does not change a wait. */
    if (may_block && !this_waiter_ready) {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&this_waiter.wake, &attributes);
        pthread_condattr_destroy(&attributes);
        this_waiter_ready = 1;
    }
    Waiter* const self = &this_waiter;
    int listed = 0;
    LockDispatcher();
    NTSTATUS result = STATUS_TIMEOUT;
    for (;;) {
        uint32_t i;
        /* Objects are tried in array order, so with several signalled the lowest index wins, and
           only that one is taken. */
        for (i = 0; i < count; i++) {
            DISPATCHER_HEADER* header = (DISPATCHER_HEADER*)objects[i];
            if (IsSignalled(header)) {
                Satisfy(header);
                result = (NTSTATUS)(STATUS_WAIT_0 + (NTSTATUS)i);
                goto out;
            }
        }
        /* The thread lists itself under the same hold of the lock as the check above, so no signal
           can slip in between. It stays listed through later wake-ups and is added only once. */
        if (may_block && !listed) {
            self->objects = objects;
            self->count = count;
            self->previous = NULL;
            self->next = waiters;
            if (waiters != NULL) waiters->previous = self;
            waiters = self;
            listed = 1;
        }
        if (timeout == NULL) {
            pthread_cond_wait(&self->wake, &dispatcher_lock);
        } else if (!may_block ||
                   pthread_cond_timedwait(&self->wake, &dispatcher_lock, &deadline) == ETIMEDOUT) {
            /* One last look: a signal may have come with the time-out. */
            for (i = 0; may_block && i < count; i++) {
                /* Taking the object here turns the time-out into a normal success with its index. */
                DISPATCHER_HEADER* header = (DISPATCHER_HEADER*)objects[i];
                if (IsSignalled(header)) {
                    Satisfy(header);
                    result = (NTSTATUS)(STATUS_WAIT_0 + (NTSTATUS)i);
                    break;
                }
            }
            goto out;
        }
    }
out:
    /* Taken off the list before the lock is released and the hook runs, so the hook may itself
       wait with this thread's entry. */
    if (listed) {
        if (self->previous != NULL) {
            self->previous->next = self->next;
        } else {
            waiters = self->next;
        }
        if (self->next != NULL) self->next->previous = self->previous;
    }
    /* The hook runs after a wait that might have blocked, even if an object was signalled at once
       or the time ran out, but not after a look with timeout 0. */
    void (*const hook)(void* context) = may_block ? wait_end_hook.call : NULL;
    void* const hook_context = wait_end_hook.context;
    if (hook != NULL) wait_end_hook.running++;
    UnlockDispatcher();
    if (hook != NULL) {
        hook(hook_context);
        LockDispatcher();
        if (--wait_end_hook.running == 0) pthread_cond_broadcast(&wait_end_hook_done);
        UnlockDispatcher();
    }
    return result;
}

NTSTATUS KeWaitForSingleObject(void* object, const LARGE_INTEGER_TIMEOUT* timeout) {
    void* objects[1] = {object};
    return KeWaitForMultipleObjects(1, objects, WaitAny, timeout);
}

/* ---- pool */

static _Atomic int64_t allocations_before_failure = -1; /* negative: no failure armed */

/* Arms one failure. With 2, the next two allocations succeed and the third fails; with 0 the very
   next one fails. A negative value disarms it. */
void NtkFailAllocationAfter(int64_t allocations) { allocations_before_failure = allocations; }

int NtkAllocationShouldFail(void) {
    int64_t left = allocations_before_failure;
    while (left >= 0) {
        /* Counts down atomically, so exactly one thread sees 0 and gets the failure. That step
           leaves -1, which disarms it. When another thread was quicker, left is reloaded and the
           loop tries again. */
        if (atomic_compare_exchange_weak(&allocations_before_failure, &left, left - 1)) {
            return left == 0;
        }
    }
    return 0;
}

void* ExAllocatePoolWithTag(size_t bytes, uint32_t pool_tag) {
    (void)pool_tag;
    if (NtkAllocationShouldFail()) return NULL;
    /* The block is zeroed, and a request for 0 bytes gets one, so NULL always means failure. */
    return calloc(1, bytes == 0 ? 1 : bytes);
}

void ExFreePool(void* block) { free(block); }

/* ---- work items: the host's worker threads
 *
 * One worker takes the items in order while it keeps up. An item may wait (a deferred event waits
 * for its socket's mutex, which a thread held for a verdict keeps for up to two minutes); when the
 * head of the queue has waited kStuckMs with no worker free, the balance thread starts another
 * worker, as the system's balance manager adds dynamic worker threads, so that one waiting item
 * never stops the items of other sockets. Workers stay for the life of the process. */

#define NTK_MAX_WORKERS 64
/* In milliseconds: how long the same item may stay at the head of the queue with no worker idle
   before another worker is started. */
#define NTK_STUCK_MS 10

static pthread_mutex_t work_lock = PTHREAD_MUTEX_INITIALIZER;
/* An item was queued: wakes one idle worker. */
static pthread_cond_t work_ready = PTHREAD_COND_INITIALIZER;
/* Items wait with no worker idle (the balance thread), or the queue ran empty (drains). */
static pthread_cond_t work_changed = PTHREAD_COND_INITIALIZER;
static WORK_QUEUE_ITEM* work_head; /* guarded by work_lock */
static WORK_QUEUE_ITEM* work_tail; /* guarded by work_lock */
static int work_running;           /* items taken off the queue and not finished; work_lock */
static int worker_started;         /* work_lock */
static int workers;                /* worker threads; work_lock */
static int workers_idle;           /* workers waiting for an item; work_lock */

void ExInitializeWorkItem(WORK_QUEUE_ITEM* item, PWORKER_THREAD_ROUTINE routine, void* parameter) {
    item->next = NULL;
    item->routine = routine;
    item->parameter = parameter;
}

/* Puts the item itself at the end of the queue without a copy, so it must stay valid until its
   routine is called. It must not be queued again while still in the queue, because its link would
   be overwritten. */
void ExQueueWorkItem(WORK_QUEUE_ITEM* item, WORK_QUEUE_TYPE queue) {
    (void)queue;
    pthread_mutex_lock(&work_lock);
    item->next = NULL;
    if (work_tail != NULL) {
        work_tail->next = item;
    } else {
        work_head = item;
    }
    work_tail = item;
    pthread_cond_signal(&work_ready);
    /* With an idle worker the signal above is enough; otherwise the balance thread has to start
       timing this item. */
    if (workers_idle == 0) pthread_cond_broadcast(&work_changed);
    pthread_mutex_unlock(&work_lock);
}

static void* WorkerMain(void* unused) {
    (void)unused;
    NtkDetachProcess();
    pthread_mutex_lock(&work_lock);
    for (;;) {
        workers_idle++;
        while (work_head == NULL) pthread_cond_wait(&work_ready, &work_lock);
        workers_idle--;
        WORK_QUEUE_ITEM* item = work_head;
        work_head = item->next;
        if (work_head == NULL) work_tail = NULL;
        /* Counted before the lock is released, so a drain never sees an empty queue while this
           item has still to run. */
        work_running++;
        /* Covers items that were queued while this worker still counted as idle: with two queued
           at once, neither call told the balance thread, so the one left behind is announced here. */
        if (work_head != NULL && workers_idle == 0) pthread_cond_broadcast(&work_changed);
        pthread_mutex_unlock(&work_lock);
        /* The item may free itself: nothing of it is read after the call. */
        item->routine(item->parameter);
        /* A routine that returned with a raised level would pass it on to the next item on this
           thread. */
        if (current_irql != PASSIVE_LEVEL) KeBugCheckEx(0xE1, "work item returned above PASSIVE");
        pthread_mutex_lock(&work_lock);
        work_running--;
        if (work_head == NULL && work_running == 0) pthread_cond_broadcast(&work_changed);
    }
    return NULL;
}

/* Takes an item back from the queue so that the caller can run it on its own thread. Returns 0
   when the item is not in the queue, for instance because a worker already has it. After a nonzero
   result the caller must call ExRunTakenWorkItem, since the item counts as running until then. */
int ExTakeQueuedWorkItem(WORK_QUEUE_ITEM* item) {
    pthread_mutex_lock(&work_lock);
    WORK_QUEUE_ITEM* previous = NULL;
    WORK_QUEUE_ITEM* at = work_head;
    while (at != NULL && at != item) {
        previous = at;
        at = at->next;
    }
    if (at != NULL) {
        if (previous != NULL) {
            previous->next = at->next;
        } else {
            work_head = at->next;
        }
        /* Taking the last item moves the tail back to the one before it, or to NULL when the queue
           is now empty. */
        if (work_tail == at) work_tail = previous;
        work_running++;
    }
    pthread_mutex_unlock(&work_lock);
    return at != NULL;
}

/* Second half of ExTakeQueuedWorkItem: runs the item under the same level rules as a worker does
   and ends its count, which may let a drain go on. The item is not read after its routine returns,
   as in WorkerMain. */
void ExRunTakenWorkItem(WORK_QUEUE_ITEM* item) {
    if (current_irql != PASSIVE_LEVEL) KeBugCheckEx(0xE1, "work item run above PASSIVE");
    item->routine(item->parameter);
    if (current_irql != PASSIVE_LEVEL) KeBugCheckEx(0xE1, "work item returned above PASSIVE");
    pthread_mutex_lock(&work_lock);
    work_running--;
    if (work_head == NULL && work_running == 0) pthread_cond_broadcast(&work_changed);
    pthread_mutex_unlock(&work_lock);
}

/* work_lock held. 0, or an errno. */
static int StartWorker(void) {
    pthread_t thread;
    const int result = pthread_create(&thread, NULL, WorkerMain, NULL);
    if (result == 0) {
        pthread_detach(thread);
        workers++;
    }
    return result;
}

/* Sleeps until an item waits with no worker idle, then gives the workers 10 ms to reach it. If the
   same item is still at the head, one worker is added and the timing starts again, so the number
   grows by at most one in each such period. */
static void* BalanceMain(void* unused) {
    (void)unused;
    pthread_mutex_lock(&work_lock);
    for (;;) {
        while (work_head == NULL || workers_idle != 0) {
            pthread_cond_wait(&work_changed, &work_lock);
        }
        /* Used only for comparing with the head. The item may be gone once the lock is released in
           a wait, so it is never dereferenced. */
        const WORK_QUEUE_ITEM* waiting = work_head;
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += NTK_STUCK_MS * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
        int timed_out = 0;
        /* The condition is also broadcast for drains and other items, so waking early proves
           nothing; the loop goes on to the same deadline unless the head changed or a worker
           became idle. */
        while (!timed_out && work_head == waiting && workers_idle == 0) {
            timed_out =
                pthread_cond_clockwait(&work_changed, &work_lock, CLOCK_MONOTONIC, &deadline) != 0;
        }
        if (timed_out && work_head == waiting && workers_idle == 0 && workers < NTK_MAX_WORKERS) {
            (void)StartWorker();
        }
    }
    return NULL;
}

/* Starts the first worker and the balance thread, once; later calls return 0 without doing
   anything. When the worker cannot be created its errno is returned and a later call tries again. */
int NtkStart(void) {
    int result = 0;
    pthread_mutex_lock(&work_lock);
    if (!worker_started) {
        result = StartWorker();
        if (result == 0) {
            pthread_t balance;
            if (pthread_create(&balance, NULL, BalanceMain, NULL) == 0) pthread_detach(balance);
            worker_started = 1;
        }
    }
    pthread_mutex_unlock(&work_lock);
    return result;
}

/* Waits until the queue is empty and no item runs, including items queued meanwhile. It must not
   be called from a work item, which would wait for its own end. */
void NtkDrainWorkItems(void) {
    pthread_mutex_lock(&work_lock);
    /* Before NtkStart has succeeded there is no worker to empty the queue, so the function returns
       at once. */
    while (worker_started && (work_head != NULL || work_running != 0)) {
        pthread_cond_wait(&work_changed, &work_lock);
    }
    pthread_mutex_unlock(&work_lock);
}

/* Nonzero while work is left, but not an exact count: the queue adds 1 however long it is, so
   three queued and two running items give 3. */
int NtkWorkItemsPending(void) {
    pthread_mutex_lock(&work_lock);
    const int pending = (work_head != NULL ? 1 : 0) + work_running;
    pthread_mutex_unlock(&work_lock);
    return pending;
}
