#include "service/host/policy_service.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/platform_tests.h"
#include "platform/base/clock.h"
#include "platform/base/computer_name.h"
#include "platform/base/profile.h"
#include "platform/registry/registry.h"
#include "service/host/dfl_stores.h"
#include "service/host/service_log.h"

namespace nfx::host {

namespace {

constexpr std::uint32_t kLoopWaitMs = 5000;
constexpr std::uint32_t kStopReportMs = 15000;
// A stopper reports each 30 s it has waited, and gives up after four minutes: the controller's
// own wait ended long before.
constexpr std::uint32_t kStopperReportMs = 30000;
constexpr int kStopperRounds = 8;

std::chrono::milliseconds Scaled(std::uint32_t ms) {
    return std::chrono::milliseconds(platform::ScaleTimeout(ms));
}

// The platform as the service log names it: the first family that holds, then the product role.
std::string WindowsVersionText() {
    const platform::PlatformProfile p = platform::CurrentPlatformProfile();
    const char* family = "Windows";
    if (p.platform_id == platform::PlatformId::kWin9x) {
        family = p.minor == 90 ? "Windows ME" : p.minor == 10 ? "Windows 98" : "Windows 95";
    } else if (p.major == 5) {
        family = p.minor != 0 ? "Windows XP" : "Windows 2000";
    } else if (p.major == 4) {
        family = "Windows NT";
    }
    return std::string(family) + (common::IsServerProduct() ? " Server" : " Workstation");
}

}  // namespace

PolicyService::PolicyService() : ServiceBase(kServiceName) {}

PolicyService::~PolicyService() = default;

void PolicyService::SaveSettings() {
    reg::Key key;
    if (reg::Key::Create(reg::RootKey::kLocalMachine, kServiceKey, reg::Access::kReadWrite, key) ==
        0) {
        (void)key.Flush();
    }
}

void PolicyService::Run() {
    std::thread work([this] { WorkThread(kLoopWaitMs); });
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return termination_ || work_ended_; });
    }
    for (;;) {
        SetStatus(scm::kServiceStopPending, 0, 0, kDefaultWaitHint);
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, Scaled(kStopReportMs), [this] { return work_ended_; })) break;
    }
    work.join();
    Terminate();
}

bool PolicyService::StartUp() {
    const ServiceParameters parameters = ReadServiceParameters();
    SetServiceHomeDirectory(parameters.home_directory);
    const DflSetupResult stores =
        StartDflManager(parameters.home_directory, parameters.trace_limit);
    if (stores != DflSetupResult::kStarted) {
        char text[256];
        std::snprintf(text, sizeof text, "Failed to open the service stores in %s (%u)",
                      parameters.home_directory.c_str(), static_cast<std::uint32_t>(stores));
        LogServiceError(__FILE__, __LINE__, "nfxSvcWorkThread", "E", text);
        return false;
    }
    const std::string host = platform::ComputerName();
    const ProductVersion v = version();
    NFX_SERVICE_LOG("I", "nfxSvcWorkThread",
                    "Service log for host %s (File Version: %u.%u.%u.%u, Platform: %s)",
                    host.c_str(), v.ms >> 16, v.ms & 0xFFFFu, v.ls >> 16, v.ls & 0xFFFFu,
                    WindowsVersionText().c_str());
    NFX_SERVICE_LOG("I", "nfxSvcWorkThread", "NFX service work thread created (0x%08x)",
                    platform::CurrentThreadId());
    return true;
}

namespace {

// TaskMask: a set bit switches one thread off (0x10 the engine); absent means 0.
std::uint32_t ReadTaskMask() {
    reg::Key key;
    std::uint32_t mask = 0;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kRead, key) != 0 ||
        key.GetDword("TaskMask", mask) != 0) {
        return 0;
    }
    return mask;
}

}  // namespace

