#ifndef NFX_NTK_NTK_REG_H
#define NFX_NTK_NTK_REG_H
/* The kernel's registry, disk-file and formatting services for drivers hosted in user mode.
 *
 * Registry: "\Registry\Machine\X" is the machine hive's key X (platform/registry), with its
 * semantics: names compare without regard to case, subkeys enumerate sorted by their upper-cased
 * names ("10" before "2"), a key with subkeys cannot be deleted, value bytes are kept exactly.
 * The hive keeps strings 8-bit: string data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) given wide is
 * stored one byte per unit (the low byte), and read back widened, so a terminator written is a
 * terminator read. Key handles are kernel handles; ZwClose closes them.
 *
 * Files: "\SystemRoot\..." is the emulated Windows folder (platform::SystemRootDirectory), whose
 * names resolve without regard to case.
 *
 * Counting and failure injection (tests): every registry write (a key created, a value set, a key
 * deleted) is counted; a registry call or a pool allocation can be made to fail after a number of
 * successful ones.
 *
 * Threads: any thread; the counters and injections are process-wide. */

#include <stddef.h>
#include <stdint.h>

#include "drivers/ntk/ntk.h"
#include "drivers/ntk/ntk_io.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_BUFFER_OVERFLOW NTK_STATUS(0x80000005u)
#define STATUS_NO_MORE_ENTRIES NTK_STATUS(0x8000001Au)
#define STATUS_CANNOT_DELETE NTK_STATUS(0xC0000121u)
#define STATUS_OBJECT_PATH_NOT_FOUND NTK_STATUS(0xC000003Au)
#define STATUS_OBJECT_NAME_EXISTS NTK_STATUS(0x40000000u)
#define STATUS_REGISTRY_IO_FAILED NTK_STATUS(0xC000014Du)

typedef uint16_t WCHAR;

/* A counted wide string; Length and MaximumLength in bytes, no terminator required. */
typedef struct UNICODE_STRING {
    uint16_t Length;
    uint16_t MaximumLength;
    WCHAR* Buffer;
} UNICODE_STRING;

#define OBJ_CASE_INSENSITIVE 0x40u

typedef struct OBJECT_ATTRIBUTES {
    HANDLE32 RootDirectory; /* a key handle the name is relative to, or 0 */
    const UNICODE_STRING* ObjectName;
    uint32_t Attributes;
} OBJECT_ATTRIBUTES;

#define InitializeObjectAttributes(p, name, attributes, root) \
    do {                                                      \
        (p)->RootDirectory = (root);                          \
        (p)->ObjectName = (name);                             \
        (p)->Attributes = (attributes);                       \
    } while (0)

#define KEY_ALL_ACCESS 0xF003Fu
#define KEY_READ 0x20019u
#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

typedef enum KEY_VALUE_INFORMATION_CLASS {
    KeyValuePartialInformation = 2
} KEY_VALUE_INFORMATION_CLASS;
typedef enum KEY_INFORMATION_CLASS { KeyBasicInformation = 0 } KEY_INFORMATION_CLASS;
#define KeyValueFullInformation ((KEY_VALUE_INFORMATION_CLASS)1)

typedef struct KEY_VALUE_FULL_INFORMATION {
    uint32_t TitleIndex;
    uint32_t Type;
    uint32_t DataOffset; /* from the start of the record */
    uint32_t DataLength;
    uint32_t NameLength; /* bytes */
    WCHAR Name[2];       /* NameLength bytes from offset 20, then the data at DataOffset */
} KEY_VALUE_FULL_INFORMATION;
#define NTK_FULL_INFORMATION_HEADER 20u

typedef struct KEY_VALUE_PARTIAL_INFORMATION {
    uint32_t TitleIndex;
    uint32_t Type;
    uint32_t DataLength;
    uint8_t Data[4]; /* DataLength bytes from offset 12 */
} KEY_VALUE_PARTIAL_INFORMATION;
#define NTK_PARTIAL_INFORMATION_HEADER 12u

typedef struct KEY_BASIC_INFORMATION {
    int64_t LastWriteTime;
    uint32_t TitleIndex;
    uint32_t NameLength; /* bytes */
    WCHAR Name[2];       /* NameLength bytes from offset 16, no terminator */
} KEY_BASIC_INFORMATION;
#define NTK_BASIC_INFORMATION_HEADER 16u

/* ---- registry. Every call answers STATUS_OBJECT_NAME_NOT_FOUND for a missing key or value,
 * STATUS_INVALID_HANDLE for a handle that is not an open key, STATUS_ACCESS_DENIED where the
 * hive refuses, STATUS_OBJECT_NAME_INVALID for a name outside "\Registry\Machine" (without a
 * root handle). Outputs are written only on success (and for the two partial answers). */
