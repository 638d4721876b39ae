/* The NT 4.0 binding layout, in the installer's and the binding driver's forms. */
#include "drivers/bind/layout.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PATH_SIZE 512u
#define TEXT_SIZE 512u
#define NETWORK_CARDS "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards"
#define SERVICES "SYSTEM\\CurrentControlSet\\Services"
#define REG_SZ_TYPE 1u
#define REG_DWORD_TYPE 4u
#define REG_MULTI_SZ_TYPE 7u
#define READ_SERVICE_NAME 256u
#define READ_TITLE 128u
#define READ_PRODUCT_NAME 256u

static const char* const wan_services[] = {"WanArp", "RasArp"};
static const char* const wan_values[] = {"NdisWanAdapter", "NdisWanServerAdapter"};

int BindFormat(char* out, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = vsnprintf(out, size, format, arguments);
    va_end(arguments);
    return written >= 0 && (size_t)written < size;
}

void BindLogf(const BindLayout* layout, int error, const char* format, ...) {
    if (layout->log == NULL || layout->log->write == NULL) return;
    char text[TEXT_SIZE];
    va_list arguments;
    va_start(arguments, format);
    (void)vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    layout->log->write(layout->log->context, error, text);
}

int lstrnicmp(const char* a, const char* b, size_t n) {
    if (strnlen(a, n) < n || strnlen(b, n) < n) return 1;
    for (size_t i = 0; i < n; i++) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = (char)(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = (char)(y - 'a' + 'A');
        if (x != y) return 1;
    }
    return 0;
}

static int IsDriver(const BindLayout* layout) { return layout->form == BindDriverForm; }

static void Trace(const BindLayout* layout, const char* routine, const char* what) {
    BindLogf(layout, 0, "%s: %s", routine, what);
}

static int Return(const BindLayout* layout, const char* routine, int result) {
    BindLogf(layout, 0, "%s: Return %s", routine, result ? "true" : "false");
    return result;
}

static void Fail(const BindLayout* layout, const char* routine, uint32_t code, const char* what,
                 const char* path) {
    BindLogf(layout, 1, "%s: Error 0x%08x %s %s", routine, code, what, path);
}

uint32_t BindReadString(const BindLayout* layout, const char* path, const char* name, char* out,
                        uint32_t size, int* terminated) {
    uint8_t data[READ_PRODUCT_NAME];
    uint32_t type = 0, length = 0;
    const uint32_t code = layout->registry->query_value(layout->registry->context, path, name,
                                                        &type, data, sizeof data, &length);
    if (code != 0) return code;
    if (terminated != NULL) *terminated = length > 0 && data[length - 1u] == 0;
    uint32_t used = 0;
    while (used < length && used + 1u < size && data[used] != 0) used++;
    memcpy(out, data, used);
    out[used] = '\0';
    return 0;
}

uint32_t BindWriteString(const BindLayout* layout, const char* path, const char* name,
                         const char* text, int terminated) {
    const size_t length = strlen(text) + (terminated || IsDriver(layout) ? 1u : 0u);
    return layout->registry->set_value(layout->registry->context, path, name, REG_SZ_TYPE,
                                       (const uint8_t*)text, (uint32_t)length);
}

uint32_t BindWriteDword(const BindLayout* layout, const char* path, const char* name,
                        uint32_t value) {
    const uint8_t data[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                             (uint8_t)(value >> 24)};
    return layout->registry->set_value(layout->registry->context, path, name, REG_DWORD_TYPE, data,
                                       4);
}

static uint32_t KeyExists(const BindLayout* layout, const char* path) {
    return layout->registry->key_exists(layout->registry->context, path);
}

static uint32_t CreateKey(const BindLayout* layout, const char* path) {
    return layout->registry->create_key(layout->registry->context, path);
}

/* ---- multi-string lists, sized to their content */

