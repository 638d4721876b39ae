#include "drivers/vxd/host/veth_ring.h"

#include <arpa/inet.h>
#include <fcntl.h>
// Before the kernel headers: glibc's interface definitions keep theirs out.
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <linux/veth.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "drivers/vxd/host/netns.h"
#include "drivers/vxd/host/receive_time.h"

namespace nfx::vxd {
namespace {

// Socket buffers: room for about 10,000 full-size frames waiting to be read (frames beyond are
// dropped by the kernel and counted), and for the sends of a few rounds.
constexpr int kReceiveBuffer = 32 * 1024 * 1024;
constexpr int kSendBuffer = 8 * 1024 * 1024;

// A netlink request under construction: the header, the link message and its attributes.
class LinkRequest {
public:
    LinkRequest(std::uint16_t type, std::uint16_t flags) {
        header()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        header()->nlmsg_type = type;
        header()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_); }
    ifinfomsg* link() { return static_cast<ifinfomsg*>(NLMSG_DATA(header())); }
    // Appends an attribute; its offset, for Close when it is a nest. Throws nothing: the request
    // is built from constants that fit.
    std::size_t Add(std::uint16_t type, const void* data, std::size_t length) {
        const std::size_t at = NLMSG_ALIGN(header()->nlmsg_len);
        auto* attribute = reinterpret_cast<rtattr*>(buffer_ + at);
        attribute->rta_type = type;
        attribute->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(length));
        if (length > 0) std::memcpy(RTA_DATA(attribute), data, length);
        header()->nlmsg_len = static_cast<std::uint32_t>(at + RTA_ALIGN(attribute->rta_len));
        return at;
    }
    std::size_t AddName(std::uint16_t type, const std::string& name) {
        return Add(type, name.c_str(), name.size() + 1);
    }
    void Close(std::size_t nest) {
        auto* attribute = reinterpret_cast<rtattr*>(buffer_ + nest);
        attribute->rta_len = static_cast<std::uint16_t>(header()->nlmsg_len - nest);
    }
    // Appends raw bytes (the peer's link message inside its nest).
    void AddBytes(const void* data, std::size_t length) {
        const std::size_t at = NLMSG_ALIGN(header()->nlmsg_len);
        std::memcpy(buffer_ + at, data, length);
        header()->nlmsg_len = static_cast<std::uint32_t>(at + NLMSG_ALIGN(length));
    }

    // Sends the request in the calling thread's namespace; 0 or the kernel's errno.
    int Send() {
        const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (s < 0) return errno;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        int result = 0;
        if (sendto(s, buffer_, header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                   sizeof kernel) < 0) {
            result = errno;
        } else {
            alignas(nlmsghdr) std::uint8_t reply[4096];
            const ssize_t n = recv(s, reply, sizeof reply, 0);
            const auto* answer = reinterpret_cast<const nlmsghdr*>(reply);
            if (n < 0) {
                result = errno;
            } else if (static_cast<std::size_t>(n) < NLMSG_LENGTH(sizeof(nlmsgerr)) ||
                       answer->nlmsg_type != NLMSG_ERROR) {
                result = EPROTO;
            } else {
                nlmsgerr error;
                std::memcpy(&error, NLMSG_DATA(answer), sizeof error);
                result = -error.error;
            }
        }
        close(s);
        return result;
    }

private:
    alignas(nlmsghdr) std::uint8_t buffer_[512] = {};
};

int CreatePair(const std::string& name, const std::string& peer) {
    LinkRequest request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    request.link()->ifi_family = AF_UNSPEC;
    request.AddName(IFLA_IFNAME, name);
    const std::size_t info = request.Add(IFLA_LINKINFO, nullptr, 0);
    request.AddName(IFLA_INFO_KIND, "veth");
    const std::size_t data = request.Add(IFLA_INFO_DATA, nullptr, 0);
    const std::size_t peer_info = request.Add(VETH_INFO_PEER, nullptr, 0);
    const ifinfomsg peer_link{};
    request.AddBytes(&peer_link, sizeof peer_link);
    request.AddName(IFLA_IFNAME, peer);
    request.Close(peer_info);
    request.Close(data);
    request.Close(info);
    return request.Send();
}

