// nfxlogon: tells the service that the calling user has logged on. Run it from the desktop's
// autostart entries or a session hook; the service learns who called from the system, not from
// anything sent here.
#include <cstdio>
#include <cstring>

#include "service/host/runtime/logon_server.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
        std::fprintf(help ? stdout : stderr,
                     "usage: nfxlogon\n"
                     "Tells the policy service that the calling user has logged on at this\n"
                     "computer. Exit code 0: the service accepted the logon; 1: it refused it\n"
                     "(no active local session of this user); 2: the service was not reached.\n");
        return help ? 0 : 2;
    }
    const long long word = nfx::host::LogonNotify(nfx::host::LogonSocketPath(), 10000);
    if (word < 0) {
        std::fprintf(stderr, "nfxlogon: the service did not answer\n");
        return 2;
    }
    if (word == 0) {
        std::fprintf(stderr,
                     "nfxlogon: the service refused the logon (no active local session of this "
                     "user)\n");
        return 1;
    }
    return 0;
}
