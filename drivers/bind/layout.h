#ifndef NFX_BIND_LAYOUT_H
#define NFX_BIND_LAYOUT_H
/* The NT 4.0 binding layout: the registry entries that place the intermediate packet driver
 * (protocol service P "NfxIm", miniport service M "NfxImMP") between TCP/IP and each network
 * adapter, the table of bindable adapters they are built from, and the routines that write them.
 *
 * The routines are written once and run in two forms:
 *  - the installer's (BindInstallerForm): registry and service control as the Win32 calls give
 *    them; 32 table entries; strings without terminator except the values of P's subkey under an
 *    adapter's parameters and "TrappedAdapterInstance"/"TrappedAdapterName"; "NetRules" keys;
 *    the edition's texts; SCM services for P and M;
 *  - the binding driver's (BindDriverForm): the kernel's registry; 16 entries; every string with
 *    its terminator; "Velmora Adapter"; no "NetRules"; "WanArp" created when no WAN service's
 *    linkage exists.
 * Registry access goes through BindRegistry, which each form implements over its own calls;
 * every path is below HKEY_LOCAL_MACHINE.
 *
 * Every routine returns 1 on success and 0 on failure, logging the failure through BindLog
 * (the error log) with the routine's name and the form's error code. Multi-string values are sized
 * to their content. Not thread-safe: one layout object is used by one thread. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BIND_PRODUCT_NAME_SIZE 128u
#define BIND_SERVICE_NAME_SIZE 128u
#define BIND_INSTANCE_NAME_SIZE 40u
#define BIND_TITLE_SIZE 128u
#define BIND_INSTALLER_ENTRIES 32u
#define BIND_DRIVER_ENTRIES 16u

/* One adapter found (native layout, never stored). */
typedef struct AdapterEntry {
    char product_name[BIND_PRODUCT_NAME_SIZE];   /* D; empty for WAN adapters */
    char service_name[BIND_SERVICE_NAME_SIZE];   /* A */
    char instance_name[BIND_INSTANCE_NAME_SIZE]; /* "NfxImMP%d", once the virtual adapter exists */
    char title[BIND_TITLE_SIZE];                 /* T */
    uint32_t card_number;                        /* NetworkCards number of a virtual adapter */
    uint8_t own_miniport;                        /* 1: the entry is one of the virtual adapters */
} AdapterEntry;

typedef enum BindForm { BindInstallerForm = 0, BindDriverForm = 1 } BindForm;

/* Registry access of a form. Paths and names are 8-bit texts; data is what the hive stores
 * (string data without the form's widening). Each call returns 0 or the form's failure code. */
typedef struct BindRegistry {
    void* context;
    uint32_t (*key_exists)(void* context, const char* path);
    /* Creates the key (its parent exists) or opens it. */
    uint32_t (*create_key)(void* context, const char* path);
    /* Deletes one key without subkeys. */
    uint32_t (*delete_key)(void* context, const char* path);
    /* At most capacity bytes into data; a longer value fails. */
    uint32_t (*query_value)(void* context, const char* path, const char* name, uint32_t* type,
                            uint8_t* data, uint32_t capacity, uint32_t* size);
    uint32_t (*set_value)(void* context, const char* path, const char* name, uint32_t type,
                          const uint8_t* data, uint32_t size);
    /* The index-th subkey's name (at most capacity bytes with its terminator). */
    uint32_t (*enum_key)(void* context, const char* path, uint32_t index, char* name,
                         uint32_t capacity);
    /* Copies every value of from, whole and with its type, into to (which exists). */
    uint32_t (*copy_values)(void* context, const char* from, const char* to);
    /* Whether a code means "no such key or value" and "no more subkeys". */
    int (*is_missing)(uint32_t code);
    int (*is_end)(uint32_t code);
} BindRegistry;

/* Service control of the installer form (unused by the driver form). */
typedef struct BindServices {
    void* context;
    /* A kernel-driver service (type 1) of the load-order group "Ndis" with the image path. */
    uint32_t (*create_service)(void* context, const char* name, const char* display_name,
                               uint32_t start_type, const char* image_path);
    uint32_t (*delete_service)(void* context, const char* name);
} BindServices;

