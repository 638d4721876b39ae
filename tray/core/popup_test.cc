// The popup's placement and states, and the trust prompt's answers and texts.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/reports/alert_share.h"
#include "protocol/reports/report_lines.h"
#include "tray/core/popup_animator.h"
#include "tray/core/trust_prompt.h"

namespace nfx::tray {
namespace {

// An available area equal to this whole rectangle stands for a screen without a taskbar cut.
const Rect kScreen{0, 0, 1024, 768};

TEST(Taskbar, EdgeAndCorner) {
    struct Case {
        const char* name;
        Rect available;
        TaskbarEdge edge;
        Rect placed;  // a 200 by 100 window
    };
    // The last row cuts 20 pixels from the top and 60 from the right. The right side wins, and the
    // window then ends at x 964, where the available area ends, and not at the screen's 1024.
    const Case cases[] = {
        {"bottom", {0, 0, 1024, 738}, TaskbarEdge::kBottom, {824, 638, 1024, 738}},
        {"none counts as bottom", kScreen, TaskbarEdge::kBottom, {824, 668, 1024, 768}},
        {"top", {0, 30, 1024, 768}, TaskbarEdge::kTop, {824, 30, 1024, 130}},
        {"left", {60, 0, 1024, 768}, TaskbarEdge::kLeft, {60, 668, 260, 768}},
        {"right", {0, 0, 964, 768}, TaskbarEdge::kRight, {764, 668, 964, 768}},
        {"the widest cut wins", {0, 20, 964, 768}, TaskbarEdge::kRight, {764, 668, 964, 768}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindTaskbarEdge(kScreen, c.available), c.edge);
        EXPECT_EQ(PlaceBesideTaskbar(kScreen, c.available, 200, 100), c.placed);
    }
}

TEST(Popup, RisesFromABottomTaskbarStaysAndVanishesInOneStep) {
    const Rect available{0, 0, 1024, 738};
    PopupAnimator popup(200, 100, 10);
    auto frame = popup.Show(kScreen, available, 500, 6000);
    EXPECT_EQ(popup.state(), PopupAnimator::State::kAppearing);
    EXPECT_EQ(frame.timer, PopupAnimator::Timer::kAppear);
    EXPECT_EQ(frame.interval_ms, 10u);  // 50 steps of 10 ms, 2 pixels each
    EXPECT_EQ(popup.growth_per_step(), 2);
    // The first frame is already visible but has no height: top and bottom both lie on the
    // taskbar's edge at 738, and the first tick adds the first 2 pixels.
    EXPECT_EQ(frame.geometry.height(), 0);
    EXPECT_EQ(frame.geometry.bottom, 738);

    // Starts at 1 to count the tick made just before the loop.
    int steps = 1;
    frame = popup.OnTimer();
    EXPECT_EQ(frame.geometry, (Rect{824, 736, 1024, 738}));  // the top edge moves up
    while (frame.timer == PopupAnimator::Timer::kAppear) {
        frame = popup.OnTimer();
        // The bound makes a popup that never reaches full size fail the test instead of looping
        // forever.
        ASSERT_LT(++steps, 100);
    }
    // 50 ticks of 2 pixels give the 100 pixel height. The tick that completes it already asks for
    // the wait timer, so there is no extra tick between growing and waiting.
    EXPECT_EQ(steps, 50);
    EXPECT_EQ(frame.timer, PopupAnimator::Timer::kWait);
    EXPECT_EQ(frame.interval_ms, 6000u);
    EXPECT_EQ(frame.geometry, (Rect{824, 638, 1024, 738}));

    // Two ticks are needed from here: the first ends the wait and leaves the popup at full size,
    // the second hides it.
    frame = popup.OnTimer();
    EXPECT_EQ(popup.state(), PopupAnimator::State::kDisappearing);
    frame = popup.OnTimer();
    EXPECT_EQ(popup.state(), PopupAnimator::State::kHidden);
    EXPECT_FALSE(frame.visible);
    EXPECT_EQ(frame.timer, PopupAnimator::Timer::kNone);
}

TEST(Popup, ShowWhileDisappearingComesBackAtFullSize) {
    PopupAnimator popup(200, 100, 50);
    (void)popup.Show(kScreen, kScreen, 40, 6000);  // shorter than a step: one step
    // 40 ms is not more than the 50 ms step, so the increment is the full 100 pixels and a single
    // tick completes the growth.
    auto frame = popup.OnTimer();
    EXPECT_EQ(frame.geometry.height(), 100);
    (void)popup.OnTimer();
    ASSERT_EQ(popup.state(), PopupAnimator::State::kDisappearing);
    // The 500 ms appear time has no effect here: Show goes straight to waiting at full size,
    // without passing through the appearing state again.
    frame = popup.Show(kScreen, kScreen, 500, 6000);
    EXPECT_EQ(popup.state(), PopupAnimator::State::kWaiting);
    EXPECT_EQ(frame.geometry.height(), 100);
    EXPECT_EQ(frame.timer, PopupAnimator::Timer::kWait);
}

TEST(Popup, Clicks) {
    // With a width of 200 the close area starts at x 180, so 185 is inside and 175 is not. A y of
    // 25 is below its last row, 20.
    EXPECT_TRUE(IsCloseClick(185, 5, 200));
    EXPECT_FALSE(IsCloseClick(175, 5, 200));
    EXPECT_FALSE(IsCloseClick(185, 25, 200));
    // The options area includes its limit: 50 still counts and 51 does not.
    EXPECT_TRUE(IsOptionsClick(10, 50));
    EXPECT_FALSE(IsOptionsClick(51, 10));
}

TEST(TrustPrompt, DecisionTable) {
    using namespace appcontrol;
    struct Case {
        TrustButton button;
        std::uint32_t duration;
        std::uint32_t decision;
    };
    // The last two rows hold the special cases. A timeout with duration 0 blocks once, although
    // the Block button with the same duration blocks always, and the unlisted duration 7 is taken
    // as once.
    const Case cases[] = {
        {TrustButton::kAllow, 0, kAllowAlways},  {TrustButton::kBlock, 0, kBlockAlways},
        {TrustButton::kAllow, 1, kAllowOnce},    {TrustButton::kBlock, 1, kBlockOnce},
        {TrustButton::kAllow, 2, kAllowThisRun}, {TrustButton::kBlock, 2, kBlockThisRun},
        {TrustButton::kTimeout, 0, kBlockOnce},  {TrustButton::kAllow, 7, kAllowOnce},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrustDecisionFor(c.button, c.duration), c.decision)
            << static_cast<int>(c.button) << " " << c.duration;
    }
}

TrustRequest Prompted(std::string_view host_name, std::uint32_t remote, std::uint16_t port) {
    TrustRequest request;
    // Clears the fields that are not set below, so that no text or answer built from the request
    // depends on leftover memory.
    std::memset(&request, 0, sizeof request);
    host::SetField(request.name, "Browser.exe");
    host::SetField(request.host, host_name);
    request.pid = 1234;
    request.connectionId = 9;
    request.reason = 3;
    // A zero address also gives a zero protocol, which lets one argument describe a request
    // without a remote end.
    request.protocol = remote != 0 ? 6 : 0;
    request.remoteAddress = remote;
    request.remotePort = port;
    return request;
}

TEST(TrustPrompt, Texts) {
    struct Case {
        const char* name;
        TrustRequest request;
        const char* question;
    };
    // The first row has both a name and an address, and the name is the one shown. In the second
    // the address is written from its highest byte down: C0, A8, 01, 02 become 192.168.1.2.
    const Case cases[] = {
        {"host and port", Prompted("www.example.com", 0x0A000001, 443),
         "Attempting network activity to www.example.com:443.\r\nDo you want to trust "
         "Browser.exe?"},
        {"no host: the dotted address", Prompted("", 0xC0A80102, 80),
         "Attempting network activity to 192.168.1.2:80.\r\nDo you want to trust Browser.exe?"},
        {"no remote address", Prompted("", 0, 0),
         "Attempting network activity.\r\nDo you want to trust Browser.exe?"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuestionText(c.request), c.question) << c.name;
    }
    const TrustRequest request = Prompted("h", 1, 1);
    // The last argument chooses how the process ID is written: 1234 in decimal here, and
    // 0x000004d2, padded to eight hex digits, below. The empty middle field of the next call
    // leaves no gap or stray comma in the brackets.
    EXPECT_EQ(ProgramLine(request, {}, false), "BROWSER.EXE, Process ID: 1234");
    EXPECT_EQ(ProgramLine(request, {"Web browser", "", "1.2.0.4"}, true),
              "BROWSER.EXE, Process ID: 0x000004d2 \r\n(Web browser, Ver 1.2.0.4)");

    const TrustResponse response = BuildTrustResponse(request, appcontrol::kAllowThisRun);
    // The unary plus passes a plain value, so the macro binds no reference to the struct's own
    // field.
    EXPECT_EQ(+response.pid, 1234u);
    EXPECT_EQ(+response.connectionId, 9u);
    EXPECT_EQ(+response.reason, 3u);
    // Written as a number and not as kAllowThisRun, so a change to the constant's value fails
    // here.
    EXPECT_EQ(+response.decision, 4u);
    EXPECT_STREQ(response.host, "h");
}

}  // namespace
}  // namespace nfx::tray
