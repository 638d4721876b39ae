/* Rule tables: rule records, slots, add, replace, delete and re-state operations, import and
 * export, and the hourly schedules. */
#include "internal/dns.h"
#include "internal/engine.h"
#include "internal/rule_index.h"

static uint32_t VariableBytes(const uint8_t* body) {
    return Vxd_Le32(body + VXD_BODY_HOST_LIST_BYTES) + Vxd_Le16(body + VXD_BODY_KEYWORD_BYTES) +
           2u * Vxd_Le16(body + VXD_BODY_APP_PORT_COUNT);
}

/* ------------------------------------------------------------------ decoding */
static void DecodeMacs(const uint8_t* p, VxdMacList* out) {
    uint32_t i;
    out->count = p[0] > VXD_LIST_MACS ? VXD_LIST_MACS : p[0];
    for (i = 0; i < out->count; ++i) memcpy(out->mac[i], p + VXD_LIST_FIRST + 6 * i, 6);
}

static void DecodeAddresses(const uint8_t* p, VxdAddrList* out, int is_range) {
    uint32_t i;
    out->count = p[0] > VXD_LIST_ADDRESSES ? VXD_LIST_ADDRESSES : p[0];
    for (i = 0; i < out->count; ++i) {
        out->a[i] = Vxd_Le32(p + VXD_LIST_FIRST + 4 * i);
        out->b[i] = Vxd_Le32(p + VXD_LIST_SECOND + 4 * i);
        /* The service writes a single address as a range whose high end is 0. */
        if (is_range && out->b[i] == 0) out->b[i] = out->a[i];
    }
}

/* A list is read as single values when the engine's own FlagsB bit says so, or when it is the
 * service's single-port form: its FlagsA bit set and more than 32 values or no high value (the
 * service writes every range with a high end, a single port p as p-p). */
static void DecodePorts(const uint8_t* p, uint32_t flags_a, uint32_t flags_b, uint32_t a_bit,
                        uint32_t b_bit, VxdPortList* out) {
    uint32_t i;
    uint32_t any_high = 0;
    const uint32_t count = p[0];
    for (i = 0; i < VXD_LIST_RANGES && i < count; ++i) {
        any_high |= Vxd_Le16(p + VXD_LIST_SECOND + 2 * i);
    }
    out->single =
        (flags_b & b_bit) || ((flags_a & a_bit) && (count > VXD_LIST_RANGES || any_high == 0));
    out->count = (uint8_t)(out->single ? (count > VXD_LIST_SINGLES ? VXD_LIST_SINGLES : count)
                                       : (count > VXD_LIST_RANGES ? VXD_LIST_RANGES : count));
    for (i = 0; i < VXD_LIST_SINGLES; ++i) out->low[i] = Vxd_Le16(p + VXD_LIST_FIRST + 2 * i);
    for (i = 0; i < VXD_LIST_RANGES; ++i) out->high[i] = Vxd_Le16(p + VXD_LIST_SECOND + 2 * i);
}

void VxdRules_DecodeBody(VxdRule* r) {
    const uint8_t* b = r->raw;
    r->id = Vxd_Le32(b + VXD_BODY_ID);
    r->kind = b[VXD_BODY_KIND];
    r->proto_low = b[VXD_BODY_PROTO_LOW];
    r->proto_high = b[VXD_BODY_PROTO_HIGH];
    r->tos = b[VXD_BODY_TOS];
    r->traffic_limit = Vxd_Le64(b + VXD_BODY_TRAFFIC_LIMIT);
    r->event_flags = b[VXD_BODY_EVENT_FLAGS];
    r->priority = b[VXD_BODY_PRIORITY] > 7 ? 7 : b[VXD_BODY_PRIORITY];
    r->counter_period = b[VXD_BODY_COUNTER_PERIOD];
    r->pacing_rate = Vxd_Le32(b + VXD_BODY_PACING_RATE);
    r->capture_target = b[VXD_BODY_CAPTURE_TARGET];
    r->traffic_counter = Vxd_Le64(b + VXD_BODY_TRAFFIC_COUNTER);
    r->host_bytes = Vxd_Le32(b + VXD_BODY_HOST_LIST_BYTES);
    r->keyword_count = Vxd_Le16(b + VXD_BODY_KEYWORD_COUNT);
    r->keyword_bytes = Vxd_Le16(b + VXD_BODY_KEYWORD_BYTES);
    r->app_port_count = Vxd_Le16(b + VXD_BODY_APP_PORT_COUNT);
    r->flags_a = Vxd_Le32(b + VXD_BODY_FLAGS_A);
    r->flags_b = Vxd_Le32(b + VXD_BODY_FLAGS_B);
    r->allowance = Vxd_Le32(b + VXD_BODY_ALLOWANCE);
    DecodeMacs(b + VXD_BODY_SRC_MACS, &r->macs[0]);
    DecodeMacs(b + VXD_BODY_DST_MACS, &r->macs[1]);
    DecodePorts(b + VXD_BODY_PORTS_A, r->flags_a, r->flags_b, VXD_FA_SINGLE_PORTS_A,
                VXD_FB_SINGLE_PORTS_A, &r->ports[0]);
    DecodePorts(b + VXD_BODY_PORTS_B, r->flags_a, r->flags_b, VXD_FA_SINGLE_PORTS_B,
                VXD_FB_SINGLE_PORTS_B, &r->ports[1]);
    DecodeAddresses(b + VXD_BODY_SRC_RANGES, &r->ranges[0], 1);
    DecodeAddresses(b + VXD_BODY_DST_RANGES, &r->ranges[1], 1);
    DecodeAddresses(b + VXD_BODY_SRC_MASKS, &r->masks[0], 0);
    DecodeAddresses(b + VXD_BODY_DST_MASKS, &r->masks[1], 0);
    r->present =
        (uint8_t)((r->ports[0].count ? VXD_HAS_PORTS_A : 0u) |
                  (r->ports[1].count ? VXD_HAS_PORTS_B : 0u) |
                  (r->macs[0].count || r->ranges[0].count || r->masks[0].count ? VXD_HAS_SRC : 0u) |
                  (r->macs[1].count || r->ranges[1].count || r->masks[1].count ? VXD_HAS_DST : 0u));
}

