// nfxtdid: hosts the TDI filter driver over the simulated transport and serves its control
// device and the feeders' socket in the run folder until SIGTERM or SIGINT; with --system-wide it
// also holds every program's new outbound TCP flows of its network namespace (netfilter queue
// <queue>, default 4646) and says in one line whether it could. Its nftables table stays when it
// is killed, so that new outbound flows are dropped until a host reads the queue again; SIGTERM
// and SIGINT remove it. Until a service takes it up, and again after its service ended without a
// clean stop, it holds users' new outbound flows for a few seconds (service_gate.h), saying in
// one line when that passed with no service. Under systemd (NOTIFY_SOCKET set) it says READY=1 once
// its control and feed sockets, and the system-wide path when asked for, are up (whether or not the
// path could be had): the service ordered after it finds it serving.
//
//   nfxtdid [--service-user <uid>] [--system-wide [--queue <n>]]   (uid default: the one running
//   it; the uid and the queue are decimal numbers, anything else is refused with the usage line)
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/trace_log.h"
#include "drivers/tdi/host/device_server.h"
#include "drivers/tdi/host/driver_stack.h"
#include "platform/base/state_root.h"
#include "platform/registry/registry.h"
#include "platform/scm/sd_notify.h"

namespace {

// A decimal number up to `max`, the whole text; nullopt for anything else (a name, a sign, "").
std::optional<unsigned long> ParseDecimal(const char* text, unsigned long max) {
    if (*text < '0' || *text > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > max) return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    uid_t service_uid = ::geteuid();
    bool system_wide = false;
    unsigned long queue = nfx::tdi_host::FlowQueue::kDefaultQueue;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        std::optional<unsigned long> value;
        if (std::strcmp(argv[i], "--service-user") == 0 && has_value &&
            (value = ParseDecimal(argv[++i], static_cast<uid_t>(-1) - 1))) {
            service_uid = static_cast<uid_t>(*value);
        } else if (std::strcmp(argv[i], "--system-wide") == 0) {
            system_wide = true;
        } else if (std::strcmp(argv[i], "--queue") == 0 && has_value &&
                   (value = ParseDecimal(argv[++i], 0xffff))) {
            queue = *value;
        } else {
            queue = 0x10000;
        }
        if (queue > 0xffff) {
            std::fprintf(stderr,
                         "usage: nfxtdid [--service-user <uid>] [--system-wide [--queue <n>]]\n");
            return 2;
        }
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before any thread starts

    const auto tag = nfx::reg::ReadString(nfx::reg::RootKey::kLocalMachine,
                                          nfx::common::kProductKey, "AppMessageTag");
    const NTSTATUS loaded = nfx::tdi_host::LoadDriverStack(tag ? *tag : std::string());
    if (!NT_SUCCESS(loaded)) {
        std::fprintf(stderr, "nfxtdid: the driver did not load (0x%08X)\n",
                     static_cast<unsigned>(loaded));
        return 1;
    }
    if (!nfx::platform::EnsureStateFolders()) {
        std::fprintf(stderr, "nfxtdid: the state folders cannot be used\n");
        return 1;
    }
    nfx::tdi_host::DeviceServer server;
    const std::string run_dir = nfx::platform::CurrentStatePaths().run_dir;
    if (const int error = server.Start(run_dir, service_uid); error != 0) {
        if (error == EEXIST) {
            std::fprintf(stderr, "nfxtdid: %s: another host serves this socket\n",
                         nfx::tdi_host::DeviceServer::ControlPath(run_dir).c_str());
        } else {
            std::fprintf(stderr, "nfxtdid: %s: %s\n", run_dir.c_str(), std::strerror(error));
        }
        return 1;
    }
    std::printf("nfxtdid: serving %s\n", nfx::tdi_host::DeviceServer::ControlPath(run_dir).c_str());
    if (system_wide) {
        const std::string failed = server.StartSystemWide(static_cast<std::uint16_t>(queue));
        if (failed.empty()) {
            std::printf("nfxtdid: system-wide path on netfilter queue %lu\n", queue);
        } else {
            std::printf("nfxtdid: no system-wide path (%s)\n", failed.c_str());
        }
        const std::string no_events = server.StartProcessEvents();
        if (!no_events.empty()) std::printf("nfxtdid: no process events (%s)\n", no_events.c_str());
    }
    std::fflush(stdout);
    (void)nfx::scm::NotifySystemd("READY=1");
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.Stop();
    return 0;
}
