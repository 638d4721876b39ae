#pragma once
// CLoginDlg: asks for the console password before the console's main window shows. "Start" (OK)
// checks the typed password through LoginLogic; accept() follows only when the console may start.
// "Exit" (Cancel) rejects. The password edit (id 1188) hides what is typed.
//
// Threads: the window thread only.

#include <QDialog>

#include "console/editors/core/login/login_logic.h"

class QLineEdit;

namespace nfx::editors {

class CLoginDlg : public QDialog {
    Q_OBJECT
public:
    CLoginDlg(EditorPrompter& prompter, LoginLogic::Environment environment,
              QWidget* parent = nullptr);

    [[nodiscard]] const LoginLogic& logic() const { return logic_; }

public slots:
    void OnOK();

private:
    LoginLogic logic_;
    QLineEdit* password_ = nullptr;
};

}  // namespace nfx::editors
