// Feeds any bytes to VersionInfoReader as a whole file and reads every field back.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/version_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static nfx::common::VersionInfoReader reader;
    reader.LoadImage(std::span<const std::uint8_t>(data, size));
    static char text[nfx::common::VersionInfoReader::kTextSize];
    reader.GetCompanyName(text);
    reader.GetProductName(text);
    reader.GetFileDescription(text);
    std::uint16_t version[4];
    reader.GetFileVersion(version);
    reader.GetProductVersion(version);
    std::uint32_t fixed[nfx::common::VersionInfoReader::kFixedInfoWords];
    reader.GetFixedInfo(fixed);
    static char value[nfx::common::VersionInfoReader::kMaxValueSize];
    reader.GetValue(reader.Language(), reader.CodePage(), "FileVersion", value);
    reader.GetValue(0x0409, 1200, "comments", value);
    return 0;
}
