#include "drivers/vxd/host/host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "drivers/vxd/host/host_impl.h"
#include "drivers/vxd/vxd.h"
#include "drivers/vxd/vxd_ndis.h"
#include "drivers/vxd/vxd_shim.h"
#include "platform/base/civil_date.h"
#include "platform/base/clock.h"
#include "platform/registry/registry.h"

namespace nfx::vxd {
namespace {

constexpr std::uint32_t kMediumIndex = 0;

// Bytes of a frame the miniport indicates as its header: Token Ring's access control, frame
// control and addresses (routing information goes with the look-ahead), FDDI's frame control
// and addresses, Ethernet's addresses and type.
std::uint32_t HeaderSize(std::uint32_t medium) { return medium == VXD_MEDIUM_FDDI ? 13u : 14u; }

Host::Impl* g_impl = nullptr;

// NDIS.SYS's exports, in the order of the host's export table.
constexpr const char* kExportNames[8] = {"NdisRegisterProtocol", "NdisDeregisterProtocol",
                                         "NdisOpenAdapter",      "NdisSend",
                                         "NdisTransferData",     "NdisRequest",
                                         "NdisRegisterMAC",      "NdisSendPackets"};
consteval std::size_t ExportIndex(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kExportNames); ++i) {
        if (name == kExportNames[i]) return i;
    }
    throw "no such export";  // a compile-time error
}

}  // namespace

Host::Impl& Impl() {
    if (g_impl == nullptr) std::abort();  // an engine call outside a Host
    return *g_impl;
}

