/* Device control: the control codes, the client table and the release of clients that go away,
 * adapter statistics blocks and port meters. */
#include "internal/engine.h"
#include "protocol/engine/vxd_ioctl.h"
#include "vxd_content.h"

typedef struct VxdClient {
    uint8_t in_use;
    uint32_t thread, process;
    uint32_t adapter;
    uint32_t events[2];
    uint32_t buffer; /* 0 when the entry holds no shared buffer */
    uint32_t buffer_size;
} VxdClient;

static VxdClient s_clients[VXD_CLIENTS];

typedef struct Caller {
    uint32_t thread, process;
} Caller;

/* ------------------------------------------------------------------ clients */
static int IsCaller(const VxdClient* c, const Caller* who) {
    return c->in_use && (c->thread == who->thread || c->process == who->process);
}

static VxdClient* FindClient(const Caller* who, uint32_t adapter) {
    uint32_t i;
    for (i = 0; i < VXD_CLIENTS; ++i) {
        if (IsCaller(&s_clients[i], who) && s_clients[i].adapter == adapter) return &s_clients[i];
    }
    return NULL;
}

/* A new entry, NULL when the table is full. */
static VxdClient* NewClient(const Caller* who, uint32_t adapter) {
    uint32_t i;
    for (i = 0; i < VXD_CLIENTS; ++i) {
        VxdClient* c = &s_clients[i];
        if (c->in_use) continue;
        memset(c, 0, sizeof *c);
        c->in_use = 1;
        c->thread = who->thread;
        c->process = who->process;
        c->adapter = adapter;
        return c;
    }
    return NULL;
}

static VxdClient* FindOrNewClient(const Caller* who, uint32_t adapter) {
    VxdClient* c = FindClient(who, adapter);
    return c != NULL ? c : NewClient(who, adapter);
}

/* 1 when buffer is 0 (no ring) or a shared buffer the caller holds. */
static int MayUseBuffer(uint32_t buffer, const Caller* who) {
    uint32_t i;
    if (buffer == 0) return 1;
    for (i = 0; i < VXD_CLIENTS; ++i) {
        if (IsCaller(&s_clients[i], who) && s_clients[i].buffer == buffer) return 1;
    }
    return 0;
}

static void CloseEvents(VxdClient* c) {
    VxdVwin32_CloseEvent(c->events[0]);
    if (c->events[1] != c->events[0]) VxdVwin32_CloseEvent(c->events[1]);
    c->events[0] = c->events[1] = 0;
}

/* Every reference of the engine to a shared buffer goes before the buffer itself. */
static void ForgetBuffer(uint32_t buffer) {
    VxdAdapter* a;
    uint32_t t;
    uint32_t i;
    if (buffer == 0) return;
    for (a = g_vxd.adapters_head; a != NULL; a = a->next) {
        for (t = 0; t < 2; ++t) {
            for (i = 0; i < a->tables[t].count; ++i) {
                if (a->tables[t].slots[i]->ring == buffer) a->tables[t].slots[i]->ring = 0;
            }
        }
        VxdMutex_Enter(a->mutexes[VXD_MUTEX_METERS]);
        for (i = 0; i < VXD_PORT_METERS; ++i) {
            if (a->meters[i].ring == buffer) a->meters[i].ring = 0;
        }
        VxdMutex_Leave(a->mutexes[VXD_MUTEX_METERS]);
        if (a->alert_ring == buffer) a->alert_ring = 0;
        if (a->conns.buffer == buffer) {
            (void)VxdConn_Detach(a->number, a->conns.owner_key, a->conns.owner_process);
        }
    }
}

static void FreeClientEntry(VxdClient* c) {
    CloseEvents(c);
    if (c->buffer != 0) {
        ForgetBuffer(c->buffer);
        VxdClient_FreeBuffer(c->buffer);
    }
    memset(c, 0, sizeof *c);
}

/* The rings of the owner's port meters are forgotten, its connection buffer detached and the
 * ownership cleared. */
static void ReleaseOwnership(VxdAdapter* a, const Caller* who) {
    uint32_t i;
    VxdMutex_Enter(a->mutexes[VXD_MUTEX_METERS]);
    for (i = 0; i < VXD_PORT_METERS; ++i) {
        VxdPortMeter* m = &a->meters[i];
        if (m->in_use && (m->owner_thread == who->thread || m->owner_process == who->process)) {
            m->ring = 0;
        }
    }
    VxdMutex_Leave(a->mutexes[VXD_MUTEX_METERS]);
    if (a->conns.buffer != 0) (void)VxdConn_Detach(a->number, who->thread, who->process);
    a->owner_thread = 0;
    a->owner_process = 0;
}

/* Everything the client holds goes; traffic then flows as with no client. Its rules are deleted
 * on every adapter, whether it registered there or not. */
static void ReleaseClient(const Caller* who) {
    VxdAdapter* a;
    uint32_t i;
    for (i = 0; i < VXD_CLIENTS; ++i) {
        VxdClient* c = &s_clients[i];
        if (!IsCaller(c, who)) continue;
        (void)VxdRules_SuspendAppFilters(c->adapter);
        FreeClientEntry(c);
    }
    for (a = g_vxd.adapters_head; a != NULL; a = a->next) {
        (void)VxdRules_OwnerOp(a->number, VXD_OP_DELETE, who->thread, who->process);
        if (a->owner_thread != 0 &&
            (a->owner_thread == who->thread || a->owner_process == who->process)) {
            ReleaseOwnership(a, who);
            a->adapter_flags |= VXD_AF_OWNER_GONE;
        }
        if (a->alert_ring != 0 &&
            (a->alert_owner_thread == who->thread || a->alert_owner_process == who->process)) {
            a->alert_ring = 0;
        }
    }
}

