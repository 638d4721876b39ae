// The sealed streams of the configuration store as the feature-control and meter loaders read
// them: any bytes behind a valid checksum.
#include <cstddef>
#include <cstdint>
#include <span>

#include "service/host/features/features.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    for (const bool per_adapter : {true, false}) {
        const auto parsed = nfx::host::ParseFeatureControlStream(bytes, per_adapter, 4, 0, 1000);
        (void)parsed;
        (void)nfx::host::ParseTrafficMeterStream(bytes, per_adapter, 4);
    }
    return 0;
}
