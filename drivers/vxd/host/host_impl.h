#pragma once
// The engine host's state, shared by host.cc (Host, the NDIS wrapper's services and the trapped
// protocol) and host_shims.cc (the shims the engine calls). Only those two include it. Everything
// here runs on the host's one thread, as Host does.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drivers/vxd/host/host.h"
#include "drivers/vxd/vxd.h"
#include "drivers/vxd/vxd_ndis.h"
#include "drivers/vxd/vxd_shim.h"

struct VxdMutex {
    bool held = false;
};

struct VxdTimer {
    VxdTimerCallback callback = nullptr;
    void* context = nullptr;
    bool armed = false;
    std::uint64_t due = 0;
    std::uint64_t order = 0;  // arming order breaks ties between equal deadlines
};

struct VxdNdisPool {
    bool packets = true;
    std::uint32_t reserved = 0;
    std::vector<std::unique_ptr<VxdNdisPacket>> packet_store;
    std::vector<std::unique_ptr<VxdNdisBuffer>> buffer_store;
    std::vector<void*> free_list;
};

namespace nfx::vxd {

// The protocol's own packet for one send: descriptor, buffer and the bytes.
// Clears a reused packet descriptor by 16-byte stores. GCC makes a plain clear of this size a
// string instruction whose start-up costs more than the stores (most of a send's own time in the
// host); its loop-pattern pass is kept out of this function.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
inline void
ClearPacket(VxdNdisPacket* packet) {
    using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
    constexpr std::size_t kWhole = sizeof(VxdNdisPacket) / 16 * 16;
    const Bytes16 zero{};
    auto* at = reinterpret_cast<unsigned char*>(packet);
    for (std::size_t i = 0; i < kWhole; i += 16) std::memcpy(at + i, &zero, 16);
    std::memset(at + kWhole, 0, sizeof(VxdNdisPacket) - kWhole);
}

struct StackPacket {
    VxdNdisPacket packet{};
    VxdNdisBuffer buffer{};
    Frame bytes;
};

// A client buffer: a sealed memfd region, so a client that maps it can neither shrink nor grow it
// under the engine (a shrink would fault the host's mapping).
struct SharedRegion {
    int fd = -1;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    ~SharedRegion() {
        if (data != nullptr) munmap(data, size == 0 ? 1 : size);
        if (fd >= 0) close(fd);
    }
    static std::unique_ptr<SharedRegion> Make(std::size_t size) {
        auto region = std::make_unique<SharedRegion>();
        region->fd = memfd_create("nfxdrvs-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (region->fd < 0) return nullptr;
        const std::size_t mapped = size == 0 ? 1 : size;
        if (ftruncate(region->fd, static_cast<off_t>(mapped)) != 0 ||
            fcntl(region->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
            return nullptr;
        }
        void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, region->fd, 0);
        if (p == MAP_FAILED) return nullptr;
        region->data = static_cast<std::uint8_t*>(p);
        region->size = size;
        return region;
    }
};

struct Host::Impl {
    Host* owner = nullptr;
    HostOptions options;
    std::map<std::string, std::uint32_t> settings;
    // heap and failures
    std::uint32_t fail_skip = 0;
    std::uint32_t fail_count = 0;
    std::uint32_t outstanding = 0;
    // timers
    std::uint64_t now_ms = 1000;
    // When the device took in the frame the engine is handed in this entry (CLOCK_REALTIME
    // nanoseconds since 1970); 0 outside such an entry, or when the device gave no time.
    std::int64_t frame_received_ns = 0;
    bool live_clock = false;
    std::uint64_t timer_order = 0;
    std::vector<VxdTimer*> timers;
    // client buffers and events
    std::map<std::uint32_t, std::unique_ptr<SharedRegion>> buffers;
    std::uint32_t next_buffer = 0x1000;
    std::map<std::uint32_t, std::uint32_t> events;
    // the NDIS wrapper
    VxdProc services[0x34] = {};
    VxdProc originals[0x34] = {};  // the wrapper's own entries, which NDIS.SYS exports
    VxdAddExportTableFn add_export_table = nullptr;
    VxdExportEntry exports[8] = {};
    VxdExportTable export_table{};
    // adapters (miniports) and the protocol
    struct Adapter {
        AdapterConfig config;
        std::uint32_t number = 0;
        bool bound = false;
        bool open = false;
        VxdNdisHandle binding = nullptr;
        std::uint32_t selected_medium = 0;
        std::uint8_t protocol_context = 0;  // its address is the protocol's binding context
        std::string name_bytes;
        std::uint32_t miniport_filter = 0;  // the packet filter last set on the miniport
    };
    std::deque<Adapter> adapters;
    VxdProtocolCharacteristics registered{};  // what the wrapper holds after registration
    VxdNdisHandle protocol_handle = nullptr;
    std::string protocol_name = "MSTCP";
    std::vector<std::unique_ptr<StackPacket>> in_flight;
    // Packets whose sends completed, kept for the next sends with their buffers' room: a frame's
    // way through the host allocates nothing once the first frames have passed.
    std::vector<std::unique_ptr<StackPacket>> spare_packets;
    // Room for the frames that the host assembles (a send of several buffers, a receive, a copy
    // of the wire's frame). A call takes the vector out and puts it back when done, so a nested
    // call finds it empty and gets room of its own.
    Frame send_room;
    Frame receive_room;
    Frame wire_room;
    // sends the miniports report pending
    bool sends_pending = false;
    std::vector<std::pair<std::uint32_t, VxdNdisPacket*>> pending_sends;  // adapter, packet
    // transfers the miniports report pending: adapter, packet, bytes copied
    bool transfers_pending = false;
    struct PendingTransfer {
        std::uint32_t adapter;
        VxdNdisPacket* packet;
        std::uint32_t bytes;
    };
    std::vector<PendingTransfer> pending_transfers;
    // receive state of the protocol
    const Frame* indicating = nullptr;
    std::uint32_t indicating_header = 14;

