#pragma once
/* The rule index of one filter table: for a parsed frame, the rules whose cheap criteria
 * (protocol, local and remote port, application ports, source and destination addresses, the
 * promiscuous-capture class) can still hold, in table order. Each of these criteria is a set of
 * value intervals per rule; every field keeps its elementary intervals (cut at every rule's
 * interval ends) and, for each, the sparse bitmap of the rules that cover it, plus a dense bitmap
 * of the rules it does not narrow. A frame costs one binary search per field, one pass over the
 * bitmap words of the most selective field and a look at the words still holding candidates for
 * each other one; the candidates then go through the full matcher in order, so the first rule
 * that decides is the one the ordered walk would find.
 *
 * The sets are over-approximations: a rule is a candidate whenever its criteria might hold (MAC
 * lists, non-contiguous masks and negated application ports do not narrow), never left out when
 * they do. A rule that covers more elementary intervals of a field than kVxdIndexCoverage does not
 * narrow that field either, so memory stays linear in the table size. Rule states and the
 * walk-dependent tests (kinds after a decision) are left to the walk.
 *
 * Bits are table positions at the last build. A rule appended or edited since joins the
 * "unindexed" bits, which are candidates for every frame; a deleted rule's bit points nowhere; an
 * insertion before other rules drops the index until it is rebuilt. A rebuild follows when the
 * unindexed rules pass an eighth of the table, when the table has been quiet for a moment (a
 * timer), or at once after an import. Without an index (no memory, or before the rebuild) the
 * frame path walks the table; a table set to walk (VxdFilterTable.walks) keeps none.
 *
 * Locking: every function here except the timer callback is called with the table locked
 * (mutex held: the frame path; busy flag set: the rule operations). The frame path only reads
 * the index and writes the table's candidate scratch. No function allocates except the builds. */

#include "engine.h"

typedef struct VxdRuleIndex VxdRuleIndex;

/* Frees the table's index and its timer. */
void VxdRuleIndex_Free(VxdFilterTable* table);
/* Builds the index from the table's slots now, replacing the old one; on allocation failure the
 * table is left without an index (the frame path walks) and a later change retries. */
void VxdRuleIndex_Rebuild(VxdFilterTable* table);
/* Drops the index; the frame path walks until the deferred rebuild. */
void VxdRuleIndex_Invalidate(VxdFilterTable* table);
/* A rule placed after every other rule of the table. */
void VxdRuleIndex_Appended(VxdFilterTable* table, VxdRule* rule);
/* A rule whose criteria changed in place (edit, replace, address and port lists). */
void VxdRuleIndex_Changed(VxdFilterTable* table, VxdRule* rule);
/* A rule leaving the table (called before its slot is freed). */
void VxdRuleIndex_Forget(VxdFilterTable* table, VxdRule* rule);

/* Around an import: the appended rules wait, and the end rebuilds once. */
void VxdRuleIndex_BeginBatch(VxdFilterTable* table);
void VxdRuleIndex_EndBatch(VxdFilterTable* table);

/* Frame path: prepares the candidates of p; returns 0 when the table has no usable index (the
 * caller walks every slot), else 1 and the cursor is ready for VxdRuleIndex_Next. */
typedef struct VxdRuleCursor {
    uint64_t bits;  /* the candidates of the current word not yet handed out */
    uint32_t word;  /* position in the list of candidate words */
    uint32_t words; /* length of that list */
    /* The index's candidate words, their bitmaps and its rule per bit, which only the next
     * selection rewrites (a rule leaving the table empties its bit in rules). */
    const uint16_t* picked;
    const uint64_t* candidates;
    VxdRule* const* rules;
} VxdRuleCursor;
int VxdRuleIndex_Select(VxdFilterTable* table, const VxdParse* p, VxdRuleCursor* cursor);
/* The next candidate in table order, NULL after the last. Inline: the frame path calls it for
 * every candidate, and most frames of a small table have one or none. */
static inline VxdRule* VxdRuleIndex_Next(VxdFilterTable* table, VxdRuleCursor* cursor) {
    (void)table;
    for (;;) {
        uint32_t bit;
        VxdRule* rule;
        while (cursor->bits == 0) {
            if (++cursor->word >= cursor->words) return NULL;
            cursor->bits = cursor->candidates[cursor->picked[cursor->word]];
        }
        bit = cursor->picked[cursor->word] * 64u + (uint32_t)__builtin_ctzll(cursor->bits);
        cursor->bits &= cursor->bits - 1u;
        rule = cursor->rules[bit];
        if (rule != NULL) return rule;
    }
}

/* Frames without candidates. The candidates of a frame follow from its cheap criteria alone, so a
 * frame whose values are those of an earlier frame that had none has none either, as long as the
 * index answers as it did then. Right after VxdRuleIndex_Select returned 1: a nonzero stamp when
 * it handed out no candidate, else 0. The stamp changes with every build and every patch (a rule
 * appended, edited or gone), never comes back, and names no answer while the index is stale or
 * frames are walking; a rule's state (its schedule's hour) is not part of it, being read only for
 * candidates. */
uint64_t VxdRuleIndex_QuietStamp(const VxdFilterTable* table);
/* 1 when stamp (from VxdRuleIndex_QuietStamp) still names the index's answers: a frame with the
 * values of the frame it was given for has no candidate, and its walk would try no rule. */
int VxdRuleIndex_StillQuiet(const VxdFilterTable* table, uint64_t stamp);
