/*
 * Starts programs by three routes, holds processes through pidfds, and reads process and user
 * facts from /proc and the user database. SpawnProcess and SpawnProcessAs both end in HoldChild,
 * which opens the pidfd and hands it to Attach; SpawnDetached gives back a bare pid, because its
 * program is not the caller's child. A child whose handle closes while it runs moves to a
 * mutex-guarded list, and the next SpawnProcess or SpawnProcessAs sweeps that list before it
 * starts anything. Failures come back as a status, often with errno as the cause, so clean-up
 * steps save and restore errno.
 */
#include "platform/proc/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
// glibc 2.36 declares these without C linkage for C++.
#include <sys/pidfd.h>
}

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <utility>

namespace nfx::proc {

namespace {

// Children whose handles were closed while they ran; guards g_unreaped_children.
std::mutex g_unreaped_mutex;
// The list owns its descriptors: ProcessHandle::Close gives one up through KeepForReaping, and
// ReapEndedChildren closes it when it drops the entry.
std::vector<int> g_unreaped_children;  // their pidfds

// Reaps the child behind pidfd when it has ended. True when it was reaped.
bool TryReap(int pidfd, siginfo_t* info) {
    siginfo_t local{};
    siginfo_t* out = info != nullptr ? info : &local;
    // With WNOHANG, waitid returns 0 both for a reaped child and for one that still runs. Zeroing
    // si_pid first lets the return below tell them apart.
    out->si_pid = 0;
    for (;;) {
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), out,
                     WEXITED | WNOHANG) == 0) {
            return out->si_pid != 0;
        }
        // An interrupted call is repeated. ECHILD counts as reaped, but si_pid is then 0 and no
        // status was obtained, which ExitCode checks for.
        if (errno != EINTR) return errno == ECHILD;  // reaped elsewhere: nothing left to wait for
    }
}

// The mutex is held for the whole sweep; that stays short because TryReap does not wait for a
// child that still runs.
void ReapEndedChildren() {
    std::lock_guard lock(g_unreaped_mutex);
    std::erase_if(g_unreaped_children, [](int pidfd) {
        if (!TryReap(pidfd, nullptr)) return false;
        ::close(pidfd);
        return true;
    });
}

