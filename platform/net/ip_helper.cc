/*
 * Lists network interfaces through getifaddrs and watches for IPv4 address changes through a
 * netlink socket. The listing merges the several entries the kernel gives for one interface into a
 * single AdapterInfo, found by name. The notifier owns one descriptor, with -1 for none: Open must
 * succeed before Wait can report anything, and a move passes the descriptor on.
 */
#include "platform/net/ip_helper.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace nfx::net {
namespace {

// The reference points into the vector, so it holds only until the next call that adds an entry;
// the caller takes a new one for each record.
AdapterInfo& EntryFor(std::vector<AdapterInfo>& list, const char* name) {
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const AdapterInfo& info) { return info.name == name; });
    if (it != list.end()) return *it;
    AdapterInfo info;
    info.name = name;
    info.index = if_nametoindex(name);
    list.push_back(std::move(info));
    return list.back();
}

}  // namespace

platform::Status GetAdaptersInfo(std::vector<AdapterInfo>& out) {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return platform::StatusFromErrno(errno);
    // The result replaces what out held rather than adding to it, and a failed getifaddrs leaves
    // out as it was.
    std::vector<AdapterInfo> list;
    for (const ifaddrs* entry = head; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name) continue;
        // The entry is made before the address is looked at, so an interface without one is still
        // listed.
        AdapterInfo& info = EntryFor(list, entry->ifa_name);
        if (!entry->ifa_addr) continue;
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            sockaddr_ll link;
            std::memcpy(&link, entry->ifa_addr, sizeof link);
            // The reported length may exceed the 8-byte array: 6 stays 6, while 20 is cut to 8.
            const std::size_t length = std::min<std::size_t>(link.sll_halen, sizeof link.sll_addr);
            info.hardware_address.assign(link.sll_addr, link.sll_addr + length);
        } else if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in address;
            std::memcpy(&address, entry->ifa_addr, sizeof address);
            InterfaceAddress item;
            item.address = address.sin_addr.s_addr;
            if (entry->ifa_netmask) {
                sockaddr_in mask;
                std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
                item.mask = mask.sin_addr.s_addr;
            }
            info.addresses.push_back(item);
        }
    }
    freeifaddrs(head);
    out = std::move(list);
    return platform::kSuccess;
}

AddressChangeNotifier::AddressChangeNotifier(AddressChangeNotifier&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

AddressChangeNotifier& AddressChangeNotifier::operator=(AddressChangeNotifier&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

AddressChangeNotifier::~AddressChangeNotifier() {
    if (fd_ >= 0) close(fd_);
}

platform::Status AddressChangeNotifier::Open() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return platform::StatusFromErrno(errno);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // close may overwrite errno, so the bind error is saved first.
        const int error = errno;
        close(fd);
        return platform::StatusFromErrno(error);
    }
    // The earlier socket goes only after the new one is bound, so a failed Open leaves an existing
    // subscription working.
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    return platform::kSuccess;
}

bool AddressChangeNotifier::Wait(std::uint32_t timeout_ms) {
    if (fd_ < 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    // poll takes a signed int: 0x7FFFFFFF passes unchanged, while 0x80000000 and above become -1,
    // a wait without limit.
    const int timeout = timeout_ms > 0x7FFFFFFFu ? -1 : static_cast<int>(timeout_ms);
    // A signal that interrupts poll also ends here, so false does not prove that the whole timeout
    // passed.
    if (poll(&ready, 1, timeout) <= 0) return false;
    // Only the arrival matters: the messages are drained, never parsed.
    bool any = false;
    char buffer[8192];
    for (;;) {
        if (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            any = true;
        } else if (errno == ENOBUFS) {
            any = true;  // the socket overran: changes were lost, so there were some
        } else {
            break;
        }
    }
    return any;
}

}  // namespace nfx::net
