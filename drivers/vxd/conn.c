/* Connection tracking: the connection index, entries, the TCP state table, sweeps and the
 * client's views of the connections. */
#include "internal/engine.h"
#include "internal/hash_index.h"

/* Follows each adapter's network flows in a fixed table of entries, found through a hash index,
   and mirrors them into a buffer shared with a client. VxdConn_Attach builds the table and
   VxdConn_SetTracking turns tracking on. VxdConn_Find then maps a frame to its entry,
   VxdConn_Synchronise checks the frame's place in the stream, and VxdConn_AfterPass moves the TCP
   state, windows and sequence points on. Sweeps remove idle entries and save a snapshot, which
   VxdConn_Read hands out once. The connections mutex guards index changes and the live count, and
   code that removes entries must be called without it. */
#define KEY_BYTES 13u

/* The key is packed by hand, 4 + 2 + 4 + 2 + 1 = 13 bytes, so no struct padding gets into the
   compared bytes. VxdConn_Find builds it from a frame and VxdConn_Remove from the stored entry, so
   an entry's five key fields must not change while it is in the index. */
static void MakeKey(const VxdConnection* c, uint8_t* key) {
    Vxd_PutLe32(key, c->addr_a);
    Vxd_PutLe16(key + 4, c->port_a);
    Vxd_PutLe32(key + 6, c->addr_b);
    Vxd_PutLe16(key + 10, c->port_b);
    key[12] = c->protocol;
}

/* The index's two hashes over the key's five values, in unsigned 32-bit arithmetic. */
static void Hash(const VxdHashIndex* index, const uint8_t* key, uint32_t* first, uint32_t* second) {
    /* The capacity must be at least 2, as the loop divides by both n and n - 1. */
    const uint32_t n = VxdHashIndex_Capacity(index);
    const uint32_t values[5] = {Vxd_Le32(key), Vxd_Le16(key + 4), Vxd_Le32(key + 6),
                                Vxd_Le16(key + 10), key[12]};
    uint32_t c = 0;
    uint32_t h = 31415u;
    uint32_t d = 0;
    uint32_t i;
    /* With n = 101 and the values 1, 0, 0, 0, 6, c runs 1, 45, 60, 98, 62 and d runs 1, 26, 70, 2,
       58, so the two hashes are 62 and 58. Changing a constant or the order of values moves every
       key's place, so lookup, insertion and removal must all go through this one function. */
    for (i = 0; i < 5; ++i) {
        c = (h * c + values[i]) % n;
        h = (h * 27183u) % (n - 1u);
        d = (d * 127u + values[i]) % n;
    }
    *first = c;
    *second = (d == 0 ? 17u : d) % n;
}

/* The slot handed back is also the entry's position in the table's entries array. Callers hold the
   connections mutex. */
static int IndexFind(VxdHashIndex* index, const uint8_t* key, uint32_t* slot) {
    uint32_t first;
    uint32_t second;
    Hash(index, key, &first, &second);
    return VxdHashIndex_Find(index, key, first, second, slot) == VXD_INDEX_FOUND;
}

/* Returns 1 when the key has a slot, which the caller then uses as the entry number; 0 means that
   no entry may be taken. */
static int IndexAdd(VxdHashIndex* index, const uint8_t* key, uint32_t* slot) {
    uint32_t first;
    uint32_t second;
    Hash(index, key, &first, &second);
    return VxdHashIndex_Add(index, key, first, second, slot) == VXD_INDEX_FOUND;
}

static void IndexRemove(VxdHashIndex* index, const uint8_t* key) {
    uint32_t first;
    uint32_t second;
    Hash(index, key, &first, &second);
    (void)VxdHashIndex_Remove(index, key, first, second);
}

/* ------------------------------------------------------------------ entries */
void VxdConn_InitAdapter(VxdAdapter* a) { memset(&a->conns, 0, sizeof a->conns); }

/* Four conditions must hold together: a client buffer is attached, its owner has set a nonzero
   mode, the index exists, and the adapter is not flagged against logging. Attaching alone
   therefore does not start tracking. */
int VxdConn_Tracking(const VxdAdapter* a) {
    return a->conns.buffer != 0 && a->conns.mode != 0 && a->conns.index != NULL &&
           !(a->adapter_flags & VXD_AF_NO_LOGGING);
}

/* Valid only for a pointer into this adapter's entries array; a key built on the stack, as in
   VxdConn_Find, has no slot. */
static uint32_t Slot(const VxdAdapter* a, const VxdConnection* c) {
    return (uint32_t)(c - a->conns.entries);
}

static void WriteTime(const VxdTimestamp* t, uint8_t* out) {
    out[VXD_TIME_MONTH] = (uint8_t)t->month;
    out[VXD_TIME_DAY] = (uint8_t)t->day;
    Vxd_PutLe16(out + VXD_TIME_YEAR, t->year);
    out[VXD_TIME_HOUR] = (uint8_t)t->hour;
    out[VXD_TIME_MINUTE] = (uint8_t)t->minute;
    out[VXD_TIME_SECOND] = (uint8_t)t->second;
    Vxd_PutLe16(out + VXD_TIME_MILLISECOND, t->millisecond);
}

static void WriteView(VxdAdapter* a, const VxdConnection* c, uint8_t* view) {
    (void)a;
    /* Clearing first means that an unused entry is published as all zeros, which is how a removal
       reaches the client. Addresses are written big-endian, ports and counters little-endian. */
    memset(view, 0, VXD_VIEW_SIZE);
    if (!c->in_use) return;
    Vxd_PutBe32(view + VXD_VIEW_ADDR_A, c->addr_a);
    Vxd_PutLe16(view + VXD_VIEW_PORT_A, c->port_a);
    Vxd_PutBe32(view + VXD_VIEW_ADDR_B, c->addr_b);
    Vxd_PutLe16(view + VXD_VIEW_PORT_B, c->port_b);
    view[VXD_VIEW_PROTOCOL] = c->protocol;
    Vxd_PutLe64(view + VXD_VIEW_RECEIVED, c->received);
    Vxd_PutLe64(view + VXD_VIEW_SENT, c->sent);
    WriteTime(&c->start, view + VXD_VIEW_START);
    WriteTime(&c->last, view + VXD_VIEW_LAST);
    view[VXD_VIEW_TCP_STATE] = c->tcp_state;
}

