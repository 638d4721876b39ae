#pragma once
// The daily move of report streams: the dated alert and activity streams of earlier days leave
// "reports.dfl" for "archive.dfl" in the same store folder, and archive streams older than the
// report history are removed.
//
// A stream is removed from "reports.dfl" only after its copy in "archive.dfl" is committed, so a
// failure at any step leaves the stream in one file or both, never in none; the next run moves it
// again (replacing the archive copy). Streams are copied in memory, through no temporary file.
//
// Threads: the engine's timer task. The reports store is held (the store manager's lock) while a
// stream is read and while it is removed; the manager then reopens the store.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nfx::host {

// The dated report stream names among names whose date key is on or before cutoff ("YYYYMMDD").
[[nodiscard]] std::vector<std::string> DatedStreamsUpTo(const std::vector<std::string>& names,
                                                        std::string_view cutoff);

struct ArchiveResult {
    std::size_t moved = 0;
    std::size_t failed = 0;  // streams left in "reports.dfl" for the next run
};

// Moves the dated streams of the reports store on or before cutoff into folder/"archive.dfl"
// (created when missing). Failures are logged through log ("Timer: Error reading stream [...]",
// "Timer: Error writing stream [...]").
ArchiveResult MoveReportStreams(std::string_view folder, std::string_view cutoff,
                                const std::function<void(const std::string&)>& log);

// Removes the dated streams of folder/"archive.dfl" on or before cutoff; the number removed.
std::size_t PurgeArchiveStreams(std::string_view folder, std::string_view cutoff);

// The cut-off date key "YYYYMMDD" of the local date `days_back` days before now.
[[nodiscard]] std::string CutoffDateKey(std::int64_t days_back);

}  // namespace nfx::host