namespace {

// ------------------------------------------------------------------ the wrapper's services
void WrapperRegisterProtocol(VxdNdisStatus* status, VxdNdisHandle* handle,
                             VxdProtocolCharacteristics* chars) {
    auto& impl = Impl();
    impl.registered = *chars;
    impl.protocol_handle = &impl.registered;
    *handle = impl.protocol_handle;
    *status = VXD_NDIS_STATUS_SUCCESS;
}

void WrapperDeregisterProtocol(VxdNdisStatus* status, VxdNdisHandle) {
    auto& impl = Impl();
    impl.protocol_handle = nullptr;
    *status = VXD_NDIS_STATUS_SUCCESS;
}

void WrapperOpenAdapter(VxdNdisStatus* status, VxdNdisStatus* open_error, VxdNdisHandle* binding,
                        std::uint32_t* selected, const std::uint32_t*, std::uint32_t, VxdNdisHandle,
                        void* ctx, const VxdNdisString* name) {
    auto& impl = Impl();
    *open_error = 0;
    for (auto& a : impl.adapters) {
        if (a.name_bytes.size() == name->length &&
            std::memcmp(a.name_bytes.data(), name->buffer, name->length) == 0 &&
            &a.protocol_context == ctx) {
            *binding = &a;
            *selected = kMediumIndex;
            a.binding = &a;
            a.open = true;
            *status = VXD_NDIS_STATUS_SUCCESS;
            return;
        }
    }
    *status = VXD_NDIS_STATUS_FAILURE;
}

void WrapperSend(VxdNdisStatus* status, VxdNdisHandle binding, VxdNdisPacket* packet) {
    auto& impl = Impl();
    auto* a = impl.FindAdapter(binding);
    if (a == nullptr) {
        *status = VXD_NDIS_STATUS_FAILURE;
        return;
    }
    impl.DeliverPacket(Side::kWire, a->number, *packet, impl.send_room);
    *status = VXD_NDIS_STATUS_SUCCESS;
    if (impl.sends_pending) {
        impl.pending_sends.emplace_back(a->number, packet);
        *status = VXD_NDIS_STATUS_PENDING;
    }
}

void WrapperSendPackets(VxdNdisHandle binding, VxdNdisPacket** packets, std::uint32_t count) {
    auto& impl = Impl();
    for (std::uint32_t i = 0; i < count; ++i) {
        VxdNdisStatus status = VXD_NDIS_STATUS_SUCCESS;
        WrapperSend(&status, binding, packets[i]);
        auto* a = impl.FindAdapter(binding);
        if (a != nullptr && status != VXD_NDIS_STATUS_PENDING &&
            impl.registered.send_complete != nullptr) {
            impl.registered.send_complete(&a->protocol_context, packets[i], status);
        }
    }
}

void WrapperTransferData(VxdNdisStatus* status, VxdNdisHandle binding, void* mac_context,
                         std::uint32_t offset, std::uint32_t bytes, VxdNdisPacket* packet,
                         std::uint32_t* transferred) {
    const auto* frame = static_cast<const Frame*>(mac_context);
    const std::uint32_t kHeader = Impl().indicating_header;
    if (frame == nullptr || frame->size() < kHeader || offset > frame->size() - kHeader ||
        bytes > frame->size() - kHeader - offset) {
        *status = VXD_NDIS_STATUS_INVALID_LENGTH;
        return;
    }
    std::uint32_t done = 0;
    for (VxdNdisBuffer* b = packet->head; b != nullptr && done < bytes; b = b->next) {
        const std::uint32_t take = std::min(b->length, bytes - done);
        std::memcpy(b->data, frame->data() + kHeader + offset + done, take);
        done += take;
    }
    *transferred = done;
    *status = VXD_NDIS_STATUS_SUCCESS;
    auto& impl = Impl();
    auto* a = impl.FindAdapter(binding);
    if (impl.transfers_pending && a != nullptr) {
        impl.pending_transfers.push_back({a->number, packet, done});
        *transferred = 0;
        *status = VXD_NDIS_STATUS_PENDING;
    }
}

void WrapperRequest(VxdNdisStatus* status, VxdNdisHandle binding, VxdNdisRequest* request) {
    auto& impl = Impl();
    auto* a = impl.FindAdapter(binding);
    *status = VXD_NDIS_STATUS_SUCCESS;
    if (a == nullptr) {
        *status = VXD_NDIS_STATUS_FAILURE;
        return;
    }
    auto put = [&](std::uint32_t value) {
        if (request->length < 4) return;
        std::memcpy(request->buffer, &value, 4);
        request->bytes_done = 4;
    };
    switch (request->oid) {
        case VXD_OID_802_3_CURRENT_ADDRESS:
            if (request->length >= 6) std::memcpy(request->buffer, a->config.mac, 6);
            request->bytes_done = 6;
            break;
        case VXD_OID_GEN_MAXIMUM_FRAME_SIZE:
            put(1500);
            break;
        case VXD_OID_GEN_MAXIMUM_TOTAL_SIZE:
            put(1500 + HeaderSize(a->config.medium));
            break;
        case VXD_OID_GEN_LINK_SPEED:
            put(a->config.link_speed);
            break;
        case VXD_OID_802_3_MAXIMUM_LIST_SIZE:
            put(32);
            break;
        case VXD_OID_GEN_CURRENT_PACKET_FILTER:
            if (request->type == VXD_NDIS_REQUEST_SET && request->length >= 4) {
                std::memcpy(&a->miniport_filter, request->buffer, 4);
            }
            break;
        default:
            break;  // set requests and other queries succeed with nothing to report
    }
}

void WrapperRegisterMac(VxdNdisStatus* status) { *status = VXD_NDIS_STATUS_SUCCESS; }

// ------------------------------------------------------------------ the stack protocol
VxdNdisStatus ProtocolReceive(void* ctx, void* mac_context, const std::uint8_t* header,
                              std::uint32_t header_size, const std::uint8_t* lookahead,
                              std::uint32_t lookahead_size, std::uint32_t packet_size) {
    auto& impl = Impl();
    auto* a = impl.FindByContext(ctx);
    if (a == nullptr) return VXD_NDIS_STATUS_NOT_ACCEPTED;
    Frame frame = std::exchange(impl.receive_room, {});
    frame.assign(header, header + header_size);
    frame.insert(frame.end(), lookahead, lookahead + lookahead_size);
    VxdNdisStatus status = VXD_NDIS_STATUS_SUCCESS;
    if (lookahead_size < packet_size) {
        // The rest comes through TransferData, as a real protocol fetches it.
        const std::size_t at = frame.size();
        const std::uint32_t wanted = packet_size - lookahead_size;
        frame.resize(at + wanted);
        VxdNdisBuffer buffer{nullptr, frame.data() + at, wanted, nullptr};
        VxdNdisPacket packet{};
        packet.head = packet.tail = &buffer;
        std::uint32_t transferred = 0;
        status = VXD_NDIS_STATUS_FAILURE;
        reinterpret_cast<VxdNdisTransferDataFn>(impl.services[VXD_NDIS_SVC_TRANSFER_DATA])(
            &status, a->binding, mac_context, lookahead_size, wanted, &packet, &transferred);
        frame.resize(at + std::min(transferred, wanted));
    }
    if (status == VXD_NDIS_STATUS_SUCCESS) impl.Deliver(Side::kStack, a->number, frame);
    impl.receive_room = std::move(frame);
    return status == VXD_NDIS_STATUS_SUCCESS ? VXD_NDIS_STATUS_SUCCESS
                                             : VXD_NDIS_STATUS_NOT_ACCEPTED;
}

void ProtocolReceiveComplete(void*) {}

int ProtocolReceivePacket(void* ctx, VxdNdisPacket* packet) {
    auto& impl = Impl();
    auto* a = impl.FindByContext(ctx);
    if (a == nullptr) return 0;
    impl.DeliverPacket(Side::kStack, a->number, *packet, impl.receive_room);
    return 0;
}

void ProtocolSendComplete(void*, VxdNdisPacket* packet, VxdNdisStatus) { Impl().Complete(packet); }

void ProtocolTransferDataComplete(void*, VxdNdisPacket*, VxdNdisStatus, std::uint32_t) {}
void ProtocolRequestComplete(void*, VxdNdisRequest*, VxdNdisStatus) {}
void ProtocolOpenAdapterComplete(void*, VxdNdisStatus, VxdNdisStatus) {}

void ProtocolBindAdapter(VxdNdisStatus* status, void*, const VxdNdisString* name, void*) {
    auto& impl = Impl();
    for (auto& a : impl.adapters) {
        if (a.name_bytes.size() != name->length ||
            std::memcmp(a.name_bytes.data(), name->buffer, name->length) != 0) {
            continue;
        }
        VxdNdisStatus open_error = 0;
        VxdNdisHandle binding = nullptr;
        reinterpret_cast<VxdNdisOpenAdapterFn>(impl.services[VXD_NDIS_SVC_OPEN_ADAPTER])(
            status, &open_error, &binding, &a.selected_medium, &a.config.medium, 1,
            impl.protocol_handle, &a.protocol_context, name);
        if (*status == VXD_NDIS_STATUS_SUCCESS) a.binding = binding;
        return;
    }
    *status = VXD_NDIS_STATUS_FAILURE;
}

void ProtocolUnbindAdapter(VxdNdisStatus* status, void*, void*) {
    *status = VXD_NDIS_STATUS_SUCCESS;
}

// The entry of an export as the engine left it (it patches the ones it traps).
VxdProc FindExport(std::size_t index) { return Impl().exports[index].address; }

}  // namespace

