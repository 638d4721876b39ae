#pragma once
// Events known to the process by a handle value alone, as a module loaded into the process (the
// layered provider) hands them to its host: the handle is the descriptor number of an eventfd of
// this process, valid in every module of it. Whoever receives such a handle sets it and closes
// it; the module waits on descriptors of its own for the same events (dup), so the receiver's
// close never pulls a descriptor from under a waiter.
//
// Only descriptors that are eventfds are touched: a stale or wrong value (0, a closed number, a
// socket, a file) is refused with 6 and left alone. Any thread may call.

#include <cstdint>

#include "platform/base/status.h"

namespace nfx::kobj {

// A new event handle (non-blocking, close-on-exec, never 0); 0 when none can be made.
[[nodiscard]] std::uint32_t CreateHandleEvent();
// Signals the event: 0, or 6 when handle is not an event handle of this process.
[[nodiscard]] platform::Status SetHandleEvent(std::uint32_t handle);
// Closes the handle: 0, or 6 when handle is not an event handle of this process.
[[nodiscard]] platform::Status CloseHandleEvent(std::uint32_t handle);

}  // namespace nfx::kobj
