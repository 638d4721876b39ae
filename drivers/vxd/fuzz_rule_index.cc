// Fuzz target of the rule index: the input drives a scenario (a small table of rules mixing every
// criterion, rule changes, schedule changes and frames aimed at the rules), run once walking the
// rules in order and once through the index; any difference in the transcripts aborts.
//
// Input: u8 table size (mod 129), u8 options (bit 0: connection tracking), then the scenario's
// choices, one or two bytes each (see BytesDraw).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "drivers/vxd/host/testing/rule_scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::vxd::testing;
    if (size < 2) return 0;
    ScenarioOptions options;
    options.rules = data[0] % 129u;
    options.tracking = (data[1] & 0x01) != 0;
    options.steps = 60;
    options.max_filters = 128;
    const std::span<const std::uint8_t> choices(data + 2, size - 2);
    const Transcript walk = RunScenario(choices, options, false);
    const Transcript indexed = RunScenario(choices, options, true);
    const std::size_t at = FirstDifference(walk, indexed);
    if (at != SIZE_MAX) {
        std::fprintf(stderr, "walk and index differ at line %zu\n", at);
        std::abort();
    }
    return 0;
}