void Host::Impl::Query(Adapter& a, std::uint32_t oid) {
    std::uint8_t buffer[16] = {};
    VxdNdisRequest request{VXD_NDIS_REQUEST_QUERY, oid, buffer, sizeof buffer, 0};
    VxdNdisStatus status = VXD_NDIS_STATUS_FAILURE;
    reinterpret_cast<VxdNdisRequestFn>(FindExport(ExportIndex("NdisRequest")))(&status, a.binding,
                                                                               &request);
}

void Host::Impl::Bind(Adapter& a) {
    if (a.bound || registered.bind_adapter == nullptr) return;
    a.name_bytes = a.config.name;
    VxdNdisString name{static_cast<std::uint16_t>(a.name_bytes.size()),
                       reinterpret_cast<const std::uint8_t*>(a.name_bytes.data())};
    VxdNdisStatus status = VXD_NDIS_STATUS_FAILURE;
    registered.bind_adapter(&status, nullptr, &name, nullptr);
    a.bound = status == VXD_NDIS_STATUS_SUCCESS;
    if (!a.bound) return;
    for (std::uint32_t oid : {VXD_OID_802_3_CURRENT_ADDRESS, VXD_OID_GEN_MAXIMUM_FRAME_SIZE,
                              VXD_OID_GEN_MAXIMUM_TOTAL_SIZE, VXD_OID_GEN_LINK_SPEED,
                              VXD_OID_802_3_MAXIMUM_LIST_SIZE}) {
        Query(a, oid);
    }
}

