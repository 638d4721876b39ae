#include "console/editors/ui/editors_ui_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

// The font configuration library keeps its caches to the end of the process; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace nfx::editors::ui_test {

std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, count);
    ::pclose(pipe);
    return out;
}

std::string Scratch(const std::string& name) {
    const std::string dir =
        ::testing::TempDir() + "editors_ui_" + std::to_string(::getpid()) + "_" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace nfx::editors::ui_test
