/*
 * Rewrites path texts and asks the system where the program and the process are; the functions
 * share no state, and ProgramDirectory and CurrentDirectory build on ProgramPath and
 * WorkingDirectory.
 */
#include "platform/base/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace nfx::platform {

std::string ToNativePath(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

std::string WithTrailingSlash(std::string_view path) {
    std::string out(path);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    return out;
}

std::string ProgramPath() {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink adds no final zero and cuts a long path silently, so a full buffer counts as
    // failure: 4095 bytes is the longest path returned.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string ProgramDirectory() {
    const std::string path = ProgramPath();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1);
}

std::optional<std::string> WorkingDirectory() {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

std::string CurrentDirectory() {
    const std::optional<std::string> folder = WorkingDirectory();
    return folder.has_value() && folder->size() <= 128 ? *folder : "/";
}

std::string_view FileNamePart(std::string_view path) {
    const auto slash = path.rfind('/');
    // The result points into the caller's text and must not outlive it; "/a/b/" gives an empty
    // name.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace nfx::platform