/* Writes the client's view of one entry and the live count into the client's buffer. */
static void Publish(VxdAdapter* a, const VxdConnection* c) {
    size_t size = 0;
    uint8_t* base = VxdClient_ResolveBuffer(a->conns.buffer, &size);
    /* The factor 2 covers both banks, the live views and, behind them, the snapshot. The size is
       checked on every call because the buffer is resolved anew each time; when it is missing or
       too short, the client's view is left as it was and tracking goes on. */
    const size_t needed = VXD_CONNBUF_HEADER_SIZE + (size_t)a->conns.capacity * VXD_VIEW_SIZE * 2u;
    if (base == NULL || size < needed) return;
    WriteView(a, c, base + VXD_CONNBUF_HEADER_SIZE + (size_t)Slot(a, c) * VXD_VIEW_SIZE);
    Vxd_PutLe16(base + VXD_CONNBUF_LIVE_COUNT, (uint16_t)a->conns.live_count);
}

/* Starts a new life for an entry without touching its key, timers, mutexes, windows or held
   queues. Both callers hold the connections mutex. */
static void ResetEntry(VxdConnection* c, uint64_t now_tick) {
    VxdClock_Now(&c->start);
    c->last = c->start;
    c->last_ms_of_day = VxdClock_MsOfDay();
    c->start_tick = now_tick;
    c->received = c->sent = 0;
    c->tcp_state = VXD_TCP_NEW;
    c->remote_kind = 0;
    /* Only this one flag survives a reset; the inbound and unsolicited marks belong to the earlier
       flow. */
    c->flags &= VXD_CF_HOLDS_CLOSED;
    c->tracking = 0;
    c->acked_known[0] = c->acked_known[1] = 0;
    c->content_rule = NULL;
    c->rate_rule = NULL;
    c->inbound_rate_rule = NULL;
    VxdContent_ResetStream(&c->stream);
}

static void ReleaseTimerIn(void* context);
static void ReleaseTimerOut(void* context);

/* End a is the local side and end b the remote side whatever the direction, so a request and its
   reply give the same key. */
static void FormKey(const VxdParse* p, VxdConnection* key) {
    const int out = p->direction == 1;
    memset(key, 0, sizeof *key);
    key->addr_a = out ? p->src : p->dst;
    key->port_a = out ? p->src_port : p->dst_port;
    key->addr_b = out ? p->dst : p->src;
    key->port_b = out ? p->dst_port : p->src_port;
    key->protocol = p->protocol;
    /* UDP flows are merged by dropping one high port. A query from local port 50000 to remote port
       53 is stored with port_a 0, so later queries from other high ports to that server share the
       entry. A remote client on 40000 calling local port 53 gets port_b 0 instead. Equal ports,
       such as 5000 to 5000, are both kept, and at most one port is dropped. */
    if (p->protocol == VXD_PROTO_UDP) {
        if (key->port_a >= 1024u && key->port_a != key->port_b)
            key->port_a = 0;
        else if (key->port_b >= 1024u && key->port_b != key->port_a)
            key->port_b = 0;
    }
}

static void TableFullSweep(VxdAdapter* a);

/* A full table is swept at most once a second: its idle limits are whole seconds, and a flood of
 * new flows would otherwise pay a walk over the whole table for every frame. */
#define FULL_SWEEP_INTERVAL_MS 1000u
/* Records the time as it answers yes, so a caller that gets 1 is expected to sweep. After a sweep
   at tick 5000, tick 5999 is refused and tick 6000 allowed; full_swept lets the first request
   through whatever the tick count is. */
static int FullSweepDue(VxdConnTable* t) {
    const uint64_t now = VxdVtd_TickCount();
    if (t->full_swept && now - t->full_sweep_tick < FULL_SWEEP_INTERVAL_MS) return 0;
    t->full_swept = 1;
    t->full_sweep_tick = now;
    return 1;
}

/* Returns the frame's entry, making one if create is set, or NULL when there is no index, no match
   with create clear, or no room even after a sweep. The mutex is released on every path before
   returning. */
