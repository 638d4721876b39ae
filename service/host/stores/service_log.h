#pragma once
// The service log of the service host: one record per call into the stream "nfxdbg.log" of the
// service's debug trace store "trace.dfl", and "errors.log" for errors that stop the service.
//
// The store manager thread starts and ends the log (dfl_stores.h) through the hooks that
// ServiceLogHooks makes. Records written before it
// starts (a stop control that comes while the service is still starting up) are kept, up to 64,
// and written first when it starts; a record that cannot reach the stream (the log has ended or
// never started, its lock, the store or the stream cannot be had, the write or its commit fails)
// is appended to "errors.log" instead. Each record is committed to the store before ServiceLog
// returns. A commit that fails (a reader of the store holds its header past the bounded wait)
// sends the records of the next kPendingCommitRetryMs straight to "errors.log", so that a held
// store costs each writer at most one bounded wait in that time, not one per record.
//
// Any thread may log: one lock serialises the writers, and the trace store is taken and given
// back around every record, so that the manager can rotate or close it between records. The lock
// is taken before the trace store's, never while it is held; the writer logs nothing itself.
//
// The log grows by records; once it holds more than its maximum size, the next record first
// moves it to "~nfxdbg.log" (replacing the older backup) and starts a new "nfxdbg.log". What the
// stream already holds when the log starts counts towards the maximum, so the log stays bounded
// across restarts of the service.
//
// The log's state is the process's, not a service object's: records come from every library and
// thread of the process (LogServiceError and the trace macros) with nothing to say which service
// they belong to, and threads may still log while the process exits, so it is never destroyed.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/scm/event_log.h"
#include "service/host/stores/dfl_stores.h"

namespace nfx::host {

// The service log record: "\r\n%02d/%02d/%02d %02d:%02d:%02d %16s %5d %08x %1s %s\r\n%s\r\n"
// (month, day, four-digit year, time, source file name right-aligned in 16, line in 5, thread id,
// level letter, function, then the message). error_log_form drops the leading line break.
// nullopt-like empty text when the record would be longer than 1,023 characters.
[[nodiscard]] std::string FormatServiceLogRecord(const platform::SystemTime& time,
                                                 std::string_view source_path, int line,
                                                 std::uint32_t thread_id, std::string_view level,
                                                 std::string_view function,
                                                 std::string_view message, bool error_log_form);

inline constexpr std::string_view kServiceLogStream = "nfxdbg.log";

// Starts the service log in the stream "nfxdbg.log" of the trace store (created when missing) with
// a maximum size of max_bytes ("MaxTraceLogKBSize" x 1,024) and writes the records kept until
// then. home_directory becomes the folder of "errors.log" unless one was set. 0, or 1 when the
// log's lock could not be made or taken, 2 for an empty home directory, 3 when the trace store is
// not available, 4 when the stream can be neither opened nor created; on failure the log is ended
// (as DeinitServiceLog). Called by the store manager thread.
[[nodiscard]] std::uint32_t InitServiceLog(std::string_view home_directory,
                                           std::uint32_t max_bytes);
// Ends the service log: the records kept and all later ones go to "errors.log" (until a new start).
void DeinitServiceLog();

// The service log as the store manager's log (StartDflManager): start is InitServiceLog with
// max_bytes, end DeinitServiceLog, write ServiceLog, error LogServiceError, event ReportEventText
// of the service's source with the text message. Calls only what the functions above allow.
[[nodiscard]] DflLogHooks ServiceLogHooks(std::uint32_t max_bytes);

// Writes one record. Level "D" is never written, nor a record longer than 1,023 characters.
void ServiceLog(std::string_view message, std::string_view source_path, int line,
                std::string_view function, std::string_view level);

// printf-style form; text from outside goes in as an argument, never as the format.
[[gnu::format(printf, 5, 6)]] void ServiceLogF(std::string_view source_path, int line,
                                               std::string_view function, std::string_view level,
                                               const char* format, ...);

// Errors that stop the service: an event log entry (NT family: source "nfxsvc", type error, id
// 109, the text "<file> <line> 0x<thread> <function> <level> <message>") and the record in the
// error log's form appended to "errors.log" in the store folder (the program's folder when that
// is empty). Takes no lock of the service log; a failure to write either is not reported.
void LogServiceError(std::string_view source_path, int line, std::string_view function,
                     std::string_view level, std::string_view message);

// One event log entry of source_name with category 0 and the formatted text (cut to 1,023
// characters) as its one insert, rendered through the service's message table (id 109 is "%1.").
// A failure to write it is not reported. Any thread.
[[gnu::format(printf, 4, 5)]] void ReportEventText(std::string_view source_name,
                                                   scm::EventType type, std::uint32_t event_id,
                                                   const char* format, ...);

// Writes "<source path>(<line>)", the formatted text and CR LF, at most 512 characters, to the
// debugger output: the process's standard error (the journal of a service under systemd), in one
// write so that lines of several threads never interleave. Takes no lock. Any thread.
[[gnu::format(printf, 3, 4)]] void ServiceDebugOutput(std::string_view source_path, int line,
                                                      const char* format, ...);

// The folder of "errors.log" (set by the service once it has read its parameters).
void SetServiceHomeDirectory(std::string_view folder);

// Returns the service log to its state at program start: not started, nothing kept, no folder for
// "errors.log". For tests; call it while no manager runs and no other thread logs.
void ResetServiceLogForTesting();

}  // namespace nfx::host

#define NFX_SERVICE_LOG(level, function, ...) \
    ::nfx::host::ServiceLogF(__FILE__, __LINE__, function, level, __VA_ARGS__)
