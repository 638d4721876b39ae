/* Objects, names, handles and processes of the kernel layer. */
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "drivers/ntk/internal/ntk_internal.h"
#include "drivers/ntk/ntk.h"

#define NTK_NAME_MAX 127u
#define NTK_HANDLE_LIMIT 65536u
#define NTK_NOTIFY_LIMIT 8u

typedef struct ObjectHeader {
    struct ObjectHeader* next; /* in the object list */
    int32_t kind;
    uint32_t id;
    int32_t references;
    uint32_t reserved;
    char name[NTK_NAME_MAX + 1]; /* empty for an unnamed object */
} ObjectHeader;

/* The body every caller sees follows the header at a fixed, aligned offset. */
#define NTK_BODY_OFFSET ((sizeof(ObjectHeader) + 15u) & ~(size_t)15u)

typedef struct HandleEntry {
    void* object;           /* body, NULL when free */
    uint32_t owner_process; /* 0: a kernel handle */
    int32_t kind;
} HandleEntry;

/* guards the object list, names, ids, reference counts, the handle table and the process table */
static pthread_mutex_t object_lock = PTHREAD_MUTEX_INITIALIZER;
static ObjectHeader* objects;
static uint32_t next_object_id = 0x1000;
static HandleEntry* handles;
static uint32_t handle_capacity;

static ObjectHeader* HeaderOf(const void* body) {
    return (ObjectHeader*)(void*)((char*)(uintptr_t)body - NTK_BODY_OFFSET);
}

static void* BodyOf(ObjectHeader* header) { return (char*)header + NTK_BODY_OFFSET; }

void* NtkAllocateObject(int32_t kind, size_t body_size) {
    ObjectHeader* header = aligned_alloc(16, NTK_BODY_OFFSET + ((body_size + 15u) & ~(size_t)15u));
    if (header == NULL) return NULL;
    memset(header, 0, NTK_BODY_OFFSET + body_size);
    header->kind = kind;
    header->references = 1;
    pthread_mutex_lock(&object_lock);
    header->id = next_object_id;
    next_object_id = next_object_id >= UINT32_MAX - 4u ? 0x1000u : next_object_id + 4u;
    header->next = objects;
    objects = header;
    pthread_mutex_unlock(&object_lock);
    return BodyOf(header);
}

void ObReferenceObject(void* object) {
    pthread_mutex_lock(&object_lock);
    HeaderOf(object)->references++;
    pthread_mutex_unlock(&object_lock);
}

void ObDereferenceObject(void* object) {
    ObjectHeader* header = HeaderOf(object);
    pthread_mutex_lock(&object_lock);
    int freed = --header->references == 0;
    if (freed) {
        for (ObjectHeader** link = &objects; *link != NULL; link = &(*link)->next) {
            if (*link == header) {
                *link = header->next;
                break;
            }
        }
    }
    pthread_mutex_unlock(&object_lock);
    if (!freed) return;
    if (header->kind == NtkFileObject) NtkFileClose(object);
    if (header->kind == NtkKeyObject || header->kind == NtkDiskFileObject) {
        NtkReleaseRegistryObject(header->kind, object);
    }
    free(header);
}

uint32_t NtkObjectId(const void* object) { return HeaderOf(object)->id; }

/* Object lock held. */
static ObjectHeader* FindNamed(const char* name) {
    for (ObjectHeader* header = objects; header != NULL; header = header->next) {
        if (header->name[0] != '\0' && strcasecmp(header->name, name) == 0) return header;
    }
    return NULL;
}

/* Object lock held. Returns 0 when no handle is left. */
static HANDLE32 AddHandle(void* object, int32_t kind, uint32_t owner) {
    uint32_t i;
    for (i = 0; i < handle_capacity; i++) {
        if (handles[i].object == NULL) break;
    }
    if (i == handle_capacity) {
        if (handle_capacity == NTK_HANDLE_LIMIT) return 0;
        const uint32_t grown = handle_capacity == 0 ? 64u : handle_capacity * 2u;
        HandleEntry* table = realloc(handles, grown * sizeof *table);
        if (table == NULL) return 0;
        memset(table + handle_capacity, 0, (grown - handle_capacity) * sizeof *table);
        handles = table;
        handle_capacity = grown;
    }
    handles[i].object = object;
    handles[i].owner_process = owner;
    handles[i].kind = kind;
    HeaderOf(object)->references++;
    return (i + 1u) * 4u;
}

static uint32_t HandleOwner(uint32_t attributes) {
    return (attributes & OBJ_KERNEL_HANDLE) != 0 ? 0u : PsGetCurrentProcessId();
}

static int NameIsValid(const char* name) {
    return name != NULL && name[0] != '\0' && strnlen(name, NTK_NAME_MAX + 1) <= NTK_NAME_MAX;
}

