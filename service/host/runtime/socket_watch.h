#pragma once
// SocketWatch: the work thread's watch of a daemon's socket in the run folder. A daemon that
// starts makes its socket anew under the same name; the watch tells each socket file it finds
// from the one it last tried (by inode and change time), so that a socket left by a daemon that
// ended is tried once and a new one as soon as it appears.
//
// Threads: one owner thread (the service's work thread); not shared.

#include <cstdint>
#include <string>

namespace nfx::host {

class SocketWatch {
public:
    // True when a socket is at `path` that was not tried yet; it counts as tried from now on.
    [[nodiscard]] bool TakeNew(const std::string& path);
    // The socket now at `path`, if any, counts as tried.
    void MarkTried(const std::string& path);
    // The next socket found counts as new, whichever it is.
    void Forget() { tried_ = 0; }

private:
    std::uint64_t tried_ = 0;
};

}  // namespace nfx::host
