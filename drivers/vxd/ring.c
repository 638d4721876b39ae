/* Records handed to clients (log and capture rings in client buffers), adapter statistics, port
 * meters and rule traffic counters. */
#include <stdio.h>

#include "internal/engine.h"

/* Publishes one record into a ring whose header sits at the start of a client buffer. The header
 * offsets of the read index, write index, records offset, event and capacity are given, and the
 * offset of the count of records lost to a full ring (kNoLostCount: not counted). */
/* Returns 0 when the ring cannot take records (none, logging off, no room set up). */
#define kNoLostCount 0xFFFFFFFFu
static int Publish(VxdAdapter* a, uint32_t ring, const uint32_t offsets[6], uint32_t header,
                   const uint8_t* record, uint32_t record_size, size_t records_from) {
    size_t size = 0;
    uint8_t* base;
    uint32_t capacity, read, write, records, next;
    if (ring == 0 || (a->adapter_flags & VXD_AF_NO_LOGGING)) return 0;
    base = VxdClient_ResolveBuffer(ring, &size);
    if (base == NULL || size < header) return 0;
    read = Vxd_Le32(base + offsets[0]);
    write = Vxd_Le32(base + offsets[1]);
    records = Vxd_Le32(base + offsets[2]);
    capacity = Vxd_Le32(base + offsets[4]);
    if (capacity == 0 || write >= capacity || records < records_from || records > size ||
        (size - records) / record_size < capacity) {
        return 0;
    }
    memcpy(base + records + (size_t)write * record_size, record, record_size);
    next = (write + 1u) % capacity;
    if (next == read) { /* full: the slot is written again next time */
        if (offsets[5] != kNoLostCount) {
            Vxd_PutLe32(base + offsets[5], Vxd_Le32(base + offsets[5]) + 1u);
        }
        return 1;
    }
    Vxd_PutLe32(base + offsets[1], next);
    VxdVwin32_SetEvent(Vxd_Le32(base + offsets[3]));
    return 1;
}

static void WatchCaptureRing(VxdAdapter* a, uint32_t ring);

static const uint32_t kLogRing[6] = {VXD_RING_READ,  VXD_RING_WRITE,    VXD_RING_RECORDS,
                                     VXD_RING_EVENT, VXD_RING_CAPACITY, kNoLostCount};
static const uint32_t kCaptureRing[6] = {VXD_CAPTURE_READ,     VXD_CAPTURE_WRITE,
                                         VXD_CAPTURE_RECORDS,  VXD_CAPTURE_EVENT,
                                         VXD_CAPTURE_CAPACITY, VXD_CAPTURE_LOST};

static void FillHeader(VxdAdapter* a, uint8_t* record, uint8_t code, uint32_t value,
                       const VxdParse* p) {
    uint16_t flags = 0x8000u;
    memset(record, 0, VXD_LOG_SIZE);
    record[VXD_LOG_AT_ADAPTER] = (uint8_t)a->service_number;
    record[VXD_LOG_AT_CODE] = code;
    Vxd_PutLe32(record + VXD_LOG_AT_MS, VxdClock_MsOfDay());
    Vxd_PutLe32(record + VXD_LOG_AT_DAYS, g_vxd.days_since_1980);
    if (p != NULL) {
        if (p->direction == 1) flags |= 0x1u;
        if (p->matched_rule != NULL && (p->matched_rule->flags_a & VXD_FA_APPLICATION)) {
            flags |= 0x2u;
        }
        if (p->protocol == VXD_PROTO_UDP) flags |= 0x4u;
    }
    Vxd_PutLe16(record + VXD_LOG_AT_FLAGS, flags);
    Vxd_PutLe32(record + VXD_LOG_AT_VALUE, value);
}

void VxdRing_WriteLog(VxdAdapter* a, uint32_t ring, const VxdParse* p, const VxdLogBuild* log,
                      int header_only) {
    uint8_t record[VXD_LOG_SIZE];
    FillHeader(a, record, log->code, log->value, p);
    if (!header_only) {
        Vxd_PutLe16(record + VXD_LOG_AT_PORT, log->port);
        Vxd_PutLe32(record + VXD_LOG_AT_ADDRESS, log->address);
        snprintf((char*)record + VXD_LOG_TEXT1, VXD_LOG_TEXT12_BYTES, "%s", log->text1);
        snprintf((char*)record + VXD_LOG_TEXT2, VXD_LOG_TEXT12_BYTES, "%s", log->text2);
        snprintf((char*)record + VXD_LOG_TEXT3, VXD_LOG_TEXT3_BYTES, "%s", log->text3);
    }
    (void)Publish(a, ring, kLogRing, VXD_RING_HEADER_SIZE, record, VXD_LOG_SIZE,
                  VXD_RING_HEADER_SIZE);
}

void VxdRing_WriteHeaderLog(VxdAdapter* a, uint32_t ring, uint8_t code, uint32_t value) {
    uint8_t record[VXD_LOG_SIZE];
    FillHeader(a, record, code, value, NULL);
    (void)Publish(a, ring, kLogRing, VXD_RING_HEADER_SIZE, record, VXD_LOG_SIZE,
                  VXD_RING_HEADER_SIZE);
}

