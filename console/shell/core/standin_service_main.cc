// A stand-in for the service program on Windows 9x profiles, for the start and stop tests: it
// creates the configure event (the console's presence test) and ends when the halt value under
// the service's parameters key equals the service's halt setting.
#include <chrono>
#include <thread>

#include "common/object_names.h"
#include "platform/kobj/objects.h"
#include "platform/registry/registry.h"
#include "protocol/service/named_objects.h"
#include "protocol/settings/protected_settings.h"

int main() {
    using namespace nfx;
    kobj::Event configure;
    const auto rc = kobj::Event::Create(common::GlobalObjectName(engine::kConfigureEventName), true,
                                        false, nullptr, configure);
    if (rc != 0 && rc != 183) return 2;
    const std::uint32_t halt = host::ReadHaltValue();
    for (int i = 0; i < 6000; ++i) {
        reg::Key key;
        std::uint32_t value = 0;
        if (reg::Key::Open(reg::RootKey::kLocalMachine,
                           "System\\CurrentControlSet\\Services\\nfxsvc\\Parameters",
                           reg::Access::kRead, key) == 0 &&
            key.GetDword("Halt9xService", value) == 0 && value == halt) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 1;
}
