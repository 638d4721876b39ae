/*
 * Opens a label's link on a left click and colours it as visited after success. The click handler
 * tries the stored link first, then the label's text, and beeps when both fail. DesktopShell
 * filters a link before the desktop gets it.
 */
#include "console/shell/widgets/static_link.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

namespace nfx::console {

CStaticLink::CStaticLink(const QString& text, const QString& link, Shell& shell, QWidget* parent)
    : QLabel(text, parent), link_(link), shell_(shell) {
    setCursor(Qt::PointingHandCursor);
    QFont underlined = font();
    underlined.setUnderline(true);
    setFont(underlined);
    UpdateColour();
}

void CStaticLink::UpdateColour() {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, visited_ ? QColor(128, 0, 128) : QColor(0, 0, 255));
    setPalette(p);
}

bool CStaticLink::OpenLink() {
    if (link_.isEmpty()) return false;
    if (!shell_.OpenLink(link_.toStdString())) return false;
    visited_ = true;
    UpdateColour();
    update();
    return true;
}

void CStaticLink::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QLabel::mouseReleaseEvent(event);
        return;
    }
    if (OpenLink()) return;
    // The text replaces the link for good, so link() returns it from now on.
    link_ = text();
    if (OpenLink()) return;
    QApplication::beep();
}

bool DesktopShell::OpenLink(std::string_view link) {
    if (!LinkIsOpenable(link)) return false;
    const QString text = QString::fromUtf8(link.data(), static_cast<qsizetype>(link.size()));
    // As a local file, a path keeps characters such as # that QUrl would parse as a fragment.
    const QUrl url = text.startsWith('/') ? QUrl::fromLocalFile(text) : QUrl(text);
    return QDesktopServices::openUrl(url);
}

}  // namespace nfx::console