// ------------------------------------------------------------------ Host
Host::Host(HostOptions options) : impl_(std::make_unique<Impl>()) {
    if (g_impl != nullptr) throw std::logic_error("one engine host per process");
    impl_->owner = this;
    impl_->options = std::move(options);
    impl_->settings = impl_->options.settings;
    impl_->services[VXD_NDIS_SVC_REGISTER_PROTOCOL] =
        reinterpret_cast<VxdProc>(WrapperRegisterProtocol);
    impl_->services[VXD_NDIS_SVC_DEREGISTER_PROTOCOL] =
        reinterpret_cast<VxdProc>(WrapperDeregisterProtocol);
    impl_->services[VXD_NDIS_SVC_OPEN_ADAPTER] = reinterpret_cast<VxdProc>(WrapperOpenAdapter);
    impl_->services[VXD_NDIS_SVC_SEND] = reinterpret_cast<VxdProc>(WrapperSend);
    impl_->services[VXD_NDIS_SVC_TRANSFER_DATA] = reinterpret_cast<VxdProc>(WrapperTransferData);
    impl_->services[VXD_NDIS_SVC_REQUEST] = reinterpret_cast<VxdProc>(WrapperRequest);
    impl_->services[VXD_NDIS_SVC_REGISTER_MAC] = reinterpret_cast<VxdProc>(WrapperRegisterMac);
    std::copy(std::begin(impl_->services), std::end(impl_->services), std::begin(impl_->originals));
    g_impl = impl_.get();
}

Host::~Host() {
    if (started_) {
        auto& impl = *impl_;
        CompletePendingSends();
        for (auto& a : impl.adapters) {
            if (a.open && impl.registered.unbind_adapter != nullptr) {
                VxdNdisStatus status = 0;
                impl.registered.unbind_adapter(&status, &a.protocol_context, nullptr);
            }
        }
        VxdNdisStatus status = 0;
        reinterpret_cast<VxdNdisDeregisterProtocolFn>(
            impl.services[VXD_NDIS_SVC_DEREGISTER_PROTOCOL])(&status, impl.protocol_handle);
        (void)VxdShell_Control(VXD_MSG_SYSTEM_EXIT);
    }
    impl_->in_flight.clear();
    g_impl = nullptr;
}

std::uint32_t Host::AddAdapter(const AdapterConfig& config) {
    const bool digits =
        config.name.size() >= 4 && std::all_of(config.name.begin(), config.name.begin() + 4,
                                               [](char c) { return c >= '0' && c <= '9'; });
    std::uint32_t number = 0;
    if (digits) {
        for (int i = 0; i < 4; ++i) {
            number = number * 10 + static_cast<std::uint32_t>(config.name[std::size_t(i)] - '0');
        }
    } else {
        number = 10000 + static_cast<std::uint32_t>(impl_->adapters.size());
    }
    auto& a = impl_->adapters.emplace_back();
    a.config = config;
    a.number = number;
    if (started_) impl_->Bind(a);
    return number;
}

