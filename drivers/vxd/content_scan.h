#pragma once
/* The word scanner of the engine's word-mode content rules, on its own: built from a list of
 * phrases outside any rule, for the benchmark that times it against other scanners, and the
 * switch of its filter, for the tests and the benchmark that compare the filtered scan with the
 * scan of every byte. Same calling rules as vxd.h: the engine's thread, one call at a time. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct VxdWordScanner;

/* A scanner of `count` phrases, each of words apart by single blanks, that finds them among a
 * text's words (runs of 3 letters and digits or more) as a word-mode rule of those phrases does:
 * folded to lower case unless exact. NULL when memory is short or it would exceed 64 MB. */
struct VxdWordScanner* VxdContent_ScannerOf(const char* const* phrases, uint32_t count, int exact);
void VxdContent_FreeScanner(struct VxdWordScanner* s);
/* The bytes the scanner holds (0 for NULL). */
size_t VxdContent_ScannerBytes(const struct VxdWordScanner* s);
/* Whether a phrase occurs among the words of text[0, length) (a run that reaches the end is a
 * word only when ends), its last word ending at carried or after. */
int VxdContent_ScanWords(const struct VxdWordScanner* s, const uint8_t* text, uint32_t length,
                         uint32_t carried, int ends);
/* Whether scans hand the automaton only the words whose first bytes may begin a phrase (1, the
 * default) or every byte (0). Takes effect at the next scan. */
void VxdContent_SetScanPrefilter(int enabled);

#ifdef __cplusplus
}
#endif
