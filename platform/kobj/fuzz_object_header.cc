// Feeds arbitrary bytes to the backing-file header check, with the file size taken from the
// first eight bytes so that short and long files are both tried.
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/kobj/internal/object_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t file_size = size;
    if (size >= 8) std::memcpy(&file_size, data, 8);
    const auto header = nfx::kobj::internal::ParseObjectHeader(
        std::span<const std::uint8_t>(data, size), file_size);
    if (header) (void)nfx::kobj::internal::HeaderName(*header);
    return 0;
}
