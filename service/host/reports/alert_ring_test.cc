/*
 * Checks the alert ring writer against a share that the test process creates in the notifier's
 * place, under a temporary state root. Slots are read back either through the test's own mapping
 * or by a separate reader process that finds the share by name. The cases cover a missing share,
 * write indexes at and past the ring's end, a share that is too short and one owned by another
 * user.
 */
#include "service/host/reports/alert_ring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/object_names.h"
#include "platform/base/clock.h"
#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/testing/child_process.h"

namespace nfx::host {
namespace {

constexpr int kDeadlineMs = 20000;

class AlertRingTest : public ::testing::Test {
protected:
    platform::ScopedStateRoot root;
    std::mutex log_lock;  // guards logged
    std::vector<std::string> logged;
    std::optional<uid_t> logged_on;
    // Both callbacks read the fixture's members at call time, so a test can change logged_on
    // between two posts and the same writer sees it.
    AlertRingWriter writer{
        [this] { return logged_on; },
        [this](std::string_view, std::string_view, std::string_view, const std::string& text) {
            std::lock_guard guard(log_lock);
            logged.push_back(text);
        }};
    common::SharedMemoryView notifier;

    void SetUp() override { ASSERT_TRUE(platform::SetPlatformProfile("xp")); }
    void TearDown() override { platform::ResetPlatformProfile(); }

    // The notifier's side: creates the share (of size bytes) and attaches as its owner.
    void CreateShare(std::uint64_t size = kAlertShareBytes) {
        notifier.Create(size, common::GlobalObjectName(kAlertShareObjectName), nullptr);
        // The test's own pid is a living process, so the writer keeps the share attached from one
        // post to the next.
        const auto pid = static_cast<std::uint32_t>(::getpid());
        std::memcpy(notifier.view(), &pid, sizeof pid);
    }
    std::span<std::byte> Share() {
        return {static_cast<std::byte*>(notifier.view()), notifier.size()};
    }
    static AlertSlot Slot(std::string_view headline) {
        AlertSlot slot{};
        SetField(slot.headline, headline);
        return slot;
    }
    std::string ReadFromAnotherProcess() {
        // The child gets the same state root through its environment; without it the object name
        // would not lead to this test's share.
        kobj::testing::ChildProcess reader(NFX_ALERT_RING_READER, {NFX_ALERT_RING_READER},
                                           {"NFX_STATE_ROOT=" + root.path()});
        const auto line = reader.ReadLine(static_cast<int>(platform::ScaleTimeout(kDeadlineMs)));
        EXPECT_EQ(reader.Wait(kDeadlineMs), 0);
        return line.value_or("no output");
    }
};

TEST_F(AlertRingTest, PostedSlotsAreReadByTheNotifierSideInAnotherProcess) {
    EXPECT_EQ(writer.Post(Slot("nobody listens"), 0, 1), 0) << "no notifier, no share";
    CreateShare();
    // The failed post before this left nothing attached, so this one opens the new share and takes
    // slot 1.
    EXPECT_EQ(writer.Post(Slot("Ping blocked"), 1, 1000), 1);
    EXPECT_EQ(ReadFromAnotherProcess(), "1 1000 1 0 Ping blocked");
    EXPECT_EQ(writer.Post(Slot("Application blocked"), 3, 2000), 2);
    EXPECT_EQ(ReadFromAnotherProcess(), "2 2000 1 2 Application blocked");
    std::lock_guard guard(log_lock);
    EXPECT_TRUE(logged.empty()) << "a missing notifier is no fault";
}

TEST_F(AlertRingTest, HostileWriteIndexStartsTheRingAgain) {
    CreateShare();
    // Valid indexes run from 1 to 25. 26 and 255 lie past the end and 0 means nothing written yet;
    // each must lead to slot 1, never to a write outside the ring.
    for (const std::uint8_t hostile : {std::uint8_t{26}, std::uint8_t{255}, std::uint8_t{0}}) {
        Share()[kRingWriteIndexOffset] = std::byte{hostile};
        EXPECT_EQ(writer.Post(Slot("x"), 0, 1), 1) << static_cast<int>(hostile);
    }
    // 25 is valid but is the last slot, so the next one wraps round to 1.
    Share()[kRingWriteIndexOffset] = std::byte{25};
    EXPECT_EQ(writer.Post(Slot("wrap"), 0, 1), 1);
    EXPECT_EQ(ReadFromAnotherProcess(), "1 1 0 0 wrap");
}

TEST_F(AlertRingTest, AShortShareIsRefusedAndLoggedOnce) {
    // Far below the 760,766 bytes of the layout, so the opening fails with error 13.
    CreateShare(40'000);
    EXPECT_EQ(writer.Post(Slot("a"), 0, 1), 0);
    EXPECT_EQ(writer.Post(Slot("b"), 0, 1), 0);
    std::lock_guard guard(log_lock);
    // Both posts were refused, but refusal_logged_ holds back the second line.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("Alert share refused (13)"), std::string::npos) << logged[0];
}

TEST_F(AlertRingTest, AShareOfAnotherUserIsUsedOnlyWhenThatUserIsLoggedOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the share to user 65534";
    CreateShare();
    const std::string backing =
        root.path() + "/run/kobj/global/" + std::string(kAlertShareObjectName);
    ASSERT_EQ(::chown(backing.c_str(), 65534, 65534), 0);
    EXPECT_EQ(writer.Post(Slot("refused"), 0, 1), 0);
    EXPECT_EQ(Share()[kRingWriteIndexOffset], std::byte{0}) << "nothing written";
    {
        // The guard must end with this block: the log callback takes log_lock too, so a refusal
        // logged by the next post on this thread would deadlock.
        std::lock_guard guard(log_lock);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("Alert share refused (5)"), std::string::npos) << logged[0];
    }
    logged_on = 65534;
    EXPECT_EQ(writer.Post(Slot("accepted"), 0, 1), 1);
}

}  // namespace
}  // namespace nfx::host
