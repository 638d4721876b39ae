#pragma once
// The fixture of the service's in-process runs: the service log's messages, the order lines of
// its threads, and a service run on a thread with messages posted to its window.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/object_names.h"
#include "common/platform_tests.h"
#include "common/shared_memory.h"
#include "platform/base/clock.h"
#include "platform/base/profile.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/compound/testing/cfb_test_util.h"
#include "platform/nfxsdk/backend.h"
#include "platform/nfxsdk/device_protocol.h"
#include "platform/nfxsdk/recording_backend.h"
#include "platform/proc/sessions.h"
#include "platform/registry/registry.h"
#include "platform/window/testing/private_bus.h"
#include "platform/window/window.h"
#include "platform/winsock/catalog.h"
#include "protocol/reports/report_lines.h"
#include "service/appcontrol/standin_driver.h"
#include "service/engine/command_channel.h"
#include "service/host/adapters/testing/driver_fixtures.h"
#include "service/host/features/features.h"
#include "service/host/runtime/logon_server.h"
#include "service/host/runtime/lsp_installer.h"
#include "service/host/runtime/policy_service.h"
#include "service/host/runtime/service_flags.h"
#include "service/host/stores/dfl_stores.h"
#include "service/host/stores/service_log.h"
#include "service/host/stores/service_settings.h"
#include "storage/records/adapter_group.h"
#include "storage/records/fixed_records.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/storage_file.h"
#include "storage/storage_manager.h"
#include "storage/testing/home_folder.h"

namespace nfx::host::runtime_testing {

// The messages of the service log, in order, without their thread ids.
inline std::vector<std::string> LogMessages(const std::string& home) {
    std::string log;
    EXPECT_EQ(cfb::testing::RunCommand("gsf cat '" + home + "/trace.dfl' nfxdbg.log", &log), 0);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find("\r\n", at);
        lines.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? log.size() : end + 2;
    }
    std::vector<std::string> messages;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        // A record: an empty line, the header (date first), the message.
        if (lines[i].size() > 20 && lines[i][2] == '/' && lines[i][5] == '/') {
            std::string m = lines[i + 1];
            if (const std::size_t id = m.find(" (0x"); id != std::string::npos) m.resize(id);
            messages.push_back(m);
            ++i;
        }
    }
    return messages;
}

// Only the lines that tell the order of the threads.
inline std::vector<std::string> OrderLines(const std::vector<std::string>& messages) {
    static const char* const kKeys[] = {"task disabled", "thread created", "thread terminated",
                                        "Service log for", "SCM service"};
    std::vector<std::string> kept;
    for (const std::string& m : messages) {
        for (const char* key : kKeys) {
            // The store manager logs its own start whenever it runs: not part of the order.
            if (m.find(key) != std::string::npos && !m.starts_with("DFL")) {
                kept.push_back(m.starts_with("Service log for") ? "Service log for host" : m);
                break;
            }
        }
    }
    return kept;
}

class Runtime : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetTimeoutScale(0.2);
        ResetServiceLogForTesting();
        storage::testing::UseHomeFolder(home());
    }
    void TearDown() override {
        platform::SetTimeoutScale(0);
        platform::ResetPlatformProfile();
        common::ResetPlatformTestsForTesting();
        ResetServiceLogForTesting();
        storage::testing::ForgetHomeFolder();
    }
    void Install(std::uint32_t task_mask) {
        ASSERT_EQ(WriteServiceParameters(home()), 0u);
        reg::Key key;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey,
                                 reg::Access::kReadWrite, key),
                  0u);
        if (task_mask != 0) {
            ASSERT_EQ(key.SetDword("TaskMask", task_mask), 0u);
        }
    }
    std::string home() const { return root_.path() + "/home"; }

    // Runs the service on a thread (its message loop waiting loop_wait_ms between passes), runs
    // while_up once its window exists, posts the messages to the window, and waits until the
    // service has stopped by itself (the last message should make it stop).
    void RunWithMessages(PolicyService& service, const std::vector<window::Message>& messages,
                         const std::function<void()>& while_up = {},
                         std::uint32_t loop_wait_ms = 50) {
        std::thread work([&] { service.RunWorkThreadForTesting(loop_wait_ms); });
        const std::uint64_t deadline = platform::TickCount64() + 20000;
        std::shared_ptr<window::Window> w;
        while (!(w = window::FindWindow(PolicyService::WindowTitle())) &&
               platform::TickCount64() < deadline) {
            std::this_thread::yield();
        }
        if (!w) {
            work.join();  // start-up failed: the service ends by itself
            FAIL() << "no service window";
        }
        // Start-up ends before the loop runs; a service that fails it ends by itself.
        while (!service.InMessageLoopForTesting() && service.running() &&
               platform::TickCount64() < deadline) {
            std::this_thread::yield();
        }
        if (while_up) while_up();
        for (const window::Message& m : messages) EXPECT_TRUE(w->Post(m));
        w.reset();
        work.join();
    }

    platform::ScopedStateRoot root_;
};

inline constexpr window::Message kQuit{window::kWmQuit, 0, 0};

// Waits for a condition of the running service, at most 50 s (scaled).
inline bool Eventually(const std::function<bool()>& condition) {
    const std::uint64_t until = platform::TickCount64() + platform::ScaleTimeout(50000);
    while (!condition() && platform::TickCount64() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// The lines of the day's alert log in a "reports.dfl", read by gsf (none when it has none yet).
inline std::vector<std::string> AlertLines(const std::string& store) {
    std::string name;
    if (cfb::testing::RunCommand("gsf list '" + store + "' | awk '{print $NF}' | grep '^al'",
                                 &name) != 0) {
        return {};
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    std::string text;
    if (cfb::testing::RunCommand("gsf cat '" + store + "' '" + name + "'", &text) != 0) return {};
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Adapter 7 registered and served by a recording driver back end for as long as it lives.
struct RecordingAdapter7 {
    RecordingAdapter7() {
        testing::RegisterAdapter7();
        backend.SetAdapterIds({7});
    }
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed{backend};
};

// The driver calls the recording back end saw that start with `prefix`, in order.
inline std::vector<std::string> CallsStartingWith(const nfxsdk::RecordingBackend& backend,
                                                  std::string_view prefix) {
    std::vector<std::string> calls = backend.Transcript();
    std::erase_if(calls, [&](const std::string& call) { return !call.starts_with(prefix); });
    return calls;
}

}  // namespace nfx::host::runtime_testing
