/* nfxbind: the boot-time check and rewrite of the NT 4.0 binding layout. */
#include "drivers/bind/nfxbind.h"

#include <stdlib.h>
#include <string.h>

#include "drivers/bind/layout.h"
#include "drivers/ntk/ntk_reg.h"

#define POOL_TAG 0x206B6444u /* "Ddk " */
#define MACHINE "\\Registry\\Machine\\"
#define VERSION_KEY "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"
#define SERVICES "SYSTEM\\CurrentControlSet\\Services"
#define PATH_SIZE 600u
#define LINKAGE_CHARACTERS 256u /* of each TCP/IP linkage value, the part examined */
#define LINKAGE_READ 4096u

static const char protocol[] = "NfxIm";
static const char* const unsupported_packs[] = {"Service Pack 1", "Service Pack 2"};

/* Log state of this boot (the entry runs on one thread). */
static char service_name[80];
static HANDLE32 trace_log; /* logging is on while it is open */
static int error_log_written;

static void* PoolAllocate(size_t bytes) { return ExAllocatePoolWithTag(bytes, POOL_TAG); }
static void PoolFree(void* block) { ExFreePool(block); }

/* ---- counted wide strings from narrow texts (each byte widened) */

static int ToWide(const char* text, UNICODE_STRING* out) {
    const size_t length = strlen(text);
    if (length > 0x7FFEu) return 0;
    WCHAR* units = PoolAllocate((length + 1u) * sizeof(WCHAR));
    if (units == NULL) return 0;
    for (size_t i = 0; i < length; i++) units[i] = (WCHAR)(unsigned char)text[i];
    out->Buffer = units;
    out->Length = (uint16_t)(length * sizeof(WCHAR));
    out->MaximumLength = (uint16_t)((length + 1u) * sizeof(WCHAR));
    return 1;
}

