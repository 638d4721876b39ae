#pragma once
// A started engine on one adapter ("0000") with a manual clock, for the engine's tests.

#include <gtest/gtest.h>

#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "platform/base/clock.h"

namespace nfx::vxd::testing {

class EngineTest : public ::testing::Test {
public:
    // 2004-03-05 12:00:00 UTC, local time = UTC.
    EngineTest() : clock_(1'078'488'000) { platform::SetClock(&clock_); }
    ~EngineTest() override { platform::SetClock(nullptr); }

    void SetUp() override {
        host_.AddAdapter({});
        ASSERT_TRUE(host_.Start());
    }

    std::uint32_t Add(const Rule& r) {
        const auto record = Record(r);
        return VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 7, 8);
    }

    // Sends a packet the way its direction says: outbound from the stack, inbound from the wire.
    void Send(const Packet& p) {
        const auto frame = Build(p);
        if (p.outbound)
            host_.FromStack(0, frame);
        else
            host_.FromWire(0, frame);
    }

    platform::ManualClock clock_;
    Host host_;
};

}  // namespace nfx::vxd::testing
