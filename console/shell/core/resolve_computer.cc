#include "console/shell/core/resolve_computer.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base/clock.h"

namespace nfx::console {

std::vector<Neighbour> Neighbours() {
    std::vector<Neighbour> found;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return found;
    struct {
        nlmsghdr header;
        ndmsg message;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.ndm_family = AF_INET;
    if (::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        std::vector<std::uint8_t> buffer(32768);
        bool done = false;
        while (!done) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            auto remaining = static_cast<std::size_t>(n);
            std::size_t at = 0;
            // Each message is bounded by what recv returned and by its own length.
            while (remaining >= sizeof(nlmsghdr)) {
                nlmsghdr header;
                std::memcpy(&header, buffer.data() + at, sizeof header);
                if (header.nlmsg_len < sizeof header || header.nlmsg_len > remaining) break;
                if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                if (header.nlmsg_type == RTM_NEWNEIGH &&
                    header.nlmsg_len >= NLMSG_LENGTH(sizeof(ndmsg))) {
                    ndmsg neighbour;
                    std::memcpy(&neighbour, buffer.data() + at + NLMSG_HDRLEN, sizeof neighbour);
                    const bool usable =
                        (neighbour.ndm_state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE |
                                                NUD_PERMANENT | NUD_NOARP)) != 0;
                    std::size_t attribute = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg));
                    std::optional<std::uint32_t> destination;
                    std::optional<MacAddress> link;
                    while (attribute + sizeof(rtattr) <= header.nlmsg_len) {
                        rtattr rta;
                        std::memcpy(&rta, buffer.data() + at + attribute, sizeof rta);
                        if (rta.rta_len < sizeof rta || rta.rta_len > header.nlmsg_len - attribute)
                            break;
                        const std::size_t payload = rta.rta_len - sizeof rta;
                        const std::uint8_t* data = buffer.data() + at + attribute + RTA_LENGTH(0);
                        if (rta.rta_type == NDA_DST && payload == 4) {
                            std::uint32_t value = 0;
                            std::memcpy(&value, data, 4);
                            destination = value;
                        } else if (rta.rta_type == NDA_LLADDR && payload == 6) {
                            MacAddress mac{};
                            std::memcpy(mac.data(), data, 6);
                            link = mac;
                        }
                        attribute += RTA_ALIGN(rta.rta_len);
                    }
                    if (usable && destination && link) found.push_back({*destination, *link});
                }
                const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
                if (step >= remaining) break;
                at += step;
                remaining -= step;
            }
        }
    }
    ::close(fd);
    return found;
}

std::optional<MacAddress> NeighbourMac(std::uint32_t address) {
    std::optional<MacAddress> found;
    for (const Neighbour& neighbour : Neighbours()) {
        if (neighbour.address == address) found = neighbour.mac;
    }
    return found;
}

std::optional<MacAddress> ResolveComputer(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name.c_str(), "9", &hints, &result) != 0 || result == nullptr)
        return std::nullopt;
    sockaddr_in target{};
    std::memcpy(&target, result->ai_addr, sizeof target);
    ::freeaddrinfo(result);
    if (auto mac = NeighbourMac(target.sin_addr.s_addr)) return mac;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const char probe = 0;
    (void)::sendto(fd, &probe, 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    ::close(fd);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(platform::ScaleTimeout(1000));
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto mac = NeighbourMac(target.sin_addr.s_addr)) return mac;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

}  // namespace nfx::console
