/* Driver shell: control messages, settings, the wall clock and the list of adapter contexts. */
#include <stdio.h>
#include <stdlib.h>

#include "internal/dns.h"
#include "internal/engine.h"
#include "vxd_index.h"

VxdGlobals g_vxd;

#define DEFAULT_URLS 16411u
#define DEFAULT_ADDRESSES 24601u

/* The most filters per direction "MaxFilters" may ask for; raised only by tests and benchmarks. */
static uint32_t g_filter_limit = 4096u;

void VxdRuleIndex_SetFilterLimit(uint32_t limit) { g_filter_limit = limit < 128u ? 128u : limit; }

static uint32_t RoundTableSize(uint32_t value, uint32_t floor_value) {
    if (value <= floor_value) value = floor_value + 1u;
    if (value > 65521u) value = 65521u;
    return value / 30u * 30u + 31u;
}

static uint32_t ReadSetting(const char* name, uint32_t fallback, int* found) {
    uint32_t value = 0;
    *found = VxdReg_ReadDword(VXD_REG_KEY, name, &value) == 0;
    return *found ? value : fallback;
}

static void ReadSettings(VxdSettings* s) {
    char ics[16] = {0};
    int found = 0;
    uint32_t value;
    if (VxdReg_ReadString(VXD_ICS_KEY, "Enabled", ics, sizeof ics) == 0 && ics[0] == '1') {
        snprintf(s->trapped_protocol, sizeof s->trapped_protocol, "%s", "ICSHAREP");
    } else {
        snprintf(s->trapped_protocol, sizeof s->trapped_protocol, "%s", "MSTCP");
    }
    value = ReadSetting("MaxURLs", DEFAULT_URLS, &found);
    s->host_name_slots = found ? RoundTableSize(value, 60u) : DEFAULT_URLS;
    value = ReadSetting("MaxIPAddrs", DEFAULT_ADDRESSES, &found);
    s->address_slots = found ? RoundTableSize(value, 540u) : DEFAULT_ADDRESSES;
    value = ReadSetting("MaxFilters", 128u, &found);
    s->max_filters = value < 128u ? 128u : value > g_filter_limit ? g_filter_limit : value;
    value = ReadSetting("TCPIdleTimeout", 60u, &found);
    value = value < 5u ? 5u : value > 1440u ? 1440u : value;
    s->tcp_idle_ms = value * 60000u;
}

static int InitializeGlobals(void) {
    memset(&g_vxd, 0, sizeof g_vxd);
    ReadSettings(&g_vxd.settings);
    g_vxd.mutex = VxdMutex_Create();
    if (g_vxd.mutex == NULL) return -1;
    g_vxd.name_lifetime_hours = 12;
    VxdContent_InitTables();
    if (VxdDns_Create(&g_vxd.settings.host_name_slots, &g_vxd.settings.address_slots) != 0) {
        goto out;
    }
    (void)VxdReg_WriteDword(VXD_REG_KEY, "MaxFilteredURLs", g_vxd.settings.host_name_slots);
    (void)VxdReg_WriteDword(VXD_REG_KEY, "MaxFilteredIPAddrs", g_vxd.settings.address_slots);
    return 0;
out:
    VxdMutex_Destroy(g_vxd.mutex);
    memset(&g_vxd, 0, sizeof g_vxd);
    return -1;
}

static void FreeGlobals(void) {
    VxdDns_Destroy();
    VxdMutex_Destroy(g_vxd.mutex);
    memset(&g_vxd, 0, sizeof g_vxd);
}

/* ------------------------------------------------------------------ clock */
void VxdShell_ComputeDate(uint32_t days, VxdTimestamp* out) {
    static const uint8_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    uint32_t year = 1980;
    uint32_t month = 0;
    for (;;) {
        const uint32_t length = year % 4u == 0 ? 366u : 365u;
        if (days < length) break;
        days -= length;
        ++year;
    }
    for (month = 0; month < 11; ++month) {
        const uint32_t length = kMonthDays[month] + (month == 1 && year % 4u == 0 ? 1u : 0u);
        if (days < length) break;
        days -= length;
    }
    out->year = (uint16_t)year;
    out->month = (uint16_t)(month + 1);
    out->day = (uint16_t)(days + 1);
}

