/*
 * Runs a program behind two pipes and a pidfd, all opened by the constructor and closed by the
 * destructor. Output flows from out_fd_ into buffered_, from which ReadLine cuts one line at a
 * time. Wait reaps the child and stores exit_code_; once that is set, Kill and the destructor
 * leave the process alone.
 */
#include "platform/kobj/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace nfx::kobj::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env) {
    int pipe_fds[2];
    int in_fds[2];
    // Close-on-exec keeps the pipe ends out of the new program except the copies dup2 makes as its
    // standard streams. Without it the child would hold the write end of its own input and never
    // see it end after CloseInput.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0 || ::pipe2(in_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Everything that allocates is prepared before fork, since a child of a multithreaded process
    // may call only async-signal-safe functions until exec. The pointer vectors point into these
    // strings, so the strings must not change once the pointers are taken.
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
    env_storage.insert(env_storage.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(in_fds[0], STDIN_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ::close(in_fds[0]);
    out_fd_ = pipe_fds[0];
    in_fd_ = in_fds[1];
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) throw std::runtime_error("pidfd_open failed");
}

ChildProcess::~ChildProcess() {
    if (!exit_code_) {
        Kill();
        (void)Wait(10000);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    if (out_fd_ >= 0) ::close(out_fd_);
    CloseInput();
}

void ChildProcess::CloseInput() {
    // Storing -1 lets a test close the input early and the destructor call this again.
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
}

bool ChildProcess::IsBlockedInFutex() const {
    // The kernel puts the call number first for a blocked process and a word for a running one;
    // the word fails the extraction, giving false.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
    long number = -1;
    return (in >> number) && (number == SYS_futex || number == SYS_futex_waitv);
}

std::optional<std::string> ChildProcess::ReadLine(int timeout_ms) {
    for (;;) {
        const std::size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            // One read may bring several lines: from "a\nb\nc" this returns "a" and keeps "b\nc",
            // so the next call returns "b" without polling.
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        pollfd pfd{out_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, timeout_ms) <= 0) return std::nullopt;
        char chunk[256];
        const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<int> ChildProcess::Wait(int timeout_ms) {
    // A child can be reaped only once, so later calls answer from the stored code.
    if (exit_code_) return exit_code_;
    pollfd pfd{pidfd_, POLLIN, 0};
    // A pidfd turns readable when its process ends, so the deadline is spent here and waitpid then
    // finds the child ready.
    if (::poll(&pfd, 1, timeout_ms) <= 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    // A child ended by SIGKILL (9) gives 128 + 9 = 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
}

void ChildProcess::Kill() {
    if (!exit_code_) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

}  // namespace nfx::kobj::testing
