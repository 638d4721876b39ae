#include "drivers/tdi/host/flow_queue.h"

#include "platform/base/hop_stamps.h"

#if NFX_HAVE_FLOW_QUEUE

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnftnl/batch.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/icmp.h>
#include <linux/icmpv6.h>
#include <linux/if_ether.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netfilter/xt_NFQUEUE.h>
#include <netinet/ip6.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace nfx::tdi_host {
namespace {

constexpr const char* kOutputChain = "output";
constexpr const char* kInputChain = "input";
// The IPv4 table's chain of refusals (kept in step with the IPv6 table's output chain).
constexpr const char* kRefusalChain = "refuse";
// The IPv4 table's set of the users whose share of held packets is full (by uid, as the kernel
// names a socket's owner), and its number within the transaction that makes it.
constexpr const char* kFullSet = "full";
constexpr std::uint32_t kFullSetId = 1;
// The key type nftables gives a socket owner's uid (its datatype "uid"), so the set lists as such.
constexpr std::uint32_t kUidKeyType = 24;
const std::size_t kBufferSize = static_cast<std::size_t>(MNL_SOCKET_BUFFER_SIZE);
// The queue copies this much of each packet: an IPv4 header with options and the ports, or an IPv6
// header with its extension headers (up to 74 bytes of them) and TCP's flags.
constexpr int kCopyBytes = 128;
// Room for one of the queue's messages: the packet's copy, its header and the few attributes the
// queue adds (devices, owner, time) take well under a kilobyte, so none is ever cut short.
constexpr std::size_t kSlotBytes = 2048;
static_assert(kCopyBytes + 1024 <= kSlotBytes);
// The most messages (packets) a thread reads in one system call: a user's whole share, so that a
// flood's first packets fill that share within one read, and the kernel drops the user's next ones
// itself from then on.
constexpr std::size_t kReadSlots = FlowQueue::kHeldPerHolder;

struct MnlSocket {
    mnl_socket* socket = nullptr;
    ~MnlSocket() {
        if (socket != nullptr) mnl_socket_close(socket);
    }
};

struct Batch {
    std::unique_ptr<nftnl_batch, decltype(&nftnl_batch_free)> batch{
        nftnl_batch_alloc(static_cast<std::uint32_t>(kBufferSize),
                          static_cast<std::uint32_t>(kBufferSize)),
        &nftnl_batch_free};
    std::uint32_t seq = 1;
    char* Buffer() { return static_cast<char*>(nftnl_batch_buffer(batch.get())); }
    void Next() { (void)nftnl_batch_update(batch.get()); }
};

// Compares register 1 with `value` by `op`.
void AddCompare(nftnl_rule* rule, const void* value, std::uint32_t length, std::uint32_t op) {
    nftnl_expr* compare = nftnl_expr_alloc("cmp");
    nftnl_expr_set_u32(compare, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(compare, NFTNL_EXPR_CMP_OP, op);
    nftnl_expr_set(compare, NFTNL_EXPR_CMP_DATA, value, length);
    nftnl_rule_add_expr(rule, compare);
}

void AddPayloadCheck(nftnl_rule* rule, std::uint32_t base, std::uint32_t offset, const void* value,
                     std::uint32_t length, std::uint32_t op, std::uint8_t mask = 0) {
    nftnl_expr* load = nftnl_expr_alloc("payload");
    nftnl_expr_set_u32(load, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    nftnl_expr_set_u32(load, NFTNL_EXPR_PAYLOAD_BASE, base);
    nftnl_expr_set_u32(load, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(load, NFTNL_EXPR_PAYLOAD_LEN, length);
    nftnl_rule_add_expr(rule, load);
    if (mask != 0) {
        const std::uint8_t zero = 0;
        nftnl_expr* bits = nftnl_expr_alloc("bitwise");
        nftnl_expr_set_u32(bits, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
        nftnl_expr_set_u32(bits, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
        nftnl_expr_set_u32(bits, NFTNL_EXPR_BITWISE_LEN, 1);
        nftnl_expr_set(bits, NFTNL_EXPR_BITWISE_MASK, &mask, 1);
        nftnl_expr_set(bits, NFTNL_EXPR_BITWISE_XOR, &zero, 1);
        nftnl_rule_add_expr(rule, bits);
    }
    AddCompare(rule, value, length, op);
}

// Loads the packet's meta value `key` and compares it with `value`.
void AddMetaCheck(nftnl_rule* rule, std::uint32_t key, const void* value, std::uint32_t length,
                  std::uint32_t op) {
    nftnl_expr* load = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(load, NFTNL_EXPR_META_KEY, key);
    nftnl_expr_set_u32(load, NFTNL_EXPR_META_DREG, NFT_REG_1);
    nftnl_rule_add_expr(rule, load);
    AddCompare(rule, value, length, op);
}

// Drops the packet when the socket owner the kernel names is in the set of users whose share is
// full (no match where it names none).
void AddFullUserDrop(nftnl_rule* rule) {
    nftnl_expr* load = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(load, NFTNL_EXPR_META_KEY, NFT_META_SKUID);
    nftnl_expr_set_u32(load, NFTNL_EXPR_META_DREG, NFT_REG_1);
    nftnl_rule_add_expr(rule, load);
    nftnl_expr* lookup = nftnl_expr_alloc("lookup");
    nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
    nftnl_expr_set_str(lookup, NFTNL_EXPR_LOOKUP_SET, kFullSet);
    nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_SET_ID, kFullSetId);
    nftnl_rule_add_expr(rule, lookup);
    nftnl_expr* drop = nftnl_expr_alloc("immediate");
    nftnl_expr_set_u32(drop, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(drop, NFTNL_EXPR_IMM_VERDICT, NF_DROP);
    nftnl_rule_add_expr(rule, drop);
}

// Loads the connection tracking value `key` and compares it, masked, with `value` (4 bytes).
void AddTrackingCheck(nftnl_rule* rule, std::uint32_t key, std::uint32_t mask, std::uint32_t value,
                      std::uint32_t op) {
    nftnl_expr* load = nftnl_expr_alloc("ct");
    nftnl_expr_set_u32(load, NFTNL_EXPR_CT_KEY, key);
    nftnl_expr_set_u32(load, NFTNL_EXPR_CT_DREG, NFT_REG_1);
    nftnl_rule_add_expr(rule, load);
    const std::uint32_t zero = 0;
    nftnl_expr* bits = nftnl_expr_alloc("bitwise");
    nftnl_expr_set_u32(bits, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(bits, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
    nftnl_expr_set_u32(bits, NFTNL_EXPR_BITWISE_LEN, sizeof mask);
    nftnl_expr_set(bits, NFTNL_EXPR_BITWISE_MASK, &mask, sizeof mask);
    nftnl_expr_set(bits, NFTNL_EXPR_BITWISE_XOR, &zero, sizeof zero);
    nftnl_rule_add_expr(rule, bits);
    AddCompare(rule, &value, sizeof value, op);
}

// What a rule queues.
enum class Matched {
    kOutboundSyn,      // TCP, SYN without ACK, leaving
    kFirstDatagram,    // UDP, the first packet of a flow connection tracking has not confirmed
    kFirstEcho,        // an ICMP echo request of a user's socket, as kFirstDatagram
    kInboundSyn,       // TCP, SYN without ACK, arriving for a local listener
    kInboundDatagram,  // UDP, arriving, the first packet of a flow not confirmed (kFirstDatagram)
};

bool Arriving(Matched matched) {
    return matched == Matched::kInboundSyn || matched == Matched::kInboundDatagram;
}

const char* ChainOf(Matched matched) { return Arriving(matched) ? kInputChain : kOutputChain; }

// Hands the rule's packets to `queue`: the kernel's queue expression, or the NFQUEUE target when
// `compat`; with `bypass` they go on while nobody reads the queue.
void AddQueue(nftnl_rule* rule, std::uint16_t queue, bool compat, bool bypass) {
    if (!compat) {
        nftnl_expr* to_queue = nftnl_expr_alloc("queue");
        nftnl_expr_set_u16(to_queue, NFTNL_EXPR_QUEUE_NUM, queue);
        nftnl_expr_set_u16(to_queue, NFTNL_EXPR_QUEUE_TOTAL, 1);
        nftnl_expr_set_u16(to_queue, NFTNL_EXPR_QUEUE_FLAGS, bypass ? NFT_QUEUE_FLAG_BYPASS : 0);
        nftnl_rule_add_expr(rule, to_queue);
    } else {
        // The target's information, padded to the 8-byte alignment the kernel checks; the
        // expression takes the allocation over.
        constexpr std::size_t kInfoSize = 8;
        static_assert(sizeof(xt_NFQ_info_v3) <= kInfoSize);
        auto* info = static_cast<xt_NFQ_info_v3*>(std::calloc(1, kInfoSize));
        info->queuenum = queue;
        info->queues_total = 1;
        info->flags = bypass ? NFQ_FLAG_BYPASS : 0;
        nftnl_expr* target = nftnl_expr_alloc("target");
        nftnl_expr_set_str(target, NFTNL_EXPR_TG_NAME, "NFQUEUE");
        nftnl_expr_set_u32(target, NFTNL_EXPR_TG_REV, 3);
        nftnl_expr_set(target, NFTNL_EXPR_TG_INFO, info, kInfoSize);
        nftnl_rule_add_expr(rule, target);
    }
}

// A rule of the table: its packets, not to 127.0.0.1, to the queue. Only arriving packets (offers
// to listeners, new flows' first datagrams) bypass the queue while nobody reads it; outbound
// packets are then dropped. With `over_share` (outbound only), the rule before it: the same
// packets of a user whose share is full are dropped there and never take a place in the queue.
nftnl_rule* QueueRule(Matched matched, std::uint16_t queue, bool compat, bool over_share = false) {
    nftnl_rule* rule = nftnl_rule_alloc();
    nftnl_rule_set_u32(rule, NFTNL_RULE_FAMILY, NFPROTO_IPV4);
    nftnl_rule_set_str(rule, NFTNL_RULE_TABLE, FlowQueue::kTableName);
    nftnl_rule_set_str(rule, NFTNL_RULE_CHAIN, ChainOf(matched));
    const std::uint8_t tcp = IPPROTO_TCP, udp = IPPROTO_UDP, icmp = IPPROTO_ICMP, syn = 0x02;
    const std::uint8_t echo_request = ICMP_ECHO;
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK), root = 0;
    const bool echo = matched == Matched::kFirstEcho;
    const bool stream = matched == Matched::kOutboundSyn || matched == Matched::kInboundSyn;
    const bool bypass = Arriving(matched);
    AddPayloadCheck(rule, NFT_PAYLOAD_NETWORK_HEADER, 9,
                    stream ? &tcp
                    : echo ? &icmp
                           : &udp,
                    1, NFT_CMP_EQ);
    AddPayloadCheck(rule, NFT_PAYLOAD_NETWORK_HEADER, 16, &loopback, 4, NFT_CMP_NEQ);
    if (echo) {
        // Root's echo requests (its raw sockets' too) and the kernel's own (no socket named) are
        // not asked about; a user's come from a ping socket or a raw one a privilege opened.
        AddMetaCheck(rule, NFT_META_SKUID, &root, sizeof root, NFT_CMP_NEQ);
        AddPayloadCheck(rule, NFT_PAYLOAD_TRANSPORT_HEADER, 0, &echo_request, 1, NFT_CMP_EQ);
    }
    if (stream) {
        AddPayloadCheck(rule, NFT_PAYLOAD_TRANSPORT_HEADER, 13, &syn, 1, NFT_CMP_EQ, 0x12);
    } else {
        // A new flow whose entry is not yet confirmed: a flow that never has an answer stays
        // "new" for every datagram, but is confirmed once its first one has left.
        AddTrackingCheck(rule, NFT_CT_STATE, NF_CT_STATE_BIT(IP_CT_NEW), NF_CT_STATE_BIT(IP_CT_NEW),
                         NFT_CMP_EQ);
        AddTrackingCheck(rule, NFT_CT_STATUS, IPS_CONFIRMED, 0, NFT_CMP_EQ);
    }
    if (over_share) {
        AddFullUserDrop(rule);
    } else {
        AddQueue(rule, queue, compat, bypass);
    }
    return rule;
}

// The rules while the host would hold or ask about a user's new IPv4 flow: a user's (a socket
// owner the kernel names, not root) new IPv6 flow is refused at once, as the driver's records
// cannot carry it: a TCP connect's SYN is answered with a reset, the first packet of any other new
// flow with an ICMPv6 "administratively prohibited". Programs fall back to IPv4, where they are
// asked. Each arriving IPv6 TCP SYN without ACK, and the first datagram of each new arriving IPv6
// UDP flow (as IPv4's: new and not yet confirmed), not to ::1, goes to `queue` (with "bypass", as
// IPv4's arriving packets do), where the host lets it go only to a socket of root's. Over IPv4, a
// user's packets of the other transports a user may open without privilege (UDP-Lite, SCTP, DCCP)
// are refused the same way, with an ICMP "administratively prohibited": nothing would ask about
// them. Other protocols are left alone: a tunnel's (IPsec, GRE) packets keep the socket of the flow
// they carry, whose own packets were asked about, and raw sockets need a privilege.
std::vector<nftnl_rule*> RefusalRules(std::uint16_t queue, bool compat) {
    std::vector<nftnl_rule*> rules;
    const std::uint8_t tcp = IPPROTO_TCP, syn = 0x02;
    const std::uint32_t root = 0;
    for (const std::uint8_t unasked :
         {std::uint8_t{IPPROTO_UDPLITE}, std::uint8_t{IPPROTO_SCTP}, std::uint8_t{IPPROTO_DCCP}}) {
        nftnl_rule* rule = nftnl_rule_alloc();
        nftnl_rule_set_u32(rule, NFTNL_RULE_FAMILY, NFPROTO_IPV4);
        nftnl_rule_set_str(rule, NFTNL_RULE_TABLE, FlowQueue::kTableName);
        nftnl_rule_set_str(rule, NFTNL_RULE_CHAIN, kRefusalChain);
        AddMetaCheck(rule, NFT_META_SKUID, &root, sizeof root, NFT_CMP_NEQ);
        AddMetaCheck(rule, NFT_META_L4PROTO, &unasked, 1, NFT_CMP_EQ);
        nftnl_expr* reject = nftnl_expr_alloc("reject");
        nftnl_expr_set_u32(reject, NFTNL_EXPR_REJECT_TYPE, NFT_REJECT_ICMP_UNREACH);
        nftnl_expr_set_u8(reject, NFTNL_EXPR_REJECT_CODE, ICMP_PKT_FILTERED);
        nftnl_rule_add_expr(rule, reject);
        rules.push_back(rule);
    }
    for (const bool stream : {true, false}) {
        nftnl_rule* rule = nftnl_rule_alloc();
        nftnl_rule_set_u32(rule, NFTNL_RULE_FAMILY, NFPROTO_IPV6);
        nftnl_rule_set_str(rule, NFTNL_RULE_TABLE, FlowQueue::kTableName);
        nftnl_rule_set_str(rule, NFTNL_RULE_CHAIN, kOutputChain);
        // No match where the kernel names no owner (its own sockets).
        AddMetaCheck(rule, NFT_META_SKUID, &root, sizeof root, NFT_CMP_NEQ);
        AddMetaCheck(rule, NFT_META_L4PROTO, &tcp, 1, stream ? NFT_CMP_EQ : NFT_CMP_NEQ);
        if (stream) {
            AddPayloadCheck(rule, NFT_PAYLOAD_TRANSPORT_HEADER, 13, &syn, 1, NFT_CMP_EQ, 0x12);
        } else {
            AddTrackingCheck(rule, NFT_CT_STATE, NF_CT_STATE_BIT(IP_CT_NEW),
                             NF_CT_STATE_BIT(IP_CT_NEW), NFT_CMP_EQ);
            AddTrackingCheck(rule, NFT_CT_STATUS, IPS_CONFIRMED, 0, NFT_CMP_EQ);
        }
        nftnl_expr* reject = nftnl_expr_alloc("reject");
        nftnl_expr_set_u32(reject, NFTNL_EXPR_REJECT_TYPE,
                           stream ? NFT_REJECT_TCP_RST : NFT_REJECT_ICMP_UNREACH);
        nftnl_expr_set_u8(reject, NFTNL_EXPR_REJECT_CODE, stream ? 0 : ICMPV6_ADM_PROHIBITED);
        nftnl_rule_add_expr(rule, reject);
        rules.push_back(rule);
    }
    // The kernel names no owner of the socket an arriving packet is for: the host finds the
    // listener's, or the receiving socket's.
    const std::uint8_t udp = IPPROTO_UDP;
    for (const bool stream : {true, false}) {
        nftnl_rule* arriving = nftnl_rule_alloc();
        nftnl_rule_set_u32(arriving, NFTNL_RULE_FAMILY, NFPROTO_IPV6);
        nftnl_rule_set_str(arriving, NFTNL_RULE_TABLE, FlowQueue::kTableName);
        nftnl_rule_set_str(arriving, NFTNL_RULE_CHAIN, kInputChain);
        const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
        AddMetaCheck(arriving, NFT_META_L4PROTO, stream ? &tcp : &udp, 1, NFT_CMP_EQ);
        AddPayloadCheck(arriving, NFT_PAYLOAD_NETWORK_HEADER, offsetof(ip6_hdr, ip6_dst), &loopback,
                        sizeof loopback, NFT_CMP_NEQ);
        if (stream) {
            AddPayloadCheck(arriving, NFT_PAYLOAD_TRANSPORT_HEADER, 13, &syn, 1, NFT_CMP_EQ, 0x12);
        } else {
            AddTrackingCheck(arriving, NFT_CT_STATE, NF_CT_STATE_BIT(IP_CT_NEW),
                             NF_CT_STATE_BIT(IP_CT_NEW), NFT_CMP_EQ);
            AddTrackingCheck(arriving, NFT_CT_STATUS, IPS_CONFIRMED, 0, NFT_CMP_EQ);
        }
        AddQueue(arriving, queue, compat, true);
        rules.push_back(arriving);
    }
    return rules;
}

// Sends one batch and reads the kernel's answer to it: 0, or the first error's errno. Only the
// last message asks for an acknowledgement; a failing one is answered with its error.
int SendBatch(Batch& batch) {
    MnlSocket nl;
    nl.socket = mnl_socket_open(NETLINK_NETFILTER);
    if (nl.socket == nullptr) return errno;
    if (mnl_socket_bind(nl.socket, 0, MNL_SOCKET_AUTOPID) < 0) return errno;
    const timeval limit{5, 0};
    (void)setsockopt(mnl_socket_get_fd(nl.socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The batch's pages as one message (nftnl_batch_buffer is where the next message goes).
    std::vector<iovec> pages(static_cast<std::size_t>(nftnl_batch_iovec_len(batch.batch.get())));
    nftnl_batch_iovec(batch.batch.get(), pages.data(), static_cast<std::uint32_t>(pages.size()));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    msghdr message{};
    message.msg_name = &kernel;
    message.msg_namelen = sizeof kernel;
    message.msg_iov = pages.data();
    message.msg_iovlen = pages.size();
    if (::sendmsg(mnl_socket_get_fd(nl.socket), &message, 0) < 0) return errno;
    std::vector<char> buffer(kBufferSize);
    const unsigned port_id = mnl_socket_get_portid(nl.socket);
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl.socket, buffer.data(), buffer.size());
        if (n < 0) return errno;
        const int run =
            mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), 0, port_id, nullptr, nullptr);
        if (run < 0) return errno;
        if (run == MNL_CB_STOP) return 0;
    }
}

void BeginBatch(Batch& batch) {
    nftnl_batch_begin(batch.Buffer(), batch.seq++);
    batch.Next();
}
void EndBatch(Batch& batch) {
    nftnl_batch_end(batch.Buffer(), batch.seq++);
    batch.Next();
}

// Adds to the batch one message of `type` about the host's table of `family`.
void TableMessage(Batch& batch, std::uint16_t type, std::uint16_t flags,
                  std::uint16_t family = NFPROTO_IPV4) {
    nftnl_table* table = nftnl_table_alloc();
    nftnl_table_set_str(table, NFTNL_TABLE_NAME, FlowQueue::kTableName);
    nlmsghdr* header =
        nftnl_table_nlmsg_build_hdr(batch.Buffer(), type, family, flags, batch.seq++);
    nftnl_table_nlmsg_build_payload(header, table);
    nftnl_table_free(table);
    batch.Next();
}

// Both families' tables go, whether or not they are there (each made first, then deleted).
int DeleteTable() {
    Batch batch;
    BeginBatch(batch);
    for (const int family : {NFPROTO_IPV4, NFPROTO_IPV6}) {
        TableMessage(batch, NFT_MSG_NEWTABLE, NLM_F_CREATE, static_cast<std::uint16_t>(family));
        TableMessage(batch, NFT_MSG_DELTABLE, family == NFPROTO_IPV6 ? NLM_F_ACK : 0,
                     static_cast<std::uint16_t>(family));
    }
    EndBatch(batch);
    return SendBatch(batch);
}

// Adds the rules to the batch; the last one acknowledged when `ack`.
void AddRules(Batch& batch, const std::vector<nftnl_rule*>& rules, bool ack) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const std::uint16_t asked = ack && i + 1 == rules.size() ? NLM_F_ACK : 0;
        nlmsghdr* header = nftnl_rule_nlmsg_build_hdr(
            batch.Buffer(), NFT_MSG_NEWRULE,
            static_cast<std::uint16_t>(nftnl_rule_get_u32(rules[i], NFTNL_RULE_FAMILY)),
            NLM_F_APPEND | NLM_F_CREATE | asked, batch.seq++);
        nftnl_rule_nlmsg_build_payload(header, rules[i]);
        nftnl_rule_free(rules[i]);
        batch.Next();
    }
}

// Replaces the table, whether or not one is there, in one transaction: a table an earlier host
// left keeps dropping until this one is in place, and stays as it was when the kernel refuses it.
int ReplaceTable(std::uint16_t queue, bool compat) {
    Batch batch;
    BeginBatch(batch);
    for (const int family : {NFPROTO_IPV4, NFPROTO_IPV6}) {
        const auto in = static_cast<std::uint16_t>(family);
        TableMessage(batch, NFT_MSG_NEWTABLE, NLM_F_CREATE, in);
        TableMessage(batch, NFT_MSG_DELTABLE, 0, in);
        TableMessage(batch, NFT_MSG_NEWTABLE, NLM_F_CREATE, in);
    }
    for (const auto& [family, name, hook] :
         {std::tuple{NFPROTO_IPV4, kOutputChain, NF_INET_LOCAL_OUT},
          std::tuple{NFPROTO_IPV4, kInputChain, NF_INET_LOCAL_IN},
          std::tuple{NFPROTO_IPV4, kRefusalChain, NF_INET_LOCAL_OUT},
          std::tuple{NFPROTO_IPV6, kOutputChain, NF_INET_LOCAL_OUT},
          std::tuple{NFPROTO_IPV6, kInputChain, NF_INET_LOCAL_IN}}) {
        nftnl_chain* chain = nftnl_chain_alloc();
        nftnl_chain_set_str(chain, NFTNL_CHAIN_TABLE, FlowQueue::kTableName);
        nftnl_chain_set_str(chain, NFTNL_CHAIN_NAME, name);
        nftnl_chain_set_u32(chain, NFTNL_CHAIN_HOOKNUM, static_cast<std::uint32_t>(hook));
        nftnl_chain_set_s32(chain, NFTNL_CHAIN_PRIO, 0);
        nftnl_chain_set_str(chain, NFTNL_CHAIN_TYPE, "filter");
        nlmsghdr* header = nftnl_chain_nlmsg_build_hdr(batch.Buffer(), NFT_MSG_NEWCHAIN,
                                                       static_cast<std::uint16_t>(family),
                                                       NLM_F_CREATE, batch.seq++);
        nftnl_chain_nlmsg_build_payload(header, chain);
        nftnl_chain_free(chain);
        batch.Next();
    }
    nftnl_set* full = nftnl_set_alloc();
    nftnl_set_set_str(full, NFTNL_SET_TABLE, FlowQueue::kTableName);
    nftnl_set_set_str(full, NFTNL_SET_NAME, kFullSet);
    nftnl_set_set_u32(full, NFTNL_SET_FAMILY, NFPROTO_IPV4);
    nftnl_set_set_u32(full, NFTNL_SET_KEY_TYPE, kUidKeyType);
    nftnl_set_set_u32(full, NFTNL_SET_KEY_LEN, sizeof(std::uint32_t));
    nftnl_set_set_u32(full, NFTNL_SET_ID, kFullSetId);
    // Its keys are in the host's byte order, as the kernel loads a socket owner's uid (for nft's
    // listing of them).
    nftnl_udata_buf* about = nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN);
    if (about != nullptr) {
        constexpr std::uint32_t kHostOrder = 1;
        if (nftnl_udata_put_u32(about, NFTNL_UDATA_SET_KEYBYTEORDER, kHostOrder)) {
            nftnl_set_set_data(full, NFTNL_SET_USERDATA, nftnl_udata_buf_data(about),
                               nftnl_udata_buf_len(about));
        }
        nftnl_udata_buf_free(about);
    }
    nlmsghdr* header = nftnl_set_nlmsg_build_hdr(batch.Buffer(), NFT_MSG_NEWSET, NFPROTO_IPV4,
                                                 NLM_F_CREATE, batch.seq++);
    nftnl_set_nlmsg_build_payload(header, full);
    nftnl_set_free(full);
    batch.Next();
    // Only the last message is acknowledged (SendBatch reads up to the first answer); a failing
    // one is answered with its error either way. The host starts holding users' new flows, so
    // their IPv6 flows start refused.
    std::vector<nftnl_rule*> rules;
    for (const Matched matched :
         {Matched::kOutboundSyn, Matched::kFirstDatagram, Matched::kFirstEcho, Matched::kInboundSyn,
          Matched::kInboundDatagram}) {
        if (!Arriving(matched)) rules.push_back(QueueRule(matched, queue, compat, true));
        rules.push_back(QueueRule(matched, queue, compat));
    }
    for (nftnl_rule* rule : RefusalRules(queue, compat)) rules.push_back(rule);
    AddRules(batch, rules, true);
    EndBatch(batch);
    return SendBatch(batch);
}

// Empties the IPv6 table's chains and the IPv4 table's refusals and, when `refuse`, puts the
// refusal rules in them: one transaction, so no flow passes between the two.
int SetRefusal(bool refuse, std::uint16_t queue, bool compat) {
    Batch batch;
    BeginBatch(batch);
    for (const auto& [family, chain] :
         {std::pair{NFPROTO_IPV6, kOutputChain}, std::pair{NFPROTO_IPV6, kInputChain},
          std::pair{NFPROTO_IPV4, kRefusalChain}}) {
        nftnl_rule* all = nftnl_rule_alloc();
        nftnl_rule_set_u32(all, NFTNL_RULE_FAMILY, static_cast<std::uint32_t>(family));
        nftnl_rule_set_str(all, NFTNL_RULE_TABLE, FlowQueue::kTableName);
        nftnl_rule_set_str(all, NFTNL_RULE_CHAIN, chain);
        const bool last = !refuse && family == NFPROTO_IPV4;
        nlmsghdr* header = nftnl_rule_nlmsg_build_hdr(batch.Buffer(), NFT_MSG_DELRULE,
                                                      static_cast<std::uint16_t>(family),
                                                      last ? NLM_F_ACK : 0, batch.seq++);
        nftnl_rule_nlmsg_build_payload(header, all);
        nftnl_rule_free(all);
        batch.Next();
    }
    if (refuse) AddRules(batch, RefusalRules(queue, compat), true);
    EndBatch(batch);
    return SendBatch(batch);
}

// Puts the user `uid` in the set of users whose share is full, or takes them out of it: 0, or the
// kernel's errno (ENOENT: not in it).
int SetUserFull(std::uint32_t uid, bool full) {
    Batch batch;
    BeginBatch(batch);
    nftnl_set* set = nftnl_set_alloc();
    nftnl_set_set_str(set, NFTNL_SET_TABLE, FlowQueue::kTableName);
    nftnl_set_set_str(set, NFTNL_SET_NAME, kFullSet);
    nftnl_set_elem* user = nftnl_set_elem_alloc();
    nftnl_set_elem_set(user, NFTNL_SET_ELEM_KEY, &uid, sizeof uid);
    nftnl_set_elem_add(set, user);
    nlmsghdr* header = nftnl_set_elem_nlmsg_build_hdr(
        batch.Buffer(), full ? NFT_MSG_NEWSETELEM : NFT_MSG_DELSETELEM, NFPROTO_IPV4,
        static_cast<std::uint16_t>((full ? NLM_F_CREATE : 0) | NLM_F_ACK), batch.seq++);
    nftnl_set_elems_nlmsg_build_payload(header, set);
    nftnl_set_free(set);
    batch.Next();
    EndBatch(batch);
    return SendBatch(batch);
}

// One configuration message to the queue: 0, or an errno.
int Configure(mnl_socket* socket, std::uint16_t queue, const std::function<void(nlmsghdr*)>& fill) {
    std::vector<char> buffer(kBufferSize);
    nlmsghdr* header = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, queue);
    header->nlmsg_flags |= NLM_F_ACK;
    fill(header);
    if (mnl_socket_sendto(socket, header, header->nlmsg_len) < 0) return errno;
    const ssize_t n = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (n < 0) return errno;
    const int run = mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), 0,
                               mnl_socket_get_portid(socket), nullptr, nullptr);
    return run < 0 ? errno : 0;
}

}  // namespace

