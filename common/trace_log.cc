#include "common/trace_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "common/helpers.h"
#include "platform/base/case_fold.h"
#include "platform/base/clock.h"
#include "platform/base/log_file.h"
#include "platform/base/paths.h"
#include "platform/base/state_root.h"
#include "platform/registry/registry.h"

namespace nfx::common {

namespace {

constexpr std::string_view kInitialTraceFile = "nfxTrace.log";
constexpr std::uint32_t kInitialMask = kTraceError;
constexpr std::size_t kThreadAndTextLimit = 1'022;  // "(id)" and the caller's text
constexpr std::size_t kLineLimit = 2'046;           // a whole line before its CR LF
// The real file size is taken only when the bytes counted come this close to the maximum.
constexpr std::uint64_t kSizeCheckMargin = 2'048;

struct TraceSettings {
    std::uint64_t maximum_size = kDefaultTraceFileSize;
    std::string path;  // empty until InitTraceLog: InitialTracePath()
    // The size last taken plus the bytes written since; 0: not taken yet.
    std::uint64_t running_size = 0;
};

std::mutex g_trace_mutex;  // guards g_trace; one line is composed, appended and counted under it
TraceSettings g_trace;
std::atomic<std::uint32_t> g_mask{kInitialMask};
std::atomic<bool> g_configured{false};

struct HomeCache {
    std::string directory;
    std::string key_path;
    std::string value_name;
};
std::mutex g_home_mutex;  // guards g_home
HomeCache g_home;

const char* TagOf(std::uint32_t level) {
    switch (level) {
        case kTraceError:
            return "-E-";
        case kTraceWarning:
            return "-W-";
        case kTraceInformation:
            return "-I-";
        default:
            return "-V-";
    }
}

// The trace file before InitTraceLog. A program running as root never writes into the folder it
// was started from, which anybody may have prepared: its lines go to the state root's log folder.
std::string InitialTracePath() {
    if (::geteuid() != 0) return std::string(kInitialTraceFile);
    const std::string folder = platform::CurrentStatePaths().log_dir;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !platform::FolderTrusted(st, 0755)) {
        (void)platform::EnsureStateFolders();
    }
    return folder + "/" + std::string(kInitialTraceFile);
}

// Appends one composed line (with its line end) to the trace file. Called with g_trace_mutex.
void AppendLine(const char* line, std::size_t length) {
    const std::string path = g_trace.path.empty() ? InitialTracePath() : g_trace.path;
    if (g_trace.running_size == 0 ||
        g_trace.running_size + kSizeCheckMargin > g_trace.maximum_size) {
        g_trace.running_size = RotateTraceFile(path, g_trace.maximum_size);
    }
    const int fd = platform::OpenLogFile(path);
    if (fd < 0) return;
    std::size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd, line + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    g_trace.running_size += written;
}

[[gnu::format(printf, 2, 0)]] void WriteTraceLineV(std::uint32_t level, const char* format,
                                                   va_list args) {
    char line[kLineLimit + 3];  // the line, CR LF, NUL
    std::lock_guard lock(g_trace_mutex);
    const platform::SystemTime t = platform::LocalTime();
    const int head =
        std::snprintf(line, kLineLimit + 1, "%s%04u-%02u-%02u|%02u:%02u:%02u.%03u|", TagOf(level),
                      unsigned{t.year}, unsigned{t.month}, unsigned{t.day}, unsigned{t.hour},
                      unsigned{t.minute}, unsigned{t.second}, unsigned{t.milliseconds});
    if (head < 0) return;
    std::size_t length = static_cast<std::size_t>(head);
    const int text = std::vsnprintf(line + length, kLineLimit + 1 - length, format, args);
    if (text > 0) length = std::min(kLineLimit, length + static_cast<std::size_t>(text));
    line[length++] = '\r';
    line[length++] = '\n';
    AppendLine(line, length);
}

}  // namespace

void TraceLog(std::uint32_t level, const char* format, ...) {
    if ((level & g_mask.load(std::memory_order_relaxed)) == 0) return;
    char text[kThreadAndTextLimit + 1];
    const int id = std::snprintf(text, sizeof text, "(%lu)",
                                 static_cast<unsigned long>(platform::CurrentThreadId()));
    if (id < 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + id, sizeof text - static_cast<std::size_t>(id), format, args);
    va_end(args);
    WriteTraceLine(level, "%s", text);
}