bool Host::Start() {
    auto& impl = *impl_;
    if (VxdShell_Control(VXD_MSG_DEVICE_INIT) != 0) return false;
    // NDIS.SYS registers its exports with the loader; the engine patches its entries.
    const auto& names = kExportNames;
    const std::uint32_t numbers[] = {
        VXD_NDIS_SVC_REGISTER_PROTOCOL, VXD_NDIS_SVC_DEREGISTER_PROTOCOL,
        VXD_NDIS_SVC_OPEN_ADAPTER,      VXD_NDIS_SVC_SEND,
        VXD_NDIS_SVC_TRANSFER_DATA,     VXD_NDIS_SVC_REQUEST,
        VXD_NDIS_SVC_REGISTER_MAC};
    for (int i = 0; i < 7; ++i) {
        impl.exports[i] = {names[i], impl.originals[numbers[i]]};
    }
    impl.exports[7] = {names[7], reinterpret_cast<VxdProc>(WrapperSendPackets)};
    impl.export_table = {"NDIS.SYS", 8, impl.exports};
    if (impl.add_export_table != nullptr) impl.add_export_table(&impl.export_table);
    // The trapped protocol registers.
    VxdProtocolCharacteristics chars{};
    chars.major_version = impl.options.ndis4 ? 4 : 3;
    if (impl.options.ndis4) chars.receive_packet = ProtocolReceivePacket;
    chars.name = {static_cast<std::uint16_t>(impl.protocol_name.size()),
                  reinterpret_cast<const std::uint8_t*>(impl.protocol_name.data())};
    chars.open_adapter_complete = ProtocolOpenAdapterComplete;
    chars.send_complete = ProtocolSendComplete;
    chars.transfer_data_complete = ProtocolTransferDataComplete;
    chars.request_complete = ProtocolRequestComplete;
    chars.receive = ProtocolReceive;
    chars.receive_complete = ProtocolReceiveComplete;
    chars.bind_adapter = ProtocolBindAdapter;
    chars.unbind_adapter = ProtocolUnbindAdapter;
    VxdNdisStatus status = VXD_NDIS_STATUS_FAILURE;
    VxdNdisHandle handle = nullptr;
    reinterpret_cast<VxdNdisRegisterProtocolFn>(FindExport(ExportIndex("NdisRegisterProtocol")))(
        &status, &handle, &chars);
    started_ = true;
    if (VxdShell_Control(VXD_MSG_INIT_COMPLETE) != 0) return false;
    for (auto& a : impl.adapters) impl.Bind(a);
    return status == VXD_NDIS_STATUS_SUCCESS;
}

void Host::FromStack(std::uint32_t adapter, std::span<const std::uint8_t> frame,
                     std::int64_t received_ns) {
    Send(adapter, frame, nullptr, received_ns);
}

void Host::FromStackTaking(std::uint32_t adapter, Frame& frame, std::int64_t received_ns) {
    Send(adapter, frame, &frame, received_ns);
}

void Host::AwaitCaptureRoom(std::uint32_t adapter) {
    // Room for a capture and a capture-and-drop of the same frame.
    constexpr std::uint32_t kRoom = 2;
    if (!impl_->live_clock) return;
    VxdCaptureRoom rooms[VXD_CAPTURE_WATCH];
    const std::uint32_t count = VxdRing_CaptureRooms(adapter, rooms, VXD_CAPTURE_WATCH);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (rooms[i].room >= kRoom) continue;
        const std::uint32_t ring = rooms[i].ring;
        auto stalled = std::find_if(stalled_rings_.begin(), stalled_rings_.end(),
                                    [&](const auto& entry) { return entry.first == ring; });
        if (stalled != stalled_rings_.end()) {
            if (stalled->second == rooms[i].read) continue;  // its reader has not come back
            stalled_rings_.erase(stalled);
        }
        ++capture_holds_;
        const auto until = std::chrono::steady_clock::now() + kCaptureHoldLimit;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            VxdCaptureRoom now[VXD_CAPTURE_WATCH];
            const std::uint32_t n = VxdRing_CaptureRooms(adapter, now, VXD_CAPTURE_WATCH);
            const auto same =
                std::find_if(now, now + n, [&](const VxdCaptureRoom& r) { return r.ring == ring; });
            if (same == now + n || same->room >= kRoom) break;
            if (std::chrono::steady_clock::now() >= until) {
                ++capture_holds_expired_;
                if (stalled_rings_.size() >= VXD_CAPTURE_WATCH) {
                    stalled_rings_.erase(stalled_rings_.begin());
                }
                stalled_rings_.emplace_back(ring, same->read);
                break;
            }
        }
    }
}

void Host::Send(std::uint32_t adapter, std::span<const std::uint8_t> frame, Frame* taken,
                std::int64_t received_ns) {
    auto& impl = *impl_;
    auto* a = impl.FindByNumber(adapter);
    if (a == nullptr || !a->open) return;
    if (frame.size() > kMaxFrame) {
        ++oversize_dropped_;
        return;
    }
    AwaitCaptureRoom(adapter);
    VxdNdisStatus status = VXD_NDIS_STATUS_FAILURE;
    auto* raw = impl.in_flight.emplace_back(impl.TakePacket(frame, taken)).get();
    const std::int64_t outer_received_ns = std::exchange(impl.frame_received_ns, received_ns);
    reinterpret_cast<VxdNdisSendFn>(FindExport(ExportIndex("NdisSend")))(&status, a->binding,
                                                                         &raw->packet);
    impl.frame_received_ns = outer_received_ns;
    if (status != VXD_NDIS_STATUS_PENDING) impl.Complete(&raw->packet);
}

