/* Rate pacing of rate-limited rules: a one-second tick per adapter releases each rule's queued
 * frames within its rate; advertised windows of paced connections are clamped. All byte counts
 * are 64-bit. */
#include "internal/engine.h"

static int Paced(const VxdRule* r) {
    return r->state == VXD_STATE_ENFORCED && (r->flags_a & VXD_FA_RATE_LIMITED);
}

static void PacingTimerTick(void* context);

static void ComputePacingBudget(VxdAdapter* a) {
    uint32_t t;
    a->pacing_on = 0;
    if (a->link_rate == 0) return;
    a->pacing_budget = a->link_rate / 100u * 70u;
    for (t = 0; t < 2; ++t) {
        uint64_t sum = 0;
        VxdRule* r;
        for (r = a->paced[t]; r != NULL; r = r->next_paced) sum += r->pacing_rate;
        if (sum > a->pacing_budget) sum = a->pacing_budget;
        for (r = a->paced[t]; r != NULL; r = r->next_paced) {
            const uint64_t rate = r->pacing_rate != 0 ? r->pacing_rate : a->link_rate - sum;
            r->current_rate = rate > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)rate;
            if (t == 1) a->pacing_on = 1;
        }
    }
}

void VxdPace_Relink(VxdAdapter* a) {
    uint32_t t;
    uint32_t i;
    for (t = 0; t < 2; ++t) {
        VxdRule** tail = &a->paced[t];
        int priority;
        *tail = NULL;
        for (priority = 7; priority >= 0; --priority) {
            for (i = 0; i < a->tables[t].count; ++i) {
                VxdRule* r = a->tables[t].slots[i];
                if (!Paced(r) || (t == 1 && r->priority != priority) || (t == 0 && priority != 7)) {
                    continue;
                }
                r->next_paced = NULL;
                *tail = r;
                tail = &r->next_paced;
            }
        }
    }
    ComputePacingBudget(a);
}

void VxdPace_Start(VxdAdapter* a) {
    if (!a->pacing_on) return;
    if (a->pacing_timer == NULL) a->pacing_timer = VxdTimer_Create(PacingTimerTick, a);
    if (a->pacing_timer != NULL) VxdTimer_Set(a->pacing_timer, 1000u);
}

void VxdPace_Stop(VxdAdapter* a) {
    if (a->pacing_timer == NULL) return;
    (void)VxdTimer_Cancel(a->pacing_timer);
    while (a->pacing_busy) VxdVmm_Sleep(1);
}

/* Bytes the remote side still takes on the connection: its last advertised window beyond what
 * it acknowledged, less what was sent past that point. */
static uint64_t RemainingWindow(const VxdConnection* c) {
    const uint32_t edge = c->acked_point[1] + c->window[0];
    if (!c->acked_known[1]) return c->window[0];
    return VxdSeq_Before(c->expected_seq[1], edge) ? (uint32_t)(edge - c->expected_seq[1]) : 0u;
}

static void SendQueued(VxdAdapter* a, VxdRule* r, VxdPacketNode* node) {
    uint8_t frame[VXD_FRAME_MAX];
    const uint32_t length = VxdPacket_Copy(node->packet, frame, sizeof frame);
    VxdPacket_Free(node->packet);
    VxdHeap_Free(node);
    r->sent_this_second += length;
    (void)VxdTrap_SendToNic(a, frame, length, NULL);
}

int VxdPace_Submit(VxdAdapter* a, VxdParse* p, VxdNdisStatus* status) {
    VxdRule* r = p->conn != NULL ? p->conn->rate_rule : NULL;
    VxdPacketNode* node;
    if (r == NULL || !Paced(r) || r->table != 1 || !a->pacing_on) return 0;
    /* A frame longer than the rate leaves alone in a second that has sent nothing yet. */
    if (r->queue_head == NULL &&
        (r->sent_this_second == 0 || r->sent_this_second + p->length <= r->current_rate)) {
        r->sent_this_second += p->length;
        r->budget_left = r->sent_this_second < r->current_rate
                             ? r->current_rate - r->sent_this_second
                             : RemainingWindow(p->conn) + 1460u;
        return 0;
    }
    node = (VxdPacketNode*)VxdHeap_Alloc(sizeof *node);
    if (node != NULL) {
        memset(node, 0, sizeof *node);
        node->packet = VxdPacket_Build(a, p->frame, p->length, kVxdMarkerOut);
    }
    if (node == NULL || node->packet == NULL) {
        VxdHeap_Free(node);
        *status = VXD_NDIS_STATUS_RESOURCES;
        return 1;
    }
    node->length = p->length;
    if (r->queue_tail != NULL)
        r->queue_tail->next = node;
    else
        r->queue_head = node;
    r->queue_tail = node;
    ++r->queue_count;
    *status = VXD_NDIS_STATUS_SUCCESS;
    return 1;
}

