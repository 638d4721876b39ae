#include "drivers/vxd/host/adapter_registration.h"

#include <cstdio>
#include <string>

#include "platform/base/profile.h"
#include "platform/registry/registry.h"

namespace nfx::vxd {
namespace {

constexpr const char* kNetClass =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kMiniportId = "zt_velmora_bramblemp";
constexpr const char* kMiniportService = "NfxImMP";
// The real adapters' entries are numbered apart from the virtual ones.
constexpr unsigned kRealAdapterBase = 128;

// A number as the class keys name their instances: four digits.
std::string Instance(unsigned n) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u", n);
    return text;
}

class Writer {
public:
    void String(const std::string& path, std::string_view name, std::string_view value) {
        if (status_ != 0) return;
        reg::Key key;
        status_ = reg::Key::Create(reg::RootKey::kLocalMachine, path, reg::Access::kReadWrite, key);
        if (status_ == 0) status_ = key.SetString(name, value);
    }
    void Dword(const std::string& path, std::string_view name, std::uint32_t value) {
        if (status_ != 0) return;
        reg::Key key;
        status_ = reg::Key::Create(reg::RootKey::kLocalMachine, path, reg::Access::kReadWrite, key);
        if (status_ == 0) status_ = key.SetDword(name, value);
    }
    [[nodiscard]] std::uint32_t status() const { return status_; }

private:
    std::uint32_t status_ = 0;
};

}  // namespace

std::uint32_t RegisterEngineAdapter(std::uint8_t number, std::string_view description) {
    const platform::PlatformProfile profile = platform::CurrentPlatformProfile();
    const unsigned n = number;
    const unsigned real = kRealAdapterBase + n;
    Writer w;
    if (platform::IsWin9xFamily(profile)) {
        // The adapter's network entry and the TCP/IP binding that counts it.
        w.String("SYSTEM\\CurrentControlSet\\Services\\Class\\Net\\" + Instance(n), "DriverDesc",
                 description);
        w.String("SYSTEM\\CurrentControlSet\\Services\\Class\\NetTrans\\" + Instance(n),
                 "DriverDesc", "TCP/IP");
    } else if (profile.major < 5) {
        // NT 4.0: the miniport's network card and the service of the real adapter it traps.
        const std::string service = kMiniportService + std::to_string(n);
        const std::string card =
            "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\" + std::to_string(n);
        w.String(card, "ProductName", kMiniportService);
        w.String(card, "ServiceName", service);
        w.String(card, "Title", description);
        w.String("SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Parameters",
                 "TrappedAdapterInstance", "NfxReal" + std::to_string(real));
    } else {
        // 2000 and later: the miniport's class entry, the real adapter's, and the driver's record
        // that joins them.
        const std::string driver =
            profile.minor == 0 && profile.major == 5
                ? "SYSTEM\\CurrentControlSet\\Services\\nfxim2ks\\Parameters"
                : "SYSTEM\\CurrentControlSet\\Services\\nfximxps\\Parameters";
        const std::string net_class = kNetClass;
        const std::string real_instance = Instance(real);
        w.String(net_class + "\\" + Instance(n), "MatchingDeviceId", kMiniportId);
        w.String(net_class + "\\" + real_instance, "DriverDesc", description);
        const std::string adapter = driver + "\\Adapters\\" + std::to_string(n);
        w.String(adapter, "ZTName", Instance(n));
        w.Dword(adapter, "InstanceNumber", n);
        w.String(adapter, "TrappedAdapterInstance", real_instance);
    }
    return w.status();
}

}  // namespace nfx::vxd
