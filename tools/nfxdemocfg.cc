// nfxdemocfg: stores the demonstration's configuration in a folder of the state root in force.
//
//   nfxdemocfg FOLDER BLOCKED_SITE BLOCKED_PHRASE
// Exit codes: 0 stored, 1 usage, 2 failure.
#include <cstdio>

#include "tools/demo_config.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: nfxdemocfg FOLDER BLOCKED_SITE BLOCKED_PHRASE\n");
        return 1;
    }
    const std::uint32_t status = nfx::tools::WriteDemoConfiguration(argv[1], argv[2], argv[3]);
    if (status != 0) {
        std::fprintf(stderr, "nfxdemocfg: the configuration was not stored (0x%08x)\n", status);
        return 2;
    }
    return 0;
}
