// Parses arbitrary bytes as the integrity table "ichint.dat"; what parses is written back and must
// parse to the same table.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "storage/integrity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nfx::storage::IntegrityTable table("fuzz.dfl");
    if (nfx::storage::ParseIntegrityTable(std::span(data, size), &table) == 1) return 0;
    const auto bytes = nfx::storage::SerializeIntegrityTable(table);
    nfx::storage::IntegrityTable again("fuzz.dfl");
    if (nfx::storage::ParseIntegrityTable(bytes, &again) != 0 || again.size() != table.size()) {
        std::abort();
    }
    return 0;
}