static void OnCloseHandle(const Caller* who) {
    uint32_t i;
    ReleaseClient(who);
    for (i = 0; i < VXD_CLIENTS; ++i) {
        if (s_clients[i].in_use && !VxdVmm_ValidateThread(s_clients[i].thread)) {
            const Caller gone = {s_clients[i].thread, s_clients[i].process};
            ReleaseClient(&gone);
        }
    }
}

void VxdDevice_Init(void) { memset(s_clients, 0, sizeof s_clients); }

void VxdDevice_Reset(void) {
    uint32_t i;
    for (i = 0; i < VXD_CLIENTS; ++i) {
        if (s_clients[i].in_use) FreeClientEntry(&s_clients[i]);
    }
    VxdVwin32_CloseEvent(g_vxd.adapter_open_event);
    VxdVwin32_CloseEvent(g_vxd.unload_event);
    g_vxd.adapter_open_event = 0;
    g_vxd.unload_event = 0;
}

uint32_t VxdDevice_ClientCount(void) {
    uint32_t n = 0;
    uint32_t i;
    for (i = 0; i < VXD_CLIENTS; ++i) n += s_clients[i].in_use;
    return n;
}

/* ------------------------------------------------------------------ adapters */
uint32_t VxdAdapter_GetKey(uint32_t number, uint8_t out[VXD_ADAPTER_KEY_SIZE]) {
    VxdAdapter* a = VxdAdapter_Find(number);
    if (a == NULL) return 0;
    memcpy(out, a->name, VXD_ADAPTER_KEY_SIZE);
    return VXD_ADAPTER_KEY_SIZE;
}

/* ------------------------------------------------------------------ statistics and meters */
static void WriteMeter(const VxdPortMeter* m, uint8_t* out) {
    memset(out, 0, VXD_METER_SIZE);
    out[1] = m->in_use;
    Vxd_PutLe16(out + VXD_METER_PORT, m->port);
    Vxd_PutLe64(out + VXD_METER_COUNTER, m->counter);
    Vxd_PutLe64(out + VXD_METER_LIMIT, m->limit);
    out[VXD_METER_FLAGS] = m->flags;
    Vxd_PutLe32(out + VXD_METER_RING, m->ring);
    Vxd_PutLe32(out + VXD_METER_THREAD, m->owner_thread);
    Vxd_PutLe32(out + VXD_METER_THREAD + 4u, m->owner_process);
}

static void ZeroCounters(VxdAdapter* a) {
    uint32_t i;
    memset(a->counters, 0, sizeof a->counters);
    VxdMutex_Enter(a->mutexes[VXD_MUTEX_METERS]);
    for (i = 0; i < VXD_PORT_METERS; ++i) a->meters[i].counter = 0;
    VxdMutex_Leave(a->mutexes[VXD_MUTEX_METERS]);
}

static uint32_t GetStatistics(VxdAdapter* a, int reset, uint8_t* out) {
    uint32_t i;
    uint32_t in_use = 0;
    memset(out, 0, VXD_STATS_SIZE);
    memcpy(out, a->stats_head, VXD_STATS_HEAD_BYTES);
    for (i = 0; i < VXD_COUNTERS; ++i) {
        Vxd_PutLe64(out + VXD_STATS_COUNTERS + 8u * i, a->counters[i]);
    }
    VxdMutex_Enter(a->mutexes[VXD_MUTEX_METERS]);
    for (i = 0; i < VXD_PORT_METERS; ++i) {
        WriteMeter(&a->meters[i], out + VXD_STATS_METERS + VXD_METER_SIZE * i);
        in_use += a->meters[i].in_use;
    }
    VxdMutex_Leave(a->mutexes[VXD_MUTEX_METERS]);
    out[VXD_STATS_METER_COUNT] = (uint8_t)in_use;
    out[VXD_STATS_RESET] = (uint8_t)reset;
    if (reset) ZeroCounters(a);
    return VXD_STATS_SIZE;
}

static uint32_t SetStatistics(VxdAdapter* a, const uint8_t* in, const Caller* who) {
    uint32_t i;
    for (i = 0; i < VXD_PORT_METERS; ++i) {
        const uint8_t* m = in + VXD_STATS_METERS + VXD_METER_SIZE * i;
        if (m[1] && !MayUseBuffer(Vxd_Le32(m + VXD_METER_RING), who)) return VXD_ERR_NO_BUFFER;
    }
    memcpy(a->stats_head, in, VXD_STATS_HEAD_BYTES);
    for (i = 0; i < VXD_COUNTERS; ++i) a->counters[i] = Vxd_Le64(in + VXD_STATS_COUNTERS + 8u * i);
    VxdMutex_Enter(a->mutexes[VXD_MUTEX_METERS]);
    a->meters_in_use = 0;
    for (i = 0; i < VXD_PORT_METERS; ++i) {
        const uint8_t* m = in + VXD_STATS_METERS + VXD_METER_SIZE * i;
        VxdPortMeter* slot = &a->meters[i];
        memset(slot, 0, sizeof *slot);
        if (!m[1]) continue;
        slot->in_use = 1;
        slot->port = Vxd_Le16(m + VXD_METER_PORT);
        slot->counter = Vxd_Le64(m + VXD_METER_COUNTER);
        slot->limit = Vxd_Le64(m + VXD_METER_LIMIT);
        slot->flags = m[VXD_METER_FLAGS];
        slot->ring = Vxd_Le32(m + VXD_METER_RING);
        slot->owner_thread = who->thread;
        slot->owner_process = who->process;
        ++a->meters_in_use;
    }
    VxdMutex_Leave(a->mutexes[VXD_MUTEX_METERS]);
    return VXD_OK;
}

