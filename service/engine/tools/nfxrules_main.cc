// nfxrules FILE: prints a filter list buffer one line per record ("-r" reads one record instead).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "service/engine/filters/filter_list_dump.h"

int main(int argc, char** argv) {
    const bool record = argc == 3 && std::string(argv[1]) == "-r";
    if (argc != 2 && !record) {
        std::fprintf(stderr, "usage: nfxrules [-r] FILE\n");
        return 2;
    }
    std::ifstream file(argv[argc - 1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "nfxrules: cannot open %s\n", argv[argc - 1]);
        return 1;
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        // A folder opens but cannot be read.
        std::fprintf(stderr, "nfxrules: cannot read %s: %s\n", argv[argc - 1],
                     std::strerror(errno));
        return 1;
    }
    std::vector<std::string> lines;
    if (record) {
        std::size_t used = 0;
        lines.push_back(nfx::engine::DescribeFilterRecord(bytes, 0, 1, used));
    } else {
        lines = nfx::engine::DescribeFilterList(bytes);
    }
    bool damaged = false;
    for (const std::string& line : lines) {
        std::printf("%s\n", line.c_str());
        damaged = damaged || line.rfind("error:", 0) == 0;
    }
    return damaged ? 1 : 0;
}
