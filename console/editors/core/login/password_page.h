#pragma once
// The "Change Password" page without a window: the three fields and "Save".
//
// Threads: the window thread only.

#include <string>
#include <string_view>

#include "console/editors/core/editor_prompter.h"
#include "console/editors/password/console_password.h"

namespace nfx::editors {

inline constexpr std::string_view kPasswordErrorTitle = "Password Error";
inline constexpr std::string_view kIncorrectCurrentText = "Incorrect current Password";
inline constexpr std::string_view kMismatchText = "New and Confirm passwords don't match";
inline constexpr std::string_view kNotStoredText = "New Password could not be saved";
inline constexpr std::string_view kChangedText = "Password was changed sucessfully";
inline constexpr std::string_view kChangedCaption = "Password";
// The fields are read up to this many characters.
inline constexpr std::size_t kPasswordFieldLength = 100;

class PasswordPage {
public:
    PasswordPage(EditorPrompter& prompter, PasswordLocation where = DefaultPasswordLocation());

    // An edit of "Current Password" or "New Password": "Save" follows whether it is now empty.
    void OnEdit(std::string_view text) {
        save_enabled_ = !text.substr(0, kPasswordFieldLength).empty();
    }
    // "Save" with the three fields. true when the password was changed (the fields are then
    // emptied and "Save" disabled); each refusal shows its message and changes nothing.
    bool OnSave(std::string_view current, std::string_view new_password, std::string_view confirm);

    [[nodiscard]] bool save_enabled() const { return save_enabled_; }

private:
    EditorPrompter& prompter_;
    PasswordLocation where_;
    bool save_enabled_ = false;
};

}  // namespace nfx::editors
