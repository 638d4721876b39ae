// nfx_shell_resolve: prints the MAC address ResolveComputer finds for a name ("-" for none); the
// resolve test runs it inside a network namespace.
#include <cstdio>

#include "console/shell/core/resolve_computer.h"

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    const auto mac = nfx::console::ResolveComputer(argv[1]);
    if (!mac) {
        std::puts("-");
        return 0;
    }
    std::printf("%02x:%02x:%02x:%02x:%02x:%02x\n", (*mac)[0], (*mac)[1], (*mac)[2], (*mac)[3],
                (*mac)[4], (*mac)[5]);
    return 0;
}
