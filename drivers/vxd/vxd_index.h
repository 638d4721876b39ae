#pragma once
/* Controls of the filter engine's rule index for tests and benchmarks. Called on the engine's
 * thread, between engine entries. */

#ifdef __cplusplus
extern "C" {
#endif

/* 0: every frame walks its rule table slot by slot (the reference the index must agree with);
 * 1 (the default): frames go through the rule index. Rule changes keep the index either way. */
void VxdRuleIndex_SetEnabled(int enabled);
/* Rebuilds now every table index that waits for its deferred rebuild. */
void VxdRuleIndex_SettleAll(void);

#ifdef __cplusplus
}
#endif
