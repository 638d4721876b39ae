/* The library's header is C: this unit compiles it as C11, so its record asserts hold for C
 * callers too. */
#include "platform/nfxsdk/nfxsdk.h"

size_t NfxRecordsSeenFromC(void);
size_t NfxRecordsSeenFromC(void) {
    return sizeof(NfxDriverAlert) + sizeof(NfxActivityRecord) + sizeof(NfxAdapterDataSet) +
           sizeof(NfxTrafficMeterBlock) + sizeof(NfxFilteredARBuffer);
}
