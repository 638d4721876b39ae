/*
 * Answers the engine's C calls from the running host's state, reached through Impl(): memory,
 * mutexes, clocks, settings, timers, events, client buffers, NDIS pools and service hooks. Setting
 * a timer only records a deadline against the host's millisecond clock; no callback runs from
 * here. The allocating calls consult one shared pair of failure counters, so a chosen allocation
 * can be made to fail. They report that failure by null, by zero or by a resources status, while
 * the registry and hook calls return 0 for success and 1 for failure.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "drivers/vxd/host/host_impl.h"
#include "drivers/vxd/vxd_ndis.h"
#include "drivers/vxd/vxd_shim.h"
#include "platform/base/civil_date.h"
#include "platform/base/clock.h"
#include "platform/registry/registry.h"

// ------------------------------------------------------------------ the engine's shims
using nfx::vxd::Impl;
using nfx::vxd::SharedRegion;

extern "C" {

void* VxdHeap_Alloc(size_t size) {
    auto& impl = Impl();
    // With fail_skip 2 and fail_count 1, two calls succeed, the third fails and later ones succeed
    // again. Mutexes, timers, client buffers and pools draw on the same counters, so the order of
    // all these calls decides which one fails.
    if (impl.ShouldFail()) return nullptr;
    // malloc(0) may return null, which the engine would take for a failure, so an empty request
    // gets one byte.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) ++impl.outstanding;
    return block;
}

void VxdHeap_Free(void* block) {
    // Null leaves before the count changes; outstanding would otherwise drop below the number of
    // live blocks.
    if (block == nullptr) return;
    --Impl().outstanding;
    std::free(block);
}

VxdMutex* VxdMutex_Create(void) {
    if (Impl().ShouldFail()) return nullptr;
    return new VxdMutex;
}
void VxdMutex_Destroy(VxdMutex* mutex) { delete mutex; }
void VxdMutex_Enter(VxdMutex* mutex) {
    // The host has one thread, so nobody else could release a held mutex: waiting here would hang
    // for good. Aborting shows the nested entry where it happens.
    if (mutex->held) {
        std::fprintf(stderr, "vxd host: mutex entered twice on the dispatcher thread\n");
        std::abort();
    }
    mutex->held = true;
}
void VxdMutex_Leave(VxdMutex* mutex) { mutex->held = false; }

// Returns at once and leaves now_ms alone, so no timer comes due through a sleep.
void VxdVmm_Sleep(uint32_t) {}
uint32_t VxdVmm_GetVersion(void) { return Impl().options.vmm_version; }

void VxdVtd_GetDateAndTime(uint32_t* ms_since_midnight, uint32_t* days_since_1980) {
    // One clock reading feeds both results, so they agree even around midnight. 01:02:03.004 gives
    // ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004 ms.
    const auto t = nfx::platform::LocalTime();
    *ms_since_midnight = ((t.hour * 60u + t.minute) * 60u + t.second) * 1000u + t.milliseconds;
    *days_since_1980 = static_cast<uint32_t>(nfx::platform::DaysFromCivil(t.year, t.month, t.day) -
                                             nfx::platform::kDaysFrom1970To1980);
}

void VxdVtd_GetDateAndTimeUs(uint32_t* ms_since_midnight, uint32_t* microseconds,
                             uint32_t* days_since_1980) {
    std::uint16_t fine = 0;
    const auto t = nfx::platform::LocalTimeWithMicroseconds(fine);
    *ms_since_midnight = ((t.hour * 60u + t.minute) * 60u + t.second) * 1000u + t.milliseconds;
    *microseconds = fine;
    *days_since_1980 = static_cast<uint32_t>(nfx::platform::DaysFromCivil(t.year, t.month, t.day) -
                                             nfx::platform::kDaysFrom1970To1980);
}

// The same clock that VxdTimer_Set adds its delay to, so intervals the engine measures agree with
// its timers' deadlines.
uint64_t VxdVtd_TickCount(void) { return Impl().now_ms; }

uint64_t VxdVtd_FrameAgeUs(void) {
    const std::int64_t received_ns = Impl().frame_received_ns;
    if (received_ns <= 0) return 0;
    // The devices' times are CLOCK_REALTIME's, as the system clock's local time is.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t now_ns = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    // The real-time clock can be set back between the two readings. A negative difference cast to
    // unsigned would become an enormous age, so it counts as 0. Fractions are dropped: 2,500,999
    // ns is 2500 us.
    return now_ns > received_ns ? static_cast<uint64_t>(now_ns - received_ns) / 1000u : 0;
}

// Reads from the registry or from the settings map, as the host's options say. On failure *out is
// left untouched, so a default the caller put there survives.
int VxdReg_ReadDword(const char* key, const char* value, uint32_t* out) {
    auto& impl = Impl();
    if (impl.options.use_registry) {
        const auto data = nfx::reg::ReadDword(nfx::reg::RootKey::kLocalMachine, key, value);
        if (!data) return 1;
        *out = *data;
        return 0;
    }
    if (std::strcmp(key, VXD_REG_KEY) != 0) return 1;
    auto it = impl.settings.find(value);
    if (it == impl.settings.end()) return 1;
    *out = it->second;
    return 0;
}

int VxdReg_WriteDword(const char* key, const char* value, uint32_t data) {
    // Chooses the store by the same option as VxdReg_ReadDword, so a value written here is looked
    // up in the same place. The settings map serves a single key and refuses others.
    if (Impl().options.use_registry) {
        nfx::reg::Key k;
        if (nfx::reg::Key::Create(nfx::reg::RootKey::kLocalMachine, key, nfx::reg::Access::kWrite,
                                  k) != 0) {
            return 1;
        }
        return k.SetDword(value, data) == 0 ? 0 : 1;
    }
    if (std::strcmp(key, VXD_REG_KEY) != 0) return 1;
    Impl().settings[value] = data;
    return 0;
}

int VxdReg_ReadString(const char* key, const char* value, char* out, size_t size) {
    auto& impl = Impl();
    if (impl.options.use_registry) {
        const auto data = nfx::reg::ReadString(nfx::reg::RootKey::kLocalMachine, key, value);
        // A size of 0 is refused because not even the terminator would fit. A longer string is
        // cut: with size 4, "12345" becomes "123" and the call still returns 0.
        if (!data || size == 0) return 1;
        std::snprintf(out, size, "%s", data->c_str());
        return 0;
    }
    if (std::strcmp(key, VXD_ICS_KEY) != 0 || std::strcmp(value, "Enabled") != 0 ||
        impl.options.ics_enabled.empty() || size == 0) {
        return 1;
    }
    std::snprintf(out, size, "%s", impl.options.ics_enabled.c_str());
    return 0;
}

VxdTimer* VxdTimer_Create(VxdTimerCallback callback, void* context) {
    auto& impl = Impl();
    if (impl.ShouldFail()) return nullptr;
    auto* t = new VxdTimer;
    t->callback = callback;
    t->context = context;
    // The host keeps the bare pointer to find due timers; the timer stays unarmed until
    // VxdTimer_Set.
    impl.timers.push_back(t);
    return t;
}

void VxdTimer_Set(VxdTimer* timer, uint32_t milliseconds) {
    auto& impl = Impl();
    timer->armed = true;
    timer->due = impl.now_ms + milliseconds;
    // Setting an armed timer again replaces its deadline and takes a new order number, which puts
    // it behind timers already set for the same millisecond.
    timer->order = impl.timer_order++;
}

int VxdTimer_Cancel(VxdTimer* timer) {
    const int was = timer->armed ? 1 : 0;
    timer->armed = false;
    return was;
}

void VxdTimer_Destroy(VxdTimer* timer) {
    if (timer == nullptr) return;
    // Must come before the delete, or the host's list would keep a pointer to freed memory.
    std::erase(Impl().timers, timer);
    delete timer;
}

void VxdVwin32_SetEvent(uint32_t event_handle) {
    if (event_handle == 0) return;
    // Counted before the callback runs, so a handler that looks at the count already sees this
    // signal.
    ++Impl().events[event_handle];
    if (Impl().owner->on_event) Impl().owner->on_event(event_handle);
}

uint8_t* VxdClient_ResolveBuffer(uint32_t buffer, size_t* size) {
    auto& impl = Impl();
    auto it = impl.buffers.find(buffer);
    if (it == impl.buffers.end()) return nullptr;
    *size = it->second->size;
    // Valid until VxdClient_FreeBuffer, whose erase destroys the region and unmaps it. The size
    // given is the one requested: an empty buffer reports 0 although one byte is mapped.
    return it->second->data;
}

uint32_t VxdClient_AllocateBuffer(uint32_t size) {
    auto& impl = Impl();
    if (impl.ShouldFail()) return 0;
    auto region = SharedRegion::Make(size);
    if (region == nullptr) return 0;
    // Taken only once the region exists, so a failed allocation uses up no number.
    const std::uint32_t id = impl.next_buffer++;
    impl.buffers[id] = std::move(region);
    return id;
}

void VxdClient_FreeBuffer(uint32_t buffer) { Impl().buffers.erase(buffer); }

void VxdVwin32_CloseEvent(uint32_t event_handle) {
    if (event_handle != 0 && Impl().owner->on_close_event) {
        Impl().owner->on_close_event(event_handle);
    }
}

int VxdVmm_ValidateThread(uint32_t thread) {
    const auto& check = Impl().owner->thread_valid;
    // With no callback installed, every thread passes.
    return !check || check(thread) ? 1 : 0;
}

void VxdDebug_Print(const char*) {}

// ------------------------------------------------------------------ NDIS
void VxdNdis_AllocatePacketPool(VxdNdisStatus* status, VxdNdisPool** pool, uint32_t descriptors,
                                uint32_t reserved) {
    auto& impl = Impl();
    if (impl.ShouldFail() || reserved > VXD_NDIS_PROTOCOL_RESERVED_MAX) {
        *status = VXD_NDIS_STATUS_RESOURCES;
        return;
    }
    auto* p = new VxdNdisPool;
    p->packets = true;
    p->reserved = reserved;
    for (uint32_t i = 0; i < descriptors; ++i) {
        // The store owns the packets and the free list only points at them. Growing the store
        // moves the owning pointers, not the packets, so the listed addresses stay good.
        p->packet_store.push_back(std::make_unique<VxdNdisPacket>());
        p->free_list.push_back(p->packet_store.back().get());
    }
    *pool = p;
    *status = VXD_NDIS_STATUS_SUCCESS;
}

// Destroys the pool's packets as well, including those still handed out, so none may be used
// afterwards.
void VxdNdis_FreePacketPool(VxdNdisPool* pool) { delete pool; }

void VxdNdis_AllocatePacket(VxdNdisStatus* status, VxdNdisPacket** packet, VxdNdisPool* pool) {
    // An exhausted pool is tested first and so does not use up a planned failure.
    if (pool->free_list.empty() || Impl().ShouldFail()) {
        *status = VXD_NDIS_STATUS_RESOURCES;
        return;
    }
    auto* p = static_cast<VxdNdisPacket*>(pool->free_list.back());
    pool->free_list.pop_back();
    *p = VxdNdisPacket{};
    // Set after the clear, which would wipe both fields. VxdNdis_FreePacket finds its way back to
    // the free list through pool.
    p->protocol_reserved_size = pool->reserved;
    p->pool = pool;
    *packet = p;
    *status = VXD_NDIS_STATUS_SUCCESS;
}

void VxdNdis_FreePacket(VxdNdisPacket* packet) {
    static_cast<VxdNdisPool*>(packet->pool)->free_list.push_back(packet);
}

void VxdNdis_AllocateBufferPool(VxdNdisStatus* status, VxdNdisPool** pool, uint32_t descriptors) {
    if (Impl().ShouldFail()) {
        *status = VXD_NDIS_STATUS_RESOURCES;
        return;
    }
    auto* p = new VxdNdisPool;
    p->packets = false;
    for (uint32_t i = 0; i < descriptors; ++i) {
        p->buffer_store.push_back(std::make_unique<VxdNdisBuffer>());
        p->free_list.push_back(p->buffer_store.back().get());
    }
    *pool = p;
    *status = VXD_NDIS_STATUS_SUCCESS;
}

void VxdNdis_FreeBufferPool(VxdNdisPool* pool) { delete pool; }

void VxdNdis_AllocateBuffer(VxdNdisStatus* status, VxdNdisBuffer** buffer, VxdNdisPool* pool,
                            uint8_t* data, uint32_t length) {
    if (pool->free_list.empty() || Impl().ShouldFail()) {
        *status = VXD_NDIS_STATUS_RESOURCES;
        return;
    }
    auto* b = static_cast<VxdNdisBuffer*>(pool->free_list.back());
    pool->free_list.pop_back();
    *b = VxdNdisBuffer{nullptr, data, length, pool};
    *buffer = b;
    *status = VXD_NDIS_STATUS_SUCCESS;
}

void VxdNdis_FreeBuffer(VxdNdisBuffer* buffer) {
    // Buffers that TakePacket builds have no pool: they are part of their StackPacket, so there is
    // no list to return them to.
    if (buffer->pool != nullptr)
        static_cast<VxdNdisPool*>(buffer->pool)->free_list.push_back(buffer);
}

void* VxdNdis_AllocateMemory(uint32_t size) { return VxdHeap_Alloc(size); }
void VxdNdis_FreeMemory(void* memory) { VxdHeap_Free(memory); }

int VxdVmm_HookNdisService(uint32_t service, VxdProc hook, VxdProc* previous) {
    auto& impl = Impl();
    if (service >= 0x34 || impl.services[service] == nullptr) return 1;
    *previous = impl.services[service];
    // Hooks stack up: a second hook on a service receives the first one as its previous, and can
    // pass calls down to it.
    impl.services[service] = hook;
    return 0;
}

int VxdVmm_UnhookNdisService(uint32_t, VxdProc) { return 0; }

int VxdVmm_HookAddExportTable(VxdAddExportTableFn hook, VxdAddExportTableFn* previous) {
    auto& impl = Impl();
    *previous = impl.add_export_table;
    impl.add_export_table = hook;
    return 0;
}

int VxdVmm_UnhookAddExportTable(VxdAddExportTableFn) { return 0; }

}  // extern "C"
