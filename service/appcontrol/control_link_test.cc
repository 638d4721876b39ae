// The service's end of the host's control connection: events pushed by the host are taken in the
// queue's order without a round trip, a fetch with nothing pushed goes to the host, a host that
// ends mid-batch leaves nothing to take, and a host that pushes past the window breaks the link.
// The host is played by the test on the other end of a socket pair; its records are written
// before each exchange that reads them.
#include "service/appcontrol/control_link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <optional>
#include <vector>

#include "service/appcontrol/driver_channel.h"

namespace nfx::appcontrol {
namespace {

class ControlLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        service_fd_ = pair[0];
        host_fd_ = pair[1];
        link_.emplace(service_fd_);
    }
    void TearDown() override {
        link_.reset();
        ::close(service_fd_);
        if (host_fd_ >= 0) ::close(host_fd_);
    }

    // An event as the driver copies it: `pid` names it, `behind` events queued after it.
    static DriverMessage Event(std::uint32_t pid, std::uint32_t behind = 0) {
        DriverMessage event = NewMessage(MSG_GET_NEXT_EVENT);
        event.status = NFX_EVENT_COPIED;
        event.pid = pid;
        event.mask = NFX_EVENTS_BEHIND_COUNTED | behind;
        return event;
    }
    static DriverMessage Empty() {
        DriverMessage empty = NewMessage(MSG_GET_NEXT_EVENT);
        empty.status = NFX_EVENT_QUEUE_EMPTY;
        return empty;
    }

    void HostSends(std::uint32_t kind, const DriverMessage& message, std::int32_t status = 0) {
        NfxTdiLinkRecord record{kind, status, {}};
        std::memcpy(record.buffer, &message, sizeof message);
        ASSERT_EQ(::send(host_fd_, &record, sizeof record, MSG_NOSIGNAL),
                  static_cast<ssize_t>(sizeof record));
    }
    void Push(std::uint32_t pid) { HostSends(NFX_TDI_LINK_PUSHED, Event(pid)); }
    void Reply(const DriverMessage& message, std::int32_t status = 0) {
        HostSends(NFX_TDI_LINK_REPLY, message, status);
    }

    static NfxTdiLinkRecord Record(std::uint32_t kind, const DriverMessage& message,
                                   std::int32_t status = 0) {
        NfxTdiLinkRecord record{kind, status, {}};
        std::memcpy(record.buffer, &message, sizeof message);
        return record;
    }
    static NfxTdiLinkRecord Pushed(std::uint32_t pid) {
        return Record(NFX_TDI_LINK_PUSHED, Event(pid));
    }

    // A fetch the host answers as it would: it waits for the request (kept in *request), then
    // sends `records` (pushes, then the reply).
    std::optional<DriverMessage> FetchAnswered(const std::vector<NfxTdiLinkRecord>& records,
                                               NfxTdiLinkRequest* request = nullptr) {
        auto fetched = std::async(std::launch::async, [this] { return Fetch(); });
        NfxTdiLinkRequest seen{};
        pollfd readable{host_fd_, POLLIN, 0};
        EXPECT_EQ(::poll(&readable, 1, 5000), 1);
        EXPECT_EQ(::recv(host_fd_, &seen, sizeof seen, 0), static_cast<ssize_t>(sizeof seen));
        for (const NfxTdiLinkRecord& record : records) {
            EXPECT_EQ(::send(host_fd_, &record, sizeof record, MSG_NOSIGNAL),
                      static_cast<ssize_t>(sizeof record));
        }
        if (request != nullptr) *request = seen;
        return fetched.get();
    }

    // The requests the service sent so far.
    std::vector<NfxTdiLinkRequest> HostReads() {
        std::vector<NfxTdiLinkRequest> requests;
        for (;;) {
            NfxTdiLinkRequest request{};
            const ssize_t n = ::recv(host_fd_, &request, sizeof request, MSG_DONTWAIT);
            if (n != static_cast<ssize_t>(sizeof request)) break;
            requests.push_back(request);
        }
        return requests;
    }

    // A fetch as the event handler makes it: the message, or nullopt when the exchange failed.
    std::optional<DriverMessage> Fetch() {
        DriverMessage message = NewMessage(MSG_GET_NEXT_EVENT);
        std::uint8_t bytes[sizeof message];
        std::memcpy(bytes, &message, sizeof message);
        if (!link_->Exchange(NFX_TDI_IOCTL_MESSAGE, bytes)) return std::nullopt;
        std::memcpy(&message, bytes, sizeof message);
        return message;
    }
    bool Send(DriverMessage message) {
        std::uint8_t bytes[sizeof message];
        std::memcpy(bytes, &message, sizeof message);
        return link_->Exchange(NFX_TDI_IOCTL_MESSAGE, bytes);
    }
    // Turns pushing on with a first fetch that finds the queue empty.
    void StartPushing() {
        Reply(Empty());
        const std::optional<DriverMessage> first = Fetch();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->status, NFX_EVENT_QUEUE_EMPTY);
        const std::vector<NfxTdiLinkRequest> sent = HostReads();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].flags, NFX_TDI_LINK_PUSH);
        ASSERT_TRUE(link_->pushing());
    }

    int service_fd_ = -1, host_fd_ = -1;
    std::optional<ControlLink> link_;
};