void PolicyService::StartICHThread(std::uint32_t task_mask) {
    if ((task_mask & 0x10u) != 0) {
        NFX_SERVICE_LOG("I", "StartICHThread", "VAZ task disabled");
        return;
    }
    if (!running()) return;
    const platform::Status status = engine_.Start({});
    if (status != 0) {
        NFX_SERVICE_LOG("E", "StartICHThread", "Failed to create VAZ thread (%u)", status);
        return;
    }
    NFX_SERVICE_LOG("I", "StartICHThread", "VAZ thread created (0x%08x)", engine_.thread_id());
}

void PolicyService::TerminateICHThread() {
    if (!engine_.running()) return;
    engine::SetICHStopEvent();
    (void)engine_.Stop();
    NFX_SERVICE_LOG("I", "TerminateICHThread", "VAZ thread terminated");
    if (!engine_.tasks_stopped()) {
        NFX_SERVICE_LOG("E", "TerminateICHThread",
                        "Engine tasks did not stop; they end with the service process");
    }
}

void PolicyService::WorkThread(std::uint32_t wait_ms) {
    if (!StartUp()) SetRunning(false);
    StartICHThread(ReadTaskMask());
    while (running()) {
        {
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, Scaled(wait_ms), [this] { return termination_; })) break;
        }
        if (win9x() && Detect9xHaltRequest()) break;
    }
    TerminateICHThread();
    std::lock_guard lock(mutex_);
    work_ended_ = true;
    changed_.notify_all();
}

bool PolicyService::Detect9xHaltRequest() {
    if (forced_shutdown()) return false;
    reg::Key key;
    std::uint32_t value = 0;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite, key) !=
            0 ||
        key.GetDword("Halt9xService", value) != 0 || value != ReadHaltValue()) {
        return false;
    }
    (void)key.DeleteValue("Halt9xService");
    SetRunning(false);
    stop_requested_.store(true);
    NFX_SERVICE_LOG("I", "Detect9xHaltRequest", "NFX(9x) service shutdown on user request");
    return true;
}

void PolicyService::Terminate() {
    SetStatus(scm::kServiceStopPending, 0, 0, kDefaultWaitHint);
    NFX_SERVICE_LOG("I", "Terminate", "NFX service work thread terminated (0x%08x)",
                    platform::CurrentThreadId());
    StopDflManager();
    std::lock_guard lock(mutex_);
    terminated_ = true;
    changed_.notify_all();
}

void PolicyService::Stop(bool shutdown) {
    NFX_SERVICE_LOG("I", shutdown ? "OnShutdown" : "OnStop",
                    shutdown ? "SCM system shutdown event" : "SCM service termination event");
    (shutdown ? shutdown_requested_ : stop_requested_).store(true);
    SetRunning(false);
    SetStatus(scm::kServiceStopPending, 0, 0, kDefaultWaitHint);
    std::unique_lock lock(mutex_);
    termination_ = true;
    changed_.notify_all();
    for (int round = 1; round <= kStopperRounds; ++round) {
        if (changed_.wait_for(lock, Scaled(kStopperReportMs), [this] { return terminated_; })) {
            return;
        }
        NFX_SERVICE_LOG("E", shutdown ? "OnShutdown" : "OnStop",
                        "Still waiting for the service to stop (%d s)", round * 30);
    }
}

void PolicyService::OnStop() { Stop(false); }

void PolicyService::OnShutdown() { Stop(true); }

// Pause is never accepted: suspending a thread that holds locks could stop the whole service.
void PolicyService::OnPause() { NFX_SERVICE_LOG("I", "OnPause", "Pause request ignored"); }

void PolicyService::OnContinue() { NFX_SERVICE_LOG("I", "OnContinue", "Continue request ignored"); }

bool PolicyService::OnUserControl(std::uint32_t code) {
    if (code == 128) {
        OnStop();
        return true;
    }
    NFX_SERVICE_LOG("I", "OnUserControl", "Unsupported user control opcode (0x%08x)", code);
    return false;
}

}  // namespace nfx::host
