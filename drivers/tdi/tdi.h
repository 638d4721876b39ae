#ifndef NFX_TDI_TDI_H
#define NFX_TDI_TDI_H
/* The TDI filter driver "nfxtdi": filter devices over the transport's "\Device\Ip",
 * "\Device\Tcp", "\Device\Udp" and "\Device\RawIp", and the control device "\Device\NFXTDI"
 * (link "\DosDevices\NFXTDI") through which the service drives its event queue with 428-byte
 * DriverMessages (protocol/appcontrol/app_messages.h).
 *
 * The host loads it with NtkLoadDriver(…, DriverEntry, …) after the transport's devices exist,
 * then sends requests through the kernel layer (drivers/ntk). Threads: the driver has none of its
 * own; it runs in the threads that call its devices, in completion routines and in the kernel
 * layer's work items. */

#include <stdint.h>

#include "drivers/ntk/ntk_io.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NFX_TDI_CONTROL_DEVICE "\\Device\\NFXTDI"
#define NFX_TDI_CONTROL_LINK "\\DosDevices\\NFXTDI"

/* Loads the driver: STATUS_UNSUCCESSFUL when its queue cannot be allocated, else the status of
 * registering its process callback. Transport devices that do not exist are skipped. */
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, const char* registry_path);

/* Sets the 36-character identification text the driver expects in every message (before
 * DriverEntry); any other length is ignored and the default stays. */
void NfxTdi_SetMessageTag(const char* tag);

/* Which verdict events hold their thread for the service's answer while a service is connected.
 * NFX_TDI_HOLD_EVERY_VERDICT (the start): every one. Any other value: only pre-operation events
 * with a kind of `pre_kinds` (the kinds the host's service decides); every other verdict event is
 * queued without verdict objects and its operation goes on, as a notification's. Set by the host
 * before it serves requests; read by every posting thread. */
#define NFX_TDI_HOLD_EVERY_VERDICT 0xFFFFFFFFu
void NfxTdi_SetHeldKinds(uint32_t pre_kinds);
/* The value last set (NFX_TDI_HOLD_EVERY_VERDICT before any); any thread. */
uint32_t NfxTdi_HeldKinds(void);

/* The calling thread's held connects (pre-operation EVT_CONNECT events that wait for a verdict)
 * call `hook(context)` in the thread that serves the service's allowing answer, before the
 * connect's own thread is woken: the host answers the program from there, sparing the call that
 * thread's wake-up. Called with the ring's lock held: it may only send and set flags. A connect
 * whose hook was called is allowed, even when its wait ran out meanwhile. NULL: none. */
typedef void (*NfxTdiAllowHook)(void* context);
void NfxTdi_SetAllowHook(NfxTdiAllowHook hook, void* context);

/* While `quiet` (the calling thread's setting), an event the calling thread queues that holds
 * nothing (no verdict waits for it) does not set the notification event: it is owed, and set by
 * the next event the thread queues that holds it for a verdict, or when the thread ends the
 * quieting with one still owed. The host opens a socket and connects it for one decision so: the
 * service is woken once, by the connect, for the binds before it too. */
void NfxTdi_QuietReports(int quiet);

/* Serves one 428-byte message in place (the control device's handler); returns the handler's
 * code (0 done, 1 no event, 9 refused, 13 unknown type ...). The caller's thread must be attached
 * to the calling process. */
uint32_t NfxProcessMessage(void* buffer);

/* A snapshot of the queue for the host's status and the tests. */
typedef struct NfxTdiQueueState {
    uint32_t enabled, connected, owner, mask, options, pre_timeout, post_timeout;
    uint32_t queued;           /* events in the ring */
    uint32_t dropped;          /* events a full ring dropped while a service was connected */
    uint32_t pending_verdicts; /* ring slots that still hold verdict objects */
    uint32_t slot_waiters;     /* held events waiting for a slot */
} NfxTdiQueueState;
void NfxTdi_GetQueueState(NfxTdiQueueState* state);

/* Closes the queue as its owner's exit does, when process `owner` has it open: the host's part
 * when the connection a service opened the queue over ends without the service closing it. */
void NfxTdi_CloseQueueOf(uint32_t owner);

#ifdef __cplusplus
}
#endif

#endif /* NFX_TDI_TDI_H */
