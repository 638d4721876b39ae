// Fuzzes the reader of "ichenv.dat".
#include "storage/records/fuzz/fuzz_support.h"
#include "storage/records/rule_streams.h"

// Ranges the reader accepts must survive a write and a second read, or the process traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::storage;
    const std::span<const std::uint8_t> input(data, size);
    fuzz::CheckStable<std::vector<std::uint32_t>>(
        input,
        [](std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>& value) {
            // A failed status here is normal for random input and ends the run.
            return ParseProxyPortStream(bytes, value).status == 0;
        },
        [](const std::vector<std::uint32_t>& value) { return SerializeProxyPortStream(value); });
    return 0;
}
