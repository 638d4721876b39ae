#pragma once
// The message boxes of the group editors: the console's Prompter, plus questions. The Qt front
// shows real boxes; tests answer from a script.
//
// Threads: the window thread only.

#include <string_view>

#include "console/shell/core/interfaces.h"

namespace nfx::editors {

using console::BoxIcon;

// The product's messages that name no caption carry the console's own.
inline constexpr std::string_view kPlainCaption = "";

enum class QuestionButtons { kYesNo, kOkCancel };

class EditorPrompter : public console::Prompter {
public:
    // Asks; true for Yes or OK. Yes/No questions default to No.
    [[nodiscard]] virtual bool Confirm(std::string_view text, std::string_view caption,
                                       BoxIcon icon, QuestionButtons buttons) = 0;
};

}  // namespace nfx::editors
