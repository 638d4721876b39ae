/*
 * Busy-waits on a descriptor by repeating a zero-timeout poll; a failed poll (-1) counts as not
 * ready.
 */
#include "platform/base/brief_spin.h"

#include <poll.h>

namespace nfx::platform {

bool SpinUntilReadable(int fd, std::chrono::microseconds limit, SpinTurn turn) {
    return SpinBriefly(limit, turn, [fd] {
        pollfd readable{fd, POLLIN, 0};
        return ::poll(&readable, 1, 0) > 0;
    });
}

}  // namespace nfx::platform
