#pragma once
/* Controls of the filter engine's rule index for tests and benchmarks. Called on the engine's
 * thread, between engine entries. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0: every frame walks its rule table slot by slot (the reference the index must agree with);
 * 1 (the default): frames go through the rule index. Rule changes keep the index either way. */
void VxdRuleIndex_SetEnabled(int enabled);
/* 1 (the default): tables of up to 512 rules select their candidates through dense bitmap words
 * on the stack; 0: every table goes through the sparse path of large tables. Both hand out the
 * same candidates; the differential tests run both. */
void VxdRuleIndex_SetSmallTables(int small);
/* walks 1: both tables of the adapter numbered adapter walk every frame slot by slot, as with
 * VxdRuleIndex_SetEnabled(0), and keep no index at all (the rule changes build nothing);
 * walks 0: the index is built now and frames go through it again. 0 when no adapter has that
 * number, else 1. */
int VxdRuleIndex_SetAdapterWalks(uint32_t adapter, int walks);
/* The matching part of a frame's decision alone, for measuring it beside other filters: parses
 * frame as one of the adapter's direction (0 inbound, 1 outbound) and returns the id of the first
 * enforced allow or block rule of that table whose criteria match it (through the index, or
 * walking when it is off), 0 when none does or the frame is not IPv4. Counts, logs and changes
 * nothing, and skips rules with content tests, whose matching keeps state; the frame path does
 * all of that besides. */
uint32_t VxdRuleIndex_FirstMatch(uint32_t adapter, uint32_t direction, uint8_t* frame,
                                 uint32_t length);
/* Rebuilds now every table index that waits for its deferred rebuild. */
void VxdRuleIndex_SettleAll(void);
/* The most filters per direction that the "MaxFilters" setting may ask for at the next engine
 * start: 4096 unless raised (tables past it are for measuring the index, not for the device's
 * clients, whose records are sized for 4096). */
void VxdRuleIndex_SetFilterLimit(uint32_t limit);

#ifdef __cplusplus
}
#endif