VxdConnection* VxdConn_Find(VxdAdapter* a, VxdParse* p, int create) {
    VxdConnTable* t = &a->conns;
    VxdConnection key;
    uint8_t bytes[KEY_BYTES];
    uint32_t slot = 0;
    VxdConnection* c;
    int attempt;
    if (t->index == NULL) return NULL;
    FormKey(p, &key);
    MakeKey(&key, bytes);
    VxdMutex_Enter(a->mutexes[VXD_MUTEX_CONNECTIONS]);
    if (IndexFind(t->index, bytes, &slot)) {
        c = &t->entries[slot];
        /* A SYN on a closed entry means that the same ports are being used again, so the entry is
           restarted in place with fresh counters and times. It keeps its slot and the live count
           does not change. Unsolicited entries are left closed. */
        if (c->tcp_state == VXD_TCP_CLOSED && !(c->flags & VXD_CF_UNSOLICITED) &&
            p->segment_kind == VXD_SEG_SYN) {
            ResetEntry(c, VxdVtd_TickCount());
            c->flags &= ~VXD_CF_HOLDS_CLOSED;
        }
        VxdMutex_Leave(a->mutexes[VXD_MUTEX_CONNECTIONS]);
        return c;
    }
    c = NULL;
    /* The first pass simply tries to add. The second runs only if that failed and a sweep is due,
       and tries once more after idle entries have gone. */
    for (attempt = 0; attempt < 2 && create && c == NULL; ++attempt) {
        if (attempt == 1 && !FullSweepDue(t)) break;
        if (attempt == 1) {
            /* The sweep calls VxdConn_Remove, which enters this same mutex, so it has to be left
               first. Other threads may change the table meanwhile, which is why the count is
               tested again afterwards. */
            VxdMutex_Leave(a->mutexes[VXD_MUTEX_CONNECTIONS]);
            TableFullSweep(a);
            VxdMutex_Enter(a->mutexes[VXD_MUTEX_CONNECTIONS]);
        }
        if (t->live_count < t->capacity && IndexAdd(t->index, bytes, &slot)) {
            c = &t->entries[slot];
        }
    }
    if (c == NULL) {
        /* Numbers the hours since 1980 starting from 1, so the zero of a freshly cleared table
           never equals a real hour. Day 2, hour 5 gives 2 * 24 + 5 + 1 = 54. The full table is
           thus logged at most once per hour number. */
        const uint32_t hour = g_vxd.days_since_1980 * 24u + g_vxd.hour + 1u;
        VxdMutex_Leave(a->mutexes[VXD_MUTEX_CONNECTIONS]);
        if (create && t->last_full_log_hour != hour) {
            t->last_full_log_hour = hour;
            VxdRing_WriteConnLog(a, VXD_LOG_CONN_TABLE_FULL, 0);
        }
        return NULL;
    }
    {
        /* The entry's timers and queue mutexes live from attach to detach. */
        VxdTimer* timers[2] = {c->release_timer[0], c->release_timer[1]};
        VxdMutex* mutexes[2] = {c->queue_mutex[0], c->queue_mutex[1]};
        memset(c, 0, sizeof *c);
        memcpy(c->release_timer, timers, sizeof timers);
        memcpy(c->queue_mutex, mutexes, sizeof mutexes);
    }
    c->addr_a = key.addr_a;
    c->port_a = key.port_a;
    c->addr_b = key.addr_b;
    c->port_b = key.port_b;
    c->protocol = key.protocol;
    c->in_use = 1;
    /* Remembers which side sent the frame that made the entry, and the remote address it had. */
    c->local_sender = p->direction == 1;
    c->first_remote = p->direction == 1 ? p->dst : p->src;
    c->hold_adapter = a;
    ResetEntry(c, VxdVtd_TickCount());
    if (c->protocol != VXD_PROTO_TCP) c->flags |= VXD_CF_HOLDS_CLOSED;
    ++t->live_count;
    /* Making an entry ends the spell of a full table, so the next refusal raises an alert again. */
    t->refusal_alerted = 0;
    VxdMutex_Leave(a->mutexes[VXD_MUTEX_CONNECTIONS]);
    Publish(a, c);
    return c;
}

/* A flow that a content rule would read is refused, the full table having no entry for it: the
 * frame's record carries the table-full code, and the adapter's alert ring hears of it (value 1)
 * the first time in each spell of a full table, a spell ending when an entry is made again. The
 * rule's own record of such a refusal is not written (LogRule): one alert says it. */
void VxdConn_RefuseWithoutEntry(VxdAdapter* a, VxdParse* p) {
    VxdConnTable* t = &a->conns;
    p->log.code = VXD_LOG_CONN_TABLE_FULL;
    /* The flag is set even when the adapter has no alert ring, so a ring added during the same
       spell hears nothing until the next one. */
    if (t->refusal_alerted) return;
    t->refusal_alerted = 1;
    if (a->alert_ring != 0) {
        VxdLogBuild log;
        memset(&log, 0, sizeof log);
        log.code = VXD_LOG_CONN_TABLE_FULL;
        log.value = 1;
        /* The alert names the remote end: the source of an inbound frame, the destination of an
           outbound one. */
        log.address = p->direction == 0 ? p->src : p->dst;
        log.port = p->direction == 0 ? p->src_port : p->dst_port;
        VxdRing_WriteLog(a, a->alert_ring, p, &log, 0);
    }
}

/* Does nothing for an unused entry. Otherwise it drops the held segments and stream data first,
   then frees the slot under the mutex and publishes the emptied view. The timers and queue mutexes
   stay with the slot for its next flow. */
void VxdConn_Remove(VxdAdapter* a, VxdConnection* c) {
    VxdConnTable* t = &a->conns;
    uint8_t key[KEY_BYTES];
    if (!c->in_use) return;
    VxdHold_ReleaseConnection(c, 1);
    VxdContent_ReleaseStream(&c->stream);
    /* The key must be built before the addresses are cleared below, or the index would be searched
       for the wrong bytes. */
    MakeKey(c, key);
    VxdMutex_Enter(a->mutexes[VXD_MUTEX_CONNECTIONS]);
    IndexRemove(t->index, key);
    c->in_use = 0;
    c->addr_a = c->addr_b = 0;
    --t->live_count;
    VxdMutex_Leave(a->mutexes[VXD_MUTEX_CONNECTIONS]);
    Publish(a, c);
}

/* Unlike VxdConn_Remove, this leaves the entry in the index and in the live count, so the client
   still sees it as closed. A later SYN restarts it through VxdConn_Find, or a sweep removes it. */
void VxdConn_Close(VxdAdapter* a, VxdConnection* c) {
    c->tcp_state = VXD_TCP_CLOSED;
    VxdHold_ReleaseConnection(c, 1);
    VxdContent_ReleaseStream(&c->stream);
    Publish(a, c);
}

/* Clears every reference to the rule in the table, unused entries included, so that no entry goes
   on pointing at a rule that is being withdrawn. */
void VxdConn_ForgetRule(VxdAdapter* a, const VxdRule* rule) {
    uint32_t i;
    for (i = 0; a->conns.entries != NULL && i < a->conns.capacity; ++i) {
        VxdConnection* c = &a->conns.entries[i];
        if (c->content_rule == rule) c->content_rule = NULL;
        if (c->rate_rule == rule) c->rate_rule = NULL;
        if (c->inbound_rate_rule == rule) c->inbound_rate_rule = NULL;
    }
}

