// The bounded local server loop: caps per uid and in all, the idle deadline, and an honest client
// answered while many silent ones are held.
#include "platform/base/local_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/testing/run_as_nobody.h"

namespace nfx::platform {
namespace {

// Answers every packet with the same bytes; ends at the peer's close.
class Echo final : public LocalClient {
public:
    bool OnReadable(int fd) override {
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 && ::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
    }
};

class LocalServer : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/nfx_local_server.XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/socket";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  0);
        ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
        ASSERT_EQ(::listen(listener_, 128), 0);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
    }
    void TearDown() override {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
            thread_.join();
        }
        for (const int fd : held_) ::close(fd);
        ::close(listener_);
        ::close(stop_);
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    void Start(const LocalServerLimits& limits) {
        Start(limits, [](int, const ucred&) { return std::make_unique<Echo>(); });
    }
    void Start(const LocalServerLimits& limits,
               std::function<std::unique_ptr<LocalClient>(int, const ucred&)> accept) {
        LocalServerHandlers handlers;
        handlers.accept = std::move(accept);
        handlers.on_refused = [this](uid_t, const std::string&) { ++refusals_; };
        handlers.on_idle = [this](uid_t) { ++idle_drops_; };
        thread_ = std::thread([this, limits, handlers] {
            result_ = ServeLocalConnections(listener_, stop_, limits, handlers);
            returned_ = true;
        });
    }
    // A connection, kept open until the end of the test.
    int Connect() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        held_.push_back(fd);
        return fd;
    }

    std::string folder_, path_;
    int listener_ = -1, stop_ = -1;
    std::thread thread_;
    std::atomic<int> refusals_{0}, idle_drops_{0}, result_{-1};
    std::atomic<bool> returned_{false};  // ServeLocalConnections has returned
    std::vector<int> held_;
};

// "echoed": the packet came back; "closed": the server closed the connection; "silent": neither
// within the bound.
std::string Ask(int fd, int bound_ms = 1000) {
    if (::send(fd, "ping", 4, MSG_NOSIGNAL) != 4) return "closed";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, bound_ms) != 1) return "silent";
    char buffer[8];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 4 && std::memcmp(buffer, "ping", 4) == 0) return "echoed";
    return n <= 0 ? "closed" : "garbled";
}

// Waits (bounded) for the server to close fd without sending anything.
bool ClosedByServer(int fd, int bound_ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, bound_ms) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// The caps, as (per uid, in all): the smaller one holds.
class LocalServerCaps : public LocalServer,
                        public ::testing::WithParamInterface<std::pair<std::size_t, std::size_t>> {
};

TEST_P(LocalServerCaps, RefuseTheConnectionsPastThemAndSaySoOnce) {
    const auto [per_uid, total] = GetParam();
    Start({per_uid, total, -1});
    std::vector<int> served;
    for (std::size_t i = 0; i < std::min(per_uid, total); ++i) {
        served.push_back(Connect());
        EXPECT_EQ(Ask(served.back()), "echoed");
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ClosedByServer(Connect()));
    EXPECT_EQ(refusals_.load(), 1);
    // A held connection that leaves makes room again.
    ::close(served.front());
    std::erase(held_, served.front());
    bool again = false;
    for (int tries = 0; tries < 50 && !again; ++tries) again = Ask(Connect()) == "echoed";
    EXPECT_TRUE(again);
}

INSTANTIATE_TEST_SUITE_P(PerUidAndInAll, LocalServerCaps,
                         ::testing::Values(std::make_pair(2u, 10u), std::make_pair(10u, 3u)));

TEST_F(LocalServer, AUserAtItsCapLeavesRoomForAnother) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Start({2, 10, -1});
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Ask(Connect()), "echoed");
    EXPECT_TRUE(ClosedByServer(Connect()));
    const int other = RunAsNobody(false, [this] {
        const int fd = Connect();
        return fd >= 0 && Ask(fd) == "echoed" ? 0 : 1;
    });
    EXPECT_EQ(other, 0);
}

TEST_F(LocalServer, ASilentClientIsDroppedAtItsDeadlineAndATalkingOneIsKept) {
    Start({10, 10, 300});
    const int silent = Connect();
    const int talking = Connect();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Ask(talking), "echoed");
        ::usleep(150 * 1000);
    }
    EXPECT_TRUE(ClosedByServer(silent, 0));
    EXPECT_EQ(idle_drops_.load(), 1);
    EXPECT_EQ(Ask(talking), "echoed");
}

TEST_F(LocalServer, AnHonestClientIsAnsweredWhileAHundredSilentOnesAreHeld) {
    Start({200, 200, -1});
    for (int i = 0; i < 100; ++i) ASSERT_GE(Connect(), 0);
    EXPECT_EQ(Ask(Connect()), "echoed");
    EXPECT_EQ(refusals_.load(), 0);
}

// Echoes, except "hold": then it leaves work that waits for the test's release and answers
// "done" (or "early" when the loop had returned before the work ended) through its own copy of
// the descriptor. Notes which thread read each "hold" and which did its work.
struct Holds {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int held = 0, ended_clients = 0;
    std::vector<std::pair<std::thread::id, std::thread::id>> readers_and_workers;
    const std::atomic<bool>* returned = nullptr;
};

