#pragma once
// The alert popup's movement without its window: where the taskbar is, where a popup or a prompt
// sits beside it, and the popup's states (hidden, appearing, waiting, disappearing) with the size
// it has after each timer step. The window class starts the timer each step asks for and puts the
// window where it says. Window thread only.

#include <cstdint>

namespace nfx::tray {

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    [[nodiscard]] int width() const { return right - left; }
    [[nodiscard]] int height() const { return bottom - top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

enum class TaskbarEdge { kBottom, kTop, kLeft, kRight };

// The side the taskbar takes: the one where the available area is cut from the screen (the widest
// cut when several are), the bottom when none is.
[[nodiscard]] TaskbarEdge FindTaskbarEdge(const Rect& screen, const Rect& available);

// A window of width by height in the screen corner at the taskbar's right end (its bottom end for
// a side taskbar), touching the taskbar.
[[nodiscard]] Rect PlaceBesideTaskbar(const Rect& screen, const Rect& available, int width,
                                      int height);

// A click that closes the popup at once (within 20 pixels of its right edge and of its top), and
// one that opens the alert options (within 50 pixels of its left and top edges).
[[nodiscard]] bool IsCloseClick(int x, int y, int width);
[[nodiscard]] bool IsOptionsClick(int x, int y);

class PopupAnimator {
public:
    enum class State { kHidden = 0, kAppearing = 1, kWaiting = 2, kDisappearing = 3 };
    enum class Timer { kNone = 0, kAppear = 1, kWait = 2, kDisappear = 3 };

    // What the window does after a call: its geometry, whether it is shown, and the timer to run
    // next (kNone: none) with its interval.
    struct Frame {
        Rect geometry;
        bool visible = false;
        Timer timer = Timer::kNone;
        std::uint32_t interval_ms = 0;
    };

    // step_ms: 10 on the NT family, 50 on Windows 9x.
    PopupAnimator(int skin_width, int skin_height, std::uint32_t step_ms);

    // Shows (or refreshes) the popup with the screen's geometry at this moment.
    Frame Show(const Rect& screen, const Rect& available, std::uint32_t appear_ms,
               std::uint32_t stay_ms);
    // The running timer fired.
    Frame OnTimer();
    // Hides at once.
    Frame Hide();

    [[nodiscard]] State state() const { return state_; }
    [[nodiscard]] std::uint32_t step_delay_ms() const { return delay_; }
    [[nodiscard]] int growth_per_step() const { return increment_; }

private:
    [[nodiscard]] Frame Current(Timer timer, std::uint32_t interval) const;

    int skin_width_, skin_height_;
    std::uint32_t step_ms_;
    State state_ = State::kHidden;
    TaskbarEdge edge_ = TaskbarEdge::kBottom;
    Rect full_;  // the popup at full size
    int full_size_ = 0, size_ = 0, increment_ = 0;
    std::uint32_t delay_ = 0, stay_ms_ = 0;
};

}  // namespace nfx::tray
