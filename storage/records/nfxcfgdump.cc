// nfxcfgdump: prints every stream of configuration stores record by record, with the verification
// state of each stream. Without arguments it prints the three configuration stores of the home
// folder.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/trace_log.h"
#include "storage/records/config_dump.h"

int main(int argc, char** argv) {
    // Trace lines of the library go to the tool's own log in the home folder, never into the
    // folder the tool runs in.
    nfx::common::InitTraceLog("", nfx::common::kTraceError, 0);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::printf(
                "usage: %s [store ...]\n"
                "Prints every stream of each configuration store (default: ichadap.dfl,\n"
                "ichgroup.dfl and dudIreVozur.aru of the home folder). A store is a path, a\n"
                "file of the current folder, or the name of a store of the home folder.\n",
                argv[0]);
            return 0;
        }
        files.push_back(nfx::storage::StoreFromArgument(arg));
    }
    if (files.empty()) {
        files = {std::string(nfx::storage::kAdapterFile), std::string(nfx::storage::kGroupFile),
                 std::string(nfx::storage::kTrustFile)};
    }
    int exit_code = 0;
    for (const std::string& file : files) {
        if (nfx::storage::DumpStore(file, std::cout) != 0) {
            std::string why = nfx::storage::DescribeUnreadableStore(file);
            if (why.empty()) why = "cannot open store " + file;
            std::cerr << "nfxcfgdump: " << why << "\n";
            exit_code = 1;
        }
    }
    return exit_code;
}
