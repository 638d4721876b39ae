// The readers of the service's shared block over bytes another process may have written: the
// command record, counts, adapter entries, group words and log-limit requests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/service/shared_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::engine;
    static std::vector<std::uint64_t> words(kServiceSharedBlockSize / 8 + 1);
    auto* bytes = reinterpret_cast<std::byte*>(words.data());
    std::memset(bytes, 0, kServiceSharedBlockSize);
    // The input fills the block's header, command record, adapter table and group words; its last
    // bytes land on the counts and the log-limit fields, so every reader sees outside values.
    const std::size_t head = std::min<std::size_t>(size, block::kActivity);
    std::memcpy(bytes, data, head);
    for (std::size_t i = head, at = block::kConnectionCapacityField;
         i < size && at < kServiceSharedBlockSize; ++i, ++at) {
        bytes[at] = static_cast<std::byte>(data[i]);
        if (at == block::kConnectionCount + 3) at = block::kLogLimits - 1;
    }
    const SharedBlockView block(std::span<std::byte>(bytes, kServiceSharedBlockSize));
    const ConfigCommand command = block.ReadCommand();
    std::uint32_t sum = command.code + block.CommandState() + block.ConnectionCount();
    for (std::uint32_t i = 0; i < block.AdapterCount(); ++i) {
        const nfx::storage::SharedAdapterEntry entry = block.AdapterEntry(i);
        sum +=
            block.GroupWord(entry.instance) + static_cast<std::uint32_t>(std::strlen(entry.name));
    }
    for (const std::uint32_t group : {0u, 1u, 2u, command.adapter_group}) {
        if (const auto request = ReadLogLimitRequest(block, group)) {
            sum += static_cast<std::uint32_t>(request->LogBytes(0) >> 10);
        }
    }
    return sum == 0xFFFFFFFF ? 0 : 0;
}
