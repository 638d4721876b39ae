/* Frame parsing and Internet checksums. Every length read from the frame is checked against the
 * bytes actually held before it is used. */
#include <stddef.h>

#include "internal/engine.h"

/* VxdParse_Frame leaves the log's texts past their first bytes as they were. */
_Static_assert(offsetof(VxdParse, log) + sizeof(VxdLogBuild) == sizeof(VxdParse) &&
                   offsetof(VxdLogBuild, text2) ==
                       offsetof(VxdLogBuild, text1) + VXD_LOG_TEXT12_BYTES &&
                   offsetof(VxdLogBuild, text3) ==
                       offsetof(VxdLogBuild, text2) + VXD_LOG_TEXT12_BYTES &&
                   sizeof(VxdLogBuild) - offsetof(VxdLogBuild, text3) < VXD_LOG_TEXT3_BYTES + 8u,
               "the parse's log and its texts come last");

static uint8_t SegmentKind(uint8_t flags) {
    const int ack = (flags & VXD_TCP_FLAG_ACK) != 0;
    if (flags & 0x02u) return ack ? VXD_SEG_SYN_ACK : VXD_SEG_SYN;
    if (flags & 0x01u) return ack ? VXD_SEG_FIN_ACK : VXD_SEG_FIN;
    if (flags & 0x04u) return ack ? VXD_SEG_RST_ACK : VXD_SEG_RST;
    return ack ? VXD_SEG_ACK : VXD_SEG_OTHER;
}

static void ParseTransport(VxdParse* p) {
    const uint8_t* seg = p->frame + p->transport_offset;
    const uint32_t length = p->transport_length;
    if (p->protocol == VXD_PROTO_TCP) {
        uint32_t data_offset;
        if (length < 20u) {
            p->flags |= VXD_PF_MALFORMED;
            return;
        }
        data_offset = (uint32_t)(seg[12] >> 4) * 4u;
        if (data_offset < 20u || data_offset > length) {
            p->flags |= VXD_PF_MALFORMED;
            return;
        }
        p->src_port = Vxd_Be16(seg);
        p->dst_port = Vxd_Be16(seg + 2);
        p->seq = Vxd_Be32(seg + 4);
        p->ack = Vxd_Be32(seg + 8);
        p->tcp_flags = seg[13];
        p->window = Vxd_Be16(seg + 14);
        p->tcp_options_length = (uint16_t)(data_offset - 20u);
        p->payload_offset = (uint16_t)(p->transport_offset + data_offset);
        p->payload_length = (uint16_t)(length - data_offset);
        p->segment_kind = SegmentKind(p->tcp_flags);
    } else if (p->protocol == VXD_PROTO_UDP) {
        if (length < 8u) {
            p->flags |= VXD_PF_MALFORMED;
            return;
        }
        p->src_port = Vxd_Be16(seg);
        p->dst_port = Vxd_Be16(seg + 2);
        p->payload_offset = (uint16_t)(p->transport_offset + 8u);
        p->payload_length = (uint16_t)(length - 8u);
    } else {
        p->payload_offset = p->transport_offset;
        p->payload_length = (uint16_t)length;
    }
}

/* The LLC header at byte `at` of a Token Ring or FDDI frame: SNAP (AA AA 03, OUI, EtherType), or
 * the IP SAP (06 06) with a one-byte unnumbered or a two-byte numbered control field. Sets the
 * frame kind (first of the medium's three given) and the link header length; 0 for other LLC
 * headers and for frames too short for theirs. */
static int ParseLlc(VxdParse* p, const uint8_t* frame, uint32_t length, uint32_t at,
                    uint8_t first_kind) {
    uint32_t control;
    if (at > length || length - at < 3u) return 0;
    if (frame[at] == 0xAAu && frame[at + 1] == 0xAAu) {
        if (length - at < 8u) return 0;
        p->frame_kind = first_kind;
        p->link_length = (uint16_t)(at + 8u);
        p->ethertype = Vxd_Be16(frame + at + 6);
        return 1;
    }
    if (frame[at] != 0x06u || frame[at + 1] != 0x06u) return 0;
    control = (frame[at + 2] & 0x03u) == 0x03u ? 1u : 2u;
    if (length - at < 2u + control) return 0;
    p->frame_kind = (uint8_t)(first_kind + control);
    p->link_length = (uint16_t)(at + 2u + control);
    p->ethertype = VXD_ETHERTYPE_IPV4;
    return 1;
}

