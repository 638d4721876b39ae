/*
 * Draws the notifier's pictures in code, so no image files are loaded. PaintSkin makes the
 * background of an alert window, inbound or outbound, and StatusIconImage makes the status icon in
 * two sizes. Both use PaintShield for the mark and differ in the colours they hand it. Each call
 * paints a new picture; nothing is cached.
 */
#include "tray/ui/skins.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace nfx::tray {
namespace {

// A shield, the product's mark, in a square of side `size` at (x, y).
void PaintShield(QPainter& painter, qreal x, qreal y, qreal size, const QColor& fill) {
    // Points are fractions of size, mirrored about the middle: 0.05 against 0.95, and 0.28 against
    // 0.72. With size 18 at (5, 3) the top point is at (14, 3) and the lower tip at (14, 21).
    QPainterPath shield;
    shield.moveTo(x + size / 2, y);
    shield.lineTo(x + size * 0.95, y + size * 0.18);
    shield.cubicTo(x + size * 0.95, y + size * 0.62, x + size * 0.72, y + size * 0.86, x + size / 2,
                   y + size);
    shield.cubicTo(x + size * 0.28, y + size * 0.86, x + size * 0.05, y + size * 0.62,
                   x + size * 0.05, y + size * 0.18);
    shield.closeSubpath();
    // The outline grows with the shield. The painter's pen and brush stay changed afterwards, so a
    // caller must set its own before drawing on.
    painter.setPen(QPen(fill.darker(160), size / 14));
    painter.setBrush(fill);
    painter.drawPath(shield);
}

}  // namespace

QPixmap PaintSkin(int skin_id) {
    // Any id other than kSkinInbound gets the outbound colours and title.
    const bool inbound = skin_id == kSkinInbound;
    const QColor top = inbound ? QColor(0xd8, 0xe8, 0xfb) : QColor(0xfc, 0xeb, 0xd2);
    const QColor bottom = inbound ? QColor(0x9c, 0xc0, 0xee) : QColor(0xf2, 0xc0, 0x7e);
    const QColor edge = inbound ? QColor(0x2b, 0x5c, 0xa8) : QColor(0xa8, 0x5a, 0x16);
    QPixmap skin(kSkinWidth, kSkinHeight);
    // The whole skin is filled with the edge colour first; the gradient, inset by 2 pixels, leaves
    // it visible as the border.
    skin.fill(edge);
    QPainter painter(&skin);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, kSkinHeight);
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRect(QRectF(2, 2, kSkinWidth - 4, kSkinHeight - 4));
    // The caption band behind the title, the mark in the options corner, and the close cross.
    painter.setBrush(QColor(255, 255, 255, 110));
    // Still drawn without a pen, so the half-transparent band has no outline.
    painter.drawRect(QRectF(2, 22, kSkinWidth - 4, 28));
    PaintShield(painter, 5, 3, 18, edge);
    painter.setPen(QPen(edge, 2));
    // The cross fills an 8 by 8 square that ends 8 pixels from the right side.
    const int right = kSkinWidth - 8;
    painter.drawLine(right - 8, 6, right, 14);
    painter.drawLine(right, 6, right - 8, 14);
    painter.setPen(edge);
    QFont font = painter.font();
    font.setPixelSize(11);
    font.setBold(true);
    painter.setFont(font);
    // The title starts right of the shield, which ends at 23, and stops 32 pixels before the right
    // side, clear of the cross.
    painter.drawText(QRect(28, 3, kSkinWidth - 60, 18), Qt::AlignVCenter | Qt::AlignLeft,
                     inbound ? "Haloway - Inbound" : "Haloway - Outbound");
    return skin;
}

QIcon StatusIconImage(StatusIcon icon) {
    QColor fill;
    switch (icon) {
        case StatusIcon::kRunning:
            fill = QColor(0x2e, 0x9e, 0x3e);
            break;
        case StatusIcon::kPaused:
            fill = QColor(0xe8, 0xb4, 0x10);
            break;
        case StatusIcon::kMuted:
            fill = QColor(0x8c, 0x8c, 0x8c);
            break;
        case StatusIcon::kNotConfigured:
            fill = QColor(0xe8, 0x70, 0x10);
            break;
        // A stopped service and kNone share the red fill, and below also the cross.
        case StatusIcon::kNotRunning:
        case StatusIcon::kNone:
        default:
            fill = QColor(0xc0, 0x28, 0x28);
            break;
    }
    QIcon result;
    // Each size is drawn on its own rather than scaled, so the lines stay sharp in both.
    for (const int size : {16, 32}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset leaves room for part of the outline, which is drawn centred on the
        // path.
        PaintShield(painter, 0.5, 0.5, size - 1.0, fill);
        // The mark is 2 pixels thick at size 16 and 4 at size 32.
        painter.setPen(QPen(Qt::white, size / 8.0, Qt::SolidLine, Qt::RoundCap));
        const qreal s = size;
        if (icon == StatusIcon::kPaused) {
            painter.drawLine(QPointF(s * 0.4, s * 0.3), QPointF(s * 0.4, s * 0.65));
            painter.drawLine(QPointF(s * 0.6, s * 0.3), QPointF(s * 0.6, s * 0.65));
        } else if (icon == StatusIcon::kNotRunning || icon == StatusIcon::kNone) {
            painter.drawLine(QPointF(s * 0.35, s * 0.3), QPointF(s * 0.65, s * 0.65));
            painter.drawLine(QPointF(s * 0.65, s * 0.3), QPointF(s * 0.35, s * 0.65));
        } else if (icon == StatusIcon::kNotConfigured) {
            painter.drawLine(QPointF(s * 0.5, s * 0.25), QPointF(s * 0.5, s * 0.55));
            // The round cap turns this single point into the dot of the exclamation mark.
            painter.drawPoint(QPointF(s * 0.5, s * 0.72));
        } else if (icon == StatusIcon::kMuted) {
            painter.drawLine(QPointF(s * 0.3, s * 0.45), QPointF(s * 0.7, s * 0.45));
        } else {
            // The remaining state, kRunning, gets a tick: a short stroke down, then a long one up.
            painter.drawLine(QPointF(s * 0.3, s * 0.47), QPointF(s * 0.45, s * 0.62));
            painter.drawLine(QPointF(s * 0.45, s * 0.62), QPointF(s * 0.72, s * 0.3));
        }
        // Painting must end before the pixmap is handed to the icon.
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

}  // namespace nfx::tray
