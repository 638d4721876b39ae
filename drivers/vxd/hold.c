/* Held segments: out-of-order TCP segments of inspected streams wait on their connection and are
 * re-injected in sequence order. A re-injected segment, and an outbound segment of a holding
 * stream that passed, stays on its queue as released until its receiver acknowledges all of it,
 * so that a retransmission is answered with the copy that was let through, edits included.
 * Retransmissions of data the local side already acknowledged are answered with an ACK pair.
 *
 * A node leaves its queue when it is acknowledged or the holds close; it is freed then, or, while
 * its send is outstanding or a release run is re-injecting it, when that ends. */
#include "internal/engine.h"

static int AtOrBefore(uint32_t x, uint32_t y) { return x == y || VxdSeq_Before(x, y); }
static uint32_t End(const VxdPacketNode* node) { return node->seq + node->seq_length; }

static uint32_t SegmentEnd(const VxdParse* p) {
    const int fin = p->segment_kind == VXD_SEG_FIN || p->segment_kind == VXD_SEG_FIN_ACK;
    return p->seq + p->payload_length + (fin ? 1u : 0u);
}

/* Its receiver acknowledged every byte up to end (a partly acknowledged segment still counts as
 * outstanding: its tail may be all the receiver lacks). */
static int Acknowledged(const VxdConnection* c, uint32_t d, uint32_t end) {
    return c->acked_known[d] && AtOrBefore(end, c->acked_point[d]);
}

static void FreeNode(VxdPacketNode* node) {
    VxdPacket_Free(node->packet);
    VxdHeap_Free(node);
}

/* A node taken off its queue: freed now, or by whoever still uses it. */
static void Discard(VxdPacketNode* node) {
    node->next = NULL;
    if (node->in_flight || node->injecting)
        node->free_on_complete = 1;
    else
        FreeNode(node);
}

void VxdHold_SendComplete(VxdPacketNode* node) {
    node->in_flight = 0;
    if (node->free_on_complete) {
        if (!node->injecting) FreeNode(node);
    } else if (node->resend) {
        VxdTimer_Set(node->conn->release_timer[1], 0); /* a resend that waited for this send */
    }
}

/* Takes the acknowledged nodes of a queue, or all of them, off it; under the queue's mutex. */
static void DropAcknowledged(VxdConnection* c, uint32_t d, int all) {
    VxdPacketNode** link = &c->held[d];
    while (*link != NULL) {
        VxdPacketNode* node = *link;
        if (all || Acknowledged(c, d, End(node))) {
            *link = node->next;
            Discard(node);
        } else {
            link = &node->next;
        }
    }
}

/* The link where a segment starting at seq belongs: before the first node not before it. */
static VxdPacketNode** Position(VxdConnection* c, uint32_t d, uint32_t seq) {
    VxdPacketNode** link = &c->held[d];
    while (*link != NULL && VxdSeq_Before((*link)->seq, seq)) link = &(*link)->next;
    return link;
}

static VxdPacketNode* NewNode(VxdAdapter* a, const VxdParse* p) {
    VxdPacketNode* node = (VxdPacketNode*)VxdHeap_Alloc(sizeof *node);
    if (node == NULL) return NULL;
    memset(node, 0, sizeof *node);
    node->packet =
        VxdPacket_Build(a, p->frame, p->length, p->direction == 0 ? kVxdMarkerIn : kVxdMarkerOut);
    if (node->packet == NULL) {
        VxdHeap_Free(node);
        return NULL;
    }
    node->length = p->length;
    node->seq = p->seq;
    node->seq_length = SegmentEnd(p) - p->seq;
    node->conn = p->conn;
    return node;
}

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
    const uint8_t flags = (uint8_t)((p->tcp_flags & 0xC0u) | VXD_TCP_FLAG_ACK);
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
    VxdPacketNode** link;
    VxdPacketNode* node;
    uint8_t resend;
    if (c == NULL || c->queue_mutex[d] == NULL || (c->flags & VXD_CF_HOLDS_CLOSED)) {
        return VXD_RESULT_NOT_HELD;
    }
    if (Acknowledged(c, d, SegmentEnd(p))) {
        if (d == 0) AnswerRetransmission(a, p, c);
        return VXD_RESULT_CONSUMED;
    }
    /* Data released already: its sender repeats it, so the released copy goes again. */
    resend = VxdSeq_Before(p->seq, c->release_point[d]) ? 1u : 0u;
    VxdMutex_Enter(c->queue_mutex[d]);
    link = Position(c, d, p->seq);
    if (*link != NULL && (*link)->seq == p->seq) {
        (*link)->resend |= resend;
        VxdMutex_Leave(c->queue_mutex[d]);
        if (resend) VxdTimer_Set(c->release_timer[d], 0);
        return VXD_RESULT_CONSUMED;
    }
    node = NewNode(a, p);
    if (node == NULL) {
        VxdMutex_Leave(c->queue_mutex[d]);
        return VXD_RESULT_NOT_HELD;
    }
    node->resend = resend;
    node->next = *link;
    *link = node;
    c->hold_adapter = a;
    VxdMutex_Leave(c->queue_mutex[d]);
    VxdTimer_Set(c->release_timer[d], 0);
    return VXD_RESULT_HELD;
}

