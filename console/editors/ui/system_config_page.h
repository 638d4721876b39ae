#pragma once
// CSystemConfig, the "System Configuration" page of the preferences view (the adapters' sides,
// the installed routing, alert and activity-report settings, Apply), and CProxyPortsDlg, the
// "Configure Proxy Ports" dialog. The logic is SystemConfigPage's and ProxyPortList's.
//
// Threads: the window thread only.

#include <QDialog>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "console/editors/core/system/proxy_ports.h"
#include "console/editors/core/system/system_config_page.h"

class QCheckBox;
class QLineEdit;
class QListWidgetItem;
class QPushButton;
class QRadioButton;

namespace nfx::console {
class CFullRowListCtrl;
class CHScrollListBox;
}  // namespace nfx::console

namespace nfx::editors {

class CProxyPortsDlg : public QDialog {
    Q_OBJECT
public:
    // Loads the stored table.
    CProxyPortsDlg(EditorPrompter& prompter, QWidget* parent = nullptr);
    [[nodiscard]] const ProxyPortList& ports() const { return ports_; }

public slots:
    void OnAdd();
    void OnRemove();
    // "Save": stores the table and closes (stays open when it could not be stored).
    void accept() override;

private:
    void ShowRows();

    EditorPrompter& prompter_;
    ProxyPortList ports_;
    console::CFullRowListCtrl* list_ = nullptr;
    QLineEdit* from_ = nullptr;
    QLineEdit* to_ = nullptr;
};

class CSystemConfig : public QWidget {
    Q_OBJECT
public:
    // The alert report options dialog: the new mask, or nullopt when it was cancelled.
    using ChooseAlertOptions = std::function<std::optional<std::uint32_t>(std::uint32_t mask)>;
    // open_proxy_ports: the "Proxy Ports" button (by default the modal CProxyPortsDlg).
    CSystemConfig(EditorPrompter& prompter, SystemConfigHost& host,
                  ChooseAlertOptions choose_alert_options, std::function<void()> open_proxy_ports,
                  QWidget* parent = nullptr);

    // Reloads when the console's adapter list changed, and sets the lists' states.
    void OnSetActive();
    [[nodiscard]] const SystemConfigPage& page() const { return page_; }

public slots:
    void OnApply();

private:
    void Show();
    void SetListStates();
    void OnAdapterChecked(bool internet_list, QListWidgetItem* item);
    void OnOptions();
    void UpdateApply();

    EditorPrompter& prompter_;
    SystemConfigHost& host_;
    SystemConfigPage page_;
    ChooseAlertOptions choose_alert_options_;
    std::function<void()> open_proxy_ports_;
    bool showing_ = false;
    std::array<QRadioButton*, 4> routing_{};  // None, NAT Router, IP Router, Proxy Server
    QPushButton* proxy_ports_ = nullptr;
    QCheckBox* alerts_ = nullptr;
    QPushButton* options_ = nullptr;
    QCheckBox* internet_reports_ = nullptr;
    QCheckBox* lan_reports_ = nullptr;
    QLineEdit* history_ = nullptr;
    console::CHScrollListBox* internet_list_ = nullptr;
    console::CHScrollListBox* lan_list_ = nullptr;
    QPushButton* apply_ = nullptr;
};

}  // namespace nfx::editors