/* Sets found to 1 if an established TCP entry joins this remote address to the local port,
   whatever the remote port is; the walk stops at the first match. */
void VxdConn_EstablishedWithPort(VxdAdapter* a, uint32_t remote, uint16_t local_port, int* found) {
    uint32_t i;
    *found = 0;
    for (i = 0; a->conns.entries != NULL && i < a->conns.capacity && !*found; ++i) {
        const VxdConnection* c = &a->conns.entries[i];
        *found = c->in_use && c->protocol == VXD_PROTO_TCP && c->addr_b == remote &&
                 c->port_a == local_port && c->tcp_state == VXD_TCP_ESTABLISHED;
    }
}

/* Port 21 is the FTP control port. An established control connection to the remote host is what
   lets a caller take another connection with that host for FTP data. */
int VxdConn_FtpData(VxdAdapter* a, uint32_t remote) {
    uint32_t i;
    for (i = 0; a->conns.entries != NULL && i < a->conns.capacity; ++i) {
        const VxdConnection* c = &a->conns.entries[i];
        if (c->in_use && c->protocol == VXD_PROTO_TCP && c->addr_b == remote && c->port_b == 21u &&
            c->tcp_state == VXD_TCP_ESTABLISHED) {
            return 1;
        }
    }
    return 0;
}

/* ------------------------------------------------------------------ TCP states */
static void StartSequences(VxdConnection* c, const VxdParse* p) {
    const uint32_t d = p->direction;
    c->expected_seq[d] = p->seq + p->payload_length;
    if (p->tcp_flags & VXD_TCP_FLAG_ACK) c->expected_seq[1u - d] = p->ack;
    c->release_point[0] = c->expected_seq[0];
    c->release_point[1] = c->expected_seq[1];
    c->tracking = 1;
}

static int IsFin(uint8_t kind) { return kind == VXD_SEG_FIN || kind == VXD_SEG_FIN_ACK; }

/* The state table; returns the new state, or 255 for the general step. local_fin_acked: the
 * segment is the remote's and acknowledges everything the local end sent, its FIN included. */
static uint8_t Step(const VxdConnection* c, uint8_t kind, int local, int local_fin_acked) {
    /* The kind of the remote's last segment, or 0 if the local end has sent since. It lets a local
       ACK be read by what it answers. */
    const uint8_t r = c->remote_kind;
    const int ack = kind == VXD_SEG_ACK;
    switch (c->tcp_state) {
        case VXD_TCP_NEW:
            if (kind == VXD_SEG_SYN) return local ? VXD_TCP_SYN_SENT : VXD_TCP_SYN_RECEIVED;
            break;
        case VXD_TCP_SYN_RECEIVED:
            if (local && (kind == VXD_SEG_SYN || kind == VXD_SEG_SYN_ACK)) return c->tcp_state;
            if (local && IsFin(kind)) return VXD_TCP_FIN_SENT;
            if (!local && kind == VXD_SEG_SYN) return c->tcp_state;
            if (!local && (kind == VXD_SEG_SYN_ACK || ack)) return VXD_TCP_ESTABLISHED;
            break;
        /* A local client moves here with its SYN, stays here on the remote's SYN-ACK, and becomes
           established with its own ACK, since r is then SYN-ACK. For a local server the remote's
           SYN gives SYN_RECEIVED, the local SYN-ACK keeps it, and the remote's ACK establishes it. */
        case VXD_TCP_SYN_SENT:
            if (local && kind == VXD_SEG_SYN) return c->tcp_state;
            if (local && kind == VXD_SEG_SYN_ACK && r == VXD_SEG_SYN) return VXD_TCP_SYN_RECEIVED;
            if (local && ack && r == VXD_SEG_SYN_ACK) return VXD_TCP_ESTABLISHED;
            if (!local && kind == VXD_SEG_SYN) return VXD_TCP_SYN_RECEIVED;
            if (!local && kind == VXD_SEG_SYN_ACK) return c->tcp_state;
            break;
        /* The local end closed first. The usual path is the remote's ACK to FIN_ACKED, its FIN to
           REMOTE_FIN_LOCAL_FIN, then the local ACK to CLOSED. If both FINs cross, the remote's FIN
           leaves the state alone and the local ACK of it leads to FIN_ACKED_REMOTE_FIN. */
        case VXD_TCP_FIN_SENT:
            if (local && ack && IsFin(r)) return VXD_TCP_FIN_ACKED_REMOTE_FIN;
            /* The remote's FIN that also acknowledges ours (a server closing when it reads the
             * end): only the local end's last ACK is to come, as after a separate ACK. */
            if (!local && IsFin(kind) && local_fin_acked) return VXD_TCP_REMOTE_FIN_LOCAL_FIN;
            if (!local && IsFin(kind)) return c->tcp_state;
            if (!local && ack) return VXD_TCP_FIN_ACKED;
            break;
        case VXD_TCP_FIN_ACKED:
            if (local && ack && IsFin(r)) return VXD_TCP_CLOSED;
            if (!local && IsFin(kind)) return VXD_TCP_REMOTE_FIN_LOCAL_FIN;
            if (!local && ack) return c->tcp_state;
            break;
        /* After crossed FINs, the remote's last ACK matches nothing here; it falls to the general
           step in VxdConn_Update, which closes the connection. */
        case VXD_TCP_FIN_ACKED_REMOTE_FIN:
            if (local && ack && r == VXD_SEG_ACK) return VXD_TCP_CLOSED;
            break;
        case VXD_TCP_FIN_RECEIVED:
            if (local && IsFin(kind)) return VXD_TCP_LAST_ACK;
            if (local && ack) return c->tcp_state;
            break;
        case VXD_TCP_REMOTE_FIN_LOCAL_FIN:
            if (local && ack && IsFin(r)) return VXD_TCP_CLOSED;
            break;
        case VXD_TCP_LAST_ACK:
            if (!local && ack) return VXD_TCP_CLOSED;
            break;
        /* A plain local ACK that does not follow a remote FIN has no line here, so the idle test
           in VxdConn_Update decides about it. A remote ACK keeps the state however long the
           connection was quiet. */
        case VXD_TCP_ESTABLISHED:
            if (local && IsFin(kind)) return VXD_TCP_FIN_SENT;
            if (local && ack && r == VXD_SEG_FIN) return VXD_TCP_FIN_RECEIVED;
            if (local && kind == VXD_SEG_OTHER) return c->tcp_state;
            if (!local && IsFin(kind)) return VXD_TCP_FIN_RECEIVED;
            if (!local && (ack || kind == VXD_SEG_OTHER)) return c->tcp_state;
            break;
        default:
            break;
    }
    return 255;
}