static int IsStringType(uint32_t type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

/* ---- logging */

static void WriteLogCount(const char* text, uint32_t count) {
    if (trace_log == 0) return;
    IO_STATUS_BLOCK io;
    (void)ZwWriteFile(trace_log, &io, text, count, NULL);
}

static void WriteLog(const char* text) {
    WriteLogCount(text, (uint32_t)strlen(text));
    WriteLogCount("\r\n", 2);
}

static NTSTATUS OpenLogFile(const char* extension, uint32_t disposition, HANDLE32* file) {
    char path[PATH_SIZE];
    if (_snprintf_kernel(path, sizeof path, "\\SystemRoot\\system32\\drivers\\%s%s", service_name,
                         extension) < 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    UNICODE_STRING name;
    if (!ToWide(path, &name)) return STATUS_INSUFFICIENT_RESOURCES;
    IO_STATUS_BLOCK io;
    const NTSTATUS status = NtkCreateDiskFile(file, &name, disposition, &io);
    PoolFree(name.Buffer);
    return status;
}

static void WriteErrorLog(const char* text) {
    HANDLE32 file = 0;
    if (!NT_SUCCESS(
            OpenLogFile(".err", error_log_written ? FILE_OPEN_IF : FILE_OVERWRITE_IF, &file))) {
        return;
    }
    error_log_written = 1;
    IO_STATUS_BLOCK io;
    (void)ZwWriteFile(file, &io, text, (uint32_t)strlen(text), NULL);
    (void)ZwWriteFile(file, &io, "\r\n", 2, NULL);
    (void)ZwClose(file);
}

/* Logging is on only when the trace log exists at boot; it is then emptied. */
static void CheckLogging(void) {
    HANDLE32 file = 0;
    trace_log = NT_SUCCESS(OpenLogFile(".log", FILE_OVERWRITE, &file)) ? file : 0;
}

static void CloseLog(void) {
    if (trace_log != 0) (void)ZwClose(trace_log);
    trace_log = 0;
}

static void LogLine(void* context, int error, const char* text) {
    (void)context;
    WriteLog(text);
    if (error) WriteErrorLog(text);
}

/* ---- the layout's registry over the kernel's calls */

static NTSTATUS OpenKey(const char* path, int create, HANDLE32* key) {
    char full[PATH_SIZE];
    if (_snprintf_kernel(full, sizeof full, MACHINE "%s", path) < 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    UNICODE_STRING name;
    if (!ToWide(full, &name)) return STATUS_INSUFFICIENT_RESOURCES;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, 0);
    const NTSTATUS status = create ? ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, NULL,
                                                 REG_OPTION_NON_VOLATILE, NULL)
                                   : ZwOpenKey(key, KEY_ALL_ACCESS, &attributes);
    PoolFree(name.Buffer);
    return status;
}

static uint32_t Code(NTSTATUS status) { return (uint32_t)status; }

static uint32_t KeyExists(void* context, const char* path) {
    (void)context;
    HANDLE32 key = 0;
    const NTSTATUS status = OpenKey(path, 0, &key);
    if (NT_SUCCESS(status)) (void)ZwClose(key);
    return NT_SUCCESS(status) ? 0u : Code(status);
}

static uint32_t CreateKey(void* context, const char* path) {
    (void)context;
    HANDLE32 key = 0;
    const NTSTATUS status = OpenKey(path, 1, &key);
    if (NT_SUCCESS(status)) (void)ZwClose(key);
    return NT_SUCCESS(status) ? 0u : Code(status);
}

static uint32_t DeleteKey(void* context, const char* path) {
    (void)context;
    HANDLE32 key = 0;
    NTSTATUS status = OpenKey(path, 0, &key);
    if (!NT_SUCCESS(status)) return Code(status);
    status = ZwDeleteKey(key);
    (void)ZwClose(key);
    return NT_SUCCESS(status) ? 0u : Code(status);
}

static uint32_t QueryValue(void* context, const char* path, const char* name, uint32_t* type,
                           uint8_t* data, uint32_t capacity, uint32_t* size) {
    (void)context;
    HANDLE32 key = 0;
    NTSTATUS status = OpenKey(path, 0, &key);
    if (!NT_SUCCESS(status)) return Code(status);
    UNICODE_STRING value_name;
    const uint32_t length = NTK_PARTIAL_INFORMATION_HEADER + capacity * 2u;
    uint8_t* answer = PoolAllocate(length);
    if (answer == NULL || !ToWide(name, &value_name)) {
        PoolFree(answer);
        (void)ZwClose(key);
        return Code(STATUS_INSUFFICIENT_RESOURCES);
    }
    uint32_t needed = 0;
    status = ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, answer, length, &needed);
    PoolFree(value_name.Buffer);
    (void)ZwClose(key);
    if (NT_SUCCESS(status) && status != STATUS_SUCCESS) status = STATUS_BUFFER_OVERFLOW;
    if (status == STATUS_SUCCESS) {
        KEY_VALUE_PARTIAL_INFORMATION head;
        memcpy(&head, answer, NTK_PARTIAL_INFORMATION_HEADER);
        const uint8_t* bytes = answer + NTK_PARTIAL_INFORMATION_HEADER;
        if (IsStringType(head.Type)) {
            /* Narrow by the low byte of each unit. */
            const uint32_t units = head.DataLength / 2u;
            if (units > capacity) {
                status = STATUS_BUFFER_OVERFLOW;
            } else {
                for (uint32_t i = 0; i < units; i++) data[i] = bytes[2u * i];
                *size = units;
            }
        } else if (head.DataLength > capacity) {
            status = STATUS_BUFFER_OVERFLOW;
        } else {
            memcpy(data, bytes, head.DataLength);
            *size = head.DataLength;
        }
        *type = head.Type;
    }
    PoolFree(answer);
    return status == STATUS_SUCCESS ? 0u : Code(status);
}

