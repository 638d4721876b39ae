// Fuzzes the reader of the service's shared adapter table.
#include "storage/records/adapter_store.h"
#include "storage/records/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::storage;
    std::vector<AdapterRecord> list;
    AppendSharedAdapterRecords(std::span<const std::uint8_t>(data, size), list);
    fuzz::Expect(list.size() <= kSharedAdapterCapacity);
    return 0;
}
