#pragma once
// Checks of the window tests on what a user sees: tree labels shown whole, and buttons that lie
// whole on a screen of a given size.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFontMetrics>
#include <QSize>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QWidget>

namespace nfx::console::testing {

// Every label of the tree's shown items fits its column and the tree's visible width: nothing is
// elided and nothing needs the scroll bar.
inline void ExpectWholeTreeLabels(QTreeWidget& tree) {
    const QFontMetrics metrics = tree.fontMetrics();
    for (QTreeWidgetItemIterator it(&tree); *it != nullptr; ++it) {
        if ((*it)->parent() != nullptr && !(*it)->parent()->isExpanded()) continue;
        const QRect cell = tree.visualItemRect(*it);
        // The indentation, the icon and the text, with the item's margins.
        const int needed =
            cell.left() + tree.iconSize().width() + metrics.horizontalAdvance((*it)->text(0)) + 6;
        EXPECT_LE(needed, tree.columnWidth(0)) << (*it)->text(0).toStdString();
        EXPECT_LE(needed, tree.viewport()->width()) << (*it)->text(0).toStdString();
    }
}

// Every visible button of the window lies whole on a screen of that size (the window at the
// screen's corner) and is not cut by a scrolled pane.
inline void ExpectButtonsOnScreen(QWidget& window, QSize screen) {
    const QRect area(QPoint(0, 0), screen);
    EXPECT_LE(window.width(), screen.width());
    EXPECT_LE(window.height(), screen.height());
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (!button->isVisible()) continue;
        const QRect rect(button->mapTo(&window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(area.contains(rect))
            << button->text().toStdString() << " at " << rect.x() << "," << rect.y() << " "
            << rect.width() << "x" << rect.height();
        EXPECT_EQ(button->visibleRegion().boundingRect(), button->rect())
            << button->text().toStdString() << " is cut";
    }
}

}  // namespace nfx::console::testing