void VxdRules_StoreCounter(VxdRule* r) {
    Vxd_PutLe64(r->raw + VXD_BODY_TRAFFIC_COUNTER, r->traffic_counter);
    r->raw[VXD_BODY_EVENT_FLAGS] = r->event_flags;
}

const uint8_t* VxdRules_AppPorts(const VxdRule* r) {
    return r->lists != NULL ? r->lists + r->host_bytes + r->keyword_bytes : NULL;
}

/* ------------------------------------------------------------------ tables */
uint32_t VxdRules_Init(VxdAdapter* adapter) {
    const uint32_t max = g_vxd.settings.max_filters;
    uint32_t t;
    uint32_t i;
    for (t = 0; t < 2; ++t) {
        VxdFilterTable* table = &adapter->tables[t];
        table->mutex = VxdMutex_Create();
        table->storage = (VxdRule*)VxdHeap_Alloc(sizeof(VxdRule) * max);
        table->slots = (VxdRule**)VxdHeap_Alloc(sizeof(VxdRule*) * max);
        table->free_stack = (VxdRule**)VxdHeap_Alloc(sizeof(VxdRule*) * max);
        table->ids = (uint32_t*)VxdHeap_Alloc(sizeof(uint32_t) * max);
        if (table->mutex == NULL || table->storage == NULL || table->slots == NULL ||
            table->free_stack == NULL || table->ids == NULL) {
            VxdRules_Destroy(adapter);
            return VXD_ERR_NO_LIST_MEMORY;
        }
        memset(table->storage, 0, sizeof(VxdRule) * max);
        for (i = 0; i < max; ++i) table->free_stack[i] = &table->storage[max - 1 - i];
        table->free_count = max;
        table->count = 0;
    }
    return VXD_OK;
}

static void FreeRuleResources(VxdAdapter* adapter, VxdRule* rule) {
    VxdPace_FlushRule(adapter, rule, rule->table == 1);
    VxdConn_ForgetRule(adapter, rule);
    VxdDns_UnlinkRule(rule);
    VxdContent_UnlinkRule(rule);
    VxdHeap_Free(rule->lists);
    memset(rule, 0, sizeof *rule);
}

void VxdRules_Destroy(VxdAdapter* adapter) {
    uint32_t t;
    uint32_t i;
    for (t = 0; t < 2; ++t) {
        VxdFilterTable* table = &adapter->tables[t];
        VxdRuleIndex_Free(table);
        for (i = 0; table->slots != NULL && i < table->count; ++i) {
            VxdPace_FlushRule(adapter, table->slots[i], 0);
            VxdDns_UnlinkRule(table->slots[i]);
            VxdContent_UnlinkRule(table->slots[i]);
            VxdHeap_Free(table->slots[i]->lists);
        }
        VxdHeap_Free(table->storage);
        VxdHeap_Free(table->slots);
        VxdHeap_Free(table->free_stack);
        VxdHeap_Free(table->ids);
        VxdMutex_Destroy(table->mutex);
        memset(table, 0, sizeof *table);
    }
}

static void LockTable(VxdFilterTable* table) {
    while (table->busy) VxdVmm_Sleep(1);
    VxdMutex_Enter(table->mutex);
    table->busy = 1;
}

static void UnlockTable(VxdFilterTable* table) {
    table->busy = 0;
    VxdMutex_Leave(table->mutex);
}

/* Runs fn on every rule of one adapter, both tables, in table order. */
static void ForEachRuleOf(VxdAdapter* a, void (*fn)(VxdRule*)) {
    uint32_t t;
    uint32_t i;
    for (t = 0; t < 2; ++t) {
        for (i = 0; i < a->tables[t].count; ++i) fn(a->tables[t].slots[i]);
    }
}

static int FindSlot(const VxdFilterTable* table, uint32_t id) {
    uint32_t i;
    for (i = 0; i < table->count; ++i) {
        if (table->ids[i] == id) return (int)i;
    }
    return -1;
}

/* Removes every slot in state 255, keeping the order of the others. */
static void CompactTable(VxdAdapter* adapter, VxdFilterTable* table) {
    uint32_t kept = 0;
    uint32_t i;
    for (i = 0; i < table->count; ++i) {
        VxdRule* rule = table->slots[i];
        if (rule->state == VXD_STATE_DELETED) {
            VxdRuleIndex_Forget(table, rule);
            FreeRuleResources(adapter, rule);
            table->free_stack[table->free_count++] = rule;
        } else {
            table->ids[kept] = rule->id;
            table->slots[kept++] = rule;
        }
    }
    table->count = (uint16_t)kept;
}

