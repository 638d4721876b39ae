// nfxrun: starts a program whose IPv4 connects, binds, listens, accepts and datagram sends wait
// for the TDI filter driver's verdict, and whose sockets' closes are reported to it.
//
//   nfxrun <program> [arguments...]      (the host's feed socket: $NFX_TDI_FEED or the run folder)
#include <cstdio>
#include <string>
#include <vector>

#include "drivers/tdi/host/seccomp_launcher.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: nfxrun <program> [arguments...]\n");
        return 127;
    }
    const std::vector<std::string> program(argv + 1, argv + argc);
    return nfx::tdi_host::RunSupervised(program, nfx::tdi_host::DefaultFeedPath());
}
