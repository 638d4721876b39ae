// scm_test_service <name>: a service program for the service-control tests. It reports start
// pending with checkpoints 1 to 3, then running (accepting stop only when TEST_ACCEPT_STOP is
// set), appends each control it receives to <state root>/controls.log, stops on control 1 or 128
// with stop-pending checkpoints 1 to 3, and refuses control 129; SIGTERM and SIGINT deliver control
// 128. With TEST_HOLD_CHECKPOINTS set
// it stays at checkpoint 3 of start and stop pending until it is interrogated (at most 30 s), so
// that a controller sees the checkpoint however late it looks.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/state_root.h"
#include "platform/scm/dispatcher.h"

namespace {

using namespace nfx::scm;

std::string g_name;
std::mutex g_mutex;  // guards g_stop and g_interrogated
std::condition_variable g_wake;
bool g_stop = false;
bool g_interrogated = false;

void Step() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// With TEST_HOLD_CHECKPOINTS: waits for an interrogation.
void HoldCheckpoint() {
    if (std::getenv("TEST_HOLD_CHECKPOINTS") == nullptr) return;
    std::unique_lock lock(g_mutex);
    g_wake.wait_for(lock, std::chrono::seconds(30), [] { return g_interrogated; });
    g_interrogated = false;
}

void Report(StatusHandle handle, ServiceStatus s) {
    {
        std::lock_guard lock(g_mutex);
        g_interrogated = false;  // only an interrogation during these checkpoints releases them
    }
    for (std::uint32_t checkpoint = 1; checkpoint <= 3; ++checkpoint) {
        s.checkpoint = checkpoint;
        SetServiceStatus(handle, s);
        Step();
    }
    HoldCheckpoint();
}

void ServiceMain() {
    const StatusHandle handle = RegisterServiceCtrlHandlerEx(
        g_name, [](std::uint32_t control, std::uint32_t, const void*) -> std::uint32_t {
            std::ofstream(nfx::platform::CurrentStatePaths().root + "/controls.log", std::ios::app)
                << control << "\n";
            std::lock_guard lock(g_mutex);
            if (control == kControlInterrogate) {
                g_interrogated = true;
            } else if (control == kControlStop || control == 128) {
                g_stop = true;
            } else {
                return 0;
            }
            g_wake.notify_all();
            return 1;
        });
    if (handle == 0) return;
    ServiceStatus s;
    s.current_state = kServiceStartPending;
    s.wait_hint = 5000;
    Report(handle, s);
    s.current_state = kServiceRunning;
    s.checkpoint = 0;
    s.wait_hint = 0;
    s.controls_accepted = kAcceptShutdown | (std::getenv("TEST_ACCEPT_STOP") ? kAcceptStop : 0);
    SetServiceStatus(handle, s);
    {
        std::unique_lock lock(g_mutex);
        g_wake.wait(lock, [] { return g_stop; });
    }
    s.current_state = kServiceStopPending;
    s.controls_accepted = 0;
    s.wait_hint = 5000;
    Report(handle, s);
    s.current_state = kServiceStopped;
    s.checkpoint = 0;
    s.wait_hint = 0;
    SetServiceStatus(handle, s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    g_name = argv[1];
    const nfx::platform::Status s =
        StartServiceCtrlDispatcher(g_name, ServiceMain, {.termination_control = 128});
    return s == 0 ? 0 : 1;
}
