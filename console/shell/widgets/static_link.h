#pragma once
// CStaticLink: a label that is a hyperlink: underlined, blue until opened and purple afterwards,
// with a hand cursor. A click opens its link through the Shell; a label created without a link
// opens its own text. The Shell opens only web and mail links and local files.
//
// Threads: the window thread only.

#include <QLabel>
#include <QString>

#include "console/shell/core/interfaces.h"

namespace nfx::console {

class CStaticLink : public QLabel {
    Q_OBJECT

public:
    CStaticLink(const QString& text, const QString& link, Shell& shell, QWidget* parent = nullptr);

    // Opens the link; false (colour unchanged) when it is empty or cannot be opened.
    virtual bool OpenLink();
    [[nodiscard]] const QString& link() const { return link_; }
    [[nodiscard]] bool visited() const { return visited_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void UpdateColour();

    QString link_;
    Shell& shell_;
    bool visited_ = false;
};

// The Shell of the running console: LinkIsOpenable, then the desktop's opener.
class DesktopShell final : public Shell {
public:
    [[nodiscard]] bool OpenLink(std::string_view link) override;
};

}  // namespace nfx::console