void Host::FromStackPackets(std::uint32_t adapter, const std::vector<Frame>& frames) {
    auto& impl = *impl_;
    auto* a = impl.FindByNumber(adapter);
    if (a == nullptr || !a->open) return;
    std::vector<VxdNdisPacket*> packets;
    for (const auto& f : frames) {
        if (f.size() > kMaxFrame) {
            ++oversize_dropped_;
            continue;
        }
        packets.push_back(&impl.in_flight.emplace_back(impl.TakePacket(f))->packet);
    }
    reinterpret_cast<VxdNdisSendPacketsFn>(FindExport(ExportIndex("NdisSendPackets")))(
        a->binding, packets.data(), static_cast<std::uint32_t>(packets.size()));
}

void Host::FromWire(std::uint32_t adapter, std::span<const std::uint8_t> frame,
                    std::int64_t received_ns) {
    Receive(adapter, frame, nullptr, received_ns);
}

void Host::FromWireTaking(std::uint32_t adapter, Frame& frame, std::int64_t received_ns) {
    Receive(adapter, frame, &frame, received_ns);
}

void Host::Receive(std::uint32_t adapter, std::span<const std::uint8_t> frame, Frame* taken,
                   std::int64_t received_ns) {
    auto& impl = *impl_;
    auto* a = impl.FindByNumber(adapter);
    if (a == nullptr || !a->open || frame.size() < 14) return;
    if (frame.size() > kMaxFrame) {
        ++oversize_dropped_;
        return;
    }
    AwaitCaptureRoom(adapter);
    // The copy the engine reads (it may not see the caller's bytes after the call).
    Frame copy = std::exchange(impl.wire_room, {});
    if (taken != nullptr) {
        std::swap(copy, *taken);
    } else {
        copy.assign(frame.begin(), frame.end());
    }
    const std::int64_t outer_received_ns = std::exchange(impl.frame_received_ns, received_ns);
    const auto done = [&] {
        impl.frame_received_ns = outer_received_ns;
        impl.wire_room = std::move(copy);
    };
    if (impl.options.ndis4) {
        VxdNdisBuffer buffer{nullptr, copy.data(), static_cast<std::uint32_t>(copy.size()),
                             nullptr};
        VxdNdisPacket packet{};
        packet.head = packet.tail = &buffer;
        (void)impl.registered.receive_packet(&a->protocol_context, &packet);
        impl.registered.receive_complete(&a->protocol_context);
        done();
        return;
    }
    const std::uint32_t header = HeaderSize(a->config.medium);
    const auto rest = static_cast<std::uint32_t>(copy.size() - header);
    const std::uint32_t look = std::min(rest, a->config.lookahead);
    impl.indicating = &copy;
    impl.indicating_header = header;
    impl.registered.receive(&a->protocol_context, const_cast<Frame*>(&copy), copy.data(), header,
                            copy.data() + header, look, rest);
    impl.registered.receive_complete(&a->protocol_context);
    impl.indicating = nullptr;
    done();
}

void Host::SetPacketFilter(std::uint32_t adapter, std::uint32_t filter) {
    auto* a = impl_->FindByNumber(adapter);
    if (a == nullptr || !a->open) return;
    std::uint8_t buffer[4];
    std::memcpy(buffer, &filter, sizeof buffer);  // little-endian, as NDIS reads it
    VxdNdisRequest request{VXD_NDIS_REQUEST_SET, VXD_OID_GEN_CURRENT_PACKET_FILTER, buffer,
                           sizeof buffer, 0};
    VxdNdisStatus status = VXD_NDIS_STATUS_FAILURE;
    reinterpret_cast<VxdNdisRequestFn>(FindExport(ExportIndex("NdisRequest")))(&status, a->binding,
                                                                               &request);
}

std::uint32_t Host::MiniportPacketFilter(std::uint32_t adapter) const {
    const auto* a = impl_->FindByNumber(adapter);
    return a == nullptr ? 0 : a->miniport_filter;
}

void Host::SetTransfersPending(bool pending) { impl_->transfers_pending = pending; }

