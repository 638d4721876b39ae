#pragma once
// The installed service as the TDI host's live tests run it, on their scratch state root: its
// install with a stored configuration whose Internet group asks about untrusted programs
// (blocking them when no notifier can ask), as a fresh install's defaults do; its start, until it
// is connected to the host; the probe that tells when application control decides connects; the
// notifier stub that answers its prompts; its stop; and its log.
// Called from a test's own thread; the programs are passed in (each test target names them).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/object_names.h"
#include "platform/base/clock.h"
#include "platform/kobj/objects.h"
#include "platform/kobj/testing/child_process.h"
#include "protocol/reports/alert_share.h"
#include "storage/records/adapter_group.h"
#include "storage/storage_manager.h"
#include "tools/demo_config.h"

namespace nfx::tdi_testing {

// A time-out in ms, stretched as the build's timeout scale asks.
inline int LiveScaled(std::uint32_t ms) { return static_cast<int>(platform::ScaleTimeout(ms)); }

// The exit code of a shell command, -1 when it did not exit.
inline int LiveShell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct LivePrograms {
    std::string svc;            // nfxsvc
    std::string sc;             // nfxsc
    std::string notifier_stub;  // the notifier stub, run under the notifier's program name
};

// The service's log (its trace store's log stream) as text.
inline std::string LiveServiceLog(const std::string& root, const std::string& home) {
    const std::string out = root + "/service-log.txt";
    (void)LiveShell("gsf cat '" + home + "/trace.dfl' nfxdbg.log >'" + out + "' 2>/dev/null");
    std::ifstream in(out);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Installs the service into `home` and stores the configuration under `root`/config.
inline ::testing::AssertionResult InstallPromptingService(const LivePrograms& programs,
                                                          const std::string& root,
                                                          const std::string& home) {
    kobj::testing::ChildProcess install(programs.svc, {"-i", home});
    if (install.Wait(LiveScaled(30000)) != 0) {
        return ::testing::AssertionFailure() << "the install failed";
    }
    if (tools::WriteDemoConfiguration(root + "/config", "blocked.invalid", "forbidden fruit") !=
        0) {
        return ::testing::AssertionFailure() << "the configuration was not stored";
    }
    storage::AdapterGroup internet;
    if (!internet.Load(1)) return ::testing::AssertionFailure() << "no Internet group";
    internet.trust_settings = storage::TrustSettings{1, 1, 60, 0x2A, 0, 0, 0};
    if (!internet.Save()) return ::testing::AssertionFailure() << "the Internet group not saved";
    storage::StorageManager::Instance().CloseAll();
    return ::testing::AssertionSuccess();
}

// Starts the service through service control and waits until it is connected to the host.
inline ::testing::AssertionResult StartLiveService(const LivePrograms& programs,
                                                   const std::string& root,
                                                   const std::string& home) {
    kobj::testing::ChildProcess start(programs.sc, {"start", "nfxsvc"});
    if (start.Wait(LiveScaled(60000)) != 0) {
        return ::testing::AssertionFailure() << "nfxsc start failed";
    }
    if (!kobj::testing::WaitUntil(
            [&] {
                return LiveServiceLog(root, home).find("Connected to the TDI filter host") !=
                       std::string::npos;
            },
            LiveScaled(30000))) {
        return ::testing::AssertionFailure() << LiveServiceLog(root, home);
    }
    return ::testing::AssertionSuccess();
}

// True once application control decides connects (within timeout_ms): a probe (curl copied under
// another name into `root`, so the trust store has no answer for it), started through `nfxrun`,
// connects to a listener that never answers and times out (exit 28) while nothing decides; once
// the service's handler has the driver's queue with its options set, the probe is refused,
// unknown and with no notifier to ask (exit 7).
inline bool WaitUntilApplicationControlRefuses(const std::string& nfxrun, const std::string& root,
                                               int timeout_ms) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000002);
    socklen_t length = sizeof address;
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) ::close(listener);
        ADD_FAILURE() << "no listener for the probe";
        return false;
    }
    const std::string probe = root + "/nfxprobe";
    if (!std::filesystem::exists(probe)) std::filesystem::copy_file("/usr/bin/curl", probe);
    const std::string url = "http://127.0.0.2:" + std::to_string(ntohs(address.sin_port)) + "/";
    const bool refused = kobj::testing::WaitUntil(
        [&] {
            kobj::testing::ChildProcess run(nfxrun, {probe, "-s", "--max-time", "0.2", url});
            return run.Wait(LiveScaled(20000)) == 7;
        },
        timeout_ms);
    ::close(listener);
    return refused;
}

// The notifier, once the service's prompt server waits for it (the service answers only a
// notifier of its own program name), answering the prompts with `answers`; null when it did not
// come up.
inline std::unique_ptr<kobj::testing::ChildProcess> StartNotifierStub(
    const LivePrograms& programs, const std::string& root,
    const std::vector<std::string>& answers) {
    const bool waiting = kobj::testing::WaitUntil(
        [] {
            kobj::Event attach;
            return kobj::Event::Open(common::GlobalObjectName(appcontrol::kTrayAttachEventName),
                                     kobj::kSynchronize, attach) == 0;
        },
        LiveScaled(30000));
    if (!waiting) return nullptr;
    const std::string tray = root + "/tray";
    std::filesystem::create_directories(tray);
    const std::string path = tray + "/nfxTray";
    std::filesystem::copy_file(programs.notifier_stub, path);
    std::vector<std::string> arguments{"notifier"};
    arguments.insert(arguments.end(), answers.begin(), answers.end());
    auto notifier = std::make_unique<kobj::testing::ChildProcess>(path, arguments);
    if (notifier->ReadLine(LiveScaled(20000)) != "ready") return nullptr;
    return notifier;
}

// Stops the service through service control and waits until it says so.
inline bool StopLiveService(const LivePrograms& programs) {
    kobj::testing::ChildProcess stop(programs.sc, {"control", "nfxsvc", "128"});
    (void)stop.Wait(LiveScaled(60000));
    return kobj::testing::WaitUntil(
        [&] { return LiveShell(programs.sc + " query nfxsvc | grep -q ' STOPPED '") == 0; },
        LiveScaled(30000));
}

}  // namespace nfx::tdi_testing
