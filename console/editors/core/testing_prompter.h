#pragma once
// Test support: a prompter that records every message and answers questions from a script.

#include <deque>
#include <string>
#include <vector>

#include "console/editors/core/editor_prompter.h"

namespace nfx::editors::testing {

struct Shown {
    std::string text;
    std::string caption;
    BoxIcon icon;
};

class ScriptedPrompter final : public EditorPrompter {
public:
    void ShowMessage(std::string_view text, std::string_view caption, BoxIcon icon) override {
        shown.push_back({std::string(text), std::string(caption), icon});
    }
    bool Confirm(std::string_view text, std::string_view caption, BoxIcon icon,
                 QuestionButtons) override {
        shown.push_back({std::string(text), std::string(caption), icon});
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    // The last text shown, or empty.
    [[nodiscard]] std::string last() const { return shown.empty() ? "" : shown.back().text; }

    std::vector<Shown> shown;
    std::deque<bool> answers;
};

}  // namespace nfx::editors::testing