static void BeginChange(VxdAdapter* adapter) { VxdPace_Stop(adapter); }

/* Set by a full schedule evaluation: every rule's state is what its schedule gives at that hour,
 * so evaluating again changes nothing. Cleared when an operation sets states by other means. */
static uint8_t g_schedules_settled;
static uint32_t g_settled_hour;

static void Unsettle(void) { g_schedules_settled = 0; }
static int SchedulesSettled(void) { return g_schedules_settled && g_settled_hour == g_vxd.hour; }
static void ApplyFilterSchedule(VxdRule* r, uint32_t hour);

/* Schedules run after adds, edits and imports; a state set by its owner stays until the hour. */
static void EndChange(VxdAdapter* adapter, int evaluate) {
    if (evaluate) VxdRules_EvaluateSchedules();
    VxdPace_Relink(adapter);
    VxdPace_Start(adapter);
}

/* The list buffer of a rule's variable part (NULL with capacity 0 when it has none); returns
 * VXD_ERR_NO_LIST_MEMORY when it cannot be allocated. */
static uint32_t CopyLists(const uint8_t* variable, uint32_t variable_bytes, uint8_t** lists,
                          uint32_t* capacity) {
    *lists = NULL;
    *capacity = 0;
    if (variable_bytes == 0) return VXD_OK;
    *capacity = (variable_bytes / 128u + 1u) * 256u;
    *lists = (uint8_t*)VxdHeap_Alloc(*capacity);
    if (*lists == NULL) return VXD_ERR_NO_LIST_MEMORY;
    memcpy(*lists, variable, variable_bytes);
    return VXD_OK;
}

/* Fills a rule from its body and the list buffer made by CopyLists, which it takes over, and
 * links its host names and keyword phrases through what VxdDns_PrepareLinks and
 * VxdContent_PrepareRule made. */
static void BuildRule(VxdRule* rule, const uint8_t* body, uint8_t* lists, uint32_t capacity,
                      uint32_t variable_bytes, uint32_t* host_set, struct VxdPhrases* phrases) {
    VxdHeap_Free(rule->lists);
    rule->lists = lists;
    rule->list_capacity = capacity;
    memcpy(rule->raw, body, VXD_BODY_SIZE);
    VxdRules_DecodeBody(rule);
    /* The host names lie inside the variable part whatever the body claims. */
    if (rule->host_bytes > variable_bytes) rule->host_bytes = variable_bytes;
    rule->schedule_from = body[VXD_BODY_REST_FROM_HOUR];
    rule->schedule_until = body[VXD_BODY_REST_UNTIL_HOUR];
    rule->current_rate = rule->pacing_rate;
    VxdDns_LinkRule(rule, host_set);
    VxdContent_LinkRule(rule, phrases);
}

static uint8_t InitialState(uint8_t requested) {
    return requested == VXD_STATE_SUSPENDED ? VXD_STATE_SUSPENDED : VXD_STATE_INACTIVE;
}

typedef struct RuleInput {
    uint8_t table, mode;
    uint32_t reference, ring;
    uint8_t state;
    const uint8_t* body;
    const uint8_t* variable;
    uint32_t variable_bytes;
} RuleInput;

