#pragma once
// Frames as a Linux kernel hands them to a device that does work for it: a transport checksum left
// for the device to finish, or a segment train (one frame carrying the payload of many TCP segments
// or UDP datagrams, to be cut by the device). The engine inspects wire frames only; these turn such
// a frame into the wire frames it stands for, and the relay carries frames between the daemon's two
// ports so that a train the engine passes whole crosses as one frame.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "drivers/vxd/host/dispatcher.h"
#include "drivers/vxd/host/frame_port.h"
#include "drivers/vxd/host/host.h"

namespace nfx::vxd {

// Finishes the transport checksum a frame's offload header leaves to the device (as the kernel
// does in software: a result of 0 is written as 0xFFFF). True when the frame is finished (also when
// nothing was left), false when the header's checksum place does not fit the frame.
bool FinishChecksum(std::span<std::uint8_t> frame, const FrameOffload& offload);

// Cuts a segment train (TCP over IPv4 or IPv6, or UDP; Ethernet with at most one VLAN tag) into
// finished wire frames, as the kernel's software segmentation does: IPv4 identifiers counting up
// from the train's, TCP sequence numbers advancing by the segment size, FIN and PSH on the last
// segment only, CWR on the first only, lengths and checksums rewritten. `out` holds them after
// the call. False, with `out` empty, when the frame is no train of those kinds or its headers do
// not fit it; every length is checked against the frame.
bool CutTrain(std::span<const std::uint8_t> frame, const FrameOffload& offload,
              std::vector<Frame>& out);

// A segment train parsed once (the checks and the header sums CutTrain takes), and its wire
// frames cut one at a time.
class TrainCutter {
public:
    // False when `frame` is no train CutTrain cuts or its headers do not fit it. The frame's bytes
    // must stay as they are while Cut is called.
    bool Parse(std::span<const std::uint8_t> frame, const FrameOffload& offload);
    std::size_t count() const { return segments_; }   // wire frames
    std::size_t headers() const { return headers_; }  // each wire frame's header length
    // Wire frame i (below count()) into `out`, as CutTrain makes it.
    void Cut(std::size_t i, Frame& out) const;

private:
    std::span<const std::uint8_t> frame_;
    std::size_t l3_ = 0, l4_ = 0, headers_ = 0, step_ = 0, payload_ = 0, segments_ = 0;
    bool v4_ = false, tcp_ = false;
    std::uint8_t protocol_ = 0;
    std::uint16_t id_ = 0;
    std::uint32_t seq_ = 0;
    std::uint64_t addresses_ = 0, ip_fixed_ = 0, transport_fixed_ = 0;
};

// A frame read from a port, made ready for the engine: its checksum finished when the kernel left
// it to the device; when it is a segment train, parsed for the relay to cut its wire frames one at
// a time. The finished frame's room is kept from one frame to the next, so preparing allocates
// nothing once it has seen the longest frame.
//
// Why the cut frames' checksums are written although the train leaves with its checksum still
// open: the receiving kernel takes such a frame as verified, so the engine must judge it as good,
// which the written checksum gives it (an open one would count as bad, and the engine passes a
// segment with a bad checksum without content inspection: the receiver would take bytes the
// filter never read). Telling the engine "good" without the value would judge the same, but the
// engine also adjusts checksums in place (pacing's window, the type of service), records frames
// and holds them, and each of those frames leaves as it is, so the field must hold the real sum
// when the engine sees it. The sum costs no pass of its own: it is taken while the cut copies the
// payload. Frames that arrive finished (no open checksum) are judged as they are, a bad checksum
// included.
struct ReadyFrame {
    enum class State { kPlain, kFinished, kTrain, kUnfinished };
    // Set before Prepare: the frame as read (for a train, the train itself) and its header.
    std::span<const std::uint8_t> bytes;
    FrameOffload offload;
    // Set by Prepare.
    State state = State::kPlain;  // kUnfinished: the offload work could not be done (dropped)
    Frame finished;               // kFinished: the frame with its checksum written
    TrainCutter train;            // kTrain: its wire frames
    void Prepare();
};

// Carries frames between the daemon's two ports through the engine, on one adapter. A frame with
// a checksum left to the device reaches the engine finished, and leaves finished; a segment train
// reaches it cut into wire frames, and when the engine passes every one of them unchanged and in
// order during the train's call, the train itself is sent on with its offload header (the
// receiving kernel takes it as one frame). Otherwise, and for every frame the engine makes, holds
// or edits, what the engine passes is sent as it is. Installs itself as the host's on_frame for
// its adapter's frames, handing other adapters' frames to the on_frame it found (a daemon has one
// relay per adapter). Everything runs on the dispatcher thread, which owns the host and both
// ports.
//
// The engine takes a cut frame's bytes without a copy; what it passes is compared with the frame's
// headers, kept apart, and its payload in the train.
class OffloadRelay {
public:
    OffloadRelay(Host& host, std::uint32_t adapter, FramePort& stack, FramePort& wire);
    OffloadRelay(const OffloadRelay&) = delete;
    OffloadRelay& operator=(const OffloadRelay&) = delete;

