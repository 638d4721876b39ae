// Fuzzes the reader of "ichfg.dat" and "ichcg.dat".
#include "storage/records/fuzz/fuzz_support.h"
#include "storage/records/group_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::storage;
    const std::span<const std::uint8_t> input(data, size);
    // One target covers both stores, because they share this reader and writer.
    fuzz::CheckStable<GroupMap<TypeGroup>>(
        input,
        [](std::span<const std::uint8_t> bytes, GroupMap<TypeGroup>& value) {
            // The bytes carry nothing here to tell the two apart; a refused stream is skipped.
            return ParseTypeGroupStream(bytes, value).status == 0;
        },
        [](const GroupMap<TypeGroup>& value) { return SerializeTypeGroupStream(value); });
    return 0;
}
