// Linked into every fuzz target: it runs on a private state root unless NFX_STATE_ROOT names one,
// so that nothing the code under test logs or stores reaches the machine's own state (an installed
// system's). The root is made before main and removed with everything in it at exit. It is only
// exported (NFX_STATE_ROOT), never set through SetStateRoot: this runs among the static
// initialisers, before state_root.cc's own may have run.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

class PrivateStateRoot {
public:
    PrivateStateRoot() {
        const char* given = std::getenv("NFX_STATE_ROOT");
        if (given != nullptr && *given != '\0') return;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nfx-state-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) std::abort();  // never the machine's state
        path_ = buffer.data();
        ::chmod(path_.c_str(), 0755);
        ::setenv("NFX_STATE_ROOT", path_.c_str(), 1);
    }
    ~PrivateStateRoot() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    PrivateStateRoot(const PrivateStateRoot&) = delete;
    PrivateStateRoot& operator=(const PrivateStateRoot&) = delete;

private:
    std::string path_;
};

const PrivateStateRoot g_private_root;

}  // namespace
