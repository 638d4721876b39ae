#pragma once
// The user-mode host of the packet filter engine. It implements the engine's shims (heap, mutexes,
// timers, time, registry settings, client buffers, the NDIS wrapper with one miniport per adapter
// on the wire side and the trapped protocol on the stack side) and runs the engine one call at a
// time. One Host exists per process at a time (the engine keeps global state). Every member is
// called on the thread that owns the Host (the dispatcher thread when live).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nfx::vxd {

using Frame = std::vector<std::uint8_t>;

struct AdapterConfig {
    std::string name = "0000";  // configuration name; its first four digits number the adapter
    std::uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::uint32_t link_speed = 1'000'000;   // in units of 100 bit/s (100 Mbit/s)
    std::uint32_t lookahead = 0xFFFFFFFFu;  // bytes indicated before a TransferData is needed
    std::uint32_t medium = 0;  // VXD_MEDIUM_802_3, _802_5 (Token Ring) or _FDDI (vxd_ndis.h)
};

struct HostOptions {
    // The engine's settings come from a table (tests, replay) or from the machine registry.
    // Table: values under the engine's key (name -> DWORD) and the ICS "Enabled" string.
    std::map<std::string, std::uint32_t> settings;
    std::string ics_enabled;
    std::uint32_t vmm_version = 0x040A;  // Windows 98
    bool use_registry = false;  // read and write HKEY_LOCAL_MACHINE through platform/registry
    bool keep_frames = true;    // keep delivered frames in delivered() (benchmarks turn it off)
    bool ndis4 = false;         // the protocol registers NDIS 4 characteristics; the miniport
                                // indicates whole packets instead of look-ahead data
};

// Which side a frame reached: the protocol stack above the engine, or the wire below it.
enum class Side { kStack, kWire };

class Host {
public:
    explicit Host(HostOptions options = {});
    ~Host();  // ends the engine (SYSTEM_EXIT) when it was started
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Adds an adapter; adapters added before Start are bound by Start, later ones at once.
    // Returns the number that addresses it in FromStack and FromWire: the value of its name's
    // first four digits (names of other forms get a number of their own, above 9999).
    std::uint32_t AddAdapter(const AdapterConfig& config);
    // DEVICE_INIT, the NDIS export table, the trapped protocol's registration, INIT_COMPLETE and
    // the bindings. False when the engine refused to load.
    [[nodiscard]] bool Start();
    bool started() const { return started_; }

    // Frames longer than this (an Ethernet header and a 1,500-byte payload) are dropped and
    // counted by FromStack and FromWire: the engine inspects frames in 1,518-byte copies, so a
    // longer one would pass outbound uninspected and be cut inbound.
    static constexpr std::size_t kMaxFrame = 1514;
    std::uint64_t oversize_dropped() const { return oversize_dropped_; }

    // The stack sends a frame through the adapter (the engine's send path). received_ns: when the
    // frame's device took it in (CLOCK_REALTIME nanoseconds since 1970), which the engine's
    // recording stamps the frame with (VxdVtd_FrameAgeUs); 0 when the device gives no time, and the
    // engine stamps it with its clock's now. The engine's timers and pacing keep the host's clock.
    void FromStack(std::uint32_t adapter, std::span<const std::uint8_t> frame,
                   std::int64_t received_ns = 0);
    // Sends several frames in one NdisSendPackets call.
    void FromStackPackets(std::uint32_t adapter, const std::vector<Frame>& frames);
    // The wire delivers a frame to the adapter (the engine's receive path); received_ns as above.
    void FromWire(std::uint32_t adapter, std::span<const std::uint8_t> frame,
                  std::int64_t received_ns = 0);
    // The same without a copy of the frame: its bytes are taken, and `frame` gets other room back
    // (contents unspecified).
    void FromStackTaking(std::uint32_t adapter, Frame& frame, std::int64_t received_ns = 0);
    void FromWireTaking(std::uint32_t adapter, Frame& frame, std::int64_t received_ns = 0);

    // The stack sets the adapter's packet filter (0x20: promiscuous) with an NDIS set request.
    void SetPacketFilter(std::uint32_t adapter, std::uint32_t filter);
    // The packet filter the adapter's miniport was last set to (0 before any set).
    std::uint32_t MiniportPacketFilter(std::uint32_t adapter) const;