void VxdRing_WriteConnLog(VxdAdapter* a, uint8_t code, uint32_t value) {
    uint8_t record[VXD_LOG_SIZE];
    const size_t areas = VXD_CONNBUF_HEADER_SIZE + (size_t)a->conns.capacity * VXD_VIEW_SIZE * 2u;
    FillHeader(a, record, code, value, NULL);
    (void)Publish(a, a->conns.buffer, kLogRing, VXD_CONNBUF_HEADER_SIZE, record, VXD_LOG_SIZE,
                  areas);
}

int VxdRing_WriteConnRecord(VxdAdapter* a, const VxdParse* p, const VxdLogBuild* log) {
    uint8_t record[VXD_LOG_SIZE];
    const size_t areas = VXD_CONNBUF_HEADER_SIZE + (size_t)a->conns.capacity * VXD_VIEW_SIZE * 2u;
    if (a->conns.buffer == 0) return 0;
    FillHeader(a, record, log->code, log->value, p);
    Vxd_PutLe16(record + VXD_LOG_AT_PORT, log->port);
    Vxd_PutLe32(record + VXD_LOG_AT_ADDRESS, log->address);
    snprintf((char*)record + VXD_LOG_TEXT1, VXD_LOG_TEXT12_BYTES, "%s", log->text1);
    snprintf((char*)record + VXD_LOG_TEXT2, VXD_LOG_TEXT12_BYTES, "%s", log->text2);
    snprintf((char*)record + VXD_LOG_TEXT3, VXD_LOG_TEXT3_BYTES, "%s", log->text3);
    return Publish(a, a->conns.buffer, kLogRing, VXD_CONNBUF_HEADER_SIZE, record, VXD_LOG_SIZE,
                   areas);
}

void VxdRing_WriteCapture(VxdAdapter* a, uint32_t ring, uint8_t kind, const VxdParse* p) {
    uint8_t record[VXD_CAPTURE_RECORD];
    const uint32_t length = p->length < VXD_CAPTURE_FRAME_MAX ? p->length : VXD_CAPTURE_FRAME_MAX;
    uint32_t seconds = 0, microseconds = 0;
    VxdClock_FrameTime(&seconds, &microseconds);
    memset(record, 0, sizeof record);
    record[0] = (uint8_t)a->service_number;
    record[1] = kind;
    Vxd_PutLe32(record + 2, seconds);
    Vxd_PutLe32(record + 6, microseconds);
    Vxd_PutLe32(record + 10, p->length);
    record[14] = p->frame_kind;
    Vxd_PutLe16(record + 15, p->ethertype);
    Vxd_PutLe16(record + 17, p->link_length);
    memcpy(record + VXD_CAPTURE_FRAME, p->frame, length);
    if (Publish(a, ring, kCaptureRing, VXD_CAPTURE_HEADER_SIZE, record, VXD_CAPTURE_RECORD,
                VXD_CAPTURE_HEADER_SIZE)) {
        WatchCaptureRing(a, ring);
    }
}

/* Puts the ring first among the adapter's watched capture rings. */
static void WatchCaptureRing(VxdAdapter* a, uint32_t ring) {
    uint32_t i = 0;
    if (a->capture_rings[0] == ring) return;
    while (i + 1u < VXD_CAPTURE_WATCH && a->capture_rings[i] != ring) ++i;
    for (; i > 0; --i) a->capture_rings[i] = a->capture_rings[i - 1u];
    a->capture_rings[0] = ring;
}

uint32_t VxdRing_CaptureRooms(uint32_t number, VxdCaptureRoom* out, uint32_t max) {
    VxdAdapter* a = VxdAdapter_Find(number);
    uint32_t i, count = 0;
    if (a == NULL) return 0;
    for (i = 0; i < VXD_CAPTURE_WATCH && count < max; ++i) {
        const uint32_t ring = a->capture_rings[i];
        size_t size = 0;
        const uint8_t* base;
        uint32_t capacity, read, write;
        if (ring == 0) break;
        base = VxdClient_ResolveBuffer(ring, &size);
        if (base == NULL || size < VXD_CAPTURE_HEADER_SIZE) continue;
        capacity = Vxd_Le32(base + VXD_CAPTURE_CAPACITY);
        read = Vxd_Le32(base + VXD_CAPTURE_READ);
        write = Vxd_Le32(base + VXD_CAPTURE_WRITE);
        if (capacity == 0 || read >= capacity || write >= capacity) continue;
        out[count].ring = ring;
        /* One slot always stays empty: a write index one short of the read index means full. */
        out[count].room = (read + capacity - write - 1u) % capacity;
        out[count].read = read;
        ++count;
    }
    return count;
}

/* ------------------------------------------------------------------ statistics */
uint32_t VxdStats_GetCounters(uint32_t number, uint64_t counters[VXD_COUNTERS]) {
    VxdAdapter* a = VxdAdapter_Find(number);
    if (a == NULL) return VXD_ERR_NOT_FOUND;
    memcpy(counters, a->counters, sizeof a->counters);
    return VXD_OK;
}

