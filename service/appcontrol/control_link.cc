#include "service/appcontrol/control_link.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/brief_spin.h"
#include "platform/base/hop_stamps.h"

namespace nfx::appcontrol {
namespace {

// The message type of a device-control exchange that carries a DriverMessage, else 0.
std::uint32_t MessageType(std::uint32_t code, std::span<const std::uint8_t> in) {
    if (code != NFX_TDI_IOCTL_MESSAGE || in.size() != sizeof(DriverMessage)) return 0;
    std::uint32_t type = 0;
    std::memcpy(&type, in.data() + offsetof(DriverMessage, type), sizeof type);
    return type;
}

std::uint32_t FetchStatus(const std::uint8_t* message) {
    std::uint32_t status = 0;
    std::memcpy(&status, message + offsetof(DriverMessage, status), sizeof status);
    return status;
}

}  // namespace

bool ControlLink::Exchange(std::uint32_t code, std::span<std::uint8_t> in_out) {
    if (failed_ || in_out.size() > sizeof(DriverMessage)) return false;
    const std::uint32_t type = MessageType(code, in_out);
    const bool fetch = type == MSG_GET_NEXT_EVENT;
    // A pushed event is handed out with the mask the fetch sent (no count of the events behind
    // it): its count was taken when the host fetched it, and an event queued since may be on its
    // way while the notification that announced it was taken already. A fetch the host answers
    // counts afresh.
    std::uint32_t sent_mask = 0;
    if (fetch) std::memcpy(&sent_mask, in_out.data() + offsetof(DriverMessage, mask), 4);
    const auto take_first = [&] {
        std::memcpy(in_out.data(), waiting_.front().message.data(), in_out.size());
        if (waiting_.front().pushed) {
            std::memcpy(in_out.data() + offsetof(DriverMessage, mask), &sent_mask, 4);
            ++taken_;
        }
        waiting_.pop_front();
        return true;
    };
    if (fetch && pushing_) {
        if (!TakeArrived()) return false;
        if (!waiting_.empty()) {
            NfxHop_Stamp("link", 16);
            return take_first();
        }
    }
    std::uint32_t flags = 0;
    if (type == MSG_SET_EVENT) flags |= NFX_TDI_LINK_NO_REPLY;
    if (fetch && !pushing_) flags |= NFX_TDI_LINK_PUSH;
    if (!Send(code, in_out, flags)) return false;
    if ((flags & NFX_TDI_LINK_NO_REPLY) != 0) return true;
    NfxTdiLinkRecord reply;
    if (!AwaitReply(reply)) return false;
    // The driver drained its queue there: what was pushed before is gone from it too.
    if (type == MSG_INIT_EVENT_QUEUE || type == MSG_DEINIT_EVENT_QUEUE) DropWaiting();
    if (reply.status < 0) return false;
    if ((flags & NFX_TDI_LINK_PUSH) != 0) pushing_ = true;
    if (fetch && !waiting_.empty()) {
        // Pushes that came before the reply were fetched before it: the reply's event (if any)
        // comes after them.
        if (FetchStatus(reply.buffer) == NFX_EVENT_COPIED) {
            Waiting& last = waiting_.emplace_back();
            std::memcpy(last.message.data(), reply.buffer, last.message.size());
            last.pushed = false;
        }
        return take_first();
    }
    std::memcpy(in_out.data(), reply.buffer, in_out.size());
    return true;
}

bool ControlLink::Send(std::uint32_t code, std::span<const std::uint8_t> in, std::uint32_t flags) {
    NfxTdiLinkRequest request{};
    request.code = code;
    request.inputLength = static_cast<std::uint32_t>(in.size());
    request.taken = taken_;
    request.flags = flags;
    std::memcpy(request.buffer, in.data(), in.size());
    if (::send(fd_, &request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
        // A host that is only slow to read keeps the link; one that is gone does not.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Fail();
        return false;
    }
    taken_ = 0;
    return true;
}

bool ControlLink::AwaitReply(NfxTdiLinkRecord& reply) {
    // The host answers within microseconds, and an answer taken without sleeping lets this
    // thread send its next request while the host's thread still spins for it
    // (device_server.h). Within a brief spin of the host's last record that thread is awake;
    // otherwise this request woke it, perhaps onto this processor, which is then offered to it.
    const bool host_awake = std::chrono::steady_clock::now() - last_record_ < platform::kBriefSpin;
    (void)platform::SpinUntilReadable(
        fd_, platform::kBriefSpin,
        host_awake ? platform::SpinTurn::kKeepProcessor : platform::SpinTurn::kOfferProcessor);
    for (;;) {
        NfxTdiLinkRecord record;
        const ssize_t n = ::recv(fd_, &record, sizeof record, MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        last_record_ = std::chrono::steady_clock::now();
        // Gone (0), silent past the receive time-out (-1: a late reply would answer the next
        // request), or not a record.
        if (n != static_cast<ssize_t>(sizeof record)) break;
        if (record.kind == NFX_TDI_LINK_REPLY) {
            reply = record;
            return true;
        }
        if (record.kind != NFX_TDI_LINK_PUSHED || !KeepPushed(record)) break;
    }
    Fail();
    return false;
}

bool ControlLink::TakeArrived() {
    for (;;) {
        NfxTdiLinkRecord record;
        const ssize_t n = ::recv(fd_, &record, sizeof record, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n > 0) last_record_ = std::chrono::steady_clock::now();
        if (n != static_cast<ssize_t>(sizeof record) || record.kind != NFX_TDI_LINK_PUSHED ||
            !KeepPushed(record)) {
            Fail();
            return false;
        }
    }
}

bool ControlLink::KeepPushed(const NfxTdiLinkRecord& record) {
    // Pushed events the host has not been told about: those waiting and those taken since the
    // last request.
    const auto pushed_waiting = static_cast<std::size_t>(
        std::count_if(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return w.pushed; }));
    if (pushed_waiting + taken_ >= NFX_TDI_PUSH_WINDOW) return false;
    Waiting& kept = waiting_.emplace_back();
    std::memcpy(kept.message.data(), record.buffer, kept.message.size());
    kept.pushed = true;
    return true;
}

void ControlLink::DropWaiting() {
    for (const Waiting& w : waiting_) taken_ += w.pushed ? 1 : 0;
    waiting_.clear();
}

void ControlLink::Fail() {
    failed_ = true;
    DropWaiting();
    // Shut both ways: the service's watch of the connection's hang-up takes it as the host's end
    // and connects anew (a host that still serves starts afresh, as after a restart).
    (void)::shutdown(fd_, SHUT_RDWR);
}

}  // namespace nfx::appcontrol
