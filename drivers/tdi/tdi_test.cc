// The TDI filter driver over the simulated transport: its event queue and control messages, and
// the events real socket requests raise. Each test drives the driver as the service does, through
// the control device, from the service's own process.

#include "drivers/tdi/tdi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drivers/tdi/host/driver_stack.h"
#include "drivers/tdi/host/sim_transport.h"
#include "drivers/tdi/testing/driver_message.h"
#include "platform/base/clock.h"
#include "protocol/appcontrol/app_messages.h"

namespace {

using nfx::tdi_host::Caller;
using nfx::tdi_host::TdiSocket;

const Caller kService{500, "nfxsvc"};
const Caller kProgram{1234, "curl"};
constexpr std::uint32_t kRemote = 0x7F000002;  // 127.0.0.2
constexpr std::uint32_t kAllKinds = 0x1FFFFF;

using nfx::tdi_testing::Message;

// Sends a message through the control device as `caller`; the driver's answer replaces it.
void Send(DriverMessage& message, const Caller& caller = kService) {
    std::uint8_t buffer[sizeof(DriverMessage)];
    std::memcpy(buffer, &message, sizeof message);
    ASSERT_EQ(nfx::tdi_host::ControlDevice(caller, NFX_TDI_IOCTL_MESSAGE, buffer, sizeof buffer),
              STATUS_SUCCESS);
    std::memcpy(&message, buffer, sizeof message);
}

// The driver's code for a message (what the control device discards).
std::uint32_t Code(DriverMessage message, const Caller& caller = kService) {
    NtkAttachProcess(caller.pid, caller.image.c_str());
    const std::uint32_t code = NfxProcessMessage(&message);
    NtkDetachProcess();
    return code;
}

NfxTdiQueueState State() {
    NfxTdiQueueState state;
    NfxTdi_GetQueueState(&state);
    return state;
}

struct Event {
    std::uint32_t flags, protocol, local_address, remote_address, pid, socket;
    std::uint16_t local_port, remote_port;
    DriverMessage message;
};

class TdiDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nfx::tdi_host::LoadDriverStack(), STATUS_SUCCESS);
        SimTransport_RefusePort(0);
        Open(kAllKinds | NFX_EVT_PRE_OPERATION | NFX_EVT_MASK_ALL_PROCESSES, 0x1C6);
    }
    // Closing with option 0x08 lets every held operation go on at once.
    void TearDown() override {
        DriverMessage keep = Message(MSG_TDI_OPTIONS, NFX_OPT_KEEP_ENABLED);
        Send(keep);
        DriverMessage close = Message(MSG_DEINIT_EVENT_QUEUE);
        Send(close);
        NtkDrainWorkItems();
    }

    // Opens the queue with a mask and options (pre-operation events wait 5 s for their verdict,
    // post-operation events none unless a test says so), and empties the ring.
    void Open(std::uint32_t mask, std::uint32_t options) {
        DriverMessage set = Message(MSG_TDI_OPTIONS, options);
        Send(set);
        DriverMessage pre = Message(MSG_PRE_NOTIFY_TIMEOUT, 5000);
        Send(pre);
        DriverMessage post = Message(MSG_POST_NOTIFY_TIMEOUT, 0);
        Send(post);
        DriverMessage init = Message(MSG_INIT_EVENT_QUEUE);
        init.mask = mask;
        Send(init);
        (void)Settle();
    }

    // Events neither wait for a verdict nor after it.
    static void NoTimeouts() {
        DriverMessage timeouts[2] = {Message(MSG_PRE_NOTIFY_TIMEOUT, 0),
                                     Message(MSG_POST_NOTIFY_TIMEOUT, 0)};
        Send(timeouts[0]);
        Send(timeouts[1]);
    }

    // The flags of the events Settle takes.
    static std::vector<std::uint32_t> SettledKinds() {
        std::vector<std::uint32_t> flags;
        for (const Event& event : Settle()) flags.push_back(event.flags);
        return flags;
    }

    // Takes every queued event, allowing the held ones as a service that allows everything.
    static std::vector<Event> Take() {
        std::vector<Event> events;
        for (;;) {
            DriverMessage next = Message(MSG_GET_NEXT_EVENT);
            Send(next);
            if (next.status != NFX_EVENT_COPIED) return events;
            events.push_back({next.flags, next.protocol, next.localAddress, next.remoteAddress,
                              next.pid, next.value, next.localPort, next.remotePort, next});
            if (next.sequence != 0) Verdict(events.back(), true);
        }
    }

    // Takes (and allows) events until no deferred event is left, then returns them all.
    static std::vector<Event> Settle() {
        std::vector<Event> events = Take();
        while (NtkWorkItemsPending() != 0) {
            std::this_thread::yield();
            for (Event& event : Take()) events.push_back(event);
        }
        for (Event& event : Take()) events.push_back(event);
        return events;
    }

    // Waits (with a deadline) for a queued event with exactly these flags and returns it; the
    // events before it are taken and allowed.
    static Event WaitFor(std::uint32_t flags) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(nfx::platform::ScaleTimeout(10000));
        KEVENT* notification = NtkLookupEvent(NFX_TDI_NOTIFICATION_EVENT);
        while (std::chrono::steady_clock::now() < deadline) {
            for (;;) {
                DriverMessage next = Message(MSG_GET_NEXT_EVENT);
                Send(next);
                if (next.status != NFX_EVENT_COPIED) break;
                const Event event{next.flags,         next.protocol,   next.localAddress,
                                  next.remoteAddress, next.pid,        next.value,
                                  next.localPort,     next.remotePort, next};
                if (next.flags == flags) {
                    ObDereferenceObject(notification);
                    return event;
                }
                if (next.sequence != 0) Verdict(event, true);
            }
            const LARGE_INTEGER_TIMEOUT slice = NTK_RELATIVE_MS(50);
            (void)KeWaitForSingleObject(notification, &slice);
        }
        ObDereferenceObject(notification);
        ADD_FAILURE() << "no event 0x" << std::hex << flags;
        return {};
    }

    static void Verdict(const Event& event, bool allow) {
        DriverMessage set =
            Message(MSG_SET_EVENT, allow ? event.message.allowObject : event.message.blockObject);
        set.slot = event.message.slot;
        set.sequence = event.message.sequence;
        Send(set);
    }

    // Runs a program's call in another thread, allowing every event it raises (kept in *taken
    // when given), and returns its result.
    template <class Call>
    static auto Allowing(Call call, std::vector<Event>* taken = nullptr) {
        auto result = std::async(std::launch::async, call);
        while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            for (Event& event : Take()) {
                if (taken != nullptr) taken->push_back(event);
            }
        }
        return result.get();
    }

    static std::unique_ptr<TdiSocket> Tcp(const Caller& caller = kProgram) {
        std::unique_ptr<TdiSocket> socket;
        EXPECT_EQ(
            Allowing([&] { return TdiSocket::Open(caller, TdiSocket::Kind::kTcp, 0, 0, socket); }),
            STATUS_SUCCESS);
        (void)Settle();  // its deferred events too
        return socket;
    }

    // Fills the ring with the caller's datagrams (each to another port, so each is reported), the
    // events waiting neither for a verdict nor after it; the datagram socket stays the caller's.
    static std::unique_ptr<TdiSocket> FillTheRing(const Caller& caller) {
        std::unique_ptr<TdiSocket> datagrams;
        EXPECT_EQ(Allowing([&] {
                      return TdiSocket::Open(caller, TdiSocket::Kind::kUdp, 0, 0, datagrams);
                  }),
                  STATUS_SUCCESS);
        (void)Settle();
        NoTimeouts();
        for (std::uint16_t port = 1000;
             datagrams != nullptr && State().queued < 1023 && port < 5000; port++) {
            (void)datagrams->SendTo(kRemote, port, 10);
        }
        EXPECT_EQ(State().queued, 1023u);
        return datagrams;
    }
};

// ---- the ring

TEST_F(TdiDriverTest, TheRingHoldsOneThousandTwentyThreeEventsAndDropsTheNextWhileConnected) {
    for (std::uint32_t pid = 1; pid <= 1030; pid++) nfx::tdi_host::ProcessStarted(1, 10000 + pid);
    NfxTdiQueueState state = State();
    EXPECT_EQ(state.queued, 1023u);
    EXPECT_EQ(state.dropped, 7u);
    std::vector<Event> events = Take();
    ASSERT_EQ(events.size(), 1023u);
    EXPECT_EQ(events.front().local_address, 10001u);  // the oldest kept, the newest dropped
    EXPECT_EQ(events.back().local_address, 11023u);

    // Without a service and with option 0x08 the newest overwrites the oldest.
    Open(kAllKinds | NFX_EVT_MASK_ALL_PROCESSES, NFX_OPT_KEEP_ENABLED);
    DriverMessage close = Message(MSG_DEINIT_EVENT_QUEUE);
    Send(close);
    // Process events are raised only while a service is connected; socket events are not.
    for (std::uint32_t i = 0; i < 1030; i++) {
        std::unique_ptr<TdiSocket> socket;
        ASSERT_EQ(TdiSocket::Open(kProgram, TdiSocket::Kind::kUdp, 0x0A000001, 0, socket),
                  STATUS_SUCCESS);
        socket.reset();
    }
    state = State();
    EXPECT_EQ(state.queued, 1023u);
    EXPECT_EQ(state.dropped, 7u);  // nothing more dropped: overwritten
}