/* The link header by medium; 0 when the frame carries nothing the engine inspects. */
static int ParseLink(VxdParse* p, const uint8_t* frame, uint32_t length, uint32_t medium) {
    uint32_t type;
    if (medium == VXD_MEDIUM_802_5) {
        /* AC, FC, destination, source (its top bit: routing information follows) */
        uint32_t routing = 0;
        if (length < 14u) return 0;
        p->mac_offset = 2;
        memcpy(p->dst_mac, frame + 2, 6);
        memcpy(p->src_mac, frame + 8, 6);
        p->src_mac[0] &= 0x7Fu;
        if ((frame[1] & 0xC0u) != 0x40u) return 0; /* MAC frames carry no LLC */
        if (frame[8] & 0x80u) {
            if (length < 15u) return 0;
            routing = frame[14] & 0x1Fu;
            if (routing < 2u || (routing & 1u) || routing > length - 14u) return 0;
            p->routing_length = (uint8_t)routing;
        }
        return ParseLlc(p, frame, length, 14u + routing, VXD_FRAME_TOKEN_RING_SNAP);
    }
    if (medium == VXD_MEDIUM_FDDI) {
        /* FC, destination, source; asynchronous LLC frames only */
        if (length < 13u) return 0;
        p->mac_offset = 1;
        memcpy(p->dst_mac, frame + 1, 6);
        memcpy(p->src_mac, frame + 7, 6);
        if ((frame[0] & 0xF8u) != 0x50u) return 0;
        return ParseLlc(p, frame, length, 13u, VXD_FRAME_FDDI_SNAP);
    }
    /* Ethernet, and WAN adapters, which present their frames as Ethernet */
    if (length < 14u) return 0;
    memcpy(p->dst_mac, frame, 6);
    memcpy(p->src_mac, frame + 6, 6);
    type = Vxd_Be16(frame + 12);
    if (type <= 1500u) {
        if (length < 22u || frame[14] != 0xAAu || frame[15] != 0xAAu) return 0;
        p->frame_kind = VXD_FRAME_802_3_SNAP;
        p->link_length = 22;
        p->ethertype = Vxd_Be16(frame + 20);
    } else {
        p->frame_kind = VXD_FRAME_ETHERNET;
        p->link_length = 14;
        p->ethertype = (uint16_t)type;
    }
    return 1;
}

/* Clears the parse up to its log's texts by 16-byte stores. GCC turns a clearing loop, or a
 * memset of this size, into a string instruction whose start-up costs more than the stores (a
 * quarter of a parse); its loop-pattern pass is kept out of this function. */
typedef uint8_t VxdBytes16 __attribute__((vector_size(16), may_alias, aligned(1)));
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
static void
ClearParse(VxdParse* p) {
    enum { kCleared = offsetof(VxdParse, log) + offsetof(VxdLogBuild, text1) };
    const VxdBytes16 zero = {0};
    uint8_t* at = (uint8_t*)p;
    uint32_t i;
    for (i = 0; i + 16u <= kCleared; i += 16u) memcpy(at + i, &zero, 16);
    memset(at + (kCleared & ~15u), 0, kCleared % 16u);
}

