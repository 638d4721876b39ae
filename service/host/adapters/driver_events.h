#pragma once
// The two driver-wide notifications, and the filtered A-records handed to the drivers.
//
// The unload event and the plug-and-play event are unnamed auto-reset events that the library
// sets (from its own threads) once mapped; the service's threads wait on them. An event stays
// alive as long as this object, also after it is unmapped, so that a library thread that is just
// setting it never touches a destroyed event.
//
// Threads: Init and Deinit run on the work thread; the A-record loaders on the engine's threads
// under the DNS cache's lock; the events may be waited on from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/kobj/objects.h"
#include "platform/nfxsdk/nfxsdk.h"
#include "service/host/adapters/adapter_log.h"

namespace nfx::host {

inline constexpr std::uint32_t kResultEventCreateFailed = 260;
inline constexpr std::uint32_t kResultNoRing0Handle = 261;

class DriverEvents {
public:
    // `agent` is the service's registration; it must outlive this object.
    DriverEvents(NfxAgentBlock& agent, AdapterLog log);
    ~DriverEvents();
    DriverEvents(const DriverEvents&) = delete;
    DriverEvents& operator=(const DriverEvents&) = delete;

    // Creates and maps the event. 0 (with nothing done) when the agent is not registered, 260 when
    // the event cannot be created, 261 when no ring-0 handle is had (Windows 9x family), else the
    // library's result; every failure is logged.
    [[nodiscard]] std::uint32_t NFXInitUnloadEvent();
    [[nodiscard]] std::uint32_t NFXInitPnPEvent();
    // Unmaps the event; 0 and a log line without a registered agent, else the library's result.
    std::uint32_t NFXDeinitUnloadEvent();
    std::uint32_t NFXDeinitPnPEvent();

    // The mapped event, or nullptr while none is mapped.
    [[nodiscard]] kobj::Event* unload_event();
    [[nodiscard]] kobj::Event* pnp_event();

private:
    struct Mapped;
    std::uint32_t Init(std::unique_ptr<Mapped>& slot, bool unload);
    std::uint32_t Deinit(std::unique_ptr<Mapped>& slot, bool unload);

    NfxAgentBlock& agent_;
    AdapterLog log_;
    std::unique_ptr<Mapped> unload_;
    std::unique_ptr<Mapped> pnp_;
    std::vector<std::unique_ptr<Mapped>> retired_;
};

// Hands the A-records to the drivers in batches of at most 8 names and 127 address entries
// (setURLARecords). An address count above 128 is read as 128, and a record of 128 addresses
// goes out with its first 127, so that every record fits a batch. Returns the number of records
// handed over, counting those of a batch the driver refused (the call ends there, logged).
std::size_t NFXLoadFilteredAR(NfxAgentBlock& agent, std::span<const NfxDnsARecord> records,
                              const AdapterLog& log);
// One record through NFXLoadFilteredAR: true only when the driver took it (the DNS cache counts
// a host name as loaded only then).
[[nodiscard]] bool LoadFilteredRecord(NfxAgentBlock& agent, const NfxDnsARecord& record,
                                      const AdapterLog& log);

}  // namespace nfx::host