/* Places a rule; *added (when given) is the rule placed or replaced. */
static uint32_t AddToTable(VxdAdapter* adapter, const RuleInput* in, uint32_t thread,
                           uint32_t process, VxdRule** added) {
    VxdFilterTable* table = &adapter->tables[in->table];
    const uint32_t id = Vxd_Le32(in->body + VXD_BODY_ID);
    const int reference = in->mode == VXD_ADD_BEFORE || in->mode == VXD_ADD_REPLACE
                              ? FindSlot(table, in->reference)
                              : -1;
    const int existing = FindSlot(table, id);
    uint32_t position = 0;
    uint8_t* lists = NULL;
    uint32_t capacity = 0;
    uint32_t* host_set = NULL;
    struct VxdPhrases* phrases = NULL;
    VxdRule* rule;
    if (in->mode > VXD_ADD_REPLACE) return VXD_ERR_BAD_TABLE;
    if (in->mode != VXD_ADD_REPLACE && table->count >= g_vxd.settings.max_filters) {
        return VXD_ERR_TABLE_FULL;
    }
    if (existing >= 0 && !(in->mode == VXD_ADD_REPLACE && existing == reference)) {
        return VXD_ERR_EXISTS;
    }
    if ((in->mode == VXD_ADD_BEFORE || in->mode == VXD_ADD_REPLACE) && reference < 0) {
        return VXD_ERR_NOT_FOUND;
    }
    /* Memory first: a refused add or replace leaves the table, the replaced rule's state, its
     * pacing queue and its connections as they were. */
    if (CopyLists(in->variable, in->variable_bytes, &lists, &capacity) != VXD_OK) {
        return VXD_ERR_NO_LIST_MEMORY;
    }
    if (VxdDns_PrepareLinks(in->variable, in->variable_bytes,
                            Vxd_Le32(in->body + VXD_BODY_HOST_LIST_BYTES), &host_set) != VXD_OK) {
        VxdHeap_Free(lists);
        return VXD_ERR_NO_LIST_MEMORY;
    }
    if (VxdContent_PrepareRule(in->body, in->variable, in->variable_bytes, &phrases) != VXD_OK) {
        VxdHeap_Free(host_set);
        VxdHeap_Free(lists);
        return VXD_ERR_NO_LIST_MEMORY;
    }
    LockTable(table);
    if (in->mode == VXD_ADD_REPLACE) {
        rule = table->slots[reference];
        VxdPace_FlushRule(adapter, rule, in->table == 1);
        VxdConn_ForgetRule(adapter, rule);
        rule->state = VXD_STATE_SUSPENDED;
        BuildRule(rule, in->body, lists, capacity, in->variable_bytes, host_set, phrases);
        table->ids[reference] = rule->id;
    } else {
        rule = table->free_stack[--table->free_count];
        memset(rule, 0, sizeof *rule);
        rule->state = VXD_STATE_SUSPENDED;
        BuildRule(rule, in->body, lists, capacity, in->variable_bytes, host_set, phrases);
        position = in->mode == VXD_ADD_APPEND ? table->count
                   : in->mode == VXD_ADD_TOP  ? 0u
                                              : (uint32_t)reference;
        memmove(&table->slots[position + 1], &table->slots[position],
                sizeof(VxdRule*) * (table->count - position));
        memmove(&table->ids[position + 1], &table->ids[position],
                sizeof(uint32_t) * (table->count - position));
        table->slots[position] = rule;
        table->ids[position] = rule->id;
        ++table->count;
    }
    rule->table = in->table;
    rule->ring = in->ring;
    rule->owner_thread = thread;
    rule->owner_process = process;
    rule->state = (rule->flags_a & VXD_FA_APPLICATION) ? in->state : InitialState(in->state);
    if (in->mode == VXD_ADD_REPLACE) {
        VxdRuleIndex_Changed(table, rule);
    } else if (in->mode == VXD_ADD_APPEND) {
        VxdRuleIndex_Appended(table, rule);
    } else {
        VxdRuleIndex_Invalidate(table);
    }
    if (added != NULL) *added = rule;
    UnlockTable(table);
    return VXD_OK;
}

/* Splits a rule record; 0 when its length is not exactly its computed length. */
static int ParseRecord(const uint8_t* record, uint32_t length, RuleInput* out) {
    if (record == NULL || length < VXD_RECORD_FIXED) return 0;
    out->body = record + VXD_RECORD_BODY;
    out->variable_bytes = VariableBytes(out->body);
    if (out->variable_bytes != length - VXD_RECORD_FIXED) return 0;
    out->table = record[VXD_RECORD_TABLE];
    out->mode = record[VXD_RECORD_MODE];
    out->reference = Vxd_Le32(record + VXD_RECORD_REFERENCE);
    out->ring = Vxd_Le32(record + VXD_RECORD_RING);
    out->state = record[VXD_RECORD_STATE];
    out->variable = record + VXD_RECORD_FIXED;
    return 1;
}

uint32_t VxdRules_Add(const uint8_t* record, uint32_t length, uint32_t thread, uint32_t process) {
    RuleInput in;
    VxdAdapter* adapter;
    VxdRule* rule = NULL;
    uint32_t result;
    if (!ParseRecord(record, length, &in)) return VXD_ERR_BAD_TABLE;
    adapter = VxdAdapter_Find(record[VXD_RECORD_ADAPTER]);
    if (adapter == NULL) return VXD_ERR_NOT_FOUND;
    if (in.table > 1) return VXD_ERR_BAD_TABLE;
    BeginChange(adapter);
    result = AddToTable(adapter, &in, thread, process, &rule);
    if (result == VXD_OK && in.mode != VXD_ADD_REPLACE && SchedulesSettled()) {
        /* Only the new rule can change under a full evaluation; the pacing lists only when it
         * is paced. Every adapter's pacing restarts as after a full evaluation. */
        VxdAdapter* a;
        ApplyFilterSchedule(rule, g_vxd.hour);
        if (rule->flags_a & VXD_FA_RATE_LIMITED) VxdPace_Relink(adapter);
        for (a = g_vxd.adapters_head; a != NULL; a = a->next) VxdPace_Start(a);
    } else {
        EndChange(adapter, 1);
    }
    return result;
}

