// The process connector's datagrams: built ones, each case with the one deviation it tests, and
// the kernel's own for a child that runs another program and ends.
#include "platform/net/process_events.h"

#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace nfx::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Taken from the kernel's header, while the parser spells its kinds as numbers, so a wrong number
// there fails these tests.
constexpr std::uint32_t kFork = proc_event::PROC_EVENT_FORK;
constexpr std::uint32_t kExec = proc_event::PROC_EVENT_EXEC;
constexpr std::uint32_t kExit = proc_event::PROC_EVENT_EXIT;

// One connector message carrying a proc_event of kind `what` with the four ids given.
Bytes Message(std::uint32_t what, std::initializer_list<std::int32_t> ids,
              std::uint32_t idx = CN_IDX_PROC, int extra_cn_length = 0) {
    proc_event event{};
    event.what = static_cast<decltype(event.what)>(what);
    std::vector<std::int32_t> words(ids);
    // Always six words, the size of the exit record: ids not given become 0, and any past the
    // sixth would be dropped.
    words.resize(6, 0);
    std::memcpy(&event.event_data, words.data(), words.size() * 4);
    cn_msg message{};
    message.id.idx = idx;
    message.id.val = CN_VAL_PROC;
    // extra_cn_length changes only the length the connector header claims, not the bytes built.
    // With 1, the record claims one byte more than its message holds, while the netlink length
    // stays correct.
    message.len = static_cast<std::uint16_t>(static_cast<int>(sizeof event) + extra_cn_length);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(sizeof header + sizeof message + sizeof event);
    header.nlmsg_type = NLMSG_DONE;
    Bytes bytes(header.nlmsg_len);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &message, sizeof message);
    std::memcpy(bytes.data() + sizeof header + sizeof message, &event, sizeof event);
    return bytes;
}

// Pads each part to a multiple of 4, where the parser looks for the next header.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
        while (all.size() % 4 != 0) all.push_back(0);
    }
    return all;
}

using Kind = ProcessEvent::Kind;

TEST(ProcessEventsParse, Cases) {
    const Bytes fork = Message(kFork, {10, 10, 20, 20});
    Bytes too_long = fork;
    // Byte 0 is the low byte of nlmsg_len on a little-endian machine. With a 40-byte proc_event
    // the message is 16 + 20 + 40 = 76 bytes, so the header now claims 80, more than the datagram
    // has.
    too_long[0] = static_cast<std::uint8_t>(too_long.size() + 4);
    const struct Case {
        const char* name;
        Bytes datagram;
        bool ok;
        std::vector<ProcessEvent> events;
    } cases[] = {
        {"a new process", fork, true, {{Kind::kStart, 20, 10}}},
        {"a new thread is no process", Message(kFork, {10, 10, 21, 20}), true, {}},
        {"exec", Message(kExec, {20, 20}), true, {{Kind::kImage, 20, 0}}},
        {"exit", Message(kExit, {20, 20, 0, 17, 10, 10}), true, {{Kind::kExit, 20, 10}}},
        {"a thread's exit", Message(kExit, {21, 20, 0, 0, 10, 10}), true, {}},
        {"another connector", Message(kFork, {10, 10, 20, 20}, CN_IDX_PROC + 1), true, {}},
        {"record longer than its message",
         Message(kFork, {10, 10, 20, 20}, CN_IDX_PROC, 1),
         true,
         {}},
        {"two messages",
         Join({fork, Message(kExec, {20, 20})}),
         true,
         {{Kind::kStart, 20, 10}, {Kind::kImage, 20, 0}}},
        {"message longer than the datagram", too_long, false, {}},
        {"a header cut short", Bytes(fork.begin(), fork.begin() + 10), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, because the parser appends to what is already there.
        std::vector<ProcessEvent> events;
        EXPECT_EQ(ParseProcessEventDatagram(c.datagram, events), c.ok);
        EXPECT_EQ(events, c.events);
    }
}

TEST(ProcessEventsLive, AChildThatRunsAnotherProgramAndEnds) {
    if (::geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
    ProcessEventListener listener;
    // The subscription must exist before the fork, or the child's start event would be missed.
    ASSERT_EQ(listener.Open(), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/true", "true", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // The child may be gone before anything is read; its events wait in the listener's socket
    // until the loop below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const auto pid = static_cast<std::uint32_t>(child);
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<ProcessEvent> seen;
    // A deadline and short polls let a missing exit event fail the comparison at the end instead
    // of hanging the test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (!exited && std::chrono::steady_clock::now() < end) {
        pollfd ready{listener.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        std::vector<ProcessEvent> events;
        // Any error ends the test, ENOBUFS included, since dropped events could be the child's.
        ASSERT_EQ(listener.Read(events), 0);
        for (const ProcessEvent& e : events) {
            // The connector reports processes of the whole machine, so other programs' events
            // arrive in between and are passed over.
            if (e.pid != pid) continue;
            seen.push_back(e);
            exited = e.kind == Kind::kExit;
        }
    }
    // Order counts in this comparison. The start and exit name this process as parent, by its
    // thread group id, which is what getpid returns; the exec event carries no parent, hence 0. If
    // execl failed, the kImage entry would be missing.
    const std::vector<ProcessEvent> expected = {
        {Kind::kStart, pid, self}, {Kind::kImage, pid, 0}, {Kind::kExit, pid, self}};
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace nfx::net
