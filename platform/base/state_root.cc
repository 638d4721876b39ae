#include "platform/base/state_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace nfx::platform {

namespace {

std::mutex g_mutex;  // guards g_root and the environment variable
std::string g_root;  // set by SetStateRoot; empty means "read the environment"
bool g_root_set = false;

bool MakeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) {
        // mkdir applies the umask; the run folder needs its sticky, world-writable mode exactly.
        return ::chmod(path.c_str(), mode) == 0;
    }
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool MakeFolders(const std::string& path, mode_t mode) {
    for (std::size_t pos = 1; pos < path.size(); ++pos) {
        if (path[pos] == '/' && !MakeFolder(path.substr(0, pos), 0755)) return false;
    }
    return MakeFolder(path, mode);
}

}  // namespace

StatePaths CurrentStatePaths() {
    std::string root;
    {
        std::lock_guard lock(g_mutex);
        if (g_root_set) {
            root = g_root;
        } else if (const char* env = std::getenv("NFX_STATE_ROOT"); env != nullptr) {
            root = env;
        }
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    StatePaths p;
    if (root.empty()) {
        p.root = "/var/lib/nfx";
        p.registry_dir = "/var/lib/nfx/registry";
        p.run_dir = "/run/nfx";
        p.home_dir = "/var/lib/nfx/home/";
    } else {
        p.root = root;
        p.registry_dir = root + "/registry";
        p.run_dir = root + "/run";
        p.home_dir = root + "/home/";
    }
    return p;
}

void SetStateRoot(std::string_view root) {
    std::lock_guard lock(g_mutex);
    g_root.assign(root);
    g_root_set = !g_root.empty();
    if (g_root_set) {
        ::setenv("NFX_STATE_ROOT", g_root.c_str(), 1);
    } else {
        ::unsetenv("NFX_STATE_ROOT");
    }
}

bool EnsureStateFolders() {
    const StatePaths p = CurrentStatePaths();
    std::string home = p.home_dir;
    home.pop_back();
    return MakeFolders(p.root, 0755) && MakeFolders(p.registry_dir, 0755) &&
           MakeFolders(p.run_dir, 01777) && MakeFolders(home, 0755);
}

}  // namespace nfx::platform