static uint32_t SetValue(void* context, const char* path, const char* name, uint32_t type,
                         const uint8_t* data, uint32_t size) {
    (void)context;
    HANDLE32 key = 0;
    NTSTATUS status = OpenKey(path, 0, &key);
    if (!NT_SUCCESS(status)) return Code(status);
    const int wide = IsStringType(type);
    const uint32_t bytes = wide ? size * 2u : size;
    uint8_t* buffer = PoolAllocate(bytes == 0 ? 1u : bytes);
    UNICODE_STRING value_name;
    if (buffer == NULL || !ToWide(name, &value_name)) {
        PoolFree(buffer);
        (void)ZwClose(key);
        return Code(STATUS_INSUFFICIENT_RESOURCES);
    }
    for (uint32_t i = 0; i < size; i++) {
        if (wide) {
            buffer[2u * i] = data[i];
            buffer[2u * i + 1u] = 0;
        } else {
            buffer[i] = data[i];
        }
    }
    status = ZwSetValueKey(key, &value_name, 0, type, buffer, bytes);
    PoolFree(value_name.Buffer);
    PoolFree(buffer);
    (void)ZwClose(key);
    return NT_SUCCESS(status) ? 0u : Code(status);
}

static uint32_t EnumKey(void* context, const char* path, uint32_t index, char* name,
                        uint32_t capacity) {
    (void)context;
    HANDLE32 key = 0;
    NTSTATUS status = OpenKey(path, 0, &key);
    if (!NT_SUCCESS(status)) return Code(status);
    const uint32_t length = NTK_BASIC_INFORMATION_HEADER + capacity * 2u;
    uint8_t* answer = PoolAllocate(length);
    if (answer == NULL) {
        (void)ZwClose(key);
        return Code(STATUS_INSUFFICIENT_RESOURCES);
    }
    uint32_t needed = 0;
    status = ZwEnumerateKey(key, index, KeyBasicInformation, answer, length, &needed);
    (void)ZwClose(key);
    if (status == STATUS_SUCCESS) {
        uint32_t name_length = 0;
        memcpy(&name_length, answer + 12, sizeof name_length);
        const uint32_t units = name_length / 2u;
        if (units >= capacity) {
            status = STATUS_BUFFER_OVERFLOW;
        } else {
            for (uint32_t i = 0; i < units; i++) {
                name[i] = (char)answer[NTK_BASIC_INFORMATION_HEADER + 2u * i];
            }
            name[units] = '\0';
        }
    }
    PoolFree(answer);
    return status == STATUS_SUCCESS ? 0u : Code(status);
}

/* Every value of from into to, whole: the record is asked for once to learn its size. */
static uint32_t CopyValues(void* context, const char* from, const char* to) {
    (void)context;
    HANDLE32 source = 0, target = 0;
    NTSTATUS status = OpenKey(from, 0, &source);
    if (!NT_SUCCESS(status)) return Code(status);
    status = OpenKey(to, 0, &target);
    if (!NT_SUCCESS(status)) {
        (void)ZwClose(source);
        return Code(status);
    }
    for (uint32_t index = 0;; index++) {
        uint8_t probe[NTK_FULL_INFORMATION_HEADER];
        uint32_t needed = 0;
        status = ZwEnumerateValueKey(source, index, KeyValueFullInformation, probe, sizeof probe,
                                     &needed);
        if (status == STATUS_NO_MORE_ENTRIES) {
            status = STATUS_SUCCESS;
            break;
        }
        if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) break;
        uint8_t* record = PoolAllocate(needed);
        if (record == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        status =
            ZwEnumerateValueKey(source, index, KeyValueFullInformation, record, needed, &needed);
        if (status == STATUS_SUCCESS) {
            KEY_VALUE_FULL_INFORMATION head;
            memcpy(&head, record, NTK_FULL_INFORMATION_HEADER);
            UNICODE_STRING name;
            name.Buffer = (WCHAR*)(void*)(record + NTK_FULL_INFORMATION_HEADER);
            name.Length = (uint16_t)head.NameLength;
            name.MaximumLength = (uint16_t)head.NameLength;
            status = ZwSetValueKey(target, &name, 0, head.Type, record + head.DataOffset,
                                   head.DataLength);
        }
        PoolFree(record);
        if (!NT_SUCCESS(status)) break;
    }
    (void)ZwClose(source);
    (void)ZwClose(target);
    return NT_SUCCESS(status) ? 0u : Code(status);
}

