#pragma once
// PolicyService: the service class of nfxsvc. This is its first form: the work thread reads the
// service parameters, starts the stores and the service log (dfl_stores.h), then runs a plain wait
// loop (and, on the Windows 9x profiles, polls the halt value) until the service is told to stop;
// Terminate stops the stores last. The full start-up and shut-down sequences replace WorkThread
// later.
//
// Threads: Run and Terminate on the service thread; OnStop, OnShutdown and OnUserControl on the
// dispatcher thread (on Windows 9x there is none: the halt value stops the service); the work
// thread is started and joined by Run.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "service/engine/engine.h"
#include "service/host/service_base.h"

namespace nfx::host {

class PolicyService final : public ServiceBase {
public:
    PolicyService();
    ~PolicyService() override;

    void Run() override;
    bool OnInit() override { return true; }
    void OnStop() override;
    void OnShutdown() override;
    void OnPause() override;
    void OnContinue() override;
    bool OnUserControl(std::uint32_t code) override;
    void SaveSettings() override;

    [[nodiscard]] bool stop_requested() const { return stop_requested_.load(); }
    [[nodiscard]] bool forced_shutdown() const { return forced_shutdown_.load(); }

private:
    void Stop(bool shutdown);
    // Reads the parameters and starts the stores and the service log; false when the service
    // must stop.
    bool StartUp();
    void WorkThread(std::uint32_t wait_ms);
    bool Detect9xHaltRequest();
    // The engine thread: started after the stores unless bit 0x10 of TaskMask switches it off,
    // ended before they stop.
    void StartICHThread(std::uint32_t task_mask);
    void TerminateICHThread();
    void Terminate();

    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> shutdown_requested_{false};
    std::atomic<bool> forced_shutdown_{false};
    std::mutex mutex_;  // guards the three flags below
    std::condition_variable changed_;
    bool termination_ = false;     // asks the work thread to stop
    bool work_ended_ = false;      // set by the work thread as its last act
    bool terminated_ = false;      // set by Terminate when the service is fully down
    engine::EngineThread engine_;  // started and stopped by the work thread
};

}  // namespace nfx::host