// A held call that finds the ring full is never let go unasked: it waits for a slot within its
// time-out, and events that need no verdict do not take a slot from it meanwhile. A slot that
// comes in time lets the service decide it; none gives the time-out's answer; a closed queue lets
// it go at once, as every held call then.
TEST_F(TdiDriverTest, AHeldCallThatFindsTheRingFullWaitsForASlotAndIsNeverLetGoUnasked) {
    enum class Service { kAllows, kDenies, kTakesNothing, kCloses };
    struct Case {
        const char* name;
        Service service;
        std::uint32_t options;
        NTSTATUS result;
    };
    const Case cases[] = {
        {"a slot comes and the service allows", Service::kAllows, 0x1C7, STATUS_SUCCESS},
        {"a slot comes and the service denies", Service::kDenies, 0x1C7, STATUS_CONNECTION_REFUSED},
        {"no slot comes, time-outs deny", Service::kTakesNothing, 0x1C7, STATUS_CONNECTION_REFUSED},
        {"no slot comes, time-outs allow", Service::kTakesNothing, 0x1C6, STATUS_SUCCESS},
        {"the service closes the queue", Service::kCloses, 0x1C7, STATUS_SUCCESS},
    };
    const std::uint32_t pre_connect = EVT_CONNECT | NFX_EVT_PRE_OPERATION;
    std::uint32_t pid = 30000;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Open(kAllKinds | NFX_EVT_PRE_OPERATION | NFX_EVT_MASK_ALL_PROCESSES, test.options);
        DriverMessage timeout = Message(MSG_PRE_NOTIFY_TIMEOUT, 1000);
        Send(timeout);
        std::unique_ptr<TdiSocket> socket = Tcp();
        const std::uint32_t first = pid;
        for (std::uint32_t i = 0; i < 1023; i++) nfx::tdi_host::ProcessStarted(1, pid++);
        ASSERT_EQ(State().queued, 1023u);
        const std::uint32_t dropped = State().dropped;

        const auto start = std::chrono::steady_clock::now();
        auto connect = std::async(std::launch::async, [&] { return socket->Connect(kRemote, 80); });
        ASSERT_EQ(connect.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        if (test.service == Service::kAllows || test.service == Service::kDenies) {
            DriverMessage oldest = Message(MSG_GET_NEXT_EVENT);
            Send(oldest);
            EXPECT_EQ(oldest.localAddress, first);
            // The slot is the held call's: a process start now is dropped.
            const std::uint32_t late = pid++;
            nfx::tdi_host::ProcessStarted(1, late);
            const Event held = WaitFor(pre_connect);
            for (const Event& event : Take()) EXPECT_NE(event.local_address, late);
            EXPECT_EQ(State().dropped, dropped + 1);
            Verdict(held, test.service == Service::kAllows);
        } else if (test.service == Service::kCloses) {
            DriverMessage close = Message(MSG_DEINIT_EVENT_QUEUE);
            Send(close);
        }
        ASSERT_EQ(connect.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(connect.get(), test.result);
        if (test.service == Service::kTakesNothing) {
            EXPECT_GE(waited, std::chrono::milliseconds(950));
            EXPECT_GT(State().dropped, dropped);  // and an allowed connect's report after it
        } else if (test.service == Service::kCloses) {
            EXPECT_LT(waited, std::chrono::milliseconds(900));
        }
        socket->Close();
    }
}

// One user's events fill the ring and more of their held calls wait for a slot; another user's
// held call then waits too. The next slot the service frees is the other user's: its connect is
// the next event after those already queued, asked for and allowed. The first user, over their
// share of the ring, waits for their own events to be taken; each of their calls is then asked for
// in turn and allowed (none let go unasked, none dropped).
TEST_F(TdiDriverTest, AUserWhoFillsTheRingLeavesTheNextFreedSlotToAnotherUsersHeldCall) {
    const Caller flooder{3100, "flood", 1000};
    const Caller other{3200, "curl", 1001};
    constexpr std::uint32_t kFlooderCalls = 16;
    std::vector<std::unique_ptr<TdiSocket>> sockets;
    for (std::uint32_t i = 0; i < kFlooderCalls; i++) sockets.push_back(Tcp(flooder));
    const std::unique_ptr<TdiSocket> others = Tcp(other);
    const std::unique_ptr<TdiSocket> datagrams = FillTheRing(flooder);
    ASSERT_EQ(State().queued, 1023u);
    DriverMessage timeout = Message(MSG_PRE_NOTIFY_TIMEOUT, 30000);
    Send(timeout);
    const auto waiters = [](std::uint32_t count) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(nfx::platform::ScaleTimeout(10000));
        while (State().slot_waiters < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return State().slot_waiters;
    };

    std::vector<std::future<NTSTATUS>> flooded;
    for (const auto& socket : sockets) {
        flooded.push_back(std::async(
            std::launch::async, [socket = socket.get()] { return socket->Connect(kRemote, 80); }));
    }
    ASSERT_EQ(waiters(kFlooderCalls), kFlooderCalls);
    auto connect = std::async(std::launch::async, [&] { return others->Connect(kRemote, 80); });
    ASSERT_EQ(waiters(kFlooderCalls + 1), kFlooderCalls + 1);

    // The service takes one event, and one held call takes the slot it freed.
    DriverMessage oldest = Message(MSG_GET_NEXT_EVENT);
    Send(oldest);
    EXPECT_EQ(oldest.pid, flooder.pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (State().queued < 1023 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(State().queued, 1023u);
    // Behind the flooder's 1,022 queued events comes the other user's connect.
    std::vector<Event> flood_events;
    std::optional<Event> asked;
    for (std::uint32_t i = 0; i < 1023; i++) {
        DriverMessage next = Message(MSG_GET_NEXT_EVENT);
        Send(next);
        ASSERT_EQ(next.status, NFX_EVENT_COPIED);
        const Event event{next.flags,         next.protocol,   next.localAddress,
                          next.remoteAddress, next.pid,        next.value,
                          next.localPort,     next.remotePort, next};
        if (i < 1022) {
            EXPECT_EQ(next.pid, flooder.pid) << i;
            if (next.flags == (EVT_CONNECT | NFX_EVT_PRE_OPERATION)) flood_events.push_back(event);
        } else {
            EXPECT_EQ(next.pid, other.pid);
            EXPECT_EQ(next.flags, EVT_CONNECT | NFX_EVT_PRE_OPERATION);
            asked = event;
        }
    }
    ASSERT_TRUE(asked.has_value());
    Verdict(*asked, true);
    ASSERT_EQ(connect.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(connect.get(), STATUS_SUCCESS);

    // The flooder's calls are each asked for once their slots come, and allowed.
    std::size_t flood_connects = flood_events.size();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::any_of(flooded.begin(), flooded.end(),
                       [](auto& call) {
                           return call.wait_for(std::chrono::milliseconds(0)) !=
                                  std::future_status::ready;
                       }) &&
           std::chrono::steady_clock::now() < until) {
        for (const Event& event : Take()) {
            if (event.flags == (EVT_CONNECT | NFX_EVT_PRE_OPERATION) && event.pid == flooder.pid) {
                ++flood_connects;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& call : flooded) {
        ASSERT_EQ(call.wait_for(std::chrono::seconds(1)), std::future_status::ready);
        EXPECT_EQ(call.get(), STATUS_SUCCESS);
    }
    EXPECT_EQ(flood_connects, kFlooderCalls);
    for (const Event& event : flood_events) Verdict(event, true);
}

// Holds the thread of one process at the end of its next wait that may block (the kernel layer's
// wait-end hook) until released: what the thread does after that wait comes after what the test
// does meanwhile. Held once; the hold is bounded by a guard so that nothing hangs.
class HeldAtWaitEnd {
public:
    explicit HeldAtWaitEnd(std::uint32_t pid) : pid_(pid) {
        NtkSetWaitEndHook(&HeldAtWaitEnd::Call, this);
    }
    ~HeldAtWaitEnd() {
        Release();
        NtkSetWaitEndHook(nullptr, nullptr);
    }
    HeldAtWaitEnd(const HeldAtWaitEnd&) = delete;
    HeldAtWaitEnd& operator=(const HeldAtWaitEnd&) = delete;

    // Whether the thread is held (waits for it within the guard).
    bool Reached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, Guard(), [this] { return held_; });
    }
    void Release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static std::chrono::milliseconds Guard() {
        return std::chrono::milliseconds(nfx::platform::ScaleTimeout(10000));
    }
    static void Call(void* context) {
        auto* self = static_cast<HeldAtWaitEnd*>(context);
        if (PsGetCurrentProcessId() != self->pid_) return;
        std::unique_lock lock(self->mutex_);
        if (self->held_) return;
        self->held_ = true;
        self->changed_.notify_all();
        (void)self->changed_.wait_for(lock, Guard(), [self] { return self->released_; });
    }

    const std::uint32_t pid_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, released_ = false;
};

// A held call that takes a slot after waiting for one changes the shares without freeing a slot:
// the other calls waiting look again. Two slots come free while one user's held call waits under
// their share; before it looks, the user who filled the ring makes a held call, finds the first
// still waiting and waits too. The first takes one slot; the other is then the second call's at
// once, not when another slot is freed or its time-out ends.
TEST_F(TdiDriverTest, AHeldCallThatTakesASlotAfterWaitingLetsTheOtherWaitersLookAgain) {
    const Caller flooder{3300, "flood", 1000};
    const Caller other{3400, "curl", 1001};
    const std::unique_ptr<TdiSocket> floods = Tcp(flooder);
    const std::unique_ptr<TdiSocket> others = Tcp(other);
    const std::unique_ptr<TdiSocket> datagrams = FillTheRing(flooder);
    ASSERT_EQ(State().queued, 1023u);
    // Far beyond the guards below: a call that gets its slot only at its time-out fails the test.
    DriverMessage timeout = Message(MSG_PRE_NOTIFY_TIMEOUT, 120000);
    Send(timeout);
    const auto within_guard = [](auto done) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(nfx::platform::ScaleTimeout(10000));
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };

    // The other user's connect finds the ring full and waits, under their share.
    auto under = std::async(std::launch::async, [&] { return others->Connect(kRemote, 80); });
    EXPECT_TRUE(within_guard([] { return State().slot_waiters == 1; }));
    std::future<NTSTATUS> over;
    {
        HeldAtWaitEnd held(other.pid);
        // Two slots come free; the waiting call wakes and is held before it looks.
        for (int i = 0; i < 2; i++) {
            DriverMessage oldest = Message(MSG_GET_NEXT_EVENT);
            Send(oldest);
            EXPECT_EQ(oldest.pid, flooder.pid);
        }
        EXPECT_TRUE(held.Reached());
        // The flooder's connect, over their share, finds the other's call still waiting under
        // theirs and waits too.
        over = std::async(std::launch::async, [&] { return floods->Connect(kRemote, 80); });
        EXPECT_TRUE(within_guard([] { return State().slot_waiters == 2; }));
        EXPECT_EQ(State().queued, 1021u);
    }
    // The other's call takes a slot, and the flooder's the last one.
    EXPECT_TRUE(within_guard([] {
        const NfxTdiQueueState state = State();
        return state.slot_waiters == 0 && state.queued == 1023;
    })) << "a held call sleeps while a free slot is its own";

    // Both are asked for, in that order, and allowed.
    std::vector<Event> taken;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((under.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready ||
            over.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) &&
           std::chrono::steady_clock::now() < until) {
        for (const Event& event : Take()) taken.push_back(event);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const Event& event : Take()) taken.push_back(event);
    EXPECT_EQ(under.get(), STATUS_SUCCESS);
    EXPECT_EQ(over.get(), STATUS_SUCCESS);
    std::vector<std::uint32_t> asked;
    for (const Event& event : taken) {
        if (event.flags == (EVT_CONNECT | NFX_EVT_PRE_OPERATION)) asked.push_back(event.pid);
    }
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{other.pid, flooder.pid}));
}

