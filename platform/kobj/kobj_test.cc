/*
 * Exercises events, semaphores, mutexes and thread handles through their public calls, through
 * helper processes that get killed or run as another user, and by writing straight into an
 * object's state page. Where a test is about waking a sleeper, it first polls until the other side
 * is seen asleep and only then signals, so that the result doesn't hang on how fast a process or
 * thread starts. Helpers report back by exit code or by a line of output, while checks on the
 * object itself are made through this process's own handles.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/admin_group.h"
#include "platform/base/clock.h"
#include "platform/base/profile.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/handle_events.h"
#include "platform/kobj/internal/futex.h"
#include "platform/kobj/internal/object_file.h"
#include "platform/kobj/internal/object_header.h"
#include "platform/kobj/kobj_tool.h"
#include "platform/kobj/names.h"
#include "platform/kobj/objects.h"
#include "platform/kobj/security.h"
#include "platform/kobj/testing/child_process.h"

namespace nfx::kobj {
namespace {

using platform::kErrorAccessDenied;
using platform::kErrorAlreadyExists;
using platform::kErrorFileNotFound;
using platform::kErrorInvalidHandle;
using platform::kSuccess;
using testing::ChildProcess;
using testing::WaitUntil;

// Limit in milliseconds for things that should happen soon. A wait returns as soon as they do, so
// a generous value costs time mainly in a failing run.
constexpr int kDeadlineMs = 10000;
constexpr uid_t kNobody = 65534;

// Every test gets its own state root; the multi-object tests run both with futex_waitv and with
// the fallback forced on, in this process and in the children.
class KobjTest : public ::testing::TestWithParam<bool> {
protected:
    // A scale of 1.0 makes the milliseconds in the tests real ones, which the duration checks rely
    // on. Both settings are made through free functions and not on the fixture, so they would
    // outlast the test if TearDown didn't set them again.
    void SetUp() override {
        platform::SetTimeoutScale(1.0);
        ForceWaitFallback(GetParam());
    }
    void TearDown() override {
        ForceWaitFallback(false);
        platform::SetTimeoutScale(0);
    }
    // ForceWaitFallback acts on this process only and a helper is a separate program, so the
    // parameter is handed over as a NAME=value setting: 1 in the fallback run, 0 in the other.
    ChildProcess Child(std::initializer_list<std::string> args) {
        return ChildProcess(KOBJ_TEST_CHILD, args,
                            {std::string("NFX_KOBJ_NO_WAITV=") + (GetParam() ? "1" : "0")});
    }
    // The test framework constructs a new fixture for each test, so this member is ready before
    // SetUp and goes after TearDown.
    platform::ScopedStateRoot root_;
};

// The suffix shows which way of waiting failed, as in
// Waits/KobjTest.WaitAnyReturnsTheLowestSignalledIndex/Fallback.
INSTANTIATE_TEST_SUITE_P(Waits, KobjTest, ::testing::Values(false, true),
                         [](const auto& param_info) {
                             return param_info.param ? "Fallback" : "Waitv";
                         });

TEST(HandleEvents, OnlyEventHandlesAreSetAndClosed) {
    const std::uint32_t handle = CreateHandleEvent();
    ASSERT_NE(handle, 0u);
    // The module that made it waits on a descriptor of its own for the same event.
    const int own = ::dup(static_cast<int>(handle));
    // The handle's value is a descriptor number, hence the cast. Descriptors made by dup() share
    // one open file, so a set through the handle shows up through own, and own stays usable when
    // the handle is closed.
    ASSERT_GE(own, 0);
    pollfd ready{own, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0);
    EXPECT_EQ(SetHandleEvent(handle), 0u);
    EXPECT_EQ(CloseHandleEvent(handle), 0u);
    EXPECT_EQ(::poll(&ready, 1, 0), 1);  // signalled, and the receiver's close took nothing away
    ::close(own);

    // Stale and foreign values are refused and left alone.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // Both event descriptors were closed before pipe() ran, and the system hands out the lowest
    // free number, so the stale handle value may now name an end of the pipe. The refusal must
    // therefore rest on what the descriptor is, not merely on whether it is open.
    for (const std::uint32_t wrong :
         {0u, handle, static_cast<std::uint32_t>(pipe_ends[1]), 0xFFFFFFFFu}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(SetHandleEvent(wrong), platform::kErrorInvalidHandle);
        EXPECT_EQ(CloseHandleEvent(wrong), platform::kErrorInvalidHandle);
    }
    EXPECT_EQ(::write(pipe_ends[1], "x", 1), 1);  // the pipe is still open
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

TEST(KobjNames, GlobalAndLocalNamesFollowTheProfile) {
    struct Case {
        const char* profile;
        const char* name;
        std::uint32_t session;
        platform::Status status;
        const char* name_space;
        const char* leaf;
    };
    // The columns are profile, name, session, expected status, and the expected namespace and
    // leaf. The last two stay empty in rows whose name is refused.
    const Case cases[] = {
        {"xp", "Global\\{420568FB-E846-4cb3-B485-25A89A56D91C}", 3, 0, "global",
         "{420568FB-E846-4cb3-B485-25A89A56D91C}"},
        {"w2k", "Global\\x", 3, 0, "global", "x"},
        {"xp", "x", 3, 0, "session.3", "x"},
        {"xp", "Local\\x", 3, 0, "session.3", "x"},
        {"xp", "x", 0, 0, "global", "x"},  // session 0's local namespace is the global one
        {"xp", "Other\\x", 3, platform::kErrorPathNotFound, "", ""},
        {"xp", "Global\\", 3, platform::kErrorInvalidName, "", ""},
        {"nt4", "{X}", 3, 0, "global", "{X}"},
        {"nt4", "Global\\{X}", 3, platform::kErrorPathNotFound, "", ""},
        {"win95", "{X}", 3, 0, "global", "{X}"},
        {"win98", "Global\\{X}", 3, platform::kErrorInvalidName, "", ""},
        {"winme", "a/b .c", 3, 0, "global", "a%2Fb%20.c"},
        {"xp", "", 3, platform::kErrorInvalidName, "", ""},
        {"xp", ".hidden", 0, 0, "global", "%2Ehidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.name);
        const auto profile = platform::ParsePlatformProfile(c.profile);
        ASSERT_TRUE(profile);
        ObjectPath path;
        ASSERT_EQ(ResolveObjectName(c.name, *profile, c.session, path), c.status);
        if (c.status != 0) continue;
        EXPECT_EQ(path.name_space, c.name_space);
        EXPECT_EQ(path.leaf, c.leaf);
        // Decoding must give back the name without its prefix. For a name with no backslash find()
        // returns npos, and npos + 1 wraps to 0, so the whole name is compared.
        EXPECT_EQ(DecodeLeafName(path.leaf),
                  std::string(c.name).substr(std::string(c.name).find('\\') + 1));
    }
    // Long names keep a readable prefix and a hash, within the file name limit.
    const std::string long_a(259, 'a');
    // Differs from long_a in the last of 259 characters only. A leaf made by plain cutting would
    // be the same for both, and two objects would then fight over one file.
    const std::string long_b = std::string(258, 'a') + "b";
    EXPECT_LE(EncodeLeafName(long_a).size(), 200u);
    EXPECT_NE(EncodeLeafName(long_a), EncodeLeafName(long_b));
    ObjectPath path;
    // 260 characters, one more than kMaxNameLength allows.
    EXPECT_EQ(ResolveObjectName(long_a + "a", *platform::ParsePlatformProfile("xp"), 0, path),
              platform::kErrorInvalidName);
}

TEST_P(KobjTest, CreateOpenAndTypeResults) {
    Event event;
    ASSERT_EQ(Event::Create("Global\\e", true, false, nullptr, event), kSuccess);
    Event again;
    // Asks for auto-reset and initially set, the opposite of the first call on both counts, so
    // anything taken from this request instead of the existing object would show in the next two
    // checks.
    EXPECT_EQ(Event::Create("Global\\e", false, true, nullptr, again), kErrorAlreadyExists);
    EXPECT_TRUE(again.IsManualReset());  // the existing object, unchanged
    EXPECT_EQ(again.Wait(0).status, WaitStatus::kTimeout);
    Event missing;
    EXPECT_EQ(Event::Open("Global\\none", kSynchronize, missing), kErrorFileNotFound);
    EXPECT_FALSE(missing.IsValid());
    Mutex mutex;
    // The name exists, but its header holds another type. That must be told apart from a missing
    // name, and a create must not replace the event.
    EXPECT_EQ(Mutex::Create("Global\\e", false, nullptr, mutex), kErrorInvalidHandle);
    Semaphore semaphore;
    EXPECT_EQ(Semaphore::Open("Global\\e", kSynchronize, semaphore), kErrorInvalidHandle);
    // Without the modify-state right the handle can wait but not set.
    Event waiter;
    ASSERT_EQ(Event::Open("Global\\e", kSynchronize, waiter), kSuccess);
    EXPECT_EQ(waiter.Set(), kErrorAccessDenied);
    Event setter;
    // The reverse case: this handle may set but not wait. Its wait has to fail at once with an
    // error, since a time-out would look like an event that isn't set.
    ASSERT_EQ(Event::Open("Global\\e", kModifyState, setter), kSuccess);
    EXPECT_EQ(setter.Wait(0).status, WaitStatus::kFailed);
    EXPECT_EQ(setter.Wait(0).error, kErrorAccessDenied);
}

TEST_P(KobjTest, SetAndWaitAcrossProcesses) {
    for (const bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        const std::string name = manual ? "Global\\manual" : "Global\\auto";
        Event event;
        ASSERT_EQ(Event::Create(name, manual, false, nullptr, event), kSuccess);
        ChildProcess waiter = Child({"wait", name, "10000"});
        // Setting earlier could let the child find the event already set and never sleep, and then
        // the wake-up across processes would go untested.
        ASSERT_TRUE(WaitUntil([&] { return waiter.IsBlockedInFutex(); }, kDeadlineMs));
        ASSERT_EQ(event.Set(), kSuccess);
        EXPECT_EQ(waiter.Wait(kDeadlineMs), 0);
        // A manual-reset event stays set (a zero wait only tests it); an auto-reset one was taken.
        EXPECT_EQ(event.Wait(0).status, manual ? WaitStatus::kSignalled : WaitStatus::kTimeout);
        // Asked twice because a wait that wrongly took a manual-reset event would still succeed
        // the first time.
        EXPECT_EQ(event.Wait(0).status, manual ? WaitStatus::kSignalled : WaitStatus::kTimeout);
        // Without this the manual-reset event would still be set, and the wait below would succeed
        // before the child had done anything.
        ASSERT_EQ(event.Reset(), kSuccess);
        // And the other way round: the child sets, this process waits.
        ChildProcess setter = Child({"set", name});
        EXPECT_TRUE(event.WaitFor(kDeadlineMs));
        EXPECT_EQ(setter.Wait(kDeadlineMs), 0);
    }
}

TEST_P(KobjTest, AutoResetEventReleasesOneOfTwoWaiters) {
    Event event;
    ASSERT_EQ(Event::Create("Global\\one", false, false, nullptr, event), kSuccess);
    ChildProcess first = Child({"wait", "Global\\one", "10000"});
    ChildProcess second = Child({"wait", "Global\\one", "10000"});
    ASSERT_TRUE(WaitUntil([&] { return first.IsBlockedInFutex() && second.IsBlockedInFutex(); },
                          kDeadlineMs));
    ASSERT_EQ(event.Set(), kSuccess);
    ChildProcess* woken = nullptr;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Wait gives an optional exit code that is empty while the child runs, so an exit with
            // 0 counts as ended here too. Which of the two waiters wins is left open.
            if (first.Wait(0)) woken = &first;
            if (second.Wait(0)) woken = &second;
            return woken != nullptr;
        },
        kDeadlineMs));
    EXPECT_EQ(woken->Wait(0), 0);
    ChildProcess& other = woken == &first ? second : first;
    // Gives a wrongly released waiter 100 ms to end. The second set must then reach this one,
    // which shows that it was still waiting properly and not lost.
    EXPECT_FALSE(other.Wait(100)) << "one set released two waiters";
    EXPECT_TRUE(other.IsBlockedInFutex());
    ASSERT_EQ(event.Set(), kSuccess);
    EXPECT_EQ(other.Wait(kDeadlineMs), 0);
}

// A setter killed after it signalled a shared event but before it woke the waiters: the sleeping
// waiter still sees the event within a second, not only at the end of its time-out.
TEST_P(KobjTest, WaiterSeesAnEventWhoseSetterDiedBeforeTheWakeup) {
    Event event;
    Event other;
    ASSERT_EQ(Event::Create("Global\\lost", true, false, nullptr, event), kSuccess);
    ASSERT_EQ(Event::Create("Global\\lostother", true, false, nullptr, other), kSuccess);
    internal::BackingFile file;
    // A second hold on the same event, opened for writing to reach its page. Event::Set would do
    // the wake-up as well, which is just what has to be left out here.
    ASSERT_EQ(internal::OpenBackingFile("Global\\lost", internal::ObjectType::kEvent, nullptr, true,
                                        file),
              kSuccess);
    auto* state = reinterpret_cast<internal::ObjectState*>(static_cast<char*>(file.page) +
                                                           internal::kStateOffset);
    WaitResult result;
    // The thread writes result, so it may be read only after join().
    std::thread waiter([&] { result = WaitForMultiple({&other, &event}, false, kDeadlineMs); });
    // Asleep: counted on the event (futex_waitv) or on the objects' bus (the fallback).
    internal::BusPage* bus = internal::BusOf(file.owner, file.group, file.mode)->page;
    // A non-zero counter shows that the waiter has registered itself. If the state were stored
    // sooner, the waiter could see it at its first look and the lost wake-up would not be tested.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return std::atomic_ref<std::uint32_t>(state->waiters).load() != 0 ||
                   std::atomic_ref<std::uint32_t>(bus->waiters).load() != 0;
        },
        kDeadlineMs));
    // What the setter did before it was killed: the state, and no wake-up.
    std::atomic_ref<std::uint32_t>(state->state).store(1);
    const auto set_at = std::chrono::steady_clock::now();
    waiter.join();
    EXPECT_EQ(result.status, WaitStatus::kSignalled);
    // The event stands second in the list and the other one is never set, so the index proves
    // which object ended the wait.
    EXPECT_EQ(result.index, 1u);
    // Half the limit is 5 seconds. A waiter that noticed the event only when its time ran out
    // would need the full 10.
    EXPECT_LT(std::chrono::steady_clock::now() - set_at,
              std::chrono::milliseconds(kDeadlineMs / 2));
    // BackingFile releases nothing when it is destroyed, so the lock and the mapping are given up
    // by hand. The state pointer leads into that mapping and must not be used after this.
    internal::CloseBackingFile(file);
}

// A user who may write an object's file (one open to users' writes, as the notifier's attach event
// is) may leave any value in its state word, not only those a set or a release writes. Waiters
// take such a word as the most the object can hold: an auto-reset event as set (one wait takes and
// resets it, the next sleeps), a semaphore as its maximum (that many waits), alone or among other
// objects. None spins until its time-out finding the object neither free to take nor to sleep on.
TEST_P(KobjTest, AStateWordNoSetOrReleaseWroteReadsAsTheObjectsMost) {
    const ObjectSecurity user = UserObjectSecurity();
    Event event, other;
    Semaphore semaphore;
    ASSERT_EQ(Event::Create("Global\\written", false, false, &user, event), kSuccess);
    ASSERT_EQ(Event::Create("Global\\writtenother", false, false, nullptr, other), kSuccess);
    ASSERT_EQ(Semaphore::Create("Global\\counted", 0, 2, &user, semaphore), kSuccess);
    // Opens a hold of its own, overwrites the state word without waking anybody, and closes again.
    // The close doesn't remove the object: the test's own handle still has its shared lock, so
    // CloseBackingFile can't get the exclusive one. A failed ASSERT leaves only this lambda, not
    // the test.
    const auto scribble = [](const char* name, internal::ObjectType type) {
        internal::BackingFile file;
        ASSERT_EQ(internal::OpenBackingFile(name, type, nullptr, true, file), kSuccess);
        auto* state = reinterpret_cast<internal::ObjectState*>(static_cast<char*>(file.page) +
                                                               internal::kStateOffset);
        std::atomic_ref<std::uint32_t>(state->state).store(0xFFFFFFFF);
        internal::CloseBackingFile(file);
    };
    for (const bool among_others : {false, true}) {
        SCOPED_TRACE(among_others ? "among other objects" : "alone");
        scribble("Global\\written", internal::ObjectType::kEvent);
        const WaitResult taken = among_others
                                     ? WaitForMultiple({&other, &event}, false, kDeadlineMs)
                                     : event.Wait(kDeadlineMs);
        EXPECT_EQ(taken.status, WaitStatus::kSignalled);
        EXPECT_EQ(taken.index, among_others ? 1u : 0u);
        // The wait above must have written a normal unset state back. Had it merely counted the
        // word down by one, the event would still read as set.
        EXPECT_EQ(event.Wait(0).status, WaitStatus::kTimeout);
    }
    scribble("Global\\counted", internal::ObjectType::kSemaphore);
    // The word reads as the maximum of 2, so the takes go from 2 to 1 and from 1 to 0, and the
    // third wait finds nothing.
    EXPECT_TRUE(semaphore.WaitFor(0));
    EXPECT_TRUE(semaphore.WaitFor(0));
    EXPECT_EQ(semaphore.Wait(0).status, WaitStatus::kTimeout);
    std::uint32_t previous = 99;
    // Releasing two at once fits under the maximum only when the count is really 0, so this also
    // checks the value the takes left in the file.
    ASSERT_EQ(semaphore.Release(2, &previous), kSuccess);
    EXPECT_EQ(previous, 0u);
}

TEST_P(KobjTest, SemaphoreCountsToItsMaximum) {
    Semaphore semaphore;
    // An initial count of 3 above a maximum of 2 is refused. Nothing is left under the name, as
    // the next create gets plain success and not "already exists".
    EXPECT_EQ(Semaphore::Create("Global\\s", 3, 2, nullptr, semaphore),
              platform::kErrorInvalidParameter);
    ASSERT_EQ(Semaphore::Create("Global\\s", 0, 2, nullptr, semaphore), kSuccess);
    // A value the count can't have here, so that a call that leaves previous alone is noticed.
    std::uint32_t previous = 99;
    ASSERT_EQ(semaphore.Release(1, &previous), kSuccess);
    EXPECT_EQ(previous, 0u);
    // Another process releases once more (now at the maximum), then once too often.
    ChildProcess child = Child({"release", "Global\\s"});
    EXPECT_EQ(child.Wait(kDeadlineMs), 0);
    ChildProcess beyond = Child({"release", "Global\\s"});
    // The helper prints the error number; 298 is the system's code for too many posts, which the
    // next line expects by name in this process.
    EXPECT_EQ(beyond.ReadLine(kDeadlineMs), "298");
    // A refused release must change nothing, not even fill up to the maximum. The count stays at
    // 2, which the takes below confirm.
    EXPECT_EQ(semaphore.Release(2), platform::kErrorTooManyPosts);
    EXPECT_EQ(semaphore.Release(0), platform::kErrorInvalidParameter);
    // Exactly two takes, whoever holds the handle: a semaphore has no owner thread.
    EXPECT_TRUE(semaphore.WaitFor(0));
    std::thread other([&] { EXPECT_TRUE(semaphore.WaitFor(0)); });
    other.join();
    EXPECT_EQ(semaphore.Wait(0).status, WaitStatus::kTimeout);
    ASSERT_EQ(semaphore.Release(1, &previous), kSuccess);
    EXPECT_EQ(previous, 0u);
}

TEST_P(KobjTest, MutexIsOwnedAndRecursive) {
    Mutex mutex;
    ASSERT_EQ(Mutex::Create("Global\\m", true, nullptr, mutex), kSuccess);
    // Creating the mutex as its owner was the first hold and this is the second, so two releases
    // succeed further down and the third is refused.
    EXPECT_TRUE(mutex.WaitFor(0));  // the owner takes it again
    // Runs in the same process but with a thread and a handle of its own. Ownership goes by
    // thread, so the wait must time out and the release must be refused, although this process
    // does own the mutex.
    std::thread other([] {
        Mutex same;
        ASSERT_EQ(Mutex::Open("Global\\m", kSynchronize | kModifyState, same), kSuccess);
        EXPECT_EQ(same.Wait(0).status, WaitStatus::kTimeout);
        EXPECT_EQ(same.Release(), platform::kErrorNotOwner);
    });
    other.join();
    EXPECT_EQ(mutex.Release(), kSuccess);
    EXPECT_EQ(mutex.Release(), kSuccess);
    EXPECT_EQ(mutex.Release(), platform::kErrorNotOwner);
    // A zero wait in another process succeeds only if the last release really freed the mutex and
    // didn't just lower a count.
    ChildProcess child = Child({"wait", "Global\\m", "0"});
    EXPECT_EQ(child.Wait(kDeadlineMs), 0);
}

TEST_P(KobjTest, MutexOfAKilledOwnerIsAbandonedToTheNextWaiter) {
    Event other;
    ASSERT_EQ(Event::Create("Global\\other", true, false, nullptr, other), kSuccess);
    for (const bool waiting_before_the_kill : {false, true}) {
        SCOPED_TRACE(waiting_before_the_kill ? "waiting" : "after");
        ChildProcess owner = Child({"hold-mutex", "Global\\abandon"});
        ASSERT_EQ(owner.ReadLine(kDeadlineMs), "ready");
        Mutex mutex;
        // Opened while the owner lives, and kept: an object goes with its last holder, so without
        // this handle the kill would take the mutex away and there would be no abandoned state
        // left to find.
        ASSERT_EQ(Mutex::Open("Global\\abandon", kSynchronize | kModifyState, mutex), kSuccess);
        EXPECT_EQ(mutex.Wait(0).status, WaitStatus::kTimeout);
        if (waiting_before_the_kill) {
            // A waiter asleep on the mutex (with another object) is woken by the owner's death.
            WaitResult result;
            std::thread waiter([&] {
                result = WaitForMultiple({&other, &mutex}, false, kDeadlineMs);
                if (result.status == WaitStatus::kAbandoned) {
                    // Must happen in this thread, since the wait made it the owner. If it ended
                    // without releasing, the mutex would be abandoned a second time and the check
                    // for a plain signal below would fail.
                    EXPECT_EQ(mutex.Release(), kSuccess);
                }
            });
            owner.Kill();
            waiter.join();
            EXPECT_EQ(result.status, WaitStatus::kAbandoned);
            // The code is the base value plus the index, and the mutex stands at index 1.
            EXPECT_EQ(result.Code(), kWaitAbandoned0 + 1);
            EXPECT_EQ(mutex.Wait(0).status, WaitStatus::kSignalled);  // reported once only
        } else {
            owner.Kill();
            // The kernel marks the mutex while the process ends, so a zero wait made before the
            // end is certain could still find it owned.
            ASSERT_TRUE(owner.Wait(kDeadlineMs));
            // This wait reports the death and also takes the mutex. With the next one that makes
            // two holds: one is released in this branch and the other after it.
            EXPECT_EQ(mutex.Wait(0).Code(), kWaitAbandoned0);
            EXPECT_TRUE(mutex.WaitFor(0));  // now a healthy mutex of this thread
            EXPECT_EQ(mutex.Release(), kSuccess);
        }
        EXPECT_EQ(mutex.Release(), kSuccess);
        // Shows that both branches came out with every hold given back.
        EXPECT_EQ(mutex.Release(), platform::kErrorNotOwner);
    }
}

TEST_P(KobjTest, MutexOfAnEndedThreadIsAbandoned) {
    // An empty name makes an unnamed object. Both kinds have to notice the end of a thread while
    // its process lives on, where no process exit helps.
    for (const char* name : {"", "Global\\thread-mutex"}) {
        SCOPED_TRACE(name);
        Mutex mutex;
        ASSERT_EQ(Mutex::Create(name, false, nullptr, mutex), kSuccess);
        std::thread owner([&] { ASSERT_TRUE(mutex.WaitFor(0)); });
        owner.join();
        EXPECT_EQ(mutex.Wait(kDeadlineMs).status, WaitStatus::kAbandoned);
        EXPECT_EQ(mutex.Release(), kSuccess);
        // The report is given once. After the release the mutex behaves like any other, so this is
        // a plain signal.
        EXPECT_EQ(mutex.Wait(0).status, WaitStatus::kSignalled);
        EXPECT_EQ(mutex.Release(), kSuccess);
    }
}

TEST_P(KobjTest, ObjectVanishesWithItsLastHolderEvenWhenKilled) {
    ChildProcess holder = Child({"hold-event", "Global\\held"});
    ASSERT_EQ(holder.ReadLine(kDeadlineMs), "ready");
    {
        // The block closes this handle at its end while the child still holds the object. The
        // closing handle can't get the exclusive lock then, so the name has to stay, as the open
        // after the block checks.
        Event event;
        EXPECT_EQ(Event::Open("Global\\held", kSynchronize, event), kSuccess);
    }
    Event still;
    EXPECT_EQ(Event::Open("Global\\held", kSynchronize, still), kSuccess);
    // Makes the child the last holder. With this handle still open the object would rightly
    // survive the kill.
    still.Close();
    holder.Kill();
    // The child's lock is dropped as the process ends, so the open below must not run before that.
    ASSERT_TRUE(holder.Wait(kDeadlineMs));
    Event gone;
    EXPECT_EQ(Event::Open("Global\\held", kSynchronize, gone), kErrorFileNotFound);
    // The name is free for a new object of any type.
    Mutex mutex;
    // A different type on purpose: if the dead event's file were still taken for a live object,
    // this would be refused as an invalid handle.
    EXPECT_EQ(Mutex::Create("Global\\held", false, nullptr, mutex), kSuccess);
    // And a handle closed normally takes the object with it.
    mutex.Close();
    EXPECT_EQ(Mutex::Open("Global\\held", kSynchronize, mutex), kErrorFileNotFound);
}

TEST_P(KobjTest, WaitAnyReturnsTheLowestSignalledIndex) {
    std::vector<Event> events(4);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Even indexes are manual-reset and odd ones auto-reset, so both kinds stand side by side
        // in the waits below.
        ASSERT_EQ(
            Event::Create("Global\\any" + std::to_string(i), i % 2 == 0, false, nullptr, events[i]),
            kSuccess);
    }
    Event unnamed;
    ASSERT_EQ(Event::Create("", false, false, nullptr, unnamed), kSuccess);
    std::vector<Waitable*> all{&events[0], &events[1], &events[2], &events[3], &unnamed};
    EXPECT_EQ(WaitForMultiple(all, false, 0).status, WaitStatus::kTimeout);
    // Set in the order 3, 4, 1, so that an answer that followed the time of setting would differ
    // from one that follows the index.
    ASSERT_EQ(events[3].Set(), kSuccess);
    ASSERT_EQ(unnamed.Set(), kSuccess);
    ASSERT_EQ(events[1].Set(), kSuccess);
    // The three set events are all auto-reset, so each wait uses up its winner: 1, then 3, then 4,
    // and then nothing is left.
    EXPECT_EQ(WaitForMultiple(all, false, 0).Code(), 1u);  // took the auto-reset event 1
    EXPECT_EQ(WaitForMultiple(all, false, 0).Code(), 3u);
    EXPECT_EQ(WaitForMultiple(all, false, 0).Code(), 4u);
    EXPECT_EQ(WaitForMultiple(all, false, 0).status, WaitStatus::kTimeout);
    // A sleeping wait-any in another process wakes for the object that is set.
    ChildProcess child =
        Child({"wait-any", "10000", "Global\\any0", "Global\\any1", "Global\\any2"});
    ASSERT_TRUE(WaitUntil([&] { return child.IsBlockedInFutex(); }, kDeadlineMs));
    ASSERT_EQ(events[2].Set(), kSuccess);
    EXPECT_EQ(child.Wait(kDeadlineMs), 12);
}

TEST_P(KobjTest, WaitAllTakesEverythingAtOnceOrNothing) {
    Event first, second;
    Semaphore semaphore;
    ASSERT_EQ(Event::Create("Global\\all1", false, false, nullptr, first), kSuccess);
    ASSERT_EQ(Event::Create("", false, false, nullptr, second), kSuccess);
    ASSERT_EQ(Semaphore::Create("Global\\alls", 1, 5, nullptr, semaphore), kSuccess);
    ASSERT_EQ(first.Set(), kSuccess);
    // Two of the three are ready and second is not, so the wait fails as a whole.
    EXPECT_EQ(WaitForMultiple({&first, &second, &semaphore}, true, 0).status, WaitStatus::kTimeout);
    // Nothing was taken by the failed wait.
    std::uint32_t previous = 0;
    ASSERT_EQ(semaphore.Release(1, &previous), kSuccess);
    // Still the initial 1, so the failed wait took no count. The release raises it to 2.
    EXPECT_EQ(previous, 1u);
    WaitResult result;
    std::thread waiter([&] {
        result = WaitForMultiple({&first, &second, &semaphore}, true, kDeadlineMs);
    });
    // First is still set and the semaphore stands at 2, so this is the one piece missing. The
    // outcome is the same whether the thread is already asleep or hasn't begun its wait.
    ASSERT_EQ(second.Set(), kSuccess);
    waiter.join();
    EXPECT_EQ(result.Code(), 0u);
    EXPECT_EQ(first.Wait(0).status, WaitStatus::kTimeout);
    EXPECT_EQ(second.Wait(0).status, WaitStatus::kTimeout);
    ASSERT_EQ(semaphore.Release(1, &previous), kSuccess);
    // The successful wait took exactly one: 2 became 1, and that is what the release found.
    EXPECT_EQ(previous, 1u);
    // One object named twice is refused.
    Event same;
    // A separate handle with an address of its own. The duplicate has to be recognised by the
    // object behind it, not by comparing pointers.
    ASSERT_EQ(Event::Open("Global\\all1", kSynchronize, same), kSuccess);
    EXPECT_EQ(WaitForMultiple({&first, &same}, true, 0).error, platform::kErrorInvalidParameter);
}

TEST_P(KobjTest, TimeOutsZeroFiniteAndInfinite) {
    Event event;
    ASSERT_EQ(Event::Create("Global\\t", true, false, nullptr, event), kSuccess);
    Event unnamed;
    ASSERT_EQ(Event::Create("", true, false, nullptr, unnamed), kSuccess);
    // Covers both waits below. Only a lower bound is checked, since a busy machine may wake a
    // thread late but a wait of 30 ms must not end early.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForMultiple({&event, &unnamed}, false, 0).Code(), kWaitTimeoutCode);
    EXPECT_EQ(WaitForMultiple({&event, &unnamed}, false, 30).Code(), kWaitTimeoutCode);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    // Scaled: a 60-second wait of the product ends after 60 ms at a scale of 1/1000.
    platform::SetTimeoutScale(0.001);
    const auto scaled_start = std::chrono::steady_clock::now();
    EXPECT_EQ(event.Wait(60000).status, WaitStatus::kTimeout);
    // The limit is loose enough for a slow machine and still far from the 60 seconds an unscaled
    // wait would take.
    EXPECT_LT(std::chrono::steady_clock::now() - scaled_start, std::chrono::seconds(5));
    platform::SetTimeoutScale(1.0);
    ChildProcess setter = Child({"set", "Global\\t"});
    // Nothing here sets unnamed, so only the child's set of the event at index 1 can end this
    // wait.
    EXPECT_EQ(WaitForMultiple({&unnamed, &event}, false, platform::kInfinite).Code(), 1u);
    EXPECT_EQ(setter.Wait(kDeadlineMs), 0);
    // An empty list is refused even with a zero wait, so it can't be mistaken for a time-out.
    EXPECT_EQ(WaitForMultiple(std::span<Waitable* const>(), false, 0).error,
              platform::kErrorInvalidParameter);
}

TEST_P(KobjTest, ThreadHandlesAreWaitable) {
    Event stop;
    ASSERT_EQ(Event::Create("", true, false, nullptr, stop), kSuccess);
    Event go;
    ASSERT_EQ(Event::Create("", true, false, nullptr, go), kSuccess);
    Thread thread;
    // The thread returns 7 only if go was set in time, so the exit code checked below also proves
    // that the thread's own wait worked.
    ASSERT_EQ(Thread::Start([&] { return go.WaitFor(kDeadlineMs) ? 7u : 0u; }, thread), kSuccess);
    // Neither is ready: stop isn't set, and the thread can't end before go is.
    EXPECT_EQ(WaitForMultiple({&stop, &thread}, true, 0).status, WaitStatus::kTimeout);
    ASSERT_EQ(go.Set(), kSuccess);
    ASSERT_EQ(stop.Set(), kSuccess);
    // Succeeds only after the thread has ended, which is why its exit code can be read straight
    // after.
    EXPECT_EQ(WaitForMultiple({&stop, &thread}, true, kDeadlineMs).Code(), 0u);
    std::uint32_t code = 0;
    EXPECT_TRUE(thread.ExitCode(code));
    EXPECT_EQ(code, 7u);
}

TEST_P(KobjTest, DescriptorsDecideWhatAnotherUserMayDo) {
    // Only root may start a helper that takes on another user's id.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as user 65534";
    const ObjectSecurity admin = AdminObjectSecurity();
    const ObjectSecurity user = UserObjectSecurity();
    Event admin_event, user_event, private_event;
    ASSERT_EQ(Event::Create("Global\\admin", true, false, &admin, admin_event), kSuccess);
    ASSERT_EQ(Event::Create("Global\\user", true, false, &user, user_event), kSuccess);
    // With no descriptor given the default security applies, and the cases below expect that to
    // shut the other user out even for reading.
    ASSERT_EQ(Event::Create("Global\\private", true, false, nullptr, private_event), kSuccess);
    // The helper must be reachable for user 65534: copy it into the state root.
    const std::string helper = root_.path() + "/kobj_test_child";
    std::filesystem::copy_file(KOBJ_TEST_CHILD, helper);
    ::chmod(helper.c_str(), 0755);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exit_code;
    };
    const std::string sync = std::to_string(kSynchronize);
    const std::string modify = std::to_string(kSynchronize | kModifyState);
    // Exit code 5 is the status for access denied. In the last row the user may write the file but
    // not change its mode, because chmod() is kept for the owner and root.
    const Case cases[] = {
        {"admin object, read", {"open-event", "Global\\admin", sync}, 0},
        {"admin object, change state", {"set-event", "Global\\admin", modify}, 5},
        {"user object, change state", {"set-event", "Global\\user", modify}, 0},
        {"no descriptor", {"open-event", "Global\\private", sync}, 5},
        {"user object, change mode", {"chmod-object", "Global\\user"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"--uid", std::to_string(kNobody)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess child(helper, args);
        EXPECT_EQ(child.Wait(kDeadlineMs), c.exit_code);
    }
    // Looks at the objects themselves and not just at the exit codes: the permitted set arrived,
    // and the refused one left no trace.
    EXPECT_EQ(user_event.Wait(0).status, WaitStatus::kSignalled);
    EXPECT_EQ(admin_event.Wait(0).status, WaitStatus::kTimeout);
}

TEST_P(KobjTest, ToolCreatesListsAndWorksObjects) {
    // The tool runs as its own process here because the object lives only as long as a holder
    // does, and this one gets killed at the end.
    ChildProcess holder(NFXKOBJ_TOOL, {"create", "event", "Global\\tool", "--manual"});
    ASSERT_EQ(holder.ReadLine(kDeadlineMs), "created");
    // Runs the tool's code inside this process with empty input. The error text is dropped, so the
    // checks rest on the exit code and on normal output.
    auto run = [](std::vector<std::string> args, std::string* output = nullptr) {
        std::stringstream in, out, err;
        const int code = RunKobjTool(args, in, out, err);
        if (output != nullptr) *output = out.str();
        return code;
    };
    std::string output;
    EXPECT_EQ(run({"list"}, &output), 0);
    EXPECT_EQ(output, "global event Global\\tool\n");
    // The event isn't set yet, so the zero wait times out, which the tool reports as 3. After the
    // set the same call gives 0.
    EXPECT_EQ(run({"wait", "Global\\tool", "0"}, &output), 3);
    EXPECT_EQ(run({"set", "Global\\tool"}), 0);
    EXPECT_EQ(run({"wait", "Global\\tool", "0"}, &output), 0);
    EXPECT_EQ(output, "signalled\n");
    EXPECT_EQ(run({"info", "Global\\tool"}, &output), 0);
    EXPECT_NE(output.find("kind: manual-reset\nstate: set\n"), std::string::npos) << output;
    EXPECT_NE(output.find("mode: 0660"), std::string::npos) << output;
    // An ordinary user can give a file only to a group they belong to, so without root the file
    // may keep its creator's group.
    if (::geteuid() == 0) {  // root gives its objects the administrators' group
        EXPECT_NE(output.find("group: " + std::to_string(platform::AdministratorsGroup()) + "\n"),
                  std::string::npos)
            << output;
    }
    EXPECT_EQ(run({"reset", "Global\\tool"}), 0);
    EXPECT_EQ(run({"open", "Global\\tool"}, &output), 0);
    EXPECT_EQ(output, "event\n");
    EXPECT_EQ(run({"info", "Global\\missing"}), 2);
    EXPECT_EQ(run({"bogus"}), 1);
    // A killed holder has no chance to remove its file. The empty list below shows that a file
    // nobody holds isn't listed as an object.
    holder.Kill();
    ASSERT_TRUE(holder.Wait(kDeadlineMs));
    EXPECT_EQ(run({"list"}, &output), 0);
    EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace nfx::kobj
