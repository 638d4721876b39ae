// nfxeh: the stand-in of the problem-report tool. It records the arguments it was given, one per
// line, in "nfxeh.args" in the folder named after "/path" (the current folder without one), so
// that the programs that start it can be checked. Nothing else.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
    std::string folder = ".";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "/path") == 0) folder = argv[i + 1];
    }
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    std::string text;
    for (int i = 1; i < argc; ++i) text.append(argv[i]).push_back('\n');
    const std::string path = folder + "/nfxeh.args";
    const std::string partial = path + ".part";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // Renamed into place whole, so a reader never sees half of it.
    return ok && ::rename(partial.c_str(), path.c_str()) == 0 ? 0 : 1;
}