static NTSTATUS CreateEventObject(HANDLE32* handle, uint32_t owner, const char* name,
                                  EVENT_TYPE type) {
    KEVENT* event = NtkAllocateObject(NtkEventObject, sizeof(KEVENT));
    if (event == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeEvent(event, type, 0);
    NTSTATUS status = STATUS_SUCCESS;
    pthread_mutex_lock(&object_lock);
    if (name != NULL && FindNamed(name) != NULL) {
        status = STATUS_OBJECT_NAME_COLLISION;
    } else {
        if (name != NULL) memcpy(HeaderOf(event)->name, name, strlen(name) + 1u);
        *handle = AddHandle(event, NtkEventObject, owner);
        if (*handle == 0) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    pthread_mutex_unlock(&object_lock);
    /* On success the handle holds the only reference left. */
    ObDereferenceObject(event);
    return status;
}

NTSTATUS NtkInsertHandle(void* object, int32_t kind, uint32_t attributes, HANDLE32* handle) {
    pthread_mutex_lock(&object_lock);
    *handle = AddHandle(object, kind, HandleOwner(attributes));
    pthread_mutex_unlock(&object_lock);
    return *handle == 0 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

NTSTATUS ZwCreateEvent(HANDLE32* handle, uint32_t attributes, const char* name, EVENT_TYPE type) {
    if (!NameIsValid(name)) return STATUS_OBJECT_NAME_INVALID;
    return CreateEventObject(handle, HandleOwner(attributes), name, type);
}

NTSTATUS NtkCreateUserEvent(HANDLE32* handle, EVENT_TYPE type) {
    return CreateEventObject(handle, PsGetCurrentProcessId(), NULL, type);
}

NTSTATUS ZwOpenEvent(HANDLE32* handle, uint32_t attributes, const char* name) {
    if (!NameIsValid(name)) return STATUS_OBJECT_NAME_INVALID;
    NTSTATUS status = STATUS_SUCCESS;
    pthread_mutex_lock(&object_lock);
    ObjectHeader* header = FindNamed(name);
    if (header == NULL) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    } else {
        *handle = AddHandle(BodyOf(header), header->kind, HandleOwner(attributes));
        if (*handle == 0) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    pthread_mutex_unlock(&object_lock);
    return status;
}

KEVENT* NtkLookupEvent(const char* name) {
    if (!NameIsValid(name)) return NULL;
    KEVENT* event = NULL;
    pthread_mutex_lock(&object_lock);
    ObjectHeader* header = FindNamed(name);
    if (header != NULL) {
        header->references++;
        event = BodyOf(header);
    }
    pthread_mutex_unlock(&object_lock);
    return event;
}

/* Object lock held. */
static HandleEntry* FindHandle(HANDLE32 handle) {
    if (handle == 0 || handle % 4u != 0 || handle / 4u > handle_capacity) return NULL;
    HandleEntry* entry = &handles[handle / 4u - 1u];
    return entry->object != NULL ? entry : NULL;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE32 handle, KPROCESSOR_MODE mode, NTK_OBJECT_KIND kind,
                                   void** object) {
    NTSTATUS status = STATUS_SUCCESS;
    pthread_mutex_lock(&object_lock);
    HandleEntry* entry = FindHandle(handle);
    if (entry == NULL || (mode == UserMode && (entry->owner_process == 0 ||
                                               entry->owner_process != PsGetCurrentProcessId()))) {
        status = STATUS_INVALID_HANDLE;
    } else if (entry->kind != (int32_t)kind) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else {
        HeaderOf(entry->object)->references++;
        *object = entry->object;
    }
    pthread_mutex_unlock(&object_lock);
    return status;
}

NTSTATUS ZwClose(HANDLE32 handle) {
    void* object = NULL;
    int32_t kind = 0;
    pthread_mutex_lock(&object_lock);
    HandleEntry* entry = FindHandle(handle);
    if (entry != NULL) {
        object = entry->object;
        kind = entry->kind;
        entry->object = NULL;
    }
    pthread_mutex_unlock(&object_lock);
    if (object == NULL) return STATUS_INVALID_HANDLE;
    if (kind == NtkFileObject) NtkFileCleanup(object);
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}

/* ---- processes */

struct EPROCESS {
    unsigned char bytes[NTK_PROCESS_OBJECT_SIZE];
};

typedef struct ProcessEntry {
    struct ProcessEntry* next;
    uint32_t id;
    int32_t references; /* the table's and every attached thread's */
    uint32_t user;      /* read and written atomically */
    EPROCESS object;
} ProcessEntry;

static ProcessEntry* processes; /* object lock */
static ProcessEntry system_process_entry = {
    NULL, NTK_SYSTEM_PROCESS_ID, 1, NTK_SYSTEM_USER_ID, {{0}}};
static _Thread_local ProcessEntry* attached;

static void FillProcess(ProcessEntry* entry, uint32_t id, const char* image_name) {
    entry->id = id;
    memcpy(entry->object.bytes + NTK_PROCESS_ID_OFFSET, &id, sizeof id);
    const size_t length = strnlen(image_name, NTK_PROCESS_NAME_BYTES - 1u);
    memcpy(entry->object.bytes + NTK_PROCESS_NAME_OFFSET, image_name, length);
}

static void InitSystemProcess(void) {
    FillProcess(&system_process_entry, NTK_SYSTEM_PROCESS_ID, "System");
}

static ProcessEntry* SystemProcess(void) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, InitSystemProcess);
    return &system_process_entry;
}

PEPROCESS PsGetCurrentProcess(void) {
    return attached != NULL ? &attached->object : &SystemProcess()->object;
}

uint32_t PsGetCurrentProcessId(void) {
    return attached != NULL ? attached->id : NTK_SYSTEM_PROCESS_ID;
}

static void ReleaseProcess(ProcessEntry* entry) {
    if (entry == NULL || entry == &system_process_entry) return;
    pthread_mutex_lock(&object_lock);
    const int freed = --entry->references == 0;
    pthread_mutex_unlock(&object_lock);
    if (freed) free(entry);
}

void NtkAttachProcess(uint32_t process_id, const char* image_name) {
    NtkAttachProcessAs(process_id, image_name, NTK_SYSTEM_USER_ID);
}

uint32_t NtkGetCurrentProcessUser(void) {
    return attached != NULL ? __atomic_load_n(&attached->user, __ATOMIC_RELAXED)
                            : NTK_SYSTEM_USER_ID;
}

void NtkAttachProcessAs(uint32_t process_id, const char* image_name, uint32_t user_id) {
    NtkDetachProcess();
    if (process_id == NTK_SYSTEM_PROCESS_ID) return;
    pthread_mutex_lock(&object_lock);
    ProcessEntry* entry = processes;
    while (entry != NULL && entry->id != process_id) entry = entry->next;
    if (entry == NULL) {
        entry = calloc(1, sizeof *entry);
        if (entry == NULL) {
            pthread_mutex_unlock(&object_lock);
            KeBugCheckEx(0x17, "no memory for a process object");
        }
        FillProcess(entry, process_id, image_name != NULL ? image_name : "");
        entry->references = 1;
        entry->next = processes;
        processes = entry;
    }
    __atomic_store_n(&entry->user, user_id, __ATOMIC_RELAXED);
    entry->references++;
    pthread_mutex_unlock(&object_lock);
    attached = entry;
}

void NtkDetachProcess(void) {
    ProcessEntry* entry = attached;
    attached = NULL;
    ReleaseProcess(entry);
}

static PCREATE_PROCESS_NOTIFY_ROUTINE notify_routines[NTK_NOTIFY_LIMIT]; /* object lock */

NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE routine, int remove) {
    NTSTATUS status = remove ? STATUS_INVALID_PARAMETER : STATUS_INSUFFICIENT_RESOURCES;
    pthread_mutex_lock(&object_lock);
    for (uint32_t i = 0; i < NTK_NOTIFY_LIMIT; i++) {
        if (!remove && notify_routines[i] == NULL) {
            notify_routines[i] = routine;
            status = STATUS_SUCCESS;
            break;
        }
        if (remove && notify_routines[i] == routine) {
            notify_routines[i] = NULL;
            status = STATUS_SUCCESS;
            break;
        }
    }
    pthread_mutex_unlock(&object_lock);
    return status;
}

