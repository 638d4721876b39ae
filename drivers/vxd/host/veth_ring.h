#pragma once
// A veth pair inside a network namespace: the namespace's kernel uses the pair's end `name` as its
// interface, and this process sits on the other end (`name` with "e" added) with an AF_PACKET
// socket. Each wake-up reads every waiting frame with recvmmsg(2), up to 64 per call, fewer when
// they are long (a frame is ours as soon as the kernel queued it: no block to fill or time out, so
// no added latency);
// frames written are queued and sent together with one sendmmsg(2). The kernel's offloads stay on:
// each frame comes and goes with its offload header (PACKET_VNET_HDR), so a TCP stream crosses as
// segment trains, and checksums may be left for the device to finish. Each frame read carries the
// time the kernel received it (SO_TIMESTAMPNS_NEW), so a frame's time does not depend on when
// this process came to read it. Both ends of the pair offer IPv4 trains of up to kTrainIpv4 bytes
// where the kernel lets a device say so (Linux 6.3 on; older kernels keep 64 KiB, as IPv6 does
// everywhere): each train costs the namespace's kernel, this port and the receiving kernel about
// the same whatever its length, so longer trains carry a stream with fewer of those costs. The
// pair goes with the port.
//
// Threads: every public member is called on the dispatcher thread. Each port has a sender thread
// of its own that sends queued batches of frames with sendmmsg, so that the receiving kernel's
// work (which runs inside the send) goes on beside the engine's thread and the other port's
// sends. Batches go to the sender through a ring of kBatches: the dispatcher thread fills one
// while the sender sends those handed before, in order, so frames leave in the order they were
// written; the dispatcher waits only when every other batch is still the sender's. On light
// traffic a batch of a few short frames is sent on the dispatcher thread itself when the sender
// sleeps (no thread wake-up). Under steady traffic every batch goes to the sender, short ones too:
// a send runs the receiving kernel's work for its frames, and for a stream's acknowledgements
// that is the far end's TCP work (freeing what was acknowledged, sending the next trains), which
// would otherwise take the thread that inspects the stream's data. Waking a
// sleeping thread costs more than a send on a virtual machine, so a thread with nothing to take
// (the sender no batch, the dispatcher no free one) first watches the counters for up to kSpin, and
// only then sleeps on changed_; a sleeping dispatcher is woken once half the batches are free.
// mutex_ guards the sleeps: stop_ and the sleeping flags are set under it, and a thread that moves
// a counter takes it to wake a sleeper.
//
// A long frame sent on whole as it was read from a port of this kind (a segment train the engine
// passed unchanged) is not copied: its read buffer goes into the batch, and the reading port gets
// a spare buffer of ours in its place. Buffers of sent batches come back to the spares when the
// dispatcher thread fills the batch again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/vxd/host/frame_port.h"

namespace nfx::vxd {

class VethRingPort : public FramePort {
public:
    // Creates the pair in the namespace, brings the process's end up (no addresses, no ARP, no
    // IPv6) and opens its packet socket; the namespace's end stays down for its owner to configure.
    // nullptr with a message in *error when any step fails (root is needed); nothing is left.
    static std::unique_ptr<VethRingPort> Open(const std::string& netns, const std::string& name,
                                              std::string* error);
    ~VethRingPort() override;  // closes, deletes the pair
    VethRingPort(const VethRingPort&) = delete;
    VethRingPort& operator=(const VethRingPort&) = delete;

    int fd() const override { return fd_; }
    // Hands out waiting frames, each with the kernel's receive time (0 should the kernel give
    // none), until `limit` frames are reached or none is left. Frames longer than the buffer (cut
    // by the kernel) are skipped.
    std::size_t ReadBurst(std::size_t limit, const OnFrame& on_frame) override;
    // Queues the frame; a full queue is sent first. False (and counted) for a finished frame over
    // 1,514 bytes or an offloaded one over kMaxTrain.
    bool Write(std::span<const std::uint8_t> frame) override;
    bool WriteOffloaded(std::span<const std::uint8_t> frame, const FrameOffload& offload) override;
    // Takes the frame's read buffer when `reader` is a port of this kind handing out exactly this
    // frame, and the frame is at least kLendFrom bytes; copies it otherwise.
    bool WriteOffloadedFrom(FramePort& reader, std::span<const std::uint8_t> frame,
                            const FrameOffload& offload) override;
    // Hands the queue to the sender thread (after the batch it is sending, if any), or sends a
    // short queue at once when the sender is idle. Frames the device refuses are counted as
    // dropped.
    void Flush() override;
    std::uint64_t write_drops() const override { return write_drops_.load(); }
    // Frames sent from the buffer they were read into; the longest frame read so far; batches
    // sent on the dispatcher thread itself.
    std::uint64_t taken() const { return taken_; }
    std::size_t longest_read() const { return longest_read_; }
    std::uint64_t sent_at_once() const { return sent_at_once_; }

