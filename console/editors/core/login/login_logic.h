#pragma once
// The console login: checks typed passwords against the console password, counts the failures,
// and from the fourth on offers an administrator of an NT-family system to reset the password.
//
// Threads: the window thread only.

#include <cstdint>
#include <string_view>

#include "console/editors/core/editor_prompter.h"
#include "console/editors/password/console_password.h"

namespace nfx::editors {

inline constexpr std::string_view kInvalidPasswordText = "Invalid Password";
inline constexpr std::string_view kPasswordErrorCaption = "Password Error";
inline constexpr std::string_view kResetCaption = "Invalid Password";
inline constexpr std::string_view kResetDoneText = "Password has been reset";
inline constexpr std::string_view kResetDoneCaption = "Password Change";
// The failures that earn the plain "Invalid Password" message; later ones may offer the reset.
inline constexpr std::uint32_t kPlainFailures = 3;

// The reset question, with the last change's user and time in brackets (empty when unknown).
[[nodiscard]] std::string ResetQuestion(const PasswordHistory& history);

// True when a console password is set, that is when the empty password does not pass (a password
// that cannot be read counts as set, and is logged). The console asks for it only then.
[[nodiscard]] bool ConsolePasswordSet(const PasswordLocation& where = DefaultPasswordLocation());

class LoginLogic {
public:
    struct Environment {
        bool nt_family = true;  // the emulated platform is of the NT family
        bool is_admin = false;  // root or the administrators' group
        PasswordLocation where = DefaultPasswordLocation();
    };
    LoginLogic(EditorPrompter& prompter, Environment environment);

    // "Start" with the typed password: true when the console may start (the password passed, or
    // an administrator reset it); false keeps the dialog open. A password that cannot be read
    // refuses every login and is logged.
    [[nodiscard]] bool OnOK(std::string_view password);

    [[nodiscard]] std::uint32_t failures() const { return failures_; }

private:
    EditorPrompter& prompter_;
    Environment environment_;
    std::uint32_t failures_ = 0;
};

}  // namespace nfx::editors
