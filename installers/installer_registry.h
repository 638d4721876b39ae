#pragma once
// The installer form of the binding layout's registry and service access (drivers/bind/layout.h)
// over platform/registry and platform/scm, with Win32 error codes. Keys are created with their
// missing parents, as RegCreateKeyEx does.
//
// For tests: every registry call can be made to fail (after a number of successful calls) and
// writes are counted. One object is used by one thread.

#include <cstdint>
#include <string_view>

#include "drivers/bind/layout.h"
#include "platform/registry/registry.h"

namespace nfx::installers {

// ERROR_NOT_ENOUGH_MEMORY: the code an injected failure gives.
inline constexpr std::uint32_t kInjectedFailure = 8;

class InstallerRegistry {
public:
    InstallerRegistry();
    InstallerRegistry(const InstallerRegistry&) = delete;
    InstallerRegistry& operator=(const InstallerRegistry&) = delete;

    [[nodiscard]] const BindRegistry* registry() const { return &registry_; }
    [[nodiscard]] const BindServices* services() const { return &services_; }

    // After calls more successful registry or service calls the next one fails once; negative
    // disarms.
    void FailCallAfter(std::int64_t calls) { fail_after_ = calls; }
    [[nodiscard]] std::uint64_t writes() const { return writes_; }
    [[nodiscard]] std::uint64_t calls() const { return calls_; }

    // Whether an injected failure is due now (counts the call).
    [[nodiscard]] bool ShouldFail();
    void CountWrite() { writes_++; }
    // Opens or creates an HKLM key through this run's one connection to the machine hive.
    [[nodiscard]] std::uint32_t OpenMachineKey(std::string_view path, bool create, reg::Key& out);

private:
    BindRegistry registry_{};
    BindServices services_{};
    std::int64_t fail_after_ = -1;
    std::uint64_t writes_ = 0;
    std::uint64_t calls_ = 0;
    reg::Key machine_;  // HKLM itself, opened on first use
};

}  // namespace nfx::installers
