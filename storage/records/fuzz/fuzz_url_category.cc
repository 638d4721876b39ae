// Fuzzes the reader of web site group streams ("<name>.uct").
#include "storage/records/fuzz/fuzz_support.h"
#include "storage/records/url_category.h"

// No input is skipped here, unlike in targets that test a status.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::storage;
    const std::span<const std::uint8_t> input(data, size);
    fuzz::CheckStable<UrlCategoryContent>(
        input,
        [](std::span<const std::uint8_t> bytes, UrlCategoryContent& value) {
            (void)ParseUrlCategoryStream(bytes, value);
            // True even after a failed read, so whatever was gathered until then must also write
            // and read back unchanged.
            return true;
        },
        [](const UrlCategoryContent& value) { return SerializeUrlCategoryStream(value); });
    return 0;
}
