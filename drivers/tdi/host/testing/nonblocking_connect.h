#pragma once
// Test helper: programs that connect without blocking and wait for their socket to become
// writable, as event loops do, and what each must print to have seen what a plain connect gives.
#include <optional>
#include <string>

namespace nfx::tdi_testing {

// python3 -c <program> <how> <host> <port>; prints what the wait saw: "writable <SO_ERROR>",
// "refused" (the connect failed at once with ECONNREFUSED) or "writable timeout". `how` is "poll"
// or "epoll".
inline constexpr char kNonBlockingWaiter[] =
    "import errno, select, socket, sys\n"
    "s = socket.socket()\n"
    "s.setblocking(False)\n"
    "r = s.connect_ex((sys.argv[2], int(sys.argv[3])))\n"
    "if r == errno.ECONNREFUSED:\n"
    "    print('refused', flush=True)\n"
    "    sys.exit(0)\n"
    "if sys.argv[1] == 'poll':\n"
    "    p = select.poll()\n"
    "    p.register(s, select.POLLOUT)\n"
    "    ready = p.poll(10000)\n"
    "else:\n"
    "    p = select.epoll()\n"
    "    p.register(s, select.EPOLLOUT)\n"
    "    ready = p.poll(10)\n"
    "print('writable', s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) if ready else "
    "'timeout', flush=True)\n";

// The same through asyncio (`how` unused).
inline constexpr char kNonBlockingAsyncio[] =
    "import asyncio, sys\n"
    "async def main():\n"
    "    try:\n"
    "        await asyncio.wait_for(asyncio.open_connection(sys.argv[2], int(sys.argv[3])), 10)\n"
    "        print('writable 0', flush=True)\n"
    "    except ConnectionRefusedError:\n"
    "        print('writable 111', flush=True)\n"
    "    except asyncio.TimeoutError:\n"
    "        print('writable timeout', flush=True)\n"
    "asyncio.run(main())\n";

struct NonBlockingRun {
    const char* name;
    const char* program;
    const char* how;
    bool listening;  // to a peer that listens, or to a port nothing listens on
    const char* printed;
};

inline constexpr NonBlockingRun kNonBlockingRuns[] = {
    {"poll, listening", kNonBlockingWaiter, "poll", true, "writable 0"},
    {"epoll, listening", kNonBlockingWaiter, "epoll", true, "writable 0"},
    {"poll, refusing", kNonBlockingWaiter, "poll", false, "writable 111"},
    {"epoll, refusing", kNonBlockingWaiter, "epoll", false, "writable 111"},
    {"asyncio, listening", kNonBlockingAsyncio, "", true, "writable 0"},
    {"asyncio, refusing", kNonBlockingAsyncio, "", false, "writable 111"},
};

// A refusal may come at once (a launcher that connects for the program) or through SO_ERROR, as
// it may for a plain connect.
inline bool PrintedAsPlain(const NonBlockingRun& run, const std::optional<std::string>& printed) {
    return printed == run.printed ||
           (std::string(run.printed) == "writable 111" && printed == "refused");
}

}  // namespace nfx::tdi_testing
