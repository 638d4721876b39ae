#pragma once
// The notifier's small dialogs: the alert options and the network-admission notice. Each is
// parentless and deletes itself when closed.
//
// Threads: the window thread only.

#include <QDialog>
#include <functional>

#include "console/shell/core/interfaces.h"
#include "console/shell/core/profile.h"

class QCheckBox;
class QGroupBox;
class QListWidget;
class QRadioButton;

namespace nfx::tray {

// Hands show, warn and the duration to the notifier's frame after "Apply".
using ApplyOptions = std::function<void(bool show, bool warn, std::uint32_t duration)>;

class AlertOptionsDialog : public QDialog {
    Q_OBJECT

public:
    // show and warn: the frame's settings.
    AlertOptionsDialog(console::Profile& profile, bool show, bool warn, ApplyOptions apply);

private:
    void UpdateStates();
    void Apply();

    console::Profile& profile_;
    ApplyOptions apply_;
    std::uint32_t stored_ = 0;
    std::uint32_t duration_ = 1;
    QListWidget* list_ = nullptr;
    QCheckBox* show_ = nullptr;
    QCheckBox* warn_ = nullptr;
    QGroupBox* group_ = nullptr;
    QRadioButton* radios_[3] = {};  // always, once, this run
};

// True for an http or https address, the only ones the notice opens.
[[nodiscard]] bool IsWebAddress(const QString& address);

class nfxNacDlg : public QDialog {
    Q_OBJECT

public:
    nfxNacDlg(const QString& address, console::Shell& shell);

protected:
    void showEvent(QShowEvent* event) override;
};

}  // namespace nfx::tray