static uint32_t IdleMs(const VxdConnection* c);

/* Books one passed frame on its entry: bytes, time and, for TCP, the state. Other protocols have
   no state to move, so they stop after the counters and the published view. */
void VxdConn_Update(VxdAdapter* a, VxdConnection* c, VxdParse* p) {
    const int local = p->direction == 1;
    const uint8_t kind = p->segment_kind;
    /* Must be read before last_ms_of_day is renewed below; afterwards it would come out as about
       zero and no connection would count as quiet. */
    const uint32_t idle = IdleMs(c);
    uint8_t next;
    if (local)
        c->sent += p->length;
    else
        c->received += p->length;
    VxdClock_Now(&c->last);
    c->last_ms_of_day = VxdClock_MsOfDay();
    if (c->protocol != VXD_PROTO_TCP) {
        Publish(a, c);
        return;
    }
    /* A reset from either side closes the entry at once, without consulting the state table. */
    if (kind == VXD_SEG_RST || kind == VXD_SEG_RST_ACK) {
        VxdConn_Close(a, c);
        return;
    }
    /* The client is the sender of the SYN, or the receiver of a SYN-ACK that opens the entry. */
    if (kind == VXD_SEG_SYN || (kind == VXD_SEG_SYN_ACK && c->tcp_state == VXD_TCP_NEW)) {
        /* True for a SYN from the remote and for a SYN-ACK from the local end, both of which mean
           that the remote is the client. A local SYN or a remote SYN-ACK gives the opposite. */
        if ((kind == VXD_SEG_SYN) == !local) {
            c->flags |= VXD_CF_OPENED_INBOUND;
        } else {
            c->flags &= ~VXD_CF_OPENED_INBOUND;
        }
    }
    /* expected_seq[1] means something only once tracking has begun. If the local FIN had seq 1000,
       the expected value is 1001: a remote FIN with ack 1001 covers it and one with ack 1000 does
       not. */
    next = Step(c, kind, local,
                !local && (p->tcp_flags & VXD_TCP_FLAG_ACK) && c->tracking &&
                    !VxdSeq_Before(p->ack, c->expected_seq[1]));
    if (next == 255) {
        /* An established connection heard from within the last two minutes only counts the
         * segment; one idle longer is restarted by a SYN and closed by anything else. */
        if (c->tcp_state == VXD_TCP_ESTABLISHED && idle <= VXD_TCP_QUIET_MS) {
            next = c->tcp_state;
        } else if (kind == VXD_SEG_SYN) {
            c->received = c->sent = 0;
            next = local ? VXD_TCP_SYN_SENT : VXD_TCP_SYN_RECEIVED;
        } else if (kind == VXD_SEG_SYN_ACK && c->tcp_state == VXD_TCP_NEW) {
            /* The two branches for a new entry adopt a connection whose opening was not seen,
               taking it as established. A FIN as first segment goes to the last branch and is
               recorded as closed. */
            next = VXD_TCP_ESTABLISHED;
        } else if ((kind == VXD_SEG_ACK || kind == VXD_SEG_OTHER) && c->tcp_state == VXD_TCP_NEW) {
            next = VXD_TCP_ESTABLISHED;
        } else {
            next = VXD_TCP_CLOSED;
        }
    }
    /* The old state is compared before it is overwritten, so the sequence points are set only on
       entering the established state and not by each later segment. */
    if (next == VXD_TCP_ESTABLISHED && c->tcp_state != VXD_TCP_ESTABLISHED) StartSequences(c, p);
    c->tcp_state = next;
    if (local)
        c->remote_kind = 0;
    else
        c->remote_kind = kind;
    /* This path reaches the closed state without VxdConn_Close, so the held segments have to be
       released here too. */
    if (next == VXD_TCP_CLOSED) VxdHold_ReleaseConnection(c, 1);
    Publish(a, c);
}

/* Marks a segment of a tracked stream out of order or for holding; 1 when its checksum is bad. */
uint32_t VxdConn_Synchronise(VxdAdapter* a, VxdParse* p) {
    VxdConnection* c = p->conn;
    const uint32_t d = p->direction;
    (void)a;
    /* Only entries with known sequence points are judged. The less-than test depends on the
       numeric order of the state constants, so a new state must be placed with that in mind. */
    if (c == NULL || !c->tracking || c->tcp_state < VXD_TCP_FIN_SENT ||
        c->tcp_state == VXD_TCP_CLOSED) {
        return 0;
    }
    /* Outbound segments are checked in every case, inbound ones only if they carry data. */
    if ((d == 1 || p->payload_length > 0) && !VxdChecksum_TransportOk(p)) return 1;
    p->flags |= VXD_PF_SYNCHRONISED;
    /* A segment without data cannot be out of order here. For data the test is plain equality:
       with 1100 expected, both 1000 and 1200 are marked. */
    if (p->payload_length == 0 || p->seq == c->expected_seq[d]) return 0;
    p->flags |= VXD_PF_OUT_OF_ORDER;
    p->flags |= VXD_PF_HOLD; /* ahead: held; behind: answered or passed by the hold */
    return 0;
}

