#pragma once
// The adapter side of the engine's driver commands: which adapters the driver serves, their open
// sessions, and the stored log-size limits and buffer sizes, over the service's adapter table.
// The feature-control and recording-stream steps are left to the service object that owns those
// (a subclass).
//
// Threads: the engine's configuration task only. The records handed out as session blocks are
// held until ReleaseAdapters (or destruction), so a block stays valid while a command runs even
// when the adapter is unbound meanwhile.

#include <cstdint>
#include <vector>

#include "service/engine/command.h"
#include "service/host/adapters.h"
#include "service/host/log_limits.h"

namespace nfx::host {

class HostAdapterServices : public engine::AdapterServices {
public:
    // limits: the process-wide log-size limits in force (read only).
    HostAdapterServices(AdapterTable& table, const LogLimits& limits);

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

    // Lets go of the records whose session blocks were handed out.
    void ReleaseAdapters() override { held_.clear(); }

private:
    AdapterTable& table_;
    const LogLimits& limits_;
    std::vector<AdapterPtr> held_;
};

}  // namespace nfx::host