void VxdParse_Frame(VxdAdapter* adapter, uint8_t* frame, uint32_t length, uint8_t direction,
                    VxdParse* p) {
    uint32_t available;
    uint32_t ihl;
    const uint8_t* ip;
    /* Everything before the log's texts is cleared; the texts are strings, written and read up to
     * their ends, so an empty one needs its first byte alone (most of the record's size). */
    ClearParse(p);
    p->log.text1[0] = p->log.text2[0] = p->log.text3[0] = 0;
    p->frame = frame;
    p->length = length;
    p->direction = direction;
    p->segment_kind = VXD_SEG_OTHER;
    if (length < 14u && (adapter == NULL || adapter->medium != VXD_MEDIUM_FDDI || length < 13u)) {
        p->flags |= VXD_PF_SHORT;
        return;
    }
    if (!ParseLink(p, frame, length, adapter != NULL ? adapter->medium : VXD_MEDIUM_802_3)) return;
    if (p->ethertype != VXD_ETHERTYPE_IPV4) return;
    p->ip_offset = p->link_length;
    available = length - p->link_length;
    ip = frame + p->ip_offset;
    if (available < 20u) {
        p->flags |= VXD_PF_SHORT | VXD_PF_MALFORMED;
        return;
    }
    ihl = (uint32_t)(ip[0] & 0x0Fu) * 4u;
    p->ip_version = (uint8_t)(ip[0] >> 4);
    if (ihl < 20u || ihl > available) {
        p->flags |= VXD_PF_MALFORMED;
        return;
    }
    p->ip_header_length = (uint16_t)ihl;
    if (direction == 0 && VxdChecksum(ip, ihl, 0) != 0) {
        p->flags |= VXD_PF_CHECKSUM;
        return;
    }
    if (p->ip_version != 4u) {
        p->flags |= VXD_PF_NOT_IPV4;
        return;
    }
    p->ip_total = Vxd_Be16(ip + 2);
    if (p->ip_total < ihl) {
        p->flags |= VXD_PF_MALFORMED;
        return;
    }
    if (p->ip_total > available) {
        p->flags |= VXD_PF_SHORT;
        return;
    }
    p->tos = ip[1];
    p->protocol = ip[9];
    p->src = Vxd_Be32(ip + 12);
    p->dst = Vxd_Be32(ip + 16);
    p->more_fragments = (ip[6] & 0x20u) != 0;
    p->fragment_offset = (uint16_t)(Vxd_Be16(ip + 6) & 0x1FFFu);
    p->first_fragment = p->fragment_offset == 0;
    p->transport_offset = (uint16_t)(p->ip_offset + ihl);
    p->transport_length = (uint16_t)(p->ip_total - ihl);
    if (p->first_fragment) ParseTransport(p);
}

/* Ones-complement sum of 16-bit wire-order words (an odd last byte padded with zero), folded and
 * complemented; initial is a partial sum to start from. */