void WriteTraceLine(std::uint32_t level, const char* format, ...) {
    if ((level & g_mask.load(std::memory_order_relaxed)) == 0) return;
    va_list args;
    va_start(args, format);
    WriteTraceLineV(level, format, args);
    va_end(args);
}

void InitTraceLog(std::string_view file_path, std::uint32_t level, std::uint64_t maximum_size) {
    if (g_configured.exchange(true)) return;
    std::string path(file_path);
    if (path.empty()) {
        std::string folder = ConfiguredHomeDirectory();
        if (folder.empty()) folder = platform::CurrentStatePaths().log_dir + "/";
        path = folder + DefaultTraceFileName(GetFileName(platform::ProgramPath()));
    }
    std::lock_guard lock(g_trace_mutex);
    g_trace.maximum_size = std::max(maximum_size, kMinimumTraceFileSize);
    g_trace.path = std::move(path);
    g_trace.running_size = 0;
    g_mask.store(level & 0x0F, std::memory_order_relaxed);
}

std::string DefaultTraceFileName(std::string_view program_file_name) {
    if (program_file_name.empty()) return std::string(kInitialTraceFile);
    std::string name = platform::LowerAscii(program_file_name);
    const std::size_t exe = name.find(".exe");
    if (exe != std::string::npos) name.resize(exe);
    return name + ".log";
}

std::string GetHomeDirectory(std::string_view key_path, std::string_view value_name) {
    std::lock_guard lock(g_home_mutex);
    const bool same_pair = platform::EqualsNoCase(key_path, g_home.key_path) &&
                           platform::EqualsNoCase(value_name, g_home.value_name);
    if (g_home.directory.empty() || !same_pair) {
        // Another pair's folder is no answer for this one.
        g_home.directory.clear();
        g_home.key_path = key_path;
        g_home.value_name = value_name;
        if (auto value = reg::ReadString(reg::RootKey::kLocalMachine, key_path, value_name)) {
            g_home.directory = platform::ToNativePath(*value);
        }
    }
    if (!DirectoryExists(g_home.directory)) {
        g_home.directory = platform::CurrentStatePaths().home_dir;
    }
    g_home.directory = platform::WithTrailingSlash(g_home.directory);
    return g_home.directory;
}

std::string ConfiguredHomeDirectory() {
    const auto value = reg::ReadString(reg::RootKey::kLocalMachine, kProductKey, kHomeValue);
    if (!value || value->empty()) return {};
    const std::string folder = platform::ToNativePath(*value);
    return DirectoryExists(folder) ? platform::WithTrailingSlash(folder) : std::string();
}

std::string ProgramFolder() {
    const auto value =
        reg::ReadString(reg::RootKey::kLocalMachine, kProductKey, kProgramFolderValue);
    if (value && !value->empty()) {
        const std::string folder = platform::ToNativePath(*value);
        if (DirectoryExists(folder)) return platform::WithTrailingSlash(folder);
    }
    return platform::ProgramDirectory();
}

std::string TraceBackupPath(std::string_view path, std::string_view suffix) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    const bool dot_in_file_name =
        dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
    std::string backup(dot_in_file_name ? path.substr(0, dot) : path);
    backup += suffix;
    return backup;
}

std::uint64_t RotateTraceFile(const std::string& path, std::uint64_t maximum_size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= maximum_size) return size;

    const std::string first = TraceBackupPath(path, ".bk1");
    ::unlink(first.c_str());
    if (::rename(path.c_str(), first.c_str()) == 0) return 0;
    const std::string second = TraceBackupPath(path, ".bk2");
    ::unlink(second.c_str());
    if (::rename(path.c_str(), second.c_str()) == 0) return 0;
    if (::unlink(path.c_str()) == 0) return 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd >= 0) ::close(fd);
    return 0;
}

void ResetHomeDirectoryForTesting() {
    std::lock_guard lock(g_home_mutex);
    g_home = HomeCache{};
}

void ResetTraceLogForTesting() {
    ResetHomeDirectoryForTesting();
    std::lock_guard lock(g_trace_mutex);
    g_trace = TraceSettings{};
    g_mask.store(kInitialMask, std::memory_order_relaxed);
    g_configured.store(false);
}

}  // namespace nfx::common
