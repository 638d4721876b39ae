#include "platform/net/socket_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace nfx::net {
namespace {

// One slice of a process's descriptors read: the one whose link reads the socket's text, or the
// number of the descriptor to go on from (-1: none left, or the process cannot be read).
struct Slice {
    int found = -1;
    long next = -1;
};

// Reads up to `budget` descriptors of the process whose descriptor folder is open at `fds`
// (closed here), from the number `from` on.
Slice ReadSliceAt(int fds, const std::string& link_text, long from, std::size_t budget) {
    if (fds < 0) return {};
    Slice slice;
    // The folder's offset is the number of the next descriptor it lists, plus 2 ("." and "..").
    if (from > 0 && ::lseek(fds, from + 2, SEEK_SET) != from + 2) {
        ::close(fds);
        return slice;
    }
    alignas(dirent64) char entries[4096];
    char target[64];
    std::size_t read = 0;
    for (;;) {
        const ssize_t n = ::getdents64(fds, entries, sizeof entries);
        if (n <= 0) break;
        // Each entry: its fixed fields, then its name, within the d_reclen bytes the kernel gives.
        for (ssize_t at = 0; at + static_cast<ssize_t>(offsetof(dirent64, d_name)) < n;) {
            dirent64 entry;
            std::memcpy(&entry, entries + at, offsetof(dirent64, d_name));
            if (entry.d_reclen == 0 || entry.d_reclen > n - at) break;
            const char* name = entries + at + offsetof(dirent64, d_name);
            at += entry.d_reclen;
            if (name[0] < '0' || name[0] > '9') continue;
            if (read == budget) {
                slice.next = std::atol(name);
                ::close(fds);
                return slice;
            }
            ++read;
            const ssize_t length = ::readlinkat(fds, name, target, sizeof target);
            if (length > 0 && static_cast<std::size_t>(length) == link_text.size() &&
                std::memcmp(target, link_text.data(), link_text.size()) == 0) {
                slice.found = std::atoi(name);
                ::close(fds);
                return slice;
            }
        }
    }
    ::close(fds);
    return slice;
}

// As ReadSliceAt, for the process `pid`.
Slice ReadSlice(pid_t pid, const std::string& link_text, long from, std::size_t budget) {
    char folder[64];
    std::snprintf(folder, sizeof folder, "/proc/%d/fd", static_cast<int>(pid));
    return ReadSliceAt(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC), link_text, from, budget);
}

std::string SocketLinkText(std::uint32_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

struct Candidate {
    pid_t pid;
    long next;  // the descriptor to read from
};

// Reads the candidates' descriptors a slice at a time, in turn, each round's slices four times the
// last round's (the first 64), for at most `rounds` rounds (0: until none is left): the holder,
// else nullopt, the candidates left with where each goes on.
std::optional<pid_t> ReadInTurn(std::vector<Candidate>& candidates, const std::string& link_text,
                                std::size_t rounds, int* descriptor) {
    std::size_t budget = 64;
    for (std::size_t round = 0; !candidates.empty() && (rounds == 0 || round < rounds); ++round) {
        std::size_t kept = 0;
        for (const Candidate& candidate : candidates) {
            const Slice slice = ReadSlice(candidate.pid, link_text, candidate.next, budget);
            if (slice.found >= 0) {
                if (descriptor != nullptr) *descriptor = slice.found;
                return candidate.pid;
            }
            if (slice.next >= 0) candidates[kept++] = {candidate.pid, slice.next};
        }
        candidates.resize(kept);
        budget *= 4;
    }
    return std::nullopt;
}

}  // namespace

std::optional<pid_t> FindSocketOwner(std::uint32_t inode, std::span<const pid_t> first,
                                     int* descriptor) {
    const std::string link_text = SocketLinkText(inode);
    // A process may hold as many descriptors as its limit lets it (a million on many systems):
    // read whole before the holder, it would delay the finding of another user's socket by
    // seconds. So the processes are read a slice at a time, in turn: the processes named first
    // for their first 1,344 descriptors (three rounds), then every process, those on from where
    // they were. The search so reads at most about four times as many descriptors of any process
    // as the holder lists before the socket, beside those first ones.
    std::vector<Candidate> candidates;
    for (const pid_t pid : first) candidates.push_back({pid, 0});
    if (const std::optional<pid_t> found = ReadInTurn(candidates, link_text, 3, descriptor)) {
        return found;
    }
    const std::size_t named = candidates.size();
    DIR* processes = ::opendir("/proc");
    if (processes != nullptr) {
        while (const dirent* entry = ::readdir(processes)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
            if (std::find(first.begin(), first.end(), static_cast<pid_t>(pid)) != first.end()) {
                continue;
            }
            candidates.push_back({static_cast<pid_t>(pid), 0});
        }
        ::closedir(processes);
    }
    // Newest first (pids grow until they wrap): a socket that just sent its first SYN most often
    // belongs to a process started a moment ago, such as a child of a recent owner.
    std::sort(candidates.begin() + static_cast<std::ptrdiff_t>(named), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.pid > b.pid; });
    return ReadInTurn(candidates, link_text, 0, descriptor);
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

// The start time (field 22) in the stat file open at `fd`, which it closes; nullopt when `fd` is
// not open (the process has ended) or the text cannot be read. The kernel counts every thread of
// the process for the file: a process of thousands takes a millisecond or more.
std::optional<std::uint64_t> StatStartTime(int fd) {
    if (fd < 0) return std::nullopt;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    // The name (field 2) is in parentheses and may hold anything: count from the last ')'.
    const char* close = static_cast<const char*>(::memrchr(text, ')', static_cast<std::size_t>(n)));
    if (close == nullptr) return std::nullopt;
    const char* field = close + 1;
    for (int i = 3; i < 22 && field != nullptr; ++i) {
        field = std::strchr(field + 1, ' ');
    }
    if (field == nullptr) return std::nullopt;
    return std::strtoull(field + 1, nullptr, 10);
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
    return StatStartTime(::open(path, O_RDONLY | O_CLOEXEC));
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

std::optional<int> KeptProcess::SocketDescriptor(std::uint32_t inode) const {
    const Slice slice = ReadSliceAt(::openat(folder_, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                    SocketLinkText(inode), 0, SIZE_MAX);
    if (slice.found < 0) return std::nullopt;
    return slice.found;
}

std::string KeptProcess::Image() const {
    char name[32];
    const ssize_t n = ::pread(name_, name, sizeof name - 1, 0);
    if (n <= 0) return {};
    name[n] = '\0';
    name[std::strcspn(name, "\n")] = '\0';
    return name;
}

std::optional<std::uint64_t> KeptProcess::StartTime() const {
    const std::uint64_t kept = start_time_.load(std::memory_order_relaxed);
    if (kept != kUnread) return kept;
    const std::optional<std::uint64_t> read =
        StatStartTime(::openat(folder_, "stat", O_RDONLY | O_CLOEXEC));
    if (read && *read != kUnread) start_time_.store(*read, std::memory_order_relaxed);
    return read;
}

std::optional<std::uint32_t> KeptProcess::RealUser() const {
    // One read from the start: the kernel makes the whole text for it (see ProcessRealUser).
    char text[2048];
    return StatusRealUser(text, ::pread(status_, text, sizeof text - 1, 0));
}

}  // namespace nfx::net
