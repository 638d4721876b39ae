#include "service/host/stores/service_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/log_file.h"
#include "platform/base/paths.h"
#include "platform/base/profile.h"
#include "platform/base/state_root.h"
#include "platform/kobj/objects.h"
#include "platform/scm/event_log.h"
#include "service/host/core/service_messages.h"
#include "service/host/stores/dfl_stores.h"
#include "service/host/stores/service_settings.h"

namespace nfx::host {

namespace {

constexpr std::size_t kMaxRecord = 1023;
// Records written before the log starts wait for it, up to this many; later ones go to
// "errors.log" at once.
constexpr std::size_t kMaxWaitingRecords = 64;

enum class LogPhase {
    kWaiting,  // not started yet: records are kept until it starts
    kStarted,  // records go to the stream
    kEnded,    // records go to "errors.log"
};

struct ServiceLogState {
    // The service log lock: serialises the writers and guards the members. A platform mutex, so
    // that the store manager can serve reopen requests while it waits for it (WaitForDflObject).
    kobj::Mutex lock;
    LogPhase phase = LogPhase::kWaiting;
    std::uint64_t running_size = 0;  // bytes in "nfxdbg.log" since it was started or rotated
    std::uint64_t max_size = 0;
    std::vector<std::string> waiting;  // records of the waiting phase, in the stream's form
    // Until this tick count records go to "errors.log" without trying the store: its last commit
    // failed.
    std::uint64_t diverted_until = 0;
    // The service's home folder (SetServiceHomeDirectory, or the first InitServiceLog): where
    // "errors.log" goes. Its own lock, since the error log is written without the log lock.
    std::mutex home_lock;  // guards home
    std::string home;
};

ServiceLogState& LogState() {
    // Never destroyed: threads may still log while the process exits.
    static ServiceLogState* const state = [] {
        auto* s = new ServiceLogState;
        (void)kobj::Mutex::Create("", false, nullptr, s->lock);  // invalid: the log stays off
        return s;
    }();
    return *state;
}

// Holds the service log lock for a scope.
class LogLock {
public:
    explicit LogLock(ServiceLogState& log)
        : log_(log), held_(log.lock.IsValid() && WaitForDflObject(log.lock)) {}
    ~LogLock() {
        if (held_) (void)log_.lock.Release();
    }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
    explicit operator bool() const { return held_; }

private:
    ServiceLogState& log_;
    bool held_;
};

std::string ErrorLogPath() {
    ServiceLogState& log = LogState();
    std::lock_guard lock(log.home_lock);
    // Without a home folder the state root's log folder: never beside the program.
    return (log.home.empty() ? platform::CurrentStatePaths().log_dir + "/"
                             : platform::WithTrailingSlash(log.home)) +
           "errors.log";
}

// Appends a record in the error log's form; false when "errors.log" cannot be opened or written.
bool AppendErrorLog(std::string_view record) {
    const int fd = platform::OpenLogFile(ErrorLogPath());
    if (fd < 0) return false;
    // One write, so that records of several threads never interleave.
    const ssize_t n = ::write(fd, record.data(), record.size());
    ::close(fd);
    return n == static_cast<ssize_t>(record.size());
}

// A service log record that cannot reach the stream goes to "errors.log" (without the stream
// form's leading line break).
void DivertToErrorLog(std::string_view record) {
    (void)AppendErrorLog(record.substr(std::min<std::size_t>(2, record.size())));
}

// Appends records to the open stream and commits them; the records not committed go to
// "errors.log". Needs the log lock and the trace store.
void WriteRecords(ServiceLogState& log, storage::StorageStream& stream,
                  std::span<const std::string> records) {
    std::size_t committed = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::uint32_t written = 0;
        if (stream.Write(records[i].data(), static_cast<std::uint32_t>(records[i].size()),
                         &written) != 0) {
            break;  // the write reverted everything not yet committed
        }
        if (stream.Commit() != 0) {
            stream.Revert();
            break;
        }
        log.running_size += written;
        committed = i + 1;
    }
    for (std::size_t i = committed; i < records.size(); ++i) DivertToErrorLog(records[i]);
}

// Writes one record into "nfxdbg.log", rotating it first when it is full; false when the record
// did not reach the stream. Needs the log lock.
bool WriteToStream(ServiceLogState& log, const std::string& record) {
    if (log.running_size > log.max_size &&
        RotateDflStream(kTraceStoreName, kServiceLogStream) == 0) {
        log.running_size = 0;
    }
    ScopedDflStore store(kTraceStoreName);
    if (!store) return false;
    std::unique_ptr<storage::StorageStream> stream;
    if (store.file()->CreateStream(kServiceLogStream, storage::kModeReadWrite, &stream) != 0) {
        return false;
    }
    std::uint32_t written = 0;
    if (stream->Write(record.data(), static_cast<std::uint32_t>(record.size()), &written) != 0) {
        return false;
    }
    if (stream->Commit() != 0) {
        stream->Revert();
        log.diverted_until = platform::TickCount64() + kPendingCommitRetryMs;
        return false;
    }
    log.running_size += written;
    return true;
}

// Moves the records of the waiting phase to "errors.log". Needs the log lock.
void DivertWaitingRecords(ServiceLogState& log) {
    for (const std::string& record : log.waiting) DivertToErrorLog(record);
    log.waiting.clear();
}

}  // namespace

