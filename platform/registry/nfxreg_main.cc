// nfxreg: registry tool for administrators and tests (see platform/registry/reg_tool.h).
#include <iostream>
#include <string>
#include <vector>

#include "platform/registry/reg_tool.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return nfx::reg::RunRegTool(args, std::cout, std::cerr);
}