/* Zeroes (remove 0) or removes (remove 1) the caller's meter of a port, or all its meters for
 * port 0. VXD_ERR_NO_METER when none matched. */
static uint32_t MeterOp(VxdAdapter* a, uint16_t port, int remove, const Caller* who) {
    uint32_t found = 0;
    uint32_t i;
    VxdMutex_Enter(a->mutexes[VXD_MUTEX_METERS]);
    for (i = 0; i < VXD_PORT_METERS; ++i) {
        VxdPortMeter* m = &a->meters[i];
        if (!m->in_use || (port != 0 && m->port != port) ||
            (m->owner_thread != who->thread && m->owner_process != who->process)) {
            continue;
        }
        ++found;
        if (remove) {
            memset(m, 0, sizeof *m);
            --a->meters_in_use;
        } else {
            m->counter = 0;
        }
    }
    VxdMutex_Leave(a->mutexes[VXD_MUTEX_METERS]);
    return found != 0 ? VXD_OK : VXD_ERR_NO_METER;
}

static void ClearMeters(VxdAdapter* a) {
    VxdMutex_Enter(a->mutexes[VXD_MUTEX_METERS]);
    memset(a->meters, 0, sizeof a->meters);
    a->meters_in_use = 0;
    VxdMutex_Leave(a->mutexes[VXD_MUTEX_METERS]);
}

/* ------------------------------------------------------------------ request checks */
static uint32_t BodyVariableBytes(const uint8_t* body) {
    return Vxd_Le32(body + VXD_BODY_HOST_LIST_BYTES) + Vxd_Le16(body + VXD_BODY_KEYWORD_BYTES) +
           2u * Vxd_Le16(body + VXD_BODY_APP_PORT_COUNT);
}

/* A rule record is taken only at exactly its computed length. */
static int RecordFits(const uint8_t* in, uint32_t in_size) {
    uint32_t variable;
    if (in_size < VXD_RECORD_FIXED) return 0;
    variable = Vxd_Le32(in + VXD_RECORD_BODY + VXD_BODY_HOST_LIST_BYTES);
    if (variable > in_size) return 0; /* the sum below cannot wrap past this */
    return BodyVariableBytes(in + VXD_RECORD_BODY) == in_size - VXD_RECORD_FIXED;
}

/* Every ring a table import names must be the caller's; walks the entries as the import does. */
static int ImportRingsAllowed(const uint8_t* in, uint32_t in_size, const Caller* who) {
    const uint32_t count = Vxd_Le16(in + VXD_TABLE_COUNT);
    uint32_t offset = VXD_TABLE_HEADER;
    uint32_t i;
    for (i = 0; i < count; ++i) {
        const uint32_t remaining = in_size - offset;
        uint32_t host_bytes;
        uint32_t variable;
        if (remaining < VXD_ENTRY_HEADER + VXD_BODY_SIZE) break;
        if (!MayUseBuffer(Vxd_Le32(in + offset + VXD_ENTRY_RING), who)) return 0;
        host_bytes = Vxd_Le32(in + offset + VXD_ENTRY_HEADER + VXD_BODY_HOST_LIST_BYTES);
        if (host_bytes > remaining) break;
        variable = BodyVariableBytes(in + offset + VXD_ENTRY_HEADER);
        if (variable > remaining - VXD_ENTRY_HEADER - VXD_BODY_SIZE) break;
        offset += VXD_ENTRY_HEADER + VXD_BODY_SIZE + variable;
    }
    return 1;
}

/* The filter-list request: u8 adapter, u16 n, then n entries {u32 id, u16 m, m x u16 ports,
 * u16 k, k x u32 addresses}. An entry that does not fit the input, or with more than 16
 * addresses, ends the call with VXD_ERR_BAD_TABLE; the first failing entry's code ends it too. */
static uint32_t SetFilterLists(const uint8_t* in, uint32_t in_size) {
    uint32_t addresses[VXD_FILTER_LIST_ADDRESSES_MAX];
    const uint32_t count = Vxd_Le16(in + 1);
    uint32_t offset = 3;
    uint32_t i;
    for (i = 0; i < count; ++i) {
        uint32_t id;
        uint32_t port_count;
        uint32_t address_count;
        uint32_t result;
        uint16_t* ports;
        uint32_t j;
        if (in_size - offset < 6u) return VXD_ERR_BAD_TABLE;
        id = Vxd_Le32(in + offset);
        port_count = Vxd_Le16(in + offset + 4);
        offset += 6;
        if ((in_size - offset) / 2u < port_count) return VXD_ERR_BAD_TABLE;
        if (in_size - offset - 2u * port_count < 2u) return VXD_ERR_BAD_TABLE;
        address_count = Vxd_Le16(in + offset + 2u * port_count);
        if (address_count > VXD_FILTER_LIST_ADDRESSES_MAX ||
            (in_size - offset - 2u * port_count - 2u) / 4u < address_count) {
            return VXD_ERR_BAD_TABLE;
        }
        ports = (uint16_t*)VxdHeap_Alloc(2u * port_count + 2u);
        if (ports == NULL) return VXD_ERR_NO_LIST_MEMORY;
        for (j = 0; j < port_count; ++j) ports[j] = Vxd_Le16(in + offset + 2u * j);
        offset += 2u * port_count + 2u;
        for (j = 0; j < address_count; ++j) addresses[j] = Vxd_Le32(in + offset + 4u * j);
        offset += 4u * address_count;
        result = VxdRules_AddFilterList(in[0], id, (uint16_t)port_count, ports,
                                        (uint16_t)address_count, addresses);
        VxdHeap_Free(ports);
        if (result != VXD_OK) return result;
    }
    return VXD_OK;
}

