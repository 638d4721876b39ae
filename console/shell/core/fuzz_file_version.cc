// Fuzz target: the version resource reader over arbitrary image bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "console/shell/core/file_version_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nfx::console::CFileVersionInfo info;
    if (info.LoadImage(std::span<const std::uint8_t>(data, size))) {
        (void)info.GetValue("FileVersion");
    }
    return 0;
}
