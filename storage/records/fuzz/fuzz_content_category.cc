// Fuzzes the reader of content category and erase list streams ("<name>.cat", "<name>.era").
#include "storage/records/content_category.h"
#include "storage/records/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::storage;
    const std::span<const std::uint8_t> input(data, size);
    // One fixed stamp serves both writes, because the time is part of the stream and would
    // otherwise differ.
    const nfx::platform::SystemTime stamp{};
    fuzz::CheckStable<ContentCategory>(
        input,
        [](std::span<const std::uint8_t> bytes, ContentCategory& value) {
            (void)ParseContentCategoryStream(bytes, "Fuzz", value);
            // The result is ignored, so partial reads are checked too; the name is forced to the
            // one given to the reader.
            value.name = "Fuzz";
            return true;
        },
        [&stamp](const ContentCategory& value) {
            return SerializeContentCategoryStream(value, stamp);
        });
    return 0;
}