TEST_F(ControlLinkTest, EventsAreTakenInTheQueuesOrderPushedOnesWithoutARequest) {
    StartPushing();
    Push(1);
    Push(2);
    EXPECT_EQ(Fetch()->pid, 1u);
    EXPECT_EQ(Fetch()->pid, 2u);
    EXPECT_TRUE(HostReads().empty());  // both answered here

    // Nothing pushed: the fetch asks. The host pushes 3 and 4 before it serves the fetch, whose
    // reply holds 5: the pushes come first.
    NfxTdiLinkRequest request{};
    const std::optional<DriverMessage> third =
        FetchAnswered({Pushed(3), Pushed(4), Record(NFX_TDI_LINK_REPLY, Event(5))}, &request);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->pid, 3u);
    EXPECT_EQ(request.taken, 2u);  // 1 and 2 were pushed and taken
    EXPECT_EQ(request.flags, 0u);
    const std::optional<DriverMessage> fourth = Fetch();
    ASSERT_TRUE(fourth.has_value());
    EXPECT_EQ(fourth->pid, 4u);
    // A pushed event says nothing of the queue behind it (its count is as old as its push); the
    // host's reply does.
    EXPECT_EQ(fourth->mask, 0u);
    const std::optional<DriverMessage> fifth = Fetch();
    ASSERT_TRUE(fifth.has_value());
    EXPECT_EQ(fifth->pid, 5u);
    EXPECT_EQ(fifth->mask, NFX_EVENTS_BEHIND_COUNTED);
    // A push after the reply: newer still.
    Push(6);
    EXPECT_EQ(Fetch()->pid, 6u);
    EXPECT_TRUE(HostReads().empty());

    // Pushes before an empty reply are handed out, the empty answer is not.
    const std::optional<DriverMessage> seventh =
        FetchAnswered({Pushed(7), Record(NFX_TDI_LINK_REPLY, Empty())}, &request);
    ASSERT_TRUE(seventh.has_value());
    EXPECT_EQ(seventh->pid, 7u);
    EXPECT_EQ(request.taken, 3u);  // 3, 4 and 6 (5 came as a reply)
    const std::optional<DriverMessage> empty =
        FetchAnswered({Record(NFX_TDI_LINK_REPLY, Empty())}, &request);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->status, NFX_EVENT_QUEUE_EMPTY);
    EXPECT_EQ(request.taken, 1u);
}

TEST_F(ControlLinkTest, AFetchWithNothingPushedGoesToTheHost) {
    StartPushing();
    NfxTdiLinkRequest request{};
    const std::optional<DriverMessage> empty =
        FetchAnswered({Record(NFX_TDI_LINK_REPLY, Empty())}, &request);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->status, NFX_EVENT_QUEUE_EMPTY);
    EXPECT_EQ(request.code, NFX_TDI_IOCTL_MESSAGE);
    DriverMessage asked;
    std::memcpy(&asked, request.buffer, sizeof asked);
    EXPECT_EQ(asked.type, static_cast<std::uint32_t>(MSG_GET_NEXT_EVENT));
    // A failed status is a failed exchange, and the link goes on.
    EXPECT_FALSE(
        FetchAnswered({Record(NFX_TDI_LINK_REPLY, Empty(), static_cast<std::int32_t>(0xC000000Du))})
            .has_value());
    EXPECT_FALSE(link_->failed());
    EXPECT_EQ(FetchAnswered({Record(NFX_TDI_LINK_REPLY, Event(3))})->pid, 3u);
}

TEST_F(ControlLinkTest, AHostThatEndsMidBatchLeavesNothingToTake) {
    StartPushing();
    Push(1);
    Push(2);
    ::close(host_fd_);
    host_fd_ = -1;
    // Pushed before the host ended, but their calls went on as it ended: not handed out.
    EXPECT_FALSE(Fetch().has_value());
    EXPECT_TRUE(link_->failed());
    EXPECT_EQ(link_->waiting(), 0u);
    EXPECT_FALSE(Send(NewMessage(MSG_SET_EVENT, 5)));
    EXPECT_FALSE(Fetch().has_value());
}

TEST_F(ControlLinkTest, AHostThatEndsWhileAReplyIsAwaitedFailsTheExchange) {
    StartPushing();
    Push(1);
    ::shutdown(host_fd_, SHUT_WR);
    DriverMessage mask = NewMessage(MSG_SET_EVENT_MASK, 0x10);
    EXPECT_FALSE(Send(mask));
    EXPECT_EQ(link_->waiting(), 0u);
    EXPECT_FALSE(Fetch().has_value());
}