bool FlowQueue::Built() { return true; }

std::string FlowQueue::Start(std::uint16_t queue_number, Handler handler,
                             std::function<void()> tick, int tick_ms, std::size_t held_per_holder) {
    queue_number_ = queue_number;
    handler_ = std::move(handler);
    tick_ = std::move(tick);
    tick_ms_ = tick_ms;
    held_per_holder_ = held_per_holder;
    // The queue is bound before the table is replaced: packets queued from then on wait for the
    // reader. A table left behind is removed where the path cannot be had, as nobody will read it.
    mnl_socket* socket = mnl_socket_open(NETLINK_NETFILTER);
    if (socket == nullptr || mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        const int error = errno;
        if (socket != nullptr) mnl_socket_close(socket);
        (void)DeleteTable();
        return std::string("the netfilter queue cannot be opened: ") + std::strerror(error);
    }
    const int size = 8 << 20;
    (void)setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    const int on = 1;
    (void)setsockopt(mnl_socket_get_fd(socket), SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    int error = Configure(socket, queue_number, [](nlmsghdr* header) {
        nfq_nlmsg_cfg_put_cmd(header, AF_INET, NFQNL_CFG_CMD_BIND);
    });
    if (error == 0) {
        // Each packet comes with its socket's owner; a full queue drops (fail-open cleared).
        error = Configure(socket, queue_number, [](nlmsghdr* header) {
            nfq_nlmsg_cfg_put_params(header, NFQNL_COPY_PACKET, kCopyBytes);
            mnl_attr_put_u32(header, NFQA_CFG_QUEUE_MAXLEN, htonl(kQueueLength));
            mnl_attr_put_u32(header, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_UID_GID));
            mnl_attr_put_u32(header, NFQA_CFG_MASK,
                             htonl(NFQA_CFG_F_UID_GID | NFQA_CFG_F_FAIL_OPEN));
        });
    }
    if (error != 0) {
        mnl_socket_close(socket);
        // EPERM: another process reads the queue, and the table is its own.
        if (error != EPERM) (void)DeleteTable();
        return "netfilter queue " + std::to_string(queue_number) +
               " cannot be bound: " + std::strerror(error);
    }
    compat_ = false;
    error = ReplaceTable(queue_number, false);
    if (error != 0) {
        compat_ = true;
        error = ReplaceTable(queue_number, true);
    }
    if (error != 0) {
        (void)DeleteTable();
        mnl_socket_close(socket);
        return std::string(
                   "the kernel refused the queue rule (neither nftables' queue nor the "
                   "NFQUEUE target): ") +
               std::strerror(error);
    }
    stopped_ = false;
    lead_buffer_.resize(kReadSlots * kSlotBytes);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    port_id_ = mnl_socket_get_portid(socket);
    fd_ = mnl_socket_get_fd(socket);
    socket_ = socket;
    next_tick_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(tick_ms_);
    std::lock_guard lock(team_lock_);
    stopping_ = false;
    joined_ = false;
    led_ = true;
    reading_ = 1;
    threads_.emplace_back([this] { Member(true); });
    return {};
}

