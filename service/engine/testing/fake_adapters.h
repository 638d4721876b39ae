#pragma once
// The host's adapter side for engine tests: one open driver session per adapter instance (the
// sessions themselves are the test's, opened through whatever nfxsdk back end it installed),
// fixed log limits, and a count of the session releases.

#include <cstdint>
#include <map>
#include <vector>

#include "service/engine/command.h"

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
    bool SaveFeatureControls() override { return true; }
    bool LoadFeatureControls() override { return true; }
    std::uint32_t ActivateFeatureControls() override { return 0; }
    void ResumeMonitorLog() override {}
    void CloseMonitorLog() override {}
    std::vector<std::uint32_t> AdapterAddresses(std::uint8_t) override { return {0x0A000001}; }
    void ReleaseAdapters() override { ++releases; }

    std::map<std::uint8_t, NfxSessionBlock*> sessions;
    std::vector<std::uint32_t> written;
    int releases = 0;
};

}  // namespace nfx::engine::testing
