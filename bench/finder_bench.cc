// File finder throughput: CFileFinder over a generated folder tree (sub-folders, the attribute
// filter of Find Applications), beside its anchor `find DIR -type f` over the same tree in the
// same run. Prints files per second of each and the ratio; the page cache is warm for both.
//
//   nfx_bench_finder [files]   (default 50,000 files in folders of 100)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "console/editors/core/groups/file_finder.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const long files = argc > 1 ? std::atol(argv[1]) : 50000;
    const std::string root = "/tmp/nfx_bench_finder_" + std::to_string(::getpid());
    for (long i = 0; i < files; ++i) {
        const std::string folder =
            root + "/d" + std::to_string(i / 100) + "/e" + std::to_string(i % 7);
        if (i % 100 < 7) std::filesystem::create_directories(folder);
        std::ofstream(folder + "/f" + std::to_string(i) + (i % 3 ? ".exe" : ".txt")) << "MZ";
    }

    nfx::editors::FindOptions options;
    options.location = root;
    options.sub_folders = true;
    options.filters = nfx::editors::kFilterAttributes;
    options.attributes = 0xFFFF;
    std::size_t found = 0;
    double ours = 1e9;
    for (int run = 0; run < 3; ++run) {
        nfx::editors::CFileFinder finder;
        const auto start = std::chrono::steady_clock::now();
        found = finder.FindFiles(options);
        ours = std::min(ours, Seconds(start));
    }
    double anchor = 1e9;
    long anchor_found = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        FILE* pipe = ::popen(("find " + root + " -type f | wc -l").c_str(), "r");
        if (pipe == nullptr || std::fscanf(pipe, "%ld", &anchor_found) != 1) return 1;
        ::pclose(pipe);
        anchor = std::min(anchor, Seconds(start));
    }
    std::filesystem::remove_all(root);
    std::printf("CFileFinder   %zu files  %.0f files/s\n", found,
                static_cast<double>(found) / ours);
    std::printf("find -type f  %ld files  %.0f files/s\n", anchor_found,
                static_cast<double>(anchor_found) / anchor);
    std::printf("ratio (finder/find throughput) %.2f\n",
                (static_cast<double>(found) / ours) / (static_cast<double>(anchor_found) / anchor));
    return found == static_cast<std::size_t>(anchor_found) ? 0 : 1;
}
