#include "service/engine/firewall_registration/security_center.h"

#include <chrono>
#include <thread>

#include "common/platform_tests.h"
#include "common/trace_log.h"
#include "platform/base/clock.h"
#include "platform/base/cp1252.h"
#include "platform/base/profile.h"
#include "platform/registry/registry.h"

namespace nfx::engine {
namespace {

using common::TraceLog;

constexpr std::size_t kMaxProductText = 100;

// "Product" or "Version" of the product key, at most 100 characters, as UTF-8.
std::string ProductText(std::string_view value, std::string_view fallback) {
    std::optional<std::string> text =
        reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, value);
    if (!text) return std::string(fallback);
    if (text->size() > kMaxProductText) text->resize(kMaxProductText);
    return platform::Cp1252ToUtf8(*text);
}

}  // namespace

bool SecurityCenterMissing(std::uint32_t major, std::uint32_t minor, std::uint32_t service_pack) {
    if (major < 5) return true;
    if (major > 5) return false;
    if (minor == 1) return service_pack < 2;
    return minor == 0 || minor == 2;
}

bool IsSecurityCenterUnavailable() {
    const platform::PlatformProfile profile = platform::CurrentPlatformProfile();
    if (profile.platform_id != platform::PlatformId::kNt) return true;
    return SecurityCenterMissing(profile.major, profile.minor, profile.service_pack);
}

wmi::Hresult RegisterFirewallProduct(std::string_view guid, std::string_view version,
                                     std::string_view display_name, bool enabled,
                                     std::string_view company_name) {
    wmi::Services services;
    if (const wmi::Hresult h = wmi::Services::Connect(wmi::kSecurityCenterNamespace, services);
        h != wmi::kWbemNoError) {
        return h;
    }
    wmi::FirewallProduct product;
    product.instance_guid = std::string(guid);
    product.display_name = std::string(display_name);
    product.enabled = enabled;
    if (!company_name.empty()) product.company_name = std::string(company_name);
    if (!version.empty()) product.version_number = std::string(version);
    return services.PutFirewallProduct(product);
}

wmi::Hresult UnregisterFirewallProduct(std::string_view guid) {
    wmi::Services services;
    if (const wmi::Hresult h = wmi::Services::Connect(wmi::kSecurityCenterNamespace, services);
        h != wmi::kWbemNoError) {
        return h;
    }
    return services.DeleteInstance(std::string(wmi::kFirewallProductClass) + ".instanceGuid=\"" +
                                   std::string(guid) + "\"");
}

wmi::Hresult FirewallRegistration::Register(std::string_view guid, std::string_view version,
                                            std::string_view display_name, bool enabled,
                                            std::string_view company_name) {
    return RegisterFirewallProduct(guid, version, display_name, enabled, company_name);
}

wmi::Hresult FirewallRegistration::Unregister(std::string_view guid) {
    return UnregisterFirewallProduct(guid);
}

SecurityCenter::SecurityCenter(FirewallRegistration& registration) : registration_(registration) {}

SecurityCenter::~SecurityCenter() {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [this] { return !worker_running_; });
}

void SecurityCenter::SetFirewallState(bool on) {
    if (IsSecurityCenterUnavailable()) {
        if (common::IsWinXP()) TraceLog(common::kTraceInformation, "Not XP Sp2");
        return;
    }
    Request(on ? kFirewallActive : kFirewallDisabled, true);
}

void SecurityCenter::RemoveFirewall() {
    if (IsSecurityCenterUnavailable()) return;
    TraceLog(common::kTraceWarning, "Removing Firewall Initiated");
    Request(kFirewallRemoved, false);
}

std::uint32_t SecurityCenter::last_reported_state() const {
    std::lock_guard lock(lock_);
    return last_reported_;
}

bool SecurityCenter::WaitIdle(std::uint32_t timeout_ms) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return !worker_running_; });
}

void SecurityCenter::Request(std::uint32_t state, bool skip_unchanged) {
    std::unique_lock lock(lock_);
    if (skip_unchanged && state == last_reported_ && applied_ == requested_) return;
    wanted_ = state;
    const std::uint64_t generation = ++requested_;
    if (!worker_running_) {
        worker_running_ = true;
        std::thread(&SecurityCenter::Work, this).detach();
    }
    // A write that takes longer goes on alone and still records its result.
    (void)changed_.wait_for(
        lock, std::chrono::milliseconds(platform::ScaleTimeout(kSecurityCenterWaitMs)),
        [this, generation] { return applied_ >= generation; });
}

wmi::Hresult SecurityCenter::Apply(std::uint32_t state) {
    const std::string display_name = ProductText("Product", kDefaultDisplayName);
    const std::string version = ProductText("Version", kDefaultVersionText);
    if (state == kFirewallRemoved) {
        TraceLog(common::kTraceWarning, "Removing Firewall");
        return registration_.Unregister(kFirewallInstanceGuid);
    }
    const bool enabled = state == kFirewallActive;
    if (enabled) {
        TraceLog(common::kTraceInformation, "Firewall Active");
    } else {
        TraceLog(common::kTraceWarning, "Firewall Disabled");
    }
    return registration_.Register(kFirewallInstanceGuid, version, display_name, enabled,
                                  kFirewallCompanyName);
}

void SecurityCenter::Work() {
    std::unique_lock lock(lock_);
    while (applied_ < requested_) {
        const std::uint64_t generation = requested_;
        const std::uint32_t state = wanted_;
        lock.unlock();
        const wmi::Hresult status = Apply(state);
        if (status < 0) {
            TraceLog(common::kTraceWarning, "Error [0x%08x] setting WMI Status",
                     static_cast<unsigned>(status));
        }
        lock.lock();
        if (status >= 0) last_reported_ = state;
        applied_ = generation;
        changed_.notify_all();
    }
    worker_running_ = false;
    changed_.notify_all();
}

}  // namespace nfx::engine