/* ------------------------------------------------------------------ dispatch */
/* A u32 result: into the output when it holds 4 bytes (4 returned), else as the byte count. */
static uint32_t Result(uint8_t* out, uint32_t out_size, uint32_t result) {
    if (out_size < 4) return result;
    Vxd_PutLe32(out, result);
    return 4;
}

static void SwapEvent(uint32_t* slot, uint32_t event) {
    if (*slot != 0 && *slot != event) VxdVwin32_CloseEvent(*slot);
    *slot = event;
}

static uint32_t ClientEvents(const uint8_t* in, int registering, const Caller* who) {
    const uint32_t adapter = in[VXD_CLIENT_EVENTS_ADAPTER];
    VxdClient* c;
    if (registering) {
        c = FindOrNewClient(who, adapter);
        if (c == NULL) return 0;
        SwapEvent(&c->events[0], Vxd_Le32(in + VXD_CLIENT_EVENT1));
        SwapEvent(&c->events[1], Vxd_Le32(in + VXD_CLIENT_EVENT2));
        return 0;
    }
    c = FindClient(who, adapter);
    if (c == NULL) return 0;
    CloseEvents(c);
    if (c->buffer == 0) memset(c, 0, sizeof *c);
    return 0;
}

static uint32_t AllocShared(const uint8_t* in, uint8_t* out, uint32_t out_size, const Caller* who) {
    const uint32_t size = Vxd_Le32(in + VXD_SHARED_SIZE);
    VxdClient* c;
    uint32_t buffer;
    if (out_size < VXD_SHARED_REQUEST_SIZE || size == 0 || size > VXD_SHARED_BUFFER_MAX) return 0;
    c = NewClient(who, in[VXD_SHARED_ADAPTER]);
    if (c == NULL) return 0;
    buffer = VxdClient_AllocateBuffer(size);
    if (buffer == 0) {
        memset(c, 0, sizeof *c);
        return 0;
    }
    c->buffer = buffer;
    c->buffer_size = size;
    memcpy(out, in, VXD_SHARED_REQUEST_SIZE);
    Vxd_PutLe32(out, VXD_OK);
    Vxd_PutLe32(out + VXD_SHARED_POINTER, buffer);
    Vxd_PutLe32(out + VXD_SHARED_POINTER2, buffer);
    return VXD_SHARED_REQUEST_SIZE;
}

static uint32_t FreeShared(const uint8_t* in, uint8_t* out, uint32_t out_size, const Caller* who) {
    const uint32_t buffer = Vxd_Le32(in + VXD_SHARED_POINTER);
    uint32_t i;
    for (i = 0; i < VXD_CLIENTS; ++i) {
        VxdClient* c = &s_clients[i];
        if (IsCaller(c, who) && buffer != 0 && c->buffer == buffer) {
            FreeClientEntry(c);
            return Result(out, out_size, VXD_OK);
        }
    }
    return Result(out, out_size, VXD_ERR_NO_BUFFER);
}

static uint32_t ListDialUp(uint8_t* out) {
    VxdAdapter* a;
    uint32_t count = 0;
    memset(out, 0, VXD_DIALUP_LIST_SIZE);
    for (a = g_vxd.adapters_head; a != NULL && count < 16u; a = a->next) {
        if (a->dial_up) memcpy(out + 1 + 6u * count++, a->mac, 6);
    }
    out[0] = (uint8_t)count;
    return VXD_DIALUP_LIST_SIZE;
}

