// The notifier's side of the alert share: reading the ring (byte level), taking trust requests
// and answering them over real named objects under a test state root, on a manual clock; the
// owner's takeover; hostile counts and indices.
#include "tray/core/alert_share_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/object_names.h"
#include "common/platform_tests.h"
#include "common/testing/state_root_environment.h"
#include "platform/base/clock.h"
#include "platform/base/profile.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/run_as_nobody.h"
#include "platform/kobj/names.h"
#include "platform/kobj/testing/child_process.h"
#include "tray/core/alert_text.h"
#include "tray/core/tray_frame.h"
#include "tray/core/trust_prompt.h"

namespace nfx::tray {
namespace {

// Runs as a static initializer, so the environment is registered before the tests start, which
// googletest requires. Googletest owns and deletes the environment; the pointer only gives the
// initializer something to fill.
[[maybe_unused]] const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new common::StateRootEnvironment);

using appcontrol::kAlertShareSize;

// Copies bytes instead of casting the pointer, so an offset needs no alignment. The caller keeps
// offset plus 4 within the span, since nothing checks it here.
void PutU32(std::span<std::byte> bytes, std::size_t offset, std::uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}
std::uint32_t GetU32(std::span<const std::byte> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Zeroes the whole slot before filling it: a slot is compared by its bytes, so leftovers in unset
// fields or behind a short headline would make two equal alerts look different.
AlertSlot Slot(std::string_view headline, std::uint32_t tick) {
    AlertSlot slot;
    std::memset(&slot, 0, sizeof slot);
    slot.code = 5;
    host::SetField(slot.headline, headline);
    slot.tick = tick;
    return slot;
}

// Ring indices count from 1, because 0 stands for a ring that was never written or read. Index 25
// therefore lands at 24 slot sizes behind the first slot; index 0 must not be passed, as the
// subtraction would wrap.
void PutSlot(std::span<std::byte> share, std::uint8_t index, const AlertSlot& slot) {
    std::memcpy(share.data() + host::kRingSlotsOffset + (index - 1u) * sizeof slot, &slot,
                sizeof slot);
}

// ---- the ring, byte level

TEST(ReadNextAlert, Ring) {
    // Large enough that kNow - 60'001 does not wrap and that a slot with tick 0 is 100,000 ms old,
    // well past the limit of 60,000.
    constexpr std::uint32_t kNow = 100'000;
    struct Case {
        const char* name;
        std::uint8_t read, write;
        std::vector<std::pair<std::uint8_t, AlertSlot>> slots;
        std::vector<std::string> expected;  // headlines in the order read
        std::uint8_t read_after;
    };
    // The age limit is inclusive: 60,000 ms is still shown, 60,001 is not. A slot stamped 5 ms
    // after kNow has an unsigned age of 4,294,967,291, which must count as new rather than very
    // old. In each case the read index ends at the write index, even when the last slots were
    // skipped.
    const Case cases[] = {
        {"empty ring", 0, 0, {{1, Slot("a", kNow)}}, {}, 0},
        {"read index at the write index", 3, 3, {{3, Slot("a", kNow)}}, {}, 3},
        {"first alerts", 0, 2, {{1, Slot("a", kNow)}, {2, Slot("b", kNow)}}, {"a", "b"}, 2},
        {"wraps from 25 to 1",
         24,
         2,
         {{25, Slot("y", kNow)}, {1, Slot("z", kNow)}, {2, Slot("w", kNow)}},
         {"y", "z", "w"},
         2},
        {"older than 60 s skipped",
         0,
         2,
         {{1, Slot("old", kNow - 60'001)}, {2, Slot("new", kNow - 60'000)}},
         {"new"},
         2},
        {"a slot stamped after now is new", 0, 1, {{1, Slot("later", kNow + 5)}}, {"later"}, 1},
        {"a repeat skipped", 0, 2, {{1, Slot("same", kNow)}, {2, Slot("same", kNow)}}, {"same"}, 2},
        // The writer went a full lap past the reader: it reads on from its own index to the
        // writer's, so the slots it missed are read in ring order.
        {"writer overtook the reader",
         5,
         4,
         {{6, Slot("six", kNow)}, {4, Slot("four", kNow)}},
         {"six", "four"},
         4},
        {"hostile read index counts as 0", 200, 1, {{1, Slot("a", kNow)}}, {"a"}, 1},
        {"hostile write index counts as 0", 0, 26, {{1, Slot("a", kNow)}}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::byte> share(kAlertShareSize);
        share[host::kRingReadIndexOffset] = std::byte{c.read};
        share[host::kRingWriteIndexOffset] = std::byte{c.write};
        // Fills every slot with one too old to show. In the overtaken case the reader walks from 6
        // through 25 and on from 1 to 4, and only the two slots planted below may come out.
        for (std::uint8_t i = 1; i <= host::kRingSlots; ++i) PutSlot(share, i, Slot("", 0));
        for (const auto& [index, slot] : c.slots) PutSlot(share, index, slot);
        AlertKey last{};
        std::vector<std::string> read;
        AlertSlot out;
        // Both the read index in the share and the key in last carry over from call to call. That
        // is how the second "same" slot is recognized as a repeat of the first.
        while (ReadNextAlertFrom(share, kNow, last, out)) {
            read.emplace_back(host::FieldView(out.headline));
            // Ends the test if the read index fails to advance, where the loop would otherwise run
            // forever. One pass can yield at most the 25 slots of the ring.
            ASSERT_LE(read.size(), 25u);
        }
        EXPECT_EQ(read, c.expected);
        EXPECT_EQ(static_cast<std::uint8_t>(share[host::kRingReadIndexOffset]), c.read_after);
    }
}

// One byte below the required size is enough to be refused, although the two index bytes
// themselves would still be readable.
TEST(ReadNextAlert, ShortShareReadsNothing) {
    std::vector<std::byte> share(kAlertShareSize - 1);
    share[host::kRingWriteIndexOffset] = std::byte{1};
    AlertKey last{};
    AlertSlot out;
    EXPECT_FALSE(ReadNextAlertFrom(share, 0, last, out));
}

// ---- requests and responses, byte level

TrustRequest Request(std::uint32_t pid, std::uint32_t connection, std::string_view host,
                     std::uint32_t deadline, std::vector<std::string> components = {}) {
    // The deadline is an absolute tick count, not a duration, so callers pass Now() plus the time
    // to answer. At most 100 components fit the request's array; the loop does not check this.
    TrustRequest request;
    std::memset(&request, 0, sizeof request);
    host::SetField(request.name, "client.exe");
    host::SetField(request.path, "C:\\Programs\\client.exe");
    host::SetField(request.host, host);
    request.pid = pid;
    request.connectionId = connection;
    request.deadline = deadline;
    request.reason = components.empty() ? 1u : 2u;
    request.componentCount = static_cast<std::uint8_t>(components.size());
    for (std::size_t i = 0; i < components.size(); ++i) {
        host::SetField(request.components[i].path, components[i]);
    }
    return request;
}

TEST(TrustQueues, HostileBytes) {
    std::vector<std::byte> share(kAlertShareSize);
    // A count far beyond the queue reads as 25: the newest entry is the 25th.
    PutU32(share, appcontrol::kShareRequestCount, 1000);
    TrustRequest planted;
    // Leaves no zero byte in any text, so a strlen below would run out of its field if the request
    // were not terminated on the way out. The two list counts are then set beyond their limits of
    // 100 and 5.
    std::memset(&planted, 'x', sizeof planted);
    planted.componentCount = 250;
    planted.parentCount = 9;
    std::memcpy(share.data() + appcontrol::kShareRequests + 24 * sizeof planted, &planted,
                sizeof planted);
    TrustRequest out;
    ASSERT_TRUE(TakeNewestRequest(share, out));
    // The clamped count is what gets decremented: 1000 reads as 25, entry 24 is taken, and 24 is
    // written back. Decrementing the raw value would leave 999 in the share.
    EXPECT_EQ(GetU32(share, appcontrol::kShareRequestCount), 24u);
    EXPECT_EQ(std::strlen(out.name), sizeof out.name - 1);
    EXPECT_EQ(std::strlen(out.host), sizeof out.host - 1);
    // Checks the very last component, so termination has to cover the whole array and not just the
    // first few entries.
    EXPECT_EQ(std::strlen(out.components[99].path), sizeof out.components[99].path - 1);
    EXPECT_EQ(out.componentCount, 100);
    EXPECT_EQ(out.parentCount, 5);

    // A response count beyond the queue counts as full.
    PutU32(share, appcontrol::kShareResponseCount, 0xFFFFFFFFu);
    TrustResponse response{};
    // Adding one to 0xFFFFFFFF wraps to 0, so the full check has to be made on the count as read,
    // before any arithmetic on it.
    EXPECT_FALSE(AppendResponse(share, response));
}

TEST(TrustQueues, TwentySixthResponseDropped) {
    std::vector<std::byte> share(kAlertShareSize);
    TrustResponse response{};
    for (std::uint32_t i = 0; i < 25; ++i) {
        response.pid = i + 1;
        ASSERT_TRUE(AppendResponse(share, response));
    }
    response.pid = 26;
    EXPECT_FALSE(AppendResponse(share, response));
    EXPECT_EQ(GetU32(share, appcontrol::kShareResponseCount), 25u);
    TrustResponse last;
    // Entry 24 is the last place of the queue. Finding process id 25 there shows that the refused
    // response, with id 26, did not overwrite it.
    std::memcpy(&last, share.data() + appcontrol::kShareResponses + 24 * sizeof last, sizeof last);
    // EXPECT_EQ takes its arguments by reference. The unary plus makes a plain copy of the value
    // first, so no reference is bound to the field itself, which a packed struct would not allow.
    EXPECT_EQ(+last.pid, 25u);
}

TEST(TrustQueues, TimeLeftWrapsSafely) {
    EXPECT_EQ(TimeLeft(5000, 1000), 4000u);
    EXPECT_EQ(TimeLeft(1000, 5000), 0u);
    // The unsigned difference spans the wrap: 0x1000 (4,096) ms up to the wrap and 3,000 after it
    // give 7,096 ms left.
    EXPECT_EQ(TimeLeft(3000, 0xFFFFF000u), 3000u + 0x1000u);  // the tick count wrapped
    // The same two values the other way round: the unsigned difference is 4,294,960,200, which has
    // to be taken as 7,096 ms in the past and not as a deadline weeks ahead.
    EXPECT_EQ(TimeLeft(0xFFFFF000u, 3000), 0u);
}

// ---- the client over named objects

class RecordingPrompts final : public TrustPrompts {
public:
    // Stores a copy of the request and returns without answering. The prompt thus stays open in
    // the client until the test calls AnswerTrustRequest, which is what lets later requests pile
    // up behind it.
    void OpenTrustPrompt(const TrustRequest& request, std::uint32_t time_left,
                         std::uint32_t duration) override {
        opened.push_back({request, time_left, duration});
    }
    struct Opened {
        TrustRequest request;
        std::uint32_t time_left;
        std::uint32_t duration;
    };
    std::vector<Opened> opened;
};

// Decides by membership alone, so made-up process ids can serve as owners. An id that was not
// inserted counts as ended.
class SetProbe final : public OwnerProbe {
public:
    bool IsAlive(std::uint32_t pid) override { return alive.contains(pid); }
    std::set<std::uint32_t> alive;
};

// The service's side: opens the share and writes into it.
class ServiceSide {
public:
    // Opens and never creates, so a client must have attached before. The result is not looked at
    // here; the fixture checks the mapped pointer instead.
    ServiceSide() {
        view_.Open(common::GlobalObjectName(appcontrol::kAlertShareName), kAlertShareSize);
    }
    [[nodiscard]] std::span<std::byte> bytes() const {
        return {static_cast<std::byte*>(view_.view()), kAlertShareSize};
    }
    // Appends behind the entries already there, so the entry at count - 1 is the newest, the one
    // the client takes first. No mutex is taken and no event set: client and test share one
    // thread, and the client is polled directly. Callers keep the queue below 25 entries.
    void Queue(const TrustRequest& request) {
        const std::uint32_t count = GetU32(bytes(), appcontrol::kShareRequestCount);
        std::memcpy(bytes().data() + appcontrol::kShareRequests + count * sizeof request, &request,
                    sizeof request);
        PutU32(bytes(), appcontrol::kShareRequestCount, count + 1);
    }
    // Drains the queue: the count goes back to 0, so a call returns just the responses posted
    // since the previous one. Tests rely on this when they compare sizes step by step.
    std::vector<TrustResponse> Responses() {
        std::vector<TrustResponse> out(GetU32(bytes(), appcontrol::kShareResponseCount));
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::memcpy(&out[i], bytes().data() + appcontrol::kShareResponses + i * sizeof out[i],
                        sizeof out[i]);
        }
        PutU32(bytes(), appcontrol::kShareResponseCount, 0);
        return out;
    }

private:
    common::SharedMemoryView view_;
};

class ClientTest : public ::testing::Test {
protected:
    // The manual clock goes in before the client first attaches, and the service side is made last
    // because the share has to exist by then.
    void SetUp() override {
        platform::SetClock(&clock_);
        ASSERT_TRUE(client_.AttachAlertShare());
        service_ = std::make_unique<ServiceSide>();
        ASSERT_NE(service_->bytes().data(), nullptr);
    }
    // Takes the clock out while clock_ still exists; it is a member and dies with the fixture
    // right after this.
    void TearDown() override { platform::SetClock(nullptr); }
    // The client's deadlines are measured on this same clock, which moves only when a test
    // advances it. That is why tests can expect an exact time left, such as 9,000 ms.
    std::uint32_t Now() { return platform::TickCount(); }

    platform::ManualClock clock_;
    RecordingPrompts prompts_;
    SetProbe probe_;
    // Declared after prompts_ and probe_, which it holds by reference, so it is destroyed before
    // them. The id 4242 need not name a real process, since SetProbe never looks one up.
    AlertShareClient client_{prompts_, probe_, 4242};
    std::unique_ptr<ServiceSide> service_;
};

TEST_F(ClientTest, NewShareIsOwnedAndCarriesTheSettings) {
    EXPECT_EQ(GetU32(service_->bytes(), 0), 4242u);
    EXPECT_EQ(service_->bytes()[4], std::byte{1});
    EXPECT_EQ(service_->bytes()[5], std::byte{1});
    // The arguments are show, then warn, while the share holds them the other way round: warn in
    // byte 4, show in byte 5. Byte 4 changes without another attach because this client owns the
    // share.
    client_.SetSettings(true, false);
    EXPECT_EQ(service_->bytes()[4], std::byte{0});
}

// The share holds every user's prompts (program, host, process) and alerts: another user who is
// not an administrator cannot read it.
TEST_F(ClientTest, AnotherUserCannotReadTheShare) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the read is tried as nobody";
    TrustRequest request;
    std::memset(&request, 0, sizeof request);
    request.pid = 4343;
    std::strcpy(request.name, "secret-tool");
    service_->Queue(request);
    kobj::ObjectPath path;
    ASSERT_EQ(kobj::ResolveObjectName(common::GlobalObjectName(appcontrol::kAlertShareName), path),
              0u);
    const std::string folder = platform::CurrentStatePaths().run_dir + "/kobj/" + path.name_space;
    const std::string file = folder + "/" + path.leaf;
    // Makes sure the path is right before access is tried. With a wrong path the open below would
    // fail for a missing file and say nothing about permissions.
    ASSERT_EQ(::access(file.c_str(), F_OK), 0) << file;
    // The lambda's result names what nobody met: 0 for a refused read, 1 for a successful one, 2
    // for some other error, 4 for a folder that cannot be opened. Only EACCES on the file itself
    // passes the test.
    const int result = platform::RunAsNobody(false, [&] {
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (dir < 0) return 4;  // the folder is out of reach: nothing is shown
        const int fd = ::open(file.c_str(), O_RDONLY);
        return fd >= 0 ? 1 : errno == EACCES ? 0 : 2;
    });
    ASSERT_NE(result, -1);
    // An unreachable folder hides the file's own permissions, so the case is reported as skipped
    // and not as passed.
    if (result == 4) GTEST_SKIP() << "nobody cannot reach " << folder;
    EXPECT_EQ(result, 0) << "1: nobody read the share";
}

// The queues' mutexes and events are the notifier's and the service's alone on every family:
// another user who could take the request or answer lock (a wait takes a mutex) would hold the
// service's prompts for the length of its lock waits, one after another.
TEST(QueueObjects, AnotherUserCannotTakeTheQueuesLocksOrSetTheirEvents) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the objects are opened as nobody";
    // The objects are created anew under each profile, so access that depends on the platform
    // family is tested for all four.
    for (const char* profile : {"win98", "win95", "xp", "nt4"}) {
        SCOPED_TRACE(profile);
        ASSERT_TRUE(platform::SetPlatformProfile(profile));
        common::ResetPlatformTestsForTesting();
        RecordingPrompts prompts;
        SetProbe probe;
        {
            // Lives in an inner block so that the client and its objects are gone before the
            // profile is reset and the next one is set.
            AlertShareClient client(prompts, probe, 4242);
            ASSERT_TRUE(client.AttachAlertShare());
            kobj::ObjectPath path;
            ASSERT_EQ(kobj::ResolveObjectName(
                          common::GlobalObjectName(appcontrol::kRequestMutexName), path),
                      0u);
            const std::string folder =
                platform::CurrentStatePaths().run_dir + "/kobj/" + path.name_space;
            const int result = platform::RunAsNobody(false, [&] {
                if (::open(folder.c_str(), O_RDONLY | O_DIRECTORY) < 0) return 4;
                // The two rights that would do harm here: synchronize allows waiting on an object,
                // which for a mutex means taking it, and modify state allows setting an event.
                constexpr std::uint32_t kRights = kobj::kSynchronize | kobj::kModifyState;
                int opened = 0;
                for (const std::string_view name :
                     {appcontrol::kRequestMutexName, appcontrol::kResponseMutexName}) {
                    kobj::Mutex mutex;
                    const platform::Status status =
                        kobj::Mutex::Open(common::GlobalObjectName(name), kRights, mutex);
                    // Bit 1 records an opened mutex and bit 2 an opened event, so both together
                    // make 3 and the result is 13. Status 5 is access denied, the expected
                    // outcome.
                    if (status == 0) opened |= 1;
                    if (status != 5 && status != 0) return 4;
                }
                for (const std::string_view name :
                     {appcontrol::kRequestEventName, appcontrol::kResponseEventName}) {
                    kobj::Event event;
                    const platform::Status status =
                        kobj::Event::Open(common::GlobalObjectName(name), kRights, event);
                    if (status == 0) opened |= 2;
                    if (status != 5 && status != 0) return 4;
                }
                return opened == 0 ? 0 : 10 + opened;
            });
            ASSERT_NE(result, -1);
            if (result == 4) GTEST_SKIP() << "nobody cannot reach the objects";
            EXPECT_EQ(result, 0) << "11: a lock, 12: an event, 13: both opened";
        }
        platform::ResetPlatformProfile();
        common::ResetPlatformTestsForTesting();
    }
}

