#pragma once
// The Groups view and the subjects' property views of the main frame: the editors' views inside
// the console. Its
// message boxes and questions go through the frame's ConsoleUi, as every other box of the console
// does, and so does the choice of a file to open; folders are chosen with the toolkit's dialog.
//
// Threads: the window thread only.

#include <QDialog>
#include <QWidget>

#include "console/shell/app/console_frame.h"

namespace nfx::console {

// A new CFilterGroupView (object name "CFilterGroupView") over the frame's profile and the
// configuration's group store. The view owns what its editors need and uses the frame's ConsoleUi
// and profile, so it must not outlive the frame. Never nullptr.
[[nodiscard]] QWidget* CreateGroupView(ConsoleFrame& frame, QWidget* parent);

// A new CUserProperties view whose boxes go through the frame's ConsoleUi and whose commands go
// through the frame's Signal. Never nullptr; it must not outlive the frame.
[[nodiscard]] QWidget* CreateUserView(ConsoleFrame& frame, QWidget* parent);

// A new CPreferences view over the frame's shared block, adapter groups and service link. Never
// nullptr; it must not outlive the frame.
[[nodiscard]] QWidget* CreatePreferencesView(ConsoleFrame& frame, QWidget* parent);

// A new CTrustListDlg over the frame's shared block and service link, its boxes through the
// frame's ConsoleUi. Never nullptr; it must not outlive the frame.
[[nodiscard]] QDialog* CreateTrustListDialog(ConsoleFrame& frame, QWidget* parent);

// A new CImportExportGroupsDlg whose boxes and file choices go through the frame's ConsoleUi.
// Never nullptr; it must not outlive the frame.
[[nodiscard]] QDialog* CreateImportExportDialog(ConsoleFrame& frame, QWidget* parent);
// Makes the Groups view `group_view` (made by CreateGroupView) follow the groups that `dialog`
// (made by CreateImportExportDialog) copies into or removes from the system's group file. Does
// nothing when either is something else or nullptr.
void FollowGroupChanges(QDialog* dialog, QWidget* group_view);

// A new CSecView over the frame's Internet adapter group and service link. Never nullptr; it must
// not outlive the frame.
[[nodiscard]] QWidget* CreateSecurityView(ConsoleFrame& frame, QWidget* parent);

// A new CSecAdvPage in rate mode over the Internet list of the traffic-rule table, or in firewall
// mode over the Internet adapter group's rules. Never nullptr; it must not outlive the frame.
[[nodiscard]] QWidget* CreateTrafficRulePage(ConsoleFrame& frame, bool firewall_mode,
                                             QWidget* parent);

}  // namespace nfx::console