/* Log lines without line end; error 0 is the trace log, 1 the error log. */
typedef struct BindLog {
    void* context;
    void (*write)(void* context, int error, const char* text);
} BindLog;

typedef struct BindLayout {
    BindForm form;
    const BindRegistry* registry;
    const BindServices* services; /* installer form */
    const BindLog* log;
    const char* protocol;   /* P: "NfxIm" */
    const char* image_path; /* installer form: "System32\Drivers\<file>.sys" */
    char edition;           /* installer form: 's' the BRAMBLE texts, else the Enterprise texts */
    /* Memory for the lists (the driver's pool); NULL for the C library's. A failed allocation
     * fails the step that needed it. */
    void* (*allocate)(size_t bytes);
    void (*release)(void* block);
    AdapterEntry* entries; /* capacity entries, owned by the caller */
    uint32_t capacity;
    uint32_t count;     /* all entries */
    uint32_t wan_count; /* WAN entries */
    uint32_t own_count; /* entries that are virtual adapters */
} BindLayout;

/* Fills the table from "SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkCards". The
 * installer fails on a card key or product name it cannot read and when more than its capacity
 * of adapters is found; the driver stops searching at a card without "ServiceName", "Title" or
 * "ProductName" (keeping what it found) and fails once the table holds its capacity. */
int GetBindableAdapters(BindLayout* layout);
/* Installer form: M's service, linkage lists and parameters key. */
int CreateAdapterService(BindLayout* layout);
/* Installer form: "SOFTWARE\Zanthor\<M>\CurrentVersion" and its "NetRules". */
int CreateSoftwareSubkeys(BindLayout* layout);
/* P's service (installer), linkage lists pointing at the real adapters and parameters. */
int CreateProtocolService(BindLayout* layout);
/* The lowest NetworkCards number from 1 to 255 that is free. */
int GetAvailableAdapterNo(BindLayout* layout, uint32_t* number);
/* The virtual adapter n of entry: its NetworkCards key, its service keys and P's subkey under the
 * real adapter's parameters; sets the entry's instance name. */
int CreateAdapterInstance(BindLayout* layout, AdapterEntry* entry, uint32_t number);
/* WAN adapters: every value of the real adapter's parameters into the virtual adapter's. */
int CopyAdapterParameters(BindLayout* layout, const AdapterEntry* entry);
/* Every value of the real adapter's "Parameters\tcpip" into the virtual adapter's. */
int CopyTCPIPParameters(BindLayout* layout, const AdapterEntry* entry);
/* M's linkage lists naming every virtual adapter. */
int UpdateIPDriverBindings(BindLayout* layout);
/* TCP/IP's linkage: mode 0 the virtual adapters, mode 1 the real ones. */
int SetupNewTCPIPBindings(BindLayout* layout, int mode);
/* The WAN service's binding: mode 0 the virtual adapters of the WAN entries (and its
 * NdisWanAdapter/NdisWanServerAdapter values), mode 1 the WAN adapters themselves (the
 * installer also sets those two values back). */
int SetupWanBindings(BindLayout* layout, int mode);

/* Helpers of the forms. */
/* Formats into out (size bytes); 0 when the text does not fit. */
int BindFormat(char* out, size_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
/* Logs a formatted line. */
void BindLogf(const BindLayout* layout, int error, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
/* A string value into out (at most size - 1 bytes, always terminated); the registry's code.
 * terminated, when given, tells whether the stored value ends with its terminator. */
uint32_t BindReadString(const BindLayout* layout, const char* path, const char* name, char* out,
                        uint32_t size, int* terminated);
/* A string value written as the form writes it (terminated: with its terminator also in the
 * installer form). */
uint32_t BindWriteString(const BindLayout* layout, const char* path, const char* name,
                         const char* text, int terminated);
uint32_t BindWriteDword(const BindLayout* layout, const char* path, const char* name,
                        uint32_t value);
/* Compares n characters folding only a to z; 1 (different) when either text is shorter. */
int lstrnicmp(const char* a, const char* b, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* NFX_BIND_LAYOUT_H */