std::string FormatServiceLogRecord(const platform::SystemTime& t, std::string_view source_path,
                                   int line, std::uint32_t thread_id, std::string_view level,
                                   std::string_view function, std::string_view message,
                                   bool error_log_form) {
    const std::string_view source = platform::FileNamePart(source_path);
    std::vector<char> buffer(kMaxRecord + 1);
    const int n =
        std::snprintf(buffer.data(), buffer.size(),
                      "%s%02u/%02u/%02u %02u:%02u:%02u %16.*s %5d %08x %1.1s %.*s\r\n%.*s\r\n",
                      error_log_form ? "" : "\r\n", t.month, t.day, t.year, t.hour, t.minute,
                      t.second, static_cast<int>(source.size()), source.data(), line, thread_id,
                      std::string(level).c_str(), static_cast<int>(function.size()),
                      function.data(), static_cast<int>(message.size()), message.data());
    if (n < 0 || static_cast<std::size_t>(n) > kMaxRecord) return std::string();
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::uint32_t InitServiceLog(std::string_view home_directory, std::uint32_t max_bytes) {
    ServiceLogState& log = LogState();
    const LogLock lock(log);
    if (!lock) return 1;
    std::uint32_t result = 0;
    if (home_directory.empty()) {
        result = 2;
    } else {
        {
            std::lock_guard home_lock(log.home_lock);
            if (log.home.empty()) log.home = std::string(home_directory);
        }
        ScopedDflStore store(kTraceStoreName);
        std::unique_ptr<storage::StorageStream> stream;
        if (!store) {
            result = 3;
        } else if (store.file()->CreateStream(kServiceLogStream, storage::kModeReadWrite,
                                              &stream) != 0) {
            result = 4;
        } else {
            std::uint32_t size = 0;
            (void)stream->GetSize(&size);
            log.running_size = size;
            log.max_size = max_bytes;
            log.phase = LogPhase::kStarted;
            WriteRecords(log, *stream, log.waiting);
            log.waiting.clear();
        }
    }
    if (result != 0) {
        log.phase = LogPhase::kEnded;
        DivertWaitingRecords(log);
    }
    return result;
}

void DeinitServiceLog() {
    ServiceLogState& log = LogState();
    const LogLock lock(log);
    if (!lock) return;
    log.phase = LogPhase::kEnded;
    DivertWaitingRecords(log);
}

void ServiceLog(std::string_view message, std::string_view source_path, int line,
                std::string_view function, std::string_view level) {
    if (level == "D") return;
    const std::string record =
        FormatServiceLogRecord(platform::LocalTime(), source_path, line,
                               platform::CurrentThreadId(), level, function, message, false);
    if (record.empty()) return;
    ServiceLogState& log = LogState();
    const LogLock lock(log);
    if (lock && log.phase == LogPhase::kWaiting && log.waiting.size() < kMaxWaitingRecords) {
        log.waiting.push_back(record);
        return;
    }
    if (!lock || log.phase != LogPhase::kStarted || platform::TickCount64() < log.diverted_until ||
        !WriteToStream(log, record)) {
        DivertToErrorLog(record);
    }
}

void ServiceLogF(std::string_view source_path, int line, std::string_view function,
                 std::string_view level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ServiceLog(text, source_path, line, function, level);
}

DflLogHooks ServiceLogHooks(std::uint32_t max_bytes) {
    DflLogHooks hooks;
    hooks.start = [max_bytes](std::string_view folder) {
        return InitServiceLog(folder, max_bytes) == 0;
    };
    hooks.end = [] { DeinitServiceLog(); };
    hooks.write = [](std::string_view level, std::string_view source_path, int line,
                     std::string_view function, std::string_view message) {
        ServiceLog(message, source_path, line, function, level);
    };
    hooks.error = [](std::string_view level, std::string_view source_path, int line,
                     std::string_view function, std::string_view message) {
        LogServiceError(source_path, line, function, level, message);
    };
    hooks.event = [](std::string_view text) {
        ReportEventText(kServiceName, scm::EventType::kError, kMsgText, "%.*s",
                        static_cast<int>(text.size()), text.data());
    };
    return hooks;
}

void SetServiceHomeDirectory(std::string_view folder) {
    ServiceLogState& log = LogState();
    std::lock_guard lock(log.home_lock);
    log.home = std::string(folder);
}

void ResetServiceLogForTesting() {
    ServiceLogState& log = LogState();
    {
        const LogLock lock(log);
        log.phase = LogPhase::kWaiting;
        log.waiting.clear();
        log.running_size = 0;
        log.diverted_until = 0;
    }
    SetServiceHomeDirectory("");
}

void LogServiceError(std::string_view source_path, int line, std::string_view function,
                     std::string_view level, std::string_view message) {
    const std::uint32_t thread = platform::CurrentThreadId();
    if (platform::CurrentPlatformProfile().platform_id == platform::PlatformId::kNt) {
        const std::string_view source = platform::FileNamePart(source_path);
        ReportEventText(kServiceName, scm::EventType::kError, kMsgText,
                        "%.*s %d 0x%08x %.*s %.*s %.*s", static_cast<int>(source.size()),
                        source.data(), line, thread, static_cast<int>(function.size()),
                        function.data(), static_cast<int>(level.size()), level.data(),
                        static_cast<int>(message.size()), message.data());
    }
    const std::string record = FormatServiceLogRecord(platform::LocalTime(), source_path, line,
                                                      thread, level, function, message, true);
    if (!record.empty()) (void)AppendErrorLog(record);
}

void ReportEventText(std::string_view source_name, scm::EventType type, std::uint32_t event_id,
                     const char* format, ...) {
    char text[kMaxRecord + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const std::string inserts[] = {text};
    (void)scm::EventSource(std::string(source_name), ServiceMessageTable())
        .Report(type, event_id, inserts);
}

void ServiceDebugOutput(std::string_view source_path, int line, const char* format, ...) {
    constexpr std::size_t kMaxOutput = 512;
    char text[kMaxOutput + 1];
    int n = std::snprintf(text, sizeof text, "%.*s(%d)", static_cast<int>(source_path.size()),
                          source_path.data(), line);
    std::size_t used = std::min(static_cast<std::size_t>(std::max(n, 0)), kMaxOutput);
    va_list args;
    va_start(args, format);
    n = std::vsnprintf(text + used, sizeof text - used, format, args);
    va_end(args);
    used = std::min(used + static_cast<std::size_t>(std::max(n, 0)), kMaxOutput);
    // The line end always fits: it takes the place of the last characters of a long text.
    used = std::min(used, kMaxOutput - 2);
    text[used++] = '\r';
    text[used++] = '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, used);
}

}  // namespace nfx::host
