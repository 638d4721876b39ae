#pragma once
// Test support: a program started in a child process (fork and exec), with its standard input and
// output on pipes, a pidfd for waiting with deadlines, and SIGKILL for the tests of killed holders.
// The child is killed and reaped when the object goes away.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nfx::kobj::testing {

class ChildProcess {
public:
    // Starts program with args (argv[0] is the program). extra_env entries ("NAME=value") are
    // added to the inherited environment. Throws std::runtime_error when it cannot start.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The next line of the child's output (without its line end), or nullopt when none comes
    // within timeout_ms or the output ends.
    [[nodiscard]] std::optional<std::string> ReadLine(int timeout_ms);
    // The exit code once the child has ended within timeout_ms (128 + signal when killed), or
    // nullopt while it still runs.
    [[nodiscard]] std::optional<int> Wait(int timeout_ms);
    void Kill();
    // Ends the child's standard input.
    void CloseInput();
    // True while the child sleeps in a futex wait (futex or futex_waitv), as /proc tells.
    [[nodiscard]] bool IsBlockedInFutex() const;

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    std::string buffered_;
    std::optional<int> exit_code_;
};

// Polls predicate every millisecond until it holds or timeout_ms pass; the result of the last try.
template <typename Predicate>
bool WaitUntil(Predicate predicate, int timeout_ms);

}  // namespace nfx::kobj::testing

#include <chrono>
#include <thread>

template <typename Predicate>
bool nfx::kobj::testing::WaitUntil(Predicate predicate, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
