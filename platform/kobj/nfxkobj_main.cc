/*
 * Passes the arguments, without the program name, to RunKobjTool and returns its result.
 */
#include <iostream>
#include <string>
#include <vector>

#include "platform/kobj/kobj_tool.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return nfx::kobj::RunKobjTool(args, std::cin, std::cout, std::cerr);
}
