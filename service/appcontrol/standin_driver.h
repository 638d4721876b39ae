#pragma once
// A stand-in for the TDI filter driver's event queue, speaking the driver's messages through the
// device channel (driver_channel.h) until the driver host serves the real one. Programs' socket
// operations are reported to it by Report (from a test, a benchmark or a feeder); a held
// operation waits in the reporting thread for the service's verdict, as the driver holds the
// caller's thread.
//
// What it keeps of the driver: a ring of 1024 EventRecords; the event mask, the options word and
// the two verdict time-outs (whole seconds, pre-operation 5..120 s); the named notification event
// (auto-reset), set after every queued event; for every held event an allow and a block event
// and a slot that a verdict must name with its sequence number; the tag check of every message.
// It keeps no application list (it reports every process). The held events are unnamed: the
// service never opens them, it names them by slot, sequence and object in MSG_SET_EVENT, and a
// named object would cost a backing file per held connection that the driver's kernel events
// do not.
//
// Threads: Control runs under the channel's device lock; Report may be called from any number of
// threads at once. One internal lock guards the ring and the held slots; no wait happens under it.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include "platform/base/status.h"
#include "platform/kobj/objects.h"
#include "protocol/appcontrol/app_messages.h"
#include "service/appcontrol/driver_channel.h"

namespace nfx::appcontrol {

class StandInTdiDriver final : public TdiDevice,
                               public std::enable_shared_from_this<StandInTdiDriver> {
public:
    // Creates the notification event (it must not exist yet: 183 when another driver holds it)
    // and registers the endpoint under kTdiDevicePath. 0, or the event's status.
    [[nodiscard]] static platform::Status Load(std::shared_ptr<StandInTdiDriver>& out);
    ~StandInTdiDriver() override;
    // Removes the endpoint, closes the notification event and releases every held event as
    // allowed (the driver unloading). A channel that holds the device keeps talking to a queue
    // that has no service connected.
    void Unload();

    [[nodiscard]] bool Control(std::uint32_t code, std::span<std::uint8_t> in_out) override;

    // Reports one operation. Events that are not held are queued and answered true at once.
    // A held event (every kind but closing, resync and process events, while a service is
    // connected) waits for SYNC (true), BLOCK (false) or its time-out (false when the options
    // deny on time-out, else true). Returns the verdict; an event dropped by a full ring, or one
    // outside the event mask, is allowed.
    bool Report(EventRecord record);

    [[nodiscard]] bool connected() const;
    [[nodiscard]] std::uint32_t options() const;
    [[nodiscard]] std::uint32_t event_mask() const;
    [[nodiscard]] std::uint32_t pre_timeout_seconds() const;
    [[nodiscard]] std::size_t queued() const;
    // Held events still waiting for a verdict.
    [[nodiscard]] std::size_t held() const;

private:
    StandInTdiDriver() = default;
    struct HeldSlot {
        std::uint32_t sequence = 0;
        std::uint32_t allow_handle = 0, allow_object = 0, block_handle = 0, block_object = 0;
        std::shared_ptr<kobj::Event> allow, block;
    };
    void Handle(DriverMessage& message);
    void ReleaseQueued();  // every queued event allowed and removed (lock held)
    [[nodiscard]] static bool IsHeldKind(std::uint32_t flags);

    mutable std::mutex lock_;  // guards everything below
    std::deque<EventRecord> ring_;
    HeldSlot slots_[NFX_TDI_RING_SLOTS];
    std::uint32_t write_index_ = 0;
    std::uint32_t next_sequence_ = 1;
    std::uint32_t next_handle_ = 4;
    std::uint32_t mask_ = 0;
    std::uint32_t options_ = 0;
    std::uint32_t pre_timeout_s_ = 60;
    std::uint32_t post_timeout_s_ = 60;
    bool enabled_ = false;
    bool connected_ = false;
    kobj::Event notification_;
};

}  // namespace nfx::appcontrol
