#pragma once
// CNfxcntrlApp: the console's start-up, in this order: crash report, command line, administrator
// and remote-logon tests, trace settings, "/init", the single-instance guard, the console login
// (only when a console password is set), the splash, the main window, the first-run configuration
// alert and the product-update prompt. "/init" (or "-init") stores the default configuration
// objects and ends before any window system is needed.
//
// The single-instance guard is ConsoleInstanceMutex; the first instance also listens on a local
// socket named after it in the run folder, and a second instance waits for the mutex (at most
// 30 s, scaled), sends "raise" there and ends.
//
// Threads: the window thread only.

#include <QLocalServer>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/shell/app/console_frame.h"
#include "console/shell/app/main_frame.h"
#include "console/shell/app/splash.h"
#include "console/shell/app/start_up.h"
#include "platform/kobj/objects.h"

namespace nfx::console {

inline constexpr std::string_view kConsoleInstanceMutexName =
    "{221D74D3-64AD-43c9-BDD2-69B22FED033D}";

// The Qt user interface: message boxes, questions, file choosers, links and programs.
class QtConsoleUi final : public ConsoleUi {
public:
    void ShowMessage(std::string_view text, std::string_view caption, BoxIcon icon) override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    bool Ask(std::string_view text, std::string_view caption, BoxIcon icon,
             bool default_no) override;
    std::string SaveFileName(std::string_view filter) override;
    std::string OpenFileName(std::string_view filter) override;
    bool OpenLink(std::string_view link) override;
    bool StartProgram(const std::vector<std::string>& argv) override;
};

// What start-up may do before a window system exists.
enum class EarlyExit { kContinue, kDone, kRefused, kNoHome };
// Steps 1 to 4: parse, refuse a non-administrator on the NT family (kRefused; the caller shows
// the box unless "init" was given), start the trace log, and run "init" (kDone). "init" without a
// configuration folder (common::ConfiguredHomeDirectory) stores nothing: kNoHome.
[[nodiscard]] EarlyExit EarlyStartUp(const std::vector<std::string>& arguments, bool is_admin,
                                     CCmdLineInfo& info, bool& init_ok);

class CNfxcntrlApp {
public:
    struct Options {
        ConsoleUi* ui = nullptr;
        Profile* profile = nullptr;
        ViewFactory* factory = nullptr;
        std::function<std::int64_t()> now;  // seconds since 1970
        bool splash = true;
        // Asks for the console password when one is set; true lets the console start. Empty:
        // CLoginDlg, modal.
        std::function<bool()> login;
    };
    explicit CNfxcntrlApp(Options options);
    ~CNfxcntrlApp();

    // Steps 5 to 16 (a QApplication exists). false: the program ends (second instance, remote
    // logon, login left with "Exit", no main window).
    [[nodiscard]] bool InitInstance();
    void ExitInstance();

    [[nodiscard]] CMainFrame* frame() const { return frame_; }
    [[nodiscard]] CSplashThread& splash() { return splash_; }
    // The steps taken, in order (tests).
    [[nodiscard]] const std::vector<std::string>& steps() const { return steps_; }
    // How many times a second instance asked this one to come forward.
    [[nodiscard]] int raise_requests() const { return raise_requests_; }
    // The local socket of the first instance.
    [[nodiscard]] static std::string InstanceSocketPath();

private:
    bool GuardInstance();
    bool Login();

    Options options_;
    kobj::Mutex instance_;
    std::unique_ptr<QLocalServer> server_;
    QPointer<CMainFrame> frame_;
    CSplashThread splash_;
    std::vector<std::string> steps_;
    int raise_requests_ = 0;
};

}  // namespace nfx::console
