// nfxinst: installs or removes the intermediate packet driver's binding layout (NT 4.0).
#include <iostream>
#include <string>
#include <vector>

#include "installers/nfxinst.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return nfx::installers::RunNfxInst(args, std::cout);
}
