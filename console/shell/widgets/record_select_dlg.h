#pragma once
// CRecordSelectDlg: "Recorded Traffic Selection", the choice of the adapter whose recorded
// traffic the recording view shows. The caller sets the names before exec() and reads the chosen
// name after it returned Accepted (empty when nothing was selected).
//
// Threads: the window thread only.

#include <QDialog>
#include <QString>
#include <QStringList>

namespace nfx::console {

class CSelectListBox;

class CRecordSelectDlg : public QDialog {
    Q_OBJECT

public:
    static constexpr std::uint32_t kListId = 1297;

    explicit CRecordSelectDlg(QWidget* parent = nullptr);

    void SetNames(const QStringList& names) { names_ = names; }
    [[nodiscard]] const QString& chosen() const { return chosen_; }
    // Fills the list from the names and selects the first (done by showEvent once).
    void OnInitDialog();

public slots:
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    CSelectListBox* list_;
    QStringList names_;
    QString chosen_;
    bool initialised_ = false;
};

}  // namespace nfx::console
