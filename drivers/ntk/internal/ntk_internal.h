#ifndef NFX_NTK_INTERNAL_H
#define NFX_NTK_INTERNAL_H
/* Shared between the kernel layer's own files only. */
#include <stddef.h>
#include <stdint.h>

#include "drivers/ntk/ntk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Offsets inside a process object (EPROCESS bytes). */
#define NTK_PROCESS_ID_OFFSET 0x84u
#define NTK_PROCESS_NAME_OFFSET 0x174u
#define NTK_PROCESS_NAME_BYTES 16u

/* A new object of a kind with a zeroed body of body_size bytes and one reference (the
 * caller's), or NULL. */
void* NtkAllocateObject(int32_t kind, size_t body_size);
/* A handle to an object (taking a reference), for the current process unless attributes hold
 * OBJ_KERNEL_HANDLE. STATUS_INSUFFICIENT_RESOURCES when the table is full. */
NTSTATUS NtkInsertHandle(void* object, int32_t kind, uint32_t attributes, HANDLE32* handle);
/* io.c: the last handle of a file closed (cleanup request), the last reference gone (close
 * request; the object is freed after it). */
void NtkFileCleanup(void* file);
void NtkFileClose(void* file);
/* reg.cc: the last reference of a key or disk-file object gone (before the object is freed). */
void NtkReleaseRegistryObject(int32_t kind, void* object);
/* ke.c: whether an injected allocation failure is due now (counts the allocation). */
int NtkAllocationShouldFail(void);

#ifdef __cplusplus
}
#endif

#endif