static int IsMissing(uint32_t code) { return code == Code(STATUS_OBJECT_NAME_NOT_FOUND); }
static int IsEnd(uint32_t code) { return code == Code(STATUS_NO_MORE_ENTRIES); }

static const BindRegistry kernel_registry = {NULL,     KeyExists, CreateKey,  DeleteKey, QueryValue,
                                             SetValue, EnumKey,   CopyValues, IsMissing, IsEnd};
static const BindLog kernel_log = {NULL, LogLine};

/* ---- the check and the rewrite */

static int IsOwn(const AdapterEntry* entry) { return entry->own_miniport != 0; }

static int DriverFileExists(void) {
    char path[PATH_SIZE];
    if (_snprintf_kernel(path, sizeof path, "\\SystemRoot\\system32\\drivers\\%s.sys", protocol) <
        0) {
        return 0;
    }
    UNICODE_STRING name;
    if (!ToWide(path, &name)) return 0;
    HANDLE32 file = 0;
    IO_STATUS_BLOCK io;
    const NTSTATUS status = NtkCreateDiskFile(&file, &name, FILE_OPEN, &io);
    PoolFree(name.Buffer);
    if (NT_SUCCESS(status)) (void)ZwClose(file);
    return NT_SUCCESS(status);
}

static int RemovePreviousBindings(BindLayout* layout);

static int DriverGetBindableAdapters(BindLayout* layout) {
    char csd[128], path[PATH_SIZE];
    if (BindReadString(layout, VERSION_KEY, "CSDVersion", csd, sizeof csd, NULL) == 0) {
        for (size_t i = 0; i < 2; i++) {
            if (strlen(csd) == strlen(unsupported_packs[i]) &&
                lstrnicmp(csd, unsupported_packs[i], strlen(csd)) == 0) {
                BindLogf(layout, 1, "GetBindAdapters: Service pack %s not supported", csd);
                return 0;
            }
        }
    }
    (void)BindFormat(path, sizeof path, SERVICES "\\%s", protocol);
    if (KeyExists(NULL, path) != 0) {
        BindLogf(layout, 1, "GetBindAdapters: Service %s not found", protocol);
        return 0;
    }
    (void)BindFormat(path, sizeof path, SERVICES "\\%sMP", protocol);
    if (KeyExists(NULL, path) != 0) {
        BindLogf(layout, 1, "GetBindAdapters: Service %sMP not found", protocol);
        return 0;
    }
    if (!GetBindableAdapters(layout)) return 0;
    if (trace_log == 0) return 1;
    for (uint32_t i = 0; i < layout->count; i++) {
        const AdapterEntry* entry = &layout->entries[i];
        BindLogf(layout, 0, "%s  %s  %d  %d\r", entry->product_name, entry->service_name,
                 (int)entry->card_number, (int)entry->own_miniport);
    }
    if (DriverFileExists()) return 1;
    /* Without the driver file the layout goes, and TCP/IP stays bound to the real adapters
     * (emptying its bindings would leave the machine without TCP/IP). */
    BindLogf(layout, 1, "GetBindableAdapters: Driver file %s.sys not found", protocol);
    (void)RemovePreviousBindings(layout);
    return 0;
}

/* Whether a multi-string (the first LINKAGE_CHARACTERS characters of it) has an element that
 * begins with expected, without regard to case. */
static int HasElement(const uint8_t* list, uint32_t size, const char* expected) {
    const size_t length = strlen(expected);
    if (size > LINKAGE_CHARACTERS) size = LINKAGE_CHARACTERS;
    uint32_t start = 0;
    while (start < size && list[start] != 0) {
        uint32_t end = start;
        while (end < size && list[end] != 0) end++;
        if (end - start >= length && lstrnicmp((const char*)list + start, expected, length) == 0) {
            return 1;
        }
        start = end + 1u;
    }
    return 0;
}

