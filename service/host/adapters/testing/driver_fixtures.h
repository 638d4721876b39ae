#pragma once
// Test helpers for the service over the recording back end of nfxsdk: the registry entries of a
// provisioned adapter, and a monitor record as the library delivers it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nfxsdk/nfxsdk.h"
#include "platform/registry/registry.h"

namespace nfx::host::testing {

// A value under HKEY_LOCAL_MACHINE, the key created when missing.
inline void SetRegistryString(std::string_view path, std::string_view name,
                              std::string_view value) {
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, path, reg::Access::kReadWrite, key),
              0u);
    ASSERT_EQ(key.SetString(name, value), 0u);
}

inline void SetRegistryDword(std::string_view path, std::string_view name, std::uint32_t value) {
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, path, reg::Access::kReadWrite, key),
              0u);
    ASSERT_EQ(key.SetDword(name, value), 0u);
}

// Adapter 7 of the driver, over an Ethernet card ("Gigabit Ethernet"), provisioned for the
// service.
inline void RegisterAdapter7() {
    const std::string adapter_class =
        "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
    const std::string entry =
        "SYSTEM\\CurrentControlSet\\Services\\nfximxps\\Parameters\\Adapters\\7";
    SetRegistryString(entry, "ZTName", "velmora");
    SetRegistryString(entry, "TrappedAdapterInstance", "0001");
    SetRegistryString(adapter_class + "\\0007", "MatchingDeviceId", "ZT_Velmora_BrambleMP");
    SetRegistryString(adapter_class + "\\0001", "DriverDesc", "Gigabit Ethernet");
    SetRegistryString(adapter_class + "\\0007\\Ndi\\params\\nfxsvc", "Description", "adapter 7");
    SetRegistryDword(entry, "InstanceNumber", 7);
}

// The monitor record of the library: adapter, seconds, microseconds, length, the frame at 19.
inline std::vector<std::uint8_t> MonitorRecord(std::uint8_t adapter,
                                               const std::vector<std::uint8_t>& frame,
                                               std::uint32_t seconds, std::uint32_t microseconds) {
    std::vector<std::uint8_t> r(19 + frame.size(), 0);
    r[NFX_MONITOR_ADAPTER_OFFSET] = adapter;
    const auto length = static_cast<std::int32_t>(frame.size());
    std::memcpy(r.data() + NFX_MONITOR_SECONDS_OFFSET, &seconds, 4);
    std::memcpy(r.data() + NFX_MONITOR_MICROSECONDS_OFFSET, &microseconds, 4);
    std::memcpy(r.data() + NFX_MONITOR_LENGTH_OFFSET, &length, 4);
    if (!frame.empty()) std::memcpy(r.data() + 19, frame.data(), frame.size());
    return r;
}

}  // namespace nfx::host::testing
