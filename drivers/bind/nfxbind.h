#ifndef NFX_BIND_NFXBIND_H
#define NFX_BIND_NFXBIND_H
/* nfxbind: the NT 4.0 boot-time binding driver. At every boot its entry checks that the binding
 * layout (layout.h) still matches the installed adapters, and when it does not, removes it and
 * writes it again for the adapters there are now. It keeps a trace log
 * "\SystemRoot\system32\drivers\<service>.log" (only when that file exists at boot) and an error
 * log "<service>.err" beside it (created or emptied by the first error of a boot).
 *
 * Runs in the kernel layer's host (drivers/ntk); the entry runs once, at PASSIVE_LEVEL, on one
 * thread; nothing of it runs after the entry returns. */

#include "drivers/ntk/ntk.h"
#include "drivers/ntk/ntk_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The driver's entry ("\Driver\NfxBind", its registry path): always STATUS_SUCCESS, with an
 * unload routine that does nothing. */
NTSTATUS NfxBindDriverEntry(PDRIVER_OBJECT driver, const char* registry_path);

#ifdef __cplusplus
}
#endif

#endif /* NFX_BIND_NFXBIND_H */
