#pragma once
// Control ids as object names: a control's object name is "c" and its id ("c1342"), a window's its
// class name. Tests and window code find controls by id through FindCtrl.

#include <QObject>
#include <QString>
#include <QWidget>
#include <cstdint>

namespace nfx::console {

inline QString CtrlName(std::uint32_t id) { return QStringLiteral("c%1").arg(id); }

inline void SetCtrlId(QWidget* control, std::uint32_t id) { control->setObjectName(CtrlName(id)); }

// The control of that id below the window, or nullptr.
template <typename T>
T* FindCtrl(const QObject* window, std::uint32_t id) {
    return window->findChild<T*>(CtrlName(id));
}

}  // namespace nfx::console
