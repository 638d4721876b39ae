// Fuzz target of the rule index: the input drives a scenario (a small table of rules mixing every
// criterion, rule changes, schedule changes and frames aimed at the rules) on one engine with two
// adapters in turn, one walking the rules in order and one through the index; any difference in
// their transcripts aborts. The engine starts once and serves every input.
//
// Input: u8 table size, u8 options (bit 0: connection tracking; bits 1 to 3 all set: a table past
// one bitmap word, 64 to 128 rules, else 0 to 32; bit 4: the index selects through the sparse
// path of large tables, not the dense words of small ones), then the scenario's choices, one or
// two bytes each (see BytesDraw).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "drivers/vxd/host/testing/rule_scenario.h"
#include "drivers/vxd/vxd_index.h"

// Every input allocates afresh what the scenario needs; with the default quarantine (256 MB) the
// allocator keeps handing out untouched pages, and faulting them in is most of each run. A freed
// block still stays poisoned for the next several inputs.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::vxd::testing;
    constexpr std::uint32_t kMaxFilters = 128;
    static PairedScenarios scenarios(kMaxFilters);
    if (!scenarios.started()) {
        std::fprintf(stderr, "the engine did not start\n");
        std::abort();
    }
    if (size < 2) return 0;
    ScenarioOptions options;
    const bool large = (data[1] & 0x0E) == 0x0E;
    options.rules = large ? 64u + data[0] % 65u : data[0] % 33u;
    options.tracking = (data[1] & 0x01) != 0;
    options.steps = 60;
    VxdRuleIndex_SetSmallTables((data[1] & 0x10) != 0 ? 0 : 1);
    const auto [walk, indexed] = scenarios.Run(std::span(data + 2, size - 2), options);
    VxdRuleIndex_SetSmallTables(1);
    const std::size_t at = FirstDifference(walk, indexed);
    if (at != SIZE_MAX) {
        std::fprintf(stderr, "walk and index differ at line %zu\n", at);
        std::abort();
    }
    return 0;
}
