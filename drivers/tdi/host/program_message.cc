#include "drivers/tdi/host/program_message.h"

#include <arpa/inet.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace nfx::tdi_host {

// The layouts read here by byte copy: the 64-bit Linux ABI's.
static_assert(sizeof(void*) == 8, "the launcher reads the 64-bit layouts");
static_assert(sizeof(msghdr) == 56);
static_assert(offsetof(msghdr, msg_name) == 0);
static_assert(offsetof(msghdr, msg_namelen) == 8);
static_assert(offsetof(msghdr, msg_iov) == 16);
static_assert(offsetof(msghdr, msg_iovlen) == 24);
static_assert(offsetof(msghdr, msg_control) == 32);
static_assert(offsetof(msghdr, msg_controllen) == 40);
static_assert(sizeof(iovec) == 16);
static_assert(offsetof(iovec, iov_base) == 0);
static_assert(offsetof(iovec, iov_len) == 8);
static_assert(sizeof(mmsghdr) == 64);
static_assert(offsetof(mmsghdr, msg_hdr) == 0);
static_assert(offsetof(mmsghdr, msg_len) == 56);

EndPoint ParseEndPoint(std::span<const std::uint8_t> bytes) {
    EndPoint found;
    const std::size_t kept = std::min(bytes.size(), sizeof found.raw);
    found.length = static_cast<socklen_t>(kept);
    if (kept != 0) std::memcpy(&found.raw, bytes.data(), kept);
    if (found.raw.ss_family == AF_INET && kept >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, &found.raw, sizeof in);
        found.ipv4 = true;
        found.address = ntohl(in.sin_addr.s_addr);
        found.port = ntohs(in.sin_port);
    } else if (found.raw.ss_family == AF_INET6 && kept >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &found.raw, sizeof in6);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            std::uint32_t address = 0;
            std::memcpy(&address, in6.sin6_addr.s6_addr + 12, sizeof address);
            found.ipv4 = true;
            found.address = ntohl(address);
            found.port = ntohs(in6.sin6_port);
        }
    }
    return found;
}

int ParseMessageHeader(std::span<const std::uint8_t> bytes, MessageLayout& layout) {
    layout = {};
    msghdr header{};
    if (bytes.size() < sizeof header) return -EFAULT;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.msg_name != nullptr && header.msg_namelen != 0) {
        if (header.msg_namelen > sizeof(sockaddr_storage)) return -EINVAL;
        layout.name_at = reinterpret_cast<std::uintptr_t>(header.msg_name);
        layout.name_length = header.msg_namelen;
    }
    if (header.msg_iovlen > kMostVectors) return -EMSGSIZE;
    layout.vectors_at = reinterpret_cast<std::uintptr_t>(header.msg_iov);
    layout.vector_count = header.msg_iovlen;
    if (header.msg_controllen > kLargestControl) return -ENOBUFS;
    layout.control_at = reinterpret_cast<std::uintptr_t>(header.msg_control);
    layout.control_length = header.msg_controllen;
    return 0;
}

int ParseDataVectors(std::span<const std::uint8_t> bytes, std::size_t count,
                     std::vector<DataPiece>& pieces, std::size_t& total) {
    pieces.clear();
    total = 0;
    if (count > kMostVectors) return -EMSGSIZE;
    if (bytes.size() / sizeof(iovec) < count) return -EFAULT;
    for (std::size_t i = 0; i < count; ++i) {
        iovec vector{};
        std::memcpy(&vector, bytes.subspan(i * sizeof vector, sizeof vector).data(), sizeof vector);
        if (vector.iov_len > static_cast<std::size_t>(std::numeric_limits<ssize_t>::max())) {
            return -EINVAL;
        }
        // Against what is left, so no sum of lengths wraps.
        if (vector.iov_len > kLargestDatagram - total) return -EMSGSIZE;
        total += vector.iov_len;
        if (vector.iov_len != 0) {
            pieces.push_back({reinterpret_cast<std::uintptr_t>(vector.iov_base), vector.iov_len});
        }
    }
    return 0;
}

std::optional<MultipleMessageAt> LocateMultipleMessage(std::uint64_t array_at, std::size_t index) {
    constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
    if (index > kMostVectors) return std::nullopt;
    const std::uint64_t offset = index * sizeof(mmsghdr);
    if (offset + sizeof(mmsghdr) > kLast - array_at) return std::nullopt;
    return MultipleMessageAt{array_at + offset, array_at + offset + offsetof(mmsghdr, msg_len)};
}

}  // namespace nfx::tdi_host
