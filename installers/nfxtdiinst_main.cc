// nfxTdiInst: installs or removes the TDI filter driver's service.
#include <iostream>
#include <string>
#include <vector>

#include "installers/nfxtdiinst.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return nfx::installers::RunNfxTdiInst(args, std::cerr);
}