// A held call whose event the service took keeps waiting for its answer while later events come
// round the ring and write over its slot (a prompt may take a minute); the answer still decides
// it, and no answer gives the time-out's.
TEST_F(TdiDriverTest, AHeldCallOutlastsItsSlotBeingWrittenOverAndStillGetsItsAnswer) {
    enum class Answer { kAllow, kDeny, kNone };
    struct Case {
        const char* name;
        Answer answer;
        NTSTATUS result;
    };
    const Case cases[] = {
        {"allowed", Answer::kAllow, STATUS_SUCCESS},
        {"denied", Answer::kDeny, STATUS_CONNECTION_REFUSED},
        {"not answered, time-outs deny", Answer::kNone, STATUS_CONNECTION_REFUSED},
    };
    std::uint32_t pid = 40000;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Open(kAllKinds | NFX_EVT_PRE_OPERATION | NFX_EVT_MASK_ALL_PROCESSES, 0x1C7);
        DriverMessage timeout = Message(MSG_PRE_NOTIFY_TIMEOUT, 2000);
        Send(timeout);
        std::unique_ptr<TdiSocket> socket = Tcp();
        const auto start = std::chrono::steady_clock::now();
        auto connect = std::async(std::launch::async, [&] { return socket->Connect(kRemote, 80); });
        const Event held = WaitFor(EVT_CONNECT | NFX_EVT_PRE_OPERATION);
        // Twice round the ring, the service taking each event.
        for (std::uint32_t i = 0; i < 2 * NFX_TDI_RING_SLOTS; i++) {
            nfx::tdi_host::ProcessStarted(1, pid++);
            if (i % 100 == 99) (void)Take();
        }
        (void)Take();
        EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        if (test.answer != Answer::kNone) Verdict(held, test.answer == Answer::kAllow);
        ASSERT_EQ(connect.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(connect.get(), test.result);
        if (test.answer == Answer::kNone) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1950));
        }
        socket->Close();
    }
}

TEST_F(TdiDriverTest, AnEmptyRingAnswersStatusOneAndLeavesTheMessageAsSent) {
    DriverMessage next = Message(MSG_GET_NEXT_EVENT);
    next.flags = 0xABCD;
    next.pid = 77;
    Send(next);
    EXPECT_EQ(next.status, NFX_EVENT_QUEUE_EMPTY);
    EXPECT_EQ(next.flags, 0xABCDu);
    EXPECT_EQ(next.pid, 77u);
}

// Each answer counts the events behind the one it copied, so a reader can stop at the last.
TEST_F(TdiDriverTest, AnAnswerCountsTheEventsStillQueuedBehindIt) {
    for (std::uint32_t pid = 1; pid <= 3; pid++) nfx::tdi_host::ProcessStarted(1, 20000 + pid);
    for (std::uint32_t behind : {2u, 1u, 0u}) {
        DriverMessage next = Message(MSG_GET_NEXT_EVENT);
        Send(next);
        ASSERT_EQ(next.status, NFX_EVENT_COPIED);
        EXPECT_EQ(next.mask, NFX_EVENTS_BEHIND_COUNTED | behind);
    }
    DriverMessage empty = Message(MSG_GET_NEXT_EVENT);
    empty.mask = 5;
    Send(empty);
    EXPECT_EQ(empty.status, NFX_EVENT_QUEUE_EMPTY);
    EXPECT_EQ(empty.mask, 5u);
}

// ---- verdicts

TEST_F(TdiDriverTest, AHeldConnectWaitsForItsVerdictAndOnlyItsOwnObjectAndSequenceRelease) {
    std::unique_ptr<TdiSocket> socket = Tcp();
    auto connect = std::async(std::launch::async, [&] { return socket->Connect(kRemote, 8080); });
    const Event held = WaitFor(EVT_CONNECT | NFX_EVT_PRE_OPERATION);
    EXPECT_EQ(held.remote_address, kRemote);
    EXPECT_EQ(held.remote_port, 8080);
    EXPECT_EQ(held.pid, kProgram.pid);
    EXPECT_STREQ(held.message.name, "curl");
    ASSERT_NE(held.message.sequence, 0u);
    ASSERT_NE(held.message.allowObject, 0u);

    Event wrong_sequence = held;
    wrong_sequence.message.sequence++;
    Verdict(wrong_sequence, false);
    Event wrong_object = held;
    wrong_object.message.blockObject = held.message.blockObject + 4;
    Verdict(wrong_object, false);
    DriverMessage zero = Message(MSG_SET_EVENT, 0);
    zero.slot = held.message.slot;
    zero.sequence = held.message.sequence;
    Send(zero);
    EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    Verdict(held, false);  // BLOCK, with options bit 0x40 set: the connect is refused
    EXPECT_EQ(connect.get(), STATUS_CONNECTION_REFUSED);
}

