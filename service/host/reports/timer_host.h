#pragma once
// The service host's side of the engine's timer task: the daily move of report streams into the
// archive, and the start of the reports program as the logged-on user.
//
// Threads: the timer task's thread (any thread may call these; they keep no state).

#include <string>

namespace nfx::host {

// Moves the dated streams of folder/"reports.dfl" on or before move_cutoff ("YYYYMMDD") into
// folder/"archive.dfl", then removes archive streams on or before purge_cutoff. Failures of a
// stream are written to the trace log; the stream stays for the next day.
void ArchiveReportStreams(const std::string& folder, const std::string& move_cutoff,
                          const std::string& purge_cutoff);

// Starts the reports program of command_line (split as common::ProgramArguments splits it,
// started without a shell) as the logged-on user ("domain\name" or "name"; the name behind the
// last backslash is the local account). Refused, and logged, when the program path is not
// absolute, when nobody is logged on or the name has no local account, or when the program
// cannot be started as that user. True when it started; its handle is closed at once.
bool StartReportsProgram(const std::string& command_line, const std::string& logged_on_user);

}  // namespace nfx::host
