#include "platform/net/socket_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace nfx::net {
namespace {

// The descriptor of `pid` whose link reads link_text, or -1.
int HoldsSocket(pid_t pid, const std::string& link_text) {
    char folder[64];
    std::snprintf(folder, sizeof folder, "/proc/%d/fd", static_cast<int>(pid));
    DIR* fds = ::opendir(folder);
    if (fds == nullptr) return -1;
    int found = -1;
    char target[64];
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
        if (n > 0 && static_cast<std::size_t>(n) == link_text.size() &&
            std::memcmp(target, link_text.data(), link_text.size()) == 0) {
            found = std::atoi(entry->d_name);
            break;
        }
    }
    ::closedir(fds);
    return found;
}

}  // namespace

std::optional<pid_t> FindSocketOwner(std::uint32_t inode, std::span<const pid_t> first,
                                     int* descriptor) {
    const std::string link_text = "socket:[" + std::to_string(inode) + "]";
    const auto holds = [&](pid_t pid) {
        const int fd = HoldsSocket(pid, link_text);
        if (fd >= 0 && descriptor != nullptr) *descriptor = fd;
        return fd >= 0;
    };
    for (const pid_t pid : first) {
        if (holds(pid)) return pid;
    }
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return std::nullopt;
    std::vector<pid_t> pids;
    while (const dirent* entry = ::readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        if (std::find(first.begin(), first.end(), static_cast<pid_t>(pid)) != first.end()) {
            continue;
        }
        pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(processes);
    // Newest first (pids grow until they wrap): a socket that just sent its first SYN most often
    // belongs to a process started a moment ago, such as a child of a recent owner.
    std::sort(pids.begin(), pids.end(), std::greater<>());
    for (const pid_t pid : pids) {
        if (holds(pid)) return pid;
    }
    return std::nullopt;
}

namespace {

// The socket inode a descriptor's link names, from readlink's answer of n bytes in target (one
// byte more than that is writable).
std::optional<std::uint32_t> LinkSocketInode(char* target, ssize_t n) {
    if (n <= 0) return std::nullopt;
    target[n] = '\0';
    unsigned long inode = 0;
    char end = 0;
    if (std::sscanf(target, "socket:[%lu%c", &inode, &end) != 2 || end != ']' ||
        inode > 0xFFFFFFFFul) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(inode);
}

// The real user in a status text of n bytes (text holds one byte more).
std::optional<std::uint32_t> StatusRealUser(char* text, ssize_t n) {
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    static constexpr char kField[] = "\nUid:";
    const char* field = std::strstr(text, kField);
    if (field == nullptr) return std::nullopt;
    const char* value = field + sizeof kField - 1;
    while (*value == ' ' || *value == '\t') ++value;
    if (*value < '0' || *value > '9') return std::nullopt;
    char* end = nullptr;
    const unsigned long user = std::strtoul(value, &end, 10);
    if (user > 0xFFFFFFFEul || (*end != '\t' && *end != ' ' && *end != '\n')) return std::nullopt;
    return static_cast<std::uint32_t>(user);
}

}  // namespace

std::optional<std::uint32_t> DescriptorSocketInode(pid_t pid, int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(pid), fd);
    char target[64];
    return LinkSocketInode(target, ::readlink(path, target, sizeof target - 1));
}

bool InOwnNetworkNamespace(pid_t pid) {
    // The calling thread's namespace (where its sock_diag requests look), taken at its first call.
    struct Own {
        bool known = false;
        dev_t device = 0;
        ino_t inode = 0;
    };
    thread_local Own own;
    if (!own.known) {
        struct stat found {};
        if (::stat("/proc/thread-self/ns/net", &found) != 0) return false;
        own = Own{true, found.st_dev, found.st_ino};
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(pid));
    struct stat theirs {};
    return ::stat(path, &theirs) == 0 && theirs.st_ino == own.inode && theirs.st_dev == own.device;
}

std::optional<std::uint32_t> ProcessRealUser(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // One read: the kernel makes the whole text at the first, and "Uid:" is among its first
    // lines (the name before it is escaped, so it holds no line of its own).
    char text[2048];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return StatusRealUser(text, n);
}

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return std::nullopt;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    // The name (field 2) is in parentheses and may hold anything: count from the last ')'.
    const char* close = static_cast<const char*>(::memrchr(text, ')', n));
    if (close == nullptr) return std::nullopt;
    const char* field = close + 1;
    for (int i = 3; i < 22 && field != nullptr; ++i) {
        field = std::strchr(field + 1, ' ');
    }
    if (field == nullptr) return std::nullopt;
    return std::strtoull(field + 1, nullptr, 10);
}

std::unique_ptr<KeptProcess> KeptProcess::Open(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    std::unique_ptr<KeptProcess> kept(new KeptProcess);
    kept->pid_ = pid;
    kept->folder_ = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (kept->folder_ < 0) return nullptr;
    kept->name_ = ::openat(kept->folder_, "comm", O_RDONLY | O_CLOEXEC);
    kept->status_ = ::openat(kept->folder_, "status", O_RDONLY | O_CLOEXEC);
    if (kept->name_ < 0 || kept->status_ < 0) return nullptr;
    return kept;
}

KeptProcess::~KeptProcess() {
    for (const int fd : {folder_, name_, status_}) {
        if (fd >= 0) ::close(fd);
    }
}

std::optional<std::uint32_t> KeptProcess::DescriptorSocketInode(int fd) const {
    char path[32];
    std::snprintf(path, sizeof path, "fd/%d", fd);
    char target[64];
    return LinkSocketInode(target, ::readlinkat(folder_, path, target, sizeof target - 1));
}

std::string KeptProcess::Image() const {
    char name[32];
    const ssize_t n = ::pread(name_, name, sizeof name - 1, 0);
    if (n <= 0) return {};
    name[n] = '\0';
    name[std::strcspn(name, "\n")] = '\0';
    return name;
}

std::optional<std::uint32_t> KeptProcess::RealUser() const {
    // One read from the start: the kernel makes the whole text for it (see ProcessRealUser).
    char text[2048];
    return StatusRealUser(text, ::pread(status_, text, sizeof text - 1, 0));
}

}  // namespace nfx::net
