#pragma once
// The nfxkobj command: looks at and works named objects of the state root in force, for tests and
// for an administrator on a live system.
//
//   nfxkobj create event NAME [--manual] [--set] [--security default|admin|user]
//   nfxkobj create semaphore NAME [--initial N] [--max N] [--security ...]
//   nfxkobj create mutex NAME [--owned] [--security ...]
//   nfxkobj create mapping NAME --size N [--security ...]
//           creates (or opens) the object, prints "created" or "exists", and holds it until its
//           standard input ends (the object lives while some process holds it)
//   nfxkobj open NAME          opens the object with all access and prints its type
//   nfxkobj set NAME           sets an event, releases a semaphore once
//   nfxkobj reset NAME         resets an event
//   nfxkobj wait NAME [MS]     waits (default: without limit); prints signalled/abandoned/timeout
//   nfxkobj info NAME          type, namespace, state, waiters, owner, mode, size, creator
//   nfxkobj list               every live object: namespace, type, name
//
// Exit codes: 0 done (wait: signalled or abandoned), 1 usage, 2 failure (the status and its text
// are printed), 3 wait timed out.

#include <ostream>
#include <span>
#include <string>

namespace nfx::kobj {

int RunKobjTool(std::span<const std::string> args, std::istream& in, std::ostream& out,
                std::ostream& err);

}  // namespace nfx::kobj