/* Codes that need no adapter. Returns 1 and the byte count in *bytes when the code is one. */
static int GlobalCode(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out,
                      uint32_t out_size, const Caller* who, uint32_t* bytes) {
    const uint32_t ids_size = VXD_ID_LIST_SIZE(g_vxd.settings.max_filters);
    *bytes = 0;
    switch (code) {
        case VXD_IOCTL_GET_DNS_CACHE: {
            const uint32_t written = VxdDns_ExportCache(out, out_size);
            memset(out + written, 0, out_size - written);
            *bytes = out_size;
            return 1;
        }
        case VXD_IOCTL_CLEAR_DNS_CACHE:
            VxdDns_Clear();
            *bytes = Result(out, out_size, VXD_OK);
            return 1;
        case VXD_IOCTL_REGISTER_CLIENT_EVENTS:
        case VXD_IOCTL_UNREGISTER_CLIENT_EVENTS:
            if (in_size == VXD_CLIENT_EVENTS_SIZE) {
                *bytes = ClientEvents(in, code == VXD_IOCTL_REGISTER_CLIENT_EVENTS, who);
            }
            return 1;
        case VXD_IOCTL_SET_CLOCK: {
            uint32_t hour;
            uint32_t minute;
            if (in_size != 4) return 1;
            hour = Vxd_Le32(in) >> 16 & 0xFFu;
            minute = Vxd_Le32(in) >> 8 & 0xFFu;
            if (hour > 23u || minute > 59u) {
                *bytes = Result(out, out_size, VXD_ERR_BAD_TABLE);
                return 1;
            }
            VxdShell_SetClock(hour, minute);
            *bytes = Result(out, out_size, VXD_OK);
            return 1;
        }
        case VXD_IOCTL_GET_SIGNATURE:
            if (out_size >= 4) {
                Vxd_PutLe32(out, VXD_SIGNATURE);
                *bytes = 4;
            }
            return 1;
        case VXD_IOCTL_GET_PENDING_NAMES:
            if (in_size >= VXD_DNS_SET_SIZE && out_size >= VXD_DNS_SET_SIZE) {
                memcpy(out, in, VXD_DNS_SET_SIZE);
                if (VxdDns_ListPending(out, VXD_DNS_SET_SIZE) == VXD_OK) *bytes = VXD_DNS_SET_SIZE;
            }
            return 1;
        case VXD_IOCTL_ADD_DNS_RECORDS:
            if (in_size == VXD_DNS_SET_SIZE) {
                *bytes = Result(out, out_size, VxdDns_AddRecords(in, in_size));
            }
            return 1;
        case VXD_IOCTL_LIST_DIALUP_ADAPTERS:
            if (out_size >= VXD_DIALUP_LIST_SIZE) *bytes = ListDialUp(out);
            return 1;
        case VXD_IOCTL_ALLOC_SHARED_BUFFER:
            if (in_size == VXD_SHARED_REQUEST_SIZE) *bytes = AllocShared(in, out, out_size, who);
            return 1;
        case VXD_IOCTL_FREE_SHARED_BUFFER:
            if (in_size == VXD_SHARED_REQUEST_SIZE) *bytes = FreeShared(in, out, out_size, who);
            return 1;
        case VXD_IOCTL_GET_SKIP_EXTENSIONS:
        case VXD_IOCTL_GET_MIME_TYPES:
        case VXD_IOCTL_GET_ATTACHMENT_EXTENSIONS:
            *bytes = VxdContent_GetTable(code == VXD_IOCTL_GET_SKIP_EXTENSIONS
                                             ? VXD_TABLE_SKIP_EXTENSIONS
                                         : code == VXD_IOCTL_GET_MIME_TYPES ? VXD_TABLE_MIME_TYPES
                                                                            : VXD_TABLE_ATTACHMENTS,
                                         out, out_size);
            return 1;
        case VXD_IOCTL_SET_SKIP_EXTENSIONS:
        case VXD_IOCTL_SET_MIME_TYPES:
        case VXD_IOCTL_SET_ATTACHMENT_EXTENSIONS: {
            const uint32_t table = code == VXD_IOCTL_SET_SKIP_EXTENSIONS ? VXD_TABLE_SKIP_EXTENSIONS
                                   : code == VXD_IOCTL_SET_MIME_TYPES    ? VXD_TABLE_MIME_TYPES
                                                                         : VXD_TABLE_ATTACHMENTS;
            const uint32_t size =
                table == VXD_TABLE_MIME_TYPES ? VXD_TYPE_TABLE_SIZE : VXD_NAME_TABLE_SIZE;
            if (in_size == size)
                *bytes = Result(out, out_size, VxdContent_SetTable(table, in, size));
            return 1;
        }
        case VXD_IOCTL_LIST_ADAPTERS:
            if (out_size >= VXD_ADAPTER_LIST_SIZE) {
                memset(out, 0, VXD_ADAPTER_LIST_SIZE);
                (void)VxdAdapter_ListNumbers(out, VXD_ADAPTER_LIST_SIZE);
                *bytes = VXD_ADAPTER_LIST_SIZE;
            }
            return 1;
        case VXD_IOCTL_GET_DNS_CACHE_SIZE:
            if (out_size >= 4) {
                Vxd_PutLe32(out, VxdDns_AddressCount() * VXD_DNS_EXPORT_SIZE);
                *bytes = 4;
            }
            return 1;
        case VXD_IOCTL_LIST_FILTER_IDS:
            if (in_size >= ids_size && out_size >= ids_size && VxdAdapter_Find(in[0]) != NULL) {
                const uint8_t table = in[1];
                const uint8_t adapter = in[0];
                memset(out, 0, ids_size);
                (void)VxdRules_ListIds(adapter, table, out, ids_size);
                *bytes = ids_size;
            }
            return 1;
        case VXD_IOCTL_SET_DNS_LIFETIME:
            if (in_size == 1) {
                if (in[0] == 0) {
                    *bytes = Result(out, out_size, VXD_ERR_BAD_TABLE);
                } else {
                    VxdDns_SetLifetime(in[0]);
                    *bytes = Result(out, out_size, VXD_OK);
                }
            }
            return 1;
        case VXD_IOCTL_SET_PNP_EVENT:
        case VXD_IOCTL_SET_UNLOAD_EVENT:
            if (in_size == 4) {
                SwapEvent(code == VXD_IOCTL_SET_PNP_EVENT ? &g_vxd.adapter_open_event
                                                          : &g_vxd.unload_event,
                          Vxd_Le32(in));
                *bytes = Result(out, out_size, VXD_OK);
            }
            return 1;
        case VXD_IOCTL_CLEAR_PNP_EVENT:
        case VXD_IOCTL_CLEAR_UNLOAD_EVENT:
            if (in_size == 4) {
                uint32_t* slot = code == VXD_IOCTL_CLEAR_PNP_EVENT ? &g_vxd.adapter_open_event
                                                                   : &g_vxd.unload_event;
                VxdVwin32_CloseEvent(Vxd_Le32(in));
                if (*slot == Vxd_Le32(in)) *slot = 0;
                *bytes = Result(out, out_size, VXD_OK);
            }
            return 1;
        case VXD_IOCTL_GET_MAX_FILTERS:
            if (out_size >= 4) {
                Vxd_PutLe32(out, g_vxd.settings.max_filters);
                *bytes = 4;
            }
            return 1;
        default:
            return 0;
    }
}

