/*
 * Carries out two jobs of the timer task: archiving report streams, and starting the reports
 * program under the logged-on user's account. Both write failures to the trace log; only the
 * program start also tells its caller.
 */
#include "service/host/reports/timer_host.h"

#include "common/helpers.h"
#include "common/system_error.h"
#include "common/trace_log.h"
#include "platform/base/status.h"
#include "platform/proc/process.h"
#include "service/host/reports/report_archive.h"

namespace nfx::host {

using common::kTraceError;
using common::TraceLog;

// The move runs first, so a stream already old enough to purge passes through the archive and is
// removed in the same call.
void ArchiveReportStreams(const std::string& folder, const std::string& move_cutoff,
                          const std::string& purge_cutoff) {
    (void)MoveReportStreams(folder, move_cutoff, [](const std::string& line) {
        TraceLog(kTraceError, "%s", line.c_str());
    });
    (void)PurgeArchiveStreams(folder, purge_cutoff);
}

bool StartReportsProgram(const std::string& command_line, const std::string& logged_on_user) {
    const std::vector<std::string> arguments = common::ProgramArguments(command_line);
    // The empty check comes before front(), which is undefined on an empty string.
    if (arguments.empty() || arguments[0].empty() || arguments[0].front() != '/') {
        // A relative name would be looked up in a folder the administrator did not choose.
        TraceLog(kTraceError, "Timer: Reports program is not an absolute path [%s]",
                 command_line.c_str());
        return false;
    }
    // "WORKGROUP\alice" and "alice" both give "alice"; "WORKGROUP\" gives an empty name, which is
    // refused without a lookup.
    const std::size_t slash = logged_on_user.rfind('\\');
    const std::string account =
        slash == std::string::npos ? logged_on_user : logged_on_user.substr(slash + 1);
    const std::optional<proc::UserIdentity> user =
        account.empty() ? std::nullopt : proc::LookUpUser(account);
    if (!user) {
        TraceLog(kTraceError, "Timer: No logged-on user to run the reports program as [%s]",
                 logged_on_user.c_str());
        return false;
    }
    proc::ProcessHandle process;
    if (const platform::Status status = proc::SpawnProcessAs(arguments, *user, process);
        status != 0) {
        TraceLog(kTraceError, "Timer: Reports program could not be started [%s] [%s]",
                 arguments[0].c_str(), common::SystemErrorText(status).c_str());
        return false;
    }
    // True means started, not finished: nothing here waits for the program or looks at its exit
    // status.
    return true;
}

}  // namespace nfx::host
