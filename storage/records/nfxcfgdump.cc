// nfxcfgdump: prints every stream of configuration stores record by record, with the verification
// state of each stream. Without arguments it prints the three configuration stores of the home
// folder.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "storage/records/config_dump.h"

int main(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::printf(
                "usage: %s [store ...]\n"
                "Prints every stream of each configuration store (default: ichadap.dfl,\n"
                "ichgroup.dfl and dudIreVozur.aru of the home folder).\n",
                argv[0]);
            return 0;
        }
        files.push_back(arg);
    }
    if (files.empty()) {
        files = {std::string(nfx::storage::kAdapterFile), std::string(nfx::storage::kGroupFile),
                 std::string(nfx::storage::kTrustFile)};
    }
    int exit_code = 0;
    for (const std::string& file : files) {
        if (nfx::storage::DumpStore(file, std::cout) != 0) {
            std::cerr << "nfxcfgdump: cannot open store " << file << "\n";
            exit_code = 1;
        }
    }
    return exit_code;
}