/* Walks the TCP options, which start after the 20-byte fixed header. With a 4-byte segment-size
   option, one padding byte and a window scale of 7, i goes 20, 24, 25 and the shift stored is 7. A
   shift above 14 is taken as 14, the protocol's limit. */
static void RecordWindowScale(VxdConnection* c, const VxdParse* p) {
    const uint8_t* tcp = p->frame + p->transport_offset;
    const uint32_t length = 20u + p->tcp_options_length;
    uint32_t i = 20;
    while (i < length) {
        if (tcp[i] == 0) break;
        if (tcp[i] == 1) {
            ++i;
            continue;
        }
        /* An option needs a length byte of at least 2 that stays within the options. Without this
           a length of 0 would keep the loop on the same byte forever, and a long one would read
           past the header. The remaining room is tested first, so the length byte itself is not
           read beyond the end. */
        if (length - i < 2u || tcp[i + 1] < 2u || tcp[i + 1] > length - i) break;
        if (tcp[i] == 3 && tcp[i + 1] == 3) {
            c->window_shift[p->direction] = tcp[i + 2] > 14 ? 14 : tcp[i + 2];
        }
        i += tcp[i + 1];
    }
}

void VxdConn_AfterPass(VxdAdapter* a, VxdParse* p, int reinspection) {
    VxdConnection* c = p->conn;
    const uint32_t d = p->direction;
    (void)reinspection;
    if (c == NULL) return;
    /* The state step comes first because it may set the sequence points that the last block of
       this function compares against. */
    VxdConn_Update(a, c, p);
    if (p->protocol != VXD_PROTO_TCP || !c->in_use) return;
    if (p->segment_kind == VXD_SEG_SYN || p->segment_kind == VXD_SEG_SYN_ACK) {
        RecordWindowScale(c, p);
        c->window[d] = p->window; /* the window of a SYN is never scaled */
    } else {
        /* Widened to 32 bits before shifting: the largest case, 65535 shifted by 14, is 1073725440
           and fits. A window of 512 with shift 7 is 65536 bytes. */
        c->window[d] = (uint32_t)p->window << c->window_shift[d];
    }
    if (c->rate_rule != NULL || c->inbound_rate_rule != NULL) VxdPace_ClampWindow(a, p);
    if (p->tcp_flags & VXD_TCP_FLAG_ACK) {
        /* The acknowledged point only moves forward; what it passes leaves the other queue. */
        const uint32_t other = 1u - d;
        /* acked_known lets the first acknowledgement in without comparing it to a meaningless old
           point. After that an ack of 4000 against a point of 5000 changes nothing. Setting the
           timer leaves the release to its callback instead of doing it here. */
        if (!c->acked_known[other] || VxdSeq_Before(c->acked_point[other], p->ack)) {
            c->acked_point[other] = p->ack;
            c->acked_known[other] = 1;
            if (c->held[other] != NULL) VxdTimer_Set(c->release_timer[other], 0);
        }
    }
    /* Only the segment that was due moves the point. One that has just started the tracking is
       already counted if it carried data, and its seq no longer matches. A FIN takes one sequence
       number of its own, hence the extra 1. */
    if (c->tracking && p->seq == c->expected_seq[d]) {
        c->expected_seq[d] += p->payload_length + (IsFin(p->segment_kind) ? 1u : 0u);
        c->release_point[d] = c->expected_seq[d];
        if (c->held[d] != NULL) VxdTimer_Set(c->release_timer[d], 0);
    }
}

/* ------------------------------------------------------------------ sweeps and reads */
static uint32_t IdleMs(const VxdConnection* c) {
    const uint32_t now = VxdClock_MsOfDay();
    /* The clock restarts at midnight, so a smaller value than the stored one means that a day has
       passed: last 86399000 and now 500 give 1500 ms. */
    return now >= c->last_ms_of_day ? now - c->last_ms_of_day : now + 86400000u - c->last_ms_of_day;
}

/* Runs in two modes: the ordinary sweep first saves a snapshot and uses the configured idle limit,
   while the table-full sweep skips the snapshot and uses fixed limits. The caller must not hold
   the connections mutex. */
static void Sweep(VxdAdapter* a, int table_full) {
    VxdConnTable* t = &a->conns;
    uint32_t i;
    if (t->index == NULL) return;
    /* The snapshot is taken before anything is removed, so it still shows the entries this sweep
       drops. While an earlier snapshot is unread no new one is made, and that one is kept. Without
       a usable buffer the removal below still takes place. */
    if (!table_full && !t->snapshot_ready) {
        size_t size = 0;
        uint8_t* base = VxdClient_ResolveBuffer(t->buffer, &size);
        const size_t needed = VXD_CONNBUF_HEADER_SIZE + (size_t)t->capacity * VXD_VIEW_SIZE * 2u;
        if (base != NULL && size >= needed) {
            uint8_t* snapshot =
                base + VXD_CONNBUF_HEADER_SIZE + (size_t)t->capacity * VXD_VIEW_SIZE;
            for (i = 0; i < t->capacity; ++i) {
                WriteView(a, &t->entries[i], snapshot + (size_t)i * VXD_VIEW_SIZE);
            }
            Vxd_PutLe16(base + VXD_CONNBUF_SNAPSHOT_COUNT, (uint16_t)t->live_count);
            base[VXD_CONNBUF_SELECTOR] = 1;
            t->snapshot_ready = 1;
            t->snapshot_count = t->live_count;
            VxdRing_WriteConnLog(a, VXD_LOG_CONN_SNAPSHOT, 0); /* sweep mode 0 */
        }
    }
    for (i = 0; i < t->capacity; ++i) {
        VxdConnection* c = &t->entries[i];
        uint32_t limit;
        if (!c->in_use) continue;
        /* Other protocols have no closing exchange to wait for, so each sweep drops them however
           recent they are, after an ordinary sweep has had its chance to record them. */
        if (c->protocol != VXD_PROTO_TCP) {
            VxdConn_Remove(a, c);
            continue;
        }
        if (table_full) {
            /* A full table allows established connections five minutes of silence. Unsolicited
               ones get a limit of 0, which no idle time is below, so they go at once. */
            limit = c->tcp_state == VXD_TCP_ESTABLISHED
                        ? ((c->flags & VXD_CF_UNSOLICITED) ? 0u : 300000u)
                        : VXD_TCP_QUIET_MS;
        } else {
            limit =
                c->tcp_state == VXD_TCP_ESTABLISHED ? g_vxd.settings.tcp_idle_ms : VXD_TCP_QUIET_MS;
        }
        /* Closed entries are removed without regard to their idle time. */
        if (c->tcp_state != VXD_TCP_CLOSED && IdleMs(c) < limit) continue;
        VxdConn_Remove(a, c);
    }
}

