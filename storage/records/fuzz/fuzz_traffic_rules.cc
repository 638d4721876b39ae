// Fuzzes the reader of "ichtm.dat".
#include "storage/records/fuzz/fuzz_support.h"
#include "storage/records/rule_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::storage;
    const std::span<const std::uint8_t> input(data, size);
    // Both rule lists are checked together, since one stream holds them one after the other.
    fuzz::CheckStable<TrafficRuleLists>(
        input,
        [](std::span<const std::uint8_t> bytes, TrafficRuleLists& value) {
            // A nonzero status on the writer's own output traps.
            return ParseTrafficRuleStream(bytes, value).status == 0;
        },
        [](const TrafficRuleLists& value) { return SerializeTrafficRuleStream(value); });
    return 0;
}
