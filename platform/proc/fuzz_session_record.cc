// logind session records and identifier strings, two texts read from outside the service.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/proc/sessions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)nfx::proc::ParseLogindSessionRecord("c1", text);
    if (const auto sid = nfx::proc::ParseSidString(text)) (void)nfx::proc::UidOfSid(*sid);
    return 0;
}
