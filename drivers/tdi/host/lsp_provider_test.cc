// The built provider nfxlsp.dll: loaded here as the service loads it (its queue driven through
// ProcessMessage), and into a real program (LD_PRELOAD), whose binds and accepts reach the queue
// with their ends and wait for the verdict, as its connects do.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drivers/tdi/host/testing/printed.h"
#include "platform/base/clock.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/objects.h"
#include "protocol/appcontrol/app_messages.h"
#include "service/appcontrol/app_handler.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NFX_LSP_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NFX_LSP_TEST_SANITIZED 1
#endif

namespace {

#if defined(NFX_LSP_TEST_SANITIZED)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

DriverMessage Message(std::uint32_t type) {
    DriverMessage message{};
    std::memcpy(message.tag, NFX_DEFAULT_MESSAGE_TAG, sizeof NFX_DEFAULT_MESSAGE_TAG);
    message.type = type;
    return message;
}

using nfx::tdi_testing::PrintedAfter;

// The provider loaded as the service loads it, its queue open with the service's mask on a scratch
// state root (which the library's feed socket follows); the queue is closed and the library
// unloaded at the end. Check loaded() after construction.
class LoadedProvider {
public:
    LoadedProvider() {
        if (!nfx::platform::EnsureStateFolders() ||
            nfx::kobj::Semaphore::Create(nfx::appcontrol::kLspSemaphoreName, 0, 1, nullptr,
                                         signal_) != 0) {
            return;
        }
        // The sanitizer build keeps the library mapped after dlclose: its leak check runs at exit,
        // and would take what the library's globals still point to for lost once they are gone.
        library_ = ::dlopen(NFX_LSP, RTLD_NOW | RTLD_LOCAL | (kSanitizerBuild ? RTLD_NODELETE : 0));
        if (library_ == nullptr) return;
        void* entry = ::dlsym(library_, nfx::appcontrol::kLspEntry);
        if (entry == nullptr) return;
        std::memcpy(&process_message_, &entry, sizeof entry);
        DriverMessage open = Message(MSG_INIT_EVENT_QUEUE);
        open.mask = nfx::appcontrol::kProviderMask;
        opened_ = process_message_(&open) == 0;
    }
    ~LoadedProvider() {
        if (opened_) {
            DriverMessage close = Message(MSG_DEINIT_EVENT_QUEUE);
            (void)process_message_(&close);
        }
        if (library_ != nullptr) ::dlclose(library_);
    }
    LoadedProvider(const LoadedProvider&) = delete;
    LoadedProvider& operator=(const LoadedProvider&) = delete;

