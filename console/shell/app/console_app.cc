#include "console/shell/app/console_app.h"

#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLocalSocket>
#include <QMessageBox>
#include <QProcess>
#include <QUrl>
#include <ctime>

#include "common/object_names.h"
#include "common/platform_tests.h"
#include "common/trace_log.h"
#include "console/editors/core/login/login_logic.h"
#include "console/editors/ui/editor_dialogs.h"
#include "console/editors/ui/login_dlg.h"
#include "console/shell/app/temp_files.h"
#include "console/shell/widgets/qt_text.h"
#include "platform/base/clock.h"
#include "platform/base/state_root.h"

namespace nfx::console {

namespace {

QString BoxText(std::string_view text) { return Q(text).replace("\r\n", "\n").replace('\r', '\n'); }

constexpr std::uint32_t kSecondInstanceWaitMs = 30'000;

}  // namespace

void QtConsoleUi::ShowMessage(std::string_view text, std::string_view caption, BoxIcon icon) {
    QMessageBox box(IconOf(icon), caption.empty() ? QString("Haloway") : Q(caption), BoxText(text),
                    QMessageBox::Ok);
    box.exec();
}

void QtConsoleUi::BeginWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }

void QtConsoleUi::EndWaitCursor() { QApplication::restoreOverrideCursor(); }

bool QtConsoleUi::Ask(std::string_view text, std::string_view caption, BoxIcon icon,
                      bool default_no) {
    QMessageBox box(IconOf(icon), caption.empty() ? QString("Haloway") : Q(caption), BoxText(text),
                    QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(default_no ? QMessageBox::No : QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

std::string QtConsoleUi::SaveFileName(std::string_view filter) {
    return QFileDialog::getSaveFileName(nullptr, QString(), QString(), Q(filter)).toStdString();
}

std::string QtConsoleUi::OpenFileName(std::string_view filter) {
    return QFileDialog::getOpenFileName(nullptr, QString(), QString(), Q(filter)).toStdString();
}

bool QtConsoleUi::OpenLink(std::string_view link) {
    if (!LinkIsOpenable(link)) return false;
    const QString text = Q(link);
    return QDesktopServices::openUrl(text.startsWith('/') ? QUrl::fromLocalFile(text) : QUrl(text));
}

bool QtConsoleUi::StartProgram(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/' ||
        ::access(argv[0].c_str(), X_OK) != 0) {
        return false;
    }
    QStringList arguments;
    for (std::size_t i = 1; i < argv.size(); ++i) arguments << Q(argv[i]);
    return QProcess::startDetached(Q(argv[0]), arguments);
}

EarlyExit EarlyStartUp(const std::vector<std::string>& arguments, bool is_admin, CCmdLineInfo& info,
                       bool& init_ok) {
    info.Parse(arguments);
    const bool init = info.Has("init");
    if (!common::IsWin9x() && !is_admin) return EarlyExit::kRefused;
    const MachineSettings settings = ReadMachineSettings();
    common::InitTraceLog(settings.trace_file, settings.trace_level, 0);
    if (init) {
        // The service reads the configuration from the folder its installation set; written
        // anywhere else it would be found by nobody.
        if (common::ConfiguredHomeDirectory().empty()) return EarlyExit::kNoHome;
        init_ok = EnsureDefaultConfiguration();
        return EarlyExit::kDone;
    }
    return EarlyExit::kContinue;
}

CNfxcntrlApp::CNfxcntrlApp(Options options) : options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

CNfxcntrlApp::~CNfxcntrlApp() { ExitInstance(); }

std::string CNfxcntrlApp::InstanceSocketPath() {
    return platform::CurrentStatePaths().run_dir + "/" + std::string(kConsoleInstanceMutexName) +
           "." + std::to_string(::geteuid());
}

bool CNfxcntrlApp::GuardInstance() {
    char name[128] = {};
    std::snprintf(name, sizeof name, "%s", std::string(kConsoleInstanceMutexName).c_str());
    common::GlobalObjectNameBuf(name, sizeof name);
    const platform::Status status = kobj::Mutex::Create(name, true, nullptr, instance_);
    if (status == 0) {
        steps_.push_back("mutex");
        server_ = std::make_unique<QLocalServer>();
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        const QString path = Q(InstanceSocketPath());
        QLocalServer::removeServer(path);
        if (server_->listen(path)) {
            QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
                while (QLocalSocket* peer = server_->nextPendingConnection()) {
                    QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
                        if (!peer->readAll().startsWith("raise")) return;
                        ++raise_requests_;
                        if (frame_) {
                            if (frame_->isMinimized()) frame_->showNormal();
                            frame_->raise();
                            frame_->activateWindow();
                        }
                        peer->disconnectFromServer();
                    });
                    QObject::connect(peer, &QLocalSocket::disconnected, peer,
                                     &QObject::deleteLater);
                }
            });
        }
        return true;
    }
    steps_.push_back("second instance");
    if (status == 183 && instance_.IsValid()) {
        // The first instance releases the mutex once its window shows.
        if (instance_.WaitFor(platform::ScaleTimeout(kSecondInstanceWaitMs))) {
            (void)instance_.Release();
            QLocalSocket socket;
            socket.connectToServer(Q(InstanceSocketPath()));
            if (socket.waitForConnected(2000)) {
                socket.write("raise\n");
                socket.waitForBytesWritten(2000);
                socket.disconnectFromServer();
                return false;
            }
        }
    }
    options_.ui->ShowMessage("Administrator program is already running", "", BoxIcon::kError);
    return false;
}

