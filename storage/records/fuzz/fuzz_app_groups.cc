// Fuzzes the reader of "ichag.dat".
#include "storage/records/fuzz/fuzz_support.h"
#include "storage/records/group_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::storage;
    const std::span<const std::uint8_t> input(data, size);
    // The value type is named because it cannot be deduced from the two lambdas.
    fuzz::CheckStable<GroupMap<AppGroup>>(
        input,
        [](std::span<const std::uint8_t> bytes, GroupMap<AppGroup>& value) {
            // Groups left by a failed read are never written or checked.
            return ParseAppGroupStream(bytes, value).status == 0;
        },
        [](const GroupMap<AppGroup>& value) { return SerializeAppGroupStream(value); });
    return 0;
}
