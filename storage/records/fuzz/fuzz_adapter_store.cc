// Fuzzes the reader of "adapters.dat".
#include "storage/records/adapter_store.h"
#include "storage/records/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::storage;
    // The span borrows libFuzzer's buffer without copying it, so no view into it may outlive this
    // call.
    const std::span<const std::uint8_t> input(data, size);
    fuzz::CheckStable<std::vector<AdapterRecord>>(
        input,
        [](std::span<const std::uint8_t> bytes, std::vector<AdapterRecord>& value) {
            // A refused input ends the run; a refused rewrite traps.
            return ParseAdapterStream(bytes, value).status == 0;
        },
        [](const std::vector<AdapterRecord>& value) { return SerializeAdapterStream(value); });
    return 0;
}
