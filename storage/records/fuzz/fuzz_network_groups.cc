// Fuzzes the reader of "ichhg.dat".
#include "storage/records/fuzz/fuzz_support.h"
#include "storage/records/group_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::storage;
    const std::span<const std::uint8_t> input(data, size);
    // Two fresh maps are filled, one from the input and one from its rewrite, so no group carries
    // over.
    fuzz::CheckStable<GroupMap<NetworkGroup>>(
        input,
        [](std::span<const std::uint8_t> bytes, GroupMap<NetworkGroup>& value) {
            // Inputs with a nonzero status are skipped, not reported.
            return ParseNetworkGroupStream(bytes, value).status == 0;
        },
        [](const GroupMap<NetworkGroup>& value) { return SerializeNetworkGroupStream(value); });
    return 0;
}