    bool ShouldFail() {
        if (fail_count == 0) return false;
        if (fail_skip > 0) {
            --fail_skip;
            return false;
        }
        --fail_count;
        return true;
    }

    // A packet for one send, zeroed, with the frame's bytes: copied, or taken from `taken`
    // (which gets the packet's old room).
    std::unique_ptr<StackPacket> TakePacket(std::span<const std::uint8_t> frame,
                                            Frame* taken = nullptr) {
        std::unique_ptr<StackPacket> sp;
        if (spare_packets.empty()) {
            sp = std::make_unique<StackPacket>();
        } else {
            sp = std::move(spare_packets.back());
            spare_packets.pop_back();
            ClearPacket(&sp->packet);
        }
        if (taken != nullptr) {
            std::swap(sp->bytes, *taken);
        } else {
            sp->bytes.assign(frame.begin(), frame.end());
        }
        sp->buffer = {nullptr, sp->bytes.data(), static_cast<std::uint32_t>(sp->bytes.size()),
                      nullptr};
        sp->packet.head = sp->packet.tail = &sp->buffer;
        return sp;
    }
    // Moves the in-flight packet to the spares (its send completed).
    void Complete(const VxdNdisPacket* packet) {
        for (auto it = in_flight.begin(); it != in_flight.end(); ++it) {
            if (&(*it)->packet != packet) continue;
            spare_packets.push_back(std::move(*it));
            in_flight.erase(it);
            return;
        }
    }

    Adapter* FindAdapter(const void* binding) {
        for (auto& a : adapters) {
            if (&a == binding) return &a;
        }
        return nullptr;
    }
    Adapter* FindByContext(const void* ctx) {
        for (auto& a : adapters) {
            if (&a.protocol_context == ctx) return &a;
        }
        return nullptr;
    }
    Adapter* FindByNumber(std::uint32_t number) {
        for (auto& a : adapters) {
            if (a.number == number) return &a;
        }
        return nullptr;
    }

    void Deliver(Side side, std::uint32_t adapter, std::span<const std::uint8_t> frame) {
        if (options.keep_frames) {
            owner->delivered_.push_back({side, adapter, Frame(frame.begin(), frame.end())});
        }
        if (owner->on_frame) owner->on_frame(side, adapter, frame);
    }

    // Delivers a packet's bytes: a single buffer as it is, several joined in `room`.
    void DeliverPacket(Side side, std::uint32_t adapter, const VxdNdisPacket& packet, Frame& room) {
        if (packet.head != nullptr && packet.head->next == nullptr) {
            Deliver(side, adapter, {packet.head->data, packet.head->length});
            return;
        }
        Frame bytes = std::exchange(room, {});
        bytes.clear();
        for (VxdNdisBuffer* b = packet.head; b != nullptr; b = b->next) {
            bytes.insert(bytes.end(), b->data, b->data + b->length);
        }
        Deliver(side, adapter, bytes);
        room = std::move(bytes);
    }

    void Bind(Adapter& a);
    void Query(Adapter& a, std::uint32_t oid);
};

// The running host's state; aborts for an engine call outside a Host.
Host::Impl& Impl();

}  // namespace nfx::vxd
