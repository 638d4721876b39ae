/*
 * Keeps firewall product instances as registry subkeys and answers in WMI status codes. Connect
 * proves write access and sets the flag without which OpenClass refuses, so it has to come before
 * put, delete and list. Those three reach the class key through OpenClass, which creates it for
 * writers and only opens it for readers. The object caches no instances: each call goes back to
 * the registry.
 */
#include "platform/wmi/security_center.h"

#include "platform/base/case_fold.h"

namespace nfx::wmi {
namespace {

constexpr std::string_view kKeyProperty = "instanceGuid";

// The guid becomes a subkey name, so a backslash would reach into a nested key. Only what matters
// to a key name is checked, not the GUID form.
bool ValidGuid(std::string_view guid) {
    return !guid.empty() && guid.size() <= 255 && guid.find('\\') == std::string_view::npos &&
           guid.find('\0') == std::string_view::npos;
}

Hresult FromRegistry(reg::Status status) {
    if (status == 0) return kWbemNoError;
    if (status == platform::kErrorAccessDenied) return kWbemAccessDenied;
    if (status == platform::kErrorFileNotFound) return kWbemNotFound;
    return kWbemFailed;
}

}  // namespace

Hresult Services::Connect(std::string_view name, Services& out) {
    std::string_view path = name;
    if (path.starts_with("\\\\.\\")) path.remove_prefix(4);
    if (!platform::EqualsNoCase(path, "root\\SecurityCenter")) return kWbemInvalidNamespace;
    // Creating the key with write access makes a caller without the rights fail here, not at its
    // first put.
    reg::Key key;
    const reg::Status status = reg::Key::Create(reg::RootKey::kLocalMachine, kSecurityCenterKey,
                                                reg::Access::kReadWrite, key);
    if (status != 0) {
        return status == platform::kErrorAccessDenied ? kWbemAccessDenied : kWbemFailed;
    }
    out.connected_ = true;
    return kWbemNoError;
}

Hresult Services::OpenClass(reg::Access access, reg::Key& out) const {
    if (!connected_) return kWbemFailed;
    reg::Key root;
    reg::Status status =
        reg::Key::Open(reg::RootKey::kLocalMachine, kSecurityCenterKey, access, root);
    if (status != 0) return FromRegistry(status);
    // Reading must not create the class key; when it is missing the result is kWbemNotFound, which
    // ListFirewallProducts turns into an empty list.
    status = (access == reg::Access::kRead) ? root.OpenSubKey(kFirewallProductClass, access, out)
                                            : root.CreateSubKey(kFirewallProductClass, access, out);
    return FromRegistry(status);
}

Hresult Services::PutFirewallProduct(const FirewallProduct& product) const {
    if (!ValidGuid(product.instance_guid)) return kWbemInvalidParameter;
    reg::Key cls;
    if (const Hresult h = OpenClass(reg::Access::kReadWrite, cls); h != kWbemNoError) return h;
    reg::Key instance;
    reg::Status status = cls.CreateSubKey(product.instance_guid, reg::Access::kReadWrite, instance);
    // The guid is stored as a value too, because listing takes it from there and skips a subkey
    // without it.
    if (status == 0) status = instance.SetString(kKeyProperty, product.instance_guid);
    if (status == 0) status = instance.SetString("displayName", product.display_name);
    if (status == 0) status = instance.SetDword("enabled", product.enabled ? 1u : 0u);
    if (status == 0 && product.company_name) {
        status = instance.SetString("companyName", *product.company_name);
    }
    if (status == 0 && product.version_number) {
        status = instance.SetString("versionNumber", *product.version_number);
    }
    return status == 0 ? kWbemNoError : kWbemFailed;
}

Hresult Services::DeleteInstance(std::string_view object_path) const {
    const std::size_t dot = object_path.find('.');
    if (dot == std::string_view::npos) return kWbemInvalidObjectPath;
    const std::string_view cls_name = object_path.substr(0, dot);
    std::string_view rest = object_path.substr(dot + 1);
    const std::string key_prefix = std::string(kKeyProperty) + "=\"";
    // The prefix is 14 characters, so at least 15 are needed: with 14, its opening quote would
    // also pass as the closing one and the length computed below would wrap around.
    if (rest.size() < key_prefix.size() + 1 ||
        !platform::EqualsNoCase(rest.substr(0, key_prefix.size()), key_prefix) ||
        !rest.ends_with('"')) {
        return kWbemInvalidObjectPath;
    }
    const std::string_view guid =
        rest.substr(key_prefix.size(), rest.size() - key_prefix.size() - 1);
    // Tested after the form, so a malformed path gives kWbemInvalidObjectPath whatever class it
    // names.
    if (!platform::EqualsNoCase(cls_name, kFirewallProductClass)) return kWbemInvalidClass;
    if (!ValidGuid(guid) || guid.find('"') != std::string_view::npos) return kWbemInvalidObjectPath;
    reg::Key cls;
    if (const Hresult h = OpenClass(reg::Access::kReadWrite, cls); h != kWbemNoError) return h;
    reg::Key instance;
    // Opened only to tell a missing instance from a delete that fails.
    if (cls.OpenSubKey(guid, reg::Access::kRead, instance) != 0) return kWbemNotFound;
    instance.Close();
    return cls.DeleteSubKey(guid) == 0 ? kWbemNoError : kWbemFailed;
}

Hresult Services::ListFirewallProducts(std::vector<FirewallProduct>& out) const {
    reg::Key cls;
    const Hresult h = OpenClass(reg::Access::kRead, cls);
    std::vector<FirewallProduct> products;
    if (h == kWbemNotFound) {
        out = std::move(products);
        return kWbemNoError;
    }
    if (h != kWbemNoError) return h;
    std::string name;
    // A nonzero status ends the loop, running past the last subkey included; an instance that
    // cannot be read is skipped instead.
    for (std::uint32_t i = 0; cls.EnumSubKey(i, name) == 0; ++i) {
        reg::Key instance;
        if (cls.OpenSubKey(name, reg::Access::kRead, instance) != 0) continue;
        FirewallProduct product;
        std::uint32_t enabled = 0;
        if (instance.GetString(kKeyProperty, product.instance_guid) != 0) continue;
        (void)instance.GetString("displayName", product.display_name);
        (void)instance.GetDword("enabled", enabled);
        product.enabled = enabled != 0;
        std::string text;
        // Both reads share text, but it is copied only after a successful one, so an absent value
        // leaves its optional empty.
        if (instance.GetString("companyName", text) == 0) product.company_name = text;
        if (instance.GetString("versionNumber", text) == 0) product.version_number = text;
        products.push_back(std::move(product));
    }
    // The caller's list is replaced only on success.
    out = std::move(products);
    return kWbemNoError;
}

}  // namespace nfx::wmi
