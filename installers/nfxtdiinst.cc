#include "installers/nfxtdiinst.h"

#include <cctype>

#include "installers/nfxinst.h"
#include "platform/base/profile.h"
#include "platform/base/status.h"
#include "platform/scm/service_manager.h"

namespace nfx::installers {
namespace {

constexpr std::size_t kMaxArguments = 15;
constexpr std::size_t kArgumentLimit = 128;

}  // namespace

TdiService TdiServiceForPlatform() {
    const platform::PlatformProfile profile = platform::CurrentPlatformProfile();
    if (profile.major == 4) return {"NfxTdi", "System32\\DRIVERS\\nfxtdi.sys", 2};
    if (profile.major == 5 && profile.minor == 0) {
        return {"NfxTdi2K", "System32\\DRIVERS\\nfxtdi2k.sys", 1};
    }
    if (profile.major == 5) return {"NfxTdiXP", "System32\\DRIVERS\\nfxtdixp.sys", 1};
    return {"NfxTdiXP", "System32\\DRIVERS\\nfxtdixp.sys", 2};
}

int RunNfxTdiInst(const std::vector<std::string>& all_args, std::ostream& err) {
    if (platform::CurrentPlatformProfile().platform_id != platform::PlatformId::kNt) {
        return kTdiDone;
    }
    const std::vector<std::string> args(
        all_args.begin(),
        all_args.begin() + static_cast<std::ptrdiff_t>(std::min(all_args.size(), kMaxArguments)));
    enum class Action { kNone, kInstall, kUninstall } action = Action::kNone;
    bool quiet = false;
    std::string code;
    for (std::size_t i = 0; i < args.size(); i++) {
        if (args[i].size() >= kArgumentLimit) return kTdiArgumentTooLong;
        if (args[i].size() < 2) continue;
        switch (std::tolower(static_cast<unsigned char>(args[i][1]))) {
            case 'i':
                action = Action::kInstall;
                break;
            case 'u':
                action = Action::kUninstall;
                break;
            case 'q':
                quiet = true;
                break;
            case 'k':
                if (i + 1 == args.size()) return kTdiNoCode;
                code = args[++i];
                if (code.size() >= kArgumentLimit) return kTdiArgumentTooLong;
                break;
            default:
                break;
        }
    }
    const auto say = [&](const char* text) {
        if (!quiet) err << "nfxtdiinst: " << text << "\n";
    };
    if (!IsAuthorizationCode(code)) {
        say("No authorization.");
        return kTdiNoAuthorization;
    }
    const TdiService tdi = TdiServiceForPlatform();
    scm::ServiceManager manager;
    scm::Service service;
    if (action == Action::kInstall) {
        if (scm::ServiceManager::Open(scm::kScManagerAllAccess, manager) != 0) {
            say("TDI driver install failed.");
            return kTdiFailed;
        }
        if (manager.OpenService(tdi.name, scm::kServiceQueryStatus, service) == 0) {
            say("TDI driver is already installed.");
            return kTdiDone;
        }
        scm::ServiceConfig config;
        config.service_type = scm::kServiceKernelDriver;
        config.start_type = tdi.start_type;
        config.error_control = scm::kServiceErrorNormal;
        config.binary_path = tdi.image_path;
        config.load_order_group = "PNP_TDI";
        config.request_tag = true;
        config.dependencies = {"Tcpip"};
        config.display_name = "Velmora Layered TDI Filter";
        if (manager.CreateService(tdi.name, config, scm::kServiceAllAccess, service) != 0) {
            say("TDI driver install failed.");
            return kTdiFailed;
        }
        say("TDI driver installed successfully.");
    } else if (action == Action::kUninstall) {
        if (scm::ServiceManager::Open(scm::kScManagerAllAccess, manager) != 0) {
            say("TDI driver uninstall failed.");
            return kTdiFailed;
        }
        const platform::Status opened = manager.OpenService(tdi.name, scm::kServiceDelete, service);
        if (opened == platform::kErrorServiceDoesNotExist) {
            say("TDI driver is not installed.");
            return kTdiDone;
        }
        // The driver is not stopped: a loaded filter stays until the next start of the system.
        if (opened != 0 || service.Delete() != 0) {
            say("TDI driver uninstall failed.");
            return kTdiFailed;
        }
        say("TDI driver uninstalled successfully.");
    }
    return kTdiDone;
}

}  // namespace nfx::installers
