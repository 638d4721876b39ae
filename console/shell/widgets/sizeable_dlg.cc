/*
 * Connects the layout engine to real widgets through Host, which finds controls by object name and
 * is built afresh for each pass. A pass is always Layout, which computes the rectangles, then
 * Apply. InitLayout must run first; until then resizes are ignored.
 */
#include "console/shell/widgets/sizeable_dlg.h"

#include <QResizeEvent>

#include "console/shell/widgets/ctrl_ids.h"

namespace nfx::console {

class CSizeableDlg::Host final : public ControlHost {
public:
    explicit Host(QWidget* dialog) : dialog_(dialog) {}
    bool HasWindow() const override { return dialog_ != nullptr; }
    bool HasControl(std::uint32_t id) const override { return Find(id) != nullptr; }
    LayoutRect ControlRect(std::uint32_t id) const override {
        const QRect r = Find(id)->geometry();
        // The right and bottom edges are exclusive, unlike QRect's: a control at 8,8 of 90 by 22
        // gives 8, 8, 98, 30.
        return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    }
    bool ControlHidden(std::uint32_t id) const override {
        const QWidget* control = Find(id);
        // Until the dialog is visible every control counts as shown, so the first layout keeps
        // room for them all.
        return dialog_->isVisible() && control->isHidden();
    }
    void MoveControl(std::uint32_t id, const LayoutRect& rect) override {
        Find(id)->setGeometry(rect.left, rect.top, std::max(0, rect.width()),
                              std::max(0, rect.height()));
    }
    void Invalidate(const LayoutRect& rect) override {
        dialog_->update(rect.left, rect.top, rect.width(), rect.height());
    }

private:
    QWidget* Find(std::uint32_t id) const {
        // Direct children only: a control's own children never take part.
        return dialog_->findChild<QWidget*>(CtrlName(id), Qt::FindDirectChildrenOnly);
    }
    QWidget* dialog_;
};

CSizeableDlg::CSizeableDlg(std::span<const LayoutItemDef> table, QWidget* parent)
    : QDialog(parent), layout_(table) {
    setSizeGripEnabled(true);
}

CSizeableDlg::~CSizeableDlg() = default;

void CSizeableDlg::InitLayout() {
    Host host(this);
    layout_.Init(host);
    std::int32_t min_width = 0, min_height = 0, max_width = 0, max_height = 0;
    layout_.GetMinMax(host, min_width, min_height, max_width, max_height);
    setMinimumSize(min_width, min_height);
    setMaximumSize(max_width, max_height);
    // Set after the size limits, since these may resize the dialog; the layout below then uses the
    // final size.
    initialised_ = true;
    layout_.Layout(host, {0, 0, width(), height()});
    layout_.Apply(host);
}

void CSizeableDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (!initialised_) return;
    Host host(this);
    layout_.Layout(host, {0, 0, event->size().width(), event->size().height()});
    layout_.Apply(host);
}

}  // namespace nfx::console