void FlowQueue::Stop() {
    if (socket_ == nullptr) return;
    {
        std::lock_guard lock(rules_lock_);
        stopped_ = true;
        (void)DeleteTable();
    }
    {
        // Nobody reads any more once the thread reading sees the stop.
        std::unique_lock lock(team_lock_);
        stopping_ = true;
        turn_.notify_all();
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        none_reading_.wait(lock, [this] { return reading_ == 0; });
    }
    std::vector<std::uint32_t> waiting;
    {
        std::lock_guard lock(socket_lock_);
        for (const auto& entry : waiting_) waiting.push_back(entry.first);
    }
    {
        std::lock_guard lock(rules_lock_);
        full_users_.clear();
    }
    for (const std::uint32_t id : waiting) Verdict(id, true);
    std::lock_guard lock(socket_lock_);
    mnl_socket_close(socket_);
    socket_ = nullptr;
    ::close(stop_fd_);
    stop_fd_ = -1;
}

void FlowQueue::Join() {
    std::list<std::thread> threads;
    std::deque<Work> left;
    {
        std::lock_guard lock(team_lock_);
        stopping_ = true;
        joined_ = true;
        turn_.notify_all();
        threads.swap(threads_);
        left.swap(pending_);
    }
    for (Work& work : left) work(false);
    for (std::thread& thread : threads) thread.join();
}