uint32_t VxdRules_Edit(const uint8_t* record, uint32_t length, uint32_t thread, uint32_t process) {
    RuleInput in;
    VxdAdapter* adapter;
    VxdFilterTable* table;
    VxdRule* rule;
    int slot;
    uint32_t result = VXD_OK;
    if (!ParseRecord(record, length, &in)) return VXD_ERR_BAD_TABLE;
    adapter = VxdAdapter_Find(record[VXD_RECORD_ADAPTER]);
    if (adapter == NULL) return VXD_ERR_NOT_FOUND;
    if (in.table > 1) return VXD_ERR_BAD_TABLE;
    /* A body-only edit sets the state the record gives: inactive, enforced or suspended. */
    if (!(in.mode & 1u) && in.state > VXD_STATE_SUSPENDED) return VXD_ERR_BAD_TABLE;
    table = &adapter->tables[in.table];
    slot = FindSlot(table, Vxd_Le32(in.body + VXD_BODY_ID));
    if (slot < 0) return VXD_ERR_NOT_FOUND;
    rule = table->slots[slot];
    BeginChange(adapter);
    if (in.mode & 1u) {
        in.mode = VXD_ADD_REPLACE;
        in.reference = rule->id;
        result = AddToTable(adapter, &in, thread, process, NULL);
    } else {
        LockTable(table);
        memcpy(rule->raw, in.body, VXD_BODY_SIZE);
        /* The lists stay; their lengths in the body stay those of the lists held. */
        Vxd_PutLe32(rule->raw + VXD_BODY_HOST_LIST_BYTES, rule->host_bytes);
        Vxd_PutLe16(rule->raw + VXD_BODY_KEYWORD_BYTES, (uint16_t)rule->keyword_bytes);
        Vxd_PutLe16(rule->raw + VXD_BODY_KEYWORD_COUNT, rule->keyword_count);
        Vxd_PutLe16(rule->raw + VXD_BODY_APP_PORT_COUNT, rule->app_port_count);
        VxdRules_DecodeBody(rule);
        rule->schedule_from = rule->raw[VXD_BODY_REST_FROM_HOUR];
        rule->schedule_until = rule->raw[VXD_BODY_REST_UNTIL_HOUR];
        rule->state = in.state;
        VxdRuleIndex_Changed(table, rule);
        UnlockTable(table);
    }
    EndChange(adapter, 1);
    return result;
}

/* ------------------------------------------------------------------ state operations */
static int Owns(const VxdRule* rule, uint32_t thread, uint32_t process) {
    return rule->owner_thread == thread || rule->owner_process == process;
}

static const uint8_t kOpState[4] = {VXD_STATE_DELETED, VXD_STATE_INACTIVE, VXD_STATE_ENFORCED,
                                    VXD_STATE_SUSPENDED};

uint32_t VxdRules_ByIdOp(uint32_t number, uint32_t id, uint32_t op, uint32_t thread,
                         uint32_t process) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    uint32_t t;
    if (adapter == NULL) return VXD_ERR_NOT_FOUND;
    if (op > VXD_OP_SUSPEND) return VXD_ERR_BAD_TABLE;
    for (t = 0; t < 2; ++t) {
        VxdFilterTable* table = &adapter->tables[t];
        const int slot = FindSlot(table, id);
        if (slot < 0) continue;
        if (!Owns(table->slots[slot], thread, process)) return VXD_OK;
        BeginChange(adapter);
        LockTable(table);
        table->slots[slot]->state = kOpState[op];
        if (op == VXD_OP_DELETE) {
            CompactTable(adapter, table);
        } else {
            Unsettle();
        }
        UnlockTable(table);
        EndChange(adapter, 0);
        return VXD_OK;
    }
    return VXD_OK;
}

typedef int (*RulePredicate)(const VxdRule* rule, uint32_t a, uint32_t b);

/* Sets the state of every rule the predicate selects, both tables; compacts after deletes. */
static uint32_t ForEachRule(uint32_t number, RulePredicate select, uint32_t a, uint32_t b,
                            uint8_t state) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    uint32_t t;
    uint32_t i;
    if (adapter == NULL) return VXD_ERR_NOT_FOUND;
    BeginChange(adapter);
    for (t = 0; t < 2; ++t) {
        VxdFilterTable* table = &adapter->tables[t];
        LockTable(table);
        for (i = 0; i < table->count; ++i) {
            if (select(table->slots[i], a, b)) table->slots[i]->state = state;
        }
        if (state == VXD_STATE_DELETED) {
            CompactTable(adapter, table);
        } else {
            Unsettle();
        }
        UnlockTable(table);
    }
    EndChange(adapter, 0);
    return VXD_OK;
}

static int SelectOwned(const VxdRule* r, uint32_t thread, uint32_t process) {
    return Owns(r, thread, process);
}
static int SelectNotPermanent(const VxdRule* r, uint32_t a, uint32_t b) {
    (void)a;
    (void)b;
    return (r->flags_a & VXD_FA_PERMANENT) == 0;
}
static int SelectKind(const VxdRule* r, uint32_t kind, uint32_t b) {
    (void)b;
    return r->kind == kind;
}
static int SelectApplication(const VxdRule* r, uint32_t a, uint32_t b) {
    (void)a;
    (void)b;
    return (r->flags_a & VXD_FA_APPLICATION) != 0 && r->state != VXD_STATE_DELETED;
}

uint32_t VxdRules_OwnerOp(uint32_t number, uint32_t op, uint32_t thread, uint32_t process) {
    if (op > VXD_OP_SUSPEND) return VXD_ERR_BAD_TABLE;
    return ForEachRule(number, SelectOwned, thread, process, kOpState[op]);
}

uint32_t VxdRules_Purge(uint32_t number) {
    return ForEachRule(number, SelectNotPermanent, 0, 0, VXD_STATE_DELETED);
}

uint32_t VxdRules_DeleteKind(uint32_t number, uint8_t kind) {
    return ForEachRule(number, SelectKind, kind, 0, VXD_STATE_DELETED);
}

uint32_t VxdRules_SetKind4State(uint32_t number, uint8_t state) {
    return ForEachRule(number, SelectKind, VXD_KIND_CAPTURE, 0, state);
}