void VxdHold_KeepSent(VxdAdapter* a, const VxdParse* p) {
    VxdConnection* c = p->conn;
    VxdPacketNode** link;
    VxdPacketNode* node;
    if (c == NULL || p->direction != 1 || p->payload_length == 0 ||
        !(p->flags & VXD_PF_SYNCHRONISED) || c->queue_mutex[1] == NULL ||
        (c->flags & VXD_CF_HOLDS_CLOSED)) {
        return;
    }
    VxdMutex_Enter(c->queue_mutex[1]);
    link = Position(c, 1, p->seq);
    if (*link != NULL && (*link)->seq == p->seq) {
        (*link)->released = 1; /* the same data went out */
    } else if ((node = NewNode(a, p)) != NULL) {
        node->released = 1;
        node->next = *link;
        *link = node;
        c->hold_adapter = a;
    }
    VxdMutex_Leave(c->queue_mutex[1]);
}

/* The node a release run re-injects next, under the queue's mutex. Holds open: the segment that
 * continues the stream at the release point, or one marked for resending. Holds closed: each
 * segment not yet released, in order. */
static VxdPacketNode* NextToInject(VxdConnection* c, uint32_t d, int closed) {
    VxdPacketNode* node;
    for (node = c->held[d]; node != NULL; node = node->next) {
        if (node->in_flight || node->injecting) continue;
        if (closed) {
            if (!node->released) return node;
            continue;
        }
        if (node->resend) return node;
        if (node->released || !AtOrBefore(node->seq, c->release_point[d])) continue;
        if (VxdSeq_Before(c->release_point[d], End(node))) return node;
        node->released = 1; /* its bytes went through in another segment */
    }
    return NULL;
}

/* Inbound: indicated to the protocol. Outbound: through the send path as a released segment and,
 * when it passes, sent as the queued packet, edits copied back into it. */
static void Inject(VxdAdapter* a, VxdConnection* c, uint32_t d, VxdPacketNode* node) {
    if (d == 0) {
        uint8_t frame[VXD_FRAME_MAX + 1];
        VxdTrap_IndicateToProtocol(a, frame, VxdPacket_Copy(node->packet, frame, sizeof frame));
        return;
    }
    a->out_length = VxdPacket_Copy(node->packet, a->out_frame, sizeof a->out_frame);
    if (VxdInspect_Outbound(a, VXD_PKT_RELEASED, c) != VXD_RESULT_PASS) return;
    if (a->parse[1].flags & VXD_PF_EDITED) {
        VxdPacket_Edit(node->packet, a->out_frame, a->out_length);
    }
    (void)VxdTrap_SendToNic(a, NULL, 0, node);
}

void VxdHold_Release(VxdConnection* c, uint32_t d) {
    VxdAdapter* a = c->hold_adapter;
    uint32_t injections = 0;
    if (a == NULL || c->queue_mutex[d] == NULL) return;
    for (;;) {
        VxdPacketNode* node;
        int continues;
        VxdMutex_Enter(c->queue_mutex[d]);
        const int closed = (c->flags & VXD_CF_HOLDS_CLOSED) != 0;
        node = NextToInject(c, d, closed);
        if (node == NULL) {
            DropAcknowledged(c, d, closed);
            VxdMutex_Leave(c->queue_mutex[d]);
            return;
        }
        /* Each queued node holds a pool packet, so a queue is never longer than the pool; a
         * run that meets more (resends asked for while it runs) goes on in the next one. */
        if (++injections > VXD_PACKET_POOL_SIZE) {
            VxdMutex_Leave(c->queue_mutex[d]);
            VxdTimer_Set(c->release_timer[d], 0);
            return;
        }
        continues = !closed && !node->released && AtOrBefore(node->seq, c->release_point[d]) &&
                    VxdSeq_Before(c->release_point[d], End(node));
        node->resend = 0;
        node->released = 1;
        node->injecting = 1;
        if (continues && d == 0) {
            /* Released inbound segments pass inspection at once; the stream moves here. */
            c->release_point[0] = End(node);
            c->expected_seq[0] = c->release_point[0];
        }
        VxdMutex_Leave(c->queue_mutex[d]);
        /* The mutex is left while the segment travels: the paths it passes may hold or close. */
        Inject(a, c, d, node);
        node->injecting = 0;
        if (node->free_on_complete) {
            if (!node->in_flight) FreeNode(node);
            continue;
        }
        /* An outbound segment moves the stream as it passes the send path; if it did not pass,
         * the stream moves past it all the same. */
        if (continues && d == 1 && VxdSeq_Before(c->release_point[1], End(node))) {
            c->release_point[1] = End(node);
            c->expected_seq[1] = c->release_point[1];
        }
    }
}

void VxdHold_ReleaseConnection(VxdConnection* c, int close) {
    uint32_t d;
    c->flags |= VXD_CF_HOLDS_CLOSED;
    for (d = 0; d < 2; ++d) {
        if (c->queue_mutex[d] == NULL || c->release_timer[d] == NULL) continue;
        VxdMutex_Enter(c->queue_mutex[d]);
        DropAcknowledged(c, d, close);
        VxdMutex_Leave(c->queue_mutex[d]);
        if (close)
            (void)VxdTimer_Cancel(c->release_timer[d]);
        else if (c->held[d] != NULL)
            VxdTimer_Set(c->release_timer[d], 0); /* the run re-injects what is left */
    }
}
