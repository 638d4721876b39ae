#pragma once
// Processes: the handle of one process, starting programs, and the list of running processes.
//
// A process is held through a pidfd: it names one process for good, so a handle never reaches
// another process that later gets the same id, and it carries no right over the process except to
// wait for it (and, for a child, to collect its exit code). A handle is a waitable object of
// platform/kobj: it is signalled once the process has ended and takes part in WaitForMultiple
// beside events, mutexes and threads.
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

#include "platform/base/status.h"
#include "platform/kobj/objects.h"

namespace nfx::proc {

struct UserIdentity;

// A pidfd of one process, closed with the object. Movable, not copyable. Waiting (Wait, WaitFor,
// WaitForMultiple) may happen from any thread; ExitCode and Close from one thread at a time.
class ProcessHandle : public kobj::Waitable {
public:
    ProcessHandle() = default;
    ~ProcessHandle() override;
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;

    // A handle of the running process pid for waiting only (it yields no exit code, which only
    // the parent can collect). 0; 87 when no such process exists (pid 0 or below, an id no process
    // has, or the id of a thread that leads no process); 50 when the kernel has no pidfds; another
    // status (4: too many open files) when the handle cannot be had, which tells nothing about the
    // process. out is written only on success.
    [[nodiscard]] static platform::Status Open(pid_t pid, ProcessHandle& out);

    [[nodiscard]] pid_t pid() const { return pid_; }
    // True once the process has ended (also for an invalid handle).
    [[nodiscard]] bool HasEnded() const { return ReadinessSeen(); }

    // The exit status of an ended child (the child is reaped at the first call); 128 + the signal
    // number when a signal ended it, as the shells report it. nullopt while it runs, for an
    // invalid handle and for a process that is not this program's child.
    [[nodiscard]] std::optional<std::uint32_t> ExitCode();

    // Closes the handle (as destruction does); a running child goes to the reaping list.
    void Close();

private:
    int fd_ = -1;  // our own pidfd, for waitid; the waitable object holds a duplicate
    pid_t pid_ = 0;
    bool is_child_ = false;
    std::optional<std::uint32_t> exit_code_;

    friend platform::Status SpawnProcess(const std::vector<std::string>& arguments,
                                         ProcessHandle& out);
    friend platform::Status SpawnProcessAs(const std::vector<std::string>& arguments,
                                           const UserIdentity& user, ProcessHandle& out);
    // Takes fd over (closing it on failure) and makes out its handle.
    static platform::Status Attach(int fd, pid_t pid, bool is_child, ProcessHandle& out);
    // Makes out the handle of the new child pid; a child that cannot be held is killed and reaped.
    static platform::Status HoldChild(pid_t pid, ProcessHandle& out);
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
// arguments. 0 and out written; otherwise the status of the failure (2 for an empty vector or a
// missing program, which is reported here, not by the child), with errno set to its cause and
// out untouched.
[[nodiscard]] platform::Status SpawnProcess(const std::vector<std::string>& arguments,
                                            ProcessHandle& out);

// The identity a program is started with: the user's ids, supplementary groups and home folder.
struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;
};

// The identity of a local user by name (its supplementary groups from the group database);
// nullopt for a name with no user entry.
[[nodiscard]] std::optional<UserIdentity> LookUpUser(std::string_view name);

// Starts arguments[0], which must be an absolute path (never searched in PATH), as user: the
// child takes the user's groups, group and user ids (real, effective and saved) before it runs
// the program, so it holds no privilege of the caller; it starts in the user's home folder (or
// "/"), with HOME, USER and LOGNAME set to the user's and the rest of the caller's environment,
// with the standard streams on /dev/null, no other descriptor, the default signal mask and
// default signal handlers. Switching to another user needs root (CAP_SETUID and CAP_SETGID); an
// unprivileged caller can start programs as itself only.
// 0 and out written; otherwise the status of the failure: 2 for an empty vector or a missing
// program, 87 for a relative path, 5 when the identity cannot be taken or the program not run
// as that user; errno is set to the cause and out untouched.
[[nodiscard]] platform::Status SpawnProcessAs(const std::vector<std::string>& arguments,
                                              const UserIdentity& user, ProcessHandle& out);

// Starts arguments[0] (a path) in a session of its own, reparented away from the caller (an
// intermediate child spawns it and exits), with the standard streams on /dev/null and no other
// descriptor inherited, the default signal mask and default signal handlers. 0 and pid_out
// written; otherwise the status of the failure (2 for a missing program).
[[nodiscard]] platform::Status SpawnDetached(const std::vector<std::string>& arguments,
                                             pid_t& pid_out);

// True while the process pid runs; false when it has ended (including an ended child not yet
// reaped) or no process has that id. No right over the process is needed, so a process of another
// user counts as running while it runs; a process whose state cannot be learnt (no descriptors
// left) counts as running too.
[[nodiscard]] bool IsProcessRunning(pid_t pid);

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

}  // namespace nfx::proc