uint32_t VxdRules_SetKind4Capture(uint32_t number, uint8_t target) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    uint32_t t;
    uint32_t i;
    if (adapter == NULL) return VXD_ERR_NOT_FOUND;
    for (t = 0; t < 2; ++t) {
        for (i = 0; i < adapter->tables[t].count; ++i) {
            VxdRule* r = adapter->tables[t].slots[i];
            if (r->kind != VXD_KIND_CAPTURE) continue;
            r->capture_target = target;
            r->raw[VXD_BODY_CAPTURE_TARGET] = target;
        }
    }
    return VXD_OK;
}

uint32_t VxdRules_SuspendAppFilters(uint32_t number) {
    return ForEachRule(number, SelectApplication, 0, 0, VXD_STATE_SUSPENDED);
}

/* Where the hour stands against a rule's schedule: no schedule (hours of 25), always (equal
 * hours), inside the rest window, or outside it. */
enum { kNoSchedule, kAlways, kResting, kOutside };
static int ScheduleAt(const VxdRule* r, uint32_t hour) {
    const uint32_t s = r->schedule_from;
    const uint32_t e = r->schedule_until;
    if (e >= 25u || s > 24u) return kNoSchedule;
    if (s == e) return kAlways;
    if (s < e) return s <= hour && hour < e ? kResting : kOutside;
    return hour >= s || hour < e ? kResting : kOutside;
}

/* Application rules: enforced outside the rest window, suspended inside it. */
static void ApplyAppFilterSchedule(VxdRule* r, uint32_t hour) {
    const int at = ScheduleAt(r, hour);
    if (r->state == VXD_STATE_DELETED) return;
    r->state = at == kAlways || at == kOutside ? VXD_STATE_ENFORCED : VXD_STATE_SUSPENDED;
}

static void ResumeAppRule(VxdRule* r) {
    if (!(r->flags_a & VXD_FA_APPLICATION)) return;
    if (r->flags_b & VXD_FB_NEGATE_APP_PORTS) {
        r->state = VXD_STATE_INACTIVE;
    } else if (r->app_port_count > 0) {
        ApplyAppFilterSchedule(r, g_vxd.hour);
    } else {
        r->state = VXD_STATE_SUSPENDED;
    }
}

uint32_t VxdRules_ResumeAppFilters(uint32_t number) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    if (adapter == NULL) return VXD_ERR_NOT_FOUND;
    BeginChange(adapter);
    ForEachRuleOf(adapter, ResumeAppRule);
    EndChange(adapter, 1);
    return VXD_OK;
}

uint32_t VxdRules_AddFilterList(uint32_t number, uint32_t id, uint16_t port_count,
                                const uint16_t* ports, uint16_t address_count,
                                const uint32_t* addresses) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    VxdRule* rule = NULL;
    uint32_t t;
    uint32_t i;
    uint32_t fixed;
    uint32_t needed;
    uint8_t* side;
    VxdFilterTable* table;
    if (adapter == NULL) return VXD_ERR_NOT_FOUND;
    for (t = 0; t < 2 && rule == NULL; ++t) {
        const int slot = FindSlot(&adapter->tables[t], id);
        if (slot >= 0) rule = adapter->tables[t].slots[slot];
    }
    if (rule == NULL) return VXD_ERR_NOT_FOUND;
    table = &adapter->tables[rule->table];
    fixed = rule->host_bytes + rule->keyword_bytes;
    needed = fixed + 2u * port_count;
    if (needed > rule->list_capacity) {
        const uint32_t capacity = (needed / 128u + 1u) * 256u;
        uint8_t* lists = (uint8_t*)VxdHeap_Alloc(capacity);
        if (lists == NULL) return VXD_ERR_NO_LIST_MEMORY;
        LockTable(table);
        if (fixed > 0) memcpy(lists, rule->lists, fixed);
        VxdHeap_Free(rule->lists);
        rule->lists = lists;
        rule->list_capacity = capacity;
    } else {
        LockTable(table);
    }
    for (i = 0; i < port_count; ++i) Vxd_PutLe16(rule->lists + fixed + 2u * i, ports[i]);
    Vxd_PutLe16(rule->raw + VXD_BODY_APP_PORT_COUNT, port_count);
    side = rule->raw + (rule->table == 0 ? VXD_BODY_DST_RANGES : VXD_BODY_SRC_RANGES);
    if (address_count > VXD_LIST_ADDRESSES) address_count = VXD_LIST_ADDRESSES;
    memset(side, 0, VXD_LIST_BYTES);
    side[0] = (uint8_t)address_count;
    for (i = 0; i < address_count; ++i) {
        Vxd_PutLe32(side + VXD_LIST_FIRST + 4 * i, addresses[i]);
        Vxd_PutLe32(side + VXD_LIST_SECOND + 4 * i, addresses[i]);
    }
    VxdRules_DecodeBody(rule);
    VxdRuleIndex_Changed(table, rule);
    Unsettle();
    if (!(rule->flags_b & VXD_FB_NEGATE_APP_PORTS)) {
        if (port_count > 0)
            ApplyAppFilterSchedule(rule, g_vxd.hour);
        else
            rule->state = VXD_STATE_SUSPENDED;
    }
    UnlockTable(table);
    return VXD_OK;
}

