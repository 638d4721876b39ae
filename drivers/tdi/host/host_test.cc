// The driver host's doors: the control socket is the service account's only, and a real program
// started with the LD_PRELOAD feeder is held at connect until the service answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drivers/tdi/host/device_server.h"
#include "drivers/tdi/host/driver_stack.h"
#include "drivers/tdi/host/testing/held_call.h"
#include "drivers/tdi/host/testing/printed.h"
#include "drivers/tdi/tdi.h"
#include "drivers/tdi/testing/driver_message.h"
#include "drivers/tdi/testing/free_port.h"
#include "drivers/tdi/testing/service_link.h"
#include "platform/base/clock.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/objects.h"
#include "platform/kobj/testing/child_process.h"
#include "protocol/appcontrol/app_messages.h"

extern char** environ;

namespace {

using nfx::tdi_testing::FreePort;

using nfx::tdi_host::DeviceServer;

// The address of the socket file at `path` (shorter than sun_path).
sockaddr_un UnixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
    return address;
}

int ConnectSeqpacket(const std::string& path) {
    const sockaddr_un address = UnixAddress(path);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A request of the service's link form carrying `message`, and its send on the link `fd`.
NfxTdiLinkRequest LinkRequest(const DriverMessage& message, std::uint32_t flags,
                              std::uint32_t taken = 0) {
    NfxTdiLinkRequest request{NFX_TDI_IOCTL_MESSAGE, sizeof message, taken, flags, {}};
    std::memcpy(request.buffer, &message, sizeof message);
    return request;
}

bool SendRequest(int fd, const NfxTdiLinkRequest& request) {
    return ::send(fd, &request, sizeof request, MSG_NOSIGNAL) ==
           static_cast<ssize_t>(sizeof request);
}

// The next record the host sends on the link `fd` within `timeout_ms`: false when none comes.
bool NextRecord(int fd, NfxTdiLinkRecord& record, int timeout_ms) {
    pollfd readable{fd, POLLIN, 0};
    return ::poll(&readable, 1, timeout_ms) == 1 &&
           ::recv(fd, &record, sizeof record, 0) == static_cast<ssize_t>(sizeof record);
}

using nfx::tdi_testing::Message;
using nfx::tdi_testing::OpenAsHoldingService;
using nfx::tdi_testing::OpenEventQueue;
using nfx::tdi_testing::ServeHeldCallProbe;
using nfx::tdi_testing::ServiceLink;

// Waits for a held pre event of kind `kind` whose remote port (local port for a listen) is `port`,
// allowing every other held event meanwhile.
bool WaitForHeld(ServiceLink& service, std::uint32_t kind, std::uint16_t port,
                 DriverMessage& found) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(nfx::platform::ScaleTimeout(20000));
    while (std::chrono::steady_clock::now() < deadline) {
        DriverMessage next = Message(MSG_GET_NEXT_EVENT);
        if (!service.Exchange(next)) return false;
        if (next.status != NFX_EVENT_COPIED) {
            service.WaitForNotification(100);
            continue;
        }
        const std::uint16_t event_port = kind == EVT_LISTEN ? next.localPort : next.remotePort;
        if (next.flags == (kind | NFX_EVT_PRE_OPERATION) && event_port == port) {
            found = next;
            return true;
        }
        if (next.sequence != 0) (void)service.Answer(next, true);
    }
    return false;
}

bool WaitForConnect(ServiceLink& service, std::uint16_t port, DriverMessage& found) {
    return WaitForHeld(service, EVT_CONNECT, port, found);
}

