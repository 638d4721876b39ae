#pragma once
// The right-pane monitor views: CTrafficRecordView ("Traffic Recording": the recording settings of
// the two fixed adapter groups, start and stop, and the recorded traffic shown as a transcript or
// exported unchanged) and CTrafficRateView ("Traffic Rate": a sheet with the Internet side's
// traffic-rule page, which the editors provide through the view factory). Their rules live in
// recording_logic.h.
//
// Threads: the window thread only.

#include <QWidget>
#include <functional>

#include "console/shell/app/console_frame.h"
#include "console/shell/app/recording_logic.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace nfx::console {

class CFullRowListCtrl;

class CTrafficRecordView : public QWidget {
    Q_OBJECT

public:
    explicit CTrafficRecordView(ConsoleFrame& frame, QWidget* parent = nullptr);

    // Loads the settings of the Internet group (and the status of the LAN group).
    void LoadRecordingSettings();
    void FillGroupList();
    void OnStart();
    void OnStop();
    void OnDisplay();
    void OnExport();
    void OnBrowse();
    // The frame's notice that the service stopped a recording at its size limit.
    void OnMonitorFull();
    [[nodiscard]] bool recording() const { return form_.recording; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ReadControls();
    void FillControls();
    void UpdateButtons();
    // The stream of "records.dfl" the user chose; empty when none.
    [[nodiscard]] std::string ChooseRecordedAdapter();

    ConsoleFrame& frame_;
    RecordingForm form_;
    std::uint32_t group_counter_ = 0;
    QCheckBox* internet_;
    QCheckBox* lan_;
    QPlainTextEdit* addresses_;
    QRadioButton* all_addresses_;
    QRadioButton* some_addresses_;
    QRadioButton* all_groups_;
    QRadioButton* some_groups_;
    QPushButton* stop_;
    QPushButton* start_;
    QPushButton* display_;
    CFullRowListCtrl* groups_;
    QRadioButton* simple_;
    QRadioButton* advanced_;
    QCheckBox* append_;
    QLineEdit* size_;
    QCheckBox* promiscuous_;
    QLineEdit* export_path_;
};

class CTrafficRateView : public QWidget {
    Q_OBJECT

public:
    // page: the traffic-rule page in rate mode for the Internet side (nullptr: none yet).
    CTrafficRateView(QWidget* page, QWidget* parent = nullptr);
    [[nodiscard]] QTabWidget* sheet() const { return sheet_; }

private:
    QTabWidget* sheet_;
};

}  // namespace nfx::console