class Holder final : public LocalClient {
public:
    explicit Holder(Holds& holds) : holds_(holds) {}
    ~Holder() override {
        std::lock_guard lock(holds_.lock);
        ++holds_.ended_clients;
        holds_.changed.notify_all();
    }
    bool OnReadable(int fd) override {
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        if (std::string(buffer, static_cast<std::size_t>(n)) != "hold") {
            return ::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
        }
        const int copy = ::dup(fd);
        work_ = [&holds = holds_, copy, reader = std::this_thread::get_id()] {
            std::unique_lock lock(holds.lock);
            holds.readers_and_workers.emplace_back(reader, std::this_thread::get_id());
            ++holds.held;
            holds.changed.notify_all();
            holds.changed.wait(lock, [&] { return holds.released; });
            lock.unlock();
            const char* answer = holds.returned->load() ? "early" : "done";
            (void)::send(copy, answer, std::strlen(answer), MSG_NOSIGNAL);
            ::close(copy);
        };
        return true;
    }
    std::function<void()> TakeWork() override { return std::exchange(work_, nullptr); }

private:
    Holds& holds_;
    std::function<void()> work_;
};

std::string Receive(int fd, int bound_ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, bound_ms) != 1) return "silent";
    char buffer[8];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n <= 0 ? "closed" : std::string(buffer, static_cast<std::size_t>(n));
}

// Work left by clients is done by the thread that read its request, while the loop goes on
// elsewhere: other clients are answered, a held client's hang-up is seen, and the loop returns
// only once all work has ended. For one and for several pieces of work held at once.
class LocalServerWork : public LocalServer, public ::testing::WithParamInterface<int> {};

TEST_P(LocalServerWork, IsDoneByItsReaderBesideTheLoopAndEndsBeforeItReturns) {
    const int holding = GetParam();
    Holds holds;
    holds.returned = &returned_;
    Start({20, 20, -1}, [&holds](int, const ucred&) { return std::make_unique<Holder>(holds); });
    std::vector<int> held;
    for (int i = 0; i < holding; ++i) {
        held.push_back(Connect());
        ASSERT_EQ(::send(held.back(), "hold", 4, MSG_NOSIGNAL), 4);
    }
    {
        std::unique_lock lock(holds.lock);
        ASSERT_TRUE(holds.changed.wait_for(lock, std::chrono::seconds(5),
                                           [&] { return holds.held == holding; }));
    }
    // The loop goes on: a new client is answered, and one that hangs up with its work held is
    // dropped (its client ended) at once.
    const int other = Connect();
    EXPECT_EQ(Ask(other), "echoed");
    const int leaving = Connect();
    ASSERT_EQ(::send(leaving, "hold", 4, MSG_NOSIGNAL), 4);
    {
        std::unique_lock lock(holds.lock);
        ASSERT_TRUE(holds.changed.wait_for(lock, std::chrono::seconds(5),
                                           [&] { return holds.held == holding + 1; }));
    }
    ::close(leaving);
    std::erase(held_, leaving);
    {
        std::unique_lock lock(holds.lock);
        EXPECT_TRUE(holds.changed.wait_for(lock, std::chrono::seconds(5),
                                           [&] { return holds.ended_clients == 1; }));
    }
    EXPECT_EQ(Ask(other), "echoed");
    // Stopped with the work held: the loop drops every client and returns only after the work.
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    {
        std::unique_lock lock(holds.lock);
        EXPECT_TRUE(holds.changed.wait_for(lock, std::chrono::seconds(5),
                                           [&] { return holds.ended_clients == holding + 2; }));
        EXPECT_FALSE(returned_.load());
        holds.released = true;
        holds.changed.notify_all();
    }
    thread_.join();
    EXPECT_EQ(result_.load(), 0);
    for (const int fd : held) EXPECT_EQ(Receive(fd), "done");
    std::lock_guard lock(holds.lock);
    ASSERT_EQ(holds.readers_and_workers.size(), static_cast<std::size_t>(holding + 1));
    for (const auto& [reader, worker] : holds.readers_and_workers) EXPECT_EQ(reader, worker);
}

INSTANTIATE_TEST_SUITE_P(OneOrSeveralAtOnce, LocalServerWork, ::testing::Values(1, 4));

// Threads started for work that has ended wait for events with the loop's first: a request is
// still answered once by the loop, and a stop ends them all (the loop returns).
TEST_F(LocalServer, ThreadsBackFromTheirWorkServeAndEndAtTheStop) {
    Holds holds;
    holds.returned = &returned_;
    holds.released = true;  // every work answers at once
    Start({20, 20, -1}, [&holds](int, const ucred&) { return std::make_unique<Holder>(holds); });
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(Connect());
    for (int round = 0; round < 3; ++round) {
        for (const int fd : clients) ASSERT_EQ(::send(fd, "hold", 4, MSG_NOSIGNAL), 4);
        for (const int fd : clients) EXPECT_EQ(Receive(fd), "done");
        for (const int fd : clients) EXPECT_EQ(Ask(fd), "echoed");
    }
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread_.join();
    EXPECT_EQ(result_.load(), 0);
    for (const int fd : clients) EXPECT_TRUE(ClosedByServer(fd));
}

}  // namespace
}  // namespace nfx::platform
