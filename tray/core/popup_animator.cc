/*
 * Works out, as plain numbers, where the popup stands and how large it is after each timer step.
 * Show picks the edge, the full rectangle and the step size while the popup is hidden, and OnTimer
 * then moves the state on from there. Both answer with a Frame built by Current from state_,
 * size_, edge_ and full_, so those must be up to date before Current is called. The cycle goes on
 * only if the caller runs the timer named in the Frame and calls OnTimer when it fires.
 */
#include "tray/core/popup_animator.h"

#include <algorithm>

namespace nfx::tray {

TaskbarEdge FindTaskbarEdge(const Rect& screen, const Rect& available) {
    const int cuts[] = {screen.bottom - available.bottom, available.top - screen.top,
                        available.left - screen.left, screen.right - available.right};
    // Runs parallel to cuts, so both lists must keep the same order.
    const TaskbarEdge edges[] = {TaskbarEdge::kBottom, TaskbarEdge::kTop, TaskbarEdge::kLeft,
                                 TaskbarEdge::kRight};
    std::size_t widest = 0;
    for (std::size_t i = 1; i < 4; ++i) {
        // Only a strictly wider cut replaces the earlier one, so a tie goes to the side listed
        // first. Cuts of 0, 20, 0 and 60 pick index 3, the right edge.
        if (cuts[i] > cuts[widest]) widest = i;
    }
    return cuts[widest] > 0 ? edges[widest] : TaskbarEdge::kBottom;
}

Rect PlaceBesideTaskbar(const Rect& screen, const Rect& available, int width, int height) {
    switch (FindTaskbarEdge(screen, available)) {
        case TaskbarEdge::kTop:
            return {available.right - width, available.top, available.right,
                    available.top + height};
        case TaskbarEdge::kLeft:
            return {available.left, available.bottom - height, available.left + width,
                    available.bottom};
        case TaskbarEdge::kRight:
        case TaskbarEdge::kBottom:
        default:
            return {available.right - width, available.bottom - height, available.right,
                    available.bottom};
    }
}

bool IsCloseClick(int x, int y, int width) {
    // For a width of 200 this takes x from 180 to 199 and y from 0 to 20, both ends included.
    return x >= width - 20 && x < width && y >= 0 && y <= 20;
}

bool IsOptionsClick(int x, int y) { return x >= 0 && x <= 50 && y >= 0 && y <= 50; }

// A step of 0 is raised to 1 because Show divides by step_ms_.
PopupAnimator::PopupAnimator(int skin_width, int skin_height, std::uint32_t step_ms)
    : skin_width_(skin_width), skin_height_(skin_height), step_ms_(step_ms == 0 ? 1 : step_ms) {}

PopupAnimator::Frame PopupAnimator::Current(Timer timer, std::uint32_t interval) const {
    Frame frame;
    frame.visible = state_ != State::kHidden;
    frame.timer = timer;
    frame.interval_ms = interval;
    Rect r = full_;
    // The popup grows away from the taskbar: the edge beside it stays where it is.
    switch (edge_) {
        case TaskbarEdge::kBottom:
            r.top = r.bottom - size_;
            break;
        case TaskbarEdge::kTop:
            r.bottom = r.top + size_;
            break;
        case TaskbarEdge::kRight:
            r.left = r.right - size_;
            break;
        case TaskbarEdge::kLeft:
            r.right = r.left + size_;
            break;
    }
    // A hidden popup reports an empty rectangle, whatever full_ still holds from the last showing.
    frame.geometry = frame.visible ? r : Rect{};
    return frame;
}

PopupAnimator::Frame PopupAnimator::Show(const Rect& screen, const Rect& available,
                                         std::uint32_t appear_ms, std::uint32_t stay_ms) {
    // Stored in every state: a refresh during growth changes the wait that follows, while the new
    // screen geometry and appear_ms count only when the popup was hidden.
    stay_ms_ = stay_ms;
    switch (state_) {
        case State::kHidden: {
            edge_ = FindTaskbarEdge(screen, available);
            const bool vertical = edge_ == TaskbarEdge::kTop || edge_ == TaskbarEdge::kBottom;
            full_size_ = vertical ? skin_height_ : skin_width_;
            full_ = PlaceBesideTaskbar(screen, available, skin_width_, skin_height_);
            if (appear_ms > step_ms_ && full_size_ > 0) {
                // No more steps than pixels, so the increment is at least 1. With 500 ms, a 10 ms
                // step and 100 pixels there are 50 steps of 2 pixels; with 20 pixels there are 20
                // steps, 25 ms apart.
                const std::uint32_t steps = std::min<std::uint32_t>(
                    appear_ms / step_ms_, static_cast<std::uint32_t>(full_size_));
                delay_ = appear_ms / steps;
                increment_ = full_size_ / static_cast<int>(steps);
            } else {
                delay_ = step_ms_;
                increment_ = full_size_;
            }
            size_ = 0;
            state_ = State::kAppearing;
            return Current(Timer::kAppear, delay_);
        }
        case State::kAppearing:
            return Current(Timer::kAppear, delay_);
        case State::kWaiting:
            return Current(Timer::kWait, stay_ms_);
        case State::kDisappearing:
        default:
            size_ = full_size_;
            state_ = State::kWaiting;
            return Current(Timer::kWait, stay_ms_);
    }
}

PopupAnimator::Frame PopupAnimator::OnTimer() {
    switch (state_) {
        case State::kAppearing:
            // The minimum stops the last step at full size. With 100 pixels and an increment of 3,
            // tick 33 reaches 99 and tick 34 gives 100 instead of 102.
            size_ = std::min(full_size_, size_ + std::max(increment_, 1));
            if (size_ < full_size_) return Current(Timer::kAppear, delay_);
            state_ = State::kWaiting;
            return Current(Timer::kWait, stay_ms_);
        case State::kWaiting:
            // size_ is left alone, so the popup stays at full size for one more step_ms_ before
            // the next tick hides it.
            state_ = State::kDisappearing;
            return Current(Timer::kDisappear, step_ms_);
        case State::kDisappearing:
            // Shrinking takes one step of the full size.
            size_ -= full_size_;
            if (size_ > 0) return Current(Timer::kDisappear, step_ms_);
            return Hide();
        case State::kHidden:
        default:
            // A tick that arrives after Hide only repeats the hidden frame and asks for no timer.
            return Hide();
    }
}

PopupAnimator::Frame PopupAnimator::Hide() {
    state_ = State::kHidden;
    size_ = 0;
    return Current(Timer::kNone, 0);
}

}  // namespace nfx::tray