uint32_t VxdRules_Clear(uint32_t number, uint32_t which) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    uint32_t t;
    uint32_t i;
    if (adapter == NULL) return VXD_ERR_NOT_FOUND;
    if (which > 2) return VXD_ERR_BAD_TABLE;
    BeginChange(adapter);
    for (t = 0; t < 2; ++t) {
        VxdFilterTable* table = &adapter->tables[t];
        if (which != 2 && which != t) continue;
        LockTable(table);
        for (i = 0; i < table->count; ++i) table->slots[i]->state = VXD_STATE_DELETED;
        CompactTable(adapter, table);
        UnlockTable(table);
    }
    EndChange(adapter, 0);
    return VXD_OK;
}

uint8_t VxdRules_GetState(uint32_t number, uint8_t table, uint32_t id) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    int slot;
    if (adapter == NULL || table > 1) return VXD_STATE_DELETED;
    slot = FindSlot(&adapter->tables[table], id);
    return slot < 0 ? VXD_STATE_DELETED : adapter->tables[table].slots[slot]->state;
}

/* ------------------------------------------------------------------ read, export, import */
static uint32_t RuleVariableBytes(const VxdRule* r) {
    return r->host_bytes + r->keyword_bytes + 2u * r->app_port_count;
}

static VxdRule* FindRule(VxdAdapter* adapter, uint32_t id) {
    uint32_t t;
    for (t = 0; t < 2; ++t) {
        const int slot = FindSlot(&adapter->tables[t], id);
        if (slot >= 0) return adapter->tables[t].slots[slot];
    }
    return NULL;
}

uint32_t VxdRules_GetFilterSize(uint32_t number, uint32_t id) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    VxdRule* rule = adapter != NULL ? FindRule(adapter, id) : NULL;
    return rule != NULL ? VXD_RECORD_FIXED + RuleVariableBytes(rule) : 0;
}

static void WriteEntryHeader(const VxdRule* r, uint8_t* out, int with_ring) {
    Vxd_PutLe32(out + VXD_ENTRY_RING, with_ring ? r->ring : 0);
    out[VXD_ENTRY_STATE] = r->state;
    out[VXD_ENTRY_STATE + 1] = 0;
    Vxd_PutLe16(out + VXD_ENTRY_SCHEDULE, (uint16_t)(r->schedule_from | r->schedule_until << 8));
    Vxd_PutLe32(out + VXD_ENTRY_RATE, r->current_rate);
}

uint32_t VxdRules_CopyOut(uint32_t number, uint32_t id, uint8_t* out, uint32_t size) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    VxdRule* rule = adapter != NULL ? FindRule(adapter, id) : NULL;
    uint8_t header[VXD_ENTRY_HEADER];
    uint32_t total;
    if (rule == NULL) return 0;
    total = VXD_RECORD_FIXED + RuleVariableBytes(rule);
    if (size < total) return 0;
    memset(out, 0, VXD_RECORD_BODY);
    out[VXD_RECORD_ADAPTER] = (uint8_t)number;
    out[VXD_RECORD_TABLE] = rule->table;
    WriteEntryHeader(rule, header, 1);
    memcpy(out + VXD_RECORD_RING, header + VXD_ENTRY_RING, 4);
    out[VXD_RECORD_STATE] = rule->state;
    memcpy(out + VXD_RECORD_SCHEDULE, header + VXD_ENTRY_SCHEDULE, 6);
    memcpy(out + VXD_RECORD_BODY, rule->raw, VXD_BODY_SIZE);
    if (total > VXD_RECORD_FIXED)
        memcpy(out + VXD_RECORD_FIXED, rule->lists, total - VXD_RECORD_FIXED);
    return total;
}

/* Export form of one rule; without_lists drops an application rule's ports and ranges. */
static uint32_t ExportRule(const VxdRule* r, int without_lists, uint8_t* out) {
    const int strip = without_lists && (r->flags_a & VXD_FA_APPLICATION);
    const uint32_t keep = r->host_bytes + r->keyword_bytes;
    const uint32_t variable = strip ? keep : RuleVariableBytes(r);
    uint8_t* body;
    if (out == NULL) return VXD_ENTRY_HEADER + VXD_BODY_SIZE + variable;
    WriteEntryHeader(r, out, 0);
    body = out + VXD_ENTRY_HEADER;
    memcpy(body, r->raw, VXD_BODY_SIZE);
    if (variable > 0) memcpy(body + VXD_BODY_SIZE, r->lists, variable);
    if (strip) {
        Vxd_PutLe16(body + VXD_BODY_APP_PORT_COUNT, 0);
        memset(body + VXD_BODY_PORTS_A, 0, VXD_LIST_BYTES);
        memset(body + VXD_BODY_SRC_RANGES, 0, VXD_LIST_BYTES);
        memset(body + VXD_BODY_DST_RANGES, 0, VXD_LIST_BYTES);
    }
    return VXD_ENTRY_HEADER + VXD_BODY_SIZE + variable;
}

uint32_t VxdRules_ExportSize(uint32_t number, uint8_t request) {
    return VxdRules_Export(number, request, NULL, 0);
}