int FlowQueue::RefuseUnaskable(bool refuse) {
    std::lock_guard lock(rules_lock_);
    return stopped_ ? 0 : SetRefusal(refuse, queue_number_, compat_);
}

void FlowQueue::Verdict(std::uint32_t packet_id, bool accept) {
    const std::pair<std::uint32_t, bool> one{packet_id, accept};
    Verdicts({&one, 1});
}

void FlowQueue::Verdicts(std::span<const std::pair<std::uint32_t, bool>> verdicts) {
    if (verdicts.empty()) return;
    // One message per packet, all sent in one system call: the kernel takes them in turn (one
    // that names a packet already decided is answered with an error and does not stop the rest).
    constexpr std::size_t kVerdictBytes = 64;  // a verdict's message takes 32
    constexpr std::size_t kOnStack = 16;
    char few[kOnStack * kVerdictBytes];
    std::vector<char> many;
    if (verdicts.size() > kOnStack) many.resize(verdicts.size() * kVerdictBytes);
    char* const buffer = many.empty() ? few : many.data();
    std::size_t used = 0;
    for (const auto& [packet_id, accept] : verdicts) {
        nlmsghdr* header = nfq_nlmsg_put(buffer + used, NFQNL_MSG_VERDICT, queue_number_);
        nfq_nlmsg_verdict_put(header, static_cast<int>(packet_id), accept ? NF_ACCEPT : NF_DROP);
        used += NLMSG_ALIGN(header->nlmsg_len);
    }
    std::vector<std::uint32_t> freed;  // users whose held packets fell to the low mark
    {
        std::lock_guard lock(socket_lock_);
        if (socket_ == nullptr) return;
        for (const auto& verdict : verdicts) {
            const auto waiting = waiting_.find(verdict.first);
            if (waiting == waiting_.end()) continue;
            const Holder holder = waiting->second;
            const auto held = held_.find(holder);
            std::size_t left = 0;
            if (held != held_.end()) {
                left = --held->second;
                if (left == 0) held_.erase(held);
            }
            if (holder.first == HolderKind::kUser && holder.second != 0 && left == LowMark()) {
                freed.push_back(holder.second);
            }
            waiting_.erase(waiting);
        }
        NfxHop_Stamp("queue", 28);
        (void)mnl_socket_sendto(socket_, buffer, used);
    }
    for (const std::uint32_t uid : freed) KeepShare(uid);
}

