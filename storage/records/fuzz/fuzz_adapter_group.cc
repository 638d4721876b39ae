// Fuzzes the reader of adapter group streams ("adap_%d.agp").
#include "storage/records/adapter_group.h"
#include "storage/records/fuzz/fuzz_support.h"

// Only the second write is held against the first; the input bytes themselves are not compared, so
// the reader may drop or normalise some.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::storage;
    const std::span<const std::uint8_t> input(data, size);
    fuzz::CheckStable<AdapterGroup>(
        input,
        [](std::span<const std::uint8_t> bytes, AdapterGroup& value) {
            // Any other status skips the input.
            return ParseAdapterGroupStream(bytes, value).status == 0;
        },
        [](const AdapterGroup& value) { return SerializeAdapterGroupStream(value); });
    return 0;
}
