/*
 * Runs an alert popup window: it takes frames from PopupAnimator and turns each one into a window
 * position, a repaint and a timer wait. Show, HidePopup and the timer all go through Apply, so the
 * window and its timer change in one place. The animator decides what comes next, and this code
 * only carries it out. Painting uses the texts that Show stored last.
 */
#include "tray/ui/taskbar_notifier.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "tray/ui/skins.h"

namespace nfx::tray {
namespace {

// QRect::right() is the last pixel inside, while Rect edges lie one past it: a screen 1024 wide at
// 0 has right() 1023 and becomes right 1024.
Rect ToRect(const QRect& r) { return {r.left(), r.top(), r.right() + 1, r.bottom() + 1}; }

}  // namespace

QFont FontWithFallback(const QString& face, int point_size, bool bold) {
    QString chosen = "Ariel";
    for (const QString& candidate : {face, QString("Tahoma")}) {
        if (QFontDatabase::hasFamily(candidate)) {
            chosen = candidate;
            break;
        }
    }
    QFont font(chosen, point_size, bold ? QFont::Bold : QFont::Normal);
    return font;
}

// With no primary screen, both this and AvailableRect fall back to the same 1024 by 768 area.
Rect ScreenRect() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? ToRect(screen->geometry()) : Rect{0, 0, 1024, 768};
}

Rect AvailableRect() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? ToRect(screen->availableGeometry()) : Rect{0, 0, 1024, 768};
}

// The animator is sized from skin_, so skin_ must stay declared before animator_ in the class.
CTaskbarNotifier::CTaskbarNotifier(int skin_id, std::uint32_t step_ms)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      skin_(PaintSkin(skin_id)),
      animator_(skin_.width(), skin_.height(), step_ms),
      title_font_(FontWithFallback("Trebuchet MS", 9, false)),
      text_font_(FontWithFallback("Trebuchet MS", 10, true)) {
    setObjectName("CTaskbarNotifier");
    setWindowTitle("HalowayTray");
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    // Each frame brings its own interval, so the timer fires once and Apply starts it again when
    // the frame asks for it.
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { Apply(animator_.OnTimer()); });
}

void CTaskbarNotifier::Show(const QString& title, const QString& text, std::uint32_t appear_ms,
                            std::uint32_t stay_ms) {
    title_ = title;
    text_ = text;
    Apply(animator_.Show(ScreenRect(), AvailableRect(), appear_ms, stay_ms));
}

void CTaskbarNotifier::HidePopup() { Apply(animator_.Hide()); }

void CTaskbarNotifier::Apply(const PopupAnimator::Frame& frame) {
    // A wait left from the previous frame is dropped first, so a Show or HidePopup in
    // mid-animation does not get a stale OnTimer as well.
    timer_.stop();
    if (!frame.visible) {
        hide();
        resize(0, 0);
        return;
    }
    const Rect& r = frame.geometry;
    setGeometry(r.left, r.top, r.width(), r.height());
    if (!isVisible()) show();
    raise();
    update();
    if (frame.timer != PopupAnimator::Timer::kNone) {
        timer_.start(static_cast<int>(frame.interval_ms));
    }
}

void CTaskbarNotifier::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, skin_);
    painter.setPen(Qt::black);
    const int w = skin_.width();
    const int h = skin_.height();
    painter.setFont(title_font_);
    const QRect title_rect(25, 25, w - 10 - 25, 50 - 25);
    painter.drawText(title_rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     painter.fontMetrics().elidedText(title_, Qt::ElideRight, title_rect.width()));
    painter.setFont(text_font_);
    const QRect text_rect(10, 50, w - 20, h - 25 - 50);
    // Word breaks, centred vertically; a text too long for the rectangle ends with an ellipsis.
    QString shown = text_;
    // Two characters go in the first pass and one in each later pass, as the chop then removes the
    // old ellipsis: "abcdef" becomes "abcd" plus the ellipsis, then "abc" plus the ellipsis.
    const int flags = Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap;
    while (!shown.isEmpty() &&
           painter.fontMetrics().boundingRect(text_rect, flags, shown).height() >
               text_rect.height()) {
        shown.chop(1);
        while (!shown.isEmpty() && shown.back() == ' ') shown.chop(1);
        shown = shown.left(shown.size() - 1) + QChar(0x2026);
    }
    painter.drawText(text_rect, flags, shown);
}

void CTaskbarNotifier::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPoint at = event->position().toPoint();
    // The click is reported before the close test, so a click in the close corner reaches the
    // listeners too. Other buttons neither report nor close.
    emit Clicked(at.x(), at.y());
    if (IsCloseClick(at.x(), at.y(), width())) HidePopup();
}

}  // namespace nfx::tray