std::size_t FlowQueue::LowMark() const {
    return held_per_holder_ - std::max<std::size_t>(1, held_per_holder_ / 4);
}

void FlowQueue::KeepShare(std::uint32_t uid) {
    std::lock_guard rules(rules_lock_);
    if (stopped_) return;
    std::size_t held = 0;
    {
        std::lock_guard lock(socket_lock_);
        const auto found = held_.find({HolderKind::kUser, uid});
        if (found != held_.end()) held = found->second;
    }
    const bool listed = full_users_.contains(uid);
    const bool full = held >= held_per_holder_ || (listed && held > LowMark());
    if (full == listed) return;
    const int error = SetUserFull(uid, full);
    if (full) {
        // Counted as in the set even where the kernel refused it (the share is then kept as
        // before, by dropping here what comes past it): it is not tried again for each packet.
        full_users_.insert(uid);
    } else if (error == 0 || error == ENOENT) {
        full_users_.erase(uid);
    }
    // A user the kernel would not take out of the set is tried again at the next tick: their new
    // flows, dropped before the queue, would never bring them down to the low mark again.
}

void FlowQueue::KeepShares() {
    std::vector<std::uint32_t> listed;
    {
        std::lock_guard rules(rules_lock_);
        listed.assign(full_users_.begin(), full_users_.end());
    }
    for (const std::uint32_t uid : listed) KeepShare(uid);
}