// A host's allow hook: the thread that serves the service's allowing answer calls it before the
// held connect's own thread wakes; a refusal or the queue's closing calls none, and the connect
// ends as it would without it.
TEST_F(TdiDriverTest, AnAllowedConnectsHookIsCalledByTheAnsweringThreadBeforeTheConnectWakes) {
    struct Seen {
        std::atomic<int> calls{0};
        std::thread::id thread;
        bool connect_had_returned = false;
        std::atomic<bool> returned{false};
    };
    enum class Answer { kAllow, kRefuse, kCloseQueue };  // the queue's closing last: it stays shut
    struct Case {
        const char* name;
        Answer answer;
        NTSTATUS status;
        int calls;
    } const cases[] = {
        {"allowed", Answer::kAllow, STATUS_SUCCESS, 1},
        {"refused", Answer::kRefuse, STATUS_CONNECTION_REFUSED, 0},
        {"queue closed", Answer::kCloseQueue, STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TdiSocket> socket = Tcp();
        Seen seen;
        const auto hook = [](void* context) {
            auto& s = *static_cast<Seen*>(context);
            s.thread = std::this_thread::get_id();
            s.connect_had_returned = s.returned.load();
            ++s.calls;
        };
        auto connect = std::async(std::launch::async, [&] {
            NfxTdi_SetAllowHook(hook, &seen);
            const NTSTATUS status = socket->Connect(kRemote, 80);
            NfxTdi_SetAllowHook(nullptr, nullptr);
            seen.returned = true;
            return status;
        });
        const Event held = WaitFor(EVT_CONNECT | NFX_EVT_PRE_OPERATION);
        if (c.answer == Answer::kCloseQueue) {
            DriverMessage close = Message(MSG_DEINIT_EVENT_QUEUE);
            Send(close);
        } else {
            Verdict(held, c.answer == Answer::kAllow);
        }
        EXPECT_EQ(connect.get(), c.status);
        EXPECT_EQ(seen.calls.load(), c.calls);
        if (c.calls != 0) {
            EXPECT_EQ(seen.thread, std::this_thread::get_id());
            EXPECT_FALSE(seen.connect_had_returned);
        }
        socket->Close();
        (void)Settle();
    }
}

TEST_F(TdiDriverTest, ADeniedConnectGoesAheadWithoutOptionBit40) {
    Open(kAllKinds | NFX_EVT_PRE_OPERATION | NFX_EVT_MASK_ALL_PROCESSES, 0x1C6 & ~0x40u);
    std::unique_ptr<TdiSocket> socket = Tcp();
    auto connect = std::async(std::launch::async, [&] { return socket->Connect(kRemote, 80); });
    Verdict(WaitFor(EVT_CONNECT | NFX_EVT_PRE_OPERATION), false);
    EXPECT_EQ(connect.get(), STATUS_SUCCESS);
}

// A host whose service decides only some kinds holds only those: the bind of a connect is queued
// unheld and ahead of the connect, which waits for its verdict.
TEST_F(TdiDriverTest, AHostHoldsOnlyThePreEventsOfTheKindsItsServiceDecides) {
    struct HeldKinds {
        HeldKinds() { NfxTdi_SetHeldKinds(NFX_EVT_VERDICT_KINDS); }
        ~HeldKinds() { NfxTdi_SetHeldKinds(NFX_TDI_HOLD_EVERY_VERDICT); }
    } held_kinds;
    DriverMessage post = Message(MSG_POST_NOTIFY_TIMEOUT, 5000);
    Send(post);
    const std::uint32_t pre_connect = EVT_CONNECT | NFX_EVT_PRE_OPERATION;
    for (int round = 0; round < 20; round++) {
        // No verdict is given: the association and its report go on alone.
        std::unique_ptr<TdiSocket> socket;
        ASSERT_EQ(TdiSocket::Open(kProgram, TdiSocket::Kind::kTcp, 0, 0, socket), STATUS_SUCCESS);
        auto connect = std::async(std::launch::async, [&] { return socket->Connect(kRemote, 80); });
        // The events up to the connect's, in the order the service takes them.
        std::vector<Event> taken;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((taken.empty() || taken.back().flags != pre_connect) &&
               std::chrono::steady_clock::now() < deadline) {
            DriverMessage next = Message(MSG_GET_NEXT_EVENT);
            Send(next);
            if (next.status != NFX_EVENT_COPIED) {
                std::this_thread::yield();
                continue;
            }
            taken.push_back({next.flags, next.protocol, next.localAddress, next.remoteAddress,
                             next.pid, next.value, next.localPort, next.remotePort, next});
        }
        std::vector<std::uint32_t> flags, sequences;
        for (const Event& event : taken) {
            flags.push_back(event.flags);
            sequences.push_back(event.message.sequence);
        }
        ASSERT_EQ(flags, (std::vector<std::uint32_t>{EVT_SOCKET_BIND | NFX_EVT_PRE_OPERATION,
                                                     EVT_SOCKET_BIND, pre_connect}));
        EXPECT_EQ(sequences[0], 0u);
        EXPECT_EQ(sequences[1], 0u);
        ASSERT_NE(sequences[2], 0u);
        EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(round == 0 ? 50 : 0)),
                  std::future_status::timeout);
        Verdict(taken.back(), false);
        EXPECT_EQ(connect.get(), STATUS_CONNECTION_REFUSED);
        socket->Close();
        (void)Settle();
    }
}

