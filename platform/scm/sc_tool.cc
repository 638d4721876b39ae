/*
 * Carries out one nfxsc command and turns its result into a status line or an error message with
 * an exit code. RunScTool checks the whole command line before it opens service control, then
 * opens the service with the rights the command needs, acts and prints the status. The first
 * failed step ends the command through Fail. After a start, WaitWhileStarting follows the status
 * until the service has left start pending.
 */
#include "platform/scm/sc_tool.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/status.h"
#include "platform/scm/service_manager.h"

namespace nfx::scm {

namespace {

constexpr std::uint32_t kStartWaitMs = 30'000;

constexpr const char* kUsage = "usage: nfxsc start NAME | query NAME | control NAME CODE\n";

const char* StateName(std::uint32_t state) {
    switch (state) {
        case kServiceStopped:
            return "STOPPED";
        case kServiceStartPending:
            return "START_PENDING";
        case kServiceStopPending:
            return "STOP_PENDING";
        case kServiceRunning:
            return "RUNNING";
        case kServiceContinuePending:
            return "CONTINUE_PENDING";
        case kServicePausePending:
            return "PAUSE_PENDING";
        case kServicePaused:
            return "PAUSED";
        default:
            return "UNKNOWN";
    }
}

// The message's own line ends are cut so that the error number stays on the same line. Returning
// the exit code lets callers report and leave in one statement.
int Fail(std::ostream& err, const std::string& what, platform::Status code) {
    std::string text = platform::SystemMessageText(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    err << "nfxsc: " << what << ": " << text << " (error " << code << ")\n";
    return kScToolError;
}

// Waits until the service has left start pending or the bound has passed; the last status.
ServiceStatus WaitWhileStarting(const Service& service) {
    ServiceStatus status;
    if (service.QueryStatus(status) != 0) return status;
    const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(kStartWaitMs);
    while (status.current_state == kServiceStartPending && platform::TickCount64() < deadline) {
        // The wait goes in slices of a second so that the deadline is looked at in between. A
        // slice that times out is no failure: the status is queried afresh and the loop goes on.
        // Another error ends the wait with the status at hand.
        const platform::Status w = service.WaitForStatusChange(1000, status);
        if (w != 0 && (w != platform::kWaitTimeout || service.QueryStatus(status) != 0)) break;
    }
    return status;
}

}  // namespace

std::string StatusLine(const std::string& name, const ServiceStatus& s) {
    // A line too long for the buffer is cut, and snprintf still terminates it.
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s %s (accepts 0x%08x, exit code %u, checkpoint %u, wait hint %u ms)",
                  name.c_str(), StateName(s.current_state), s.controls_accepted, s.win32_exit_code,
                  s.checkpoint, s.wait_hint);
    return text;
}

int RunScTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // The size is tested first, so args[0] exists when it is read. The comparison of the two
    // conditions is true when just one holds: control without a code, or another command with a
    // third argument.
    if (args.size() < 2 || (args[0] == "control") != (args.size() == 3) || args.size() > 3 ||
        (args[0] != "start" && args[0] != "query" && args[0] != "control")) {
        err << kUsage;
        return kScToolUsage;
    }
    const std::string& command = args[0];
    const std::string& name = args[1];
    std::uint32_t control = 0;
    if (command == "control") {
        char* end = nullptr;
        // Base 0 lets the prefix choose the base, so 128 and 0x80 give the same control.
        const unsigned long value = std::strtoul(args[2].c_str(), &end, 0);
        // For 12x the parse stops at the x, so *end is not zero. An empty argument leaves *end at
        // zero and needs its own test; -1 wraps to the largest value and fails the upper bound.
        if (args[2].empty() || *end != '\0' || value < 1 || value > kLastUserControl) {
            err << "nfxsc: bad control code " << args[2] << "\n" << kUsage;
            return kScToolUsage;
        }
        control = static_cast<std::uint32_t>(value);
    }
    ServiceManager manager;
    if (const platform::Status s = ServiceManager::Open(kScManagerConnect, manager); s != 0) {
        return Fail(err, "cannot open service control", s);
    }
    // A start also needs the query right, because WaitWhileStarting reads the status afterwards.
    const std::uint32_t access = command == "start"     ? kServiceStart | kServiceQueryStatus
                                 : command == "control" ? kServiceAllAccess
                                                        : kServiceQueryStatus;
    Service service;
    if (const platform::Status s = manager.OpenService(name, access, service); s != 0) {
        return Fail(err, "cannot open " + name, s);
    }
    ServiceStatus status;
    if (command == "start") {
        if (const platform::Status s = service.Start(); s != 0) {
            return Fail(err, "cannot start " + name, s);
        }
        status = WaitWhileStarting(service);
    } else if (command == "control") {
        // Control fills status from the service's answer, so no query follows.
        if (const platform::Status s = service.Control(control, status); s != 0) {
            return Fail(err, "control " + std::to_string(control) + " refused by " + name, s);
        }
    } else if (const platform::Status s = service.QueryStatus(status); s != 0) {
        return Fail(err, "cannot query " + name, s);
    }
    out << StatusLine(name, status) << "\n";
    return kScToolOk;
}

}  // namespace nfx::scm