bool FlowQueue::Admit(std::uint32_t packet_id, const Holder& holder) {
    bool admitted = false;
    std::size_t count = 0;  // the holder's packets held, when counted
    {
        std::lock_guard lock(socket_lock_);
        std::size_t& held = held_[holder];
        const bool counted = holder != Holder{HolderKind::kUser, 0};
        if (!counted || held < held_per_holder_) {
            ++held;
            waiting_[packet_id] = holder;
            admitted = true;
        }
        if (counted) count = held;
    }
    // A user whose share is full: the kernel drops their next new flows itself.
    if (holder.first == HolderKind::kUser && count >= held_per_holder_) KeepShare(holder.second);
    if (admitted) return true;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(said_lock_);
    const auto said = said_full_.find(holder);
    if (said != said_full_.end() && now - said->second < std::chrono::minutes(1)) return false;
    said_full_[holder] = now;
    const std::string whose = holder.first == HolderKind::kUser
                                  ? "uid " + std::to_string(holder.second)
                              : holder.first == HolderKind::kListener
                                  ? "offers to local port " + std::to_string(holder.second)
                                  : std::string("sockets of no user");
    std::fprintf(stderr,
                 "nfxtdid: %s: %zu new flows wait for a verdict; further ones are dropped until "
                 "one is decided\n",
                 whose.c_str(), held_per_holder_);
    return false;
}

