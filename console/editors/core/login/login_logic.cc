#include "console/editors/core/login/login_logic.h"

#include <string>

#include "common/trace_log.h"

namespace nfx::editors {

namespace {

void LogReadError(Status error) {
    common::TraceLog(common::kTraceError,
                     "Console: the console password cannot be read (error %u); logins are refused",
                     static_cast<unsigned>(error));
}

}  // namespace

std::string ResetQuestion(const PasswordHistory& history) {
    return "Would you like to reset the password?     \nLast password change was made by [" +
           history.user + "] on [" + history.time + "]   ";
}

bool ConsolePasswordSet(const PasswordLocation& where) {
    const PasswordCheck check = CheckConsolePassword("", where);
    if (check.read_error != 0) LogReadError(check.read_error);
    return !check.accepted;
}

LoginLogic::LoginLogic(EditorPrompter& prompter, Environment environment)
    : prompter_(prompter), environment_(std::move(environment)) {}

bool LoginLogic::OnOK(std::string_view password) {
    const PasswordCheck check = CheckConsolePassword(password, environment_.where);
    if (check.accepted) return true;
    if (check.read_error != 0) LogReadError(check.read_error);
    ++failures_;
    if (failures_ <= kPlainFailures) {
        prompter_.ShowMessage(kInvalidPasswordText, kPasswordErrorCaption, BoxIcon::kWarning);
        return false;
    }
    if (!environment_.nt_family || !environment_.is_admin) return false;
    const PasswordHistory history = SplitPasswordHistory(ReadPasswordHistory(environment_.where));
    if (!prompter_.Confirm(ResetQuestion(history), kResetCaption, BoxIcon::kQuestion,
                           QuestionButtons::kYesNo)) {
        return false;
    }
    const PasswordStoreResult stored = StoreConsolePassword("", environment_.where);
    if (!stored.stored) {
        common::TraceLog(common::kTraceError, "Console: the password could not be reset (error %u)",
                         static_cast<unsigned>(stored.error));
        return false;
    }
    if (stored.history_error != 0) {
        common::TraceLog(common::kTraceWarning,
                         "Console: the password change was not recorded (error %u)",
                         static_cast<unsigned>(stored.history_error));
    }
    prompter_.ShowMessage(kResetDoneText, kResetDoneCaption, BoxIcon::kInformation);
    return true;
}

}  // namespace nfx::editors