/* Reads the real clock; also returns what it read (ms since midnight, days since 1980). */
static void ReadTimeOfDay(int with_hour_and_minute, uint32_t* ms, uint32_t* days) {
    *ms = 0;
    *days = 0;
    VxdVtd_GetDateAndTime(ms, days);
    if (with_hour_and_minute) {
        g_vxd.hour = *ms / 3600000u % 24u;
        g_vxd.minute = *ms / 60000u % 60u;
    }
    g_vxd.second = *ms / 1000u % 60u;
    g_vxd.millisecond = *ms % 1000u;
    g_vxd.days_since_1980 = *days;
}

static void ComputeDate(int near_midnight_only) {
    VxdTimestamp date;
    uint32_t ms = 0;
    uint32_t days = 0;
    VxdVtd_GetDateAndTime(&ms, &days);
    if (near_midnight_only && ms >= 3600000u) return;
    g_vxd.days_since_1980 = days;
    VxdShell_ComputeDate(days, &date);
    g_vxd.year = date.year;
    g_vxd.month = date.month;
    g_vxd.day = date.day;
}

/* The counter (hour, minute) moves on when the real clock's seconds wrap from 59 to 0: the clock
 * timer is armed for the real clock's next minute boundary, and clock_real_minute holds the real
 * clock's minute (since 1980) at which the counter was last set or moved on. */
static uint32_t RealMinute(uint32_t ms, uint32_t days) { return days * 1440u + ms / 60000u; }

/* Marks the counter in step with the real clock read as ms and days, and arms the clock timer for
 * that clock's next minute boundary. */
static void ArmClockTimer(uint32_t ms, uint32_t days) {
    g_vxd.clock_real_minute = RealMinute(ms, days);
    if (g_vxd.clock_timer != NULL) VxdTimer_Set(g_vxd.clock_timer, 60000u - ms % 60000u);
}

/* Moves hour:minute on by one minute; returns 1 when the hour changed. */
static int NextMinute(uint32_t* hour, uint32_t* minute) {
    if (++*minute <= 59u) return 0;
    *minute = 0;
    *hour = (*hour + 1u) % 24u;
    return 1;
}

static void ClockTimerTick(void* context) {
    uint32_t ms = 0;
    uint32_t days = 0;
    uint32_t crossed;
    (void)context;
    /* Timers are not exact and the real clock can be stepped: a tick that finds the boundary still
     * ahead only waits for it, and one that fires late moves the counter on once. */
    ReadTimeOfDay(0, &ms, &days);
    crossed = RealMinute(ms, days) > g_vxd.clock_real_minute;
    ArmClockTimer(ms, days);
    if (!crossed) return;
    if (NextMinute(&g_vxd.hour, &g_vxd.minute)) {
        ComputeDate(1);
        if (g_vxd.hour == 0) {
            VxdRules_MidnightReset();
            VxdStats_MidnightReset();
        }
        VxdRules_EvaluateSchedules();
    }
    if (g_vxd.minute % 5u == 0) VxdConn_SweepAll();
}

/* VxdClock_Now from one reading of the real clock, with its microseconds past the millisecond. */
static void ClockNow(VxdTimestamp* out, uint32_t* microseconds) {
    uint32_t ms = 0;
    uint32_t days = 0;
    uint32_t hour = g_vxd.hour;
    uint32_t minute = g_vxd.minute;
    *microseconds = 0;
    VxdVtd_GetDateAndTimeUs(&ms, microseconds, &days);
    out->year = (uint16_t)g_vxd.year;
    out->month = (uint16_t)g_vxd.month;
    out->day = (uint16_t)g_vxd.day;
    /* Between a minute boundary and its tick (a timer fires a little late) the seconds have
     * wrapped and the counter not yet: count that minute here as the tick will, with the date
     * it would compute on an hour change. */
    if (RealMinute(ms, days) > g_vxd.clock_real_minute && NextMinute(&hour, &minute) &&
        ms < 3600000u) {
        VxdShell_ComputeDate(days, out);
    }
    out->hour = (uint16_t)hour;
    out->minute = (uint16_t)minute;
    out->second = (uint16_t)(ms / 1000u % 60u);
    out->millisecond = (uint16_t)(ms % 1000u);
}

