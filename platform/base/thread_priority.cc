/*
 * Maps priority levels to nice values, where lower means more favoured, and applies them to the
 * calling thread by its kernel thread id.
 */
#include "platform/base/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace nfx::platform {

namespace {

id_t ThreadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }

}  // namespace

int NiceValueOfPriority(int priority) {
    if (priority >= kThreadPriorityTimeCritical) return -20;
    if (priority >= kThreadPriorityHighest) return -10;
    if (priority >= kThreadPriorityAboveNormal) return -5;
    if (priority >= kThreadPriorityNormal) return 0;
    // Level -2 gives 10; level -4 would give 20 and is held at 19, the highest nice value.
    const int nice = -5 * priority;
    return nice > 19 ? 19 : nice;
}

int CurrentThreadNiceValue() {
    // -1 is also a valid nice value, so errno is cleared first and tells an error apart; an error
    // reads as nice 0.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, ThreadId());
    return (nice == -1 && errno != 0) ? 0 : nice;
}

void ResetThreadPriorityToProcess() {
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (base == -1 && errno != 0) return;
    if (CurrentThreadNiceValue() != base) (void)::setpriority(PRIO_PROCESS, ThreadId(), base);
}

ScopedThreadPriority::ScopedThreadPriority(int priority) {
    errno = 0;
    old_nice_ = ::getpriority(PRIO_PROCESS, ThreadId());
    if (old_nice_ == -1 && errno != 0) return;
    const int wanted = NiceValueOfPriority(priority);
    // A thread at -10 asked for level 1 (nice -5) stays at -10, and raised_ stays false, so the
    // destructor changes nothing.
    if (old_nice_ <= wanted) return;  // already at least as high
    raised_ = ::setpriority(PRIO_PROCESS, ThreadId(), wanted) == 0;
}

ScopedThreadPriority::~ScopedThreadPriority() {
    if (raised_) (void)::setpriority(PRIO_PROCESS, ThreadId(), old_nice_);
}

}  // namespace nfx::platform
