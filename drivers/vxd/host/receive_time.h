#pragma once
// The kernel's receive time of a frame read from a packet socket that asked for it
// (SO_TIMESTAMPNS_NEW): found among the control messages recvmsg(2) returns with the frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

namespace nfx::vxd {

// A control message's header as the kernel writes it (struct cmsghdr of a 64-bit Linux), in host
// byte order; its data follows at the next multiple of 8 bytes, which the header's 16 bytes are.
struct ControlMessageHeader {
    std::uint64_t length;  // the header's and the data's bytes, without the padding after them
    std::int32_t level;
    std::int32_t type;
};
static_assert(sizeof(ControlMessageHeader) == 16);
static_assert(offsetof(ControlMessageHeader, level) == 8);
static_assert(offsetof(ControlMessageHeader, type) == 12);
static_assert(std::is_trivially_copyable_v<ControlMessageHeader>);

// The data of a receive time message (struct __kernel_timespec, host byte order): the same on
// every architecture, unlike the timespec of the older SO_TIMESTAMPNS.
struct KernelTimespec {
    std::int64_t seconds;      // since 1970 (CLOCK_REALTIME)
    std::int64_t nanoseconds;  // 0 to 999,999,999
};
static_assert(sizeof(KernelTimespec) == 16);
static_assert(offsetof(KernelTimespec, nanoseconds) == 8);
static_assert(std::is_trivially_copyable_v<KernelTimespec>);

// Room for the control messages of one frame read from a socket that asks for its receive time
// and nothing else.
inline constexpr std::size_t kReceiveTimeControlBytes =
    sizeof(ControlMessageHeader) + sizeof(KernelTimespec);

// The receive time in `control` (the bytes recvmsg filled: msg_controllen of them), in
// nanoseconds since 1970, CLOCK_REALTIME. nullopt when there is none: no such message among the
// first kMaxControlMessages, a length that leaves the header or the bytes, a message too short for
// its time, or a time before 1970, at 0 or out of range.
std::optional<std::int64_t> ParseReceiveTime(std::span<const std::uint8_t> control);
// The socket asks for one kind of message; a few others (a kernel that adds its own) are looked
// past, no more.
inline constexpr int kMaxControlMessages = 8;

}  // namespace nfx::vxd