    // Registers both ports with the dispatcher (before its Start): each port's waiting frames come
    // here, at most kBurst per wake-up so that one side cannot starve the other or the timers, and
    // both ports send what a round queued after it. The relay and its ports outlive the
    // dispatcher's thread.
    void Attach(Dispatcher& dispatcher);
    static constexpr std::size_t kBurst = 256;

    // A frame from the stack side's kernel (the engine's send path) or from the wire side's, with
    // the time that kernel received it (0: none); every wire frame of a train has the train's.
    void FromStack(std::span<const std::uint8_t> frame, const FrameOffload& offload,
                   ReceivedAt received_at = 0);
    void FromWire(std::span<const std::uint8_t> frame, const FrameOffload& offload,
                  ReceivedAt received_at = 0);

    // Frames dropped because their offload work could not be done (a checksum place or train
    // headers that do not fit the frame, or a train of another kind).
    std::uint64_t unfinished() const { return unfinished_; }
    // Trains sent on whole.
    std::uint64_t trains_whole() const { return trains_whole_; }

private:
    void Relay(Side from, ReadyFrame& frame, ReceivedAt received_at);
    void Pass(Side to, std::span<const std::uint8_t> frame);
    void Diverge();
    // The headers the train's wire frame i was cut with, and its payload in the train.
    std::span<const std::uint8_t> Head(std::size_t i) const;
    std::span<const std::uint8_t> Payload(std::size_t i) const;
    // Whether `frame` is the train's wire frame i as cut; that frame, put together again.
    bool IsCutFrame(std::span<const std::uint8_t> frame, std::size_t i) const;
    std::span<const std::uint8_t> CutFrame(std::size_t i);
    // Sends the train's first `count` wire frames one by one.
    void WriteCutFrames(FramePort& to, std::size_t count);

    Host& host_;
    std::uint32_t adapter_;
    FramePort& stack_;
    FramePort& wire_;
    // The train in the engine: its wire frames, how many came out unchanged so far, and whether
    // something else came out (then everything goes on frame by frame).
    bool in_train_ = false;
    Side train_to_ = Side::kWire;
    const ReadyFrame* cut_ = nullptr;
    std::size_t passed_ = 0;
    bool diverged_ = false;
    std::vector<std::uint8_t> heads_;  // the headers of the train's wire frames, one after another
    Frame joined_;                     // CutFrame's
    Frame wire_frame_;                 // the train's wire frame the engine takes next
    ReadyFrame scratch_;               // frames handed in as read
    std::uint64_t unfinished_ = 0;
    std::uint64_t trains_whole_ = 0;
};

}  // namespace nfx::vxd
