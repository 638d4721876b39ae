#pragma once
// CPreferences: the configuration view, a sheet of "System Configuration" (CSystemConfig),
// "Change Password" (CPassword) and "Optimizations" (COptimization).
//
// Threads: the window thread only.

#include <QWidget>
#include <array>
#include <functional>

#include "console/editors/core/login/password_page.h"
#include "console/editors/core/system/optimization_page.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace nfx::editors {

class CSystemConfig;

class CPassword : public QWidget {
    Q_OBJECT
public:
    CPassword(EditorPrompter& prompter, PasswordLocation where, QWidget* parent = nullptr);

public slots:
    void OnSave();

private:
    PasswordPage page_;
    std::array<QLineEdit*, 3> fields_{};  // current, new, confirm
    QPushButton* save_ = nullptr;
};

class COptimization : public QWidget {
    Q_OBJECT
public:
    // service_active: whether the service runs ("Save" is enabled only then).
    COptimization(EditorPrompter& prompter, OptimizationHost& host,
                  std::function<bool()> service_active, QWidget* parent = nullptr);

    // Loads the classes from the service's block and shows them (OnSetActive).
    void OnSetActive();

public slots:
    void OnSave();

private:
    void ShowClasses();
    void Collect();

    OptimizationPage page_;
    std::function<bool()> service_active_;
    // Alerts and activity file; Internet alerts, activity, recording; LAN alerts, activity,
    // recording.
    std::array<QSpinBox*, 8> spins_{};
    std::array<QLineEdit*, 8> names_{};
    QPushButton* save_ = nullptr;
};

class CPreferences : public QWidget {
    Q_OBJECT
public:
    // system_config: the first page (the view owns it; nullptr leaves that tab empty).
    CPreferences(EditorPrompter& prompter, OptimizationHost& host,
                 std::function<bool()> service_active, CSystemConfig* system_config,
                 QWidget* parent = nullptr);
    [[nodiscard]] QTabWidget* sheet() const { return sheet_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The active page's OnSetActive.
    void ActivatePage(int index);

    QTabWidget* sheet_ = nullptr;
    CSystemConfig* system_config_ = nullptr;
    COptimization* optimization_ = nullptr;
};

}  // namespace nfx::editors