// Starts argv (argv[0] searched in PATH) with the feed socket in its environment, through nfxrun
// or with the interposer, its standard output on stdout_fd when that is not -1: its pid, or -1.
pid_t SpawnFed(std::vector<char*> argv, bool through_launcher, const std::string& feed_path,
               int stdout_fd = -1) {
    const std::string feed = "NFX_TDI_FEED=" + feed_path;
    std::vector<char*> env = {const_cast<char*>(feed.c_str()),
                              const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    if (through_launcher) {
        argv.insert(argv.begin(), const_cast<char*>(NFX_TDI_RUN));
    } else {
        env.insert(env.begin(), const_cast<char*>("LD_PRELOAD=" NFX_TDI_PRELOAD));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    pid_t child = -1;
    if (::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) {
        child = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

class TdiHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nfx::tdi_host::LoadDriverStack(), STATUS_SUCCESS);
        ASSERT_TRUE(nfx::platform::EnsureStateFolders());
        run_dir_ = nfx::platform::CurrentStatePaths().run_dir;
        ASSERT_EQ(server_.Start(run_dir_, service_uid_), 0);
    }
    void TearDown() override { server_.Stop(); }

    uid_t service_uid_ = ::getuid();
    nfx::platform::ScopedStateRoot state_root_;
    std::string run_dir_;
    DeviceServer server_;
};

// A host whose service runs under another account.
class TdiHostOfAnotherAccountTest : public TdiHostTest {
protected:
    void SetUp() override {
        service_uid_ = ::getuid() + 1;
        TdiHostTest::SetUp();
    }
};

TEST_F(TdiHostTest, TheControlSocketServesOnlyTheServiceAccount) {
    struct stat found {};
    ASSERT_EQ(::stat(DeviceServer::ControlPath(run_dir_).c_str(), &found), 0);
    EXPECT_EQ(found.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(DeviceServer::FeedPath(run_dir_).c_str(), &found), 0);
    EXPECT_EQ(found.st_mode & 0777, 0666u);

    ServiceLink service(DeviceServer::ControlPath(run_dir_));
    DriverMessage next = Message(MSG_GET_NEXT_EVENT);
    EXPECT_TRUE(service.Exchange(next));

    // A packet of another size is refused and changes nothing.
    const int fd = ConnectSeqpacket(DeviceServer::ControlPath(run_dir_));
    const std::uint8_t short_packet[8] = {};
    NfxTdiControlReply reply{};
    ASSERT_EQ(::send(fd, short_packet, sizeof short_packet, 0), 8);
    ASSERT_EQ(::recv(fd, &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER);
    ::close(fd);
}

// The service's link form: once a fetch asks for pushes, the events queued are sent in order after
// each request the host serves, up to the window of events the service has not said it took; the
// rest wait in the driver's queue until it says so. A request asking for no reply gets none.
TEST_F(TdiHostTest, PushedEventsComeInTheQueuesOrderUpToTheWindow) {
    const int fd = ConnectSeqpacket(DeviceServer::ControlPath(run_dir_));
    ASSERT_GE(fd, 0);
    const auto ask = [fd](const DriverMessage& message, std::uint32_t flags, std::uint32_t taken) {
        return SendRequest(fd, LinkRequest(message, flags, taken));
    };
    const auto next = [fd](NfxTdiLinkRecord& record, int timeout_ms) {
        return NextRecord(fd, record, timeout_ms);
    };
    const auto answer_ms = static_cast<int>(nfx::platform::ScaleTimeout(5000));
    NfxTdiLinkRecord record{};
    DriverMessage init = Message(MSG_INIT_EVENT_QUEUE);
    init.mask = EVT_PROCESS_ATTACH | NFX_EVT_MASK_ALL_PROCESSES;
    ASSERT_TRUE(ask(init, 0, 0));
    ASSERT_TRUE(next(record, answer_ms));
    EXPECT_EQ(record.kind, NFX_TDI_LINK_REPLY);
    EXPECT_EQ(record.status, 0);
    ASSERT_TRUE(ask(Message(MSG_GET_NEXT_EVENT), NFX_TDI_LINK_PUSH, 0));
    ASSERT_TRUE(next(record, answer_ms));
    EXPECT_EQ(record.kind, NFX_TDI_LINK_REPLY);

    constexpr std::uint32_t kFirst = 200000, kEvents = NFX_TDI_PUSH_WINDOW + 20;
    for (std::uint32_t i = 0; i < kEvents; ++i) nfx::tdi_host::ProcessStarted(1, kFirst + i);
    std::vector<std::uint32_t> pushed;
    const auto take = [&] {
        while (next(record, 300)) {
            EXPECT_EQ(record.kind, NFX_TDI_LINK_PUSHED);
            DriverMessage event;
            std::memcpy(&event, record.buffer, sizeof event);
            EXPECT_EQ(event.status, NFX_EVENT_COPIED);
            pushed.push_back(event.localAddress);
        }
    };
    take();  // those queued before the host's pushes after the fetch ended, if any
    ASSERT_TRUE(ask(Message(MSG_SET_EVENT_MASK, init.mask), NFX_TDI_LINK_NO_REPLY, 0));
    take();
    EXPECT_EQ(pushed.size(), NFX_TDI_PUSH_WINDOW);
    NfxTdiQueueState state{};
    NfxTdi_GetQueueState(&state);
    EXPECT_EQ(state.queued, kEvents - NFX_TDI_PUSH_WINDOW);

    // Said taken with a request that wants no reply: the rest follows, and nothing else.
    ASSERT_TRUE(
        ask(Message(MSG_SET_EVENT_MASK, init.mask), NFX_TDI_LINK_NO_REPLY, NFX_TDI_PUSH_WINDOW));
    take();
    std::vector<std::uint32_t> expected;
    for (std::uint32_t i = 0; i < kEvents; ++i) expected.push_back(kFirst + i);
    EXPECT_EQ(pushed, expected);
    ::close(fd);
}

// A request that waits while events are there to push is served first: the service gets the
// answer it waits for (a fetch's brings the first event), and the rest are pushed after it, in
// the queue's order.
TEST_F(TdiHostTest, ARequestThatWaitsIsServedBeforeTheEventsArePushed) {
    const int fd = ConnectSeqpacket(DeviceServer::ControlPath(run_dir_));
    ASSERT_GE(fd, 0);
    const auto request = [](const DriverMessage& message, std::uint32_t flags) {
        return LinkRequest(message, flags);
    };
    const auto ask = [fd](const NfxTdiLinkRequest& made) { return SendRequest(fd, made); };
    const auto next = [fd](NfxTdiLinkRecord& record, int timeout_ms) {
        return NextRecord(fd, record, timeout_ms);
    };
    const auto answer_ms = static_cast<int>(nfx::platform::ScaleTimeout(5000));
    NfxTdiLinkRecord record{};
    DriverMessage init = Message(MSG_INIT_EVENT_QUEUE);
    init.mask = EVT_PROCESS_ATTACH | NFX_EVT_MASK_ALL_PROCESSES;
    ASSERT_TRUE(ask(request(init, 0)));
    ASSERT_TRUE(next(record, answer_ms));
    ASSERT_TRUE(ask(request(Message(MSG_GET_NEXT_EVENT), NFX_TDI_LINK_PUSH)));
    ASSERT_TRUE(next(record, answer_ms));
    EXPECT_EQ(record.kind, NFX_TDI_LINK_REPLY);
    // Long after its brief spin the host's thread sleeps: the events queued now wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    constexpr std::uint32_t kFirst = 300000, kEvents = 5;
    for (std::uint32_t i = 0; i < kEvents; ++i) nfx::tdi_host::ProcessStarted(1, kFirst + i);
    // A verdict-like request that wants no reply, and a fetch behind it, in one call: the host
    // serves the first, then finds the fetch waiting.
    NfxTdiLinkRequest requests[2] = {
        request(Message(MSG_SET_EVENT_MASK, init.mask), NFX_TDI_LINK_NO_REPLY),
        request(Message(MSG_GET_NEXT_EVENT), 0)};
    iovec parts[2];
    mmsghdr messages[2] = {};
    for (int i = 0; i < 2; ++i) {
        parts[i] = {&requests[i], sizeof requests[i]};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // Both are queued before the host's thread reads the first: real-time while it sends, this
    // thread is not put off its processor by the thread it wakes.
    const sched_param real_time{1};
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &real_time) != 0) {
        GTEST_SKIP() << "needs a real-time priority (root)";
    }
    const int sent = ::sendmmsg(fd, messages, 2, MSG_NOSIGNAL);
    const sched_param normal{0};
    (void)::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal);
    ASSERT_EQ(sent, 2);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> records;  // kind, event's process
    while (next(record, 300)) {
        DriverMessage event;
        std::memcpy(&event, record.buffer, sizeof event);
        records.emplace_back(record.kind,
                             event.status == NFX_EVENT_COPIED ? event.localAddress : 0);
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{{NFX_TDI_LINK_REPLY, kFirst}};
    for (std::uint32_t i = 1; i < kEvents; ++i)
        expected.emplace_back(NFX_TDI_LINK_PUSHED, kFirst + i);
    EXPECT_EQ(records, expected);
    ::close(fd);
}

// The feed socket is open to every user: peers that connect and leave must not pile up threads
// in the host (each one kept its stack until the host stopped).
TEST_F(TdiHostTest, ConnectionsThatEndLeaveNoThreadBehind) {
    for (int i = 0; i < 50; ++i) {
        const int fd = ConnectSeqpacket(DeviceServer::FeedPath(run_dir_));
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(nfx::platform::ScaleTimeout(5000));
    // Each accept joins the threads that have ended by then. The count is judged where the loop
    // saw it: a look after the loop may meet the accept of its last connection, whose thread is
    // counted while the two before it have not yet ended.
    std::size_t threads = server_.connection_threads();
    while (threads > 2 && std::chrono::steady_clock::now() < deadline) {
        const int fd = ConnectSeqpacket(DeviceServer::FeedPath(run_dir_));
        ASSERT_GE(fd, 0);
        ::close(fd);
        std::this_thread::yield();
        threads = server_.connection_threads();
    }
    EXPECT_LE(threads, 2u);
}

// Threads of this process, as the kernel counts them.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// One packet of the wrong size: every feeder that is served gets STATUS_INVALID_PARAMETER back.
std::optional<NTSTATUS> AskFeed(int fd) {
    const char wrong[3] = {};
    if (::send(fd, wrong, sizeof wrong, MSG_NOSIGNAL) != sizeof wrong) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    NfxTdiFeedReply reply{};
    if (::poll(&p, 1, 1000) != 1 || ::recv(fd, &reply, sizeof reply, 0) != sizeof reply) {
        return std::nullopt;
    }
    return reply.status;
}

// The feed socket is open to every user: idle feeders past the cap of one uid are closed at once,
// take no thread, and one that is held is answered at once.
TEST_F(TdiHostTest, IdleFeedersPastTheCapAreRefusedWithoutThreads) {
    const int threads_before = ThreadCount();
    std::vector<int> held;
    for (std::size_t i = 0; i < DeviceServer::kFeedsPerUid + 50; ++i) {
        held.push_back(ConnectSeqpacket(DeviceServer::FeedPath(run_dir_)));
        ASSERT_GE(held.back(), 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server_.feed_connections() < DeviceServer::kFeedsPerUid &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server_.feed_connections(), DeviceServer::kFeedsPerUid);
    EXPECT_EQ(ThreadCount(), threads_before);
    // The first ones are held and answered; the last ones were closed.
    EXPECT_EQ(AskFeed(held.front()), std::optional<NTSTATUS>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(AskFeed(held.back()), std::nullopt);
    for (const int fd : held) ::close(fd);
}

TEST_F(TdiHostOfAnotherAccountTest, AnswersNothingToAnotherAccount) {
    ServiceLink stranger(DeviceServer::ControlPath(run_dir_));
    DriverMessage refused = Message(MSG_GET_NEXT_EVENT);
    EXPECT_FALSE(stranger.Exchange(refused));
}

TEST_F(TdiHostTest, ARealProgramIsHeldAtConnectUntilTheServiceAnswers) {
    // A web server on 127.0.0.2 that answers every request with 200.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);
    // Connections the kernel completed: a denied connect never sends its SYN, so never one.
    std::atomic<int> served{0};
    struct WebServer {
        int listener;
        std::thread thread;
        ~WebServer() {
            ::shutdown(listener, SHUT_RDWR);
            if (thread.joinable()) thread.join();
            ::close(listener);
        }
    } web{listener, {}};
    web.thread = std::thread([listener, &served] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            served++;
            char request[1024];
            (void)::recv(fd, request, sizeof request, 0);
            static const char kAnswer[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
            (void)::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
            ::close(fd);
        }
    });

    ServiceLink service(DeviceServer::ControlPath(run_dir_));
    ASSERT_NO_FATAL_FAILURE(OpenEventQueue(service, 0x1C6));  // a denied connect is refused

    const std::string url = "http://127.0.0.2:" + std::to_string(port) + "/";
    struct Case {
        const char* name;
        bool through_launcher;  // nfxrun (seccomp), else the LD_PRELOAD interposer
        bool allow;
        int exit_code;
    } const cases[] = {
        // curl's exit code 7: it could not connect.
        {"interposer, denied", false, false, 7},
        {"interposer, allowed", false, true, 0},
        {"launcher, denied", true, false, 7},
        {"launcher, allowed", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child =
            SpawnFed({const_cast<char*>("curl"), const_cast<char*>("-sf"), const_cast<char*>("-o"),
                      const_cast<char*>("/dev/null"), const_cast<char*>(url.c_str())},
                     c.through_launcher, DeviceServer::FeedPath(run_dir_));
        ASSERT_GT(child, 0);
        DriverMessage held;
        ASSERT_TRUE(WaitForConnect(service, port, held));
        EXPECT_STREQ(held.name, "curl");
        if (!c.through_launcher) {
            const std::uint32_t pid = held.pid;
            EXPECT_EQ(pid, static_cast<std::uint32_t>(child));
        }
        const std::uint32_t remote = held.remoteAddress;  // a packed field: copied, not bound
        EXPECT_EQ(remote, 0x7F000002u);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still waiting in connect()
        ASSERT_TRUE(service.Answer(held, c.allow));
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        EXPECT_EQ(served.exchange(0), c.allow ? 1 : 0);
    }
}

}  // namespace

namespace {

// A program's listen and datagram send wait for the verdict through either feeder; denied they
// fail with EACCES, allowed they go on. The address is IPv4-mapped IPv6 in some cases: it reaches
// an IPv4 peer, so it is reported as one.
TEST_F(TdiHostTest, ARealProgramsListenAndDatagramSendWaitForTheVerdict) {
    static const char kPython[] = "/usr/bin/python3";
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
    ServiceLink service(DeviceServer::ControlPath(run_dir_));
    ASSERT_NO_FATAL_FAILURE(OpenEventQueue(service, 0x1C6));  // denied listens and sends fail

    // Prints "ok", or the errno of the failed call.
    static const char kProgram[] =
        "import socket, sys\n"
        "op, family, port = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
        "v6 = family == '6'\n"
        "host = '::ffff:127.0.0.2' if v6 else '127.0.0.2'\n"
        "f = socket.AF_INET6 if v6 else socket.AF_INET\n"
        "try:\n"
        "    if op == 'sendto':\n"
        "        socket.socket(f, socket.SOCK_DGRAM).sendto(b'x', (host, port))\n"
        "    else:\n"
        "        s = socket.socket(f, socket.SOCK_STREAM)\n"
        "        s.bind((host, port))\n"
        "        s.listen()\n"
        "    print('ok')\n"
        "except OSError as e:\n"
        "    print(e.errno)\n";
    struct Case {
        const char* name;
        bool through_launcher;
        const char* operation;
        const char* family;
        bool allow;
        const char* printed;
    } const cases[] = {
        {"launcher, sendto denied", true, "sendto", "4", false, "13"},
        {"launcher, sendto to a mapped address allowed", true, "sendto", "6", true, "ok"},
        {"launcher, listen denied", true, "listen", "4", false, "13"},
        {"launcher, listen allowed", true, "listen", "4", true, "ok"},
        {"interposer, sendto to a mapped address denied", false, "sendto", "6", false, "13"},
        {"interposer, sendto allowed", false, "sendto", "4", true, "ok"},
        {"interposer, listen on a mapped address denied", false, "listen", "6", false, "13"},
        {"interposer, listen allowed", false, "listen", "4", true, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = FreePort();
        ASSERT_NE(port, 0);
        const std::string port_text = std::to_string(port);
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        const pid_t child =
            SpawnFed({const_cast<char*>(kPython), const_cast<char*>("-c"),
                      const_cast<char*>(kProgram), const_cast<char*>(c.operation),
                      const_cast<char*>(c.family), const_cast<char*>(port_text.c_str())},
                     c.through_launcher, DeviceServer::FeedPath(run_dir_), output[1]);
        ASSERT_GT(child, 0);
        ::close(output[1]);
        const std::uint32_t kind = std::string(c.operation) == "sendto" ? EVT_SENDTO : EVT_LISTEN;
        DriverMessage held;
        ASSERT_TRUE(WaitForHeld(service, kind, port, held));
        const std::uint32_t address = kind == EVT_LISTEN ? held.localAddress : held.remoteAddress;
        EXPECT_EQ(address, 0x7F000002u);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still waiting in the call
        ASSERT_TRUE(service.Answer(held, c.allow));
        // Until the program ends, its further held events get the same answer (a listen raises
        // two: one when its connect handler is set, one for the listen request).
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(nfx::platform::ScaleTimeout(20000));
        while (::waitpid(child, &status, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            DriverMessage next = Message(MSG_GET_NEXT_EVENT);
            ASSERT_TRUE(service.Exchange(next));
            if (next.status != NFX_EVENT_COPIED) {
                service.WaitForNotification(10);
            } else if (next.sequence != 0) {
                (void)service.Answer(next, c.allow);
            }
        }
        ASSERT_TRUE(WIFEXITED(status)) << status;
        char printed[16] = {};
        const ssize_t n = ::read(output[0], printed, sizeof printed - 1);
        ::close(output[0]);
        EXPECT_EQ(std::string(printed, n > 0 ? static_cast<std::size_t>(n) : 0),
                  std::string(c.printed) + "\n");
    }
}

}  // namespace

namespace {

using nfx::kobj::testing::ChildProcess;

// A listening socket on 127.0.0.2 that nobody accepts from: the kernel completes up to `backlog`
// connections. With a backlog of 0 and one connection made, a further SYN is dropped: a peer that
// never answers. Its port, or 0.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    explicit Listener(int backlog) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x7F000002);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, backlog) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~Listener() { ::close(fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
};

// True when a socket of this host is sending its SYN to 127.0.0.2:port (/proc/net/tcp: state 02).
bool SynSentTo(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    char remote[32];
    std::snprintf(remote, sizeof remote, "0200007F:%04X 02", port);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(remote) != std::string::npos) return true;
    }
    return false;
}

// A program whose one thread is held (for a verdict, or by a peer that never answers) goes on in
// its other threads, through either feeder: its main thread closes a socket and connects (a
// call reported and decided meanwhile), and a child it forks then is reported with its own id and
// gets its own verdict, all while the held call still waits.
TEST_F(TdiHostTest, ACallHeldHoldsOnlyItsOwnThreadThroughEitherFeeder) {
    Listener quick(64), prompted(8), dead(0);
    ASSERT_NE(quick.port, 0);
    ASSERT_NE(prompted.port, 0);
    ASSERT_NE(dead.port, 0);
    // Fills the dead listener's queue; open for the whole test.
    struct Filler {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~Filler() { ::close(fd); }
    } filler;
    sockaddr_in dead_address{};
    dead_address.sin_family = AF_INET;
    dead_address.sin_addr.s_addr = htonl(0x7F000002);
    dead_address.sin_port = htons(dead.port);
    ASSERT_EQ(::connect(filler.fd, reinterpret_cast<sockaddr*>(&dead_address), sizeof dead_address),
              0);
    ServiceLink service(DeviceServer::ControlPath(run_dir_));
    OpenAsHoldingService(service);

    const std::string feed = "NFX_TDI_FEED=" + DeviceServer::FeedPath(run_dir_);
    struct Case {
        const char* name;
        bool through_launcher;
        bool on_prompt;  // held for a verdict, else by a peer that never answers
    } const cases[] = {
        {"interposer, held for a verdict", false, true},
        {"launcher, held for a verdict", true, true},
        {"launcher, held by a dead peer", true, false},
        {"interposer, held by a dead peer", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t held_port = c.on_prompt ? prompted.port : dead.port;
        const std::vector<std::string> arguments = {
            std::to_string(held_port), std::to_string(quick.port), c.on_prompt ? "prompt" : "dead"};
        std::unique_ptr<ChildProcess> run;
        if (c.through_launcher) {
            std::vector<std::string> args = {NFX_HELD_CALL_PROBE};
            args.insert(args.end(), arguments.begin(), arguments.end());
            run = std::make_unique<ChildProcess>(NFX_TDI_RUN, args, std::vector<std::string>{feed});
        } else {
            run = std::make_unique<ChildProcess>(
                NFX_HELD_CALL_PROBE, arguments,
                std::vector<std::string>{feed, "LD_PRELOAD=" NFX_TDI_PRELOAD});
        }
        ServeHeldCallProbe(service, *run, held_port, quick.port, c.on_prompt,
                           [&] { return SynSentTo(dead.port); });
    }
}

}  // namespace

namespace {

// A program started from nothing the host feeds is seen start, run another program and end, in
// that order, through the kernel's process connector (root).
// A send with TCP Fast Open under nfxrun, a connect inside a send that would go unreported, is
// answered as by a kernel with Fast Open off for clients: no connection is made.
TEST_F(TdiHostTest, AFastOpenSendUnderNfxrunIsAnsweredAsWithFastOpenOff) {
    static const char kPython[] = "/usr/bin/python3";
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000002);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string program =
        "import socket\n"
        "s = socket.socket()\n"
        "try:\n"
        "    s.sendto(b'x', socket.MSG_FASTOPEN, ('127.0.0.2', " +
        std::to_string(ntohs(address.sin_port)) +
        "))\n"
        "    print('sent')\n"
        "except OSError as e:\n"
        "    print(e.errno)\n";
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const pid_t child = SpawnFed(
        {const_cast<char*>(kPython), const_cast<char*>("-c"), const_cast<char*>(program.c_str())},
        true, DeviceServer::FeedPath(run_dir_), output[1]);
    ::close(output[1]);
    ASSERT_GT(child, 0);
    std::string printed;
    char bytes[64];
    ssize_t n;
    while ((n = ::read(output[0], bytes, sizeof bytes)) > 0)
        printed.append(bytes, static_cast<std::size_t>(n));
    ::close(output[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(printed, std::to_string(EOPNOTSUPP) + "\n");
    EXPECT_EQ(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1) << "a connection was made";
    ::close(listener);
}

TEST_F(TdiHostTest, ProcessStartsProgramChangesAndExitsReachTheDriver) {
    if (::geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
    if (const std::string failed = server_.StartProcessEvents(); !failed.empty()) {
        GTEST_SKIP() << failed;
    }
    ServiceLink service(DeviceServer::ControlPath(run_dir_));
    DriverMessage init = Message(MSG_INIT_EVENT_QUEUE);
    init.mask = 0x1FFFFF | NFX_EVT_PRE_OPERATION | NFX_EVT_MASK_ALL_PROCESSES;
    ASSERT_TRUE(service.Exchange(init));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/true", "true", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const auto pid = static_cast<std::uint32_t>(child);
    const auto self = static_cast<std::uint32_t>(::getpid());
    // (kind, parent) of the child's events: started by this process; on exec ended and started
    // again, with this process as its parent; ended.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(nfx::platform::ScaleTimeout(20000));
    while (seen.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        DriverMessage next = Message(MSG_GET_NEXT_EVENT);
        ASSERT_TRUE(service.Exchange(next));
        if (next.status != NFX_EVENT_COPIED) {
            service.WaitForNotification(100);
            continue;
        }
        if (next.sequence != 0) (void)service.Answer(next, true);
        if ((next.flags & (EVT_PROCESS_ATTACH | EVT_PROCESS_DETACH)) != 0 &&
            next.localAddress == pid) {
            // Packed fields: taken by value, never bound to references.
            const std::uint32_t flags = next.flags;
            const std::uint32_t parent = next.remoteAddress;
            seen.emplace_back(flags, parent);
        }
    }
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {EVT_PROCESS_ATTACH, self},
        {EVT_PROCESS_DETACH, self},
        {EVT_PROCESS_ATTACH, self},
        {EVT_PROCESS_DETACH, self},
    };
    EXPECT_EQ(seen, expected);
}

// A process of nobody that reports `operation` about itself to the feed (naming init as its
// parent) and then waits to be killed; nobody must be able to reach the feed socket.
struct NobodyFeeder {
    pid_t pid = -1;
    std::optional<NTSTATUS> reply;  // the feed's answer
};
NobodyFeeder FeedAsNobody(const std::string& feed, std::uint32_t operation) {
    NobodyFeeder fed;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return fed;
    fed.pid = ::fork();
    if (fed.pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(3);
        }
        const int fd = ConnectSeqpacket(feed);
        NfxTdiFeedRequest request;
        std::memset(&request, 0, sizeof request);
        request.operation = operation;
        request.pid = static_cast<std::uint32_t>(::getpid());
        request.parentPid = 1;
        NfxTdiFeedReply reply{};
        if (fd < 0 || ::send(fd, &request, sizeof request, 0) != sizeof request ||
            ::recv(fd, &reply, sizeof reply, 0) != sizeof reply) {
            reply.status = -1;
        }
        (void)!::write(ready[1], &reply.status, sizeof reply.status);
        ::pause();  // until the test ends it: the process runs while it is looked at
        ::_exit(0);
    }
    ::close(ready[1]);
    NTSTATUS status = 0;
    if (fed.pid > 0 && ::read(ready[0], &status, sizeof status) == sizeof status && status != -1) {
        fed.reply = status;
    }
    ::close(ready[0]);
    return fed;
}

void EndNobodyFeeder(const NobodyFeeder& fed) {
    if (fed.pid <= 0) return;
    ::kill(fed.pid, SIGKILL);
    int status = 0;
    (void)::waitpid(fed.pid, &status, 0);
}

// Why the feed cannot be tried as nobody here; empty when it can.
std::string NobodyFeedSkipReason(const std::string& run_dir) {
    if (::geteuid() != 0) return "needs root: the feeder runs as nobody";
    for (std::string p = run_dir; !p.empty() && p != "/"; p = p.substr(0, p.rfind('/'))) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            return "nobody cannot reach the feed socket through " + p;
        }
    }
    return {};
}

// The first process event of pid's kind `kind` the driver queues within timeout_ms: its parent.
std::optional<std::uint32_t> ProcessEventParent(ServiceLink& service, std::uint32_t kind,
                                                std::uint32_t pid, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(
                              nfx::platform::ScaleTimeout(static_cast<std::uint32_t>(timeout_ms)));
    while (std::chrono::steady_clock::now() < deadline) {
        DriverMessage next = Message(MSG_GET_NEXT_EVENT);
        if (!service.Exchange(next)) return std::nullopt;
        if (next.status != NFX_EVENT_COPIED) {
            service.WaitForNotification(50);
            continue;
        }
        if (next.sequence != 0) (void)service.Answer(next, true);
        if ((next.flags & kind) != 0 && next.localAddress == pid) {
            return static_cast<std::uint32_t>(next.remoteAddress);
        }
    }
    return std::nullopt;
}

// A user's feeder speaks for that user's processes, but not beyond what the kernel says of them:
// a start names the parent the kernel gives (a program cannot give itself a trusted parent, here
// init, in place of the program that started it), and the end of a process that still runs is
// refused (the service lets a gone program's held calls go).
TEST_F(TdiHostTest, AUsersFeederReportsItsProcessesStartsAndEndsOnlyAsTheyAre) {
    if (const std::string reason = NobodyFeedSkipReason(run_dir_); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    ServiceLink service(DeviceServer::ControlPath(run_dir_));
    DriverMessage init = Message(MSG_INIT_EVENT_QUEUE);
    init.mask = 0x1FFFFF | NFX_EVT_PRE_OPERATION | NFX_EVT_MASK_ALL_PROCESSES;
    ASSERT_TRUE(service.Exchange(init));
    const std::string feed = DeviceServer::FeedPath(run_dir_);
    const auto self = static_cast<std::uint32_t>(::getpid());

    const NobodyFeeder started = FeedAsNobody(feed, NFX_FEED_PROCESS_START);
    EXPECT_EQ(started.reply, std::optional<NTSTATUS>(STATUS_SUCCESS));
    const auto parent = ProcessEventParent(service, EVT_PROCESS_ATTACH,
                                           static_cast<std::uint32_t>(started.pid), 10000);
    EndNobodyFeeder(started);
    EXPECT_EQ(parent, std::optional<std::uint32_t>(self)) << "init named: the feeder's word";

    const NobodyFeeder ended = FeedAsNobody(feed, NFX_FEED_PROCESS_EXIT);
    EXPECT_EQ(ended.reply, std::optional<NTSTATUS>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(
        ProcessEventParent(service, EVT_PROCESS_DETACH, static_cast<std::uint32_t>(ended.pid), 500),
        std::nullopt);
    EndNobodyFeeder(ended);
}
}  // namespace

namespace {

// A real program, under nfxrun or with the interposer, binds, listens, accepts a connection, sends
// a datagram with sendmsg() and, on a connected datagram socket, two with send() and one with
// sendmsg(), and closes its sockets: the driver sees each call in order with its ends (the later
// sends to the same peer raise nothing, and the peer gets them as sent), and each socket's close
// while the program still runs. A call the driver refuses fails in the program with EACCES.
TEST_F(TdiHostTest, ARealProgramsBindsAcceptsSendsAndClosesReachTheDriverThroughEitherFeeder) {
    static const char kPython[] = "/usr/bin/python3";
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
    // This stand-in service decides binds and accepts too, which the real one lets go at once:
    // the driver holds them for it.
    NfxTdi_SetHeldKinds(NFX_EVT_VERDICT_KINDS | EVT_SOCKET_BIND | EVT_ACCEPT);
    struct RestoreHeldKinds {
        ~RestoreHeldKinds() { NfxTdi_SetHeldKinds(NFX_EVT_VERDICT_KINDS); }
    } const restore_held_kinds;
    ServiceLink service(DeviceServer::ControlPath(run_dir_));
    // Denied associations, connects, listens and datagram sends are refused; accepts always are.
    ASSERT_NO_FATAL_FAILURE(OpenEventQueue(service, 0x1C6 | 0x20));

    // Two datagram receivers, so no port-unreachable answer fails a later send.
    struct Receiver {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::uint16_t port = 0;
        Receiver() {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(0x7F000002);
            socklen_t length = sizeof address;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
                port = ntohs(address.sin_port);
            }
        }
        ~Receiver() { ::close(fd); }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
    } const to_sendmsg, to_send;
    ASSERT_NE(to_sendmsg.port, 0);
    ASSERT_NE(to_send.port, 0);

    // Prints each step's outcome ("<step> ok" or "<step> <errno>"), then "closed" once its
    // sockets are closed, and waits for its standard input to end.
    static const char kProgram[] =
        "import os, socket, sys\n"
        "listen_port, sendmsg_port, send_port = map(int, sys.argv[1:4])\n"
        "def step(name, call):\n"
        "    try:\n"
        "        result = call()\n"
        "        print(name, 'ok', flush=True)\n"
        "        return result\n"
        "    except OSError as e:\n"
        "        print(name, e.errno, flush=True)\n"
        "print('pid', os.getpid(), flush=True)\n"
        "server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
        "step('bind', lambda: server.bind(('127.0.0.2', listen_port)))\n"
        "step('listen', lambda: server.listen())\n"
        "client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
        "step('connect', lambda: client.connect(('127.0.0.2', listen_port)))\n"
        "print('client', client.getsockname()[1], flush=True)\n"
        "accepted = step('accept', server.accept)\n"
        "udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "step('sendmsg', lambda: udp.sendmsg([b'a', b'b'], [], 0, ('127.0.0.2', sendmsg_port)))\n"
        "udp.connect(('127.0.0.2', send_port))\n"
        "step('send', lambda: udp.send(b'c'))\n"
        "step('send again', lambda: udp.send(b'd'))\n"
        "step('sendmsg connected', lambda: udp.sendmsg([b'e', b'f']))\n"
        "for s in [accepted[0] if accepted else None, client, server, udp]:\n"
        "    if s: s.close()\n"
        "print('closed', flush=True)\n"
        "sys.stdin.read()\n";

    struct Case {
        const char* name;
        std::uint32_t refused;       // the kind of the first pre event refused (0: none)
        std::uint16_t refused_port;  // and its remote port (0: any)
        const char* failing;         // the step that then fails with EACCES
    } const cases[] = {
        {"all allowed", 0, 0, nullptr},
        {"bind refused", EVT_SOCKET_BIND, 0, "bind"},
        {"accept refused", EVT_ACCEPT, 0, "accept"},
        {"sendmsg refused", EVT_SENDTO, to_sendmsg.port, "sendmsg"},
        // The send after a refused one asks again, and is let go.
        {"send on the connected socket refused", EVT_SENDTO, to_send.port, "send"},
    };
    for (const bool through_launcher : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(through_launcher ? "nfxrun, " : "interposer, ") + c.name);
            const std::uint16_t listen_port = FreePort();
            ASSERT_NE(listen_port, 0);
            std::vector<std::string> arguments = {kPython,
                                                  "-c",
                                                  kProgram,
                                                  std::to_string(listen_port),
                                                  std::to_string(to_sendmsg.port),
                                                  std::to_string(to_send.port)};
            if (through_launcher) arguments.insert(arguments.begin(), NFX_TDI_RUN);
            int output[2], input[2];
            ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
            ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
            const std::string feed = "NFX_TDI_FEED=" + DeviceServer::FeedPath(run_dir_);
            std::vector<char*> env = {const_cast<char*>(feed.c_str()),
                                      const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
            if (!through_launcher) {
                env.insert(env.begin(), const_cast<char*>("LD_PRELOAD=" NFX_TDI_PRELOAD));
            }
            std::vector<char*> argv;
            for (const std::string& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
            pid_t child = -1;
            ASSERT_EQ(::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), env.data()),
                      0);
            posix_spawn_file_actions_destroy(&actions);
            ::close(output[1]);
            ::close(input[0]);
            int release = input[1];  // closed to let the program end

            // Serves the driver's events until the program ends, reading its output meanwhile.
            struct Seen {
                std::uint32_t flags, local_address, remote_address, pid;
                std::uint16_t local_port, remote_port;
            };
            std::vector<Seen> seen;
            std::string printed;
            bool refused_one = false;
            std::size_t closes_seen = 0;  // seen while the program waits to be let end
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(nfx::platform::ScaleTimeout(30000));
            while (::waitpid(child, &status, WNOHANG) == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                pollfd readable{output[0], POLLIN, 0};
                while (::poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN) != 0) {
                    char bytes[256];
                    const ssize_t n = ::read(output[0], bytes, sizeof bytes);
                    if (n <= 0) break;
                    printed.append(bytes, static_cast<std::size_t>(n));
                }
                DriverMessage next = Message(MSG_GET_NEXT_EVENT);
                ASSERT_TRUE(service.Exchange(next));
                if (next.status != NFX_EVENT_COPIED) {
                    // Every socket's close is seen while the program still runs; then it may
                    // end.
                    const bool closed = printed.find("closed\n") != std::string::npos;
                    if (release >= 0 && closed && (c.refused != 0 || closes_seen >= 4)) {
                        ::close(release);
                        release = -1;
                    }
                    service.WaitForNotification(20);
                    continue;
                }
                const Seen event{next.flags, next.localAddress, next.remoteAddress,
                                 next.pid,   next.localPort,    next.remotePort};
                seen.push_back(event);
                if ((event.flags & EVT_CLOSE_SOCKET) != 0) ++closes_seen;
                if (next.sequence != 0) {
                    const bool refuse =
                        !refused_one && c.refused != 0 &&
                        event.flags == (c.refused | NFX_EVT_PRE_OPERATION) &&
                        (c.refused_port == 0 || event.remote_port == c.refused_port);
                    refused_one = refused_one || refuse;
                    (void)service.Answer(next, !refuse);
                }
            }
            if (release >= 0) ::close(release);
            ::close(output[0]);
            ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << printed;
            EXPECT_EQ(WEXITSTATUS(status), 0) << printed;
            const auto value_after = [&](const std::string& key) -> std::string {
                const std::size_t at = printed.find(key + " ");
                if (at == std::string::npos) return {};
                const std::size_t from = at + key.size() + 1;
                return printed.substr(from, printed.find('\n', from) - from);
            };
            const auto pid = static_cast<std::uint32_t>(std::stoul("0" + value_after("pid")));
            const auto client_port =
                static_cast<std::uint16_t>(std::stoul("0" + value_after("client")));
            for (const char* step : {"bind", "listen", "connect", "accept", "sendmsg", "send",
                                     "send again", "sendmsg connected"}) {
                const bool fails = c.failing != nullptr && std::string(step) == c.failing;
                EXPECT_EQ(value_after(step), fails ? "13" : "ok") << step << "\n" << printed;
            }
            if (c.refused != 0) continue;

            // The program's pre events of these kinds, in order, with their ends.
            constexpr std::uint32_t kLoopback2 = 0x7F000002;
            std::vector<std::string> order;
            std::size_t sends_to_connected_peer = 0;
            for (const Seen& event : seen) {
                if (event.pid != pid) continue;
                const std::uint32_t kind = event.flags & ~NFX_EVT_PRE_OPERATION;
                const bool pre = (event.flags & NFX_EVT_PRE_OPERATION) != 0;
                if (pre && kind == EVT_SOCKET_BIND && event.local_address == kLoopback2 &&
                    event.local_port == listen_port && order.empty()) {
                    order.push_back("bind");
                } else if (pre && kind == EVT_LISTEN && event.local_port == listen_port &&
                           std::find(order.begin(), order.end(), "listen") == order.end()) {
                    order.push_back("listen");
                } else if (pre && kind == EVT_ACCEPT) {
                    EXPECT_EQ(event.local_address, kLoopback2);
                    EXPECT_EQ(event.local_port, listen_port);
                    EXPECT_EQ(event.remote_port, client_port);
                    order.push_back("accept");
                } else if (pre && kind == EVT_SENDTO && event.remote_port == to_sendmsg.port) {
                    EXPECT_EQ(event.remote_address, kLoopback2);
                    order.push_back("sendmsg");
                } else if (pre && kind == EVT_SENDTO && event.remote_port == to_send.port) {
                    EXPECT_EQ(event.remote_address, kLoopback2);
                    if (sends_to_connected_peer++ == 0) order.push_back("send");
                } else if (kind == EVT_CLOSE_SOCKET) {
                    // The accepted connection, the client, the listener and the datagram socket.
                    if (event.local_port == listen_port && event.remote_port == client_port) {
                        order.push_back("close accepted");
                    } else if (event.remote_port == listen_port) {
                        order.push_back("close client");
                    } else if (event.local_port == listen_port && event.remote_port == 0) {
                        order.push_back("close listener");
                    } else if (event.remote_port == to_send.port) {
                        order.push_back("close datagram");
                    }
                }
            }
            EXPECT_EQ(sends_to_connected_peer, 1u);
            // The connected peer got the three sends as the program made them (the last ones of
            // its queue: refused runs before may have sent some too).
            std::vector<std::string> received;
            char datagram[64];
            ssize_t got;
            while ((got = ::recv(to_send.fd, datagram, sizeof datagram, MSG_DONTWAIT)) >= 0) {
                received.emplace_back(datagram, static_cast<std::size_t>(got));
            }
            ASSERT_GE(received.size(), 3u);
            EXPECT_EQ(std::vector<std::string>(received.end() - 3, received.end()),
                      (std::vector<std::string>{"c", "d", "ef"}));
            ASSERT_GE(order.size(), 5u) << printed;
            const std::vector<std::string> calls(order.begin(), order.begin() + 5);
            EXPECT_EQ(calls,
                      (std::vector<std::string>{"bind", "listen", "accept", "sendmsg", "send"}));
            std::vector<std::string> closes(order.begin() + 5, order.end());
            std::sort(closes.begin(), closes.end());
            EXPECT_EQ(closes, (std::vector<std::string>{"close accepted", "close client",
                                                        "close datagram", "close listener"}));
            EXPECT_GE(closes_seen, 4u);
        }
}

}  // namespace

