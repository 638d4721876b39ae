#pragma once
// CSecView: the security view, a sheet of "Internet Security" (CSecOptPage), "Content Security"
// (CSecOptContentPage) and "Advanced Internet Firewall" (the traffic rule page in firewall mode),
// pages made by the caller.
//
// Threads: the window thread only.

#include <QWidget>
#include <array>
#include <functional>

#include "console/editors/core/command_poster.h"
#include "console/editors/core/editor_prompter.h"
#include "console/editors/core/security/internet_security.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace nfx::editors {

class CSecOptPage : public QWidget {
    Q_OBJECT
public:
    // group: the Internet adapter group (nullptr: the page stays empty); open_trust: the
    // "&Trust Settings" button.
    CSecOptPage(EditorPrompter& prompter, CommandPoster& poster, storage::AdapterGroup* group,
                std::function<void()> open_trust, QWidget* parent = nullptr);

public slots:
    void OnApply();

private:
    void Show(const InternetSecurityValues& values);
    [[nodiscard]] InternetSecurityValues Read() const;
    void UpdateControls();

    EditorPrompter& prompter_;
    CommandPoster& poster_;
    storage::AdapterGroup* group_;
    InternetSecurityValues stored_;
    std::array<QCheckBox*, 4> firewall_{};  // hide, unsolicited, sharing, broadcast
    QCheckBox* trusted_only_ = nullptr;
    QCheckBox* prompt_ = nullptr;
    QLineEdit* timeout_ = nullptr;
    QComboBox* answer_ = nullptr;
    QCheckBox* warn_ = nullptr;
    QCheckBox* component_trust_ = nullptr;
    QCheckBox* component_learning_ = nullptr;
    QPushButton* apply_ = nullptr;
};

class CSecView : public QWidget {
    Q_OBJECT
public:
    CSecView(QWidget* internet_page, QWidget* content_page, QWidget* firewall_page,
             QWidget* parent = nullptr);
    [[nodiscard]] QTabWidget* sheet() const { return sheet_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The page's OnSetActive (the Content Security page refills its lists).
    void ActivatePage(int index);

    QTabWidget* sheet_ = nullptr;
};

}  // namespace nfx::editors