// A thread that quiets its reports (the host opening and connecting a socket for one decision)
// sets the notification event once: with the first event that holds it for a verdict (the
// connect, not the binds before it), or, when none holds, as the quieting ends.
TEST_F(TdiDriverTest, AQuietedThreadWakesTheServiceOnceWithTheEventThatHoldsIt) {
    // The sets of the notification event made by the calling thread (the observer runs in the
    // setting thread).
    static thread_local int sets_here = 0;
    KEVENT* notification = NtkLookupEvent(NFX_TDI_NOTIFICATION_EVENT);
    ASSERT_NE(notification, nullptr);
    ASSERT_EQ(NtkObserveEvent(
                  notification, [](void*) { ++sets_here; }, nullptr),
              0);
    struct Case {
        const char* name;
        std::uint32_t held_kinds;
        bool connect_held;
    } const cases[] = {
        {"the connect is held", NFX_EVT_VERDICT_KINDS, true},
        {"nothing is held", EVT_LISTEN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NfxTdi_SetHeldKinds(c.held_kinds);
        struct Sets {
            int before_connect_ends = -1, after_quiet = -1;
        };
        std::unique_ptr<TdiSocket> socket;
        auto connect = std::async(std::launch::async, [&] {
            sets_here = 0;
            NfxTdi_QuietReports(1);
            Sets sets;
            if (TdiSocket::Open(kProgram, TdiSocket::Kind::kTcp, 0, 0, socket) == STATUS_SUCCESS &&
                socket->Connect(kRemote, 80) == STATUS_SUCCESS) {
                sets.before_connect_ends = sets_here;
            }
            NfxTdi_QuietReports(0);
            sets.after_quiet = sets_here;
            return sets;
        });
        if (c.connect_held) {
            const Event held = WaitFor(EVT_CONNECT | NFX_EVT_PRE_OPERATION);
            // The binds were queued before it, unheld, and woke nobody.
            Verdict(held, true);
        }
        const Sets sets = connect.get();
        EXPECT_EQ(sets.before_connect_ends, c.connect_held ? 1 : 0);
        EXPECT_EQ(sets.after_quiet, 1);
        socket->Close();
        (void)Settle();
    }
    NfxTdi_SetHeldKinds(NFX_TDI_HOLD_EVERY_VERDICT);
    (void)NtkObserveEvent(notification, nullptr, nullptr);
    ObDereferenceObject(notification);
}

// The notification event is set once the event it announces can be fetched: the service, woken
// by it (in the setting thread, where the host mirrors it), takes the event without waiting for
// the thread that queued it to go on. So for an event that holds its call (the connect) and for
// those that do not (the binds before it).
TEST_F(TdiDriverTest, AnEventIsFetchedAtOnceWhileItsNotificationIsBeingSet) {
    struct Observed {
        std::mutex lock;  // guards the rest
        std::vector<DriverMessage> taken;
        // Fetches that waited for the setting thread (their answers come later).
        std::vector<std::future<DriverMessage>> late;
    };
    static Observed* observed = nullptr;
    Observed here;
    observed = &here;
    KEVENT* notification = NtkLookupEvent(NFX_TDI_NOTIFICATION_EVENT);
    ASSERT_NE(notification, nullptr);
    ASSERT_EQ(NtkObserveEvent(
                  notification,
                  [](void*) {
                      auto fetch = std::async(std::launch::async, [] {
                          DriverMessage next = Message(MSG_GET_NEXT_EVENT);
                          Send(next);
                          return next;
                      });
                      const auto wait = std::chrono::milliseconds(nfx::platform::ScaleTimeout(500));
                      const bool answered = fetch.wait_for(wait) == std::future_status::ready;
                      std::lock_guard lock(observed->lock);
                      if (answered) {
                          observed->taken.push_back(fetch.get());
                      } else {
                          observed->late.push_back(std::move(fetch));
                      }
                  },
                  nullptr),
              0);
    NfxTdi_SetHeldKinds(NFX_EVT_VERDICT_KINDS);
    std::unique_ptr<TdiSocket> socket;
    auto connect = std::async(std::launch::async, [&] {
        const NTSTATUS opened = TdiSocket::Open(kProgram, TdiSocket::Kind::kTcp, 0, 0, socket);
        return NT_SUCCESS(opened) ? socket->Connect(kRemote, 80) : opened;
    });
    // Each held event taken is allowed, however late it was taken.
    std::vector<DriverMessage> taken;
    std::size_t late = 0;
    const auto settle_taken = [&] {
        std::lock_guard lock(here.lock);
        for (auto& fetch : here.late) {
            if (fetch.valid() &&
                fetch.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                here.taken.push_back(fetch.get());
                ++late;
            }
        }
        for (const DriverMessage& next : here.taken) {
            if (next.status != NFX_EVENT_COPIED) continue;
            taken.push_back(next);
            if (next.sequence != 0) {
                Verdict({next.flags, next.protocol, next.localAddress, next.remoteAddress, next.pid,
                         next.value, next.localPort, next.remotePort, next},
                        true);
            }
        }
        here.taken.clear();
    };
    while (connect.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        settle_taken();
    }
    EXPECT_EQ(connect.get(), STATUS_SUCCESS);
    // The connect's report after it went on may come after the call returned.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(nfx::platform::ScaleTimeout(5000));
    while (taken.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        settle_taken();
    }
    (void)NtkObserveEvent(notification, nullptr, nullptr);
    ObDereferenceObject(notification);
    for (auto& fetch : here.late) {
        if (fetch.valid()) fetch.wait();
    }
    settle_taken();
    std::vector<std::uint32_t> flags;
    for (const DriverMessage& next : taken) flags.push_back(next.flags);
    EXPECT_EQ(flags,
              (std::vector<std::uint32_t>{EVT_SOCKET_BIND | NFX_EVT_PRE_OPERATION, EVT_SOCKET_BIND,
                                          EVT_CONNECT | NFX_EVT_PRE_OPERATION, EVT_CONNECT}));
    EXPECT_EQ(late, 0u);
    NfxTdi_SetHeldKinds(NFX_TDI_HOLD_EVERY_VERDICT);
    socket->Close();
    (void)Settle();
}

TEST_F(TdiDriverTest, TimeOutsAreWholeSecondsWithinTheirBoundsAndOption1DeniesAtTheEnd) {
    struct Case {
        std::int32_t milliseconds;
        std::uint32_t seconds;
    } const cases[] = {{-1, 5}, {200000, 120}, {500, 0}, {120000, 120}, {2500, 2}};
    for (const Case& c : cases) {
        DriverMessage pre =
            Message(MSG_PRE_NOTIFY_TIMEOUT, static_cast<std::uint32_t>(c.milliseconds));
        DriverMessage post =
            Message(MSG_POST_NOTIFY_TIMEOUT, static_cast<std::uint32_t>(c.milliseconds));
        Send(pre);
        Send(post);
        EXPECT_EQ(State().pre_timeout, c.seconds) << c.milliseconds;
        EXPECT_EQ(State().post_timeout, c.seconds) << c.milliseconds;
    }
    // 500 ms is 0 s: a held pre event ends at once, denied with option 0x01 (and refused with
    // 0x40), allowed without it.
    DriverMessage pre = Message(MSG_PRE_NOTIFY_TIMEOUT, 500);
    DriverMessage post = Message(MSG_POST_NOTIFY_TIMEOUT, 0);
    Send(pre);
    Send(post);
    for (const std::uint32_t options : {0x41u, 0x40u}) {
        DriverMessage set = Message(MSG_TDI_OPTIONS, options);
        Send(set);
        std::unique_ptr<TdiSocket> socket = Tcp();
        EXPECT_EQ(socket->Connect(kRemote, 80),
                  options & 1 ? STATUS_CONNECTION_REFUSED : STATUS_SUCCESS);
    }
}

// A service that stops (or ends) answers nothing more: every thread held for a verdict goes on at
// once as allowed, whether its event is still in the ring or already taken by the service (a
// prompt pending), with or without option 0x08, and although option 0x01 would deny it at its
// time-out. Without option 0x08 the ring keeps its events.
TEST_F(TdiDriverTest, ClosingTheQueueReleasesEveryHeldThreadAsAllowedAtOnce) {
    for (const bool keep : {true, false}) {
        for (const bool taken : {false, true}) {
            SCOPED_TRACE(std::string(keep ? "option 0x08" : "no option 0x08") +
                         (taken ? ", taken by the service" : ", still in the ring"));
            Open(kAllKinds | NFX_EVT_PRE_OPERATION | NFX_EVT_MASK_ALL_PROCESSES,
                 (keep ? NFX_OPT_KEEP_ENABLED : 0u) | NFX_OPT_DENY_PRE_TIMEOUT | 0x40u);
            std::unique_ptr<TdiSocket> socket = Tcp();
            DriverMessage pre = Message(MSG_PRE_NOTIFY_TIMEOUT, 120000);
            Send(pre);
            auto connect =
                std::async(std::launch::async, [&] { return socket->Connect(kRemote, 80); });
            if (taken) {
                (void)WaitFor(EVT_CONNECT | NFX_EVT_PRE_OPERATION);
            } else {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (State().queued == 0 && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                }
                ASSERT_NE(State().queued, 0u);
            }
            DriverMessage close = Message(MSG_DEINIT_EVENT_QUEUE);
            Send(close);
            // Well before the two-minute time-out.
            ASSERT_EQ(
                connect.wait_for(std::chrono::milliseconds(nfx::platform::ScaleTimeout(30000))),
                std::future_status::ready);
            EXPECT_EQ(connect.get(), STATUS_SUCCESS);
            if (!keep && !taken) {
                EXPECT_NE(State().queued, 0u) << "the ring keeps its events";
            }
        }
    }
}

// ---- messages

TEST_F(TdiDriverTest, MessagesWithAnotherTagOrFromAnotherProcessAreRefused) {
    DriverMessage untagged = Message(MSG_GET_NEXT_EVENT);
    untagged.tag[0] = 'n';  // compared with regard to case
    nfx::tdi_host::ProcessStarted(1, 4321);
    Send(untagged);
    EXPECT_EQ(untagged.status, NFX_EVENT_TAG_REFUSED);
    DriverMessage stranger = Message(MSG_GET_NEXT_EVENT);
    Send(stranger, Caller{999, "intruder"});
    EXPECT_EQ(stranger.status, NFX_EVENT_TAG_REFUSED);
    bool kept = false;  // still there for the owner
    for (const Event& event : Take())
        kept |= event.flags == EVT_PROCESS_ATTACH && event.local_address == 4321;
    EXPECT_TRUE(kept);

    struct Case {
        const char* name;
        DriverMessage message;
        Caller caller;
        std::uint32_t code;
    };
    DriverMessage other_tag = Message(MSG_PRE_NOTIFY_TIMEOUT, 9000);
    other_tag.tag[35] = '4';
    const Case cases[] = {
        {"unknown type", Message(12), kService, 13},
        {"unknown type above the queue", Message(260), kService, 13},
        {"time-out with another tag is ignored", other_tag, kService, 0},
        {"time-out from another process is ignored", Message(MSG_PRE_NOTIFY_TIMEOUT, 9000),
         Caller{999, "intruder"}, 0},
        {"options from another process", Message(MSG_TDI_OPTIONS, 0), Caller{999, "x"}, 0},
        {"close from another process", Message(MSG_DEINIT_EVENT_QUEUE), Caller{999, "x"}, 9},
        {"verdict from another process", Message(MSG_SET_EVENT, 1), Caller{999, "x"}, 9},
        {"no unload event kept", Message(MSG_UNMAP_UNLOAD_EVENT), kService, 256},
        {"unload event handle 0", Message(MSG_MAP_UNLOAD_EVENT, 0), kService, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Code(c.message, c.caller), c.code);
    }
    EXPECT_EQ(State().pre_timeout, 5u);
    EXPECT_EQ(State().options, 0x1C6u);
    EXPECT_EQ(State().connected, 1u);
}

TEST_F(TdiDriverTest, TheUnloadEventMustBeTheCallingProcessOwn) {
    HANDLE32 kernel_handle = 0, service_handle = 0, other_handle = 0;
    ASSERT_EQ(
        ZwCreateEvent(&kernel_handle, OBJ_KERNEL_HANDLE, "UnloadTestKernel", NotificationEvent),
        STATUS_SUCCESS);
    NtkAttachProcess(777, "other");
    ASSERT_EQ(NtkCreateUserEvent(&other_handle, NotificationEvent), STATUS_SUCCESS);
    NtkAttachProcess(kService.pid, kService.image.c_str());
    ASSERT_EQ(NtkCreateUserEvent(&service_handle, NotificationEvent), STATUS_SUCCESS);
    NtkDetachProcess();
    EXPECT_EQ(Code(Message(MSG_MAP_UNLOAD_EVENT, kernel_handle)), 256u);
    EXPECT_EQ(Code(Message(MSG_MAP_UNLOAD_EVENT, other_handle)), 256u);
    EXPECT_EQ(Code(Message(MSG_MAP_UNLOAD_EVENT, service_handle)), 0u);
    EXPECT_EQ(Code(Message(MSG_UNMAP_UNLOAD_EVENT)), 0u);
    EXPECT_EQ(Code(Message(MSG_UNMAP_UNLOAD_EVENT)), 256u);
    (void)ZwClose(kernel_handle);
}

TEST_F(TdiDriverTest, TheControlDeviceTakesOnlyWholeMessagesAndItsTwoCodes) {
    std::uint8_t buffer[sizeof(DriverMessage)];
    DriverMessage next = Message(MSG_GET_NEXT_EVENT);
    std::memcpy(buffer, &next, sizeof next);
    EXPECT_EQ(nfx::tdi_host::ControlDevice(kService, NFX_TDI_IOCTL_MESSAGE, buffer, 427),
              STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(buffer, &next, sizeof next), 0);  // untouched
    EXPECT_EQ(nfx::tdi_host::ControlDevice(kService, 0x80002008, buffer, sizeof buffer),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(nfx::tdi_host::ControlDevice(kService, NFX_TDI_IOCTL_SELF_TEST, buffer, 0),
              STATUS_SUCCESS);
}

TEST_F(TdiDriverTest, TheApplicationListKeepsNamesPackedAndDecidesWhoIsReported) {
    auto name_message = [](std::uint32_t type, const char* name) {
        DriverMessage message = Message(type);
        std::memcpy(message.name, name, strnlen(name, sizeof message.name - 1));
        return message;
    };
    EXPECT_EQ(Code(name_message(MSG_ADD_APP_NAME, "first.exe")), 0u);
    EXPECT_EQ(Code(name_message(MSG_ADD_APP_NAME, "second.exe")), 0u);
    EXPECT_EQ(Code(name_message(MSG_ADD_APP_NAME, "curl")), 0u);
    EXPECT_EQ(Code(name_message(MSG_ADD_APP_NAME, "CURL")), 18u);
    EXPECT_EQ(Code(name_message(MSG_REMOVE_APP_NAME, "FIRST.EXE")), 0u);
    EXPECT_EQ(Code(name_message(MSG_REMOVE_APP_NAME, "first.exe")), 14u);
    EXPECT_EQ(Code(name_message(MSG_ADD_APP_NAME, "first.exe")), 0u);  // goes behind the others
    EXPECT_EQ(Code(name_message(MSG_REMOVE_APP_NAME, "second.ex")), 14u);
    DriverMessage unterminated = Message(MSG_ADD_APP_NAME);
    std::memset(unterminated.name, 'a', sizeof unterminated.name);  // bounded by its field
    EXPECT_EQ(Code(unterminated), 0u);

    // Only listed programs are reported once the all-processes bit is cleared.
    EXPECT_EQ(Code(Message(MSG_CLEAR_ALL_PROCESSES)), 0u);
    (void)Take();
    for (const char* image : {"curl", "wget"}) {
        std::unique_ptr<TdiSocket> socket;
        ASSERT_EQ(
            TdiSocket::Open(Caller{2000, image}, TdiSocket::Kind::kUdp, 0x0A000001, 53, socket),
            STATUS_SUCCESS);
    }
    std::vector<Event> events = Settle();
    ASSERT_FALSE(events.empty());
    for (const Event& event : events) EXPECT_STREQ(event.message.name, "curl");

    EXPECT_EQ(Code(Message(MSG_CLEAR_APP_NAMES)), 0u);
    EXPECT_EQ(Code(name_message(MSG_REMOVE_APP_NAME, "curl")), 14u);
    // 256 entries at most; 4,096 bytes of names.
    std::uint32_t code = 0;
    int added = 0;
    for (; added < 300 && code == 0; added++) {
        code = Code(name_message(MSG_ADD_APP_NAME, ("p" + std::to_string(added)).c_str()));
    }
    EXPECT_EQ(code, 15u);
    EXPECT_EQ(added, 257);
    EXPECT_EQ(Code(Message(MSG_CLEAR_APP_NAMES)), 0u);
    code = 0;
    for (added = 0; added < 200 && code == 0; added++) {
        char name[32];
        std::snprintf(name, sizeof name, "%030d", added);  // 31 bytes each
        code = Code(name_message(MSG_ADD_APP_NAME, name));
    }
    EXPECT_EQ(code, 16u);
    EXPECT_EQ(added, 4096 / 31 + 1);
}

TEST_F(TdiDriverTest, TheMaskTestTakesThePreBitAndTheEventBits) {
    struct Case {
        const char* name;
        std::uint32_t mask;
        bool pre_reported, post_reported;
    } const cases[] = {
        {"connect bit", EVT_CONNECT | NFX_EVT_MASK_ALL_PROCESSES, true, true},
        {"pre bit only", NFX_EVT_PRE_OPERATION | NFX_EVT_MASK_ALL_PROCESSES, true, false},
        {"other bits", EVT_SENDTO | NFX_EVT_MASK_ALL_PROCESSES, false, false},
    };
    DriverMessage pre = Message(MSG_PRE_NOTIFY_TIMEOUT, 500);  // held events end at once
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.mask, 0);
        Send(pre);
        std::unique_ptr<TdiSocket> socket = Tcp();
        ASSERT_EQ(socket->Connect(kRemote, 80), STATUS_SUCCESS);
        bool pre_seen = false, post_seen = false;
        for (const Event& event : Settle()) {
            pre_seen |= event.flags == (EVT_CONNECT | NFX_EVT_PRE_OPERATION);
            post_seen |= event.flags == EVT_CONNECT;
        }
        EXPECT_EQ(pre_seen, c.pre_reported);
        EXPECT_EQ(post_seen, c.post_reported);
    }
}

