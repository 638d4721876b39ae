#pragma once
// The test as the service of the held-call probe (held_call_probe.cc), shared by the feeders'
// test and the system-wide path's: the service's side opened with a long pre-operation wait, and
// one run of the probe served to its end. Called from a test's own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drivers/tdi/testing/driver_message.h"
#include "drivers/tdi/testing/service_link.h"
#include "platform/base/clock.h"
#include "platform/kobj/testing/child_process.h"
#include "protocol/appcontrol/app_messages.h"

namespace nfx::tdi_testing {

// Opens the event queue for every process as a service with the options word `options`: after-the-
// fact events wait for nobody, and pre-operation events wait `pre_timeout_ms` when one is given
// (else the driver's own wait).
inline void OpenEventQueue(ServiceLink& service, std::uint32_t options,
                           std::optional<std::uint32_t> pre_timeout_ms = std::nullopt) {
    ASSERT_TRUE(service.connected());
    DriverMessage options_message = Message(MSG_TDI_OPTIONS, options);
    ASSERT_TRUE(service.Exchange(options_message));
    if (pre_timeout_ms) {
        DriverMessage pre = Message(MSG_PRE_NOTIFY_TIMEOUT, *pre_timeout_ms);
        ASSERT_TRUE(service.Exchange(pre));
    }
    DriverMessage post = Message(MSG_POST_NOTIFY_TIMEOUT, 0);
    ASSERT_TRUE(service.Exchange(post));
    DriverMessage init = Message(MSG_INIT_EVENT_QUEUE);
    init.mask = 0x1FFFFF | NFX_EVT_PRE_OPERATION | NFX_EVT_MASK_ALL_PROCESSES;
    ASSERT_TRUE(service.Exchange(init));
}

// Options, time-outs and an event queue for every process, so a held call waits for the test.
inline void OpenAsHoldingService(ServiceLink& service) { OpenEventQueue(service, 0x1C6, 120000); }

// The service's clean stop: its event queue closed, which lets every call it held go on.
inline bool StopCleanly(ServiceLink& service) {
    DriverMessage close = Message(MSG_DEINIT_EVENT_QUEUE);
    return service.Exchange(close);
}

// Serves one run of the probe (started with held_port, quick_port and "prompt" or "dead"): the
// held connect's verdict is held (or, for a dead peer, allowed at once) and everything else
// allowed; once the held connect waits (for a dead peer: once `held_syn_sent` says its SYN is
// out), the program is told to go on. Its other thread's close and connect, and a forked child's
// connect, must then end while the held call still waits, the child decided under its own id;
// the held connect, allowed last, must then end too.
inline void ServeHeldCallProbe(ServiceLink& service, kobj::testing::ChildProcess& run,
                               std::uint16_t held_port, std::uint16_t quick_port, bool on_prompt,
                               const std::function<bool()>& held_syn_sent) {
    const int limit_ms = static_cast<int>(platform::ScaleTimeout(20000));
    std::optional<DriverMessage> held;
    std::vector<std::uint32_t> quick_pids;
    bool released = false;
    // Serves events until `line` returns a line or the limit passes; short slices, as the
    // program's connects wait for these answers.
    const auto serve = [&](const std::function<std::optional<std::string>()>& line) {
        std::optional<std::string> got;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (!got && std::chrono::steady_clock::now() < deadline) {
            DriverMessage next = Message(MSG_GET_NEXT_EVENT);
            if (!service.Exchange(next)) break;
            if (next.status == NFX_EVENT_COPIED) {
                const std::uint16_t remote_port = next.remotePort;
                const bool connect = next.flags == (EVT_CONNECT | NFX_EVT_PRE_OPERATION);
                if (connect && remote_port == held_port && !held) {
                    held = next;
                    if (!on_prompt) (void)service.Answer(next, true);
                    continue;
                }
                if (connect && remote_port == quick_port) quick_pids.push_back(next.pid);
                if (next.sequence != 0) (void)service.Answer(next, true);
                continue;
            }
            got = line();
        }
        return got;
    };
    const std::optional<std::string> done = serve([&]() -> std::optional<std::string> {
        if (held && !released && (on_prompt || held_syn_sent())) {
            run.CloseInput();
            released = true;
        }
        if (released) return run.ReadLine(1);
        service.WaitForNotification(1);
        return std::nullopt;
    });
    ASSERT_TRUE(done.has_value()) << "the other thread's calls waited behind the held one";
    int child = 0, child_result = -1;
    long long took_us = 0;
    ASSERT_EQ(std::sscanf(done->c_str(), "done %d %d %lld", &child, &child_result, &took_us), 3)
        << *done;
    EXPECT_EQ(child_result, 0) << "the child's connect";
    EXPECT_NE(std::find(quick_pids.begin(), quick_pids.end(), static_cast<std::uint32_t>(child)),
              quick_pids.end())
        << "the child is decided with its own id";
    EXPECT_EQ(quick_pids.size(), 2u) << "the main thread's connect and the child's";
    std::printf("close, connect and a child's connect took %lld us\n", took_us);
    if (on_prompt) {
        EXPECT_EQ(run.Wait(0), std::nullopt) << "the held call was still held";
        ASSERT_TRUE(service.Answer(*held, true));
        // Under the system-wide path the allowed connect's SYN is offered to its listener, whose
        // listen is decided in turn: events are served until the program says the connect ended.
        EXPECT_EQ(serve([&] { return run.ReadLine(1); }), "held 0");
    }
    EXPECT_EQ(run.Wait(limit_ms), 0);
}

}  // namespace nfx::tdi_testing