namespace {

// Runs a python3 program through a feeder with `arguments`, serving the driver's events until it
// ends: each held event is passed to `answer` (which may take its time) and answered as it says.
// Returns what the program printed; its exit status in `status`.
template <typename Answer>
std::string RunFedPython(ServiceLink& service, const std::string& feed_path, bool through_launcher,
                         const char* program, const std::vector<std::string>& arguments,
                         Answer answer, int& status) {
    std::vector<std::string> words = {"/usr/bin/python3", "-c", program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return {};
    const pid_t child = SpawnFed(argv, through_launcher, feed_path, output[1]);
    ::close(output[1]);
    std::string printed;
    status = -1;
    if (child <= 0) {
        ::close(output[0]);
        return printed;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(nfx::platform::ScaleTimeout(30000));
    int reaped = 0;
    while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        DriverMessage next = Message(MSG_GET_NEXT_EVENT);
        if (!service.Exchange(next)) break;
        if (next.status != NFX_EVENT_COPIED) {
            service.WaitForNotification(20);
        } else if (next.sequence != 0) {
            (void)service.Answer(next, answer(next));
        }
    }
    if (reaped == 0) {
        ::kill(child, SIGKILL);
        (void)::waitpid(child, &status, 0);
    }
    char bytes[256];
    ssize_t n;
    while ((n = ::read(output[0], bytes, sizeof bytes)) > 0) {
        printed.append(bytes, static_cast<std::size_t>(n));
    }
    ::close(output[0]);
    return printed;
}

using nfx::tdi_testing::PrintedAfter;

// A signal interrupts an accept() under nfxrun after the launcher took its connection (the
// driver's verdict on it is still pending): the call fails with EINTR, or is restarted under
// SA_RESTART, and the connection is not lost: the next accept on the socket (or the restarted
// one) gets it, without asking the driver again.
TEST_F(TdiHostTest, AnAcceptInterruptedAfterNfxrunTookItsConnectionLeavesItForTheNextAccept) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    NfxTdi_SetHeldKinds(NFX_EVT_VERDICT_KINDS | EVT_ACCEPT);
    struct RestoreHeldKinds {
        ~RestoreHeldKinds() { NfxTdi_SetHeldKinds(NFX_EVT_VERDICT_KINDS); }
    } const restore_held_kinds;
    ServiceLink service(DeviceServer::ControlPath(run_dir_));
    ASSERT_NO_FATAL_FAILURE(OpenEventQueue(service, 0x1C6 | 0x20));

    // The alarm comes while the accept's verdict is held; "restart" makes its handler return
    // with SA_RESTART set, else it raises (EINTR). A later alarm ends an accept that never
    // returns.
    static const char kProgram[] =
        "import signal, socket, sys\n"
        "restart = sys.argv[1] == 'restart'\n"
        "server = socket.socket()\n"
        "server.bind(('127.0.0.2', 0))\n"
        "server.listen()\n"
        "client = socket.socket()\n"
        "client.connect(server.getsockname())\n"
        "print('client', client.getsockname()[1], flush=True)\n"
        "class Interrupted(Exception): pass\n"
        "def on_alarm(*_):\n"
        "    if not restart: raise Interrupted()\n"
        "signal.signal(signal.SIGALRM, on_alarm)\n"
        "signal.siginterrupt(signal.SIGALRM, not restart)\n"
        "def accept(name, seconds):\n"
        "    signal.setitimer(signal.ITIMER_REAL, seconds)\n"
        "    try:\n"
        "        connection, peer = server.accept()\n"
        "        signal.setitimer(signal.ITIMER_REAL, 0)\n"
        "        print(name, peer[1], flush=True)\n"
        "        return connection\n"
        "    except Interrupted:\n"
        "        print(name, 'interrupted', flush=True)\n"
        "connection = accept('first', 0.3)\n"
        "if connection is None:\n"
        "    restart = False\n"
        "    if sys.argv[1] == 'poll':\n"
        "        import select\n"
        "        p = select.poll()\n"
        "        p.register(server, select.POLLIN)\n"
        "        print('woken', 'yes' if p.poll(5000) else 'no', flush=True)\n"
        "    connection = accept('second', 10)\n"
        "if connection:\n"
        "    client.sendall(b'same')\n"
        "    print('got', connection.recv(4).decode(), flush=True)\n"
        "if sys.argv[1] == 'poll':\n"
        "    server.setblocking(False)\n"
        "    try:\n"
        "        server.accept()\n"
        "        print('more', 'yes', flush=True)\n"
        "    except BlockingIOError:\n"
        "        print('more', 'no', flush=True)\n";
    struct Case {
        const char* name;
        const char* mode;
        const char* first;  // "interrupted", or "client" for the client's port
        bool second;        // a second accept gets the connection
    } const cases[] = {
        {"EINTR, the next accept gets it", "eintr", "interrupted", true},
        {"SA_RESTART, the restarted accept gets it", "restart", "client", false},
        // An event loop's wait on the listener is woken for the kept connection; the launcher's
        // own connection that wakes it is never handed to the program.
        {"EINTR, a poll on the listener wakes for it", "poll", "interrupted", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int accepts_asked = 0;
        int status = 0;
        const std::string printed = RunFedPython(
            service, DeviceServer::FeedPath(run_dir_), true, kProgram, {c.mode},
            [&](const DriverMessage& event) {
                if (event.flags == (EVT_ACCEPT | NFX_EVT_PRE_OPERATION) && accepts_asked++ == 0) {
                    // Past the program's alarm.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                }
                return true;
            },
            status);
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << printed;
        EXPECT_EQ(WEXITSTATUS(status), 0) << printed;
        const std::string client = PrintedAfter(printed, "client");
        ASSERT_FALSE(client.empty()) << printed;
        EXPECT_EQ(PrintedAfter(printed, "first"),
                  std::string(c.first) == "client" ? client : c.first)
            << printed;
        if (c.second) {
            EXPECT_EQ(PrintedAfter(printed, "second"), client) << printed;
        }
        EXPECT_EQ(PrintedAfter(printed, "got"), "same") << printed;
        if (std::string(c.mode) == "poll") {
            EXPECT_EQ(PrintedAfter(printed, "woken"), "yes") << printed;
            EXPECT_EQ(PrintedAfter(printed, "more"), "no") << printed;
        }
        EXPECT_EQ(accepts_asked, 1) << printed;
    }
}

// A blocking accept() on a listener with SO_RCVTIMEO fails with EAGAIN once its time passes,
// under either feeder, as without one.
TEST_F(TdiHostTest, AnAcceptOnAListenerWithAReceiveTimeoutFailsWithEagainUnderEitherFeeder) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    ServiceLink service(DeviceServer::ControlPath(run_dir_));
    ASSERT_NO_FATAL_FAILURE(OpenEventQueue(service, 0x1C6));
    // Prints the accept's errno and how long it waited; an alarm ends an accept that waits on.
    static const char kProgram[] =
        "import signal, socket, struct, time\n"
        "def on_alarm(*_): raise TimeoutError()\n"
        "signal.signal(signal.SIGALRM, on_alarm)\n"
        "server = socket.socket()\n"
        "server.bind(('127.0.0.2', 0))\n"
        "server.listen()\n"
        "server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack('ll', 0, 300000))\n"
        "signal.setitimer(signal.ITIMER_REAL, 10)\n"
        "start = time.monotonic()\n"
        "try:\n"
        "    server.accept()\n"
        "    print('accepted')\n"
        "except TimeoutError:\n"
        "    print('waited on')\n"
        "except OSError as e:\n"
        "    print('errno', e.errno)\n"
        "print('elapsed', int((time.monotonic() - start) * 1000))\n";
    for (const bool through_launcher : {true, false}) {
        SCOPED_TRACE(through_launcher ? "nfxrun" : "interposer");
        int status = 0;
        const std::string printed = RunFedPython(
            service, DeviceServer::FeedPath(run_dir_), through_launcher, kProgram, {},
            [](const DriverMessage&) { return true; }, status);
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << printed;
        EXPECT_EQ(PrintedAfter(printed, "errno"), std::to_string(EAGAIN)) << printed;
        const int waited = std::atoi(PrintedAfter(printed, "elapsed").c_str());
        EXPECT_GE(waited, 290) << printed;
        EXPECT_LT(waited, 5000) << printed;
    }
}

}  // namespace

namespace {

// Binds a socket file at `path` and closes it: the file a killed host leaves.
void LeaveStaleSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_LT(path.size(), sizeof(sockaddr_un::sun_path));
    const sockaddr_un address = UnixAddress(path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

bool Accepts(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const sockaddr_un address = UnixAddress(path);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

// A host started again after a crash finds the notification event still held by the service that
// waited on it: it takes the event over, unless a host answers at the control socket.
// A program under nfxrun cannot queue its socket calls to an io_uring, where the kernel would make
// them with no system call of the program's to hold: setting one up fails with ENOSYS, as on a
// kernel without io_uring, so the program makes its plain calls.
TEST(TdiHostLauncherTest, AnIoUringIsAnsweredAsByAKernelWithoutOne) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    // Prints "ok" when a ring was set up, else the errno.
    static const char kProgram[] =
        "import ctypes, os\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "params = ctypes.create_string_buffer(120)\n"
        "fd = libc.syscall(425, 4, params)\n"
        "print('ok' if fd >= 0 else ctypes.get_errno(), flush=True)\n";
    int plain_printed = 0;
    for (const bool launcher : {false, true}) {
        SCOPED_TRACE(launcher ? "nfxrun" : "plain");
        std::vector<std::string> args = {"NFX_TDI_FEED=/nonexistent"};
        if (launcher) args.push_back(NFX_TDI_RUN);
        args.insert(args.end(), {"/usr/bin/python3", "-c", kProgram});
        ChildProcess program("/usr/bin/env", args);
        const auto printed = program.ReadLine(static_cast<int>(nfx::platform::ScaleTimeout(20000)));
        ASSERT_TRUE(printed.has_value());
        if (!launcher) {
            // A kernel (or its settings) without io_uring: nothing to show.
            if (*printed != "ok") GTEST_SKIP() << "no io_uring here: " << *printed;
            ++plain_printed;
        } else {
            EXPECT_EQ(*printed, std::to_string(ENOSYS));
        }
        EXPECT_EQ(program.Wait(static_cast<int>(nfx::platform::ScaleTimeout(10000))), 0);
    }
    EXPECT_EQ(plain_printed, 1);
}

// A close nfxrun learns of at the descriptor's next connect costs the program no round trip of its
// own: it reaches the feed socket together with that connect, ahead of it on the same connection,
// so the host still takes the close first. Judged by a stand-in for the host that answers a close
// only once the next request is there: a feeder that waits for the close's answer before it sends
// the connect sends nothing.
TEST(TdiHostLauncherTest, AClosedSocketsReportRidesWithTheNextConnectAheadOfIt) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    nfx::platform::ScopedStateRoot state_root;
    const std::string feed_path = state_root.path() + "/stand-in.feed";
    const int server = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    ASSERT_LT(feed_path.size(), sizeof(sockaddr_un::sun_path));
    const sockaddr_un address = UnixAddress(feed_path);
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 16), 0);
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof loopback;
    ASSERT_EQ(::bind(peer, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(::listen(peer, 64), 0);
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&loopback), &length), 0);

    // What the stand-in saw on each connection, in order: the operation and the descriptor, and
    // for a close whether the next request was already queued behind it.
    struct Seen {
        std::uint32_t operation, key;
        bool next_queued;
    };
    std::map<std::size_t, std::vector<Seen>> seen;  // by connection
    std::atomic<bool> stop{false};
    std::thread stand_in([&] {
        std::vector<pollfd> fds{{server, POLLIN, 0}};
        while (!stop) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
                if (i == 0) {
                    const int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
                    if (accepted >= 0) fds.push_back({accepted, POLLIN, 0});
                    continue;
                }
                NfxTdiFeedRequest request{};
                if (::recv(fds[i].fd, &request, sizeof request, 0) != sizeof request) {
                    ::close(fds[i].fd);
                    fds[i].fd = -fds[i].fd - 1;  // ignored by poll from now on
                    continue;
                }
                // A close is not answered until the next request is there (or two seconds
                // passed): a feeder that waits for the close's answer sends nothing meanwhile.
                NfxTdiFeedRequest next{};
                pollfd more{fds[i].fd, POLLIN, 0};
                const bool queued =
                    request.operation == NFX_FEED_CLOSE && ::poll(&more, 1, 2000) == 1 &&
                    ::recv(fds[i].fd, &next, sizeof next, MSG_PEEK | MSG_DONTWAIT) == sizeof next;
                seen[i].push_back({request.operation, request.socketKey, queued});
                const NfxTdiFeedReply reply{0};
                (void)::send(fds[i].fd, &reply, sizeof reply, MSG_NOSIGNAL);
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].fd >= 0) ::close(fds[i].fd);
        }
    });
    const std::string program =
        "import socket\n"
        "for _ in range(6):\n"
        "    s = socket.socket()\n"
        "    s.connect(('127.0.0.1', " +
        std::to_string(ntohs(loopback.sin_port)) +
        "))\n"
        "    s.close()\n"
        "print('done', flush=True)\n";
    ChildProcess run("/usr/bin/env",
                     {"NFX_TDI_FEED=" + feed_path, NFX_TDI_RUN, "/usr/bin/python3", "-c", program});
    EXPECT_EQ(run.ReadLine(static_cast<int>(nfx::platform::ScaleTimeout(20000))), "done");
    EXPECT_EQ(run.Wait(static_cast<int>(nfx::platform::ScaleTimeout(10000))), 0);
    stop = true;
    stand_in.join();
    ::close(server);
    ::close(peer);

    // Every close reported from a connect's call came with that connect behind it, for the same
    // descriptor; the sweeper's and the end's closes come alone and are not counted.
    int connects = 0, closes_with_their_connect = 0;
    for (const auto& [connection, requests] : seen) {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            if (requests[i].operation == NFX_FEED_CONNECT) ++connects;
            if (requests[i].operation != NFX_FEED_CLOSE || i + 1 == requests.size() ||
                requests[i + 1].operation != NFX_FEED_CONNECT) {
                continue;
            }
            EXPECT_EQ(requests[i + 1].key, requests[i].key);
            EXPECT_TRUE(requests[i].next_queued) << "close of descriptor " << requests[i].key
                                                 << " came without its connect behind it";
            if (requests[i].next_queued) ++closes_with_their_connect;
        }
    }
    EXPECT_EQ(connects, 6);
    // Each reused descriptor's close, but for one the sweeper may have taken meanwhile.
    EXPECT_GE(closes_with_their_connect, 4);
}

