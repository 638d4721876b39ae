/*
 * Carries out a password change as a chain of refusals: the current password is checked first,
 * then the new one against its confirmation, and only then is anything stored. Each refusal shows
 * one warning and returns false. Error numbers go to the trace log, not to the user.
 */
#include "console/editors/core/login/password_page.h"

#include "common/trace_log.h"

namespace nfx::editors {

PasswordPage::PasswordPage(EditorPrompter& prompter, PasswordLocation where)
    : prompter_(prompter), where_(std::move(where)) {}

bool PasswordPage::OnSave(std::string_view current, std::string_view new_password,
                          std::string_view confirm) {
    // Cut before any comparison, so two entries that differ only after character 100 count as
    // equal, and the cut text is what gets stored.
    current = current.substr(0, kPasswordFieldLength);
    new_password = new_password.substr(0, kPasswordFieldLength);
    confirm = confirm.substr(0, kPasswordFieldLength);
    const PasswordCheck check = CheckConsolePassword(current, where_);
    if (check.read_error != 0) {
        common::TraceLog(common::kTraceError,
                         "Password: the console password cannot be read (error %u)",
                         static_cast<unsigned>(check.read_error));
    }
    if (!check.accepted) {
        prompter_.ShowMessage(kIncorrectCurrentText, kPasswordErrorTitle, BoxIcon::kWarning);
        return false;
    }
    if (new_password != confirm) {
        prompter_.ShowMessage(kMismatchText, kPasswordErrorTitle, BoxIcon::kWarning);
        return false;
    }
    const PasswordStoreResult stored = StoreConsolePassword(new_password, where_);
    if (!stored.stored) {
        common::TraceLog(common::kTraceError,
                         "Password: the password could not be stored (error %u)",
                         static_cast<unsigned>(stored.error));
        prompter_.ShowMessage(kNotStoredText, kPasswordErrorTitle, BoxIcon::kWarning);
        return false;
    }
    // The password is already stored by now, so a missing history entry is logged and the save
    // still succeeds.
    if (stored.history_error != 0) {
        common::TraceLog(common::kTraceWarning,
                         "Password: the password change was not recorded (error %u)",
                         static_cast<unsigned>(stored.history_error));
    }
    save_enabled_ = false;
    prompter_.ShowMessage(kChangedText, kChangedCaption, BoxIcon::kInformation);
    return true;
}

}  // namespace nfx::editors
