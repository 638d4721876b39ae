#pragma once
/* Services the filter engine takes from the system it runs in. The engine makes no operating-system
 * call of its own; the host library implements every function declared here. All of them are
 * called on the host's one dispatcher thread, one engine entry at a time. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Generic procedure address: hooked service entries and export entries are stored as this type and
 * converted back to their own type before a call. */
typedef void (*VxdProc)(void);

/* --- System heap. Returns NULL on failure (the host can inject failures). Memory is not zeroed. */
void* VxdHeap_Alloc(size_t size);
void VxdHeap_Free(void* block);

/* --- VMM mutexes. Enter blocks while another holder has it; the host has one thread, so a
 * mutex that is already held is a fault of the engine and the host stops the process. */
typedef struct VxdMutex VxdMutex;
VxdMutex* VxdMutex_Create(void); /* NULL on failure */
void VxdMutex_Destroy(VxdMutex* mutex);
void VxdMutex_Enter(VxdMutex* mutex);
void VxdMutex_Leave(VxdMutex* mutex);

/* Sleeps the calling thread. The host returns at once: nothing the engine waits for can be in
 * flight while the dispatcher thread is inside the engine. */
void VxdVmm_Sleep(uint32_t milliseconds);
/* VMM version as major << 8 | minor (0x0400 Windows 95, 0x040A Windows 98, 0x045A ME). */
uint32_t VxdVmm_GetVersion(void);

/* --- Date and time (VTD): milliseconds since local midnight and days since 1 January 1980. */
void VxdVtd_GetDateAndTime(uint32_t* ms_since_midnight, uint32_t* days_since_1980);
/* The same reading with the microseconds past its millisecond (0 to 999; 0 from a clock that keeps
 * only milliseconds). */
void VxdVtd_GetDateAndTimeUs(uint32_t* ms_since_midnight, uint32_t* microseconds,
                             uint32_t* days_since_1980);
/* Milliseconds since an arbitrary start, monotonic. */
uint64_t VxdVtd_TickCount(void);
/* Microseconds since the frame the engine is handed in the current entry (a send or a receive
 * indication) reached the host's device: the device's receive time, told with the frame. 0 outside
 * such an entry, for a device that gives no time, and for a time ahead of the clock. */
uint64_t VxdVtd_FrameAgeUs(void);

/* --- Registry, key below HKEY_LOCAL_MACHINE. Each returns 0 on success, nonzero when the key or
 * value is missing or has another type; outputs are written only on success. */
int VxdReg_ReadDword(const char* key, const char* value, uint32_t* out);
int VxdReg_WriteDword(const char* key, const char* value, uint32_t data);
/* Reads a string value into out (at most size bytes including the terminator). */
int VxdReg_ReadString(const char* key, const char* value, char* out, size_t size);

/* --- NDIS timers. The callback runs on the dispatcher thread. */
typedef struct VxdTimer VxdTimer;
typedef void (*VxdTimerCallback)(void* context);
VxdTimer* VxdTimer_Create(VxdTimerCallback callback, void* context); /* NULL on failure */
/* Arms the timer to fire once after milliseconds (0: as soon as the current entry returns). A
 * timer already armed is re-armed. */
void VxdTimer_Set(VxdTimer* timer, uint32_t milliseconds);
/* Disarms; returns 1 when the timer was armed. */
int VxdTimer_Cancel(VxdTimer* timer);
void VxdTimer_Destroy(VxdTimer* timer);

/* --- Win32 events registered by clients (VWIN32). 0 is no event. */
void VxdVwin32_SetEvent(uint32_t event_handle);

/* --- Client memory. A client addresses its shared buffers (rings, connection buffers) by a
 * 32-bit value; the host resolves it to the bytes the engine may write. Returns NULL when the
 * value names no buffer; otherwise stores the size. */
uint8_t* VxdClient_ResolveBuffer(uint32_t buffer, size_t* size);

/* Shared buffers the device control codes hand out: a zeroed buffer of size bytes that the
 * client can map, named by a nonzero value never used before; 0 when none can be made. Freeing
 * makes the value name nothing (VxdClient_ResolveBuffer returns NULL for it from then on). */
uint32_t VxdClient_AllocateBuffer(uint32_t size);
void VxdClient_FreeBuffer(uint32_t buffer);
/* Closes a client's event handle (VWIN32_CloseVxDHandle); 0 is ignored. */
void VxdVwin32_CloseEvent(uint32_t event_handle);
/* 1 while the thread a client handle names still exists (VMM Validate_Thread_Handle). */
int VxdVmm_ValidateThread(uint32_t thread);

/* --- Debug output (text only, never parsed). */
void VxdDebug_Print(const char* text);

#ifdef __cplusplus
}
#endif