uint32_t VxdRules_Export(uint32_t number, uint8_t request, uint8_t* out, uint32_t size) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    const uint8_t t = request & 0x7Fu;
    const int without_lists = (request & 0x80u) != 0;
    VxdFilterTable* table;
    uint32_t total = VXD_TABLE_HEADER;
    uint32_t i;
    if (adapter == NULL || t > 1) return 0;
    table = &adapter->tables[t];
    for (i = 0; i < table->count; ++i) total += ExportRule(table->slots[i], without_lists, NULL);
    if (out == NULL) return total;
    if (size < total) return 0;
    out[0] = (uint8_t)number;
    out[1] = t;
    Vxd_PutLe16(out + 2, table->count);
    size = VXD_TABLE_HEADER;
    for (i = 0; i < table->count; ++i) {
        size += ExportRule(table->slots[i], without_lists, out + size);
    }
    return total;
}

uint32_t VxdRules_Import(const uint8_t* record, uint32_t length, uint32_t thread,
                         uint32_t process) {
    VxdAdapter* adapter;
    uint32_t count;
    uint32_t taken = 0;
    uint32_t offset = VXD_TABLE_HEADER;
    uint32_t i;
    if (record == NULL || length < VXD_TABLE_HEADER) return VXD_ERR_BAD_TABLE;
    adapter = VxdAdapter_Find(record[0]);
    if (adapter == NULL) return VXD_ERR_NOT_FOUND;
    if (record[1] > 1) return VXD_ERR_BAD_TABLE;
    count = Vxd_Le16(record + 2);
    (void)VxdRules_Clear(adapter->number, record[1]);
    BeginChange(adapter);
    LockTable(&adapter->tables[record[1]]);
    VxdRuleIndex_BeginBatch(&adapter->tables[record[1]]);
    UnlockTable(&adapter->tables[record[1]]);
    for (i = 0; i < count; ++i) {
        RuleInput in;
        const uint32_t remaining = length - offset;
        if (remaining < VXD_ENTRY_HEADER + VXD_BODY_SIZE) break;
        in.body = record + offset + VXD_ENTRY_HEADER;
        in.variable_bytes = VariableBytes(in.body);
        if (in.variable_bytes > remaining - VXD_ENTRY_HEADER - VXD_BODY_SIZE) break;
        in.variable = in.body + VXD_BODY_SIZE;
        in.table = record[1];
        in.mode = VXD_ADD_APPEND;
        in.reference = 0;
        in.ring = Vxd_Le32(record + offset + VXD_ENTRY_RING);
        in.state = record[offset + VXD_ENTRY_STATE];
        offset += VXD_ENTRY_HEADER + VXD_BODY_SIZE + in.variable_bytes;
        if (adapter->tables[in.table].count >= g_vxd.settings.max_filters) break;
        if (AddToTable(adapter, &in, thread, process, NULL) == VXD_OK) ++taken;
    }
    LockTable(&adapter->tables[record[1]]);
    VxdRuleIndex_EndBatch(&adapter->tables[record[1]]);
    UnlockTable(&adapter->tables[record[1]]);
    EndChange(adapter, 1);
    return taken == count ? VXD_OK : count - taken;
}

uint32_t VxdRules_ListIds(uint32_t number, uint8_t t, uint8_t* out, uint32_t size) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    VxdFilterTable* table;
    uint32_t i;
    uint32_t n;
    if (adapter == NULL || t > 1 || size < VXD_TABLE_HEADER) return 0;
    table = &adapter->tables[t];
    n = table->count;
    if (n > (size - VXD_TABLE_HEADER) / 4u) n = (size - VXD_TABLE_HEADER) / 4u;
    out[0] = (uint8_t)number;
    out[1] = t;
    Vxd_PutLe16(out + 2, (uint16_t)n);
    for (i = 0; i < n; ++i) Vxd_PutLe32(out + VXD_TABLE_HEADER + 4u * i, table->slots[i]->id);
    return VXD_TABLE_HEADER + 4u * n;
}

/* ------------------------------------------------------------------ schedules */
static void ApplyFilterSchedule(VxdRule* r, uint32_t hour) {
    static const uint8_t kState[4] = {VXD_STATE_SUSPENDED, VXD_STATE_ENFORCED, VXD_STATE_INACTIVE,
                                      VXD_STATE_ENFORCED};
    if (r->state == VXD_STATE_DELETED || r->state == VXD_STATE_SUSPENDED ||
        (r->flags_a & VXD_FA_APPLICATION)) {
        return;
    }
    r->state = kState[ScheduleAt(r, hour)];
}

static void ScheduleNow(VxdRule* r) { ApplyFilterSchedule(r, g_vxd.hour); }

static void ResetDailyCounter(VxdRule* r) {
    if (r->state > VXD_STATE_ENFORCED || r->counter_period != 1) return;
    r->traffic_counter = 0;
    r->event_flags &= (uint8_t)~VXD_EV_LIMIT_REPORTED;
    VxdRules_StoreCounter(r);
}

void VxdRules_EvaluateSchedules(void) {
    VxdAdapter* a;
    for (a = g_vxd.adapters_head; a != NULL; a = a->next) {
        ForEachRuleOf(a, ScheduleNow);
        VxdPace_Relink(a);
        VxdPace_Start(a);
    }
    g_schedules_settled = 1;
    g_settled_hour = g_vxd.hour;
}

void VxdRules_MidnightReset(void) {
    VxdAdapter* a;
    for (a = g_vxd.adapters_head; a != NULL; a = a->next) ForEachRuleOf(a, ResetDailyCounter);
}
