/*
 * Asks for the console password and reports success through loggedIn(). The dialog does not know
 * the password itself: Login passes the typed text to check_ and acts on the answer. Failures go
 * to the prompter, and the dialog stays open for another try.
 */
#include "tray/ui/login_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "tray/ui/skins.h"

namespace nfx::tray {

LoginDialog::LoginDialog(std::function<bool(const std::string&)> check, console::Prompter& prompter)
    : QDialog(nullptr), check_(std::move(check)), prompter_(prompter) {
    setObjectName("LoginDialog");
    setWindowTitle("Zanthor Login");
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QHBoxLayout(this);
    auto* bitmap = new QLabel(this);
    bitmap->setObjectName("c149");
    bitmap->setPixmap(StatusIconImage(StatusIcon::kRunning).pixmap(32, 32));
    layout->addWidget(bitmap, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->addWidget(new QLabel("Enter Password", this));
    password_ = new QLineEdit(this);
    password_->setObjectName("c1188");
    password_->setEchoMode(QLineEdit::Password);
    column->addWidget(password_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* login = new QPushButton("&Login", this);
    login->setObjectName("c1");
    // Enter in the password field now triggers Login.
    login->setDefault(true);
    auto* cancel = new QPushButton("&Cancel", this);
    cancel->setObjectName("c2");
    buttons->addWidget(login);
    buttons->addWidget(cancel);
    column->addLayout(buttons);
    layout->addLayout(column);
    connect(login, &QPushButton::clicked, this, &LoginDialog::Login);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void LoginDialog::Login() {
    const std::string typed = password_->text().toStdString();
    // An empty check_ refuses every password, and calling it would throw, so it is tested first.
    if (!check_ || !check_(typed)) {
        prompter_.ShowMessage("Invalid password!", "", console::BoxIcon::kError);
        return;
    }
    // Emitted before accept(), so directly connected receivers run while the dialog is still open.
    // Cancel goes to reject() and never emits it.
    emit loggedIn();
    accept();
}

}  // namespace nfx::tray
