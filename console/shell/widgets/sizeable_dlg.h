#pragma once
// CSizeableDlg: a resizable dialog whose controls DialogLayout places from its layout table. The
// controls are the dialog's children named by their ids; the dialog lays them out when the
// subclass has created them (InitLayout) and again on every resize.
//
// Threads: the window thread only.

#include <QDialog>
#include <cstdint>
#include <span>

#include "console/shell/core/dialog_layout.h"

namespace nfx::console {

class CSizeableDlg : public QDialog {
    Q_OBJECT

public:
    CSizeableDlg(std::span<const LayoutItemDef> table, QWidget* parent = nullptr);
    ~CSizeableDlg() override;

    [[nodiscard]] const DialogLayout& layout_engine() const { return layout_; }

protected:
    // Captures the controls' template sizes, lays them out in the client area and sets the
    // smallest size. Subclasses call it once their controls exist.
    void InitLayout();
    void resizeEvent(QResizeEvent* event) override;

private:
    class Host;
    DialogLayout layout_;
    bool initialised_ = false;
};

}  // namespace nfx::console
