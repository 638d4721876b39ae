#pragma once
// The service log of the service host: one record per call into the stream "nfxdbg.log" of the
// service's debug trace store "trace.dfl", and "errors.log" for errors that stop the service.
//
// Records before InitServiceLog and after DeinitServiceLog are dropped without a report; the
// store-backed writer is attached by the store manager thread. Any thread may log.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/clock.h"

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

// Writes one record (level "D" is never written).
void ServiceLog(std::string_view message, std::string_view source_path, int line,
                std::string_view function, std::string_view level);

// printf-style form; text from outside goes in as an argument, never as the format.
[[gnu::format(printf, 5, 6)]] void ServiceLogF(std::string_view source_path, int line,
                                               std::string_view function, std::string_view level,
                                               const char* format, ...);

// Errors that stop the service: the event log (NT family, id 109) and "errors.log" in the store
// folder (the program's folder when that is empty).
void LogServiceError(std::string_view source_path, int line, std::string_view function,
                     std::string_view level, std::string_view message);

// The folder of "errors.log" (set by the service once it has read its parameters).
void SetServiceHomeDirectory(std::string_view folder);

}  // namespace nfx::host

#define NFX_SERVICE_LOG(level, function, ...) \
    ::nfx::host::ServiceLogF(__FILE__, __LINE__, function, level, __VA_ARGS__)