static uint32_t FilterCode(uint32_t code, VxdAdapter* a, const uint8_t* in, uint32_t in_size,
                           uint8_t* out, uint32_t out_size, const Caller* who) {
    switch (code) {
        case VXD_IOCTL_ADD_FILTER:
        case VXD_IOCTL_EDIT_FILTER:
            if (!RecordFits(in, in_size)) return 0;
            if (!MayUseBuffer(Vxd_Le32(in + VXD_RECORD_RING), who)) {
                return Result(out, out_size, VXD_ERR_NO_BUFFER);
            }
            return Result(out, out_size,
                          code == VXD_IOCTL_ADD_FILTER
                              ? VxdRules_Add(in, in_size, who->thread, who->process)
                              : VxdRules_Edit(in, in_size, who->thread, who->process));
        case VXD_IOCTL_GET_FILTER:
            if (in_size < VXD_RECORD_FIXED) return 0;
            return VxdRules_CopyOut(a->number, Vxd_Le32(in + VXD_RECORD_BODY + VXD_BODY_ID), out,
                                    out_size);
        case VXD_IOCTL_GET_FILTER_TABLE: {
            uint32_t size;
            if (in_size <= 3) return 0;
            size = VxdRules_Export(a->number, in[1], out, out_size);
            if (size >= 2) out[1] &= 0x7Fu;
            return size;
        }
        case VXD_IOCTL_SET_FILTER_TABLE:
            if (in_size <= 3) return 0;
            if (!ImportRingsAllowed(in, in_size, who)) {
                return Result(out, out_size, VXD_ERR_NO_BUFFER);
            }
            return Result(out, out_size, VxdRules_Import(in, in_size, who->thread, who->process));
        case VXD_IOCTL_SET_FILTER_LISTS:
            if (in_size < 3) return 0;
            return Result(out, out_size, SetFilterLists(in, in_size));
        case VXD_IOCTL_RESUME_APP_FILTERS:
            return Result(out, out_size, VxdRules_ResumeAppFilters(a->number));
        case VXD_IOCTL_SUSPEND_APP_FILTERS:
            return Result(out, out_size, VxdRules_SuspendAppFilters(a->number));
        default:
            return 0;
    }
}

/* Codes whose input is the 9-byte basic record. */
static uint32_t BasicCode(uint32_t code, VxdAdapter* a, const uint8_t* in, uint8_t* out,
                          uint32_t out_size, const Caller* who) {
    const uint32_t word = Vxd_Le32(in + VXD_BASIC_VALUE);
    const uint8_t byte = in[VXD_BASIC_VALUE];
    switch (code) {
        case VXD_IOCTL_DELETE_FILTER:
        case VXD_IOCTL_DEACTIVATE_FILTER:
        case VXD_IOCTL_ACTIVATE_FILTER:
        case VXD_IOCTL_SUSPEND_FILTER: {
            const uint32_t op = code == VXD_IOCTL_DELETE_FILTER       ? VXD_OP_DELETE
                                : code == VXD_IOCTL_DEACTIVATE_FILTER ? VXD_OP_DEACTIVATE
                                : code == VXD_IOCTL_ACTIVATE_FILTER   ? VXD_OP_ACTIVATE
                                                                      : VXD_OP_SUSPEND;
            (void)VxdRules_ByIdOp(a->number, word, op, who->thread, who->process);
            return Result(out, out_size, VXD_OK);
        }
        case VXD_IOCTL_RESET_FILTERS:
            (void)VxdRules_Clear(a->number, 2);
            VxdPace_Start(a);
            return Result(out, out_size, VXD_OK);
        case VXD_IOCTL_DELETE_OWNER_FILTERS:
        case VXD_IOCTL_DEACTIVATE_OWNER_FILTERS:
        case VXD_IOCTL_ACTIVATE_OWNER_FILTERS:
        case VXD_IOCTL_SUSPEND_OWNER_FILTERS:
            return Result(out, out_size,
                          VxdRules_OwnerOp(a->number, (code - VXD_IOCTL_DELETE_OWNER_FILTERS) / 4u,
                                           who->thread, who->process));
        case VXD_IOCTL_RESET_STATISTICS:
            ZeroCounters(a);
            return Result(out, out_size, VXD_OK);
        case VXD_IOCTL_CLEAR_PORT_METERS:
            ClearMeters(a);
            return Result(out, out_size, VXD_OK);
        case VXD_IOCTL_SET_PROMISCUOUS:
            (void)VxdTrap_SetPromiscuous(a, byte != 0);
            return 0;
        case VXD_IOCTL_SET_FILTER_MODE:
            (void)VxdAdapter_SetInspectionMode(a->number, byte);
            return Result(out, out_size, VXD_OK);
        case VXD_IOCTL_SET_OWNER:
            if (FindOrNewClient(who, a->number) == NULL) return 0;
            a->owner_thread = who->thread;
            a->owner_process = who->process;
            a->adapter_flags &= ~VXD_AF_OWNER_GONE;
            return Result(out, out_size, who->thread);
        case VXD_IOCTL_SET_ALERT_RING:
            if (word != 0 && !MayUseBuffer(word, who)) {
                return Result(out, out_size, VXD_ERR_NO_BUFFER);
            }
            return Result(out, out_size,
                          VxdAdapter_SetAlertRing(a->number, word, who->thread, who->process));
        case VXD_IOCTL_GET_ADAPTER_KEY:
            return out_size >= VXD_ADAPTER_KEY_SIZE ? VxdAdapter_GetKey(a->number, out) : 0;
        case VXD_IOCTL_DELETE_FILTERS_OF_KIND:
            (void)VxdRules_DeleteKind(a->number, byte);
            return Result(out, out_size, VXD_OK);
        case VXD_IOCTL_GET_FILTER_SIZE:
            return Result(out, out_size, VxdRules_GetFilterSize(a->number, word));
        case VXD_IOCTL_GET_FILTER_TABLE_SIZE:
            return Result(out, out_size, byte > 1 ? 0 : VxdRules_ExportSize(a->number, byte));
        case VXD_IOCTL_RELEASE_OWNER:
            /* Only the owner gives the adapter back. */
            if (a->owner_thread != 0 &&
                (a->owner_thread == who->thread || a->owner_process == who->process)) {
                (void)VxdRules_OwnerOp(a->number, VXD_OP_DELETE, who->thread, who->process);
                ReleaseOwnership(a, who);
            }
            return 0;
        case VXD_IOCTL_GET_THREAD_HANDLE:
            return Result(out, out_size, who->thread);
        case VXD_IOCTL_MARK_DETACHED:
            a->adapter_flags |= VXD_AF_OWNER_GONE;
            return 0;
        case VXD_IOCTL_PURGE_FILTERS:
            (void)VxdRules_Purge(a->number);
            return Result(out, out_size, VXD_OK);
        case VXD_IOCTL_SET_ADDRESS_REPORTING:
            (void)VxdAdapter_SetAddressReporting(a->number, byte);
            return 0;
        case VXD_IOCTL_SET_KIND4_CAPTURE:
            (void)VxdRules_SetKind4Capture(a->number, byte);
            return 0;
        case VXD_IOCTL_SET_KIND4_STATE:
            (void)VxdRules_SetKind4State(a->number, byte);
            return 0;
        case VXD_IOCTL_SET_ADAPTER_FLAGS:
            a->adapter_flags = word;
            return 0;
        default:
            return 0;
    }
}

