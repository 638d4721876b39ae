// Fuzz target of the device control codes: sequences of requests from four clients, with frames
// between them so rings, meters and connection buffers that a request set up are written.
//
// Input: steps of u8 code (an index into the code table below, modulo its size), u8 flags (bits 0
// and 1 the caller; bit 2: the input is padded with zeros to the code's usual size; bit 3: a frame
// passes after the call), u16 input length, the input bytes (cut to what is left), u16 output size
// (modulo 20,000). Flag bit 6: the input is a rule file (replay.h) whose records are added with
// the add-filter code. Flag bit 7: the input is one raw message of the device socket, read as the
// endpoint reads a request (device_protocol.h); a message it accepts runs with its own code and
// input. Buffer values in the inputs name nothing unless a step allocated them, so an
// allocation's value (0x1000 upwards, in order) is what an input must carry to reach a ring.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/replay.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "drivers/vxd/vxd_content.h"
#include "platform/nfxsdk/device_protocol.h"
#include "protocol/engine/vxd_ioctl.h"

namespace {

using namespace nfx::vxd;

struct Code {
    std::uint32_t code;
    std::uint32_t size;  // the usual input size (padding target)
};

const Code kCodes[] = {
    {VXD_IOCTL_ADD_FILTER, VXD_RECORD_FIXED},
    {VXD_IOCTL_DELETE_FILTER, VXD_BASIC_SIZE},
    {VXD_IOCTL_DEACTIVATE_FILTER, VXD_BASIC_SIZE},
    {VXD_IOCTL_ACTIVATE_FILTER, VXD_BASIC_SIZE},
    {VXD_IOCTL_SUSPEND_FILTER, VXD_BASIC_SIZE},
    {VXD_IOCTL_GET_FILTER, VXD_RECORD_FIXED},
    {VXD_IOCTL_RESET_FILTERS, VXD_BASIC_SIZE},
    {VXD_IOCTL_DELETE_OWNER_FILTERS, VXD_BASIC_SIZE},
    {VXD_IOCTL_SUSPEND_OWNER_FILTERS, VXD_BASIC_SIZE},
    {VXD_IOCTL_GET_FILTER_TABLE, 4},
    {VXD_IOCTL_SET_FILTER_TABLE, 4 + VXD_ENTRY_HEADER + VXD_BODY_SIZE},
    {VXD_IOCTL_GET_STATISTICS, VXD_STATS_SIZE},
    {VXD_IOCTL_SET_STATISTICS, VXD_STATS_SIZE},
    {VXD_IOCTL_RESET_STATISTICS, VXD_BASIC_SIZE},
    {VXD_IOCTL_ADD_PORT_METER, VXD_METER_SIZE},
    {VXD_IOCTL_RESET_PORT_METER, VXD_METER_SIZE},
    {VXD_IOCTL_REMOVE_PORT_METER, VXD_METER_SIZE},
    {VXD_IOCTL_QUERY_PORT_METER, VXD_METER_SIZE},
    {VXD_IOCTL_CLEAR_PORT_METERS, VXD_BASIC_SIZE},
    {VXD_IOCTL_SET_PROMISCUOUS, VXD_BASIC_SIZE},
    {VXD_IOCTL_SEND_FRAME, 61},
    {VXD_IOCTL_SET_FILTER_MODE, VXD_BASIC_SIZE},
    {VXD_IOCTL_GET_DNS_CACHE, 0},
    {VXD_IOCTL_CLEAR_DNS_CACHE, 0},
    {VXD_IOCTL_REGISTER_CLIENT_EVENTS, VXD_CLIENT_EVENTS_SIZE},
    {VXD_IOCTL_UNREGISTER_CLIENT_EVENTS, VXD_CLIENT_EVENTS_SIZE},
    {VXD_IOCTL_SET_ADAPTER_ADDRESSES, VXD_ADDRESS_BLOCK_SIZE},
    {VXD_IOCTL_ATTACH_CONNECTION_BUFFER, VXD_CONN_REQUEST_SIZE},
    {VXD_IOCTL_DETACH_CONNECTION_BUFFER, VXD_CONN_REQUEST_SIZE},
    {VXD_IOCTL_SET_CONNECTION_TRACKING, VXD_CONN_REQUEST_SIZE},
    {VXD_IOCTL_READ_CONNECTIONS, VXD_CONN_REQUEST_SIZE},
    {VXD_IOCTL_SET_OWNER, VXD_BASIC_SIZE},
    {VXD_IOCTL_SET_ALERT_RING, VXD_BASIC_SIZE},
    {VXD_IOCTL_GET_ADAPTER_KEY, VXD_BASIC_SIZE},
    {VXD_IOCTL_DELETE_FILTERS_OF_KIND, VXD_BASIC_SIZE},
    {VXD_IOCTL_SET_CLOCK, 4},
    {VXD_IOCTL_GET_MAC_ADDRESS, 7},
    {VXD_IOCTL_GET_FILTER_SIZE, VXD_BASIC_SIZE},
    {VXD_IOCTL_GET_FILTER_TABLE_SIZE, VXD_BASIC_SIZE},
    {VXD_IOCTL_RELEASE_OWNER, VXD_BASIC_SIZE},
    {VXD_IOCTL_GET_PENDING_NAMES, VXD_DNS_SET_SIZE},
    {VXD_IOCTL_ADD_DNS_RECORDS, VXD_DNS_SET_SIZE},
    {VXD_IOCTL_LIST_DIALUP_ADAPTERS, 0},
    {VXD_IOCTL_ALLOC_SHARED_BUFFER, VXD_SHARED_REQUEST_SIZE},
    {VXD_IOCTL_FREE_SHARED_BUFFER, VXD_SHARED_REQUEST_SIZE},
    {VXD_IOCTL_SET_SKIP_EXTENSIONS, VXD_NAME_TABLE_SIZE},
    {VXD_IOCTL_SET_MIME_TYPES, VXD_TYPE_TABLE_SIZE},
    {VXD_IOCTL_LIST_ADAPTERS, 0},
    {VXD_IOCTL_GET_DNS_CACHE_SIZE, 0},
    {VXD_IOCTL_LIST_FILTER_IDS, 128 * 4 + 8},
    {VXD_IOCTL_SET_DNS_LIFETIME, 1},
    {VXD_IOCTL_SET_PNP_EVENT, 4},
    {VXD_IOCTL_MARK_DETACHED, VXD_BASIC_SIZE},
    {VXD_IOCTL_PURGE_FILTERS, VXD_BASIC_SIZE},
    {VXD_IOCTL_EDIT_FILTER, VXD_RECORD_FIXED},
    {VXD_IOCTL_SET_ADDRESS_REPORTING, VXD_BASIC_SIZE},
    {VXD_IOCTL_SET_FILTER_LISTS, 3},
    {VXD_IOCTL_SET_UNLOAD_EVENT, 4},
    {VXD_IOCTL_SET_KIND4_CAPTURE, VXD_BASIC_SIZE},
    {VXD_IOCTL_SET_KIND4_STATE, VXD_BASIC_SIZE},
    {VXD_IOCTL_SET_ADAPTER_FLAGS, VXD_BASIC_SIZE},
    {VXD_IOCTL_RESUME_APP_FILTERS, 1},
    {VXD_IOCTL_SUSPEND_APP_FILTERS, 1},
    {VXD_DIOC_CLOSEHANDLE, 0},
};
constexpr std::size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];
constexpr std::size_t kMaxSteps = 32;