// ---- socket scenarios

TEST_F(TdiDriverTest, AnOutboundConnectIsHeldBeforeAndReportedAfterWithItsLocalPort) {
    DriverMessage post = Message(MSG_POST_NOTIFY_TIMEOUT, 500);
    Send(post);
    std::unique_ptr<TdiSocket> socket = Tcp();
    auto connect = std::async(std::launch::async, [&] { return socket->Connect(kRemote, 8080); });
    const Event pre = WaitFor(EVT_CONNECT | NFX_EVT_PRE_OPERATION);
    EXPECT_EQ(pre.protocol, 6u);
    Verdict(pre, true);
    EXPECT_EQ(connect.get(), STATUS_SUCCESS);
    // The transport completes at DISPATCH_LEVEL: the post event is deferred to a work item that
    // asks the transport for the local end point.
    const Event after = WaitFor(EVT_CONNECT);
    EXPECT_GE(after.local_port, 49152);
    EXPECT_EQ(after.remote_address, kRemote);
    EXPECT_EQ(after.socket, pre.socket);
    EXPECT_EQ(after.message.contextIds[0], pre.message.contextIds[0]);
    (void)Settle();
    // Once the stream is reported, sends and receives raise nothing.
    EXPECT_EQ(socket->Send(100), STATUS_SUCCESS);
    EXPECT_EQ(socket->Receive(100), STATUS_SUCCESS);
    EXPECT_TRUE(Settle().empty());
    socket->Close();
    EXPECT_EQ(WaitFor(EVT_CLOSE_SOCKET).socket, pre.socket);
}

