#pragma once
// The fixture of the window tests: they run on Qt's offscreen platform, in one QApplication per
// test program, and save their screenshots as PNG files into the folder NFX_SCREENSHOTS, which
// the test's target defines (a folder of the build tree).

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QString>
#include <QWidget>

#ifndef NFX_SCREENSHOTS
#error "a window test's target defines NFX_SCREENSHOTS, the folder of its screenshots"
#endif

namespace nfx::console::testing {

class OffscreenTest : public ::testing::Test {
protected:
    // Selects the offscreen platform and makes the program's application unless one exists; it
    // lives until the program ends.
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        if (QApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "nfx_offscreen_test";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
        QDir().mkpath(NFX_SCREENSHOTS);
    }

    // Saves the widget's picture as <NFX_SCREENSHOTS>/<name>.png.
    static void Screenshot(QWidget& widget, const char* name) {
        const QString path = QString(NFX_SCREENSHOTS) + "/" + name + ".png";
        EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
    }
};

}  // namespace nfx::console::testing