    // The miniports complete every send at once (the default), or, with pending on, report it
    // pending until CompletePendingSends (the frame reaches the wire when it is sent).
    void SetSendsPending(bool pending);
    void CompletePendingSends();

    // The miniports' TransferData completes at once (the default), or, with pending on, copies the
    // bytes but reports pending until CompletePendingTransfers.
    void SetTransfersPending(bool pending);
    void CompletePendingTransfers();

    // Frames that reached each side, in order, with their adapter.
    std::function<void(Side, std::uint32_t adapter, std::span<const std::uint8_t>)> on_frame;
    struct Delivered {
        Side side;
        std::uint32_t adapter;
        Frame frame;
    };
    std::vector<Delivered>& delivered() { return delivered_; }
    std::vector<Frame> Take(Side side);  // removes and returns the frames of one side

    // Time: moves the engine's clock and fires due timers in order (manual mode).
    void Advance(std::uint64_t milliseconds);
    // Milliseconds until the next armed timer (UINT64_MAX when none); live hosts sleep that long.
    std::uint64_t NextTimerDelay() const;
    // The host's clock in milliseconds: the time the engine's timers are due by.
    std::uint64_t Now() const;
    // Fires timers due at the host's current time.
    void RunDueTimers();
    // Live mode: the host clock follows the monotonic clock instead of Advance. A live host also
    // holds each frame from the stack or the wire, before the engine takes it, while a capture
    // ring the engine recorded the adapter's frames into lately has no room for the frame's
    // captures: its reader (another thread or process) empties it meanwhile, so a recording slows
    // the traffic but loses nothing to a burst. A hold lasts at most kCaptureHoldLimit; a ring
    // whose reader did not move in that time is not waited for again until it moves (a reader that
    // stopped reading costs one hold, and its ring counts what the engine could not write).
    void SetLiveClock(bool live);
    static constexpr std::chrono::milliseconds kCaptureHoldLimit{200};
    // Frames held for a capture ring's room, and holds that reached the limit.
    std::uint64_t capture_holds() const { return capture_holds_; }
    std::uint64_t capture_holds_expired() const { return capture_holds_expired_; }

    // Client buffers (rings, connection buffers) addressed by a 32-bit id: sealed memfd regions
    // (fixed size), zeroed. Create throws std::bad_alloc when no region can be made.
    std::uint32_t CreateClientBuffer(std::size_t size);
    std::span<std::uint8_t> ClientBuffer(std::uint32_t id);
    // The region's memfd (owned by the host; -1 for an unknown id), for handing it to a client.
    int ClientBufferFd(std::uint32_t id) const;
    void FreeClientBuffer(std::uint32_t id);
    // Called on the engine's thread when the engine sets a client event, and when a client's
    // event handle is closed; thread_valid answers the engine's thread-handle checks (every
    // handle is valid when unset).
    std::function<void(std::uint32_t event)> on_event;
    std::function<void(std::uint32_t event)> on_close_event;
    std::function<bool(std::uint32_t thread)> thread_valid;
    // Counts of events the engine signalled.
    std::uint32_t EventCount(std::uint32_t event) const;

    // Memory failures: the next `count` heap and NDIS allocations after `skip` succeed ones fail.
    void FailAllocations(std::uint32_t skip, std::uint32_t count);
    std::uint32_t OutstandingAllocations() const;

    // Registry values written back by the engine (table mode).
    std::map<std::string, std::uint32_t>& settings();

    struct Impl;

private:
    // FromStack and FromWire: the frame copied, or its bytes taken from `taken`.
    void Send(std::uint32_t adapter, std::span<const std::uint8_t> frame, Frame* taken,
              std::int64_t received_ns);
    void Receive(std::uint32_t adapter, std::span<const std::uint8_t> frame, Frame* taken,
                 std::int64_t received_ns);

    // Live mode: waits until the adapter's capture rings have room for a frame's captures.
    void AwaitCaptureRoom(std::uint32_t adapter);

    std::unique_ptr<Impl> impl_;
    bool started_ = false;
    std::uint64_t oversize_dropped_ = 0;
    std::uint64_t capture_holds_ = 0;
    std::uint64_t capture_holds_expired_ = 0;
    // Rings whose hold expired, with the read index their reader left them at.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stalled_rings_;
    std::vector<Delivered> delivered_;
};

}  // namespace nfx::vxd
