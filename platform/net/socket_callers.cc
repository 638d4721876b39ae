#include "platform/net/socket_callers.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if NFX_HAVE_LIBBPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <stdarg.h>

#include "platform/net/socket_callers_object.h"  // generated: kSocketCallersObject
#endif

namespace nfx::net {

std::string Cgroup2MountPoint(std::string_view mountinfo) {
    // A line: id parent major:minor root mount-point options [optional fields...] - type source
    // super-options. Fields are split on single spaces; a space within one is written \040.
    while (!mountinfo.empty()) {
        const std::size_t end = mountinfo.find('\n');
        const std::string_view line = mountinfo.substr(0, end);
        mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
        std::vector<std::string_view> fields;
        for (std::string_view rest = line; !rest.empty();) {
            const std::size_t space = rest.find(' ');
            fields.push_back(rest.substr(0, space));
            rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
        }
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (separator + 1 >= fields.size() || fields[separator + 1] != "cgroup2") continue;
        const std::string_view escaped = fields[4];
        std::string point;
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            const auto octal = [&](std::size_t at) {
                return at < escaped.size() && escaped[at] >= '0' && escaped[at] <= '7';
            };
            if (escaped[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
                point += static_cast<char>(((escaped[i + 1] - '0') << 6) |
                                           ((escaped[i + 2] - '0') << 3) | (escaped[i + 3] - '0'));
                i += 3;
            } else {
                point += escaped[i];
            }
        }
        if (!point.empty() && point.front() == '/') return point;
    }
    return {};
}

#if NFX_HAVE_LIBBPF

namespace {

// libbpf's own messages stay unsaid: Start says in one line why the program cannot be had.
int Unsaid(libbpf_print_level, const char*, va_list) { return 0; }

// The text of /proc/self/mountinfo, at most 1 MiB of it.
std::string ReadMountinfo() {
    std::string text;
    FILE* file = std::fopen("/proc/self/mountinfo", "re");
    if (file == nullptr) return text;
    char buffer[4096];
    std::size_t n = 0;
    while (text.size() < (std::size_t{1} << 20) &&
           (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    std::fclose(file);
    return text;
}

// The root of the cgroup v2 hierarchy, opened: where this process's mounts show none (a
// namespace that mounted a fresh /sys, as `ip netns exec` does), one is mounted for the moment
// of its opening on a scratch folder. -errno when it cannot be had.
int OpenCgroup2Root() {
    const std::string mounted = Cgroup2MountPoint(ReadMountinfo());
    if (!mounted.empty()) {
        const int fd = ::open(mounted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }
    char scratch[] = "/tmp/nfxcgroup.XXXXXX";
    if (::mkdtemp(scratch) == nullptr) return -errno;
    int fd = -1;
    if (::mount("cgroup2", scratch, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
        fd = ::open(scratch, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) fd = -errno;
        (void)::umount2(scratch, MNT_DETACH);
    } else {
        fd = -errno;
    }
    (void)::rmdir(scratch);
    return fd;
}

}  // namespace

struct SocketCallers::Loaded {
    bpf_object* object = nullptr;
    bpf_link* connect = nullptr;
    bpf_link* sendmsg = nullptr;
    int map = -1;

    ~Loaded() {
        // The links first: the calls stop being recorded before the map goes.
        if (sendmsg != nullptr) bpf_link__destroy(sendmsg);
        if (connect != nullptr) bpf_link__destroy(connect);
        if (object != nullptr) bpf_object__close(object);
    }
};

bool SocketCallers::Built() { return true; }

std::string SocketCallers::Start() {
    Stop();
    const auto failed = [](const char* what, int error) {
        return std::string(what) + ": " + std::strerror(error < 0 ? -error : error);
    };
    // The program numbers processes as the initial pid namespace does (the kernel's fixed inode
    // for it); a host in another would look the numbers up in a /proc that numbers them
    // otherwise.
    constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCu;
    struct stat namespace_link {};
    if (::stat("/proc/self/ns/pid", &namespace_link) != 0) {
        return failed("the pid namespace cannot be told", errno);
    }
    if (namespace_link.st_ino != kInitialPidNamespace) {
        return "the host is not in the machine's pid namespace";
    }
    (void)libbpf_set_print(&Unsaid);
    auto loaded = std::make_unique<Loaded>();
    loaded->object =
        bpf_object__open_mem(kSocketCallersObject, sizeof kSocketCallersObject, nullptr);
    if (loaded->object == nullptr) return failed("the recording program cannot be read", errno);
    if (const int error = bpf_object__load(loaded->object); error != 0) {
        return failed("the recording program cannot be loaded", error);
    }
    bpf_map* map = bpf_object__find_map_by_name(loaded->object, "callers");
    bpf_program* connect = bpf_object__find_program_by_name(loaded->object, "record_connect4");
    bpf_program* sendmsg = bpf_object__find_program_by_name(loaded->object, "record_sendmsg4");
    if (map == nullptr || connect == nullptr || sendmsg == nullptr) {
        return "the recording program lacks its parts";
    }
    loaded->map = bpf_map__fd(map);
    const int root = OpenCgroup2Root();
    if (root < 0) return failed("no cgroup v2 hierarchy", root);
    // Links: attached beside the programs others attached to the root (as with
    // BPF_F_ALLOW_MULTI), and detached when their descriptors close.
    loaded->connect = bpf_program__attach_cgroup(connect, root);
    const int connect_error = errno;
    if (loaded->connect != nullptr) loaded->sendmsg = bpf_program__attach_cgroup(sendmsg, root);
    const int sendmsg_error = errno;
    ::close(root);
    if (loaded->connect == nullptr) {
        return failed("the recording program cannot be attached", connect_error);
    }
    if (loaded->sendmsg == nullptr) {
        return failed("the recording program cannot be attached", sendmsg_error);
    }
    loaded_ = loaded.release();
    return {};
}

void SocketCallers::Stop() {
    delete loaded_;
    loaded_ = nullptr;
}

std::optional<pid_t> SocketCallers::Caller(std::uint64_t cookie) const {
    if (loaded_ == nullptr || cookie == 0) return std::nullopt;
    std::uint32_t pid = 0;
    if (bpf_map_lookup_elem(loaded_->map, &cookie, &pid) != 0 || pid == 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

#else

struct SocketCallers::Loaded {};

bool SocketCallers::Built() { return false; }

std::string SocketCallers::Start() { return "built without libbpf (tools/setup)"; }

void SocketCallers::Stop() { loaded_ = nullptr; }

std::optional<pid_t> SocketCallers::Caller(std::uint64_t) const { return std::nullopt; }

#endif

}  // namespace nfx::net
