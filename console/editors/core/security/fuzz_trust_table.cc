// The service's trust table is read from a block another process writes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "console/editors/core/security/trust_list.h"
#include "protocol/service/shared_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is the end of the block from the trust table's count on; its length is the
    // mapping's.
    const std::size_t start = nfx::engine::block::kTrustCount;
    std::vector<std::uint8_t> block(start + size, 0);
    if (size > 0) std::memcpy(block.data() + start, data, size);
    for (const auto& record : nfx::editors::ReadBlockTrustTable(block)) {
        if (strnlen(record.path, sizeof record.path) == sizeof record.path) __builtin_trap();
    }
    return 0;
}
