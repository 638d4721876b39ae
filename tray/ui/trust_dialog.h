#pragma once
// The trust prompt and the dialogs it opens. TrustDialog asks whether a program may use the
// network: always, for this run or once; left alone it blocks once when the request's time runs
// out, unless its component list was opened. It is parentless, never activated when shown, and
// deletes itself when closed; closing it answers "&Block".
//
// The program link and the component tree never open or run a file: they show the file's
// read-only properties (FilePropertiesDialog).
//
// Threads: the window thread only.

#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <functional>

#include "protocol/appcontrol/app_messages.h"

class QButtonGroup;
class QTreeWidget;

namespace nfx::tray {

// Posts an answer to a prompt (the notifier's AnswerTrustRequest); empty when the notifier is
// gone, and then the prompt closes without answering.
using TrustAnswer = std::function<void(const TrustResponse&, const TrustRequest&)>;

// A label that looks and acts like a link: a click emits activated().
class ProgramLink : public QLabel {
    Q_OBJECT

public:
    explicit ProgramLink(const QString& text, QWidget* parent = nullptr);

signals:
    void activated();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class FilePropertiesDialog : public QDialog {
    Q_OBJECT

public:
    explicit FilePropertiesDialog(const QString& path, QWidget* parent = nullptr);
};

class CComponentList : public QDialog {
    Q_OBJECT

public:
    CComponentList(const TrustRequest& request, QWidget* parent);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QTreeWidget* tree_ = nullptr;
};

class TrustDialog : public QDialog {
    Q_OBJECT

public:
    // time_left_ms: until the request's deadline; duration: the preselected answer duration.
    TrustDialog(const TrustRequest& request, TrustAnswer answer, std::uint32_t time_left_ms,
                std::uint32_t duration, bool windows9x);

    [[nodiscard]] std::uint32_t duration() const { return duration_; }
    [[nodiscard]] bool component_list_opened() const { return component_list_opened_; }
    // Opens the component list (the two list links).
    void ShowComponentList();

protected:
    void showEvent(QShowEvent* event) override;

public slots:
    void reject() override;

private:
    void Answer(bool allow);
    void TimedOut();

    TrustRequest request_;
    TrustAnswer answer_;
    std::uint32_t duration_;
    bool timed_out_ = false;
    bool answered_ = false;
    bool component_list_opened_ = false;
    QTimer timeout_;
};

}  // namespace nfx::tray
