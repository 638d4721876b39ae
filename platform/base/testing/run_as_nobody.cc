/*
 * Forks a child that gives up root before it runs the check, and carries the check's result back
 * as the child's exit status, so results must lie in 0 to 255.
 */
#include "platform/base/testing/run_as_nobody.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/base/admin_group.h"

namespace nfx::platform {

int RunAsNobody(bool administrator, const std::function<int()>& body) {
    const gid_t admins = AdministratorsGroup();  // resolved before the switch
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The groups are set first, since after setuid the child no longer has the right to change
        // them.
        const bool switched =
            (administrator ? ::setgroups(1, &admins) : ::setgroups(0, nullptr)) == 0 &&
            ::setgid(kNobodyId) == 0 && ::setuid(kNobodyId) == 0;
        int code = 90;
        if (switched) {
            try {
                code = body();
            } catch (...) {
                code = 91;
            }
        }
        // Flushed by hand because _exit skips stdio's own flush, along with the exit handlers and
        // static destructors inherited from the parent.
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace nfx::platform
