#pragma once
// What the console's window tests share: a test UI that answers the console's questions and
// records what it was asked to show or start, the fixture over the offscreen test, and frames
// made over them with the stored adapters.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/shell/app/console_frame.h"
#include "console/shell/app/main_frame.h"
#include "console/shell/core/profile.h"
#include "console/shell/widgets/testing/offscreen_test.h"
#include "service/host/stores/service_settings.h"

namespace nfx::console::app_test {

// Answers the console's questions and choosers, and records what it was asked to show or start.
class TestUi final : public ConsoleUi {
public:
    void ShowMessage(std::string_view text, std::string_view, BoxIcon) override {
        messages.emplace_back(text);
    }
    bool Ask(std::string_view text, std::string_view, BoxIcon, bool) override {
        questions.emplace_back(text);
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::string SaveFileName(std::string_view) override { return save_path; }
    std::string OpenFileName(std::string_view) override { return open_path; }
    bool OpenLink(std::string_view link) override {
        links.emplace_back(link);
        return true;
    }
    bool StartProgram(const std::vector<std::string>& argv) override {
        programs.push_back(argv);
        return true;
    }
    std::vector<std::string> messages, questions, links;
    std::vector<std::vector<std::string>> programs;
    std::deque<bool> answers;
    std::string save_path, open_path;
};

class AppWidgets : public testing::OffscreenTest {
protected:
    // The picture once pending layouts and paints have run.
    static void Screenshot(QWidget& widget, const char* name) {
        QApplication::processEvents();
        OffscreenTest::Screenshot(widget, name);
    }
    // Every control of the window shows its whole text.
    static void ExpectNoClippedTexts(QWidget& window) {
        for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
            if (!button->isVisible() || button->text().isEmpty()) continue;
            EXPECT_GE(button->width(), button->sizeHint().width())
                << button->text().toStdString() << " in " << window.objectName().toStdString();
        }
    }

    TestUi ui_;
    MemoryProfile profile_;
};

// Stores the test adapters: 0 on the LAN side, 2 on the Internet side.
void StoreAdapters();
// A frame over a test UI and profile, with the views the default factory makes; adapter 0 is
// stored on the LAN side and adapter 2 on the Internet side. Frame: CMainFrame or a class over it
// with the same constructor.
template <typename Frame = CMainFrame>
std::unique_ptr<Frame> MakeFrame(TestUi& ui, Profile& profile) {
    StoreAdapters();
    auto frame = std::make_unique<Frame>(CMainFrame::Options{&ui, &profile, nullptr});
    frame->OnUpdateProfile();
    frame->SetViewsReady();
    return frame;
}
// Selects the tree's root item of that text, as a click does.
void SelectTreeItem(CMainFrame& frame, const QString& text);
host::CrcKeys Keys();
std::string ReadFile(const std::string& path);
// What the command wrote to its standard output.
std::string RunCommand(const std::string& command);

}  // namespace nfx::console::app_test
