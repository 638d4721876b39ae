// Fuzz target: one stored catalog entry.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/winsock/catalog.h"

// Rejected input passes; an accepted entry traps if its chain_length exceeds the seven slots of
// the chain array.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto entry = nfx::winsock::UnpackCatalogEntry(std::span(data, size));
    if (entry && entry->chain_length > nfx::winsock::kMaxProtocolChain) __builtin_trap();
    return 0;
}