static int VerifyPreviousBindings(BindLayout* layout) {
    static const char routine[] = "VerifyPreviousBindings";
    BindLogf(layout, 0, "%s: Entry", routine);
    int result = 0;
    if (layout->own_count != layout->count / 2u) {
        BindLogf(layout, 1, "VerifyPreviousBindings: Not enough NfxImMPxx adapters");
        goto out;
    }
    uint32_t used[BIND_DRIVER_ENTRIES];
    uint32_t used_count = 0;
    for (uint32_t i = 0; i < layout->count; i++) {
        const AdapterEntry* entry = &layout->entries[i];
        if (IsOwn(entry)) continue;
        char path[PATH_SIZE], device[BIND_SERVICE_NAME_SIZE];
        (void)BindFormat(path, sizeof path, SERVICES "\\%s\\Parameters\\%s", entry->service_name,
                         protocol);
        const uint32_t code = BindReadString(layout, path, "Device", device, sizeof device, NULL);
        if (code != 0) {
            BindLogf(layout, 1,
                     "VerifyPreviousBindings: Error %x opening NfxIm entry under physical adapter",
                     code);
            goto out;
        }
        /* The virtual adapter named by "Device": its whole name ("NfxImMP1" is not
         * "NfxImMP10"). */
        uint32_t match = layout->count;
        for (uint32_t k = 0; k < layout->count && match == layout->count; k++) {
            if (IsOwn(&layout->entries[k]) &&
                strcmp(device, layout->entries[k].service_name) == 0) {
                match = k;
            }
        }
        if (match == layout->count) continue;
        for (uint32_t u = 0; u < used_count; u++) {
            if (used[u] == match) {
                BindLogf(layout, 0, "VerifyPreviousBindings: Double binding");
                BindLogf(layout, 1,
                         "VerifyPreviousBindings: Multiple real adapters bound to same NfxImMP "
                         "adapter. Redo bindings");
                goto out;
            }
        }
        if (used_count == BIND_DRIVER_ENTRIES) {
            BindLogf(layout, 1, "VerifyPreviousBindings: Exceeded maximum %d adapters",
                     (int)BIND_DRIVER_ENTRIES);
            goto out;
        }
        used[used_count++] = match;
    }
    if (used_count == 0) {
        BindLogf(layout, 1, "VerifyPreviousBindings: No bindings found");
        goto out;
    }
    for (uint32_t k = 0; k < layout->count; k++) {
        if (!IsOwn(&layout->entries[k])) continue;
        char path[PATH_SIZE];
        (void)BindFormat(path, sizeof path, SERVICES "\\%s", layout->entries[k].service_name);
        const uint32_t code = KeyExists(NULL, path);
        if (code != 0) {
            BindLogf(layout, 1, "VerifyPreviousBindings: Error %x opening %s", code, path);
            goto out;
        }
    }
    {
        static const char linkage[] = SERVICES "\\tcpip\\Linkage";
        static const char* const names[] = {"Bind", "Export", "Route"};
        const uint32_t opened = KeyExists(NULL, linkage);
        if (opened != 0) {
            BindLogf(layout, 1, "VerifyPreviousBindings: Error %x, opening tcpip linkage subkey",
                     opened);
            goto out;
        }
        uint8_t* list = PoolAllocate(LINKAGE_READ);
        if (list == NULL) {
            BindLogf(layout, 1, "VerifyPreviousBindings: ExAllocatePool failed");
            goto out;
        }
        int found_all = 1;
        for (size_t v = 0; v < 3 && found_all; v++) {
            uint32_t type = 0, size = 0;
            const uint32_t code =
                QueryValue(NULL, linkage, names[v], &type, list, LINKAGE_READ, &size);
            if (code != 0) {
                BindLogf(layout, 1, "VerifyPreviousBindings: Error %x reading %s", code, names[v]);
                found_all = 0;
                break;
            }
            if (trace_log != 0) {
                BindLogf(layout, 0, "%s Linkage Value:", names[v]);
                for (uint32_t start = 0; start < size && list[start] != 0;) {
                    BindLogf(layout, 0, "%s", (const char*)list + start);
                    start += (uint32_t)strnlen((const char*)list + start, size - start) + 1u;
                }
            }
            for (uint32_t k = 0; k < layout->count && found_all; k++) {
                const AdapterEntry* own = &layout->entries[k];
                if (!IsOwn(own)) continue;
                char expected[BIND_SERVICE_NAME_SIZE * 2];
                if (v == 0) {
                    (void)BindFormat(expected, sizeof expected, "\\Device\\%s", own->service_name);
                } else if (v == 1) {
                    (void)BindFormat(expected, sizeof expected, "\\Device\\Tcpip\\%s",
                                     own->service_name);
                } else {
                    (void)BindFormat(expected, sizeof expected, "\"%sMP\" \"%s\"", protocol,
                                     own->service_name);
                }
                if (!HasElement(list, size, expected)) {
                    BindLogf(layout, 1, "VerifyPreviousBindings: Atleast one %s binding not found",
                             names[v]);
                    found_all = 0;
                }
            }
        }
        PoolFree(list);
        result = found_all;
    }
out:
    BindLogf(layout, 0, "%s: Return %s", routine, result ? "true" : "false");
    return result;
}