// Lets the link's kernel hand it IPv4 segment trains of up to `size` bytes (the attribute is
// IFLA_GSO_IPV4_MAX_SIZE of Linux 6.3; older kernels ignore it and keep 64 KiB). 0 or the kernel's
// errno.
int OfferIpv4Trains(unsigned index, std::uint32_t size) {
    constexpr std::uint16_t kGsoIpv4MaxSize = 63;
    LinkRequest request(RTM_NEWLINK, 0);
    request.link()->ifi_family = AF_UNSPEC;
    request.link()->ifi_index = static_cast<int>(index);
    request.Add(kGsoIpv4MaxSize, &size, sizeof size);
    return request.Send();
}

void DeleteLink(unsigned index) {
    LinkRequest request(RTM_DELLINK, 0);
    request.link()->ifi_family = AF_UNSPEC;
    request.link()->ifi_index = static_cast<int>(index);
    (void)request.Send();
}

bool SetUpQuiet(int s, const std::string& name) {
    // No IPv6 address on our end: nothing of the namespace's own leaves through it.
    const std::string knob = "/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6";
    if (const int f = open(knob.c_str(), O_WRONLY | O_CLOEXEC); f >= 0) {
        (void)!write(f, "1", 1);
        close(f);
    }
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (ioctl(s, SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_NOARP);
    return ioctl(s, SIOCSIFFLAGS, &request) == 0;
}

}  // namespace

std::unique_ptr<VethRingPort> VethRingPort::Open(const std::string& netns, const std::string& name,
                                                 std::string* error) {
    std::unique_ptr<VethRingPort> port(new VethRingPort);
    port->netns_ = netns;
    port->peer_ = name + "e";
    if (name.empty() || port->peer_.size() >= IFNAMSIZ) {
        *error = "interface name " + name + " is empty or too long";
        return nullptr;
    }
    bool created = false;
    const bool made = RunInNetns(
        netns,
        [&](std::string* message) {
            if (const int e = CreatePair(name, port->peer_); e != 0) {
                *message = "cannot create veth " + name + ": " + std::strerror(e);
                return false;
            }
            created = true;
            const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const bool quiet = control >= 0 && SetUpQuiet(control, port->peer_);
            if (control >= 0) close(control);
            if (!quiet) {
                *message = "cannot set up veth " + name + ": " + std::strerror(errno);
                return false;
            }
            const unsigned index = if_nametoindex(port->peer_.c_str());
            // Longer trains are an offer: without them the pair works with 64 KiB ones.
            for (const unsigned end : {index, if_nametoindex(name.c_str())}) {
                if (end != 0) (void)OfferIpv4Trains(end, kTrainIpv4);
            }
            port->fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const int one = 1;
            sockaddr_ll bound{};
            bound.sll_family = AF_PACKET;
            bound.sll_protocol = htons(ETH_P_ALL);
            bound.sll_ifindex = static_cast<int>(index);
            if (index == 0 || port->fd_ < 0 ||
                setsockopt(port->fd_, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0 ||
                setsockopt(port->fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
                setsockopt(port->fd_, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one) != 0 ||
                setsockopt(port->fd_, SOL_SOCKET, SO_TIMESTAMPNS_NEW, &one, sizeof one) != 0 ||
                setsockopt(port->fd_, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer,
                           sizeof kReceiveBuffer) != 0 ||
                setsockopt(port->fd_, SOL_SOCKET, SO_SNDBUFFORCE, &kSendBuffer,
                           sizeof kSendBuffer) != 0 ||
                bind(port->fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
                *message =
                    "cannot open the packet socket of " + port->peer_ + ": " + std::strerror(errno);
                return false;
            }
            return true;
        },
        error);
    if (!made) {
        if (!created) port->peer_.clear();  // not ours to delete
        return nullptr;                     // the destructor deletes what was made
    }
    for (Batch& batch : port->batches_) {
        batch.offloads.resize(kQueue);
        batch.places.resize(kQueue);
        batch.bytes.reserve(kBatchBytes + kMaxTrain);
        batch.taken.reserve(kBatchBytes / kLendFrom + 1);
    }
    port->received_offloads_.resize(kQueue);
    port->received_.resize(kQueue);
    for (Buffer& slot : port->received_) {
        slot = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxTrain);
    }
    // Named after the port's namespace ("ns1:send"; a thread's name holds 15 bytes).
    port->sender_ = std::thread([raw = port.get()] {
        (void)pthread_setname_np(pthread_self(), (raw->netns_.substr(0, 10) + ":send").c_str());
        raw->SendLoop();
    });
    return port;
}

VethRingPort::~VethRingPort() {
    if (sender_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        sender_.join();  // after it sent what it was handed
    }
    if (fd_ >= 0) close(fd_);
    if (peer_.empty()) return;
    std::string ignored;
    (void)RunInNetns(
        netns_,
        [&](std::string*) {
            if (const unsigned index = if_nametoindex(peer_.c_str()); index != 0) {
                DeleteLink(index);  // takes the namespace's end with it
            }
            return true;
        },
        &ignored);
}

std::size_t VethRingPort::ReadBurst(std::size_t limit, const OnFrame& on_frame) {
    std::size_t count = 0;
    iovec parts[kQueue][2];
    mmsghdr messages[kQueue];
    alignas(cmsghdr) std::uint8_t controls[kQueue][kReceiveTimeControlBytes];
    while (count < limit) {
        const std::size_t want = std::min(read_count_, limit - count);
        for (std::size_t i = 0; i < want; ++i) {
            parts[i][0] = {&received_offloads_[i], sizeof(FrameOffload)};
            parts[i][1] = {received_[i].get(), kMaxTrain};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = parts[i];
            messages[i].msg_hdr.msg_iovlen = 2;
            messages[i].msg_hdr.msg_control = controls[i];
            messages[i].msg_hdr.msg_controllen = sizeof controls[i];
        }
        const int n = recvmmsg(fd_, messages, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) continue;
        // A frame the kernel cannot describe with an offload header is dropped by it with EINVAL.
        if (n < 0 && errno == EINVAL) {
            ++count;
            continue;
        }
        if (n <= 0) break;
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) bytes += messages[i].msg_len;
        read_count_ = ReadCount(static_cast<std::size_t>(n), bytes);
        if (bytes > kSendAtOnce) last_long_read_ = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            // A frame longer than the buffer arrives cut (MSG_TRUNC): skipped, not handed on.
            const std::size_t length = messages[i].msg_len;
            if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) == 0 &&
                length >= sizeof(FrameOffload)) {
                longest_read_ = std::max(longest_read_, length - sizeof(FrameOffload));
                const std::span<const std::uint8_t> control(
                    controls[i],
                    std::min(sizeof controls[i],
                             static_cast<std::size_t>(messages[i].msg_hdr.msg_controllen)));
                handing_out_ = i;
                on_frame(std::span<const std::uint8_t>(received_[i].get(),
                                                       length - sizeof(FrameOffload)),
                         received_offloads_[i], ParseReceiveTime(control).value_or(0));
                handing_out_ = kQueue;
            }
        }
        count += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < want) break;  // nothing more waiting
    }
    return count;
}

