// Fuzzes the reader of "ichtc.dat".
#include "storage/records/fuzz/fuzz_support.h"
#include "storage/records/service_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::storage;
    const std::span<const std::uint8_t> input(data, size);
    // Each parse gets its own empty vector, so services from the first read cannot hide a loss in
    // the second.
    fuzz::CheckStable<std::vector<ServiceGroup>>(
        input,
        [](std::span<const std::uint8_t> bytes, std::vector<ServiceGroup>& value) {
            // Only fully accepted streams go on to the writer.
            return ParseServiceStream(bytes, value).status == 0;
        },
        [](const std::vector<ServiceGroup>& value) { return SerializeServiceStream(value); });
    return 0;
}