/* Deletes one key; a missing one is skipped, a failure logged ("deleting <what>"). */
static void DeleteLogged(BindLayout* layout, const char* path, const char* what) {
    const uint32_t code = DeleteKey(NULL, path);
    if (code != 0 && !IsMissing(code)) {
        BindLogf(layout, 1, "RemovePreviousBindings: Error %x deleting %s", code, what);
    }
}

static int RemovePreviousBindings(BindLayout* layout) {
    char path[PATH_SIZE], what[PATH_SIZE];
    BindLogf(layout, 0, "RemovePreviousBindings: Entry");
    for (uint32_t k = 0; k < layout->count; k++) {
        const AdapterEntry* own = &layout->entries[k];
        if (!IsOwn(own)) continue;
        (void)BindFormat(path, sizeof path, VERSION_KEY "\\NetworkCards\\%u\\NetRules",
                         own->card_number);
        (void)BindFormat(what, sizeof what, "NetworkCards\\%u\\NetRules", own->card_number);
        DeleteLogged(layout, path, what);
        (void)BindFormat(path, sizeof path, VERSION_KEY "\\NetworkCards\\%u", own->card_number);
        (void)BindFormat(what, sizeof what, "NetworkCards\\%u", own->card_number);
        DeleteLogged(layout, path, what);
    }
    static const char* const service_keys[] = {"\\Linkage\\Disabled", "\\Linkage",
                                               "\\Parameters\\tcpip", "\\Parameters\\Signature",
                                               "\\Parameters",        ""};
    for (uint32_t k = 0; k < layout->count; k++) {
        const AdapterEntry* own = &layout->entries[k];
        if (!IsOwn(own)) continue;
        for (size_t i = 0; i < sizeof service_keys / sizeof service_keys[0]; i++) {
            (void)BindFormat(path, sizeof path, SERVICES "\\%s%s", own->service_name,
                             service_keys[i]);
            (void)BindFormat(what, sizeof what, "service %s%s", own->service_name, service_keys[i]);
            /* A subkey the layout did not make (the service's provisioning) keeps its keys:
             * logged, and the run goes on. */
            DeleteLogged(layout, path, what);
        }
    }
    for (uint32_t k = 0; k < layout->count; k++) {
        const AdapterEntry* entry = &layout->entries[k];
        if (IsOwn(entry)) continue;
        (void)BindFormat(path, sizeof path, SERVICES "\\%s\\Parameters\\%s", entry->service_name,
                         protocol);
        (void)BindFormat(what, sizeof what, "subkey %s", protocol);
        DeleteLogged(layout, path, what);
    }
    const int result = SetupNewTCPIPBindings(layout, 1);
    (void)SetupWanBindings(layout, 1);
    BindLogf(layout, 0, "RemovePreviousBindings: Return %s", result ? "true" : "false");
    return result;
}

