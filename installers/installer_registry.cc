#include "installers/installer_registry.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/scm/registry_tree.h"
#include "platform/scm/service_manager.h"

namespace nfx::installers {
namespace {

using reg::Access;
using reg::Key;
using reg::RootKey;

constexpr std::uint32_t kErrorMoreData = 234;

InstallerRegistry* Self(void* context) { return static_cast<InstallerRegistry*>(context); }

std::uint32_t KeyExists(void* context, const char* path) {
    if (Self(context)->ShouldFail()) return kInjectedFailure;
    Key key;
    return Self(context)->OpenMachineKey(path, false, key);
}

std::uint32_t CreateKey(void* context, const char* path) {
    if (Self(context)->ShouldFail()) return kInjectedFailure;
    Key key;
    return Self(context)->OpenMachineKey(path, true, key);
}

std::uint32_t DeleteKey(void* context, const char* path) {
    if (Self(context)->ShouldFail()) return kInjectedFailure;
    const std::string_view text(path);
    const std::size_t cut = text.rfind('\\');
    Key parent;
    std::uint32_t status = Self(context)->OpenMachineKey(
        cut == std::string_view::npos ? "" : text.substr(0, cut), false, parent);
    if (status == 0) {
        status = parent.DeleteSubKey(cut == std::string_view::npos ? text : text.substr(cut + 1));
    }
    if (status == 0) Self(context)->CountWrite();
    return status;
}

std::uint32_t QueryValue(void* context, const char* path, const char* name, std::uint32_t* type,
                         std::uint8_t* data, std::uint32_t capacity, std::uint32_t* size) {
    if (Self(context)->ShouldFail()) return kInjectedFailure;
    Key key;
    std::uint32_t status = Self(context)->OpenMachineKey(path, false, key);
    std::vector<std::uint8_t> value;
    if (status == 0) status = key.QueryValue(name, *type, value);
    if (status != 0) return status;
    if (value.size() > capacity) return kErrorMoreData;
    if (!value.empty()) std::memcpy(data, value.data(), value.size());
    *size = static_cast<std::uint32_t>(value.size());
    return 0;
}

std::uint32_t SetValue(void* context, const char* path, const char* name, std::uint32_t type,
                       const std::uint8_t* data, std::uint32_t size) {
    if (Self(context)->ShouldFail()) return kInjectedFailure;
    Key key;
    std::uint32_t status = Self(context)->OpenMachineKey(path, false, key);
    if (status == 0) status = key.SetValue(name, type, std::span<const std::uint8_t>(data, size));
    if (status == 0) Self(context)->CountWrite();
    return status;
}

std::uint32_t EnumKey(void* context, const char* path, std::uint32_t index, char* name,
                      std::uint32_t capacity) {
    if (Self(context)->ShouldFail()) return kInjectedFailure;
    Key key;
    std::uint32_t status = Self(context)->OpenMachineKey(path, false, key);
    std::string found;
    if (status == 0) status = key.EnumSubKey(index, found);
    if (status != 0) return status;
    if (found.size() >= capacity) return kErrorMoreData;
    std::memcpy(name, found.c_str(), found.size() + 1);
    return 0;
}

std::uint32_t CopyValues(void* context, const char* from, const char* to) {
    if (Self(context)->ShouldFail()) return kInjectedFailure;
    Key source, target;
    std::uint32_t status = Self(context)->OpenMachineKey(from, false, source);
    if (status == 0) status = Self(context)->OpenMachineKey(to, false, target);
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    for (std::uint32_t i = 0; status == 0; i++) {
        const std::uint32_t found = source.EnumValue(i, name, type, data);
        if (found == 259) break;
        status = found != 0 ? found : target.SetValue(name, type, data);
        if (status == 0) Self(context)->CountWrite();
    }
    return status;
}

int IsMissing(std::uint32_t code) { return code == 2; }
int IsEnd(std::uint32_t code) { return code == 259; }

std::uint32_t CreateService(void* context, const char* name, const char* display_name,
                            std::uint32_t start_type, const char* image_path) {
    if (Self(context)->ShouldFail()) return kInjectedFailure;
    scm::ServiceManager manager;
    std::uint32_t status = scm::ServiceManager::Open(scm::kScManagerAllAccess, manager);
    if (status != 0) return status;
    scm::ServiceConfig config;
    config.service_type = scm::kServiceKernelDriver;
    config.start_type = start_type;
    config.error_control = scm::kServiceErrorNormal;
    config.binary_path = image_path;
    config.load_order_group = "Ndis";
    config.display_name = display_name;
    scm::Service service;
    status = manager.CreateService(name, config, scm::kServiceAllAccess, service);
    if (status == 0) Self(context)->CountWrite();
    return status;
}

std::uint32_t DeleteService(void* context, const char* name) {
    if (Self(context)->ShouldFail()) return kInjectedFailure;
    scm::ServiceManager manager;
    std::uint32_t status = scm::ServiceManager::Open(scm::kScManagerAllAccess, manager);
    scm::Service service;
    if (status == 0) status = manager.OpenService(name, scm::kServiceDelete, service);
    if (status == 0) status = service.Delete();
    if (status == 0) Self(context)->CountWrite();
    return status;
}

}  // namespace

InstallerRegistry::InstallerRegistry() {
    registry_ = BindRegistry{this,     KeyExists, CreateKey,  DeleteKey, QueryValue,
                             SetValue, EnumKey,   CopyValues, IsMissing, IsEnd};
    services_ = BindServices{this, CreateService, DeleteService};
}

std::uint32_t InstallerRegistry::OpenMachineKey(std::string_view path, bool create, Key& out) {
    if (!machine_.is_open()) {
        const std::uint32_t status =
            Key::Open(RootKey::kLocalMachine, "", Access::kReadWrite, machine_);
        if (status != 0) {
            return create ? Key::Create(RootKey::kLocalMachine, path, Access::kReadWrite, out)
                          : Key::Open(RootKey::kLocalMachine, path, Access::kReadWrite, out);
        }
    }
    bool created = false;
    const std::uint32_t status =
        create ? machine_.CreateSubKey(path, Access::kReadWrite, out, &created)
               : machine_.OpenSubKey(path, Access::kReadWrite, out);
    if (status == 0 && created) CountWrite();
    return status;
}

bool InstallerRegistry::ShouldFail() {
    calls_++;
    if (fail_after_ < 0) return false;
    return fail_after_-- == 0;
}

}  // namespace nfx::installers