uint16_t VxdChecksum(const uint8_t* data, uint32_t length, uint32_t initial) {
    uint64_t sum = initial;
    uint32_t i;
    for (i = 0; i + 1u < length; i += 2u) sum += (uint32_t)(data[i] << 8 | data[i + 1]);
    if (length & 1u) sum += (uint32_t)data[length - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return (uint16_t)~sum;
}

static uint32_t PseudoHeaderSum(const VxdParse* p) {
    return (p->src >> 16) + (p->src & 0xFFFFu) + (p->dst >> 16) + (p->dst & 0xFFFFu) + p->protocol +
           p->transport_length;
}

static uint32_t ChecksumField(const VxdParse* p) { return p->protocol == VXD_PROTO_TCP ? 16u : 6u; }

int VxdChecksum_IpOk(const VxdParse* p) {
    return VxdChecksum(p->frame + p->ip_offset, p->ip_header_length, 0) == 0;
}

int VxdChecksum_TransportOk(const VxdParse* p) {
    const uint8_t* seg = p->frame + p->transport_offset;
    if (p->protocol != VXD_PROTO_TCP && p->protocol != VXD_PROTO_UDP) return 1;
    if (p->protocol == VXD_PROTO_UDP && Vxd_Be16(seg + 6) == 0) return 1;
    return VxdChecksum(seg, p->transport_length, PseudoHeaderSum(p)) == 0;
}

void VxdChecksum_RewriteIp(VxdParse* p) {
    uint8_t* ip = p->frame + p->ip_offset;
    ip[10] = ip[11] = 0;
    Vxd_PutBe16(ip + 10, VxdChecksum(ip, p->ip_header_length, 0));
}

void VxdChecksum_RewriteTransport(VxdParse* p) {
    uint8_t* seg = p->frame + p->transport_offset;
    uint16_t sum;
    if ((p->protocol != VXD_PROTO_TCP && p->protocol != VXD_PROTO_UDP) || !p->first_fragment)
        return;
    seg[ChecksumField(p)] = seg[ChecksumField(p) + 1] = 0;
    sum = VxdChecksum(seg, p->transport_length, PseudoHeaderSum(p));
    if (p->protocol == VXD_PROTO_UDP && sum == 0) sum = 0xFFFFu;
    Vxd_PutBe16(seg + ChecksumField(p), sum);
}

/* RFC 1624: HC' = ~(~HC + ~m + m') over the changed 16-bit words; a single byte is the low-order
 * byte of its word. */
void VxdChecksum_Adjust(uint8_t* checksum, const uint8_t* old_bytes, const uint8_t* new_bytes,
                        uint32_t length, int low_byte_only) {
    uint64_t sum = (uint16_t)~Vxd_Be16(checksum);
    uint32_t i;
    if (low_byte_only) {
        sum += (uint16_t) ~(uint16_t)old_bytes[0];
        sum += new_bytes[0];
    } else {
        for (i = 0; i + 1u < length; i += 2u) {
            sum += (uint16_t)~Vxd_Be16(old_bytes + i);
            sum += Vxd_Be16(new_bytes + i);
        }
    }
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    Vxd_PutBe16(checksum, (uint16_t)~sum);
}

/* Replaces the SACK-permitted, SACK and timestamp options of a TCP header with NOPs, keeping the
 * header's length and the place of every other option. */
void VxdParse_ScrubTcpOptions(uint8_t* tcp, uint32_t header_length) {
    uint32_t i = 20;
    while (i < header_length) {
        const uint8_t kind = tcp[i];
        uint32_t length;
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (header_length - i < 2u) break;
        length = tcp[i + 1];
        if (length < 2u || length > header_length - i) break;
        if (kind == 4 || kind == 5 || kind == 8) memset(tcp + i, 1, length);
        i += length;
    }
}

/* The segment carries none of the datagram's IP options (a source route would send it where the
 * sender chose) and clean reserved bits; an 802.3 length field is set to the new length. */
uint32_t VxdParse_BuildSegment(const VxdParse* p, int swap, uint32_t seq, uint32_t ack,
                               uint8_t flags, uint16_t window, uint8_t* out) {
    const uint32_t ihl = 20u;
    const uint32_t tcp_length = 20u + p->tcp_options_length;
    const uint32_t total = (uint32_t)p->ip_offset + ihl + tcp_length;
    uint8_t* ip = out + p->ip_offset;
    uint8_t* tcp = ip + ihl;
    VxdParse q;
    /* The checksum rewrites read the headers' fields, never the log (most of the parse's size). */
    memcpy(&q, p, offsetof(VxdParse, log));
    memcpy(out, p->frame, (size_t)p->ip_offset + ihl);
    memcpy(tcp, p->frame + p->transport_offset, tcp_length);
    ip[0] = 0x45;
    if (p->frame_kind == VXD_FRAME_802_3_SNAP) {
        Vxd_PutBe16(out + 12, (uint16_t)(total - VXD_ETHER_HEADER));
    }
    if (swap) {
        uint8_t* mac = out + p->mac_offset;
        uint8_t scratch[6];
        memcpy(scratch, mac, 6);
        memcpy(mac, mac + 6, 6);
        memcpy(mac + 6, scratch, 6);
        if (p->frame_kind >= VXD_FRAME_TOKEN_RING_SNAP &&
            p->frame_kind <= VXD_FRAME_TOKEN_RING_RAW) {
            /* The routing indicator stays on the source; the route is read the other way. */
            mac[0] &= 0x7Fu;
            if (p->routing_length != 0) {
                mac[6] |= 0x80u;
                out[15] ^= 0x80u;
            } else {
                mac[6] &= 0x7Fu;
            }
        }
        memcpy(scratch, ip + 12, 4);
        memcpy(ip + 12, ip + 16, 4);
        memcpy(ip + 16, scratch, 4);
        Vxd_PutBe16(tcp, p->dst_port);
        Vxd_PutBe16(tcp + 2, p->src_port);
    }
    Vxd_PutBe16(ip + 2, (uint16_t)(ihl + tcp_length));
    Vxd_PutBe16(ip + 6, 0);
    Vxd_PutBe32(tcp + 4, seq);
    Vxd_PutBe32(tcp + 8, ack);
    tcp[12] = (uint8_t)(tcp_length / 4u << 4);
    tcp[13] = flags;
    Vxd_PutBe16(tcp + 14, window);
    Vxd_PutBe16(tcp + 18, 0);
    VxdParse_ScrubTcpOptions(tcp, tcp_length);
    q.frame = out;
    q.ip_header_length = (uint16_t)ihl;
    q.transport_offset = (uint16_t)(p->ip_offset + ihl);
    q.ip_total = (uint16_t)(ihl + tcp_length);
    q.transport_length = (uint16_t)tcp_length;
    q.src = Vxd_Be32(ip + 12);
    q.dst = Vxd_Be32(ip + 16);
    VxdChecksum_RewriteIp(&q);
    VxdChecksum_RewriteTransport(&q);
    return total;
}