    static constexpr std::size_t kQueue = 64;  // frames a batch or a read holds at most
    static constexpr std::size_t kMaxFrame = 1514;
    // Batches of at most this many bytes skip a sleeping sender thread when the port's traffic is
    // light: its last batch was flushed at least kSteady before, and so was its last read of more
    // than kSendAtOnce bytes (a stream's data comes in on the port its acknowledgements leave by,
    // and a round that reads a queue of segment trains takes longer than kSteady: without the
    // reads its acknowledgements would look light).
    static constexpr std::size_t kSendAtOnce = 4 * kMaxFrame;
    static constexpr std::chrono::microseconds kSteady{1000};
    // Whether Flush sends a batch of `bytes` on the calling thread: a short batch, a sender with
    // nothing left to send and asleep, and light traffic (`since_last` since the later of the
    // port's previous flush of frames and its previous long read; steady_clock's epoch, or more,
    // before the first).
    static bool SendsAtOnce(std::size_t bytes, bool sender_idle,
                            std::chrono::steady_clock::duration since_last);
    // The IPv4 segment trains the pair offers, and the longest frame read or sent: such a train
    // with its Ethernet and VLAN headers.
    static constexpr std::size_t kTrainIpv4 = 128 * 1024;
    static constexpr std::size_t kMaxTrain = kTrainIpv4 + 18;
    // A read asks for as many frames as kReadBytes holds at the mean length of the last read's
    // (one at least, kQueue at most): a queue of segment trains is read a few at a time, each
    // handed on while its bytes are still in the processor's cache, where kQueue trains read in
    // one call fill several times the cache before the first is looked at; short frames still
    // come kQueue to a call.
    static constexpr std::size_t kReadBytes = 4 * (kMaxTrain + sizeof(FrameOffload));
    // The frames to ask for after a read that returned `frames` frames of `bytes` in all (kQueue
    // after none).
    static std::size_t ReadCount(std::size_t frames, std::size_t bytes);
    // Frames this long or longer are sent from their read buffer; shorter ones are copied. A batch
    // holds at most kBatchBytes / kLendFrom + 1 read buffers.
    static constexpr std::size_t kLendFrom = 16 * 1024;
    static constexpr std::size_t kBatches = 4;
    // A batch is handed over once it holds this many bytes.
    static constexpr std::size_t kBatchBytes = 256 * 1024;
    // How long a thread watches for the other before it sleeps.
    static constexpr std::chrono::microseconds kSpin{50};

private:
    VethRingPort() = default;

    std::string netns_;
    std::string peer_;
    int fd_ = -1;
    std::atomic<std::uint64_t> write_drops_{0};
    // Room for one frame as read: kMaxTrain bytes.
    using Buffer = std::unique_ptr<std::uint8_t[]>;
    // Frames queued for one sendmmsg: their offload headers, and their bytes, copied one after
    // another into `bytes` or in read buffers taken whole.
    struct Batch {
        struct Place {
            const std::uint8_t* taken;  // the frame's read buffer; nullptr: in `bytes`
            std::size_t start;          // in `bytes`
            std::size_t length;
        };
        std::vector<FrameOffload> offloads;  // kQueue entries
        std::vector<Place> places;           // kQueue entries
        std::vector<std::uint8_t> bytes;     // room for kBatchBytes and a train
        std::vector<Buffer> taken;           // the read buffers the frames are in
        std::size_t count = 0;
        std::size_t size = 0;  // the frames' bytes, copied and taken
    };
    // The batch the dispatcher thread fills, a full one handed over first, with its taken buffers
    // back among the spares when it was sent.
    Batch& Filling(std::size_t frame_size);
    // Gives `replacement` to the read slot that holds `frame` when ReadBurst is handing out exactly
    // that frame, and the slot's buffer to `replacement`; false, nothing changed, otherwise.
    bool Exchange(std::span<const std::uint8_t> frame, Buffer& replacement);
    void Send(Batch& batch);  // one sendmmsg per call until all are sent or dropped
    void SendLoop();
    // Watches `ready` for up to kSpin, then sleeps on changed_ until it holds or stop_ is set.
    template <typename Ready>
    void Await(const Ready& ready, std::atomic<bool>& sleeps);
    void Wake(const std::atomic<bool>& sleeps);

    Batch batches_[kBatches];
    // Batches handed to the sender so far, and sent so far. The sender owns batches
    // [sent_, handed_) (each number mod kBatches); the dispatcher thread fills batch handed_.
    // Sequentially consistent with the sleeping flags: a thread moves a counter then reads the
    // other's flag, a sleeper sets its flag then reads the counters, so one of them sees the other.
    std::atomic<std::uint64_t> handed_{0};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<bool> sender_sleeps_{false};
    std::atomic<bool> dispatcher_sleeps_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::thread sender_;
    std::vector<FrameOffload> received_offloads_;
    std::vector<Buffer> received_;     // kQueue read slots
    std::size_t read_count_ = kQueue;  // frames the next read asks for
    // The slot whose frame ReadBurst is handing out; kQueue when none.
    std::size_t handing_out_ = kQueue;
    std::vector<Buffer> spares_;  // for the read slots of the ports whose frames are taken
    std::uint64_t taken_ = 0;
    std::size_t longest_read_ = 0;
    std::chrono::steady_clock::time_point last_flush_{};  // of a batch with frames
    // Of a recvmmsg that returned more than kSendAtOnce bytes.
    std::chrono::steady_clock::time_point last_long_read_{};
    std::uint64_t sent_at_once_ = 0;
};

}  // namespace nfx::vxd
