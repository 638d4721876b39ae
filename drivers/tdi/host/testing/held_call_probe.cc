// A program with one call held and other calls to make meanwhile, for the feeders' tests:
//
//   held_call_probe <held port> <quick port> <dead|prompt>
//
// One thread connects to 127.0.0.2:<held port> and stays there (held for a verdict, or waiting on
// a peer that never answers). When a line or the end comes on standard input, the main thread
// closes a new socket, connects one to 127.0.0.2:<quick port> and closes it, forks a child that
// does the same and waits for it, then prints "done <child pid> <child exit code> <microseconds>".
// In "dead" mode it then ends at once; in "prompt" mode it waits for the held connect and prints
// "held <errno of the connect, 0 when it succeeded>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// 0 when a connect to 127.0.0.2:port succeeded, else its errno.
int ConnectAndClose(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000002);
    address.sin_port = htons(port);
    const int result =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: held_call_probe <held port> <quick port> <dead|prompt>\n");
        return 2;
    }
    const auto held_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const auto quick_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const bool dead = std::strcmp(argv[3], "dead") == 0;
    int held_result = -1;
    std::thread held([&] { held_result = ConnectAndClose(held_port); });
    char line[16];
    (void)std::fgets(line, sizeof line, stdin);  // a line or the end of the input

    const auto started = std::chrono::steady_clock::now();
    const int unused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (unused < 0 || ::close(unused) != 0) return 3;
    if (ConnectAndClose(quick_port) != 0) return 4;
    const pid_t child = ::fork();
    if (child < 0) return 5;
    if (child == 0) ::_exit(ConnectAndClose(quick_port));
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 6;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    std::printf("done %d %d %lld\n", static_cast<int>(child), WEXITSTATUS(status),
                static_cast<long long>(took.count()));
    std::fflush(stdout);
    if (dead) ::_exit(0);
    held.join();
    std::printf("held %d\n", held_result);
    return 0;
}
