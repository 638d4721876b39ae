#pragma once
// Starting programs and watching processes.
//
// A process is held through a pidfd: it names one process for good, so a handle never reaches
// another process that later gets the same id, and it carries no right over the process except to
// wait for it (and, for a child, to collect its exit code).
//
// Children are started with posix_spawn from an argument vector, never through a shell, with no
// descriptor but 0, 1 and 2 inherited, the default signal mask and default signal handlers, and
// the caller's environment. A child must stay unreaped until its handle reaps it: the program must
// not set SIGCHLD to SIG_IGN (or SA_NOCLDWAIT) nor wait for any child with waitpid(-1) or wait().
// A handle closed while its child runs passes the child to a process-wide list whose ended members
// every later SpawnProcess reaps, so children do not linger as zombies.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nfx::common {

// A pidfd of one process, closed with the object. Movable, not copyable. One thread uses one
// handle at a time.
class ProcessHandle {
public:
    ProcessHandle() = default;
    ~ProcessHandle();
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // A handle of the running process pid for waiting only (it yields no exit code, which only
    // the parent can collect). An invalid handle, with errno set, when no such process exists
    // (ESRCH) or the handle cannot be had.
    [[nodiscard]] static ProcessHandle Open(pid_t pid);

    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // The pidfd, for callers that wait on several objects at once with poll; it becomes readable
    // when the process ends. -1 for an invalid handle.
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // Waits until the process has ended or timeout_ms (passed through platform::ScaleTimeout;
    // platform::kInfinite: no limit) has passed. True when it has ended; false on time-out, and at
    // once for an invalid handle.
    [[nodiscard]] bool WaitForExit(std::uint32_t timeout_ms) const;

    // The exit status of an ended child (the child is reaped at the first call); 128 + the signal
    // number when a signal ended it, as the shells report it. nullopt while it runs, for an
    // invalid handle and for a process that is not this program's child.
    [[nodiscard]] std::optional<std::uint32_t> ExitCode();

private:
    ProcessHandle(int fd, pid_t pid, bool is_child) : fd_(fd), pid_(pid), is_child_(is_child) {}
    void Close();

    int fd_ = -1;
    pid_t pid_ = 0;
    bool is_child_ = false;
    std::optional<std::uint32_t> exit_code_;

    friend ProcessHandle SpawnProcess(const std::vector<std::string>& arguments);
};

// Splits a command line into arguments by the rules of the system's command-line parser:
//  - the first argument (the program) ends at a blank or tab outside double quotes; its quotes
//    are removed and its backslashes are kept as they stand;
//  - later arguments are separated by blanks and tabs outside double quotes; 2n backslashes
//    before a double quote give n backslashes and the quote opens or closes a quoted part; 2n + 1
//    backslashes before a double quote give n backslashes and a literal double quote; backslashes
//    not before a double quote stand for themselves; inside a quoted part "" gives one literal
//    double quote; an unclosed quoted part runs to the end of the line.
// An empty or blank line gives no arguments.
[[nodiscard]] std::vector<std::string> SplitCommandLine(std::string_view command_line);

// Starts arguments[0] (searched in PATH when it holds no "/") with the whole vector as its
// arguments. An invalid handle, with errno set, when arguments is empty or the program cannot be
// started (a missing program is reported here, not by the child).
[[nodiscard]] ProcessHandle SpawnProcess(const std::vector<std::string>& arguments);

// Starts a program from a command line as the system's programs write them:
//  1. an empty command line gives nullopt; leading blanks and tabs are removed;
//  2. a command line that begins with a double quote is used as it stands;
//  3. otherwise the program part ends at the first ".exe " and the arguments follow that blank;
//     without ".exe " the whole line is the program (so a program path may hold blanks, and a
//     program without ".exe" takes arguments only when its path is quoted). The program part is
//     put in double quotes;
//  4. the line is split by SplitCommandLine and started by SpawnProcess.
// The handle (invalid, with errno set, when the program cannot be started) is the caller's.
[[nodiscard]] std::optional<ProcessHandle> StartProgram(std::string_view command_line);

// True when the process pid has ended (including an ended child not yet reaped) or no process has
// that id; false while it runs. No right over the process is needed, so a process of another user
// counts as running while it runs.
[[nodiscard]] bool HasProcessEnded(std::uint32_t pid);

struct RunningProcess {
    pid_t pid = 0;
    std::string name;  // the program's file name as the kernel keeps it: at most 15 characters
};

// The processes that run now, in no particular order; a process that has ended and waits to be
// reaped is not listed. Empty when the process list cannot be read.
[[nodiscard]] std::vector<RunningProcess> ListRunningProcesses();

// The value of the variable name in the environment process pid was started with (later changes
// the process made to its own environment are not seen); an absent variable reads as empty.
// nullopt when that environment cannot be read: a process of another user, or no such process.
[[nodiscard]] std::optional<std::string> ReadProcessEnvironmentVariable(pid_t pid,
                                                                        std::string_view name);

}  // namespace nfx::common