void KeepForReaping(int pidfd) {
    std::lock_guard lock(g_unreaped_mutex);
    g_unreaped_children.push_back(pidfd);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Spawn attributes: default signal mask and default handling of every signal in the child.
class SpawnAttributes {
public:
    SpawnAttributes() {
        ok_ = ::posix_spawnattr_init(&attr_) == 0;
        if (!ok_) return;
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // A blocked mask and ignored signals survive exec, so without these settings the program
        // would inherit whatever the spawning thread had blocked and the process had ignored.
        ok_ =
            ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
            ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
            ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

// File actions: close every descriptor above standard error in the child.
class SpawnFileActions {
public:
    SpawnFileActions() {
        ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        // The closing happens in the child, so it also covers descriptors that were opened without
        // the close-on-exec flag.
        if (ok_) ok_ = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
    }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Appends the argument that starts at pos (not a blank) and returns the position behind it.
std::size_t ParseArgument(std::string_view line, std::size_t pos, std::string& out) {
    bool quoted = false;
    while (pos < line.size()) {
        const char c = line[pos];
        if (!quoted && IsBlank(c)) break;
        if (c == '\\') {
            std::size_t end = pos;
            while (end < line.size() && line[end] == '\\') ++end;
            // A run of backslashes is taken as a whole, since its meaning depends on what follows.
            // Three before a quote give one backslash and a literal quote, and end steps over the
            // quote. Two before a quote give one backslash and leave pos on the quote, which the
            // next turn handles as opening or closing.
            const std::size_t count = end - pos;
            if (end < line.size() && line[end] == '"') {
                out.append(count / 2, '\\');
                if (count % 2 == 1) {
                    out.push_back('"');
                    ++end;
                }
            } else {
                out.append(count, '\\');
            }
            pos = end;
        } else if (c == '"') {
            // Inside a quoted part a doubled quote is literal and the part stays open: "a""b"
            // gives a"b. Outside one, "" opens and closes at once and adds nothing, which is how
            // an empty argument is written.
            if (quoted && pos + 1 < line.size() && line[pos + 1] == '"') {
                out.push_back('"');
                pos += 2;
            } else {
                quoted = !quoted;
                ++pos;
            }
        } else {
            out.push_back(c);
            ++pos;
        }
    }
    return pos;
}

}  // namespace

ProcessHandle::~ProcessHandle() { Close(); }

// The base constructor takes only the Waitable part of other, so the fields read after it still
// hold their values. Each is then reset, which leaves the pidfd with a single owner.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : kobj::Waitable(std::move(other)),
      fd_(std::exchange(other.fd_, -1)),
      pid_(std::exchange(other.pid_, 0)),
      is_child_(std::exchange(other.is_child_, false)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    // Without this test, assigning a handle to itself would close it and then move from the
    // emptied object.
    if (this != &other) {
        Close();
        kobj::Waitable::operator=(std::move(other));
        fd_ = std::exchange(other.fd_, -1);
        pid_ = std::exchange(other.pid_, 0);
        is_child_ = std::exchange(other.is_child_, false);
        exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    }
    return *this;
}

void ProcessHandle::Close() {
    kobj::Waitable::Close();
    if (fd_ < 0) return;
    // Only a child that still runs goes to the list, which then owns the pidfd. For a process that
    // is not a child, a child whose code was collected, or one reaped right here, the descriptor
    // is just closed.
    if (is_child_ && !exit_code_ && !TryReap(fd_, nullptr)) {
        KeepForReaping(fd_);
    } else {
        ::close(fd_);
    }
    // Back to the empty state, so that a second Close, or destruction after an explicit one, stops
    // at the fd_ test.
    fd_ = -1;
    pid_ = 0;
    is_child_ = false;
    exit_code_.reset();
}

platform::Status ProcessHandle::Attach(int fd, pid_t pid, bool is_child, ProcessHandle& out) {
    // The waitable part gets a descriptor of its own, because fd_ has a separate life: it may go
    // to the reaping list after the waitable has closed.
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        // The status is taken before close, which may change errno.
        const platform::Status status = platform::LastErrorStatus();
        ::close(fd);
        return status;
    }
    // The handle is built in a local object, so out stays as it was on each failure path.
    ProcessHandle handle;
    try {
        AttachReadiness(duplicate, handle);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return platform::kErrorNotEnoughMemory;
    }
    // fd_ is set only after the call that may throw. On bad_alloc the local handle therefore does
    // not own fd, and the explicit close is the only one.
    handle.fd_ = fd;
    handle.pid_ = pid;
    handle.is_child_ = is_child;
    out = std::move(handle);
    return platform::kSuccess;
}

platform::Status ProcessHandle::Open(pid_t pid, ProcessHandle& out) {
    if (pid <= 0) {
        errno = ESRCH;
        return platform::kErrorInvalidParameter;
    }
    const int fd = ::pidfd_open(pid, 0);
    if (fd < 0) {
        // ESRCH: no such process; EINVAL: an id that names no process (a thread of one).
        if (errno == ESRCH || errno == EINVAL) return platform::kErrorInvalidParameter;
        if (errno == ENOSYS) return platform::kErrorNotSupported;
        return platform::LastErrorStatus();
    }
    return Attach(fd, pid, false, out);
}

std::optional<std::uint32_t> ProcessHandle::ExitCode() {
    // A child can be reaped once only, so a code already collected is returned from the field. In
    // the other two cases the field is still empty and is returned as nullopt.
    if (exit_code_ || fd_ < 0 || !is_child_) return exit_code_;
    siginfo_t info{};
    if (!TryReap(fd_, &info) || info.si_pid == 0) return std::nullopt;
    const int status = info.si_status;
    // si_status holds the exit status after CLD_EXITED and the signal number otherwise: exit(3)
    // gives 3, and a child ended by SIGKILL (9) gives 128 + 9 = 137.
    exit_code_ = info.si_code == CLD_EXITED ? static_cast<std::uint32_t>(status)
                                            : 128u + static_cast<std::uint32_t>(status);
    return exit_code_;
}

std::vector<std::string> SplitCommandLine(std::string_view command_line) {
    std::vector<std::string> arguments;
    std::size_t pos = 0;
    while (pos < command_line.size() && IsBlank(command_line[pos])) ++pos;
    if (pos == command_line.size()) return arguments;

    // The program: quotes group, backslashes are path characters.
    std::string program;
    // Unlike in ParseArgument, a backslash does not escape a quote here: "C:\a b\"run gives C:\a
    // b\run, so a quoted folder may end in a backslash.
    bool quoted = false;
    for (; pos < command_line.size(); ++pos) {
        const char c = command_line[pos];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && IsBlank(c)) {
            break;
        } else {
            program.push_back(c);
        }
    }
    // Added even when empty: a line that holds just "" gives one empty argument, which the spawn
    // functions refuse as a missing program.
    arguments.push_back(std::move(program));

    for (;;) {
        while (pos < command_line.size() && IsBlank(command_line[pos])) ++pos;
        if (pos == command_line.size()) break;
        std::string argument;
        pos = ParseArgument(command_line, pos, argument);
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

platform::Status SpawnProcess(const std::vector<std::string>& arguments, ProcessHandle& out) {
    ReapEndedChildren();
    if (arguments.empty() || arguments[0].empty()) {
        errno = ENOENT;
        return platform::kErrorFileNotFound;
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    // The cast only fits the signature of posix_spawnp. The pointers borrow from arguments, whose
    // strings must stay in place until the call returns.
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const SpawnAttributes attributes;
    const SpawnFileActions actions;
    if (!attributes.ok() || !actions.ok()) {
        errno = ENOMEM;
        return platform::kErrorNotEnoughMemory;
    }
    pid_t pid = 0;
    const int error =
        ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
    if (error != 0) {
        // posix_spawnp returns its error and need not set errno, so errno is filled in here for
        // callers that look at it.
        errno = error;
        return platform::StatusFromErrno(error);
    }
    return ProcessHandle::HoldChild(pid, out);
}

platform::Status ProcessHandle::HoldChild(pid_t pid, ProcessHandle& out) {
    // The child cannot be reaped by anyone else (see the header), so its id cannot pass to another
    // process before the pidfd holds it.
    const int fd = ::pidfd_open(pid, 0);
    // Saved at once, since kill and waitpid below may overwrite errno.
    const int open_error = errno;
    platform::Status status =
        fd < 0 ? platform::StatusFromErrno(open_error) : Attach(fd, pid, true, out);
    if (status != platform::kSuccess) {
        // A child that cannot be held is not left running behind an invalid handle.
        const int saved = fd < 0 ? open_error : errno;
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught or ignored, so this wait has an end; repeating it after a
        // signal makes sure that no zombie stays behind.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = saved;
    }
    return status;
}

std::optional<UserIdentity> LookUpUser(std::string_view name) {
    // The view need not end in a zero byte, which getpwnam_r requires, hence the copy.
    const std::string user_name(name);
    passwd record{};
    passwd* found = nullptr;
    // The strings of record point into this buffer, so they are copied into user before the
    // function returns.
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user_name.c_str(), &record, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    UserIdentity user;
    user.uid = record.pw_uid;
    user.gid = record.pw_gid;
    user.name = record.pw_name;
    user.home = record.pw_dir != nullptr ? record.pw_dir : "";
    int count = 32;
    // getgrouplist fails when the array is too small and reports the needed size in n. With 40
    // groups the first try at 32 fails, n becomes 40 and the second try fits; doubling covers an n
    // that did not grow. The number of tries is bounded because the database may change between
    // them.
    for (int attempt = 0; attempt < 4; ++attempt) {
        user.groups.assign(static_cast<std::size_t>(count), 0);
        int n = count;
        if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &n) >= 0) {
            user.groups.resize(static_cast<std::size_t>(n));
            return user;
        }
        count = n > count ? n : count * 2;
    }
    // When no try fits, the user is still returned, with the primary group alone.
    user.groups = {user.gid};
    return user;
}

namespace {

// The caller's environment with the user's HOME, USER and LOGNAME.
std::vector<std::string> UserEnvironment(const UserIdentity& user) {
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The inherited entries are dropped so that each of these names appears once; with two
        // entries, the program might read the caller's value.
        if (text.starts_with("HOME=") || text.starts_with("USER=") ||
            text.starts_with("LOGNAME=")) {
            continue;
        }
        variables.emplace_back(text);
    }
    variables.push_back("HOME=" + (user.home.empty() ? std::string("/") : user.home));
    variables.push_back("USER=" + user.name);
    variables.push_back("LOGNAME=" + user.name);
    return variables;
}

// In the forked child: only system calls from here to execve (the parent may have had threads).
[[noreturn]] void RunAsUser(char* const* argv, char* const* envp, const UserIdentity& user,
                            const gid_t* groups, std::size_t group_count, const char* home,
                            bool switch_identity, int report_fd) {
    // Another thread may have held a lock, such as malloc's, at the fork, and it would never be
    // released here. That is why the arguments arrive as ready-made pointers and the ids are
    // changed by raw system calls: the glibc wrappers try to coordinate the change with the
    // process's other threads.
    int error = 0;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        // Descriptors made by dup2 carry no close-on-exec flag, so the three streams stay open in
        // the program.
        for (int fd = 0; fd < 3; ++fd) (void)::dup2(null_fd, fd);
    }
    // Everything above the streams is closed around report_fd, which is needed until execve. With
    // report_fd 7 the ranges are 3 to 6 and 8 upwards; with 3 the lower range would be empty,
    // hence the test.
    if (report_fd > 3)
        (void)::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u);
    (void)::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u);
    // Groups first, then the group id, then the user id: after that nothing can be taken back.
    if (switch_identity && (::syscall(SYS_setgroups, group_count, groups) != 0 ||
                            ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
                            ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0)) {
        error = EPERM;
    } else {
        // The folder is entered after the switch, so access to it is decided by the user's rights
        // and not the caller's.
        if (home[0] == '\0' || ::chdir(home) != 0) (void)::chdir("/");
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        // The call fails for SIGKILL and SIGSTOP, which cannot be changed, so results are ignored.
        // Handlers are reset before the mask is cleared, or a signal let through then could run
        // one of the parent's handlers in the child.
        for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv, envp);
        error = errno;
    }
    // Reached only on failure. A successful execve closes report_fd through its close-on-exec
    // flag, and the parent reads end of file instead of an error number.
    [[maybe_unused]] const ssize_t written = ::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

