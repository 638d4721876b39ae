// Fuzzes the reader of "ichat.dat".
#include "storage/records/app_trust.h"
#include "storage/records/fuzz/fuzz_support.h"

// Trust lists are compared through their written bytes, so no equality operator is needed here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::storage;
    const std::span<const std::uint8_t> input(data, size);
    fuzz::CheckStable<TrustListMap>(
        input,
        [](std::span<const std::uint8_t> bytes, TrustListMap& value) {
            // Status 0 is required again when the rewritten stream is read.
            return ParseTrustStream(bytes, value).status == 0;
        },
        [](const TrustListMap& value) { return SerializeTrustStream(value); });
    return 0;
}