    [[nodiscard]] bool loaded() const { return opened_; }
    int Process(DriverMessage& message) const { return process_message_(&message); }

private:
    const nfx::platform::ScopedStateRoot state_root_;
    nfx::kobj::Semaphore signal_;
    void* library_ = nullptr;
    nfx::appcontrol::ProcessMessageFunction process_message_ = nullptr;
    bool opened_ = false;
};

TEST(LspProviderTest, AProgramsBindsAndAcceptsWaitForTheVerdictWithTheirEnds) {
    if (kSanitizerBuild) {
        GTEST_SKIP() << "the sanitizer build's nfxlsp.dll carries the sanitizer runtime, which the "
                        "plain programs it is loaded into cannot serve";
    }
    static const char kPython[] = "/usr/bin/python3";
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
    const LoadedProvider provider;
    ASSERT_TRUE(provider.loaded()) << ::dlerror();

    // Prints each step's outcome ("<step> ok" or "<step> <errno>") and the ends it needs.
    static const char kProgram[] =
        "import os, socket\n"
        "def step(name, call):\n"
        "    try:\n"
        "        result = call()\n"
        "        print(name, 'ok', flush=True)\n"
        "        return result\n"
        "    except OSError as e:\n"
        "        print(name, e.errno, flush=True)\n"
        "print('pid', os.getpid(), flush=True)\n"
        "server = socket.socket()\n"
        "step('bind', lambda: server.bind(('127.0.0.2', 0)))\n"
        "print('server', server.getsockname()[1], flush=True)\n"
        "server.listen()\n"
        "client = socket.socket()\n"
        "client.connect(server.getsockname())\n"
        "print('client', client.getsockname()[1], flush=True)\n"
        "print('client_address', int.from_bytes(socket.inet_aton(client.getsockname()[0]), "
        "'big'), flush=True)\n"
        "step('accept', server.accept)\n"
        "udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "step('datagram bind', lambda: udp.bind(('127.0.0.2', 0)))\n"
        "print('udp_port', udp.getsockname()[1], flush=True)\n";
    struct Case {
        const char* name;
        std::uint32_t refused;  // the kind refused (0: none)
        const char* failing;    // the step that then fails with EACCES
    } const cases[] = {
        {"all allowed", 0, nullptr},
        {"bind refused", EVT_SOCKET_BIND, "bind"},
        {"accept refused", EVT_ACCEPT, "accept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string preload = std::string("LD_PRELOAD=") + NFX_LSP;
        const std::string root =
            std::string("NFX_STATE_ROOT=") + nfx::platform::CurrentStatePaths().root;
        std::vector<char*> argv = {const_cast<char*>(kPython), const_cast<char*>("-c"),
                                   const_cast<char*>(kProgram), nullptr};
        std::vector<char*> envp = {const_cast<char*>(preload.c_str()),
                                   const_cast<char*>(root.c_str()), nullptr};
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        pid_t child = -1;
        ASSERT_EQ(::posix_spawn(&child, kPython, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);

        // Serves the queue as the service would until the program ends.
        std::vector<DriverMessage> held;
        bool refused_one = false;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(nfx::platform::ScaleTimeout(30000));
        while (::waitpid(child, &status, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            DriverMessage next = Message(MSG_GET_NEXT_EVENT);
            if (provider.Process(next) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (next.allowHandle == 0) continue;
            held.push_back(next);
            // The first of its kind only (the datagram bind after a refused bind goes on).
            const bool refuse =
                !refused_one && c.refused != 0 && next.flags == (c.refused | NFX_EVT_PRE_OPERATION);
            refused_one = refused_one || refuse;
            const std::uint64_t one = 1;
            const auto set = static_cast<int>(refuse ? next.blockHandle : next.allowHandle);
            ASSERT_EQ(::write(set, &one, sizeof one), static_cast<ssize_t>(sizeof one));
            ::close(static_cast<int>(next.allowHandle));
            ::close(static_cast<int>(next.blockHandle));
        }
        std::string printed;
        char bytes[256];
        ssize_t n;
        while ((n = ::read(output[0], bytes, sizeof bytes)) > 0) {
            printed.append(bytes, static_cast<std::size_t>(n));
        }
        ::close(output[0]);
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << printed;
        for (const char* step : {"bind", "accept", "datagram bind"}) {
            const bool fails = c.failing != nullptr && std::string(step) == c.failing;
            EXPECT_EQ(PrintedAfter(printed, step), fails ? "13" : "ok") << step << "\n" << printed;
        }
        const auto pid = static_cast<std::uint32_t>(std::stoul("0" + PrintedAfter(printed, "pid")));
        const auto port = [&](const char* key) {
            return static_cast<std::uint16_t>(std::stoul("0" + PrintedAfter(printed, key)));
        };
        // The held events of the program, in order, with their ends.
        std::vector<std::string> seen;
        for (const DriverMessage& event : held) {
            EXPECT_EQ(event.pid, pid);
            const std::uint32_t kind = event.flags & ~NFX_EVT_PRE_OPERATION;
            if (kind == EVT_SOCKET_BIND) {
                EXPECT_EQ(event.localAddress, 0x7F000002u);
                if (event.protocol == 6) {
                    EXPECT_EQ(event.localPort, port("server"));
                    seen.push_back("bind");
                } else {
                    EXPECT_EQ(+event.protocol, 17);
                    EXPECT_EQ(event.localPort, port("udp_port"));
                    seen.push_back("datagram bind");
                }
            } else if (kind == EVT_ACCEPT) {
                EXPECT_EQ(+event.protocol, 6);
                EXPECT_EQ(event.localAddress, 0x7F000002u);
                EXPECT_EQ(event.localPort, port("server"));
                EXPECT_EQ(std::to_string(event.remoteAddress),
                          PrintedAfter(printed, "client_address"));
                EXPECT_EQ(event.remotePort, port("client"));
                seen.push_back("accept");
            } else if (kind == EVT_LISTEN) {
                seen.push_back("listen");
            } else if (kind == EVT_CONNECT) {
                seen.push_back("connect");
            }
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"bind", "listen", "connect", "accept",
                                                  "datagram bind"}))
            << printed;
    }
}

// A feed connection made by a process that has ended since: the provider names the caller by the
// pid the kernel gave at connect, and for an ended one reads no program file, so its events cost
// nothing to make. -1 when it cannot be had.
int FeedConnectionOfAnEndedProcess() {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const std::string path = nfx::platform::CurrentStatePaths().run_dir + "/nfxlsp.feed";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                    ? 0
                    : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends a feed request and returns its reply's status; nullopt when none came within timeout_ms.
std::optional<std::int32_t> Ask(int fd, std::uint32_t operation, std::uint32_t key,
                                int timeout_ms) {
    NfxTdiFeedRequest request{};
    request.operation = operation;
    request.socketKey = key;
    request.address = 0x0A520002;
    request.port = 8080;
    if (::send(fd, &request, sizeof request, MSG_NOSIGNAL) != sizeof request) return std::nullopt;
    pollfd reply{fd, POLLIN, 0};
    NfxTdiFeedReply answer{};
    if (::poll(&reply, 1, timeout_ms) != 1 ||
        ::recv(fd, &answer, sizeof answer, 0) != sizeof answer) {
        return std::nullopt;
    }
    return answer.status;
}

// Takes the next event the provider queued; false when the queue stays empty for 20 s (scaled).
bool NextEvent(const LoadedProvider& provider, DriverMessage& event) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(nfx::platform::ScaleTimeout(20000));
    while (std::chrono::steady_clock::now() < deadline) {
        event = Message(MSG_GET_NEXT_EVENT);
        if (provider.Process(event) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void Answer(const DriverMessage& event, bool allow) {
    const std::uint64_t one = 1;
    const auto handle = static_cast<int>(allow ? event.allowHandle : event.blockHandle);
    EXPECT_EQ(::write(handle, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    ::close(static_cast<int>(event.allowHandle));
    ::close(static_cast<int>(event.blockHandle));
}

// A program's connect that finds the queue full (closes the service has not taken yet, which a
// user's program makes without waiting) is not let through unasked: it waits for a place, and its
// event is queued once the service takes one; the service's refusal then reaches the program.
TEST(LspProviderTest, AConnectThatFindsTheQueueFullWaitsForAPlaceAndIsAsked) {
    const LoadedProvider provider;
    ASSERT_TRUE(provider.loaded()) << ::dlerror();
    const int flooder = FeedConnectionOfAnEndedProcess();
    const int program = FeedConnectionOfAnEndedProcess();
    ASSERT_GE(flooder, 0);
    ASSERT_GE(program, 0);
    const int wait_ms = static_cast<int>(nfx::platform::ScaleTimeout(20000));
    // Connects the service allows, each taken at once; then their closes, none taken, fill it.
    constexpr std::uint32_t kSlots = NFX_TDI_RING_SLOTS;
    for (std::uint32_t key = 1; key <= kSlots; ++key) {
        NfxTdiFeedRequest request{};
        request.operation = NFX_FEED_CONNECT;
        request.socketKey = key;
        ASSERT_EQ(::send(flooder, &request, sizeof request, MSG_NOSIGNAL), sizeof request);
        DriverMessage event;
        ASSERT_TRUE(NextEvent(provider, event)) << "connect " << key;
        Answer(event, true);
        NfxTdiFeedReply reply{};
        ASSERT_EQ(::recv(flooder, &reply, sizeof reply, 0), sizeof reply);
        ASSERT_EQ(reply.status, 0);
    }
    for (std::uint32_t key = 1; key <= kSlots; ++key) {
        ASSERT_EQ(Ask(flooder, NFX_FEED_CLOSE, key, wait_ms), 0) << "close " << key;
    }

    NfxTdiFeedRequest request{};
    request.operation = NFX_FEED_CONNECT;
    request.socketKey = 7;
    ASSERT_EQ(::send(program, &request, sizeof request, MSG_NOSIGNAL), sizeof request);
    pollfd reply{program, POLLIN, 0};
    ASSERT_EQ(::poll(&reply, 1, 300), 0) << "the connect was answered while the queue was full";
    // The service takes the queued closes; the connect's event comes behind them, and is refused.
    std::uint32_t closes = 0;
    DriverMessage event;
    while (NextEvent(provider, event) && (event.flags & NFX_EVT_PRE_OPERATION) == 0) ++closes;
    EXPECT_EQ(closes, kSlots);
    ASSERT_EQ(event.flags, NFX_EVT_PRE_OPERATION | EVT_CONNECT);
    Answer(event, false);
    NfxTdiFeedReply answer{};
    ASSERT_EQ(::poll(&reply, 1, wait_ms), 1);
    ASSERT_EQ(::recv(program, &answer, sizeof answer, 0), sizeof answer);
    EXPECT_EQ(static_cast<std::uint32_t>(answer.status), 0xC0000236u);  // connection refused
    ::close(flooder);
    ::close(program);
}

}  // namespace