namespace device = nfx::nfxsdk::device;

// The message as the endpoint would receive it from a client's socket; nullopt when refused.
std::optional<device::Message> ReceivedRequest(const std::vector<std::uint8_t>& message) {
    static const auto pair = [] {
        static int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        return fds;
    }();
    if (::send(pair[0], message.data(), message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(message.size())) {
        return std::nullopt;
    }
    auto received = device::Receive(pair[1], 4, device::kMaxInput);
    if (received && received->fd >= 0) ::close(received->fd);
    return received;
}

Host& Engine() {
    static Host* host = [] {
        auto* h = new Host;
        h->AddAdapter({});
        if (!h->Start()) std::abort();
        h->on_frame = nullptr;
        return h;
    }();
    return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Host& host = Engine();
    // Each input starts with no client and no rule.
    for (std::uint32_t caller = 1; caller <= 4; ++caller) {
        (void)VxdDevice_Control(VXD_DIOC_CLOSEHANDLE, nullptr, 0, nullptr, 0, caller, caller);
    }
    (void)VxdRules_Clear(0, 2);
    host.delivered().clear();
    const auto frame = testing::Build(testing::Packet{});
    std::size_t at = 0;
    for (std::size_t step = 0; step < kMaxSteps && size - at >= 6; ++step) {
        const Code& code = kCodes[data[at] % kCodeCount];
        const std::uint8_t flags = data[at + 1];
        const std::uint32_t caller = (flags & 3u) + 1u;
        std::size_t length = std::size_t(data[at + 2]) | std::size_t(data[at + 3]) << 8;
        at += 4;
        if (length > size - at - 2) length = size - at - 2;
        std::vector<std::uint8_t> in(data + at, data + at + length);
        at += length;
        if ((flags & 4u) && in.size() < code.size) in.resize(code.size, 0);
        const std::size_t out_size =
            (std::size_t(data[at]) | std::size_t(data[at + 1]) << 8) % 20000;
        at += 2;
        std::vector<std::uint8_t> out(out_size);
        std::uint32_t control = code.code;
        if (flags & 0x40u) {
            std::vector<std::vector<std::uint8_t>> records;
            std::string error;
            (void)ParseRuleFile(std::string(in.begin(), in.end()), &records, &error);
            for (const auto& record : records) {
                (void)VxdDevice_Control(VXD_IOCTL_ADD_FILTER, record.data(),
                                        static_cast<std::uint32_t>(record.size()), out.data(),
                                        static_cast<std::uint32_t>(out.size()), caller, caller);
            }
        } else if (flags & 0x80u) {
            auto request = ReceivedRequest(in);
            if (!request) continue;
            control = static_cast<std::uint32_t>(request->header[0] | request->header[1] << 8 |
                                                 request->header[2] << 16) |
                      static_cast<std::uint32_t>(request->header[3]) << 24;
            // The endpoint's own codes never reach the engine.
            if (control == device::kOpenEvent || control == device::kCloseEvent) continue;
            in = std::move(request->payload);
        }
        if ((flags & 0x40u) == 0) {
            // What a code returns as output bytes lies within the room given (a result code
            // given without room is only a count).
            (void)VxdDevice_Control(control, in.data(), static_cast<std::uint32_t>(in.size()),
                                    out.data(), static_cast<std::uint32_t>(out.size()), caller,
                                    caller);
        }
        if (flags & 8u) {
            host.FromStack(0, frame);
            host.delivered().clear();
        }
    }
    return 0;
}
