#pragma once
// Test helper: a driver message as the service sends it, with the default identification text.

#include <cstdint>
#include <cstring>

#include "protocol/appcontrol/app_messages.h"

namespace nfx::tdi_testing {

inline DriverMessage Message(std::uint32_t type, std::uint32_t value = 0) {
    DriverMessage message;
    std::memset(&message, 0, sizeof message);
    std::memcpy(message.tag, NFX_DEFAULT_MESSAGE_TAG, NFX_MESSAGE_TAG_LENGTH + 1);
    message.type = type;
    message.value = value;
    return message;
}

}  // namespace nfx::tdi_testing