std::vector<FlowQueue::Work> FlowQueue::Handle(std::span<const iovec> datagrams) {
    struct Context {
        FlowQueue* queue;
        std::vector<QueuedFlow> flows;
        // Decided at once: accepted (not a flow we decide), or dropped (past their holder's
        // share, or unreadable IPv6 ones).
        std::vector<std::pair<std::uint32_t, bool>> decided;
        std::vector<std::pair<std::uint32_t, Offer6>> offers6;
        // Datagrams with the index of the device each arrived on (0: none named).
        std::vector<std::tuple<std::uint32_t, Datagram6, std::uint32_t>> datagrams6;
    } context{this, {}, {}, {}, {}};
    const auto on_packet = [](const nlmsghdr* header, void* data) -> int {
        auto* c = static_cast<Context*>(data);
        nlattr* attributes[NFQA_MAX + 1] = {};
        if (nfq_nlmsg_parse(header, attributes) < 0 || attributes[NFQA_PACKET_HDR] == nullptr) {
            return MNL_CB_OK;
        }
        nfqnl_msg_packet_hdr packet_header;
        if (mnl_attr_get_payload_len(attributes[NFQA_PACKET_HDR]) < sizeof packet_header) {
            return MNL_CB_OK;
        }
        std::memcpy(&packet_header, mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]),
                    sizeof packet_header);
        const std::uint32_t id = ntohl(packet_header.packet_id);
        std::optional<std::uint32_t> uid;
        if (attributes[NFQA_UID] != nullptr &&
            mnl_attr_get_payload_len(attributes[NFQA_UID]) == sizeof(std::uint32_t)) {
            uid = ntohl(mnl_attr_get_u32(attributes[NFQA_UID]));
        }
        std::span<const std::uint8_t> payload;
        if (attributes[NFQA_PAYLOAD] != nullptr) {
            payload = std::span(
                static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD])),
                mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD]));
        }
        if (packet_header.hw_protocol == htons(ETH_P_IPV6)) {
            // Only the IPv6 table's offers and new flows' datagrams come here; one that cannot
            // be read is dropped.
            if (const std::optional<Offer6> offer = ParseOffer6Packet(payload)) {
                c->offers6.emplace_back(id, *offer);
            } else if (const std::optional<Datagram6> datagram = ParseDatagram6Packet(payload)) {
                std::uint32_t device = 0;
                if (attributes[NFQA_IFINDEX_INDEV] != nullptr &&
                    mnl_attr_get_payload_len(attributes[NFQA_IFINDEX_INDEV]) ==
                        sizeof(std::uint32_t)) {
                    device = ntohl(mnl_attr_get_u32(attributes[NFQA_IFINDEX_INDEV]));
                }
                c->datagrams6.emplace_back(id, *datagram, device);
            } else {
                c->decided.emplace_back(id, false);
            }
            return MNL_CB_OK;
        }
        std::optional<FlowEnds> ends = payload.empty() ? std::nullopt : ParseFlowPacket(payload);
        if (ends) {
            // An arriving packet's local end is its destination.
            const bool inbound = packet_header.hook == NF_INET_LOCAL_IN;
            NfxHop_Stamp("queue", inbound ? 23 : 22);
            if (inbound) {
                std::swap(ends->local_address, ends->remote_address);
                std::swap(ends->local_port, ends->remote_port);
            }
            const Holder holder = inbound ? Holder{HolderKind::kListener, ends->local_port}
                                  : uid   ? Holder{HolderKind::kUser, *uid}
                                          : Holder{HolderKind::kUnowned, 0};
            // Counted in the read: a user whose share fills within it goes into the set before
            // the handler sees any of its packets.
            if (c->queue->Admit(id, holder)) {
                c->flows.push_back({id, *ends, inbound, inbound ? std::nullopt : uid});
            } else {
                c->decided.emplace_back(id, false);
            }
        } else {
            c->decided.emplace_back(id, true);
        }
        return MNL_CB_OK;
    };
    for (const iovec& datagram : datagrams) {
        (void)mnl_cb_run(datagram.iov_base, datagram.iov_len, 0, port_id_, on_packet, &context);
    }
    Verdicts(context.decided);
    context.decided.clear();
    if (!context.offers6.empty()) {
        // Decided here, by the owner of the listener each is for: none found refuses it.
        std::vector<Listener6> listeners;
        const bool listed = net::DumpTcp6Listeners(listeners) == 0;
        for (const auto& [id, offer] : context.offers6) {
            context.decided.emplace_back(
                id, listed && Offer6GoesOn(listeners, offer.local_address, offer.local_port));
        }
    }
    // Asked through a socket each reading thread keeps (they never change their namespace).
    thread_local net::SockDiagSocket diag;
    for (const auto& [id, datagram, device] : context.datagrams6) {
        // Decided here too, by the owner of the socket the kernel delivers it to (one bound to
        // any address included): root's (or the kernel's) gets it; a user's, none, or a failed
        // lookup refuses it. Dropped, the flow's tracking entry goes with it, so its next
        // datagram is decided afresh (a server bound meanwhile is not passed over).
        net::Inet6Socket socket;
        const int found =
            diag.FindUdp6(datagram.local_address, datagram.local_port, datagram.remote_address,
                          datagram.remote_port, device, socket);
        context.decided.emplace_back(id, found == 0 && socket.uid == 0);
    }
    Verdicts(context.decided);
    std::vector<Work> works;
    for (const QueuedFlow& flow : context.flows) {
        if (Work work = handler_(flow)) works.push_back(std::move(work));
    }
    return works;
}

