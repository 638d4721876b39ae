#pragma once
// The adapter side of the engine's driver commands: which adapters the driver serves, their open
// sessions, and the stored log-size limits and buffer sizes, over the service's adapter table.
// Provisioning makes or deletes an adapter's parameter key and starts or ends its session.
// The feature-control and recording-stream steps are left to the service object that owns those
// (a subclass).
//
// Threads: the engine's configuration task only. The records handed out as session blocks are
// held until ReleaseAdapters (or destruction), so a block stays valid while a command runs even
// when the adapter is unbound meanwhile.

#include <cstdint>
#include <utility>
#include <vector>

#include "service/engine/filters/command.h"
#include "service/host/adapters/adapter_sessions.h"
#include "service/host/adapters/adapters.h"
#include "service/host/core/log_limits.h"
#include "service/host/stores/activity_export.h"

namespace nfx::host {

class HostAdapterServices : public engine::AdapterServices {
public:
    // limits: the process-wide log-size limits in force (read only). sessions: the sessions of
    // the table's adapters, which provisioning starts and ends (without them provisioning answers
    // kResultNotImplemented).
    HostAdapterServices(AdapterTable& table, const LogLimits& limits,
                        AdapterSessions* sessions = nullptr);

    [[nodiscard]] bool IsDriverAdapter(std::uint8_t instance) override;
    [[nodiscard]] NfxSessionBlock* GetActiveAdapter(std::uint8_t instance) override;
    // The record's addresses (host order) while its session is open.
    [[nodiscard]] std::vector<std::uint32_t> AdapterAddresses(std::uint8_t instance) override;
    // Limits in KB in the order alert, activity, recording; buffer sizes alert, meter, packet.
    // kResultAdapterNotFound when the adapter has no record.
    [[nodiscard]] engine::ResultCode ReadLogLimits(std::uint8_t instance,
                                                   engine::LogLimitWords& service,
                                                   engine::LogLimitWords& buffers) override;
    // Both halves are written (the limits take effect at the next service start, the buffer
    // sizes at the adapter's next session); the first failure is logged and returned:
    // kResultAdapterNotFound without a record, kResultGeneralFailure for a value not stored.
    [[nodiscard]] engine::ResultCode WriteLogLimits(std::uint8_t instance,
                                                    const engine::LogLimitWords& service,
                                                    const engine::LogLimitWords& buffers) override;

    // Provisioning: an adapter without its parameter key gets one (buffer sizes alert, meter,
    // packet, and "AdapterInfo" the group), then its session starts. 0 also when the session is
    // open already; kResultRegisterAdapter when the key could not be made (the steps go on),
    // kResultAddAdapter when the session did not start.
    [[nodiscard]] engine::ResultCode ProvisionAdapter(std::uint8_t instance,
                                                      const engine::LogLimitWords& buffers,
                                                      std::uint32_t group) override;
    // The key is deleted and an open session ends (the record stays, unprovisioned). 0 also for
    // an adapter without a record or key; kResultDeleteAdapter when the session could not end.
    [[nodiscard]] engine::ResultCode UnprovisionAdapter(std::uint8_t instance) override;

    // The adapter's activity table into the engine's shared block (activity_export.h).
    [[nodiscard]] engine::ResultCode ExportActivityRecords(std::uint8_t instance) override;
    // What the export asks of the engine and application control (nothing by default).
    void set_activity_lookups(ActivityLookups lookups) { lookups_ = std::move(lookups); }

    // Lets go of the records whose session blocks were handed out.
    void ReleaseAdapters() override { held_.clear(); }

private:
    AdapterTable& table_;
    const LogLimits& limits_;
    AdapterSessions* sessions_;
    ActivityLookups lookups_;
    std::vector<AdapterPtr> held_;
};

}  // namespace nfx::host