void VxdClock_Now(VxdTimestamp* out) {
    uint32_t microseconds;
    ClockNow(out, &microseconds);
}

uint32_t VxdClock_MsOfDayUs(uint32_t* microseconds) {
    VxdTimestamp now;
    ClockNow(&now, microseconds);
    return ((uint32_t)now.hour * 60u + now.minute) * 60000u + now.second * 1000u + now.millisecond;
}

uint32_t VxdClock_MsOfDay(void) {
    uint32_t microseconds;
    return VxdClock_MsOfDayUs(&microseconds);
}

void VxdClock_FrameTime(uint32_t* seconds, uint32_t* microseconds) {
    uint32_t us = 0;
    const uint32_t ms = VxdClock_MsOfDayUs(&us);
    const uint64_t age = VxdVtd_FrameAgeUs();
    const uint64_t now =
        ((uint64_t)g_vxd.days_since_1980 * 86400u + ms / 1000u + 315532800u) * 1000000u +
        ms % 1000u * 1000u + us;
    const uint64_t then = age < now ? now - age : 0;
    *seconds = (uint32_t)(then / 1000000u);
    *microseconds = (uint32_t)(then % 1000000u);
}

void VxdShell_SetClock(uint32_t hour, uint32_t minute) {
    uint32_t ms = 0;
    uint32_t days = 0;
    VxdVtd_GetDateAndTime(&ms, &days);
    g_vxd.hour = hour % 24u;
    g_vxd.minute = minute % 60u;
    ArmClockTimer(ms, days);
}

void VxdShell_GetClock(uint32_t* hour, uint32_t* minute, uint32_t* year, uint32_t* month,
                       uint32_t* day) {
    *hour = g_vxd.hour;
    *minute = g_vxd.minute;
    *year = g_vxd.year;
    *month = g_vxd.month;
    *day = g_vxd.day;
}

/* ------------------------------------------------------------------ messages */
static uint32_t OnDeviceInit(void) {
    uint32_t version;
    if (InitializeGlobals() != 0) return 1;
    version = VxdVmm_GetVersion();
    if (version == 0x0400u || version == 0x0403u) {
        g_vxd.settings.windows_kind = 1;
    } else if (version == 0x045Au) {
        g_vxd.settings.windows_kind = 3;
    } else {
        g_vxd.settings.windows_kind = 2;
    }
    g_vxd.settings.packet_area = g_vxd.settings.windows_kind == 3 ? 32u : 36u;
    if (VxdTrap_Install() != 0) {
        FreeGlobals();
        return 1;
    }
    VxdDevice_Init();
    g_vxd.initialised = 1;
    return 0;
}

static uint32_t OnInitComplete(void) {
    uint32_t ms = 0;
    uint32_t days = 0;
    if (!g_vxd.initialised) return 1;
    ReadTimeOfDay(1, &ms, &days);
    ComputeDate(0);
    g_vxd.host_order = 1;
    if (g_vxd.clock_timer == NULL) g_vxd.clock_timer = VxdTimer_Create(ClockTimerTick, NULL);
    ArmClockTimer(ms, days);
    return 0;
}

static void FreeAllAdapterContexts(void) {
    VxdMutex_Enter(g_vxd.mutex);
    while (g_vxd.adapters_head != NULL) {
        VxdAdapter* adapter = g_vxd.adapters_head;
        VxdMutex_Leave(g_vxd.mutex);
        VxdAdapter_Free(adapter);
        VxdMutex_Enter(g_vxd.mutex);
    }
    VxdMutex_Leave(g_vxd.mutex);
}

static uint32_t OnSystemExit(void) {
    if (!g_vxd.initialised) return 0;
    VxdDevice_Reset();
    VxdTrap_Remove();
    if (g_vxd.clock_timer != NULL) {
        (void)VxdTimer_Cancel(g_vxd.clock_timer);
        VxdTimer_Destroy(g_vxd.clock_timer);
        g_vxd.clock_timer = NULL;
    }
    FreeAllAdapterContexts();
    FreeGlobals();
    return 0;
}