platform::Status SpawnProcessAs(const std::vector<std::string>& arguments, const UserIdentity& user,
                                ProcessHandle& out) {
    ReapEndedChildren();
    if (arguments.empty() || arguments[0].empty()) {
        errno = ENOENT;
        return platform::kErrorFileNotFound;
    }
    // The child changes to the user's home before execve, so a relative path would be looked up
    // there and not in the caller's folder.
    if (arguments[0].front() != '/') {
        errno = EINVAL;
        return platform::kErrorInvalidParameter;
    }
    // Everything the child needs is built before the fork.
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> variables = UserEnvironment(user);
    // envp and argv point into variables and arguments; both must stay unchanged until the fork
    // gives the child its copy.
    std::vector<char*> envp;
    for (const std::string& v : variables) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    const std::vector<gid_t> groups =
        user.groups.empty() ? std::vector<gid_t>{user.gid} : user.groups;
    // A program of the caller's own user needs no switch (and an unprivileged caller could not
    // set its groups).
    const bool switch_identity = ::geteuid() == 0 || user.uid != ::geteuid();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return platform::LastErrorStatus();
    const pid_t pid = ::fork();
    if (pid == 0) {
        RunAsUser(argv.data(), envp.data(), user, groups.data(), groups.size(), user.home.c_str(),
                  switch_identity, report[1]);
    }
    ::close(report[1]);
    if (pid < 0) {
        const int saved = errno;
        ::close(report[0]);
        errno = saved;
        return platform::StatusFromErrno(saved);
    }
    int child_error = 0;
    ssize_t n = 0;
    // Blocks until the child has started the program or reported an error. The parent's own write
    // end has to be closed first, or end of file would never arrive.
    do {
        n = ::read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // Any bytes are the child's errno value; 0 bytes mean that execve succeeded.
    if (n > 0) {
        // The program did not start: the child has ended, or is about to.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = child_error;
        return child_error == EPERM ? platform::kErrorAccessDenied
                                    : platform::StatusFromErrno(child_error);
    }
    return ProcessHandle::HoldChild(pid, out);
}

platform::Status SpawnDetached(const std::vector<std::string>& arguments, pid_t& pid_out) {
    if (arguments.empty() || arguments[0].empty()) return platform::kErrorFileNotFound;
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // File actions run in the order they are added: descriptor 1 must be on /dev/null before it is
    // copied to 2, and closing starts at 3 so that the streams stay.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    ::posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr,
                               POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int pipe_fds[2];
    platform::Status status = platform::kSuccess;
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        status = platform::LastErrorStatus();
    } else {
        // The middle process spawns the program and exits at once. The program thereby loses its
        // parent and is adopted elsewhere, so the caller has to reap only the middle process.
        const pid_t middle = ::fork();
        if (middle == 0) {
            pid_t child = 0;
            const int rc = ::posix_spawn(&child, argv[0], &actions, &attr, argv.data(), environ);
            // The result code and the pid travel together as one message of 8 bytes, which the
            // parent accepts only at full length.
            const std::int32_t message[2] = {rc, static_cast<std::int32_t>(child)};
            [[maybe_unused]] const ssize_t w = ::write(pipe_fds[1], message, sizeof message);
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        if (middle < 0) {
            status = platform::LastErrorStatus();
        } else {
            std::int32_t message[2] = {EIO, 0};
            ssize_t n = 0;
            do {
                n = ::read(pipe_fds[0], message, sizeof message);
            } while (n < 0 && errno == EINTR);
            int ignored = 0;
            while (::waitpid(middle, &ignored, 0) < 0 && errno == EINTR) {
            }
            // A short or empty read means that the middle process ended without reporting, so
            // nothing is known about the program.
            if (n != static_cast<ssize_t>(sizeof message)) {
                status = platform::kErrorGenFailure;
            } else if (message[0] != 0) {
                status = platform::StatusFromErrno(message[0]);
            } else {
                pid_out = static_cast<pid_t>(message[1]);
            }
        }
        ::close(pipe_fds[0]);
    }
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    return status;
}

bool IsProcessRunning(pid_t pid) {
    if (pid <= 0) return false;
    const int fd = ::pidfd_open(pid, 0);
    if (fd < 0) {
        // No such process, or an id that names no process (a thread of one); any other failure
        // (no descriptors left) tells nothing, and the process counts as running.
        return errno != ESRCH && errno != EINVAL;
    }
    // A pidfd becomes readable when its process ends, even before it is reaped. With a zero
    // timeout poll only looks: 1 means ended, while 0 or an error leaves the process counted as
    // running.
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, 0) > 0;
    ::close(fd);
    return !ended;
}

