/*
 * Walks the control messages that came with a frame, header by header, until it meets the kernel's
 * nanosecond timestamp, and folds that into one 64-bit count. Each length is checked against the
 * bytes left before it is used, so a malformed one ends in nullopt and not in a read past the
 * span.
 */
#include "drivers/vxd/host/receive_time.h"

#include <sys/socket.h>

#include <cstring>
#include <limits>

namespace nfx::vxd {

static_assert(sizeof(ControlMessageHeader) == sizeof(cmsghdr));
static_assert(offsetof(ControlMessageHeader, level) == offsetof(cmsghdr, cmsg_level));
static_assert(offsetof(ControlMessageHeader, type) == offsetof(cmsghdr, cmsg_type));
static_assert(CMSG_SPACE(sizeof(KernelTimespec)) == kReceiveTimeControlBytes);

std::optional<std::int64_t> ParseReceiveTime(std::span<const std::uint8_t> control) {
    constexpr std::size_t kAlign = sizeof(std::uint64_t);
    constexpr std::int64_t kPerSecond = 1'000'000'000;
    for (int i = 0; i < kMaxControlMessages && control.size() >= sizeof(ControlMessageHeader);
         ++i) {
        ControlMessageHeader header;
        // Copied out because the span promises no alignment for a 64-bit field.
        std::memcpy(&header, control.data(), sizeof header);
        if (header.length < sizeof header || header.length > control.size()) return std::nullopt;
        const auto data =
            control.subspan(sizeof header, static_cast<std::size_t>(header.length) - sizeof header);
        if (header.level == SOL_SOCKET && header.type == SO_TIMESTAMPNS_NEW) {
            if (data.size() < sizeof(KernelTimespec)) return std::nullopt;
            KernelTimespec time;
            std::memcpy(&time, data.data(), sizeof time);
            // The seconds limit is 9,223,372,036 - 1, which leaves room for the largest nanosecond
            // part, so the sum below cannot overflow.
            if (time.seconds < 0 || time.nanoseconds < 0 || time.nanoseconds >= kPerSecond ||
                time.seconds > std::numeric_limits<std::int64_t>::max() / kPerSecond - 1 ||
                (time.seconds == 0 && time.nanoseconds == 0)) {
                return std::nullopt;
            }
            return time.seconds * kPerSecond + time.nanoseconds;
        }
        // The next message starts at the length rounded up to 8; the length is within the bytes,
        // so the sum cannot wrap.
        const std::size_t next =
            (static_cast<std::size_t>(header.length) + kAlign - 1) & ~(kAlign - 1);
        // A last message of length 21 gives next = 24; if its padding was not supplied, only 21
        // bytes remain and subspan(24) would be out of range.
        if (next >= control.size()) return std::nullopt;
        control = control.subspan(next);
    }
    return std::nullopt;
}

}  // namespace nfx::vxd