uint32_t VxdShell_Control(uint32_t message) {
    switch (message) {
        case VXD_MSG_DEVICE_INIT:
            return OnDeviceInit();
        case VXD_MSG_INIT_COMPLETE:
            return OnInitComplete();
        case VXD_MSG_SYSTEM_EXIT:
            return OnSystemExit();
        default:
            return 0;
    }
}

void VxdShell_GetSettings(VxdSettings* out) { *out = g_vxd.settings; }

/* ------------------------------------------------------------------ adapters */
static void Link(VxdAdapter* adapter) {
    VxdMutex_Enter(g_vxd.mutex);
    adapter->prev = g_vxd.adapters_tail;
    if (g_vxd.adapters_tail != NULL) g_vxd.adapters_tail->next = adapter;
    g_vxd.adapters_tail = adapter;
    if (g_vxd.adapters_head == NULL) g_vxd.adapters_head = adapter;
    ++g_vxd.adapter_count;
    VxdMutex_Leave(g_vxd.mutex);
}

static void Unlink(VxdAdapter* adapter) {
    VxdMutex_Enter(g_vxd.mutex);
    if (adapter->prev != NULL)
        adapter->prev->next = adapter->next;
    else
        g_vxd.adapters_head = adapter->next;
    if (adapter->next != NULL)
        adapter->next->prev = adapter->prev;
    else
        g_vxd.adapters_tail = adapter->prev;
    --g_vxd.adapter_count;
    VxdMutex_Leave(g_vxd.mutex);
}

static void DestroyMutexes(VxdAdapter* adapter) {
    uint32_t i;
    for (i = 0; i < VXD_ADAPTER_MUTEXES; ++i) {
        VxdMutex_Destroy(adapter->mutexes[i]);
        adapter->mutexes[i] = NULL;
    }
}

static VxdAdapter* AllocateAdapterContext(uint32_t number) {
    uint32_t i;
    VxdAdapter* adapter = (VxdAdapter*)VxdHeap_Alloc(sizeof *adapter);
    if (adapter == NULL) return NULL;
    memset(adapter, 0, sizeof *adapter);
    adapter->number = number;
    adapter->service_number = number;
    adapter->header_size = VXD_ETHER_HEADER;
    for (i = 0; i < VXD_ADAPTER_MUTEXES; ++i) {
        adapter->mutexes[i] = VxdMutex_Create();
        if (adapter->mutexes[i] == NULL) goto out;
    }
    if (VxdRules_Init(adapter) != VXD_OK) goto out;
    VxdConn_InitAdapter(adapter);
    adapter->initialised = 1;
    Link(adapter);
    return adapter;
out:
    DestroyMutexes(adapter);
    VxdHeap_Free(adapter);
    return NULL;
}

void VxdAdapter_Free(VxdAdapter* adapter) {
    Unlink(adapter);
    VxdPace_Stop(adapter);
    VxdTimer_Destroy(adapter->pacing_timer);
    VxdConn_FreeAdapter(adapter);
    VxdRules_Destroy(adapter);
    /* The engine's own TransferData still outstanding: the binding is closed, nothing can complete
     * it any more, and its packet belongs to this record. */
    VxdPacket_Free(adapter->transfer_packet);
    adapter->transfer_packet = NULL;
    adapter->transfer_memory = NULL;
    DestroyMutexes(adapter);
    VxdHeap_Free(adapter);
}

VxdAdapter* VxdAdapter_Find(uint32_t number) {
    VxdAdapter* found = NULL;
    VxdAdapter* a;
    if (g_vxd.mutex == NULL) return NULL;
    VxdMutex_Enter(g_vxd.mutex);
    for (a = g_vxd.adapters_head; a != NULL && found == NULL; a = a->next) {
        if (a->number == number) found = a;
    }
    VxdMutex_Leave(g_vxd.mutex);
    return found;
}

