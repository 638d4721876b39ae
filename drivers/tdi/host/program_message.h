#pragma once
// The launcher's reading of a program's socket-call arguments from the bytes it copied out of the
// program's memory: an address argument, a msghdr (of sendmsg, or one of sendmmsg's mmsghdr
// array) and its iovec array. Each read is bounded by the bytes given and by the limits below;
// the memory behind the pointers found is read by the caller (through the lengths found here).

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nfx::tdi_host {

// The largest payload of a datagram the launcher sends in a program's place; a larger one fails
// as the kernel would fail it.
inline constexpr std::uint64_t kLargestDatagram = 65536;
// The most control data of a message the launcher copies.
inline constexpr std::uint64_t kLargestControl = 65536;
// The most vectors of a message, and messages of a sendmmsg() call: the kernel's own limit
// (UIO_MAXIOV).
inline constexpr std::uint64_t kMostVectors = 1024;

// An address argument as the program gave it, kept for the call the launcher makes in its place,
// and its IPv4 end point when it has one (an IPv4-mapped IPv6 address counts: the call reaches an
// IPv4 peer).
struct EndPoint {
    sockaddr_storage raw{};
    socklen_t length = 0;
    bool ipv4 = false;
    std::uint32_t address = 0;  // host order
    std::uint16_t port = 0;
};

// The end point of an address's bytes; bytes past a sockaddr_storage are not kept.
[[nodiscard]] EndPoint ParseEndPoint(std::span<const std::uint8_t> bytes);

// Where a message's parts lie in the program's memory, as its msghdr gives them.
struct MessageLayout {
    std::uint64_t name_at = 0;
    std::uint32_t name_length = 0;  // 0: no address (the socket's connected peer)
    std::uint64_t vectors_at = 0;
    std::size_t vector_count = 0;
    std::uint64_t control_at = 0;
    std::size_t control_length = 0;
};

// Reads a msghdr's bytes: 0, or the negative errno the kernel answers: -EFAULT when `bytes` is
// shorter than a msghdr, -EINVAL for a name longer than any address, -EMSGSIZE for more vectors
// than kMostVectors, -ENOBUFS for more control data than kLargestControl.
[[nodiscard]] int ParseMessageHeader(std::span<const std::uint8_t> bytes, MessageLayout& layout);

// One piece of a message's data in the program's memory.
struct DataPiece {
    std::uint64_t at = 0;
    std::size_t length = 0;
};

// Reads the bytes of an iovec array of `count` vectors into `pieces` (empty pieces left out) and
// their total length into `total`: 0, or -EFAULT when `bytes` holds fewer than `count` vectors,
// -EMSGSIZE for more than kMostVectors or a total past kLargestDatagram, -EINVAL for a length the
// kernel takes as negative.
[[nodiscard]] int ParseDataVectors(std::span<const std::uint8_t> bytes, std::size_t count,
                                   std::vector<DataPiece>& pieces, std::size_t& total);

// The addresses of message `index` of a sendmmsg() array at `array_at`, and of its msg_len;
// nullopt when they would pass the end of the address space.
struct MultipleMessageAt {
    std::uint64_t header_at = 0;
    std::uint64_t length_at = 0;
};
[[nodiscard]] std::optional<MultipleMessageAt> LocateMultipleMessage(std::uint64_t array_at,
                                                                     std::size_t index);

}  // namespace nfx::tdi_host