void Host::CompletePendingTransfers() {
    auto& impl = *impl_;
    const auto transfers = std::exchange(impl.pending_transfers, {});
    for (const auto& t : transfers) {
        auto* a = impl.FindByNumber(t.adapter);
        if (a != nullptr && impl.registered.transfer_data_complete != nullptr) {
            impl.registered.transfer_data_complete(&a->protocol_context, t.packet,
                                                   VXD_NDIS_STATUS_SUCCESS, t.bytes);
        }
    }
}

void Host::SetSendsPending(bool pending) { impl_->sends_pending = pending; }

void Host::CompletePendingSends() {
    auto& impl = *impl_;
    const auto sends = std::exchange(impl.pending_sends, {});
    for (const auto& [number, packet] : sends) {
        auto* a = impl.FindByNumber(number);
        if (a != nullptr && impl.registered.send_complete != nullptr) {
            impl.registered.send_complete(&a->protocol_context, packet, VXD_NDIS_STATUS_SUCCESS);
        }
    }
}

std::vector<Frame> Host::Take(Side side) {
    std::vector<Frame> out;
    std::vector<Delivered> kept;
    for (auto& d : delivered_) {
        if (d.side == side)
            out.push_back(std::move(d.frame));
        else
            kept.push_back(std::move(d));
    }
    delivered_ = std::move(kept);
    return out;
}

void Host::Advance(std::uint64_t milliseconds) {
    auto& impl = *impl_;
    const std::uint64_t end = impl.now_ms + milliseconds;
    for (;;) {
        VxdTimer* next = nullptr;
        for (auto* t : impl.timers) {
            if (t->armed && t->due <= end &&
                (next == nullptr || t->due < next->due ||
                 (t->due == next->due && t->order < next->order))) {
                next = t;
            }
        }
        if (next == nullptr) break;
        if (next->due > impl.now_ms) {
            if (auto* clock = dynamic_cast<platform::ManualClock*>(&platform::CurrentClock())) {
                clock->Advance(next->due - impl.now_ms);
            }
            impl.now_ms = next->due;
        }
        next->armed = false;
        next->callback(next->context);
    }
    if (auto* clock = dynamic_cast<platform::ManualClock*>(&platform::CurrentClock())) {
        clock->Advance(end - impl.now_ms);
    }
    impl.now_ms = end;
}

std::uint64_t Host::NextTimerDelay() const {
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (auto* t : impl_->timers) {
        if (t->armed) best = std::min(best, t->due > impl_->now_ms ? t->due - impl_->now_ms : 0);
    }
    return best;
}

std::uint64_t Host::Now() const { return impl_->now_ms; }

void Host::SetLiveClock(bool live) { impl_->live_clock = live; }

void Host::RunDueTimers() {
    if (impl_->live_clock) {
        const std::uint64_t now = platform::TickCount64();
        if (now > impl_->now_ms) impl_->now_ms = now;
    }
    Advance(0);
}

std::uint32_t Host::CreateClientBuffer(std::size_t size) {
    const std::uint32_t id = impl_->next_buffer++;
    auto region = SharedRegion::Make(size);
    if (region == nullptr) throw std::bad_alloc();
    impl_->buffers[id] = std::move(region);
    return id;
}

std::span<std::uint8_t> Host::ClientBuffer(std::uint32_t id) {
    auto it = impl_->buffers.find(id);
    if (it == impl_->buffers.end()) return {};
    return {it->second->data, it->second->size};
}

int Host::ClientBufferFd(std::uint32_t id) const {
    auto it = impl_->buffers.find(id);
    return it == impl_->buffers.end() ? -1 : it->second->fd;
}

void Host::FreeClientBuffer(std::uint32_t id) { impl_->buffers.erase(id); }

std::uint32_t Host::EventCount(std::uint32_t event) const {
    auto it = impl_->events.find(event);
    return it == impl_->events.end() ? 0 : it->second;
}

void Host::FailAllocations(std::uint32_t skip, std::uint32_t count) {
    impl_->fail_skip = skip;
    impl_->fail_count = count;
}

std::uint32_t Host::OutstandingAllocations() const { return impl_->outstanding; }

std::map<std::string, std::uint32_t>& Host::settings() { return impl_->settings; }

}  // namespace nfx::vxd
