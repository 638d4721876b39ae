// nfxAdmin: the administrator console. "nfxAdmin /init" stores the default configuration objects
// without a window; without it the console's main window runs.
// The crash report's header comes before Qt's, whose "signals" macro would rename its parameter.
#include "common/crash_report.h"
// clang-format off
#include <QApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "console/shell/app/console_app.h"
// clang-format on

int main(int argc, char** argv) {
    using namespace nfx::console;
    (void)nfx::common::InstallCrashReport({});
    std::vector<std::string> arguments(argv + 1, argv + argc);
    CCmdLineInfo info;
    bool init_ok = false;
    const EarlyExit early = EarlyStartUp(arguments, IsUserAdmin(), info, init_ok);
    // "/init" runs without a window: its failures are told on standard error.
    if (early == EarlyExit::kDone) {
        if (!init_ok) {
            std::fprintf(stderr,
                         "nfxAdmin: the default configuration could not be stored (see "
                         "nfxadmin.log in the home folder)\n");
        }
        return init_ok ? 0 : 1;
    }
    if (early == EarlyExit::kNoHome) {
        std::fprintf(stderr,
                     "nfxAdmin: no configuration folder is set (value \"Home\" of "
                     "HKLM\\Software\\Zanthor\\Velmora); install the service first (nfxsvc -i)\n");
        return 1;
    }
    if (early == EarlyExit::kRefused && info.Has("init")) {
        std::fprintf(stderr,
                     "nfxAdmin: /init needs root or a member of the administrators' group\n");
        return 1;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName("Haloway");
    QtConsoleUi ui;
    if (early == EarlyExit::kRefused) {
        ui.ShowMessage("You need to be a member of Adminitrators user group to run this program",
                       "", BoxIcon::kError);
        return 1;
    }
    RegistryProfile profile;
    CNfxcntrlApp app({.ui = &ui,
                      .profile = &profile,
                      .factory = nullptr,
                      .now = {},
                      .splash = true,
                      .login = {}});
    if (!app.InitInstance()) return 1;
    const int result = QApplication::exec();
    app.ExitInstance();
    return result;
}
