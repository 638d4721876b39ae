#include "drivers/bind/boot.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "drivers/bind/nfxbind.h"
#include "platform/base/profile.h"
#include "platform/registry/registry.h"
#include "platform/scm/dispatcher.h"
#include "platform/scm/service_manager.h"

namespace nfx::bind {
namespace {

struct HostedDriver {
    const char* service;
    NTSTATUS (*entry)(PDRIVER_OBJECT driver, const char* registry_path);
};

constexpr HostedDriver kHosted[] = {{"NfxBind", NfxBindDriverEntry}};

// The hosted driver the service database starts automatically, or nullptr.
const HostedDriver* AutomaticDriver() {
    for (const HostedDriver& driver : kHosted) {
        reg::Key key;
        std::uint32_t type = 0, start = 0;
        if (reg::Key::Open(reg::RootKey::kLocalMachine,
                           std::string(scm::kServicesKey) + "\\" + driver.service,
                           reg::Access::kRead, key) == 0 &&
            key.GetDword("Type", type) == 0 && key.GetDword("Start", start) == 0 &&
            scm::IsDriverType(type) && start <= scm::kServiceAutoStart) {
            return &driver;
        }
    }
    return nullptr;
}

class DriverService {
public:
    explicit DriverService(const HostedDriver& driver) : driver_(driver) {}

    // The service thread: load, run until stopped, unload.
    void Main() {
        handle_ = scm::RegisterServiceCtrlHandlerEx(
            driver_.service, [this](std::uint32_t control, std::uint32_t, const void*) {
                if (control == scm::kControlStop) {
                    std::lock_guard lock(mutex_);
                    stop_ = true;
                    wake_.notify_all();
                }
                return 0u;
            });
        if (handle_ == 0) return;
        Report(scm::kServiceStartPending, 0);
        const std::string name = std::string("\\Driver\\") + driver_.service;
        PDRIVER_OBJECT object = nullptr;
        const NTSTATUS status = NtkLoadDriver(name.c_str(), driver_.entry, &object);
        if (!NT_SUCCESS(status)) {
            std::free(object);
            Report(scm::kServiceStopped, 0, static_cast<std::uint32_t>(status));
            return;
        }
        Report(scm::kServiceRunning, scm::kAcceptStop);
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_; });
        }
        Report(scm::kServiceStopPending, 0);
        if (object->DriverUnload != nullptr) object->DriverUnload(object);
        std::free(object);
        Report(scm::kServiceStopped, 0);
    }

private:
    void Report(std::uint32_t state, std::uint32_t accepted, std::uint32_t exit_code = 0) {
        scm::ServiceStatus status;
        status.service_type = scm::kServiceKernelDriver;
        status.current_state = state;
        status.controls_accepted = accepted;
        status.win32_exit_code = exit_code;
        (void)scm::SetServiceStatus(handle_, status);
    }

    const HostedDriver& driver_;
    scm::StatusHandle handle_ = 0;
    std::mutex mutex_;  // guards stop_
    std::condition_variable wake_;
    bool stop_ = false;
};

}  // namespace

int RunBoot(std::ostream& err) {
    if (platform::CurrentPlatformProfile().name != "nt4") {
        err << "nfxboot: the platform profile is not nt4\n";
        return kBootNotNt4;
    }
    const HostedDriver* driver = AutomaticDriver();
    if (driver == nullptr) {
        err << "nfxboot: no automatic-start driver is installed\n";
        return kBootDone;
    }
    DriverService service(*driver);
    const platform::Status status =
        scm::StartServiceCtrlDispatcher(driver->service, [&service] { service.Main(); },
                                        {.termination_control = scm::kControlStop});
    if (status != 0) {
        err << "nfxboot: cannot serve " << driver->service << ": error " << status << "\n";
        return kBootFailed;
    }
    return kBootDone;
}

}  // namespace nfx::bind