NTSTATUS ZwOpenKey(HANDLE32* key, uint32_t access, const OBJECT_ATTRIBUTES* attributes);
/* Opens or creates the key; its parent must exist (STATUS_OBJECT_NAME_NOT_FOUND). disposition,
 * when given, receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. */
NTSTATUS ZwCreateKey(HANDLE32* key, uint32_t access, const OBJECT_ATTRIBUTES* attributes,
                     uint32_t title_index, const UNICODE_STRING* class_name,
                     uint32_t create_options, uint32_t* disposition);
/* KeyValuePartialInformation only. *result_length is the size the whole answer needs.
 * STATUS_BUFFER_TOO_SMALL when length cannot hold the 12-byte header (nothing written),
 * STATUS_BUFFER_OVERFLOW when it holds the header but not all data (header and the data that
 * fits written). */
NTSTATUS ZwQueryValueKey(HANDLE32 key, const UNICODE_STRING* value_name,
                         KEY_VALUE_INFORMATION_CLASS information_class, void* information,
                         uint32_t length, uint32_t* result_length);
NTSTATUS ZwSetValueKey(HANDLE32 key, const UNICODE_STRING* value_name, uint32_t title_index,
                       uint32_t type, const void* data, uint32_t data_size);
/* KeyBasicInformation only; STATUS_NO_MORE_ENTRIES past the end; the buffer answers as for
 * ZwQueryValueKey. */
NTSTATUS ZwEnumerateKey(HANDLE32 key, uint32_t index, KEY_INFORMATION_CLASS information_class,
                        void* information, uint32_t length, uint32_t* result_length);
/* KeyValueFullInformation only: the index-th value in creation order (data 4-byte aligned after
 * the name); STATUS_NO_MORE_ENTRIES past the end; the buffer answers as for ZwQueryValueKey. */
NTSTATUS ZwEnumerateValueKey(HANDLE32 key, uint32_t index,
                             KEY_VALUE_INFORMATION_CLASS information_class, void* information,
                             uint32_t length, uint32_t* result_length);
/* Deletes the key of the handle (which stays to be closed). STATUS_CANNOT_DELETE when it has
 * subkeys. */
NTSTATUS ZwDeleteKey(HANDLE32 key);

/* ---- disk files under "\SystemRoot" */
#define FILE_SUPERSEDE 0u
#define FILE_OPEN 1u
#define FILE_CREATE 2u
#define FILE_OPEN_IF 3u
#define FILE_OVERWRITE 4u
#define FILE_OVERWRITE_IF 5u
#define FILE_WRITE_TO_END_OF_FILE (-1)

/* Opens a file of the emulated Windows folder ("\SystemRoot\system32\drivers\x.log") for
 * writing with the disposition given: STATUS_OBJECT_NAME_NOT_FOUND when it is missing and the
 * disposition only opens (FILE_OPEN, FILE_OVERWRITE), STATUS_OBJECT_PATH_NOT_FOUND for a missing
 * folder, STATUS_OBJECT_NAME_INVALID for a name elsewhere or holding "..". A kernel handle. */
NTSTATUS NtkCreateDiskFile(HANDLE32* handle, const UNICODE_STRING* name, uint32_t disposition,
                           IO_STATUS_BLOCK* io_status);
/* Writes at *offset, at the end for FILE_WRITE_TO_END_OF_FILE or a NULL offset. */
NTSTATUS ZwWriteFile(HANDLE32 handle, IO_STATUS_BLOCK* io_status, const void* buffer,
                     uint32_t length, const int64_t* offset);

/* ---- text */
/* The kernel's formatter: at most count bytes including the terminator; -1 when cut. */
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
int _snprintf_kernel(char* buffer, size_t count, const char* format, ...);

/* ---- counting and failure injection (tests) */
/* Registry writes since the last reset. */
uint64_t NtkRegistryWriteCount(void);
void NtkResetRegistryWriteCount(void);
/* After calls more successful registry calls (every Zw*Key routine), the next one fails with
 * STATUS_INSUFFICIENT_RESOURCES, once; a negative calls disarms it. */
void NtkFailRegistryCallAfter(int64_t calls);
/* The same for ExAllocatePoolWithTag (returns NULL). */
void NtkFailAllocationAfter(int64_t allocations);

#ifdef __cplusplus
}
#endif

#endif /* NFX_NTK_NTK_REG_H */
