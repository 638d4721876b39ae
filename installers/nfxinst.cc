#include "installers/nfxinst.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <utility>

#include "drivers/bind/layout.h"
#include "installers/installer_registry.h"
#include "platform/base/case_fold.h"
#include "platform/base/profile.h"
#include "platform/base/windows_dir.h"
#include "platform/scm/service_manager.h"
#include "protocol/settings/protected_settings.h"

namespace nfx::installers {
namespace {

constexpr char kProtocol[] = "NfxIm";
constexpr char kBindingDriver[] = "NfxBind";
constexpr char kServices[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr char kVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char kNetworkCards[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
constexpr char kProfiles[] = "SYSTEM\\CurrentControlSet\\Hardware Profiles";
constexpr char kIdConfigDb[] = "SYSTEM\\CurrentControlSet\\Control\\IDConfigDB";
constexpr char kIdConfigProfiles[] =
    "SYSTEM\\CurrentControlSet\\Control\\IDConfigDB\\Hardware Profiles";
constexpr std::size_t kMaxArguments = 7;
constexpr std::size_t kArgumentSize = 256;

bool IsNt4() {
    const platform::PlatformProfile profile = platform::CurrentPlatformProfile();
    return profile.platform_id == platform::PlatformId::kNt && profile.major == 4 &&
           profile.minor == 0;
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string Hex(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", code);
    return text;
}

// One run of the installer: the layout, its registry, the log.
class Installer {
public:
    Installer(const InstallerFaults& faults, std::string log_path, bool ntfs)
        : log_path_(std::move(log_path)), ntfs_(ntfs) {
        registry_.FailCallAfter(faults.fail_call_after);
        log_ = BindLog{this, [](void* context, int error, const char* text) {
                           if (error) static_cast<Installer*>(context)->Log(text);
                       }};
    }

    [[nodiscard]] bool AllocateTable() {
        entries_.reset(new (std::nothrow) AdapterEntry[BIND_INSTALLER_ENTRIES]);
        if (!entries_) return false;
        layout_.form = BindInstallerForm;
        layout_.registry = registry_.registry();
        layout_.services = registry_.services();
        layout_.log = &log_;
        layout_.protocol = kProtocol;
        layout_.entries = entries_.get();
        layout_.capacity = BIND_INSTALLER_ENTRIES;
        return true;
    }

    void SetDriver(const std::string& image_path, char edition) {
        image_path_ = image_path;
        layout_.image_path = image_path_.c_str();
        layout_.edition = edition;
    }

    void Log(const std::string& text) const { WriteInstallLog(log_path_, text); }
    [[nodiscard]] BindLayout& layout() { return layout_; }
    [[nodiscard]] std::uint64_t writes() const { return registry_.writes(); }
    [[nodiscard]] std::uint64_t calls() const { return registry_.calls(); }

    int InstallIPAdapters();
    // True when every step succeeded.
    bool UninstallIPAdapters();

private:
    const BindRegistry& reg() const { return *registry_.registry(); }
    bool DeleteTree(const std::string& path);
    bool CopyTree(const std::string& from, const std::string& to);
    bool CreateInstallerDriver();
    bool StopInstallerDriver();
    bool IsAlternateProfile(const std::string& profile);
    // The alternate profile's key name, or empty.
    std::string FindAlternateProfile();
    bool InstallAlternateProfile();
    bool GetAdaptersToUninstall(std::vector<AdapterEntry>& out);
    bool RemoveLayout(std::vector<AdapterEntry>& virtual_adapters);
    // Removes the virtual adapters this run created (also incomplete ones) and points TCP/IP
    // and the WAN service back at the real adapters.
    void RollBack();
    int FailInstall(int code);

    InstallerRegistry registry_;
    BindLog log_{};
    BindLayout layout_{};
    std::unique_ptr<AdapterEntry[]> entries_;
    std::vector<std::pair<std::uint32_t, const AdapterEntry*>> created_;  // numbers taken
    std::string image_path_;
    std::string log_path_;
    bool ntfs_ = false;
};

bool Installer::DeleteTree(const std::string& path) {
    char name[256];
    // Deleting the first subkey moves the next into its place.
    for (std::uint32_t skipped = 0;;) {
        const std::uint32_t code =
            reg().enum_key(reg().context, path.c_str(), skipped, name, sizeof name);
        if (code != 0) {
            if (reg().is_missing(code)) return true;
            if (!reg().is_end(code)) return false;
            break;
        }
        if (!DeleteTree(path + "\\" + name)) return false;
    }
    const std::uint32_t code = reg().delete_key(reg().context, path.c_str());
    return code == 0 || reg().is_missing(code);
}

bool Installer::CopyTree(const std::string& from, const std::string& to) {
    if (reg().create_key(reg().context, to.c_str()) != 0) return false;
    char name[256];
    for (std::uint32_t i = 0;; i++) {
        const std::uint32_t code =
            reg().enum_key(reg().context, from.c_str(), i, name, sizeof name);
        if (reg().is_end(code)) break;
        if (code != 0 || !CopyTree(from + "\\" + name, to + "\\" + name)) return false;
    }
    return reg().copy_values(reg().context, from.c_str(), to.c_str()) == 0;
}

bool Installer::StopInstallerDriver() {
    scm::ServiceManager manager;
    platform::Status status = registry_.ShouldFail()
                                  ? kInjectedFailure
                                  : scm::ServiceManager::Open(scm::kScManagerAllAccess, manager);
    if (status != 0) {
        Log("StopInstallerDriver: Error " + Hex(status) + " opening SCM");
        return false;
    }
    scm::Service service;
    status = manager.OpenService(kBindingDriver, scm::kServiceAllAccess, service);
    if (status != 0) {
        Log("StopInstallerDriver: Error " + Hex(status) + " opening service");
        return false;
    }
    scm::ServiceStatus state;
    if (service.Control(scm::kControlInterrogate, state) != 0 ||
        state.current_state != scm::kServiceRunning) {
        return true;
    }
    status = service.Control(scm::kControlStop, state);
    if (status != 0) {
        Log("StopInstallerDriver: Error " + Hex(status) + " stopping service");
        return false;
    }
    return service.Delete() == 0;
}

bool Installer::CreateInstallerDriver() {
    (void)StopInstallerDriver();
    const std::string key = std::string(kServices) + "\\" + kBindingDriver;
    if (!DeleteTree("System\\CurrentControlSet\\Services\\" + std::string(kBindingDriver))) {
        Log("CreateInstallerDriver: Error deleting " + key);
        return false;
    }
    std::uint32_t code = reg().create_key(reg().context, key.c_str());
    if (code == 0) code = BindWriteDword(&layout_, key.c_str(), "Type", 1);
    if (code == 0) code = BindWriteDword(&layout_, key.c_str(), "Start", 2);
    if (code == 0) code = BindWriteDword(&layout_, key.c_str(), "ErrorControl", 1);
    if (code == 0) code = BindWriteString(&layout_, key.c_str(), "Group", "Streams Drivers", 1);
    if (code != 0) Log("CreateInstallerDriver: Error " + Hex(code) + " creating " + key);
    return code == 0;
}

bool Installer::IsAlternateProfile(const std::string& profile) {
    const std::string base = std::string(kProfiles) + "\\" + profile +
                             "\\System\\CurrentControlSet\\Enum\\Root\\LEGACY_";
    for (const std::string& name :
         {std::string(kBindingDriver), std::string(kProtocol), std::string(kProtocol) + "MP"}) {
        const std::string key = base + name + "\\0000";
        std::uint32_t type = 0, size = 0;
        std::uint8_t data[4] = {};
        if (reg().query_value(reg().context, key.c_str(), "CSConfigFlags", &type, data, 4, &size) !=
                0 ||
            size != 4 || data[0] != 1 || data[1] != 0 || data[2] != 0 || data[3] != 0) {
            return false;
        }
    }
    return true;
}

std::string Installer::FindAlternateProfile() {
    char name[256];
    for (std::uint32_t i = 0; reg().enum_key(reg().context, kProfiles, i, name, sizeof name) == 0;
         i++) {
        if (IsAlternateProfile(name)) return name;
    }
    return {};
}

bool Installer::InstallAlternateProfile() {
    if (!FindAlternateProfile().empty()) return true;
    int number = 0;
    for (int n = 1; n <= 63 && number == 0; n++) {
        char key[64];
        std::snprintf(key, sizeof key, "%s\\%04d", kProfiles, n);
        const std::uint32_t code = reg().key_exists(reg().context, key);
        if (reg().is_missing(code))
            number = n;
        else if (code != 0)
            return false;
    }
    if (number == 0) return true;
    char profile[16];
    std::snprintf(profile, sizeof profile, "%04d", number);
    const std::string target = std::string(kProfiles) + "\\" + profile;
    const std::string id_entry = std::string(kIdConfigProfiles) + "\\" + profile;
    // A profile that is not complete would not be found as ours by the uninstall: it goes now.
    const auto discard = [&] {
        (void)DeleteTree(target);
        (void)DeleteTree(id_entry);
        return false;
    };
    if (!CopyTree(std::string(kProfiles) + "\\Current", target)) {
        Log("InstallAlternateProfile(): Error copying the current profile");
        return discard();
    }
    const std::string enum_root = target + "\\System\\CurrentControlSet\\Enum\\ROOT\\LEGACY_";
    struct Disabled {
        std::string name;
        const char* what;  // the driver's role in the failure line
    };
    std::vector<Disabled> disabled = {{kBindingDriver, "installer"},
                                      {kProtocol, "protocol driver"},
                                      {std::string(kProtocol) + "MP", "miniport driver"}};
    for (std::uint32_t i = 0; i < layout_.count; i++) {
        const AdapterEntry& entry = layout_.entries[i];
        if (!entry.own_miniport && entry.product_name[0] != '\0') {
            disabled.push_back({entry.product_name, "adapter"});
        }
    }
    for (const Disabled& item : disabled) {
        std::string path = enum_root + item.name;
        std::uint32_t code = 0;
        for (const std::string& key : {path, path + "\\0000"}) {
            if (code == 0) code = reg().create_key(reg().context, key.c_str());
        }
        path += "\\0000";
        if (code == 0) code = BindWriteDword(&layout_, path.c_str(), "CSConfigFlags", 1);
        if (code != 0) {
            Log("InstallAlternateProfile(): Error " + Hex(code) + " creating " + item.what +
                " subkey");
            return discard();
        }
    }
    std::uint32_t code = reg().create_key(reg().context, id_entry.c_str());
    // The two empty strings are a single zero byte each.
    if (code == 0) code = BindWriteString(&layout_, id_entry.c_str(), "DockID", "", 1);
    if (code == 0) code = BindWriteString(&layout_, id_entry.c_str(), "SerialNumber", "", 1);
    if (code == 0) code = BindWriteDword(&layout_, id_entry.c_str(), "DockState", 7);
    if (code == 0) {
        code = BindWriteDword(&layout_, id_entry.c_str(), "PreferenceOrder",
                              static_cast<std::uint32_t>(number - 1));
    }
    if (code == 0) {
        code = BindWriteString(&layout_, id_entry.c_str(), "FriendlyName",
                               "Configuration without Network support", 1);
    }
    if (code == 0) code = BindWriteDword(&layout_, kIdConfigDb, "UserWaitInterval", 5);
    if (code != 0) {
        Log("CreateIDConfigDBEntries(): Error " + Hex(code) + " writing " + id_entry);
        return discard();
    }
    return true;
}

void Installer::RollBack() {
    for (const auto& [number, entry] : created_) {
        (void)DeleteTree(std::string(kNetworkCards) + "\\" + std::to_string(number));
        (void)DeleteTree(std::string(kServices) + "\\" + kProtocol + "MP" + std::to_string(number));
        (void)DeleteTree(std::string(kServices) + "\\" + entry->service_name + "\\Parameters\\" +
                         kProtocol);
    }
    if (!created_.empty()) {
        (void)SetupNewTCPIPBindings(&layout_, 1);
        (void)SetupWanBindings(&layout_, 1);
    }
    created_.clear();
}

int Installer::FailInstall(int code) {
    RollBack();
    (void)UninstallIPAdapters();
    Log("InstallIPAdapters: Failed");
    return code;
}

int Installer::InstallIPAdapters() {
    Log("InstallIPAdapters: Start");
    if (!IsNt4()) {
        Log("InstallIPAdapters: Not a Windows NT system!!!");
        return kInstNotNt4;
    }
    std::uint32_t code = reg().key_exists(reg().context, kVersionKey);
    if (code != 0) {
        Log("Error " + Hex(code) + " opening " + kVersionKey);
        return kInstVersionKey;
    }
    char csd[256];
    code = BindReadString(&layout_, kVersionKey, "CSDVersion", csd, sizeof csd, nullptr);
    if (code != 0) {
        Log("Error " + Hex(code) + " Querying Value CSDVersion");
        return kInstCsdVersion;
    }
    if (platform::EqualsNoCase(csd, "SERVICE PACK 1") ||
        platform::EqualsNoCase(csd, "SERVICE PACK 2")) {
        Log(std::string("Unsupported service pack ") + csd);
        return kInstServicePack;
    }
    if (!CreateAdapterService(&layout_)) return FailInstall(kInstAdapterServiceFailed);
    if (!CreateSoftwareSubkeys(&layout_)) return FailInstall(kInstSoftwareKeysFailed);
    if (!CreateProtocolService(&layout_)) return FailInstall(kInstProtocolServiceFailed);
    int result = kInstDone;
    bool all_succeeded = true;
    std::uint32_t real = 0;
    for (std::uint32_t i = 0; i < layout_.count && all_succeeded; i++) {
        AdapterEntry* entry = &layout_.entries[i];
        if (entry->own_miniport) continue;
        real++;
        std::uint32_t number = 0;
        if (!GetAvailableAdapterNo(&layout_, &number)) {
            all_succeeded = false;
            break;
        }
        created_.emplace_back(number, entry);
        // An adapter left out would lose TCP/IP altogether: any adapter's failure fails the run.
        all_succeeded = CreateAdapterInstance(&layout_, entry, number);
        if (!all_succeeded) break;
        if (lstrnicmp(entry->service_name, "NDISWAN", 7) == 0 &&
            !CopyAdapterParameters(&layout_, entry)) {
            result = kInstTcpipCopyFailed;
        }
        if (!CopyTCPIPParameters(&layout_, entry)) result = kInstTcpipCopyFailed;
    }
    if (real == 0) return FailInstall(kInstNoAdapter);
    if (!all_succeeded) return FailInstall(kInstFailed);
    if (!UpdateIPDriverBindings(&layout_)) return FailInstall(kInstMiniportLinkageFailed);
    if (!SetupNewTCPIPBindings(&layout_, 0)) return FailInstall(kInstTcpipLinkageFailed);
    if (!SetupWanBindings(&layout_, 0) || !CreateInstallerDriver() ||
        (ntfs_ && !InstallAlternateProfile())) {
        return FailInstall(kInstFailed);
    }
    Log("InstallIPAdapters: Successful");
    created_.clear();
    return result;
}

bool Installer::GetAdaptersToUninstall(std::vector<AdapterEntry>& out) {
    const std::string miniport = std::string(kProtocol) + "MP";
    char card[64];
    for (std::uint32_t i = 0;; i++) {
        const std::uint32_t code =
            reg().enum_key(reg().context, kNetworkCards, i, card, sizeof card);
        if (reg().is_end(code) || reg().is_missing(code)) return true;
        if (code != 0) return false;
        const std::string path = std::string(kNetworkCards) + "\\" + card;
        char service[BIND_SERVICE_NAME_SIZE];
        if (BindReadString(&layout_, path.c_str(), "ServiceName", service, sizeof service,
                           nullptr) != 0) {
            return false;
        }
        if (lstrnicmp(service, miniport.c_str(), miniport.size()) != 0) continue;
        if (out.size() >= BIND_INSTALLER_ENTRIES) return false;
        AdapterEntry entry{};
        const std::size_t length = std::strlen(service);
        if (length >= sizeof entry.instance_name) continue;  // not a name this layout gives
        std::memcpy(entry.instance_name, service, length + 1);
        entry.card_number = static_cast<std::uint32_t>(std::strtoul(card, nullptr, 10));
        const std::string parameters = std::string(kServices) + "\\" + service + "\\Parameters";
        if (reg().key_exists(reg().context, parameters.c_str()) != 0) {
            Log("GetAdaptersToUninstall(): " + parameters + " Key is Missing");
        } else {
            (void)BindReadString(&layout_, parameters.c_str(), "TrappedAdapterInstance",
                                 entry.service_name, sizeof entry.service_name, nullptr);
            (void)BindReadString(&layout_, parameters.c_str(), "TrappedAdapterName",
                                 entry.product_name, sizeof entry.product_name, nullptr);
        }
        out.push_back(entry);
    }
}

bool Installer::RemoveLayout(std::vector<AdapterEntry>& virtual_adapters) {
    bool ok = true;
    for (const AdapterEntry& entry : virtual_adapters) {
        const std::string card =
            std::string(kNetworkCards) + "\\" + std::to_string(entry.card_number);
        ok = DeleteTree(card) && ok;
        ok = DeleteTree(std::string(kServices) + "\\" + entry.instance_name) && ok;
    }
    if (!ok) {
        Log("UninstallIPAdapters:: Error deleting a virtual adapter");
        return false;
    }
    // TCP/IP and the WAN service back to the real adapters the virtual ones trapped.
    std::vector<AdapterEntry> real;
    for (const AdapterEntry& entry : virtual_adapters) {
        if (entry.service_name[0] != '\0') real.push_back(entry);
    }
    // Without a virtual adapter there is nothing to point back: TCP/IP keeps its bindings.
    if (real.empty()) return true;
    BindLayout restore = layout_;
    restore.entries = real.data();
    restore.count = static_cast<std::uint32_t>(real.size());
    restore.capacity = restore.count;
    if (!SetupNewTCPIPBindings(&restore, 1)) {
        Log("UninstallIPAdapters:: Error updating tcpip linkage");
        return false;
    }
    if (!SetupWanBindings(&restore, 1)) {
        Log("UninstallIPAdapters:: Error updating the WAN linkage");
        return false;
    }
    for (const AdapterEntry& entry : real) {
        if (!DeleteTree(std::string(kServices) + "\\" + entry.service_name + "\\Parameters\\" +
                        kProtocol)) {
            Log(std::string("UninstallIPAdapters:: Error deleting subkey ") + kProtocol);
            return false;
        }
    }
    return true;
}

bool Installer::UninstallIPAdapters() {
    Log("UninstallIPAdapters: Start");
    if (!IsNt4()) {
        Log("UninstallIPAdapters: Not a Windows NT system!!!");
        Log("UninstallIPAdapters: Failed");
        return false;
    }
    bool ok = true;
    const std::string miniport = std::string(kProtocol) + "MP";
    for (const std::string& name : {std::string(kProtocol), miniport}) {
        const std::uint32_t code =
            registry_.services()->delete_service(registry_.services()->context, name.c_str());
        if (code != 0 && code != platform::kErrorServiceDoesNotExist) {
            Log("UninstallIPAdapters:: Error " + Hex(code) + " deleting service " + name);
            ok = false;
        }
    }
    std::vector<AdapterEntry> virtual_adapters;
    if (GetAdaptersToUninstall(virtual_adapters)) {
        ok = RemoveLayout(virtual_adapters) && ok;
    } else {
        Log("UninstallIPAdapters:: Error listing the virtual adapters");
        ok = false;
    }
    for (const std::string& tree :
         {std::string(kServices) + "\\" + miniport, std::string(kServices) + "\\" + kProtocol,
          "Software\\Zanthor\\" + miniport}) {
        if (!DeleteTree(tree)) {
            Log("UninstallIPAdapters:: Error deleting " + tree);
            ok = false;
        }
    }
    (void)StopInstallerDriver();
    if (!DeleteTree(std::string(kServices) + "\\" + kBindingDriver)) {
        Log(std::string("UninstallIPAdapters:: Error deleting service ") + kBindingDriver);
        ok = false;
    }
    if (ntfs_) {
        const std::string profile = FindAlternateProfile();
        if (!profile.empty()) {
            ok = DeleteTree(std::string(kProfiles) + "\\" + profile) && ok;
            ok = DeleteTree(std::string(kIdConfigProfiles) + "\\" + profile) && ok;
            ok = BindWriteDword(&layout_, kIdConfigDb, "UserWaitInterval", 30) == 0 && ok;
        }
    }
    Log(std::string("UninstallIPAdapters: ") + (ok ? "Successful" : "Failed"));
    return ok;
}

bool IsBareFileName(const std::string& name) {
    return !name.empty() && name.find_first_of("\\/:") == std::string::npos &&
           name.find("..") == std::string::npos;
}

}  // namespace

bool IsAuthorizationCode(const std::string& text) {
    const std::string code = host::ReadAuthorizationCode();
    return !code.empty() && platform::EqualsNoCase(text, code);
}

void WriteInstallLog(const std::string& log_path, const std::string& text) {
    std::FILE* file = std::fopen(log_path.c_str(), "ab");
    if (file == nullptr) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::fprintf(file, "%02d/%02d/%04d  %02d:%02d %s\r\n", local.tm_mon + 1, local.tm_mday,
                 local.tm_year + 1900, local.tm_hour, local.tm_min, text.c_str());
    std::fclose(file);
}

int RunNfxInst(const std::vector<std::string>& all_args, std::ostream& out,
               const InstallerFaults& faults) {
    const std::vector<std::string> args(
        all_args.begin(),
        all_args.begin() + static_cast<std::ptrdiff_t>(std::min(all_args.size(), kMaxArguments)));
    enum class Action { kNone, kInstall, kUninstall, kUsage } action = Action::kUsage;
    std::string driver_file = "nfxim";
    const bool too_long = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
        return arg.size() >= kArgumentSize;
    });
    if (!args.empty() && !too_long) {
        const std::string& first = args[0];
        if (first == "-i" || first == "-I") {
            action = Action::kInstall;
            if (args.size() >= 2) driver_file = args[1];
        } else if (first == "-u" || first == "-U") {
            action = Action::kUninstall;
        } else {
            action = !first.empty() && first[0] == '-' ? Action::kNone : Action::kUsage;
        }
        if (!IsAuthorizationCode(args.back())) return kInstNoAuthorization;
        if (action == Action::kInstall && !IsBareFileName(driver_file)) action = Action::kUsage;
    }
    if (too_long) {
        out << "nfxinst -i driver_filename\n"
            << "nfxinst -u\n";
        return kInstUsage;
    }
    if (!IsNt4()) return kInstNotNt4;

    const std::string windows = platform::SystemRootDirectory();
    Installer installer(faults, windows + "/nfxinst.log",
                        platform::EqualsNoCase(platform::SystemVolumeFileSystem(), "NTFS"));
    if (faults.fail_table_allocation || !installer.AllocateTable()) return kInstNoTable;
    const std::string drivers = windows + "/System32/Drivers";
    int code = kInstDone;
    switch (action) {
        case Action::kInstall:
            if (!FileExists(platform::ResolvePathNoCase(
                    windows, std::string("System32\\Drivers\\") + kBindingDriver + ".SYS"))) {
                code = kInstNoBindingDriver;
            } else if (!FileExists(platform::ResolvePathNoCase(
                           windows, "System32\\Drivers\\" + driver_file + ".SYS"))) {
                code = kInstNoDriverFile;
            } else {
                installer.SetDriver("System32\\Drivers\\" + driver_file + ".sys",
                                    driver_file.back());
                (void)installer.UninstallIPAdapters();
                if (GetBindableAdapters(&installer.layout())) {
                    code = installer.InstallIPAdapters();
                } else {
                    installer.Log("InstallIPAdapters: Failed");
                    code = kInstFailed;
                }
            }
            break;
        case Action::kUninstall:
            code = installer.UninstallIPAdapters() ? kInstDone : kInstUninstallFailed;
            break;
        case Action::kNone:
            break;
        case Action::kUsage:
            out << "nfxinst -i driver_filename\n"
                << "nfxinst -u\n";
            code = kInstUsage;
            break;
    }
    if (faults.writes != nullptr) *faults.writes = installer.writes();
    if (faults.calls != nullptr) *faults.calls = installer.calls();
    return code;
}

}  // namespace nfx::installers
