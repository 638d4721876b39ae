#pragma once
// The service's end of the driver host's control connection (host_tdi_device.h) in its link form
// (NfxTdiLinkRequest and NfxTdiLinkRecord, protocol/appcontrol/app_messages.h): one
// device-control exchange at a time, with the host pushing the driver queue's events ahead of
// their fetch.
//
// Pushing: the first fetch (MSG_GET_NEXT_EVENT) asks the host to push. From then on, after each
// request it serves (and as they are queued while its thread is still awake after one), the host
// fetches the events queued with that same message, as this service (the driver's owner and tag
// checks apply as to the service's own fetch), and sends them along;
// a later fetch is answered from the events that arrived, without a round trip. When none has
// arrived the fetch goes to the host, whose reply comes after every event it pushed before serving
// it, so events are taken in the queue's order whichever way they came. A pushed event is handed
// out without the count of events queued behind it (its mask as the fetch sent it): that count is
// as old as the host's fetch, and an event queued since may still be on its way while the
// notification that announced it was already taken, so a batch ends only on a fetch the host
// answered.
//
// Bounds: the host pushes at most NFX_TDI_PUSH_WINDOW events not yet taken (each request returns
// the count taken since the last one), so at most that many wait here, however fast programs
// make events; the rest wait in the driver's queue under its own bounds. A host that pushes more,
// sends a record of another size or kind, or does not reply within the socket's receive
// time-out is taken as broken: that exchange and every later one fail, and the connection is
// shut both ways, so that the service's watch of its hang-up (host_tdi_device.h) takes it as the
// host's end and connects anew.
//
// Loss: an event pushed here is off the driver's queue.
// - When the host ends (or breaks), what was pushed and not taken is dropped and every exchange
//   fails: the ended host let their held calls go, and a new host numbers its events anew, so
//   none of them could be answered. Pushes that came before the host's end are not handed out
//   after it was seen.
// - When the service ends, its pushed events go with it. A new service opens the queue anew,
//   which lets every held call go as allowed (taken off the queue or not) and drains what is
//   still queued: it would not have got those events had they stayed queued either.
// - Opening or closing the queue (MSG_INIT_EVENT_QUEUE, MSG_DEINIT_EVENT_QUEUE) drops the events
//   pushed before the host served it, as the driver drains its queue there.
//
// Verdicts (MSG_SET_EVENT) are sent without waiting for the reply: the driver's answer to one is
// the message as sent, and its status is always a success, so the exchange succeeds once the
// request is sent whole.
//
// Threads: not thread-safe; one caller at a time (HostTdiDevice calls it under the channel's
// device lock). The descriptor stays the caller's and must outlive the link.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "protocol/appcontrol/app_messages.h"

namespace nfx::appcontrol {

class ControlLink {
public:
    explicit ControlLink(int fd) : fd_(fd) {}

    // One exchange: true when answered with a successful status (in_out then holds the driver's
    // answer); false when in_out is longer than a message, the host is gone or broken, or the
    // driver failed the request (in_out untouched).
    [[nodiscard]] bool Exchange(std::uint32_t code, std::span<std::uint8_t> in_out);

    // Pushed events waiting to be taken.
    [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }
    // True once the host was asked to push (and replied).
    [[nodiscard]] bool pushing() const { return pushing_; }
    // True once the host was seen gone or broken.
    [[nodiscard]] bool failed() const { return failed_; }

private:
    using Message = std::array<std::uint8_t, sizeof(DriverMessage)>;
    struct Waiting {
        Message message;
        bool pushed;  // taking it returns a push to the host's window
    };
    // Reads every record already there without waiting: false when the host is gone or broke
    // the link. A reply is not expected here.
    bool TakeArrived();
    // Keeps a pushed record: false when it breaks the window.
    bool KeepPushed(const NfxTdiLinkRecord& record);
    // Sends one request; false when not sent whole.
    bool Send(std::uint32_t code, std::span<const std::uint8_t> in, std::uint32_t flags);
    // Waits for the reply of the request just sent, keeping the pushes before it.
    bool AwaitReply(NfxTdiLinkRecord& reply);
    void Fail();
    void DropWaiting();

    int fd_;
    bool pushing_ = false;
    bool failed_ = false;
    std::uint32_t taken_ = 0;  // pushed events taken or dropped since the last request
    std::deque<Waiting> waiting_;
    std::chrono::steady_clock::time_point last_record_;  // of the last record read
};

}  // namespace nfx::appcontrol
