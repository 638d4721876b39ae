#pragma once
// The host's adapter side for engine tests: the driver sessions of the adapter instances (opened
// through whatever nfxsdk back end the test installed), fixed log limits, and a count of the
// session releases.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include "platform/nfxsdk/nfxsdk.h"
#include "service/engine/filters/command.h"

namespace nfx::engine::testing {

class FakeAdapters final : public AdapterServices {
public:
    bool IsDriverAdapter(std::uint8_t instance) override { return sessions.contains(instance); }
    NfxSessionBlock* GetActiveAdapter(std::uint8_t instance) override {
        const auto it = sessions.find(instance);
        return it == sessions.end() ? nullptr : it->second;
    }
    ResultCode ReadLogLimits(std::uint8_t, LogLimitWords& service,
                             LogLimitWords& buffers) override {
        service = {100, 200, 300};
        buffers = {16, 64, 8};
        return 0;
    }
    ResultCode WriteLogLimits(std::uint8_t, const LogLimitWords& service,
                              const LogLimitWords& buffers) override {
        written.push_back(service[0]);
        written.push_back(buffers[0]);
        return 0;
    }
    bool SaveFeatureControls(std::uint8_t, const FeatureControls&) override { return true; }
    bool LoadFeatureControls() override { return true; }
    std::uint32_t ActivateFeatureControls() override { return 0; }
    void ResumeMonitorLog(std::uint8_t) override {}
    void CloseMonitorLog(std::uint8_t) override {}
    std::vector<std::uint32_t> AdapterAddresses(std::uint8_t) override { return {0x0A000001}; }
    void ReleaseAdapters() override { ++releases; }

    std::map<std::uint8_t, NfxSessionBlock*> sessions;
    std::vector<std::uint32_t> written;
    int releases = 0;
};

// The agent and one open session per adapter instance through the installed nfxsdk back end,
// offered to adapters; Close (or destruction) stops the sessions still open.
class DriverSessions {
public:
    DriverSessions() = default;
    ~DriverSessions() { Close(); }
    DriverSessions(const DriverSessions&) = delete;
    DriverSessions& operator=(const DriverSessions&) = delete;

    // 0, or the status of the first call that failed.
    std::uint32_t Open(std::initializer_list<std::uint8_t> instances, FakeAdapters& adapters) {
        if (const std::uint32_t r = registerUserAgent(&agent_, NFX_DEVICE_NAME); r != 0) return r;
        for (const std::uint8_t n : instances) {
            NfxSessionBlock& block = blocks_[n];
            block.adapter_number = n;
            block.driver_handle = agent_.driver_handle;
            if (const std::uint32_t r = startSession(&block); r != 0) return r;
            adapters.sessions[n] = &block;
        }
        return 0;
    }
    void Close() {
        for (auto& [n, block] : blocks_) {
            if (block.session_handle != 0) (void)stopSession(&block);
        }
    }

private:
    NfxAgentBlock agent_{};
    std::map<std::uint8_t, NfxSessionBlock> blocks_;
};

}  // namespace nfx::engine::testing