static int IsBasicCode(uint32_t code) {
    switch (code) {
        case VXD_IOCTL_DELETE_FILTER:
        case VXD_IOCTL_DEACTIVATE_FILTER:
        case VXD_IOCTL_ACTIVATE_FILTER:
        case VXD_IOCTL_SUSPEND_FILTER:
        case VXD_IOCTL_RESET_FILTERS:
        case VXD_IOCTL_DELETE_OWNER_FILTERS:
        case VXD_IOCTL_DEACTIVATE_OWNER_FILTERS:
        case VXD_IOCTL_ACTIVATE_OWNER_FILTERS:
        case VXD_IOCTL_SUSPEND_OWNER_FILTERS:
        case VXD_IOCTL_RESET_STATISTICS:
        case VXD_IOCTL_CLEAR_PORT_METERS:
        case VXD_IOCTL_SET_PROMISCUOUS:
        case VXD_IOCTL_SET_FILTER_MODE:
        case VXD_IOCTL_SET_OWNER:
        case VXD_IOCTL_SET_ALERT_RING:
        case VXD_IOCTL_GET_ADAPTER_KEY:
        case VXD_IOCTL_DELETE_FILTERS_OF_KIND:
        case VXD_IOCTL_GET_FILTER_SIZE:
        case VXD_IOCTL_GET_FILTER_TABLE_SIZE:
        case VXD_IOCTL_RELEASE_OWNER:
        case VXD_IOCTL_GET_THREAD_HANDLE:
        case VXD_IOCTL_MARK_DETACHED:
        case VXD_IOCTL_PURGE_FILTERS:
        case VXD_IOCTL_SET_ADDRESS_REPORTING:
        case VXD_IOCTL_SET_KIND4_CAPTURE:
        case VXD_IOCTL_SET_KIND4_STATE:
        case VXD_IOCTL_SET_ADAPTER_FLAGS:
            return 1;
        default:
            return 0;
    }
}

