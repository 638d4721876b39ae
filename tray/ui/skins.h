#pragma once
// The notifier's artwork, painted in code: the two popup skins (133 inbound, 135 outbound) and the
// five status icons of the notification area.

#include <QIcon>
#include <QPixmap>

#include "tray/core/tray_frame.h"

namespace nfx::tray {

inline constexpr int kSkinInbound = 133;
inline constexpr int kSkinOutbound = 135;
inline constexpr int kSkinWidth = 260;
inline constexpr int kSkinHeight = 130;

// The skin of a popup (kSkinInbound or kSkinOutbound), kSkinWidth by kSkinHeight.
[[nodiscard]] QPixmap PaintSkin(int skin_id);
// The icon of a status.
[[nodiscard]] QIcon StatusIconImage(StatusIcon icon);

}  // namespace nfx::tray
