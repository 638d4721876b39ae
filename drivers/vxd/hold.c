/* Held segments: out-of-order TCP segments of inspected streams wait on their connection and are
 * re-injected in sequence order; retransmissions of data the local side already has are
 * answered. */
#include "internal/engine.h"

void VxdHold_Release(VxdConnection* c, uint32_t direction);

static void FreeNode(VxdPacketNode* node) {
    VxdPacket_Free(node->packet);
    VxdHeap_Free(node);
}

void VxdHold_SendComplete(VxdPacketNode* node) { FreeNode(node); }

static void AnswerRetransmission(VxdAdapter* a, const VxdParse* p, VxdConnection* c) {
    uint8_t up[VXD_FRAME_MAX];
    uint8_t down[VXD_FRAME_MAX];
    uint64_t base = 1460u;
    uint32_t up_length;
    uint32_t down_length;
    if (c->rate_rule != NULL && c->rate_rule->state == VXD_STATE_ENFORCED) {
        base = c->rate_rule->budget_left;
    }
    if (base > 0xFFFFu) base = 0xFFFFu;
    /* ACK kept with CWR and ECE as they were; SYN, FIN, RST, PSH and URG cleared. */
    const uint8_t flags = (uint8_t)((p->tcp_flags & 0xC0u) | 0x10u);
    up_length = VxdParse_BuildSegment(p, 0, c->release_point[0] - 1u, p->ack, flags,
                                      (uint16_t)(base >> c->window_shift[0]), up);
    down_length = VxdParse_BuildSegment(p, 1, c->release_point[1] - 1u, c->acked_point[0], flags,
                                        (uint16_t)(base >> c->window_shift[1]), down);
    VxdTrap_IndicateToProtocol(a, up, up_length);
    (void)VxdTrap_SendToNic(a, down, down_length, NULL);
}

uint32_t VxdHold_Segment(VxdAdapter* a, VxdParse* p) {
    VxdConnection* c = p->conn;
    const uint32_t d = p->direction;
    VxdPacketNode* node;
    VxdPacketNode** link;
    if (c == NULL || (c->flags & VXD_CF_HOLDS_CLOSED)) return VXD_RESULT_NOT_HELD;
    if (d == 0 && c->acked_known[0] && VxdSeq_Before(p->seq, c->acked_point[0])) {
        AnswerRetransmission(a, p, c);
        return VXD_RESULT_CONSUMED;
    }
    if (!VxdSeq_Before(c->release_point[d], p->seq)) return VXD_RESULT_PASS;
    node = (VxdPacketNode*)VxdHeap_Alloc(sizeof *node);
    if (node == NULL) return VXD_RESULT_NOT_HELD;
    memset(node, 0, sizeof *node);
    node->packet = VxdPacket_Build(a, p->frame, p->length, d == 0 ? kVxdMarkerIn : kVxdMarkerOut);
    if (node->packet == NULL) {
        VxdHeap_Free(node);
        return VXD_RESULT_NOT_HELD;
    }
    node->length = p->length;
    node->seq = p->seq;
    node->payload_length = p->payload_length;
    for (link = &c->held[d]; *link != NULL && VxdSeq_Before((*link)->seq, p->seq);
         link = &(*link)->next) {
    }
    if (*link != NULL && (*link)->seq == p->seq) {
        FreeNode(node);
        return VXD_RESULT_CONSUMED;
    }
    node->next = *link;
    *link = node;
    c->hold_adapter = a;
    VxdTimer_Set(c->release_timer[d], 0);
    return VXD_RESULT_HELD;
}

/* Re-injects the queued segments that are now in order, up to the first gap. */
void VxdHold_Release(VxdConnection* c, uint32_t d) {
    VxdAdapter* a = c->hold_adapter;
    uint8_t frame[VXD_FRAME_MAX];
    if (a == NULL) return;
    while (c->held[d] != NULL && !VxdSeq_Before(c->release_point[d], c->held[d]->seq)) {
        VxdPacketNode* node = c->held[d];
        const uint32_t length = VxdPacket_Copy(node->packet, frame, sizeof frame);
        c->held[d] = node->next;
        if (node->seq == c->release_point[d] && d == 0) {
            /* Released inbound segments pass inspection at once; the stream moves here. */
            c->release_point[0] = node->seq + node->payload_length;
            c->expected_seq[0] = c->release_point[0];
            VxdTrap_IndicateToProtocol(a, frame, length);
        } else if (node->seq == c->release_point[d]) {
            /* Outbound ones go through the send path again, which moves the stream on. */
            memcpy(a->out_frame, frame, length);
            a->out_length = length;
            if (VxdInspect_Outbound(a, VXD_PKT_RELEASED, c) == VXD_RESULT_PASS) {
                (void)VxdTrap_SendToNic(a, a->out_frame, a->out_length, NULL);
            }
            if (c->release_point[1] == node->seq) {
                c->release_point[1] = node->seq + node->payload_length;
                c->expected_seq[1] = c->release_point[1];
            }
        }
        FreeNode(node);
    }
}

void VxdHold_ReleaseConnection(VxdConnection* c, int close) {
    uint32_t d;
    (void)close;
    for (d = 0; d < 2; ++d) {
        if (c->release_timer[d] != NULL) (void)VxdTimer_Cancel(c->release_timer[d]);
        while (c->held[d] != NULL) {
            VxdPacketNode* node = c->held[d];
            c->held[d] = node->next;
            FreeNode(node);
        }
    }
    c->flags |= VXD_CF_HOLDS_CLOSED;
}