uint32_t VxdStats_AddPortMeter(uint32_t number, const uint8_t meter[VXD_METER_SIZE],
                               uint32_t thread, uint32_t process) {
    VxdAdapter* a = VxdAdapter_Find(number);
    const uint16_t port = Vxd_Le16(meter + VXD_METER_PORT);
    VxdPortMeter* slot = NULL;
    uint32_t i;
    if (a == NULL) return VXD_ERR_NOT_FOUND;
    if (port == 0) return VXD_ERR_BAD_TABLE;
    for (i = 0; i < VXD_PORT_METERS && slot == NULL; ++i) {
        if (a->meters[i].in_use && a->meters[i].port == port) slot = &a->meters[i];
    }
    for (i = 0; i < VXD_PORT_METERS && slot == NULL; ++i) {
        if (!a->meters[i].in_use) slot = &a->meters[i];
    }
    if (slot == NULL) return VXD_ERR_METERS_FULL;
    VxdMutex_Enter(a->mutexes[VXD_MUTEX_METERS]);
    if (!slot->in_use) ++a->meters_in_use;
    slot->in_use = 1;
    slot->port = port;
    slot->counter = Vxd_Le64(meter + VXD_METER_COUNTER);
    slot->limit = Vxd_Le64(meter + VXD_METER_LIMIT);
    slot->flags = meter[VXD_METER_FLAGS];
    slot->ring = Vxd_Le32(meter + VXD_METER_RING);
    slot->owner_thread =
        Vxd_Le32(meter + VXD_METER_THREAD) != 0 ? Vxd_Le32(meter + VXD_METER_THREAD) : thread;
    slot->owner_process = process;
    VxdMutex_Leave(a->mutexes[VXD_MUTEX_METERS]);
    return VXD_OK;
}

uint64_t VxdStats_QueryPortMeter(uint32_t number, uint16_t port) {
    VxdAdapter* a = VxdAdapter_Find(number);
    uint32_t i;
    for (i = 0; a != NULL && i < VXD_PORT_METERS; ++i) {
        if (a->meters[i].in_use && a->meters[i].port == port) return a->meters[i].counter;
    }
    return 0;
}

/* Charges the first meter of a port; 1 when the meter blocks the frame at its limit. */
static int ChargePort(VxdAdapter* a, uint16_t port, uint32_t bytes, int* charged) {
    uint32_t i;
    for (i = 0; i < VXD_PORT_METERS; ++i) {
        VxdPortMeter* m = &a->meters[i];
        if (!m->in_use || m->port != port) continue;
        *charged = 1;
        m->counter += bytes;
        if (m->limit == 0 || m->counter < m->limit) return 0;
        if (m->flags & VXD_METER_REPORT_LIMIT) {
            m->flags &= (uint8_t)~VXD_METER_REPORT_LIMIT;
            VxdRing_WriteHeaderLog(a, m->ring, VXD_LOG_PORT_METER_LIMIT, port);
        }
        return (m->flags & VXD_METER_BLOCK_AT_LIMIT) != 0;
    }
    return 0;
}

int VxdStats_ChargePorts(VxdAdapter* a, VxdParse* p) {
    const uint16_t first = p->direction == 1 ? p->src_port : p->dst_port;
    const uint16_t second = p->direction == 1 ? p->dst_port : p->src_port;
    int charged = 0;
    int block;
    if (a->meters_in_use == 0) return 0;
    VxdMutex_Enter(a->mutexes[VXD_MUTEX_METERS]);
    block = ChargePort(a, first, p->length, &charged);
    if (!charged) block = ChargePort(a, second, p->length, &charged);
    VxdMutex_Leave(a->mutexes[VXD_MUTEX_METERS]);
    return block;
}

void VxdStats_MidnightReset(void) {
    VxdAdapter* a;
    uint32_t i;
    for (a = g_vxd.adapters_head; a != NULL; a = a->next) {
        for (i = 0; i < VXD_PORT_METERS; ++i) {
            if (a->meters[i].in_use && (a->meters[i].flags & VXD_METER_DAILY))
                a->meters[i].counter = 0;
        }
    }
}

int VxdRules_ChargeTraffic(VxdAdapter* a, VxdRule* r, uint32_t bytes) {
    r->traffic_counter += bytes;
    if (r->traffic_limit != 0 && r->traffic_counter >= r->traffic_limit) {
        if (!(r->event_flags & VXD_EV_LIMIT_REPORTED)) {
            r->event_flags |= VXD_EV_LIMIT_REPORTED;
            VxdRing_WriteHeaderLog(a, r->ring, VXD_LOG_RULE_LIMIT, r->id);
        }
        VxdRules_StoreCounter(r);
        return (r->event_flags & VXD_EV_BLOCK_AT_LIMIT) != 0;
    }
    VxdRules_StoreCounter(r);
    return 0;
}
