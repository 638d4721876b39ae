// Fuzzes the reader of user record streams ("ichu%d.dat").
#include "storage/records/fuzz/fuzz_support.h"
#include "storage/records/user_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::storage;
    const std::span<const std::uint8_t> input(data, size);
    // Stability is judged on stream bytes, so a field the writer leaves out goes unnoticed here.
    fuzz::CheckStable<UserRecord>(
        input,
        [](std::span<const std::uint8_t> bytes, UserRecord& value) {
            // Streams the reader refuses are dropped before the writer runs.
            return ParseUserRecordStream(bytes, value).status == 0;
        },
        [](const UserRecord& value) { return SerializeUserRecordStream(value); });
    return 0;
}