TEST_F(ControlLinkTest, AFullWindowIsKeptAndOnePushMoreBreaksTheLink) {
    StartPushing();
    for (std::uint32_t pid = 1; pid <= NFX_TDI_PUSH_WINDOW; ++pid) Push(pid);
    // All arrive with the first fetch; the window is full and nothing is lost.
    for (std::uint32_t pid = 1; pid <= NFX_TDI_PUSH_WINDOW / 2; ++pid) {
        const std::optional<DriverMessage> event = Fetch();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->pid, pid);
    }
    EXPECT_EQ(link_->waiting(), NFX_TDI_PUSH_WINDOW / 2);
    // Taken but not yet said taken still count: the host may not push again until told.
    Push(1000);
    EXPECT_FALSE(Fetch().has_value());
    EXPECT_TRUE(link_->failed());
    EXPECT_EQ(link_->waiting(), 0u);
}

TEST_F(ControlLinkTest, TakenEventsAreReturnedToTheWindowWithTheNextRequest) {
    StartPushing();
    for (std::uint32_t pid = 1; pid <= NFX_TDI_PUSH_WINDOW; ++pid) Push(pid);
    for (std::uint32_t pid = 1; pid <= NFX_TDI_PUSH_WINDOW; ++pid) {
        ASSERT_EQ(Fetch()->pid, pid);
    }
    // The verdict says 64 taken; the window is open again.
    DriverMessage verdict = NewMessage(MSG_SET_EVENT, 77);
    EXPECT_TRUE(Send(verdict));
    std::vector<NfxTdiLinkRequest> sent = HostReads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].taken, NFX_TDI_PUSH_WINDOW);
    for (std::uint32_t pid = 100; pid < 100 + NFX_TDI_PUSH_WINDOW; ++pid) Push(pid);
    EXPECT_EQ(Fetch()->pid, 100u);
    EXPECT_FALSE(link_->failed());
}

TEST_F(ControlLinkTest, AVerdictIsSentWithoutWaitingForItsReply) {
    StartPushing();
    DriverMessage verdict = NewMessage(MSG_SET_EVENT, 77);
    verdict.slot = 3;
    verdict.sequence = 9;
    std::uint8_t bytes[sizeof verdict];
    std::memcpy(bytes, &verdict, sizeof verdict);
    ASSERT_TRUE(link_->Exchange(NFX_TDI_IOCTL_MESSAGE, bytes));  // no reply was written
    EXPECT_EQ(std::memcmp(bytes, &verdict, sizeof verdict), 0);
    const std::vector<NfxTdiLinkRequest> sent = HostReads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, NFX_TDI_LINK_NO_REPLY);
    EXPECT_EQ(std::memcmp(sent[0].buffer, &verdict, sizeof verdict), 0);
    // The next exchange takes the next reply.
    EXPECT_EQ(FetchAnswered({Record(NFX_TDI_LINK_REPLY, Event(5))})->pid, 5u);
}

TEST_F(ControlLinkTest, OpeningOrClosingTheQueueDropsWhatWasPushedBefore) {
    for (const std::uint32_t type : {MSG_INIT_EVENT_QUEUE, MSG_DEINIT_EVENT_QUEUE}) {
        SCOPED_TRACE(type);
        if (type == MSG_DEINIT_EVENT_QUEUE) {
            TearDown();
            SetUp();
        }
        StartPushing();
        Push(1);
        Push(2);
        DriverMessage change = NewMessage(type, 0);
        change.mask = 0x10;
        Reply(change);
        ASSERT_TRUE(Send(change));
        EXPECT_EQ(link_->waiting(), 0u);
        (void)HostReads();
        Push(3);  // after the driver served it: a new event
        EXPECT_EQ(Fetch()->pid, 3u);
        NfxTdiLinkRequest request{};
        EXPECT_EQ(FetchAnswered({Record(NFX_TDI_LINK_REPLY, Empty())}, &request)->status,
                  NFX_EVENT_QUEUE_EMPTY);
        EXPECT_EQ(request.taken, 3u);  // two dropped, one taken
    }
}

TEST_F(ControlLinkTest, RecordsOfAnotherSizeOrKindBreakTheLink) {
    StartPushing();
    const std::uint8_t short_record[8] = {2, 0, 0, 0};
    ASSERT_EQ(::send(host_fd_, short_record, sizeof short_record, 0), 8);
    EXPECT_FALSE(Fetch().has_value());
    EXPECT_TRUE(link_->failed());
    // The connection is shut: the host sees its end, the service's watch a hang-up.
    char byte = 0;
    EXPECT_EQ(::recv(host_fd_, &byte, 1, MSG_DONTWAIT), 0);
    pollfd hang_up{service_fd_, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&hang_up, 1, 0), 1);
    EXPECT_NE(hang_up.revents & POLLHUP, 0);
    TearDown();
    SetUp();
    StartPushing();
    HostSends(7, Event(1));
    EXPECT_FALSE(Fetch().has_value());
    EXPECT_TRUE(link_->failed());
}

}  // namespace
}  // namespace nfx::appcontrol
