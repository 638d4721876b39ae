// nfxTray: the taskbar notifier, one per graphical logon. "nfxTray /installer" never starts the
// console on its first tick.
// The crash report's header comes before Qt's, whose "signals" macro would rename its parameter.
#include "common/crash_report.h"
// clang-format off
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <string>
#include <vector>

#include "common/object_names.h"
#include "common/trace_log.h"
#include "console/shell/app/start_up.h"
#include "console/shell/core/service_control.h"
#include "console/shell/widgets/qt_text.h"
#include "console/shell/widgets/static_link.h"
#include "platform/kobj/objects.h"
#include "tray/ui/tray_controller.h"
// clang-format on

namespace {

using namespace nfx;

class BoxPrompter final : public console::Prompter {
public:
    void ShowMessage(std::string_view text, std::string_view caption,
                     console::BoxIcon icon) override {
        auto* box = new QMessageBox(console::IconOf(icon),
                                    caption.empty() ? QString("Haloway") : console::Q(caption),
                                    console::Q(text));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    }
    void BeginWaitCursor() override { QApplication::setOverrideCursor(Qt::WaitCursor); }
    void EndWaitCursor() override { QApplication::restoreOverrideCursor(); }
};

}  // namespace

int main(int argc, char** argv) {
    (void)common::InstallCrashReport({});
    const console::MachineSettings settings = console::ReadMachineSettings();
    common::InitTraceLog(settings.trace_file, settings.trace_level, common::kDefaultTraceFileSize);

    // One notifier per logon: the instance mutex is made once, owned, and kept until the end.
    kobj::Mutex instance;
    const platform::Status made =
        kobj::Mutex::Create("68B1FD0F-41B3-4fe0-B3D2-1B6E074BBF38", true, nullptr, instance);
    if (made == platform::kErrorAlreadyExists) {
        common::TraceLog(common::kTraceInformation,
                         "TrayApp: Another instance is running. Exiting application");
        return 0;
    }
    if (made != 0) {
        // Not another instance: the session's objects cannot be made (its namespace folder may
        // belong to somebody else). Say so rather than end as if another notifier ran.
        std::string reason = platform::SystemMessageText(made);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
            reason.pop_back();
        }
        const std::string text =
            "The notifier cannot start: its objects cannot be created (error " +
            std::to_string(made) + ": " + reason + ")";
        common::TraceLog(common::kTraceError, "TrayApp: %s", text.c_str());
        std::fprintf(stderr, "nfxTray: %s\n", text.c_str());
        QApplication application(argc, argv);
        QMessageBox::critical(nullptr, "Haloway", console::Q(text));
        return 1;
    }
    console::CCmdLineInfo info;
    info.Parse(std::vector<std::string>(argv + 1, argv + argc));

    QApplication application(argc, argv);
    QApplication::setApplicationName("Haloway");
    QApplication::setQuitOnLastWindowClosed(false);
    BoxPrompter prompter;
    console::DesktopShell shell;
    console::RegistryProfile profile;
    tray::TrayController controller({.profile = &profile,
                                     .prompter = &prompter,
                                     .shell = &shell,
                                     .installer = info.Has("installer"),
                                     .program_folder = console::GetModuleFolder(),
                                     .is_admin = console::IsUserAdmin()});
    QObject::connect(&controller, &tray::TrayController::failed, &application,
                     [] { QCoreApplication::exit(1); });
    controller.Start();
    return QApplication::exec();
}
