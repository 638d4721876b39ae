#pragma once
// LoginDialog: unlocks the notifier's service commands with the console password. A wrong password
// says "Invalid password!" and the dialog stays open; a right one emits loggedIn() and closes.
// Parentless; deletes itself when closed.
//
// Threads: the window thread only.

#include <QDialog>
#include <functional>
#include <string>

#include "console/shell/core/interfaces.h"

class QLineEdit;

namespace nfx::tray {

class LoginDialog : public QDialog {
    Q_OBJECT

public:
    // check: the console password check (true for the right password).
    LoginDialog(std::function<bool(const std::string&)> check, console::Prompter& prompter);

signals:
    void loggedIn();

private:
    void Login();

    std::function<bool(const std::string&)> check_;
    console::Prompter& prompter_;
    QLineEdit* password_ = nullptr;
};

}  // namespace nfx::tray