static void TableFullSweep(VxdAdapter* a) { Sweep(a, 1); }

void VxdConn_SweepAll(void) {
    VxdAdapter* a;
    for (a = g_vxd.adapters_head; a != NULL; a = a->next) Sweep(a, 0);
}

/* Every entry's two release timers and two queue mutexes; 0 when one cannot be made. */
static int CreateHoldResources(VxdConnection* entries, uint32_t capacity) {
    uint32_t i;
    for (i = 0; i < capacity; ++i) {
        VxdConnection* c = &entries[i];
        c->release_timer[0] = VxdTimer_Create(ReleaseTimerIn, c);
        c->release_timer[1] = VxdTimer_Create(ReleaseTimerOut, c);
        c->queue_mutex[0] = VxdMutex_Create();
        c->queue_mutex[1] = VxdMutex_Create();
        if (c->release_timer[0] == NULL || c->release_timer[1] == NULL ||
            c->queue_mutex[0] == NULL || c->queue_mutex[1] == NULL) {
            return 0;
        }
    }
    return 1;
}

/* Frees the entries with their held segments, timers and mutexes (entries may be NULL). */
static void DestroyEntries(VxdConnection* entries, uint32_t capacity) {
    uint32_t i;
    uint32_t d;
    for (i = 0; entries != NULL && i < capacity; ++i) {
        VxdConnection* c = &entries[i];
        VxdHold_ReleaseConnection(c, 1);
        VxdContent_ReleaseStream(&c->stream);
        for (d = 0; d < 2; ++d) {
            VxdTimer_Destroy(c->release_timer[d]);
            if (c->queue_mutex[d] != NULL) VxdMutex_Destroy(c->queue_mutex[d]);
        }
    }
    VxdHeap_Free(entries);
}

/* Ties a client buffer to the adapter and builds a table of the capacity the client wrote in the
   buffer's header. The buffer field is set only after everything has succeeded, so a failed
   attempt leaves the adapter free for another. */
uint32_t VxdConn_Attach(uint32_t number, uint32_t buffer, uint32_t owner_key,
                        uint32_t owner_process) {
    VxdAdapter* a = VxdAdapter_Find(number);
    VxdConnTable* t;
    size_t size = 0;
    uint8_t* base;
    uint32_t capacity;
    if (a == NULL) return VXD_ERR_NOT_FOUND;
    t = &a->conns;
    if (buffer == 0 || (base = VxdClient_ResolveBuffer(buffer, &size)) == NULL ||
        size < VXD_CONNBUF_HEADER_SIZE) {
        return VXD_ERR_NO_BUFFER;
    }
    /* An adapter has one table at a time; the present owner has to detach before another can
       attach. */
    if (t->buffer != 0) return VXD_ERR_OWNED;
    /* Read once and kept in the table. Later code uses the stored value, because the header stays
       in memory shared with the client. */
    capacity = Vxd_Le32(base + VXD_CONNBUF_CAPACITY);
    /* Dividing the available size, instead of multiplying the capacity, keeps a large client value
       from overflowing. Room for exactly 100 pairs of views accepts a capacity of 100; one byte
       less gives 99 and is refused. */
    if (capacity < VXD_CONN_MIN_CAPACITY || capacity > VXD_CONN_MAX_CAPACITY ||
        (size - VXD_CONNBUF_HEADER_SIZE) / (2u * VXD_VIEW_SIZE) < capacity) {
        return VXD_ERR_NO_CAPACITY;
    }
    t->index = VxdHashIndex_Create(capacity, KEY_BYTES);
    t->entries = (VxdConnection*)VxdHeap_Alloc(sizeof(VxdConnection) * capacity);
    if (t->entries != NULL) memset(t->entries, 0, sizeof(VxdConnection) * capacity);
    if (t->index == NULL || t->entries == NULL || !CreateHoldResources(t->entries, capacity)) {
        VxdHashIndex_Destroy(t->index);
        DestroyEntries(t->entries, capacity);
        /* Both pointers are cleared because other functions take a non-NULL index or entries array
           as a sign that the table is usable. */
        t->index = NULL;
        t->entries = NULL;
        return VXD_ERR_NO_INDEX_MEMORY;
    }
    memset(base + VXD_CONNBUF_HEADER_SIZE, 0, (size_t)capacity * VXD_VIEW_SIZE * 2u);
    Vxd_PutLe32(base + VXD_CONNBUF_LIVE_AREA, VXD_CONNBUF_HEADER_SIZE);
    Vxd_PutLe32(base + VXD_CONNBUF_SNAPSHOT_AREA,
                VXD_CONNBUF_HEADER_SIZE + capacity * VXD_VIEW_SIZE);
    Vxd_PutLe16(base + VXD_CONNBUF_LIVE_COUNT, 0);
    Vxd_PutLe16(base + VXD_CONNBUF_SNAPSHOT_COUNT, 0);
    base[VXD_CONNBUF_SELECTOR] = 0;
    t->capacity = capacity;
    t->buffer = buffer;
    t->owner_key = owner_key;
    t->owner_process = owner_process;
    t->live_count = 0;
    t->snapshot_ready = 0;
    return VXD_OK;
}

