#pragma once
// The records of the control socket (<run folder>/scm/<name>.sock, SOCK_SEQPACKET): one request
// per connection, one reply. Native byte order (a local socket). Both are copied with memcpy
// after an exact length check.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "platform/scm/service_types.h"

namespace nfx::scm::internal {

inline constexpr std::uint32_t kRequestMagic = 0x4358464E;  // "NFXC"
inline constexpr std::uint32_t kReplyMagic = 0x5258464E;    // "NFXR"

struct ControlRequest {
    std::uint32_t magic;
    std::uint32_t control;
    std::uint32_t event_type;  // session change: the event type
    std::uint32_t session_id;  // session change: the session
};
static_assert(sizeof(ControlRequest) == 16 && offsetof(ControlRequest, session_id) == 12);
static_assert(std::is_trivially_copyable_v<ControlRequest>);

struct ControlReply {
    std::uint32_t magic;
    std::uint32_t result;  // 0, or the status code of the refusal
    std::uint32_t status[7];
    std::uint32_t reserved;
};
static_assert(sizeof(ControlReply) == 40 && offsetof(ControlReply, status) == 8);
static_assert(std::is_trivially_copyable_v<ControlReply>);

template <typename Record>
[[nodiscard]] std::optional<Record> DecodeRecord(std::span<const std::uint8_t> bytes,
                                                 std::uint32_t magic) {
    if (bytes.size() != sizeof(Record)) return std::nullopt;
    Record r;
    std::memcpy(&r, bytes.data(), sizeof r);
    if (r.magic != magic) return std::nullopt;
    return r;
}

}  // namespace nfx::scm::internal

namespace nfx::scm::internal {

// Whether the dispatcher delivers a control to the service's handler: 0, or the refusal.
//   87   control 0 or above 255;
//   5    a caller other than root or the service's own user, for every control but interrogate;
//   1062 the service has reported stopped (its process is only detaching);
//   1061 no handler registered yet, or the service is start or stop pending;
//   1052 a control outside the accepted set (user controls 128 to 255 are always accepted).
[[nodiscard]] std::uint32_t DecideControl(std::uint32_t control, const ServiceStatus& status,
                                          bool caller_is_administrator, bool handler_registered);

}  // namespace nfx::scm::internal
