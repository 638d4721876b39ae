#pragma once
// CTaskbarNotifier: an alert popup. A frameless, top-most window that slides out of the taskbar,
// stays, and vanishes, painting its own skin with the title and the text. It is shown without
// being activated and never takes the keyboard focus. Every click is reported with its position;
// a click in the top-right 20 by 20 pixels closes it at once.
//
// Threads: the window thread only.

#include <QFont>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include "tray/core/popup_animator.h"

namespace nfx::tray {

// The first face of the list that the system has, else the last.
[[nodiscard]] QFont FontWithFallback(const QString& face, int point_size, bool bold);

// The screen's whole and available rectangles.
[[nodiscard]] Rect ScreenRect();
[[nodiscard]] Rect AvailableRect();

class CTaskbarNotifier : public QWidget {
    Q_OBJECT

public:
    // skin_id: kSkinInbound or kSkinOutbound; step_ms: the animation's step time.
    CTaskbarNotifier(int skin_id, std::uint32_t step_ms);

    void Show(const QString& title, const QString& text, std::uint32_t appear_ms,
              std::uint32_t stay_ms);
    void HidePopup();
    [[nodiscard]] PopupAnimator::State state() const { return animator_.state(); }
    [[nodiscard]] const QString& title() const { return title_; }
    [[nodiscard]] const QString& text() const { return text_; }

signals:
    // A left click at (x, y) in the popup.
    void Clicked(int x, int y);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void Apply(const PopupAnimator::Frame& frame);

    QPixmap skin_;
    PopupAnimator animator_;
    QTimer timer_;
    QFont title_font_, text_font_;
    QString title_, text_;
};

}  // namespace nfx::tray