std::size_t VethRingPort::ReadCount(std::size_t frames, std::size_t bytes) {
    if (frames == 0 || bytes == 0) return kQueue;
    const std::size_t mean = (bytes + frames - 1) / frames;
    return std::clamp<std::size_t>(kReadBytes / mean, 1, kQueue);
}

bool VethRingPort::Write(std::span<const std::uint8_t> frame) {
    if (frame.size() > kMaxFrame) {
        ++write_drops_;
        return false;
    }
    return WriteOffloaded(frame, FrameOffload{});
}

bool VethRingPort::WriteOffloaded(std::span<const std::uint8_t> frame,
                                  const FrameOffload& offload) {
    if (frame.size() > kMaxTrain) {
        ++write_drops_;
        return false;
    }
    Batch& batch = Filling(frame.size());
    batch.offloads[batch.count] = offload;
    batch.places[batch.count] = {nullptr, batch.bytes.size(), frame.size()};
    batch.bytes.insert(batch.bytes.end(), frame.begin(), frame.end());
    batch.size += frame.size();
    ++batch.count;
    return true;
}

bool VethRingPort::WriteOffloadedFrom(FramePort& reader, std::span<const std::uint8_t> frame,
                                      const FrameOffload& offload) {
    auto* port = dynamic_cast<VethRingPort*>(&reader);
    if (port == nullptr || frame.size() < kLendFrom || frame.size() > kMaxTrain) {
        return WriteOffloaded(frame, offload);
    }
    Buffer buffer;
    if (spares_.empty()) {
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxTrain);
    } else {
        buffer = std::move(spares_.back());
        spares_.pop_back();
    }
    if (!port->Exchange(frame, buffer)) {
        spares_.push_back(std::move(buffer));
        return WriteOffloaded(frame, offload);
    }
    Batch& batch = Filling(frame.size());
    batch.offloads[batch.count] = offload;
    batch.places[batch.count] = {buffer.get(), 0, frame.size()};
    batch.taken.push_back(std::move(buffer));
    batch.size += frame.size();
    ++batch.count;
    ++taken_;
    return true;
}