TEST_F(ClientTest, NewestRequestFirstAndTheTwoSecondRule) {
    service_->Queue(Request(10, 1, "a.example", Now() + 9000));
    service_->Queue(Request(11, 2, "b.example", Now() + 2000));  // newest, too late to ask
    // Exactly 2,000 ms left is already too late; a prompt needs more than that. This request is
    // queued second, so the first poll takes it and opens nothing.
    client_.PollTrustRequest(1);
    EXPECT_TRUE(prompts_.opened.empty());
    // One poll takes one request from the queue, so the older one is reached only now. The clock
    // has not moved, hence the full 9,000 ms left.
    client_.PollTrustRequest(1);
    ASSERT_EQ(prompts_.opened.size(), 1u);
    EXPECT_EQ(+prompts_.opened[0].request.pid, 10u);
    EXPECT_EQ(prompts_.opened[0].time_left, 9000u);
    EXPECT_EQ(prompts_.opened[0].duration, 1u);
    EXPECT_TRUE(service_->Responses().empty());  // the late one is dropped unanswered
}

TEST_F(ClientTest, WaitingRequestsFollowTheAnswer) {
    struct Case {
        const char* name;
        std::uint32_t decision;
        std::vector<std::uint32_t> answered_connections;  // besides the prompted one
        bool second_prompt;                               // the other host gets a prompt
    };
    const Case cases[] = {
        {"this run answers every waiting request", appcontrol::kAllowThisRun, {2, 3}, false},
        {"always answers every waiting request", appcontrol::kBlockAlways, {2, 3}, false},
        {"once answers only the same host", appcontrol::kAllowOnce, {2}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts_.opened.clear();
        // c refers into the array, so the pointer difference is the case's index and the ids are
        // 20, 21 and 22. A fresh id per case keeps open prompts and remembered answers of one case
        // out of the next.
        const std::uint32_t pid = 20 + static_cast<std::uint32_t>(&c - cases);
        const TrustRequest first = Request(pid, 1, "Same.example", Now() + 20'000);
        service_->Queue(first);
        client_.PollTrustRequest(1);
        // The same host in other letter case: the "once" case expects it to be answered along with
        // the first, so hosts have to compare without regard to case.
        service_->Queue(Request(pid, 2, "same.EXAMPLE", Now() + 20'000));
        client_.PollTrustRequest(1);
        service_->Queue(Request(pid, 3, "other.example", Now() + 20'000));
        client_.PollTrustRequest(1);
        ASSERT_EQ(prompts_.opened.size(), 1u);
        EXPECT_EQ(client_.WaitingCount(pid), 2u);

        TrustResponse response{};
        response.pid = pid;
        response.connectionId = 1;
        host::SetField(response.host, "Same.example");
        response.decision = c.decision;
        client_.AnswerTrustRequest(response, first);
        const auto responses = service_->Responses();
        ASSERT_EQ(responses.size(), 1 + c.answered_connections.size());
        for (std::size_t i = 0; i < c.answered_connections.size(); ++i) {
            // Entry 0 answers the prompted request itself, so the waiting ones start at 1 and
            // follow in the order they were queued.
            EXPECT_EQ(+responses[i + 1].connectionId, c.answered_connections[i]);
            EXPECT_EQ(+responses[i + 1].decision, c.decision);
            EXPECT_EQ(+responses[i + 1].pid, pid);
        }
        client_.PollTrustRequest(1);  // the feed: the one left waiting gets its own prompt
        EXPECT_EQ(prompts_.opened.size(), c.second_prompt ? 2u : 1u);
        if (c.second_prompt) {
            EXPECT_EQ(+prompts_.opened[1].request.connectionId, 3u);
            // Closes the second prompt and empties the response queue, so that a case placed after
            // this one would start clean.
            TrustResponse again = response;
            again.connectionId = 3;
            client_.AnswerTrustRequest(again, prompts_.opened[1].request);
            (void)service_->Responses();
        }
    }
}

TEST_F(ClientTest, RememberedDecisionAnswersWithoutPromptUntilAnEmptyPoll) {
    const TrustRequest first = Request(30, 1, "h", Now() + 20'000, {"C:\\a.dll", "C:\\b.dll"});
    service_->Queue(first);
    client_.PollTrustRequest(1);
    // A subset of the first request's components, spelled in other letter case. It waits behind
    // the open prompt and is answered with it, which gives the two responses counted below.
    service_->Queue(Request(30, 2, "h", Now() + 20'000, {"c:\\A.DLL"}));
    client_.PollTrustRequest(1);
    TrustResponse response{};
    response.pid = 30;
    response.connectionId = 1;
    response.decision = appcontrol::kAllowThisRun;
    client_.AnswerTrustRequest(response, first);
    ASSERT_EQ(service_->Responses().size(), 2u);

    // In the same burst: a subset of the components is answered at once, an unknown one asked.
    service_->Queue(Request(30, 3, "h", Now() + 20'000, {"C:\\B.dll"}));
    // Queued last and therefore taken first. Its component is not among the remembered a.dll and
    // b.dll, so the earlier answer does not cover it and a second prompt opens.
    service_->Queue(Request(30, 4, "h", Now() + 20'000, {"C:\\new.dll"}));
    client_.PollTrustRequest(1);  // 4: asked
    client_.PollTrustRequest(1);  // 3: waits behind 4's prompt
    EXPECT_EQ(prompts_.opened.size(), 2u);
    TrustResponse answer4 = response;
    answer4.connectionId = 4;
    client_.AnswerTrustRequest(answer4, prompts_.opened[1].request);
    EXPECT_EQ(service_->Responses().size(), 2u);  // 4, and 3 that waited behind it

    // The latest answer is the one remembered.
    service_->Queue(Request(30, 5, "h", Now() + 20'000, {"C:\\NEW.dll"}));
    // Only the answer to request 4 can cover this one, since the first answer knew nothing of
    // new.dll. No poll has found the queue empty since then, so it is still remembered.
    client_.PollTrustRequest(1);
    auto responses = service_->Responses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(+responses[0].connectionId, 5u);
    EXPECT_EQ(prompts_.opened.size(), 2u);

    client_.PollTrustRequest(1);  // empty: the remembered decisions are forgotten
    service_->Queue(Request(30, 6, "h", Now() + 20'000, {"C:\\new.dll"}));
    client_.PollTrustRequest(1);
    EXPECT_EQ(prompts_.opened.size(), 3u);
    EXPECT_TRUE(service_->Responses().empty());
}

TEST_F(ClientTest, TakeoverOnlyWhenTheOwnerIsGone) {
    // Overwrites the owner id while the client stays attached. The next attach has to read the id
    // from the share again and cannot go by having owned it before.
    PutU32(service_->bytes(), 0, 777);
    probe_.alive = {777};
    EXPECT_FALSE(client_.AttachAlertShare());
    EXPECT_EQ(GetU32(service_->bytes(), 0), 777u);
    probe_.alive.clear();
    EXPECT_TRUE(client_.AttachAlertShare());
    EXPECT_EQ(GetU32(service_->bytes(), 0), 4242u);
}

// ---- the owner probe over /proc

TEST(OwnerProbe, ParsesStat) {
    // The name may itself hold spaces and brackets, so it runs from the first opening bracket to
    // the last closing one. The start time is field 22, counted with the name as one field;
    // splitting at every space would shift it by two and yield 1 instead of 98765.
    const auto identity =
        ParseProcessStat("42 (a) b) (c) S 1 42 42 0 -1 4194560 1 2 3 4 5 6 7 8 20 0 1 0 98765 0");
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->name, "a) b) (c");
    EXPECT_EQ(identity->start_time, 98765u);
    EXPECT_FALSE(ParseProcessStat("42 (a) S 1 2"));
    EXPECT_FALSE(ParseProcessStat("garbage"));
}

TEST(OwnerProbe, AReusedProcessIdIsNotTheOwner) {
    std::optional<ProcessIdentity> process = ProcessIdentity{"nfxTray", 1000};
    // The reader ignores the id and returns the captured variable, so changing process between
    // calls plays a change in /proc.
    ProcOwnerProbe probe({"nfxTray"}, [&](std::uint32_t) { return process; });
    EXPECT_TRUE(probe.IsAlive(77));
    EXPECT_TRUE(probe.IsAlive(77));
    // The first call stored 1000 as the start time of id 77. The name still matches, so the
    // changed time alone makes the probe say no.
    process->start_time = 5000;  // the owner ended and another notifier got its id
    EXPECT_FALSE(probe.IsAlive(77));
    process->name = "bash";
    EXPECT_FALSE(probe.IsAlive(78));
    process.reset();
    EXPECT_FALSE(probe.IsAlive(79));
}

// Asks the kernel for the name because it is cut to 15 characters there; the full name of the test
// program might not match what /proc/<pid>/stat shows.
std::string OwnName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(OwnerProbe, SameProgramAndStartTime) {
    const auto self = static_cast<std::uint32_t>(getpid());
    ProcOwnerProbe other_program({"nfxTray"});
    EXPECT_FALSE(other_program.IsAlive(self));

    ProcOwnerProbe probe({OwnName()});
    EXPECT_TRUE(probe.IsAlive(self));
    EXPECT_FALSE(probe.IsAlive(0));

    // An ended child (a zombie until reaped, then nothing) is not alive.
    const pid_t child = fork();
    // _exit skips the exit handlers and the flushing of buffers copied from the parent, so the
    // child prints nothing twice and runs no test cleanup.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    // Poll until the child has ended; waitid with WNOWAIT leaves it a zombie.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    // The child has inherited the accepted program name and its id is new to the probe, so neither
    // name nor start time rules it out. Only its state as a zombie does.
    EXPECT_FALSE(probe.IsAlive(static_cast<std::uint32_t>(child)));
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(probe.IsAlive(static_cast<std::uint32_t>(child)));
}

// ---- the main frame's tick

class FakeHost final : public TrayHost {
public:
    bool IsServiceActive() override { return active; }
    bool IsAllowAllState() override { return allow_all; }
    bool IsConfigured() override { return configured; }
    bool Privileged() override { return privileged; }
    bool LaunchProblemReport() override {
        ++report_launches;
        return report_starts;
    }
    void RunConsole() override { ++console_runs; }
    bool PopupVisible() override { return popup_visible; }
    void ShowPopup(bool outbound, const std::string& title, const std::string& text) override {
        popups.push_back((outbound ? "out " : "in ") + title + ": " + text);
    }
    void ShowNacDialog(const std::string& address) override { nac.push_back(address); }
    void SetStatusIcon(StatusIcon shown, const std::string& text) override {
        icon = shown;
        tip = text;
    }

    bool active = true, allow_all = false, configured = true, privileged = true;
    bool report_starts = false, popup_visible = false;
    int report_launches = 0, console_runs = 0;
    std::vector<std::string> popups, nac;
    StatusIcon icon = StatusIcon::kNone;
    std::string tip;
};

class TickTest : public ClientTest {
protected:
    // Stamps the slot with the current tick, as one older than 60 s would be skipped by the
    // reader. WriteRingSlot must not return 0, and the assertion ends only this helper, not the
    // calling test.
    void Post(const AlertSlot& slot) {
        AlertSlot stamped = slot;
        stamped.tick = Now();
        ASSERT_NE(host::WriteRingSlot(service_->bytes(), stamped), 0);
    }
    FakeHost host_;
    console::MemoryProfile profile_;
};

TEST_F(TickTest, FirstTickRunsTheConsoleOnceUnlessInstaller) {
    {
        TrayFrameLogic frame(host_, client_, profile_, true);
        frame.Tick();
        EXPECT_EQ(host_.console_runs, 0);
        // The installer run leaves the value at its default of 1, so the next ordinary start still
        // counts as the first. The second frame below uses the same profile and relies on this.
        EXPECT_EQ(console::GetProfileInt(profile_, kTraySection, "FirstTime", 1), 1u);
    }
    TrayFrameLogic frame(host_, client_, profile_, false);
    frame.Tick();
    frame.Tick();
    EXPECT_EQ(host_.console_runs, 1);
    EXPECT_EQ(console::GetProfileInt(profile_, kTraySection, "FirstTime", 1), 0u);
    EXPECT_EQ(host_.icon, StatusIcon::kRunning);
    EXPECT_EQ(host_.tip, "Haloway Running");
}

TEST_F(TickTest, SameTextWithinThirtySecondsShowsOnce) {
    TrayFrameLogic frame(host_, client_, profile_, true);
    AlertSlot slot = Slot("x", 0);
    host::SetField(slot.address, "10.0.0.9");
    slot.direction = 1;
    Post(slot);
    frame.Tick();
    ASSERT_EQ(host_.popups.size(), 1u);
    EXPECT_EQ(host_.popups[0], "out Blocked Host: Blocked restricted address 10.0.0.9");

    clock_.Advance(10'000);
    // Changes the slot's bytes but not its text. Without this the ring reader would already drop
    // the slot as a repeat and the 30-second rule would not be reached.
    slot.value = 2;  // another alert with the same text
    Post(slot);
    frame.Tick();
    EXPECT_EQ(host_.popups.size(), 1u);

    // Now 30,001 ms after the popup, but only 20,001 after the suppressed alert. The popup shown
    // here proves that a suppressed alert does not restart the 30 seconds.
    clock_.Advance(20'001);
    slot.value = 3;
    Post(slot);
    frame.Tick();
    EXPECT_EQ(host_.popups.size(), 2u);
}

TEST_F(TickTest, OptionsFilterAndTheNetworkAdmissionNotice) {
    ASSERT_TRUE(
        console::WriteProfileInt(profile_, kTraySection, "AlertOptions", 0xFFFFFFFFu & ~64u));
    TrayFrameLogic frame(host_, client_, profile_, true);
    Post(Slot("host", 0));  // type 5 needs option bit 64
    AlertSlot nac = Slot("nac", 0);
    nac.code = kAlertTypeNetworkAdmission;
    host::SetField(nac.detail, "http://updates.example/");
    Post(nac);
    // A single tick gets past the filtered alert to the one behind it, which goes to its own
    // dialog and not to a popup.
    frame.Tick();
    EXPECT_TRUE(host_.popups.empty());
    EXPECT_EQ(host_.nac, std::vector<std::string>{"http://updates.example/"});
}

TEST_F(TickTest, NoAlertsWhileFocusedOrAPopupShows) {
    TrayFrameLogic frame(host_, client_, profile_, true);
    Post(Slot("a", 0));
    frame.SetFocus(true);
    frame.Tick();
    host_.popup_visible = true;
    frame.SetFocus(false);
    frame.Tick();
    EXPECT_TRUE(host_.popups.empty());
    host_.popup_visible = false;
    // The alert is still there after two ticks that could not show it: a tick must leave the ring
    // unread while the window has focus or a popup is up, or the alert would be lost.
    frame.Tick();
    EXPECT_EQ(host_.popups.size(), 1u);
}

TEST_F(TickTest, ProblemReportRetriedTenTimes) {
    TrayFrameLogic frame(host_, client_, profile_, true);
    for (int i = 0; i < 15; ++i) frame.Tick();
    // The first tick launches once and the next ten retry, since FakeHost reports each start as
    // failed. The last 4 of the 15 ticks launch nothing.
    EXPECT_EQ(host_.report_launches, 11);  // the change, then 10 retries
    // A change of the service's state allows a new launch even after the retries ran out. This one
    // succeeds, so the second tick does not repeat it and the total is 12.
    host_.active = false;
    host_.report_starts = true;
    frame.Tick();
    frame.Tick();
    EXPECT_EQ(host_.report_launches, 12);
    EXPECT_EQ(host_.icon, StatusIcon::kNotRunning);
}

TEST_F(TickTest, WarningsOffPollsNothingAndLeavesByteFourAtZero) {
    TrayFrameLogic frame(host_, client_, profile_, true);
    frame.ToggleShowWarnings();
    EXPECT_EQ(service_->bytes()[appcontrol::kSharePromptsEnabled], std::byte{0});
    EXPECT_EQ(console::GetProfileInt(profile_, kTraySection, "Warn", 1), 0u);
    service_->Queue(Request(50, 1, "h", Now() + 20'000));
    frame.Tick();
    EXPECT_TRUE(prompts_.opened.empty());
    // The request is still queued, not taken and dropped, so it can be prompted for once warnings
    // are switched on again.
    EXPECT_EQ(GetU32(service_->bytes(), appcontrol::kShareRequestCount), 1u);
    frame.ToggleShowWarnings();
    frame.Tick();
    EXPECT_EQ(prompts_.opened.size(), 1u);
}

TEST_F(TickTest, MutedWhileAnotherNotifierOwnsTheShare) {
    // The fixture has already attached as owner, so the tick has to notice the new owner id by
    // itself before it reads alerts.
    PutU32(service_->bytes(), 0, 777);
    probe_.alive = {777};
    host_.privileged = false;
    TrayFrameLogic frame(host_, client_, profile_, true);
    Post(Slot("a", 0));
    frame.Tick();
    EXPECT_EQ(host_.icon, StatusIcon::kMuted);
    EXPECT_TRUE(host_.popups.empty());
}

// ---- two processes: the service's side scripted in a child

class AnsweringPrompts final : public TrustPrompts {
public:
    // Only records, so the prompt of process 4000 is still open when its second request arrives.
    // The test answers after both prompts have been seen.
    void OpenTrustPrompt(const TrustRequest& request, std::uint32_t, std::uint32_t) override {
        opened.push_back(request);
    }
    std::vector<TrustRequest> opened;
};

TEST(TwoProcesses, AlertsPopUpByDirectionAndPromptsAreAnswered) {
    AnsweringPrompts prompts;
    ProcOwnerProbe probe;
    AlertShareClient client(prompts, probe, static_cast<std::uint32_t>(getpid()));
    FakeHost host;
    console::MemoryProfile profile;
    TrayFrameLogic frame(host, client, profile, true);
    // Has to come before the child starts, because the service side opens the share and does not
    // create it.
    frame.Tick();  // creates and owns the share
    ASSERT_TRUE(client.ready());

    // The requests allow 30,000 ms to answer, longer than the 20,000 the test waits for them to
    // show up, so they do not expire during the wait.
    kobj::testing::ChildProcess service(
        NFX_SCRIPTED_SERVICE,
        {"alert:5:0:10.0.0.1", "alert:18:1:ftp.example", "request:4000:7:a.example:30000",
         "request:4000:8:A.example:30000", "request:4001:9:b.example:30000", "responses:3"});
    ASSERT_EQ(service.ReadLine(20'000), "ready");
    // The requests arrive while the notifier ticks: one prompt per process, and the second
    // request of 4000 waits behind its prompt, whichever came first.
    ASSERT_TRUE(kobj::testing::WaitUntil(
        [&] {
            frame.Tick();
            return host.popups.size() == 2 && prompts.opened.size() == 2 &&
                   client.WaitingCount(4000) == 1;
        },
        20'000));
    EXPECT_EQ(host.popups[0], "in Blocked Host: Blocked restricted address 10.0.0.1");
    EXPECT_EQ(host.popups[1], "out FTP blocked: FTP blocked to ftp.example");
    // Answering opens no new prompt; waiting requests are fed by a later poll. The vector
    // therefore does not grow while this loop walks it.
    for (const TrustRequest& request : prompts.opened) {
        const std::uint32_t pid = request.pid;
        // Duration 2 means "this run", so the one Allow for process 4000 also settles its waiting
        // request. Two answers thus produce the three responses the child waits for.
        const auto button = pid == 4000 ? TrustButton::kAllow : TrustButton::kTimeout;
        client.AnswerTrustRequest(BuildTrustResponse(request, TrustDecisionFor(button, 2)),
                                  request);
    }
    std::vector<std::string> lines;
    // Ends at "done", or when no line comes within 20 s; in that case the comparison below fails
    // on the missing lines.
    while (auto line = service.ReadLine(20'000)) {
        if (*line == "done") break;
        lines.push_back(*line);
    }
    // Which request of process 4000 got the prompt depends on timing, and so does the order of the
    // responses. Sorting makes the comparison independent of it.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"response 4000 7 4 a.example",
                                               "response 4000 8 4 A.example",
                                               "response 4001 9 32 b.example"}));
    EXPECT_EQ(service.Wait(20'000), 0);
}

}  // namespace
}  // namespace nfx::tray
