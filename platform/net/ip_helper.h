#pragma once
// The IP helper the service expects: the network interfaces with their hardware and IPv4
// addresses, and a notification when an IPv4 address is added or removed.
//
// Both work in the network namespace of the calling thread at the time of the call (Open for the
// notifier).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/status.h"

namespace nfx::net {

struct InterfaceAddress {
    std::uint32_t address = 0;  // network byte order
    std::uint32_t mask = 0;     // network byte order
};

// One interface, as the adapter list of the IP helper gives it.
struct AdapterInfo {
    std::string name;
    std::uint32_t index = 0;
    std::vector<std::uint8_t> hardware_address;  // empty when the interface has none
    std::vector<InterfaceAddress> addresses;     // IPv4, in the order the kernel lists them
};

// Every interface of the namespace, in the kernel's order. 0, or the mapped errno.
[[nodiscard]] platform::Status GetAdaptersInfo(std::vector<AdapterInfo>& out);

// Address-change notification over a netlink socket subscribed to IPv4 address events. Owned by
// one thread (the one that waits); movable, not copyable.
class AddressChangeNotifier {
public:
    AddressChangeNotifier() = default;
    AddressChangeNotifier(AddressChangeNotifier&& other) noexcept;
    AddressChangeNotifier& operator=(AddressChangeNotifier&& other) noexcept;
    AddressChangeNotifier(const AddressChangeNotifier&) = delete;
    AddressChangeNotifier& operator=(const AddressChangeNotifier&) = delete;
    ~AddressChangeNotifier();

    // Subscribes; 0, or the mapped errno.
    [[nodiscard]] platform::Status Open();
    // True when at least one address change arrived within the timeout; every message waiting is
    // consumed, so one wait covers a burst of changes.
    [[nodiscard]] bool Wait(std::uint32_t timeout_ms);
    // The socket, readable when a change is waiting (for an epoll set); -1 when not open.
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace nfx::net