TEST_F(TdiDriverTest, DatagramsAreReportedOncePerPeer) {
    Open(kAllKinds | NFX_EVT_PRE_OPERATION | NFX_EVT_MASK_ALL_PROCESSES, 0);
    NoTimeouts();
    std::unique_ptr<TdiSocket> socket;
    ASSERT_EQ(TdiSocket::Open(kProgram, TdiSocket::Kind::kUdp, 0x0A000001, 5353, socket),
              STATUS_SUCCESS);
    (void)Settle();
    const std::uint32_t pre_sendto = EVT_SENDTO | NFX_EVT_PRE_OPERATION;
    ASSERT_EQ(socket->SendTo(0x08080808, 53, 40), STATUS_SUCCESS);
    EXPECT_EQ(SettledKinds(), (std::vector<std::uint32_t>{pre_sendto, EVT_SENDTO}));
    ASSERT_EQ(socket->SendTo(0x08080808, 53, 40), STATUS_SUCCESS);
    EXPECT_EQ(SettledKinds(), std::vector<std::uint32_t>{});
    ASSERT_EQ(socket->SendTo(0x01010101, 53, 40), STATUS_SUCCESS);
    EXPECT_EQ(SettledKinds(), std::vector<std::uint32_t>{pre_sendto});
}

// Clients' receive handlers that count their calls (context: the counter).
NTSTATUS CountChainedReceive(void* context, void*, std::uint32_t, std::uint32_t, std::uint32_t,
                             void*, void*) {
    ++*static_cast<int*>(context);
    return STATUS_SUCCESS;
}
NTSTATUS CountChainedDatagram(void* context, std::int32_t, void*, std::int32_t, void*,
                              std::uint32_t, std::uint32_t, std::uint32_t, void*, void*) {
    ++*static_cast<int*>(context);
    return STATUS_SUCCESS;
}
NTSTATUS CountDatagram(void* context, std::int32_t, void*, std::int32_t, void*, std::uint32_t,
                       std::uint32_t indicated, std::uint32_t, std::uint32_t* taken, void*, PIRP*) {
    ++*static_cast<int*>(context);
    *taken = indicated;
    return STATUS_SUCCESS;
}

template <typename Handler>
PTDI_EVENT_HANDLER AsEventHandler(Handler handler) {
    return reinterpret_cast<PTDI_EVENT_HANDLER>(handler);
}

// Chained receives reach the client through the filter's own handlers and are reported before
// (the plain datagram receive also after).
TEST_F(TdiDriverTest, ChainedReceivesAreReportedBeforeOnly) {
    Open(kAllKinds | NFX_EVT_PRE_OPERATION | NFX_EVT_MASK_ALL_PROCESSES, 0);
    NoTimeouts();
    // A connection that has not connected yet: its receives are still reported.
    std::unique_ptr<TdiSocket> stream;
    ASSERT_EQ(TdiSocket::Open(kProgram, TdiSocket::Kind::kTcp, 0, 8080, stream), STATUS_SUCCESS);
    int stream_calls = 0;
    ASSERT_EQ(stream->SetEventHandler(TDI_EVENT_CHAINED_RECEIVE,
                                      AsEventHandler(&CountChainedReceive), &stream_calls),
              STATUS_SUCCESS);
    (void)Settle();
    EXPECT_EQ(SimTransport_IndicateChainedReceive(stream->address_file(),
                                                  stream->connection_context(), 100),
              STATUS_SUCCESS);
    EXPECT_EQ(stream_calls, 1);
    EXPECT_EQ(SettledKinds(), std::vector<std::uint32_t>{EVT_RECV | NFX_EVT_PRE_OPERATION});

    std::unique_ptr<TdiSocket> datagram;
    ASSERT_EQ(TdiSocket::Open(kProgram, TdiSocket::Kind::kUdp, 0x0A000001, 5353, datagram),
              STATUS_SUCCESS);
    int chained_calls = 0, plain_calls = 0;
    ASSERT_EQ(datagram->SetEventHandler(TDI_EVENT_CHAINED_RECEIVE_DATAGRAM,
                                        AsEventHandler(&CountChainedDatagram), &chained_calls),
              STATUS_SUCCESS);
    ASSERT_EQ(datagram->SetEventHandler(TDI_EVENT_RECEIVE_DATAGRAM, AsEventHandler(&CountDatagram),
                                        &plain_calls),
              STATUS_SUCCESS);
    (void)Settle();
    const std::uint32_t pre_recvfrom = EVT_RECVFROM | NFX_EVT_PRE_OPERATION;
    EXPECT_EQ(SimTransport_IndicateChainedDatagram(datagram->address_file(), 0x0A000005, 53, 40),
              STATUS_SUCCESS);
    EXPECT_EQ(chained_calls, 1);
    EXPECT_EQ(SettledKinds(), std::vector<std::uint32_t>{pre_recvfrom});
    EXPECT_EQ(SimTransport_IndicateDatagram(datagram->address_file(), 0x0A000006, 53, 40),
              STATUS_SUCCESS);
    EXPECT_EQ(plain_calls, 1);
    EXPECT_EQ(SettledKinds(), (std::vector<std::uint32_t>{pre_recvfrom, EVT_RECVFROM}));

    // A cleared handler is no longer called: the filter answers for it.
    ASSERT_EQ(datagram->SetEventHandler(TDI_EVENT_CHAINED_RECEIVE_DATAGRAM, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(SimTransport_IndicateChainedDatagram(datagram->address_file(), 0x0A000005, 53, 40),
              STATUS_DATA_NOT_ACCEPTED);
    EXPECT_EQ(chained_calls, 1);
}

TEST_F(TdiDriverTest, RawSocketsReportTheirProtocolAndNoPorts) {
    std::unique_ptr<TdiSocket> socket;
    ASSERT_EQ(TdiSocket::Open(kProgram, TdiSocket::Kind::kRaw, 0, 0, socket, 1), STATUS_SUCCESS);
    const Event bind = WaitFor(EVT_SOCKET_BIND);
    EXPECT_EQ(bind.protocol, 1u);
    auto send = std::async(std::launch::async, [&] { return socket->SendTo(kRemote, 7, 64); });
    const Event pre = WaitFor(EVT_SENDTO | NFX_EVT_PRE_OPERATION);
    EXPECT_EQ(pre.protocol, 1u);
    EXPECT_EQ(pre.remote_address, kRemote);
    EXPECT_EQ(pre.remote_port, 0);
    EXPECT_EQ(pre.local_port, 0);
    Verdict(pre, false);  // option 0x80 is set: refused
    EXPECT_EQ(send.get(), STATUS_ACCESS_DENIED);
}

TEST_F(TdiDriverTest, AListeningConnectionReturnsToListeningAfterADisconnect) {
    NoTimeouts();
    std::unique_ptr<TdiSocket> server;
    ASSERT_EQ(TdiSocket::Open(kProgram, TdiSocket::Kind::kTcp, 0, 8080, server), STATUS_SUCCESS);
    ASSERT_EQ(server->Listen(), STATUS_SUCCESS);
    std::vector<std::uint32_t> flags;
    for (const Event& event : Settle()) flags.push_back(event.flags);
    EXPECT_NE(std::find(flags.begin(), flags.end(), EVT_LISTEN | NFX_EVT_PRE_OPERATION),
              flags.end());
    EXPECT_NE(std::find(flags.begin(), flags.end(), EVT_LISTEN), flags.end());

    // The disconnect of a connection of a listening address returns it to listening.
    ASSERT_EQ(server->Disconnect(), STATUS_SUCCESS);
    flags.clear();
    for (const Event& event : Settle()) flags.push_back(event.flags);
    EXPECT_NE(std::find(flags.begin(), flags.end(), EVT_LISTEN), flags.end());
    EXPECT_EQ(std::find(flags.begin(), flags.end(), EVT_CLOSE_SOCKET), flags.end());
}

// A client that takes every offer on its one connection endpoint.
struct Acceptor {
    PFILE_OBJECT connection = nullptr;
    void* context = nullptr;
    PIRP irp = nullptr;
    NTSTATUS outcome = STATUS_PENDING;
};

NTSTATUS AcceptDone(PDEVICE_OBJECT, PIRP irp, void* context) {
    static_cast<Acceptor*>(context)->outcome = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;  // the request stays the client's
}

NTSTATUS TakeOffer(void* context, int32_t, void*, int32_t, void*, int32_t, void*,
                   void** connection_context, PIRP* accept) {
    auto* acceptor = static_cast<Acceptor*>(context);
    acceptor->irp = IoAllocateIrp(1);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(acceptor->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = TDI_ACCEPT;
    next->FileObject = acceptor->connection;
    IoSetCompletionRoutine(acceptor->irp, AcceptDone, acceptor, 1, 1, 1);
    *connection_context = acceptor->context;
    *accept = acceptor->irp;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(TdiDriverTest, AnInboundConnectionIsReportedAcceptedAndClosedAtItsDisconnect) {
    DriverMessage pre = Message(MSG_PRE_NOTIFY_TIMEOUT, 0);
    Send(pre);
    std::unique_ptr<TdiSocket> server;
    ASSERT_EQ(
        Allowing([&] { return TdiSocket::Open(kProgram, TdiSocket::Kind::kTcp, 0, 8080, server); }),
        STATUS_SUCCESS);
    Acceptor acceptor{server->connection_file(), server->connection_context()};
    ASSERT_EQ(Allowing([&] { return server->SetConnectHandler(&TakeOffer, &acceptor); }),
              STATUS_SUCCESS);
    (void)Settle();
    EXPECT_EQ(SimTransport_IndicateConnect(server->address_file(), 0x0A000005, 40000),
              STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_EQ(acceptor.outcome, STATUS_SUCCESS);  // the client's own completion still runs
    IoFreeIrp(acceptor.irp);
    std::vector<Event> events = Settle();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].flags, EVT_ACCEPT | NFX_EVT_PRE_OPERATION);
    EXPECT_EQ(events[0].remote_address, 0x0A000005u);
    EXPECT_EQ(events[0].remote_port, 40000);
    EXPECT_EQ(events[1].flags, EVT_CONNECT);
    EXPECT_EQ(events[1].local_port, 8080);

    // An accepted connection does not return to listening: its disconnect closes it.
    events.clear();  // those taken while the disconnect ran, then the rest
    ASSERT_EQ(Allowing([&] { return server->Disconnect(); }, &events), STATUS_SUCCESS);
    for (Event& event : Settle()) events.push_back(event);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().flags, EVT_CLOSE_SOCKET);
}

TEST_F(TdiDriverTest, AProcessExitClosesItsSocketsAndAResyncReportsTheOpenOnes) {
    std::unique_ptr<TdiSocket> first, second;
    ASSERT_EQ(TdiSocket::Open(kProgram, TdiSocket::Kind::kUdp, 0x0A000001, 1000, first),
              STATUS_SUCCESS);
    ASSERT_EQ(TdiSocket::Open(kProgram, TdiSocket::Kind::kUdp, 0x0A000001, 1001, second),
              STATUS_SUCCESS);
    (void)Settle();

    // A new opening of the queue reports every open socket between its two marks.
    Open(kAllKinds | NFX_EVT_MASK_ALL_PROCESSES, 0x1C6);  // Open() takes the events itself
    DriverMessage init = Message(MSG_INIT_EVENT_QUEUE);
    init.mask = kAllKinds | NFX_EVT_MASK_ALL_PROCESSES;
    Send(init);
    std::vector<Event> events = Settle();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().flags, EVT_BEGIN_RESYNC);
    EXPECT_EQ(events.back().flags, EVT_END_RESYNC);
    int resynced = 0;
    for (const Event& event : events) {
        if (event.flags & EVT_SOCKET_RESYNC) {
            resynced++;
            EXPECT_EQ(event.flags, EVT_SOCKET_BIND | EVT_SOCKET_RESYNC);
        }
    }
    EXPECT_GE(resynced, 2);

    nfx::tdi_host::ProcessExited(1, kProgram.pid);
    events = Take();
    int closed = 0;
    for (const Event& event : events) closed += event.flags == EVT_CLOSE_SOCKET ? 1 : 0;
    EXPECT_GE(closed, 2);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().flags, EVT_PROCESS_DETACH);
    EXPECT_EQ(events.back().local_address, kProgram.pid);
}