/* Codes with a fixed-size record that names its adapter. */
static uint32_t RecordCode(uint32_t code, VxdAdapter* a, const uint8_t* in, uint32_t in_size,
                           uint8_t* out, uint32_t out_size, const Caller* who) {
    switch (code) {
        case VXD_IOCTL_GET_STATISTICS:
            if (in_size != VXD_STATS_SIZE || out_size < VXD_STATS_SIZE) return 0;
            return GetStatistics(a, in[VXD_STATS_RESET] != 0, out);
        case VXD_IOCTL_SET_STATISTICS:
            if (in_size != VXD_STATS_SIZE) return 0;
            return Result(out, out_size, SetStatistics(a, in, who));
        case VXD_IOCTL_ADD_PORT_METER:
            if (in_size != VXD_METER_SIZE) return 0;
            if (!MayUseBuffer(Vxd_Le32(in + VXD_METER_RING), who)) {
                return Result(out, out_size, VXD_ERR_NO_BUFFER);
            }
            return Result(out, out_size,
                          VxdStats_AddPortMeter(a->number, in, who->thread, who->process));
        case VXD_IOCTL_RESET_PORT_METER:
        case VXD_IOCTL_REMOVE_PORT_METER:
            if (in_size != VXD_METER_SIZE) return 0;
            return Result(out, out_size,
                          MeterOp(a, Vxd_Le16(in + VXD_METER_PORT),
                                  code == VXD_IOCTL_REMOVE_PORT_METER, who));
        case VXD_IOCTL_QUERY_PORT_METER:
            if (in_size != VXD_METER_SIZE || out_size < VXD_METER_SIZE) return 0;
            memcpy(out, in, VXD_METER_SIZE);
            Vxd_PutLe64(out + VXD_METER_COUNTER,
                        VxdStats_QueryPortMeter(a->number, Vxd_Le16(in + VXD_METER_PORT)));
            return VXD_METER_SIZE;
        case VXD_IOCTL_ATTACH_CONNECTION_BUFFER: {
            uint32_t buffer;
            if (in_size != VXD_CONN_REQUEST_SIZE) return 0;
            buffer = Vxd_Le32(in + VXD_CONN_REQUEST_BUFFER);
            /* The owner is the caller, whatever key and process the record names. */
            if (buffer == 0 || !MayUseBuffer(buffer, who)) {
                return Result(out, out_size, VXD_ERR_NO_BUFFER);
            }
            return Result(out, out_size,
                          VxdConn_Attach(a->number, buffer, who->thread, who->process));
        }
        case VXD_IOCTL_DETACH_CONNECTION_BUFFER:
            if (in_size != VXD_CONN_REQUEST_SIZE) return 0;
            return Result(out, out_size, VxdConn_Detach(a->number, who->thread, who->process));
        case VXD_IOCTL_SET_CONNECTION_TRACKING:
            if (in_size != VXD_CONN_REQUEST_SIZE) return 0;
            return Result(out, out_size,
                          VxdConn_SetTracking(a->number, in[1], who->thread, who->process));
        case VXD_IOCTL_READ_CONNECTIONS:
            return VxdConn_Read(a->number, who->thread, who->process, out, out_size);
        case VXD_IOCTL_GET_MAC_ADDRESS:
            if (in_size != VXD_MAC_REPLY_SIZE || out_size < VXD_MAC_REPLY_SIZE) return 0;
            out[0] = in[0];
            memcpy(out + 1, a->mac, 6);
            return VXD_MAC_REPLY_SIZE;
        case VXD_IOCTL_SEND_FRAME: {
            const uint32_t length = in_size - 1u;
            if (length < a->header_size || length > VXD_FRAME_MAX - 4u) return 0;
            return Result(out, out_size, VxdTrap_SendToNic(a, in, length, NULL));
        }
        default:
            return FilterCode(code, a, in, in_size, out, out_size, who);
    }
}

/* The input byte that numbers the adapter a code addresses. */
static uint32_t AdapterByte(uint32_t code, uint32_t in_size) {
    switch (code) {
        case VXD_IOCTL_SET_ADAPTER_ADDRESSES:
            return VXD_ADDRESS_BLOCK_ADAPTER;
        case VXD_IOCTL_SEND_FRAME:
            return in_size - 1u;
        default:
            return 0;
    }
}

static uint32_t SetAdapterAddresses(VxdAdapter* a, const uint8_t* in) {
    uint32_t addresses[VXD_MAX_LOCAL];
    uint32_t masks[VXD_MAX_LOCAL];
    const uint32_t count = in[VXD_ADDRESS_BLOCK_COUNT];
    uint32_t i;
    if (count > VXD_MAX_LOCAL) return 0;
    for (i = 0; i < count; ++i) {
        addresses[i] = Vxd_Le32(in + VXD_ADDRESS_BLOCK_ADDRESSES + 4u * i);
        masks[i] = Vxd_Le32(in + VXD_ADDRESS_BLOCK_MASKS + 4u * i);
    }
    (void)VxdAdapter_SetAddresses(a->number, count, addresses, masks,
                                  Vxd_Le32(in + VXD_ADDRESS_BLOCK_FLAGS));
    a->service_number = in[VXD_ADDRESS_BLOCK_ADAPTER];
    return 0;
}

uint32_t VxdDevice_Control(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out,
                           uint32_t out_size, uint32_t thread, uint32_t process) {
    const Caller who = {thread, process};
    VxdAdapter* a;
    uint32_t bytes = 0;
    if (!g_vxd.initialised) return 0;
    /* Without buffers the codes see empty ones, never NULL (a NULL output asks some engine
     * functions for a size instead). */
    static const uint8_t no_input[1] = {0};
    static uint8_t no_output[1];
    if (in == NULL || in_size == 0) {
        in = no_input;
        in_size = 0;
    }
    if (out == NULL || out_size == 0) {
        out = no_output;
        out_size = 0;
    }
    if (code == VXD_DIOC_OPEN) return 0;
    if (code == VXD_DIOC_CLOSEHANDLE) {
        OnCloseHandle(&who);
        return 0;
    }
    if (GlobalCode(code, in, in_size, out, out_size, &who, &bytes)) return bytes;
    if (in_size == 0 || AdapterByte(code, in_size) >= in_size) return 0;
    a = VxdAdapter_Find(in[AdapterByte(code, in_size)]);
    if (a == NULL) return 0;
    if (IsBasicCode(code)) {
        return in_size == VXD_BASIC_SIZE ? BasicCode(code, a, in, out, out_size, &who) : 0;
    }
    if (code == VXD_IOCTL_SET_ADAPTER_ADDRESSES) {
        return in_size == VXD_ADDRESS_BLOCK_SIZE ? SetAdapterAddresses(a, in) : 0;
    }
    return RecordCode(code, a, in, in_size, out, out_size, &who);
}