/* Removes the virtual adapters made by this boot's InstallIPAdapters again. */
static void RemoveInstalled(BindLayout* layout) {
    AdapterEntry* removal = PoolAllocate(2u * BIND_DRIVER_ENTRIES * sizeof(AdapterEntry));
    if (removal == NULL) {
        BindLogf(layout, 1, "InstallIPAdapters: ExAllocatePool failed");
        (void)SetupNewTCPIPBindings(layout, 1);
        return;
    }
    uint32_t count = 0;
    for (uint32_t i = 0; i < layout->count; i++) {
        const AdapterEntry* entry = &layout->entries[i];
        if (IsOwn(entry)) continue;
        removal[count] = *entry;
        removal[count].instance_name[0] = '\0';
        count++;
        if (entry->card_number != 0) {
            AdapterEntry* own = &removal[count++];
            memset(own, 0, sizeof *own);
            (void)BindFormat(own->service_name, sizeof own->service_name, "%sMP%u", protocol,
                             entry->card_number);
            own->card_number = entry->card_number;
            own->own_miniport = 1;
        }
    }
    BindLayout removal_layout = *layout;
    removal_layout.entries = removal;
    removal_layout.count = count;
    removal_layout.capacity = 2u * BIND_DRIVER_ENTRIES;
    (void)RemovePreviousBindings(&removal_layout);
    PoolFree(removal);
}

static int InstallIPAdapters(BindLayout* layout) {
    BindLogf(layout, 0, "InstallIPAdapters: Entry");
    int result = CreateProtocolService(layout);
    int steps_succeeded = 1;
    uint32_t real = 0;
    for (uint32_t i = 0; result && i < layout->count && steps_succeeded; i++) {
        AdapterEntry* entry = &layout->entries[i];
        if (IsOwn(entry)) continue;
        real++;
        uint32_t number = 0;
        steps_succeeded = GetAvailableAdapterNo(layout, &number);
        if (!steps_succeeded) break;
        /* The number is kept (entries are never own here) so that a failure removes it. */
        entry->card_number = number;
        steps_succeeded = CreateAdapterInstance(layout, entry, number) &&
                          (lstrnicmp(entry->service_name, "NDISWAN", 7) != 0 ||
                           CopyAdapterParameters(layout, entry)) &&
                          CopyTCPIPParameters(layout, entry);
    }
    if (result && steps_succeeded && real > 0) {
        /* A boot that leaves an adapter out would cut it off TCP/IP: any failure undoes it. */
        if (!UpdateIPDriverBindings(layout) || !SetupNewTCPIPBindings(layout, 0)) {
            RemoveInstalled(layout);
            result = 0;
        } else {
            (void)SetupWanBindings(layout, 0);
        }
    } else if (result && !steps_succeeded) {
        RemoveInstalled(layout);
        result = 0;
    }
    BindLogf(layout, 0, "InstallIPAdapters: Return %s", result ? "true" : "false");
    return result;
}

static void UnloadHandler(PDRIVER_OBJECT driver) { (void)driver; }

NTSTATUS NfxBindDriverEntry(PDRIVER_OBJECT driver, const char* registry_path) {
    (void)registry_path;
    const char* name = strrchr(driver->DriverName, '\\');
    name = name != NULL ? name + 1 : driver->DriverName;
    const size_t length = strnlen(name, sizeof service_name - 1u);
    memcpy(service_name, name, length);
    service_name[length] = '\0';
    error_log_written = 0;

    AdapterEntry* entries = PoolAllocate(BIND_DRIVER_ENTRIES * sizeof(AdapterEntry));
    CheckLogging();
    if (entries != NULL) {
        BindLayout layout;
        memset(&layout, 0, sizeof layout);
        layout.form = BindDriverForm;
        layout.registry = &kernel_registry;
        layout.log = &kernel_log;
        layout.protocol = protocol;
        layout.allocate = PoolAllocate;
        layout.release = PoolFree;
        layout.entries = entries;
        layout.capacity = BIND_DRIVER_ENTRIES;
        if (DriverGetBindableAdapters(&layout) && !VerifyPreviousBindings(&layout)) {
            (void)RemovePreviousBindings(&layout);
            if (DriverGetBindableAdapters(&layout)) (void)InstallIPAdapters(&layout);
        }
        PoolFree(entries);
    }
    CloseLog();
    driver->DriverUnload = UnloadHandler;
    return STATUS_SUCCESS;
}