// A resync posts each open socket from a snapshot taken under the list lock; a socket its client
// closes meanwhile must not be read through its (freed) file object. The sanitizer build sees it.
TEST_F(TdiDriverTest, AResyncWhileSocketsCloseReadsNoClosedFile) {
    NoTimeouts();
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            std::vector<std::unique_ptr<TdiSocket>> sockets(64);
            for (std::size_t i = 0; i < sockets.size(); i++) {
                (void)TdiSocket::Open(kProgram, TdiSocket::Kind::kTcp, 0x0A000001,
                                      static_cast<std::uint16_t>(2000 + i), sockets[i]);
            }
        }
    });
    for (int round = 0; round < 2000; round++) {
        DriverMessage init = Message(MSG_INIT_EVENT_QUEUE);
        init.mask = kAllKinds | NFX_EVT_MASK_ALL_PROCESSES;
        Send(init);
        (void)Take();
    }
    stop = true;
    churn.join();
    NtkDrainWorkItems();
    (void)Take();
}

TEST_F(TdiDriverTest, TheOwnerExitClosesTheQueue) {
    nfx::tdi_host::ProcessExited(1, kService.pid);
    EXPECT_EQ(State().connected, 0u);
    EXPECT_EQ(State().owner, 0u);
}

// ---- devices

TEST_F(TdiDriverTest, ARequestWithoutASpareStackLocationReachesTheTransportUnseen) {
    std::unique_ptr<TdiSocket> socket = Tcp();
    PDEVICE_OBJECT filter = IoGetRelatedDeviceObject(socket->connection_file());
    ASSERT_EQ(filter->StackSize, 2);
    std::uint8_t remote[NTK_TA_IP_ADDRESS_SIZE];
    NtkBuildIpTransportAddress(htonl(kRemote), htons(80), remote);
    TDI_CONNECTION_INFORMATION information{};
    information.RemoteAddressLength = sizeof remote;
    information.RemoteAddress = remote;
    PIRP irp = IoAllocateIrp(1);  // the transport's location only
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = TDI_CONNECT;
    next->FileObject = socket->connection_file();
    next->Parameters.Connect.RequestConnectionInformation = &information;
    NtkAttachProcess(kProgram.pid, kProgram.image.c_str());
    EXPECT_EQ(NtkCallDriverAndWait(filter, irp), STATUS_SUCCESS);  // no verdict awaited
    NtkDetachProcess();
    IoFreeIrp(irp);
    EXPECT_TRUE(Settle().empty());

    // A create without transport attributes (a control channel) is passed on unseen too.
    HANDLE32 channel = 0;
    NtkAttachProcess(kProgram.pid, kProgram.image.c_str());
    ASSERT_EQ(ZwCreateFile(&channel, 0, "\\Device\\Tcp", nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(channel), STATUS_SUCCESS);
    NtkDetachProcess();
    EXPECT_TRUE(Settle().empty());
}

TEST_F(TdiDriverTest, TheDirectSendHookIsTakenFromTheCompletedQueryAndDeniesItsSends) {
    std::unique_ptr<TdiSocket> socket = Tcp();
    const std::uint32_t before = SimTransport_DirectSends();
    auto send = std::async(std::launch::async, [&] { return socket->DirectSend(); });
    const Event pre = WaitFor(EVT_SEND | NFX_EVT_PRE_OPERATION);
    Verdict(pre, false);
    EXPECT_EQ(send.get(), STATUS_ACCESS_DENIED);
    EXPECT_EQ(SimTransport_DirectSends(), before);  // the transport's handler was not called

    auto allowed = std::async(std::launch::async, [&] { return socket->DirectSend(); });
    Verdict(WaitFor(EVT_SEND | NFX_EVT_PRE_OPERATION), true);
    EXPECT_EQ(allowed.get(), STATUS_SUCCESS);
    EXPECT_EQ(SimTransport_DirectSends(), before + 1);
}

TEST_F(TdiDriverTest, OpeningTheIpDeviceWhileDeniedFailsAndItsCloseIsReported) {
    HANDLE32 handle = 0;
    auto open = std::async(std::launch::async, [&] {
        NtkAttachProcess(kProgram.pid, kProgram.image.c_str());
        const NTSTATUS status = ZwCreateFile(&handle, 0, "\\Device\\Ip", nullptr, 0);
        NtkDetachProcess();
        return status;
    });
    Verdict(WaitFor(EVT_IPFILTER_CREATE | NFX_EVT_PRE_OPERATION), false);
    EXPECT_EQ(open.get(), STATUS_ACCESS_DENIED);
    auto allowed = std::async(std::launch::async, [&] {
        NtkAttachProcess(kProgram.pid, kProgram.image.c_str());
        const NTSTATUS status = ZwCreateFile(&handle, 0, "\\Device\\Ip", nullptr, 0);
        NtkDetachProcess();
        return status;
    });
    Verdict(WaitFor(EVT_IPFILTER_CREATE | NFX_EVT_PRE_OPERATION), true);
    ASSERT_EQ(allowed.get(), STATUS_SUCCESS);
    NtkAttachProcess(kProgram.pid, kProgram.image.c_str());
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    NtkDetachProcess();
    WaitFor(EVT_IPFILTER_CLOSE);
}

}  // namespace
