#pragma once
// The trust half of the taskbar notifier's alert share: the names of the share and of its
// mutexes and events, the offsets of the two queues, and the values that travel in them. Shared by
// the service's TrustSrv and the notifier; header only, so the notifier links nothing of the
// service for it. The alert ring's half is in protocol/reports/report_lines.h.
//
// The notifier creates the share, the mutexes and the two events; the service creates
// TrayAttachEvent. Both queues are stacks of at most 25 entries, read newest first.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "protocol/appcontrol/app_messages.h"

namespace nfx::appcontrol {

inline constexpr std::string_view kAlertShareName = "{F31C523A-B3CD-431e-9EF5-B4A74A41E146}";
inline constexpr std::string_view kRequestMutexName = "{C42D2489-7144-452b-8A7B-8529A352FEC4}";
inline constexpr std::string_view kResponseMutexName = "{0E30CA53-DAB6-4e69-B20E-E4510EDF49A6}";
inline constexpr std::string_view kRequestEventName = "{92CA7A05-F71E-4a1a-AA7B-F86A104780A8}";
inline constexpr std::string_view kResponseEventName = "{52A35705-7EED-4a95-A71D-FE72B1D13A15}";
inline constexpr std::string_view kTrayAttachEventName = "{5827C148-547F-4265-A6FD-66EEF66B04E5}";

// Offsets in the alert share (little-endian).
inline constexpr std::size_t kAlertShareSize = 760766;
inline constexpr std::size_t kShareOwnerPid = 0;
inline constexpr std::size_t kSharePromptsEnabled = 4;
inline constexpr std::size_t kShareAlertsEnabled = 5;
inline constexpr std::size_t kShareRequestCount = 40658;
inline constexpr std::size_t kShareRequests = 40662;
inline constexpr std::size_t kShareResponseCount = 753862;
inline constexpr std::size_t kShareResponses = 753866;
inline constexpr std::uint32_t kQueueCapacity = 25;
static_assert(sizeof(TrustRequest) == 28528 && sizeof(TrustResponse) == 276);
static_assert(kShareRequests + kQueueCapacity * sizeof(TrustRequest) == kShareResponseCount);
static_assert(kShareResponses + kQueueCapacity * sizeof(TrustResponse) == kAlertShareSize);

// TrustDecision bits.
inline constexpr std::uint32_t kAllowAlways = 1;
inline constexpr std::uint32_t kBlockAlways = 2;
inline constexpr std::uint32_t kAllowThisRun = 4;
inline constexpr std::uint32_t kBlockThisRun = 8;
inline constexpr std::uint32_t kAllowOnce = 16;
inline constexpr std::uint32_t kBlockOnce = 32;
inline constexpr std::uint32_t kBlockBits = 0x2A;

// Prompt reasons.
inline constexpr std::uint32_t kReasonProgram = 1;
inline constexpr std::uint32_t kReasonComponents = 2;
inline constexpr std::uint32_t kReasonParents = 4;

// The 32-bit word of the share at offset, read and written by byte copy; the caller keeps the
// word's four bytes within the share.
[[nodiscard]] inline std::uint32_t LoadShareWord(std::span<const std::byte> share,
                                                 std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, share.data() + offset, sizeof value);
    return value;
}
inline void StoreShareWord(std::span<std::byte> share, std::size_t offset, std::uint32_t value) {
    std::memcpy(share.data() + offset, &value, sizeof value);
}

// A queue count read from the share, clamped to the capacity (another process wrote it); 0 when
// the share is too short to hold it.
[[nodiscard]] inline std::uint32_t ReadQueueCount(std::span<const std::byte> share,
                                                  std::size_t offset) {
    if (offset > share.size() || share.size() - offset < 4) return 0;
    const std::uint32_t count = LoadShareWord(share, offset);
    return count > kQueueCapacity ? kQueueCapacity : count;
}

}  // namespace nfx::appcontrol