/* Either the key or the process is enough. Without an attached buffer nobody is the owner, so a
   zero key does not match the zeros of a cleared table. */
static int IsOwner(const VxdConnTable* t, uint32_t key, uint32_t process) {
    return t->buffer != 0 && (t->owner_key == key || t->owner_process == process);
}

void VxdConn_FreeAdapter(VxdAdapter* a) {
    VxdConnTable* t = &a->conns;
    /* The entries need the stored capacity for their cleanup, so this comes before the memset,
       which then puts the table back to its unattached state. */
    DestroyEntries(t->entries, t->capacity);
    VxdHashIndex_Destroy(t->index);
    memset(t, 0, sizeof *t);
}

uint32_t VxdConn_Detach(uint32_t number, uint32_t key, uint32_t process) {
    VxdAdapter* a = VxdAdapter_Find(number);
    if (a == NULL) return VXD_ERR_NOT_FOUND;
    if (!IsOwner(&a->conns, key, process)) return VXD_ERR_NOT_OWNER;
    /* Clearing the mode makes VxdConn_Tracking answer no from here on. The sleep then gives work
       already under way time to finish before the entries are freed. */
    a->conns.mode = 0;
    VxdVmm_Sleep(2000);
    {
        size_t size = 0;
        /* The buffer has to be resolved before VxdConn_FreeAdapter erases its address. Only header
           fields are cleared, so the header's size is enough. */
        uint8_t* base = VxdClient_ResolveBuffer(a->conns.buffer, &size);
        if (base != NULL && size >= VXD_CONNBUF_HEADER_SIZE) {
            Vxd_PutLe16(base + VXD_CONNBUF_LIVE_COUNT, 0);
            Vxd_PutLe16(base + VXD_CONNBUF_SNAPSHOT_COUNT, 0);
            base[VXD_CONNBUF_SELECTOR] = 0;
        }
    }
    VxdConn_FreeAdapter(a);
    return VXD_OK;
}

/* Any nonzero mode turns tracking on, and 0 pauses it with the table and its entries kept. */
uint32_t VxdConn_SetTracking(uint32_t number, uint8_t mode, uint32_t key, uint32_t process) {
    VxdAdapter* a = VxdAdapter_Find(number);
    if (a == NULL) return VXD_ERR_NOT_FOUND;
    if (!IsOwner(&a->conns, key, process)) return VXD_ERR_NOT_OWNER;
    a->conns.mode = mode;
    return VXD_OK;
}

/* Returns the number of bytes written, or 0 if nothing was. Each entry keeps its slot position in
   the output, with unused ones as zeros, so the reader has to go through the whole capacity and
   not just the first count slots. */
uint32_t VxdConn_Read(uint32_t number, uint32_t key, uint32_t process, uint8_t* out,
                      uint32_t size) {
    VxdAdapter* a = VxdAdapter_Find(number);
    VxdConnTable* t;
    uint32_t count;
    uint32_t i;
    if (a == NULL || !VxdConn_Tracking(a) || !IsOwner(&a->conns, key, process)) return 0;
    t = &a->conns;
    count = t->snapshot_ready ? t->snapshot_count : t->live_count;
    /* The output must hold a slot for every entry of the table, not only for those in use. */
    if (count > size / VXD_SNAPSHOT_SLOT || t->capacity > size / VXD_SNAPSHOT_SLOT) return 0;
    {
        size_t bytes = 0;
        uint8_t* base = VxdClient_ResolveBuffer(t->buffer, &bytes);
        const uint8_t* bank;
        if (base == NULL) return 0;
        bank = base + VXD_CONNBUF_HEADER_SIZE +
               (t->snapshot_ready ? (size_t)t->capacity * VXD_VIEW_SIZE : 0u);
        memset(out, 0, (size_t)t->capacity * VXD_SNAPSHOT_SLOT);
        for (i = 0; i < t->capacity; ++i) {
            /* A waiting snapshot is copied from the client's buffer. Without one the views are
               built from the entries themselves, not from the live bank. */
            if (t->snapshot_ready) {
                memcpy(out + (size_t)i * VXD_SNAPSHOT_SLOT, bank + (size_t)i * VXD_VIEW_SIZE,
                       VXD_VIEW_SIZE);
            } else {
                WriteView(a, &t->entries[i], out + (size_t)i * VXD_SNAPSHOT_SLOT);
            }
        }
        /* Stored after the loop, so that writing slot 0 cannot overwrite it. */
        Vxd_PutLe16(out + VXD_VIEW_COUNT, (uint16_t)count);
        /* Reading uses the snapshot up: its bank is cleared, the selector goes back to 0, and the
           next ordinary sweep may take a new one. */
        if (t->snapshot_ready) {
            memset(base + VXD_CONNBUF_HEADER_SIZE + (size_t)t->capacity * VXD_VIEW_SIZE, 0,
                   (size_t)t->capacity * VXD_VIEW_SIZE);
            Vxd_PutLe16(base + VXD_CONNBUF_SNAPSHOT_COUNT, 0);
            base[VXD_CONNBUF_SELECTOR] = 0;
            t->snapshot_ready = 0;
        }
    }
    return t->capacity * VXD_SNAPSHOT_SLOT;
}

/* 0 can mean an unknown adapter as well as an empty table. */
uint32_t VxdConn_LiveCount(uint32_t number) {
    VxdAdapter* a = VxdAdapter_Find(number);
    return a != NULL ? a->conns.live_count : 0;
}

/* ------------------------------------------------------------------ release timers */
static void ReleaseTimerIn(void* context) { VxdHold_Release((VxdConnection*)context, 0); }
/* The context is the entry given at creation, and the number picks the queue: 0 for inbound, 1 for
   outbound. */
static void ReleaseTimerOut(void* context) { VxdHold_Release((VxdConnection*)context, 1); }
