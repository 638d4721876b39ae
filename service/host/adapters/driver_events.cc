#include "service/host/adapters/driver_events.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/base/profile.h"

namespace nfx::host {

std::string FormatText(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

struct DriverEvents::Mapped {
    kobj::Event event;
    NfxEventSink sink{};
    bool mapped = false;
};

namespace {

void SetEvent(void* context) { (void)static_cast<kobj::Event*>(context)->Set(); }

}  // namespace

DriverEvents::DriverEvents(NfxAgentBlock& agent, AdapterLog log)
    : agent_(agent), log_(std::move(log)) {}

DriverEvents::~DriverEvents() = default;

std::uint32_t DriverEvents::Init(std::unique_ptr<Mapped>& slot, bool unload) {
    const char* failure =
        unload ? "Failed to initialize NFX unload event" : "Failed to initialize NFX PnP event";
    const char* function = unload ? "NFXInitUnloadEvent" : "NFXInitPnPEvent";
    std::uint32_t result = 0;
    if (agent_.driver_handle == 0) {
        log_("Iface", function, "E", failure);
        return result;
    }
    kobj::Event event;
    if (kobj::Event::Create("", false, false, nullptr, event) != 0) {
        log_("Iface", function, "E", failure);
        return kResultEventCreateFailed;
    }
    auto fresh = std::make_unique<Mapped>();
    fresh->event = std::move(event);
    fresh->sink = NfxEventSink{SetEvent, &fresh->event};
    if (platform::IsWin9xFamily() && NFXOpenVxDHandle(&fresh->sink) == 0) {
        log_("Iface", function, "E", failure);
        return kResultNoRing0Handle;
    }
    result =
        unload ? mapNFXUnloadEvent(&agent_, &fresh->sink) : mapNFXPnPEvent(&agent_, &fresh->sink);
    if (result != 0) {
        log_("Iface", function, "E", failure);
        return result;
    }
    fresh->mapped = true;
    // An earlier event is kept until this object ends: the library may still be setting it.
    if (slot) retired_.push_back(std::move(slot));
    slot = std::move(fresh);
    return result;
}

std::uint32_t DriverEvents::Deinit(std::unique_ptr<Mapped>& slot, bool unload) {
    if (agent_.driver_handle == 0) {
        log_("Iface", unload ? "NFXDeinitUnloadEvent" : "NFXDeinitPnPEvent", "E",
             unload ? "Failed to deinitialize NFX unload event"
                    : "Failed to deinitialize NFX PnP event");
        return 0;
    }
    const std::uint32_t result =
        unload ? unmapNFXUnloadEvent(&agent_, nullptr) : unmapNFXPnPEvent(&agent_, nullptr);
    if (slot) slot->mapped = false;
    return result;
}

std::uint32_t DriverEvents::NFXInitUnloadEvent() { return Init(unload_, true); }
std::uint32_t DriverEvents::NFXInitPnPEvent() { return Init(pnp_, false); }
std::uint32_t DriverEvents::NFXDeinitUnloadEvent() { return Deinit(unload_, true); }
std::uint32_t DriverEvents::NFXDeinitPnPEvent() { return Deinit(pnp_, false); }

kobj::Event* DriverEvents::unload_event() {
    return unload_ && unload_->mapped ? &unload_->event : nullptr;
}

kobj::Event* DriverEvents::pnp_event() { return pnp_ && pnp_->mapped ? &pnp_->event : nullptr; }

namespace {

// Returns the records handed over; `refused` tells whether the driver refused the last batch.
std::size_t LoadBatches(NfxAgentBlock& agent, std::span<const NfxDnsARecord> records,
                        const AdapterLog& log, bool& refused) {
    refused = false;
    // A batch holds fewer than 128 address entries, so a record brings at most 127.
    constexpr std::size_t kMaxRecordAddresses = NFX_AR_BATCH_ADDRESSES - 1;
    std::size_t next = 0;
    while (next < records.size()) {
        NfxFilteredARBuffer batch{};
        std::size_t names = 0;
        std::size_t entries = 0;
        while (next < records.size() && names < NFX_AR_BATCH_NAMES) {
            NfxDnsARecord record;
            std::memcpy(&record, &records[next], sizeof record);
            const std::size_t count =
                std::min<std::size_t>(record.address_count, kMaxRecordAddresses);
            if (count + entries >= NFX_AR_BATCH_ADDRESSES) break;
            const std::size_t host_length = strnlen(record.host_name, sizeof record.host_name - 1);
            const std::size_t second_length =
                strnlen(record.second_name, sizeof record.second_name - 1);
            std::memcpy(batch.host_names[names], record.host_name, host_length);
            std::memcpy(batch.second_names[names], record.second_name, second_length);
            for (std::size_t i = 0; i < count; ++i) {
                const NfxARAddressEntry entry{record.addresses[i],
                                              static_cast<std::uint16_t>(names)};
                std::memcpy(&batch.entries[entries++], &entry, sizeof entry);
            }
            ++names;
            ++next;
        }
        batch.name_count = static_cast<std::uint8_t>(names);
        batch.address_count = static_cast<std::uint16_t>(entries);
        if (setURLARecords(&agent, &batch) != 0) {
            log("Iface", "NFXLoadFilteredAR", "E", "Failed to set URL A-Records");
            refused = true;
            return next;
        }
    }
    return next;
}

}  // namespace

std::size_t NFXLoadFilteredAR(NfxAgentBlock& agent, std::span<const NfxDnsARecord> records,
                              const AdapterLog& log) {
    bool refused = false;
    return LoadBatches(agent, records, log, refused);
}

bool LoadFilteredRecord(NfxAgentBlock& agent, const NfxDnsARecord& record, const AdapterLog& log) {
    bool refused = false;
    return LoadBatches(agent, std::span(&record, 1), log, refused) == 1 && !refused;
}

}  // namespace nfx::host
