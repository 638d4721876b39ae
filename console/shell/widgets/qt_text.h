#pragma once
// What every console window converts between its toolkit-free logic and Qt: texts (UTF-8 both
// ways) and the message-box icon of a prompt.

#include <QMessageBox>
#include <QString>
#include <string>
#include <string_view>

#include "console/shell/core/interfaces.h"

namespace nfx::console {

inline QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline QMessageBox::Icon IconOf(BoxIcon icon) {
    switch (icon) {
        case BoxIcon::kInformation:
            return QMessageBox::Information;
        case BoxIcon::kWarning:
            return QMessageBox::Warning;
        case BoxIcon::kError:
            return QMessageBox::Critical;
        case BoxIcon::kQuestion:
            return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

}  // namespace nfx::console
