#include "service/host/service_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/log_file.h"
#include "platform/base/paths.h"
#include "platform/base/profile.h"
#include "platform/kobj/objects.h"
#include "platform/scm/event_log.h"
#include "service/host/dfl_stores.h"
#include "service/host/service_messages.h"
#include "service/host/service_settings.h"

namespace nfx::host {

namespace {

constexpr std::size_t kMaxRecord = 1023;

std::mutex g_home_mutex;  // guards g_home
std::string g_home;

struct ServiceLogState {
    // The service log lock: serialises the writers and guards the members. A platform mutex, so
    // that the store manager can serve reopen requests while it waits for it (WaitForDflObject).
    kobj::Mutex lock;
    bool initialised = false;
    std::uint64_t running_size = 0;  // bytes in "nfxdbg.log" since it was started or rotated
    std::uint64_t max_size = 0;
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
    log.initialised = false;
    if (home_directory.empty()) return 2;
    ScopedDflStore store(kTraceStoreName);
    if (!store) return 3;
    std::unique_ptr<storage::StorageStream> stream;
    if (store.file()->CreateStream(kServiceLogStream, storage::kModeReadWrite, &stream) != 0) {
        return 4;
    }
    std::uint32_t size = 0;
    (void)stream->GetSize(&size);
    log.running_size = size;
    log.max_size = max_bytes;
    log.initialised = true;
    return 0;
}

void DeinitServiceLog() {
    ServiceLogState& log = LogState();
    const LogLock lock(log);
    if (lock) log.initialised = false;
}

void ServiceLog(std::string_view message, std::string_view source_path, int line,
                std::string_view function, std::string_view level) {
    if (level == "D") return;
    ServiceLogState& log = LogState();
    const LogLock lock(log);
    if (!lock || !log.initialised) return;
    const std::string record =
        FormatServiceLogRecord(platform::LocalTime(), source_path, line,
                               platform::CurrentThreadId(), level, function, message, false);
    if (record.empty()) return;
    if (log.running_size > log.max_size &&
        RotateDflStream(kTraceStoreName, kServiceLogStream) == 0) {
        log.running_size = 0;
    }
    ScopedDflStore store(kTraceStoreName);
    if (!store) return;
    std::unique_ptr<storage::StorageStream> stream;
    if (store.file()->CreateStream(kServiceLogStream, storage::kModeReadWrite, &stream) != 0) {
        return;
    }
    std::uint32_t written = 0;
    if (stream->Write(record.data(), static_cast<std::uint32_t>(record.size()), &written) == 0) {
        log.running_size += written;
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

void SetServiceHomeDirectory(std::string_view folder) {
    std::lock_guard lock(g_home_mutex);
    g_home = std::string(folder);
}

void LogServiceError(std::string_view source_path, int line, std::string_view function,
                     std::string_view level, std::string_view message) {
    const std::uint32_t thread = platform::CurrentThreadId();
    if (platform::CurrentPlatformProfile().platform_id == platform::PlatformId::kNt) {
        char insert[1024];
        const std::string_view source = platform::FileNamePart(source_path);
        std::snprintf(insert, sizeof insert, "%.*s %d 0x%08x %.*s %.*s %.*s",
                      static_cast<int>(source.size()), source.data(), line, thread,
                      static_cast<int>(function.size()), function.data(),
                      static_cast<int>(level.size()), level.data(),
                      static_cast<int>(message.size()), message.data());
        const std::string inserts[] = {insert};
        (void)scm::EventSource(std::string(kServiceName), ServiceMessageTable())
            .Report(scm::EventType::kError, kMsgText, inserts);
    }
    std::string folder;
    {
        std::lock_guard lock(g_home_mutex);
        folder =
            g_home.empty() ? platform::ProgramDirectory() : platform::WithTrailingSlash(g_home);
    }
    const std::string record = FormatServiceLogRecord(platform::LocalTime(), source_path, line,
                                                      thread, level, function, message, true);
    if (record.empty()) return;
    const int fd = platform::OpenLogFile(folder + "errors.log");
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd, record.data(), record.size());
    ::close(fd);
}

}  // namespace nfx::host
