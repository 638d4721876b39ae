// What the attacks of local_users_test need done inside a process of the unprivileged user:
//   connect <socket> <count>  opens count connections to a control socket, prints "ready" and
//                             holds them, sending nothing, until its standard input ends;
//   logon <socket> <count>    sends count logon messages, one connection after the other, each
//                             answered before the next; prints "answered <n>";
//   uninstall                 runs the service's uninstall (without the service manager) and
//                             prints "uninstalled" or "failed <status>";
//   lock <file>...            opens each compound file for reading and takes a shared lock on
//                             its header's lock byte (as any reader may), prints "ready" and holds
//                             them until its standard input ends; "refused <errno>" when a file
//                             cannot be opened.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/host/runtime/policy_service.h"

namespace {

int Connect(const std::string& path, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return 2;
        std::memcpy(address.sun_path, path.data(), path.size());
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::printf("cannot connect\n");
            return 3;
        }
        fds.push_back(fd);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    for (const int fd : fds) ::close(fd);
    return 0;
}

int Logon(const std::string& path, int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        if (nfx::host::LogonNotify(path, 2000) >= 0) ++answered;
    }
    std::printf("answered %d\n", answered);
    return 0;
}

int Lock(const std::vector<std::string>& paths) {
    std::vector<int> fds;
    for (const std::string& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::printf("refused %d\n", errno);
            return 0;
        }
        struct flock lock = {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = (off_t{1} << 60) + 1;  // the header's lock byte
        lock.l_len = 1;
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            std::printf("cannot lock %d\n", errno);
            return 3;
        }
        fds.push_back(fd);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    for (const int fd : fds) ::close(fd);
    return 0;
}

int Uninstall() {
    nfx::host::PolicyService service;
    nfx::platform::Status error = 0;
    if (service.Uninstall(false, error)) {
        std::printf("uninstalled\n");
    } else {
        std::printf("failed %u\n", error);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "connect")
        return Connect(args[1], std::atoi(args[2].c_str()));
    if (args.size() == 3 && args[0] == "logon") return Logon(args[1], std::atoi(args[2].c_str()));
    if (args.size() == 1 && args[0] == "uninstall") return Uninstall();
    if (args.size() >= 2 && args[0] == "lock") {
        return Lock(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    std::fprintf(stderr,
                 "usage: nfx_tests_local_users_helper connect <socket> <count> | logon <socket> "
                 "<count> | uninstall | lock <file>...\n");
    return 1;
}