VxdAdapter* VxdAdapter_FindByBinding(VxdNdisHandle binding) {
    VxdAdapter* found = NULL;
    VxdAdapter* a;
    if (binding == NULL || g_vxd.mutex == NULL) return NULL;
    VxdMutex_Enter(g_vxd.mutex);
    for (a = g_vxd.adapters_head; a != NULL && found == NULL; a = a->next) {
        if (a->opened && a->binding == binding) found = a;
    }
    VxdMutex_Leave(g_vxd.mutex);
    return found;
}

VxdAdapter* VxdAdapter_FindByContext(void* context) {
    VxdAdapter* found = NULL;
    VxdAdapter* a;
    if (context == NULL || g_vxd.mutex == NULL) return NULL;
    VxdMutex_Enter(g_vxd.mutex);
    for (a = g_vxd.adapters_head; a != NULL && found == NULL; a = a->next) {
        if (a->protocol_context == context) found = a;
    }
    VxdMutex_Leave(g_vxd.mutex);
    return found;
}

VxdAdapter* VxdAdapter_Record(uint32_t number, const char* name, uint32_t name_length) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    if (adapter == NULL) adapter = AllocateAdapterContext(number);
    if (adapter == NULL) return NULL;
    memset(adapter->name, 0, sizeof adapter->name);
    if (name_length < sizeof adapter->name) memcpy(adapter->name, name, name_length);
    return adapter;
}

uint32_t VxdAdapter_ListNumbers(uint8_t* out, uint32_t size) {
    uint32_t count = 0;
    VxdAdapter* a;
    if (size == 0) return 0;
    VxdMutex_Enter(g_vxd.mutex);
    for (a = g_vxd.adapters_head; a != NULL && count + 1u < size; a = a->next) {
        if (a->opened) out[1 + count++] = (uint8_t)a->number;
    }
    VxdMutex_Leave(g_vxd.mutex);
    out[0] = (uint8_t)count;
    return count + 1u;
}

uint32_t VxdAdapter_SetAddresses(uint32_t number, uint32_t count, const uint32_t* addresses,
                                 const uint32_t* masks, uint32_t flags) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    uint32_t i;
    if (adapter == NULL) return VXD_ERR_NOT_FOUND;
    if (count > VXD_MAX_LOCAL) count = VXD_MAX_LOCAL;
    for (i = 0; i < count; ++i) {
        adapter->local[i] = addresses[i];
        adapter->local_mask[i] = masks[i];
    }
    adapter->local_count = count;
    adapter->adapter_flags = flags;
    return VXD_OK;
}

uint32_t VxdAdapter_GetAddresses(uint32_t number, uint32_t* addresses, uint32_t* masks) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    uint32_t i;
    if (adapter == NULL) return 0;
    for (i = 0; i < adapter->local_count; ++i) {
        addresses[i] = adapter->local[i];
        masks[i] = adapter->local_mask[i];
    }
    return adapter->local_count;
}

uint32_t VxdAdapter_SetInspectionMode(uint32_t number, uint8_t mode) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    if (adapter == NULL) return VXD_ERR_NOT_FOUND;
    adapter->inspection_mode = mode;
    return VXD_OK;
}

uint32_t VxdAdapter_SetAddressReporting(uint32_t number, uint8_t on) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    if (adapter == NULL) return VXD_ERR_NOT_FOUND;
    adapter->address_reporting = on;
    return VXD_OK;
}

uint32_t VxdAdapter_SetAlertRing(uint32_t number, uint32_t ring, uint32_t thread,
                                 uint32_t process) {
    VxdAdapter* adapter = VxdAdapter_Find(number);
    if (adapter == NULL) return VXD_ERR_NOT_FOUND;
    if (adapter->alert_ring == 0) {
        if (ring == 0) return VXD_ERR_NO_BUFFER;
        adapter->alert_ring = ring;
        adapter->alert_owner_thread = thread;
        adapter->alert_owner_process = process;
        return VXD_OK;
    }
    if (ring != 0) return VXD_ERR_NO_BUFFER;
    if (adapter->alert_owner_thread != thread && adapter->alert_owner_process != process) {
        return VXD_ERR_NOT_OWNER;
    }
    adapter->alert_ring = 0;
    return VXD_OK;
}
