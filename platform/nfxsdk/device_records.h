#pragma once
// The engine's records as this library's callers see them: the library's record types keep the
// engine records' sizes and the offsets the device back end moves bytes between (checked where
// they are compiled), and an engine log record becomes the alert the alert callback receives.

#include <cstdint>

#include "platform/nfxsdk/nfxsdk.h"

namespace nfx::nfxsdk {

// The alert of an engine log record of VXD_LOG_SIZE bytes: a DNS record's names and addresses for
// the name codes, else the record's fields with its address in network order and its texts cut to
// the alert's.
void ToDriverAlert(const std::uint8_t* log, NfxDriverAlert& alert);

}  // namespace nfx::nfxsdk
