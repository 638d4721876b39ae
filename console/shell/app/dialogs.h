#pragma once
// The console's small dialogs: "About " (CAboutDlg), the modeless "Configuration Alert"
// (CConfigAlertDlg) with the set-up guide, and "Set Update Check Option" (CUpdateCheckOption).
//
// Threads: the window thread only.

#include <QDialog>
#include <cstdint>

#include "console/shell/core/interfaces.h"
#include "console/shell/core/profile.h"

class QCheckBox;
class QLineEdit;
class QTextEdit;

namespace nfx::console {

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    // site: the vendor's web site (empty: no link is shown).
    CAboutDlg(const std::string& product, const std::string& version, const std::string& site,
              Shell& shell, QWidget* parent = nullptr);
};

class CConfigAlertDlg : public QDialog {
    Q_OBJECT

public:
    // first_run: the check box "Suppress this notification" stays hidden.
    CConfigAlertDlg(bool first_run, Profile& profile, QWidget* parent = nullptr);
    [[nodiscard]] QCheckBox* suppress() const { return suppress_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Stores "SuppressTips" from the check box (once).
    void Collect();

    Profile& profile_;
    QCheckBox* suppress_;
    bool collected_ = false;
};

class CUpdateCheckOption : public QDialog {
    Q_OBJECT

public:
    CUpdateCheckOption(Profile& profile, Prompter& prompter, QWidget* parent = nullptr);

public slots:
    // Checks the day count (1 to 100), then stores "UpdateCheck" and "UpdateCheckFrequency".
    void accept() override;

private:
    Profile& profile_;
    Prompter& prompter_;
    QCheckBox* check_;
    QLineEdit* days_;
};

}  // namespace nfx::console