namespace {

// Reads up to `slots` of the queue's datagrams into `bytes` (as many slots of kSlotBytes) in one
// system call, without waiting: each datagram read, in `read`. False when none was read.
bool ReadDatagrams(int fd, char* bytes, std::size_t slots, std::vector<iovec>& read) {
    std::array<iovec, kReadSlots> pages;
    std::array<mmsghdr, kReadSlots> headers{};
    slots = std::min(slots, kReadSlots);
    for (std::size_t i = 0; i < slots; ++i) {
        pages[i] = {bytes + i * kSlotBytes, kSlotBytes};
        headers[i].msg_hdr.msg_iov = &pages[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int n =
        ::recvmmsg(fd, headers.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    read.clear();
    for (int i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        read.push_back({pages[at].iov_base, headers[at].msg_len});
    }
    return !read.empty();
}

// What a thread that reads the queue awhile reads it into (a thread reads in one place at a time).
constexpr std::size_t kAwhileSlots = 8;
char* AwhileBuffer() {
    thread_local std::vector<char> buffer(kAwhileSlots * kSlotBytes);
    return buffer.data();
}

}  // namespace

bool FlowQueue::HandOver(std::vector<Work> works, bool reading) {
    std::size_t wake = 0;  // threads to wake, once the lock is let go (a woken one takes it)
    bool stopping = false;
    {
        std::lock_guard lock(team_lock_);
        stopping = stopping_;
        if (!stopping) {
            for (Work& work : works) pending_.push_back(std::move(work));
            if (reading) {
                // This thread reads no more: counted off here, in the same hold of the lock; a
                // waiting thread, or the first one started below, reads on.
                led_ = false;
                --reading_;
            }
            wake = pending_.size() + (reading ? 1 : 0);
        }
    }
    if (stopping) {
        for (Work& work : works) work(false);
        return false;
    }
    if (wake > 1) {
        turn_.notify_all();
    } else if (wake == 1) {
        turn_.notify_one();
    }
    // One thread for each work not yet taken, and one to read where nobody does (a waiting thread
    // reads before it takes work): each started outside the lock, so that the first reads on
    // while the others are started. Counted as waiting before it runs.
    for (;;) {
        {
            std::lock_guard lock(team_lock_);
            if (stopping_ || waiting_threads_ >= pending_.size() + (led_ ? 0 : 1)) break;
            ++waiting_threads_;
        }
        std::optional<std::thread> started;
        try {
            started.emplace([this] { Member(false); });
        } catch (const std::system_error&) {
            std::lock_guard lock(team_lock_);
            --waiting_threads_;
            break;
        }
        std::unique_lock lock(team_lock_);
        if (!joined_) {
            threads_.push_back(std::move(*started));
            continue;
        }
        // Join has taken the threads already: this one, which ends at once, is joined here.
        lock.unlock();
        started->join();
        break;
    }
    // Works no thread can be had for are told so; the reading nobody can take stays here.
    std::vector<Work> refused;
    bool handed = reading;
    {
        std::lock_guard lock(team_lock_);
        if (reading && !led_ && waiting_threads_ == 0 && !stopping_) {
            led_ = true;
            ++reading_;
            handed = false;
        }
        const std::size_t takers = waiting_threads_ - (led_ || waiting_threads_ == 0 ? 0 : 1);
        while (!stopping_ && pending_.size() > takers) {
            refused.push_back(std::move(pending_.back()));
            pending_.pop_back();
        }
    }
    for (Work& work : refused) work(false);
    return handed;
}

void FlowQueue::Member(bool leading) {
    for (;;) {
        Work work;
        if (leading) {
            // A work comes with the reading handed over (and counted off); none, once stopping.
            work = Lead();
            if (!work) {
                std::lock_guard lock(team_lock_);
                if (--reading_ == 0 && stopping_) none_reading_.notify_all();
                return;
            }
        } else {
            std::unique_lock lock(team_lock_);
            turn_.wait(lock, [this] { return stopping_ || !led_ || !pending_.empty(); });
            --waiting_threads_;
            if (stopping_) return;
            if (!led_) {
                led_ = true;
                ++reading_;
                leading = true;
                continue;
            }
            work = std::move(pending_.front());
            pending_.pop_front();
        }
        work(true);
        work = nullptr;
        std::lock_guard lock(team_lock_);
        if (stopping_) return;
        ++waiting_threads_;
        leading = false;
    }
}

FlowQueue::Work FlowQueue::Lead() {
    std::vector<iovec> read;
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, tick_ms_);
        if (ready < 0 && errno != EINTR) return {};
        if (fds[1].revents != 0) return {};
        if (std::chrono::steady_clock::now() >= next_tick_) {
            next_tick_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(tick_ms_);
            if (tick_) tick_();
            KeepShares();
            std::lock_guard lock(said_lock_);
            std::erase_if(said_full_, [](const auto& entry) {
                return std::chrono::steady_clock::now() - entry.second >= std::chrono::minutes(1);
            });
        }
        if (ready <= 0) continue;
        if ((fds[0].revents & POLLIN) == 0) continue;
        // The leading thread's own buffer: it hands the reading over only once it is done with
        // what it read.
        if (!ReadDatagrams(fd_, lead_buffer_.data(), kReadSlots, read)) continue;
        std::vector<Work> works = Handle(read);
        if (works.empty()) continue;
        // This thread decides the first itself; the reading goes on in another.
        Work own = std::move(works.front());
        works.erase(works.begin());
        if (HandOver(std::move(works), true)) return own;
        own(false);
    }
}

void FlowQueue::ReadAwhile(std::chrono::microseconds budget) {
    {
        std::lock_guard lock(team_lock_);
        if (stopping_) return;
        ++reading_;
    }
    char* const buffer = AwhileBuffer();
    std::vector<iovec> read;
    std::vector<Work> works;
    const auto until = std::chrono::steady_clock::now() + budget;
    for (;;) {
        if (ReadDatagrams(fd_, buffer, kAwhileSlots, read)) {
            works = Handle(read);
            break;
        }
        if (std::chrono::steady_clock::now() >= until) break;
    }
    {
        std::lock_guard lock(team_lock_);
        if (--reading_ == 0 && stopping_) none_reading_.notify_all();
    }
    if (!works.empty()) (void)HandOver(std::move(works), false);
}

}  // namespace nfx::tdi_host

#else  // without the queue's libraries

namespace nfx::tdi_host {

bool FlowQueue::Built() { return false; }

std::string FlowQueue::Start(std::uint16_t, Handler, std::function<void()>, int, std::size_t) {
    return "built without libnetfilter-queue, libmnl and libnftnl: programs are seen only through "
           "nfxrun or the interposer";
}
void FlowQueue::Stop() {}
int FlowQueue::RefuseUnaskable(bool) { return 0; }
void FlowQueue::Join() {}
void FlowQueue::Verdict(std::uint32_t, bool) {}
void FlowQueue::Verdicts(std::span<const std::pair<std::uint32_t, bool>>) {}
void FlowQueue::ReadAwhile(std::chrono::microseconds) {}

}  // namespace nfx::tdi_host

#endif