VethRingPort::Batch& VethRingPort::Filling(std::size_t frame_size) {
    const Batch& full = batches_[handed_.load() % kBatches];
    if (full.count == kQueue || full.size + frame_size > kBatchBytes) Flush();
    Batch& batch = batches_[handed_.load() % kBatches];
    if (batch.count == 0) {
        for (Buffer& buffer : batch.taken) spares_.push_back(std::move(buffer));
        batch.taken.clear();
    }
    return batch;
}

bool VethRingPort::Exchange(std::span<const std::uint8_t> frame, Buffer& replacement) {
    if (handing_out_ == kQueue || frame.data() != received_[handing_out_].get()) return false;
    std::swap(received_[handing_out_], replacement);
    handing_out_ = kQueue;  // the frame's span stays valid: its bytes went with the buffer
    return true;
}

template <typename Ready>
void VethRingPort::Await(const Ready& ready, std::atomic<bool>& sleeps) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned round = 1; !ready(); ++round) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    if (ready()) return;
    std::unique_lock lock(mutex_);
    sleeps.store(true);
    changed_.wait(lock, [&] { return ready() || stop_; });
    sleeps.store(false);
}

void VethRingPort::Wake(const std::atomic<bool>& sleeps) {
    if (!sleeps.load()) return;
    {
        std::lock_guard lock(mutex_);  // free once the sleeper waits
    }
    changed_.notify_all();
}

void VethRingPort::Flush() {
    const std::uint64_t handed = handed_.load();
    Batch& batch = batches_[handed % kBatches];
    if (batch.count == 0) return;
    const auto now = std::chrono::steady_clock::now();
    const auto since_last = now - std::max(last_flush_, last_long_read_);
    last_flush_ = now;
    // A sleeping sender has sent everything, and only this thread hands it more.
    if (SendsAtOnce(batch.size, sender_sleeps_.load() && sent_.load() == handed, since_last)) {
        ++sent_at_once_;
        Send(batch);
        return;
    }
    handed_.store(handed + 1);
    Wake(sender_sleeps_);
    // The next batch to fill must be one the sender is done with.
    Await([&] { return handed + 1 - sent_.load() < kBatches; }, dispatcher_sleeps_);
}

bool VethRingPort::SendsAtOnce(std::size_t bytes, bool sender_idle,
                               std::chrono::steady_clock::duration since_last) {
    return bytes <= kSendAtOnce && sender_idle && since_last >= kSteady;
}

void VethRingPort::SendLoop() {
    for (;;) {
        Await([&] { return sent_.load() != handed_.load(); }, sender_sleeps_);
        const std::uint64_t next = sent_.load();
        if (next == handed_.load()) return;  // stopped, and nothing left to send
        Send(batches_[next % kBatches]);
        sent_.store(next + 1);
        // A dispatcher asleep for a free batch is woken once half of them are free (or nothing is
        // left to send), not at each batch sent: under a stream the sender is the slower of the
        // two, and waking it per batch had it fill one batch per wake-up and sleep again.
        if (handed_.load() - (next + 1) <= kBatches / 2) Wake(dispatcher_sleeps_);
    }
}

void VethRingPort::Send(Batch& batch) {
    iovec parts[kQueue][2];
    mmsghdr messages[kQueue] = {};
    for (std::size_t i = 0; i < batch.count; ++i) {
        const Batch::Place& place = batch.places[i];
        const std::uint8_t* bytes =
            place.taken != nullptr ? place.taken : batch.bytes.data() + place.start;
        parts[i][0] = {&batch.offloads[i], sizeof(FrameOffload)};
        parts[i][1] = {const_cast<std::uint8_t*>(bytes), place.length};
        messages[i].msg_hdr.msg_iov = parts[i];
        messages[i].msg_hdr.msg_iovlen = 2;
    }
    std::size_t sent = 0;
    while (sent < batch.count) {
        const int n =
            sendmmsg(fd_, messages + sent, static_cast<unsigned>(batch.count - sent), MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // The device refused the frame at the head (full backlog): it is lost, as on a wire.
            ++write_drops_;
            ++sent;
        }
    }
    batch.count = 0;
    batch.size = 0;
    batch.bytes.clear();  // the taken buffers stay: the dispatcher thread takes them back
}

}  // namespace nfx::vxd