bool CNfxcntrlApp::InitInstance() {
    if (IsRemoteNt4Session()) {
        options_.ui->ShowMessage("Administrator will not run in Terminal Services Session", "",
                                 BoxIcon::kError);
        return false;
    }
    if (!GuardInstance()) return false;
    if (editors::ConsolePasswordSet()) {
        steps_.push_back("login");
        if (!Login()) {
            // Another start may follow at once; it must not find this one's guard abandoned.
            (void)instance_.Release();
            return false;
        }
    }
    if (options_.splash) {
        splash_.StartSplash(!common::IsWinNT4() && !common::IsWin9x());
        steps_.push_back("splash");
    }
    frame_ = new CMainFrame({options_.ui, options_.profile, options_.factory});
    steps_.push_back("frame");
    frame_->OnUpdateProfile();
    frame_->SetViewsReady();
    frame_->setWindowTitle("Haloway Administrator");
    frame_->show();
    steps_.push_back("shown");
    (void)instance_.Release();
    splash_.EndSplash(frame_);
    steps_.push_back("splash ended");
    frame_->ShowConfigAlert();
    steps_.push_back("config alert");
    const UpdateSettings update = ReadUpdateSettings(*options_.profile);
    if (CheckForUpdates(update, options_.now())) {
        steps_.push_back("update prompt");
        if (options_.ui->Ask("Would you like to check for product updates now?", "",
                             BoxIcon::kInformation, false)) {
            const MachineSettings settings = ReadMachineSettings();
            const std::string url =
                BuildUpdateUrl(settings.update_host, settings.product, settings.version);
            if (!url.empty()) (void)options_.ui->OpenLink(url);
        }
        (void)WriteProfileInt(*options_.profile, kMainFrameSection, "LastUpdateCheck",
                              static_cast<std::uint32_t>(options_.now()));
    }
    return true;
}

bool CNfxcntrlApp::Login() {
    if (options_.login) return options_.login();
    editors::QtPrompter prompter(nullptr);
    editors::CLoginDlg dialog(
        prompter, {common::IsWinNT(), IsUserAdmin(), editors::DefaultPasswordLocation()});
    return dialog.exec() == QDialog::Accepted;
}

void CNfxcntrlApp::ExitInstance() {
    delete frame_.data();
    frame_.clear();
    if (server_) {
        server_->close();
        server_.reset();
    }
    instance_.Close();
    RemoveTempFiles();
}

}  // namespace nfx::console