typedef struct List {
    const BindLayout* layout;
    uint8_t* data;
    size_t size;
    size_t capacity;
    int failed;
} List;

static void ListInit(List* list, const BindLayout* layout) {
    memset(list, 0, sizeof *list);
    list->layout = layout;
}

static void* Allocate(const BindLayout* layout, size_t bytes) {
    return layout->allocate != NULL ? layout->allocate(bytes) : malloc(bytes);
}

static void Release(const BindLayout* layout, void* block) {
    if (block == NULL) return;
    if (layout->release != NULL) {
        layout->release(block);
    } else {
        free(block);
    }
}

static void ListAdd(List* list, const char* element) {
    const size_t length = strlen(element) + 1u;
    if (list->failed) return;
    if (list->size + length + 1u > list->capacity) {
        size_t grown = list->capacity == 0 ? 256u : list->capacity;
        while (grown < list->size + length + 1u) grown *= 2u;
        uint8_t* data = Allocate(list->layout, grown);
        if (data == NULL) {
            list->failed = 1;
            return;
        }
        if (list->size > 0) memcpy(data, list->data, list->size);
        Release(list->layout, list->data);
        list->data = data;
        list->capacity = grown;
    }
    memcpy(list->data + list->size, element, length);
    list->size += length;
}

static void ListAddf(List* list, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
static void ListAddf(List* list, const char* format, ...) {
    char element[TEXT_SIZE];
    va_list arguments;
    va_start(arguments, format);
    const int written = vsnprintf(element, sizeof element, format, arguments);
    va_end(arguments);
    if (written < 0 || (size_t)written >= sizeof element) {
        list->failed = 1;
        return;
    }
    ListAdd(list, element);
}

/* Writes the list (its elements, then the list terminator) and frees it. A list that could not
 * be built fails with its own line. */
static int ListWrite(List* list, const char* routine, const char* path, const char* name) {
    const BindLayout* layout = list->layout;
    int ok = 0;
    if (list->failed) {
        BindLogf(layout, 1, "%s: ExAllocatePool failed building %s of %s", routine, name, path);
    } else {
        static const uint8_t empty[1] = {0};
        uint8_t* data = list->data;
        uint32_t size = (uint32_t)list->size + 1u;
        if (data == NULL) {
            data = (uint8_t*)empty;
            size = 1u;
        } else {
            data[list->size] = 0;
        }
        const uint32_t code = layout->registry->set_value(layout->registry->context, path, name,
                                                          REG_MULTI_SZ_TYPE, data, size);
        if (code != 0) {
            char what[96];
            (void)BindFormat(what, sizeof what, "setting %s of", name);
            Fail(layout, routine, code, what, path);
        }
        ok = code == 0;
    }
    Release(layout, list->data);
    list->data = NULL;
    return ok;
}

static int WriteEmptyLists(const BindLayout* layout, const char* routine, const char* path) {
    static const char* const names[] = {"Bind", "Route", "Export"};
    for (size_t i = 0; i < 3; i++) {
        List list;
        ListInit(&list, layout);
        if (!ListWrite(&list, routine, path, names[i])) return 0;
    }
    return 1;
}

static int IsReal(const AdapterEntry* entry) { return !entry->own_miniport; }
static int IsWan(const AdapterEntry* entry) {
    return lstrnicmp(entry->service_name, "NDISWAN", 7) == 0;
}

/* ---- the search */

int GetBindableAdapters(BindLayout* layout) {
    static const char routine[] = "GetBindableAdapters";
    const BindRegistry* reg = layout->registry;
    char miniport[BIND_SERVICE_NAME_SIZE];
    if (!BindFormat(miniport, sizeof miniport, "%sMP", layout->protocol)) return 0;
    const size_t miniport_length = strlen(miniport);
    Trace(layout, routine, "Entry");
    memset(layout->entries, 0, layout->capacity * sizeof *layout->entries);
    layout->count = layout->wan_count = layout->own_count = 0;
    int result = 1;
    for (uint32_t index = 0;; index++) {
        char card[64];
        uint32_t code = reg->enum_key(reg->context, NETWORK_CARDS, index, card, sizeof card);
        if (code != 0) {
            if (!reg->is_end(code)) {
                Fail(layout, routine, code, "enumerating", NETWORK_CARDS);
                result = 0;
            }
            break;
        }
        char path[PATH_SIZE], service[READ_SERVICE_NAME];
        if (!BindFormat(path, sizeof path, NETWORK_CARDS "\\%s", card)) continue;
        code = BindReadString(layout, path, "ServiceName", service, BIND_SERVICE_NAME_SIZE, NULL);
        if (code != 0) {
            if (IsDriver(layout)) break; /* the adapters found so far stand */
            if (reg->is_missing(code) && KeyExists(layout, path) == 0) continue;
            BindLogf(layout, 1, "GetBindableAdapters(): Error 0x%08x opening Key %s", code, path);
            result = 0;
            break;
        }
        if (lstrnicmp(service, "ASYNCMAC", 8) == 0) continue;
        const int own = lstrnicmp(service, miniport, miniport_length) == 0;
        char tcpip[PATH_SIZE];
        if (!own &&
            (!BindFormat(tcpip, sizeof tcpip, SERVICES "\\%s\\Parameters\\tcpip", service) ||
             KeyExists(layout, tcpip) != 0)) {
            continue;
        }
        if (layout->count >= layout->capacity) {
            /* The installer's table is full: more adapters than it can handle. */
            BindLogf(layout, 1, "GetBindableAdapters(): more than %u adapters", layout->capacity);
            result = 0;
            break;
        }
        AdapterEntry* entry = &layout->entries[layout->count];
        memcpy(entry->service_name, service, strlen(service) + 1u);
        int stop = 0;
        if (own) {
            entry->card_number = (uint32_t)strtoul(card, NULL, 10);
            entry->own_miniport = 1;
            layout->own_count++;
        } else {
            code = BindReadString(layout, path, "Title", entry->title, BIND_TITLE_SIZE, NULL);
            if (code != 0 && IsDriver(layout)) stop = 1;
            if (code != 0 && !IsDriver(layout) && !reg->is_missing(code)) {
                /* A title that is there but cannot be read would name the virtual adapter
                 * wrongly. */
                BindLogf(layout, 1, "GetBindableAdapters(): Error 0x%08x reading Title of %s", code,
                         path);
                result = 0;
                break;
            }
            if (IsWan(entry)) {
                layout->wan_count++;
            } else {
                code = BindReadString(layout, path, "ProductName", entry->product_name,
                                      BIND_PRODUCT_NAME_SIZE, NULL);
                if (code != 0) {
                    if (!IsDriver(layout)) {
                        BindLogf(layout, 1,
                                 "GetBindableAdapters(): Error 0x%08x determining product name!!!",
                                 code);
                        result = 0;
                        break;
                    }
                    BindLogf(layout, 1, "GetBindableAdapters: Error %x determining product name",
                             code);
                    stop = 1;
                }
            }
        }
        layout->count++;
        if (IsDriver(layout) && layout->count >= layout->capacity) {
            BindLogf(layout, 1, "GetBindableAdapters: Exceeded maximum of %d adapters",
                     (int)layout->capacity);
            result = 0;
            break;
        }
        if (stop) break;
    }
    return Return(layout, routine, result);
}

/* Steps of a routine: a key, then values into it; the first failure ends the routine. */
typedef struct Step {
    const BindLayout* layout;
    const char* routine;
    uint32_t code;
    char path[PATH_SIZE];
} Step;

static void StepKey(Step* step, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
static void StepKey(Step* step, const char* format, ...) {
    if (step->code != 0) return;
    va_list arguments;
    va_start(arguments, format);
    const int written = vsnprintf(step->path, sizeof step->path, format, arguments);
    va_end(arguments);
    if (written < 0 || (size_t)written >= sizeof step->path) {
        step->code = 87;
        return;
    }
    step->code = CreateKey(step->layout, step->path);
    if (step->code != 0) Fail(step->layout, step->routine, step->code, "creating", step->path);
}

static void StepString(Step* step, const char* name, const char* text, int terminated) {
    if (step->code != 0) return;
    step->code = BindWriteString(step->layout, step->path, name, text, terminated);
    if (step->code != 0) Fail(step->layout, step->routine, step->code, name, step->path);
}

static void StepDword(Step* step, const char* name, uint32_t value) {
    if (step->code != 0) return;
    step->code = BindWriteDword(step->layout, step->path, name, value);
    if (step->code != 0) Fail(step->layout, step->routine, step->code, name, step->path);
}

static void StepList(Step* step, List* list, const char* name) {
    if (step->code != 0) {
        Release(step->layout, list->data);
        list->data = NULL;
        return;
    }
    if (!ListWrite(list, step->routine, step->path, name)) step->code = 1;
}

static void StepEmptyLists(Step* step) {
    if (step->code == 0 && !WriteEmptyLists(step->layout, step->routine, step->path)) {
        step->code = 1;
    }
}

/* ---- services and software keys */

static const char* EditionName(const BindLayout* layout) {
    return layout->edition == 's' ? "BRAMBLE" : "Enterprise";
}

/* Creates the SCM service when its key is missing; *created tells whether it did. */
static int EnsureService(BindLayout* layout, const char* routine, const char* name,
                         const char* role, uint32_t start_type, int* created) {
    char path[PATH_SIZE], display[128];
    *created = 0;
    if (IsDriver(layout)) return 1;
    if (!BindFormat(path, sizeof path, SERVICES "\\%s", name)) return 0;
    if (KeyExists(layout, path) == 0) return 1;
    (void)BindFormat(display, sizeof display, "Velmora (%s) %s Driver", EditionName(layout), role);
    const uint32_t code = layout->services->create_service(layout->services->context, name, display,
                                                           start_type, layout->image_path);
    if (code != 0) {
        Fail(layout, routine, code, "creating service", name);
        return 0;
    }
    *created = 1;
    return 1;
}

static void UndoService(BindLayout* layout, const char* name, int created) {
    if (created) (void)layout->services->delete_service(layout->services->context, name);
}

int CreateAdapterService(BindLayout* layout) {
    static const char routine[] = "CreateAdapterService";
    char miniport[64];
    int created = 0;
    if (!BindFormat(miniport, sizeof miniport, "%sMP", layout->protocol)) return 0;
    if (!EnsureService(layout, routine, miniport, "Miniport", 2u, &created)) return 0;
    Step step = {layout, routine, 0, {0}};
    StepKey(&step, SERVICES "\\%s\\Linkage", miniport);
    StepEmptyLists(&step);
    StepKey(&step, SERVICES "\\%s\\Linkage\\Disabled", miniport);
    StepEmptyLists(&step);
    StepKey(&step, SERVICES "\\%s\\Parameters", miniport);
    const int ok = step.code == 0;
    if (!ok) UndoService(layout, miniport, created);
    return ok;
}

int CreateSoftwareSubkeys(BindLayout* layout) {
    static const char routine[] = "CreateSoftwareSubkeys";
    const int bramble = layout->edition == 's';
    char keys[3][PATH_SIZE];
    (void)BindFormat(keys[0], PATH_SIZE, "SOFTWARE\\%s\\%sMP", "Zanthor", layout->protocol);
    (void)BindFormat(keys[1], PATH_SIZE, "%s\\CurrentVersion", keys[0]);
    (void)BindFormat(keys[2], PATH_SIZE, "%s\\NetRules", keys[1]);
    uint32_t code = CreateKey(layout, "SOFTWARE\\Zanthor");
    for (size_t i = 0; i < 3 && code == 0; i++) code = CreateKey(layout, keys[i]);
    const char* path = keys[1];
    if (code == 0) code = BindWriteString(layout, path, "SoftwareType", "Service", 0);
    if (code == 0) code = BindWriteDword(layout, path, "MajorVersion", 1);
    if (code == 0) code = BindWriteDword(layout, path, "MinorVersion", 1);
    if (code == 0) code = BindWriteDword(layout, path, "OperationsSupport", 0x80);
    if (code == 0) {
        code = BindWriteString(
            layout, path, "Title",
            bramble ? "Zanthor Velmora (BRAMBLE) Service" : "Zanthor Velmora (Enterprise) Service",
            0);
    }
    if (code == 0) {
        code = BindWriteString(
            layout, path, "Description",
            bramble ? "Policy based traffic management for small office/home office environments"
                    : "Policy based traffic management for enterprise networks",
            0);
    }
    if (code != 0) Fail(layout, routine, code, "writing", path);
    return code == 0;
}

int CreateProtocolService(BindLayout* layout) {
    static const char routine[] = "CreateProtocolService";
    const char* protocol = layout->protocol;
    int created = 0;
    Trace(layout, routine, "Entry");
    if (!EnsureService(layout, routine, protocol, "Protocol", 3u, &created)) {
        return Return(layout, routine, 0);
    }
    Step step = {layout, routine, 0, {0}};
    if (!IsDriver(layout)) {
        StepKey(&step, SERVICES "\\%s", protocol);
        StepDword(&step, "Type", 4);
    }
    StepKey(&step, SERVICES "\\%s\\Linkage", protocol);
    if (step.code == 0) {
        List bind, exported, route;
        ListInit(&bind, layout);
        ListInit(&exported, layout);
        ListInit(&route, layout);
        for (uint32_t i = 0; i < layout->count; i++) {
            const AdapterEntry* entry = &layout->entries[i];
            if (!IsReal(entry)) continue;
            ListAddf(&bind, "\\Device\\%s", entry->service_name);
            ListAddf(&exported, "\\Device\\%s\\%s", protocol, entry->service_name);
            if (IsWan(entry) || entry->product_name[0] == '\0') {
                ListAddf(&route, "\"%s\"", entry->service_name);
            } else {
                ListAddf(&route, "\"%s\" \"%s\"", entry->product_name, entry->service_name);
            }
        }
        StepList(&step, &bind, "Bind");
        StepList(&step, &exported, "Export");
        StepList(&step, &route, "Route");
    }
    StepKey(&step, SERVICES "\\%s\\Linkage\\Disabled", protocol);
    StepEmptyLists(&step);
    StepKey(&step, SERVICES "\\%s\\Parameters", protocol);
    StepDword(&step, "DebugLevel", 0);
    StepDword(&step, "DebugMask", 0);
    const int ok = step.code == 0;
    if (!ok) UndoService(layout, protocol, created);
    return Return(layout, routine, ok);
}

/* ---- virtual adapters */

int GetAvailableAdapterNo(BindLayout* layout, uint32_t* number) {
    static const char routine[] = "GetAvailableAdapterNo";
    for (uint32_t n = 1; n <= 255u; n++) {
        char path[PATH_SIZE];
        (void)BindFormat(path, sizeof path, NETWORK_CARDS "\\%u", n);
        const uint32_t code = KeyExists(layout, path);
        if (code == 0) continue;
        if (!layout->registry->is_missing(code)) {
            Fail(layout, routine, code, "opening", path);
            return 0;
        }
        *number = n;
        return 1;
    }
    BindLogf(layout, 1, "GetAvailableAdapterNo: Exceeded maximum %d adapters", 256);
    return 0;
}

int CreateAdapterInstance(BindLayout* layout, AdapterEntry* entry, uint32_t number) {
    static const char routine[] = "CreateAdapterInstance";
    const char* p = layout->protocol;
    BindLogf(layout, 0, "CreateAdapterInstance(%s, %d, %d): Entry", entry->service_name,
             (int)number, (int)entry->own_miniport);
    char instance[BIND_INSTANCE_NAME_SIZE], text[TEXT_SIZE];
    if (!BindFormat(instance, sizeof instance, "%sMP%u", p, number)) return 0;
    Step step = {layout, routine, 0, {0}};
    List list;

    StepKey(&step, NETWORK_CARDS "\\%u", number);
    StepDword(&step, "Hidden", 1);
    (void)BindFormat(text, sizeof text, "%sMP", p);
    StepString(&step, "ProductName", text, 0);
    StepString(&step, "ServiceName", instance, 0);
    if (IsDriver(layout)) {
        StepString(&step, "Description", "Velmora Adapter", 0);
    } else {
        (void)BindFormat(text, sizeof text, "Velmora (%s) Adapter", EditionName(layout));
        StepString(&step, "Description", text, 0);
    }
    StepString(&step, "Title", entry->title, 0);
    (void)BindFormat(text, sizeof text, "Velmora => %s", entry->title);
    StepString(&step, "ZTName", text, 0);
    StepString(&step, "Manufacturer", "Zanthor", 0);
    if (!IsDriver(layout)) {
        StepKey(&step, NETWORK_CARDS "\\%u\\NetRules", number);
        (void)BindFormat(text, sizeof text, "\"%s\" yes yes container", instance);
        StepString(&step, "bindform", text, 0);
        ListInit(&list, layout);
        ListAddf(&list, "%sMPAdapter basic", p);
        StepList(&step, &list, "class");
        StepString(&step, "InfName", "", 0);
        (void)BindFormat(text, sizeof text, "%sMP", p);
        StepString(&step, "InfOption", text, 0);
        (void)BindFormat(text, sizeof text, "%sMP %sMPAdapter", p, p);
        StepString(&step, "type", text, 0);
    }

    StepKey(&step, SERVICES "\\%s", instance);
    StepDword(&step, "ErrorControl", 1);
    StepDword(&step, "Start", 3);
    StepDword(&step, "Type", 4);
    StepKey(&step, SERVICES "\\%s\\Linkage", instance);
    ListInit(&list, layout);
    ListAddf(&list, "\\Device\\%s", instance);
    StepList(&step, &list, "Bind");
    ListInit(&list, layout);
    ListAddf(&list, "\\Device\\%s", instance);
    StepList(&step, &list, "Export");
    ListInit(&list, layout);
    ListAddf(&list, "\"%s\"", instance);
    StepList(&step, &list, "Route");
    StepKey(&step, SERVICES "\\%s\\Linkage\\Disabled", instance);
    StepKey(&step, SERVICES "\\%s\\Parameters", instance);
    StepDword(&step, "InstanceNumber", number);
    StepDword(&step, "MediaType", 1);
    StepString(&step, "TrappedAdapterInstance", entry->service_name, 1);
    StepString(&step, "TrappedAdapterName", entry->product_name, 1);
    StepKey(&step, SERVICES "\\%s\\Parameters\\Signature", instance);

    StepKey(&step, SERVICES "\\%s\\Parameters\\%s", entry->service_name, p);
    (void)BindFormat(text, sizeof text, "%u", number);
    StepString(&step, "AdapterNumber", text, 1);
    StepString(&step, "Device", instance, 1);
    StepDword(&step, "InstanceNumber", number);

    if (step.code == 0) memcpy(entry->instance_name, instance, strlen(instance) + 1u);
    return Return(layout, routine, step.code == 0);
}

static int CopyValues(BindLayout* layout, const char* routine, const AdapterEntry* entry,
                      const char* from_suffix, const char* to_suffix) {
    char from[PATH_SIZE], to[PATH_SIZE];
    if (!BindFormat(from, sizeof from, SERVICES "\\%s\\%s", entry->service_name, from_suffix) ||
        !BindFormat(to, sizeof to, SERVICES "\\%s\\%s", entry->instance_name, to_suffix)) {
        return 0;
    }
    uint32_t code = KeyExists(layout, from);
    if (code != 0) {
        Fail(layout, routine, code, "opening", from);
        return 0;
    }
    code = CreateKey(layout, to);
    if (code != 0) {
        Fail(layout, routine, code, "creating", to);
        return 0;
    }
    code = layout->registry->copy_values(layout->registry->context, from, to);
    if (code != 0) Fail(layout, routine, code, "copying values of", from);
    return code == 0;
}

int CopyAdapterParameters(BindLayout* layout, const AdapterEntry* entry) {
    return CopyValues(layout, "CopyAdapterParameters", entry, "Parameters", "Parameters");
}

int CopyTCPIPParameters(BindLayout* layout, const AdapterEntry* entry) {
    return CopyValues(layout, "CopyTCPIPParameters", entry, "Parameters\\tcpip",
                      "Parameters\\Tcpip");
}

/* ---- linkage */

int UpdateIPDriverBindings(BindLayout* layout) {
    static const char routine[] = "UpdateIPDriverBindings";
    char path[PATH_SIZE];
    Trace(layout, routine, "Entry");
    if (!BindFormat(path, sizeof path, SERVICES "\\%sMP\\Linkage", layout->protocol)) return 0;
    List bind, exported, route;
    ListInit(&bind, layout);
    ListInit(&exported, layout);
    ListInit(&route, layout);
    for (uint32_t i = 0; i < layout->count; i++) {
        const AdapterEntry* entry = &layout->entries[i];
        if (!IsReal(entry) || entry->instance_name[0] == '\0') continue;
        ListAddf(&bind, "\\Device\\%s", entry->instance_name);
        ListAddf(&exported, "\\Device\\%s", entry->instance_name);
        ListAddf(&route, "\"%sMP\" \"%s\"", layout->protocol, entry->instance_name);
    }
    int ok = ListWrite(&bind, routine, path, "Bind");
    ok = ListWrite(&exported, routine, path, "Export") && ok;
    ok = ListWrite(&route, routine, path, "Route") && ok;
    return Return(layout, routine, ok);
}

int SetupNewTCPIPBindings(BindLayout* layout, int mode) {
    static const char routine[] = "SetupNewTCPIPBindings";
    static const char path[] = SERVICES "\\tcpip\\Linkage";
    BindLogf(layout, 0, "SetupNewTCPIPBindings(%d): Entry", mode);
    List bind, exported, route;
    ListInit(&bind, layout);
    ListInit(&exported, layout);
    ListInit(&route, layout);
    for (uint32_t i = 0; i < layout->count; i++) {
        const AdapterEntry* entry = &layout->entries[i];
        if (!IsReal(entry)) continue;
        if (mode == 0) {
            if (entry->instance_name[0] == '\0') continue;
            ListAddf(&bind, "\\Device\\%s", entry->instance_name);
            ListAddf(&exported, "\\Device\\Tcpip\\%s", entry->instance_name);
            ListAddf(&route, "\"%sMP\" \"%s\"", layout->protocol, entry->instance_name);
        } else {
            ListAddf(&bind, "\\Device\\%s", entry->service_name);
            ListAddf(&exported, "\\Device\\Tcpip\\%s", entry->service_name);
            if (entry->product_name[0] == '\0') {
                ListAddf(&route, "\"%s\"", entry->service_name);
            } else {
                ListAddf(&route, "\"%s\" \"%s\"", entry->product_name, entry->service_name);
            }
        }
    }
    const uint32_t code = KeyExists(layout, path);
    if (code != 0) {
        Fail(layout, routine, code, "opening", path);
        Release(layout, bind.data);
        Release(layout, exported.data);
        Release(layout, route.data);
        return Return(layout, routine, 0);
    }
    int ok = ListWrite(&bind, routine, path, "Bind");
    ok = ListWrite(&exported, routine, path, "Export") && ok;
    ok = ListWrite(&route, routine, path, "Route") && ok;
    return Return(layout, routine, ok);
}

/* The WAN service whose linkage is used: the first that exists (the driver creates "WanArp"'s
 * when none does). */
static const char* FindWanService(BindLayout* layout, char* linkage, size_t size) {
    for (size_t i = 0; i < 2; i++) {
        (void)BindFormat(linkage, size, SERVICES "\\%s\\Linkage", wan_services[i]);
        if (KeyExists(layout, linkage) == 0) return wan_services[i];
    }
    if (!IsDriver(layout)) return NULL;
    char service[PATH_SIZE];
    (void)BindFormat(service, sizeof service, SERVICES "\\%s", wan_services[0]);
    (void)BindFormat(linkage, size, SERVICES "\\%s\\Linkage", wan_services[0]);
    if (CreateKey(layout, service) != 0 || CreateKey(layout, linkage) != 0) return NULL;
    return wan_services[0];
}

int SetupWanBindings(BindLayout* layout, int mode) {
    static const char routine[] = "SetupWanBindings";
    char linkage[PATH_SIZE], parameters[PATH_SIZE];
    BindLogf(layout, 0, "SetupWanBindings(%d): Entry", mode);
    const char* wan = FindWanService(layout, linkage, sizeof linkage);
    if (wan == NULL) return Return(layout, routine, !IsDriver(layout));
    List bind;
    ListInit(&bind, layout);
    for (uint32_t i = 0; i < layout->count; i++) {
        const AdapterEntry* entry = &layout->entries[i];
        if (!IsReal(entry) || !IsWan(entry)) continue;
        if (mode == 0 && entry->instance_name[0] == '\0') continue;
        ListAddf(&bind, "\\Device\\%s", mode == 0 ? entry->instance_name : entry->service_name);
    }
    if (!ListWrite(&bind, routine, linkage, "Bind")) return Return(layout, routine, 0);
    if (mode == 1 && IsDriver(layout)) return Return(layout, routine, 1);
    (void)BindFormat(parameters, sizeof parameters, SERVICES "\\%s\\Parameters", wan);
    for (size_t v = 0; v < 2; v++) {
        char value[BIND_SERVICE_NAME_SIZE + 16];
        int terminated = 0;
        const uint32_t read =
            BindReadString(layout, parameters, wan_values[v], value, sizeof value, &terminated);
        if (read != 0) {
            if (layout->registry->is_missing(read)) continue;
            Fail(layout, routine, read, wan_values[v], parameters);
            return Return(layout, routine, 0);
        }
        for (uint32_t i = 0; i < layout->count; i++) {
            const AdapterEntry* entry = &layout->entries[i];
            if (!IsReal(entry) || !IsWan(entry) || entry->instance_name[0] == '\0') continue;
            const char* from = mode == 0 ? entry->service_name : entry->instance_name;
            const char* to = mode == 0 ? entry->instance_name : entry->service_name;
            char prefix[BIND_SERVICE_NAME_SIZE + 16], replaced[BIND_SERVICE_NAME_SIZE + 16];
            (void)BindFormat(prefix, sizeof prefix, "\\Device\\%s", from);
            if (strncmp(value, prefix, strlen(prefix)) != 0) continue;
            (void)BindFormat(replaced, sizeof replaced, "\\Device\\%s", to);
            /* The value keeps the form it had. */
            const uint32_t code =
                BindWriteString(layout, parameters, wan_values[v], replaced, terminated);
            if (code != 0) {
                Fail(layout, routine, code, wan_values[v], parameters);
                return Return(layout, routine, 0);
            }
            break;
        }
    }
    return Return(layout, routine, 1);
}
