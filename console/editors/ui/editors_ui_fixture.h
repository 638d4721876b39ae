#pragma once
// What the editors' window tests share: the fixture over the editors' store test (a scripted
// prompter and file chooser, clicks and typing by control id, screenshots), scratch folders,
// outside commands, and hosts that record the commands the pages post.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/editors/core/command_poster.h"
#include "console/editors/core/system/optimization_page.h"
#include "console/editors/core/testing_prompter.h"
#include "console/editors/ui/editor_dialogs.h"
#include "console/editors/ui/testing/store_test.h"
#include "console/shell/widgets/ctrl_ids.h"
#include "storage/records/adapter_group.h"
#include "storage/storage_manager.h"

namespace nfx::editors::ui_test {

using console::FindCtrl;

// What the command wrote to its standard output.
std::string RunCommand(const std::string& command);
// A scratch folder with a program and a text file.
std::string Scratch(const std::string& name);

class ScriptedChooser final : public FileChooser {
public:
    std::optional<std::string> OpenFile(QWidget*, const QString&) override { return next_file; }
    std::optional<std::string> ChooseFolder(QWidget*, const QString&) override {
        return next_folder;
    }
    std::optional<std::string> next_file;
    std::optional<std::string> next_folder;
};

class EditorsUiTest : public console::testing::EditorStoreTest {
protected:
    static void Screenshot(QWidget& widget, const char* name) {
        widget.show();
        QApplication::processEvents();
        const QString path = QString(NFX_SCREENSHOTS) + "/" + name + ".png";
        EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
    }
    static void Click(QWidget& window, std::uint32_t id) {
        auto* button = FindCtrl<QPushButton>(&window, id);
        ASSERT_NE(button, nullptr) << id;
        button->click();
    }
    static void Type(QWidget& window, std::uint32_t id, const QString& text) {
        auto* edit = FindCtrl<QLineEdit>(&window, id);
        ASSERT_NE(edit, nullptr) << id;
        edit->setText(text);
    }
    // A file of the home folder, for the outside readers.
    [[nodiscard]] std::string HomeFile(std::string_view name) const {
        storage::StorageManager::Instance().CloseAll();
        return home_ + std::string(name);
    }

    testing::ScriptedPrompter prompter_;
    ScriptedChooser chooser_;
    EditorContext context_{prompter_, chooser_};
};

class RecordingPoster final : public CommandPoster {
public:
    std::uint32_t Signal(std::uint32_t group, std::uint32_t parameter, std::uint32_t,
                         std::uint32_t code, std::uint32_t) override {
        posted.push_back({group, parameter, code});
        return 0;
    }
    std::vector<std::array<std::uint32_t, 3>> posted;
};

class BlockHost final : public OptimizationHost {
public:
    std::span<std::uint8_t> Block() override { return block; }
    storage::AdapterGroup* Group(std::uint32_t id) override { return id == 1 ? &internet : &lan; }
    std::uint32_t Signal(std::uint32_t group, std::uint32_t, std::uint32_t, std::uint32_t code,
                         std::uint32_t) override {
        posted.push_back({group, code});
        return 0;
    }
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(687098, 0);
    storage::AdapterGroup internet, lan;
    std::vector<std::array<std::uint32_t, 2>> posted;
};

}  // namespace nfx::editors::ui_test