std::vector<RunningProcess> ListRunningProcesses() {
    std::vector<RunningProcess> processes;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return processes;
    while (const dirent* entry = ::readdir(proc)) {
        // Folders of processes are named by their number; other entries such as self or meminfo
        // are skipped.
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        // "pid (name) state ...": the name may hold blanks and parentheses, the state follows the
        // last ")". Z and X mark a process that has ended.
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        // A process may go away between the directory read and this one; it is then left out.
        if (!std::getline(stat, line)) continue;
        const std::size_t open = line.find('(');
        const std::size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open ||
            close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X') {
            continue;
        }
        processes.push_back({static_cast<pid_t>(std::atoi(entry->d_name)),
                             line.substr(open + 1, close - open - 1)});
    }
    ::closedir(proc);
    return processes;
}

std::optional<std::string> ReadProcessEnvironmentVariable(pid_t pid, std::string_view name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return std::nullopt;
    // The "=" belongs to the comparison, so that asking for PATH does not match an entry such as
    // PATH_EXTRA=x.
    const std::string prefix = std::string(name) + "=";
    // Entries end in a zero byte, so a value that contains line breaks is read whole.
    for (std::string entry; std::getline(in, entry, '\0');) {
        if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
    }
    // The loop also stops when reading fails midway. Only a stop at end of file shows that the
    // variable is absent, which gives the empty string.
    if (!in.eof()) return std::nullopt;
    return std::string();
}

}  // namespace nfx::proc