TEST(TdiHostStartTest, TakesTheNotificationEventOverOnlyWhenNoHostAnswers) {
    nfx::platform::ScopedStateRoot state_root;
    ASSERT_EQ(nfx::tdi_host::LoadDriverStack(), STATUS_SUCCESS);
    ASSERT_TRUE(nfx::platform::EnsureStateFolders());
    const std::string run_dir = nfx::platform::CurrentStatePaths().run_dir;
    nfx::kobj::Event held;  // the service's handle
    {
        DeviceServer first;
        ASSERT_EQ(first.Start(run_dir, ::getuid()), 0);
        ASSERT_EQ(nfx::kobj::Event::Open(NFX_TDI_NOTIFICATION_EVENT,
                                         nfx::kobj::kSynchronize | nfx::kobj::kModifyState, held),
                  0u);
        {
            DeviceServer second;
            EXPECT_EQ(second.Start(run_dir, ::getuid()), EEXIST);
        }
        // The host refused (a second start of the unit, or one by hand) leaves the first one's
        // sockets in place: a service started later still takes the first one up, and feeders
        // still reach it.
        EXPECT_TRUE(Accepts(DeviceServer::ControlPath(run_dir)));
        EXPECT_TRUE(Accepts(DeviceServer::FeedPath(run_dir)));
    }
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "a stale socket file" : "no socket file");
        if (stale) LeaveStaleSocket(DeviceServer::ControlPath(run_dir));
        DeviceServer next;
        ASSERT_EQ(next.Start(run_dir, ::getuid()), 0);
        EXPECT_TRUE(Accepts(DeviceServer::ControlPath(run_dir)));
    }
}

