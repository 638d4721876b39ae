#pragma once
// Test and benchmark helper: the service's side of the TDI filter host's control socket, with the
// named notification event the host sets.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "drivers/tdi/testing/driver_message.h"
#include "platform/kobj/objects.h"
#include "protocol/appcontrol/app_messages.h"

namespace nfx::tdi_testing {

class ServiceLink {
public:
    // Connects to the control socket and opens the notification event; connected() says whether
    // both worked.
    explicit ServiceLink(const std::string& control_path) {
        sockaddr_un address{};
        if (control_path.size() >= sizeof address.sun_path) return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, control_path.c_str(), control_path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 &&
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        opened_ =
            kobj::Event::Open(NFX_TDI_NOTIFICATION_EVENT, kobj::kSynchronize, notification_) == 0;
    }
    ~ServiceLink() {
        if (fd_ >= 0) ::close(fd_);
    }
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0 && opened_; }

    // One exchange; false when the host did not answer or failed the request.
    bool Exchange(DriverMessage& message) {
        NfxTdiControlRequest request{};
        request.code = NFX_TDI_IOCTL_MESSAGE;
        request.inputLength = sizeof message;
        std::memcpy(request.buffer, &message, sizeof message);
        NfxTdiControlReply reply{};
        if (::send(fd_, &request, sizeof request, MSG_NOSIGNAL) != sizeof request ||
            ::recv(fd_, &reply, sizeof reply, 0) != sizeof reply || reply.status != 0) {
            return false;
        }
        std::memcpy(&message, reply.buffer, sizeof message);
        return true;
    }

    // Waits up to timeout_ms for the host's next notification.
    void WaitForNotification(std::uint32_t timeout_ms) {
        (void)kobj::WaitForMultiple({&notification_}, false, timeout_ms);
    }

    // Sends the verdict for a held event.
    bool Answer(const DriverMessage& event, bool allow) {
        DriverMessage set = Message(MSG_SET_EVENT, allow ? event.allowObject : event.blockObject);
        set.slot = event.slot;
        set.sequence = event.sequence;
        return Exchange(set);
    }

private:
    int fd_ = -1;
    bool opened_ = false;
    kobj::Event notification_;
};

}  // namespace nfx::tdi_testing