void NtkNotifyProcess(uint32_t parent_id, uint32_t process_id, int create) {
    PCREATE_PROCESS_NOTIFY_ROUTINE routines[NTK_NOTIFY_LIMIT];
    pthread_mutex_lock(&object_lock);
    memcpy(routines, notify_routines, sizeof routines);
    pthread_mutex_unlock(&object_lock);
    ProcessEntry* saved = attached;
    attached = NULL;
    for (uint32_t i = 0; i < NTK_NOTIFY_LIMIT; i++) {
        if (routines[i] != NULL) routines[i](parent_id, process_id, create);
    }
    attached = saved;
    if (create) return;
    /* The exited process's handles close and its object leaves the table. */
    ProcessEntry* gone = NULL;
    void* closed[64];
    int32_t closed_kinds[64];
    for (;;) {
        uint32_t count = 0;
        pthread_mutex_lock(&object_lock);
        for (uint32_t i = 0; i < handle_capacity && count < 64u; i++) {
            if (handles[i].object != NULL && handles[i].owner_process == process_id) {
                closed_kinds[count] = handles[i].kind;
                closed[count++] = handles[i].object;
                handles[i].object = NULL;
            }
        }
        if (gone == NULL) {
            for (ProcessEntry** link = &processes; *link != NULL; link = &(*link)->next) {
                if ((*link)->id == process_id) {
                    gone = *link;
                    *link = gone->next;
                    break;
                }
            }
        }
        pthread_mutex_unlock(&object_lock);
        for (uint32_t i = 0; i < count; i++) {
            if (closed_kinds[i] == NtkFileObject) NtkFileCleanup(closed[i]);
            ObDereferenceObject(closed[i]);
        }
        if (count < 64u) break;
    }
    ReleaseProcess(gone);
}