// Under systemd the host says it is ready once its sockets take connections, and only then.
TEST(TdiHostReadinessTest, SaysReadyToSystemdOnceItsSocketsServe) {
    nfx::platform::ScopedStateRoot state_root;
    ASSERT_TRUE(nfx::platform::EnsureStateFolders());
    const std::string run_dir = nfx::platform::CurrentStatePaths().run_dir;
    const std::string notify = state_root.path() + "/notify";
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_LT(notify.size(), sizeof(sockaddr_un::sun_path));
    const sockaddr_un address = UnixAddress(notify);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    ChildProcess host(NFX_TDID, {}, {"NOTIFY_SOCKET=" + notify});
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, static_cast<int>(nfx::platform::ScaleTimeout(20000))), 1);
    char message[64] = {};
    const ssize_t n = ::recv(listener, message, sizeof message - 1, 0);
    EXPECT_EQ(std::string(message, n > 0 ? static_cast<std::size_t>(n) : 0), "READY=1");
    EXPECT_TRUE(Accepts(DeviceServer::ControlPath(run_dir)));
    EXPECT_TRUE(Accepts(DeviceServer::FeedPath(run_dir)));
    // One notification: nothing more while it serves.
    EXPECT_EQ(::poll(&ready, 1, 200), 0);
    // A second host started beside it (the unit started while a host started by hand serves) says
    // so and ends, never ready, and the first one's sockets still serve.
    ChildProcess second("/bin/sh", {"-c", "exec \"$0\" 2>&1", NFX_TDID},
                        {"NOTIFY_SOCKET=" + notify});
    const auto said = second.ReadLine(static_cast<int>(nfx::platform::ScaleTimeout(20000)));
    EXPECT_EQ(said.value_or(""), "nfxtdid: " + DeviceServer::ControlPath(run_dir) +
                                     ": another host serves this socket");
    EXPECT_EQ(second.Wait(static_cast<int>(nfx::platform::ScaleTimeout(20000))), 1);
    EXPECT_EQ(::poll(&ready, 1, 0), 0);
    EXPECT_TRUE(Accepts(DeviceServer::ControlPath(run_dir)));
    EXPECT_TRUE(Accepts(DeviceServer::FeedPath(run_dir)));
    ::close(listener);
}
