// nfxsc: service control tool for administrators and scripts (see platform/scm/sc_tool.h).
#include <iostream>
#include <string>
#include <vector>

#include "platform/scm/sc_tool.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return nfx::scm::RunScTool(args, std::cout, std::cerr);
}
