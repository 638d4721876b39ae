// Stored password digests are read back from the registry: the parser must take any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/editors/password/console_password.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto parsed = nfx::editors::ParseSaltedDigest(text)) {
        if (parsed->salt.size() != nfx::editors::kPasswordSaltSize) __builtin_trap();
    }
    return 0;
}