/* A second's bytes beyond the rate (a frame longer than the rate) count against the next
 * second, so that the rate holds on average; the head frame leaves when nothing has been sent in
 * the current second, however long it is. */
static void ServeRule(VxdAdapter* a, VxdRule* r) {
    r->sent_this_second =
        r->sent_this_second > r->current_rate ? r->sent_this_second - r->current_rate : 0;
    while (r->queue_head != NULL &&
           (r->sent_this_second == 0 ||
            r->sent_this_second + r->queue_head->length <= r->current_rate)) {
        VxdPacketNode* node = r->queue_head;
        r->queue_head = node->next;
        if (r->queue_head == NULL) r->queue_tail = NULL;
        --r->queue_count;
        SendQueued(a, r, node);
    }
    r->budget_left =
        r->current_rate > r->sent_this_second ? r->current_rate - r->sent_this_second : 0;
}

static void PacingTimerTick(void* context) {
    VxdAdapter* a = (VxdAdapter*)context;
    VxdRule* r;
    VxdTimer_Set(a->pacing_timer, 1000u);
    if (a->pacing_busy) {
        ++a->pacing_pending;
        return;
    }
    a->pacing_busy = 1;
    do {
        if (a->pacing_pending > 0) --a->pacing_pending;
        for (r = a->paced[1]; r != NULL; r = r->next_paced) ServeRule(a, r);
        for (r = a->paced[0]; r != NULL; r = r->next_paced) {
            r->sent_this_second = 0;
            r->budget_left = r->current_rate;
        }
    } while (a->pacing_pending > 0);
    a->pacing_busy = 0;
}

void VxdPace_FlushRule(VxdAdapter* a, VxdRule* r, int send) {
    while (r->queue_head != NULL) {
        VxdPacketNode* node = r->queue_head;
        r->queue_head = node->next;
        if (send && a->binding != NULL) {
            SendQueued(a, r, node);
        } else {
            VxdPacket_Free(node->packet);
            VxdHeap_Free(node);
        }
    }
    r->queue_tail = NULL;
    r->queue_count = 0;
}

static void SetWindow(VxdParse* p, uint16_t window) {
    uint8_t* field = p->frame + p->transport_offset + 14;
    uint8_t old[2];
    memcpy(old, field, 2);
    Vxd_PutBe16(field, window);
    VxdChecksum_Adjust(p->frame + p->transport_offset + 16, old, field, 2, 0);
    p->window = window;
    p->flags |= VXD_PF_EDITED;
}

/* An inbound rule's rate holds on data the remote sends, which reaches the engine at whatever
 * pace the remote chooses: every inbound byte of the rule's connections counts against the
 * current second, and the windows this computer advertises on them are clamped to what the second
 * has left, closed once it is spent. The remote then waits and probes the window; the answer to a
 * probe in a later second opens it again. A second's bytes beyond the rate count against the
 * next, so that the rate holds on average. */
static void PaceInbound(VxdRule* r, VxdParse* p) {
    const VxdConnection* c = p->conn;
    const uint64_t now = VxdVtd_TickCount();
    uint64_t left;
    uint64_t limit;
    if (r->current_rate == 0 || !Paced(r)) return;
    if (now - r->second_start >= 1000u) {
        const uint64_t seconds = (now - r->second_start) / 1000u;
        const uint64_t allowed = seconds * r->current_rate;
        r->received_this_second =
            r->received_this_second > allowed ? r->received_this_second - allowed : 0;
        r->second_start = now;
    }
    if (p->direction == 0) {
        r->received_this_second += p->payload_length;
        return;
    }
    left =
        r->current_rate > r->received_this_second ? r->current_rate - r->received_this_second : 0u;
    limit = left >> c->window_shift[1];
    if (limit >= p->window) return;
    SetWindow(p, (uint16_t)limit);
}

void VxdPace_ClampWindow(VxdAdapter* a, VxdParse* p) {
    VxdConnection* c = p->conn;
    VxdRule* r = c->rate_rule;
    uint64_t lifetime;
    uint64_t bytes;
    uint64_t limit;
    (void)a;
    if (p->transport_offset == 0) return;
    if (c->inbound_rate_rule != NULL) PaceInbound(c->inbound_rate_rule, p);
    if (r == NULL || r->table == 0 || r->current_rate == 0) return;
    lifetime = (VxdVtd_TickCount() - c->start_tick) / 1000u;
    if (lifetime == 0) lifetime = 1; /* a connection younger than a second counts as one */
    bytes = c->received + c->sent;
    if (bytes / lifetime < r->current_rate) return;
    if (r->budget_left != 0)
        limit = r->budget_left;
    else if (p->window > 1460u)
        limit = 1460u;
    else
        return;
    limit >>= c->window_shift[p->direction];
    if (limit >= p->window) return;
    SetWindow(p, (uint16_t)limit);
}
