/*
 * Connects the adapter report code to the engine, the application control module and the host.
 * ServiceReports hands itself to the AdapterReports it owns, which can then call back for names,
 * rule categories, tray alerts and activity fix-ups. In the other direction, InstallEngineHooks
 * registers callbacks that bring engine alerts into AdapterReports and turn application alerts
 * into engine alerts. Tray alerts, address names and DNS cache records pass through only while the
 * host reports the engine as running. HostLoaderServices gives the loader adapter networks from
 * the adapter table and forwards its monitor log requests.
 */
#include "service/host/runtime/service_reports.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/profile.h"
#include "service/appcontrol/app_hooks.h"
#include "service/appcontrol/application_data.h"
#include "service/engine/alert_helpers.h"
#include "service/engine/dns_cache/dns_manager.h"
#include "service/engine/named_objects.h"
#include "service/engine/object_registry.h"
#include "service/host/adapters/own_addresses.h"

namespace nfx::host {
namespace {

// Asks the object registry on each call, so a caller sees the group known at that moment rather
// than a stored copy. It is a plain function so that it can be passed as the group callback
// wherever one is needed.
std::uint32_t KnownGroup(std::uint8_t instance) {
    return engine::Factory::Instance().GetObjectRegistry().KnownInstanceGroup(instance);
}

}  // namespace

ActivityLookups EngineActivityLookups() {
    ActivityLookups lookups;
    lookups.adapter_group = KnownGroup;
    lookups.address_name = [](std::uint32_t address) {
        return engine::ResolveAddressName(address);
    };
    lookups.find_application = [](std::uint8_t protocol, std::uint16_t port, std::uint64_t start,
                                  std::uint64_t end) {
        return appcontrol::ApplicationData::Instance()->FindAppByPortAndTime(protocol, port, start,
                                                                             end);
    };
    return lookups;
}

// The ring's callback and AdapterReports both keep a way back to this object, so it must stay at
// one address and outlive their use. The table, limits and keys come in by reference and are not
// owned here.
ServiceReports::ServiceReports(AdapterTable& table, LogLimits& limits, const CrcKeys& keys,
                               ServiceReportHooks hooks)
    : table_(table),
      hooks_(std::move(hooks)),
      lookups_(EngineActivityLookups()),
      ring_(
          [this]() -> std::optional<uid_t> {
              // Without a hook the ring is told that there is no console user.
              return hooks_.console_user ? hooks_.console_user() : std::nullopt;
          },
          table.log()),
      reports_(std::make_unique<AdapterReports>(table, limits, keys, *this)) {}

ServiceReports::~ServiceReports() = default;

// A missing hook counts as an engine that is not running, which closes the paths that test this.
bool ServiceReports::EngineRunning() const {
    return hooks_.engine_running && hooks_.engine_running();
}

// Two of the callbacks capture this object, and the defaulted destructor does not remove them.
// UninstallEngineHooks must therefore be called before the object is destroyed.
void ServiceReports::InstallEngineHooks() {
    engine::SetEngineAlertSink(
        [this](std::uint8_t instance, std::uint8_t code, std::uint32_t address, std::uint16_t port,
               std::string_view text1, std::string_view text2, std::string_view text3) {
            reports_->RaiseEngineAlert(instance, code, address, port, text1, text2, text3);
        });
    appcontrol::AppControlHooks hooks;
    hooks.raise_alert = [](const appcontrol::ApplicationAlert& alert) {
        if (alert.type == appcontrol::kAlertBlockedProgram) {
            engine::RaiseBlockedConnectionAlert(htonl(alert.local_address),
                                                htonl(alert.remote_address), alert.local_port,
                                                alert.remote_port, alert.path, alert.name);
        } else {
            engine::RaiseApplicationAlert(alert.type, htonl(alert.remote_address), alert.local_port,
                                          alert.remote_port, alert.path, alert.name);
        }
    };
    hooks.lookup_dns_name = [](std::uint32_t address) {
        // This hook returns a plain string, so an address without a name becomes empty text.
        return engine::ResolveAddressName(address).value_or(std::string());
    };
    hooks.is_own_adapter_address = [this](std::uint32_t address) {
        return IsOwnAdapterAddress(table_, address, KnownGroup);
    };
    hooks.lsp_ready = hooks_.lsp_ready;  // empty: the default, which does nothing
    appcontrol::SetHooks(std::move(hooks));
}

// Replaces both registrations with empty ones, so later engine and application events no longer
// reach this object.
void ServiceReports::UninstallEngineHooks() {
    appcontrol::SetHooks({});
    engine::SetEngineAlertSink({});
}

std::string ServiceReports::CurrentUserName() {
    return hooks_.user_name ? hooks_.user_name() : std::string();
}

// An alert raised while the engine is not running is dropped, not queued for later.
void ServiceReports::PostTrayAlert(const NfxDriverAlert& alert, AlertSlot& slot) {
    if (!EngineRunning()) return;
    (void)host::PostTrayAlert(alert, slot, *this, ring_, platform::TickCount());
}

std::optional<std::string> ServiceReports::ResolveAddressName(std::uint32_t address) {
    if (!EngineRunning()) return std::nullopt;
    return engine::ResolveAddressName(address);
}

void ServiceReports::SaveDnsCacheRecords(const NfxDnsARecord& record, std::uint8_t code) {
    if (EngineRunning()) (void)engine::SaveDnsCacheRecords(record, code);
}

void ServiceReports::NormalizeActivityDirection(NfxActivityRecord& record) {
    (void)host::NormalizeActivityDirection(table_, record, KnownGroup);
}

void ServiceReports::ResolveActivityApplication(NfxActivityRecord& record, std::uint8_t adapter) {
    host::ResolveActivityApplication(table_, lookups_, record, adapter);
}

void ServiceReports::SetMonitorSuspend() {
    if (hooks_.monitor_suspend) hooks_.monitor_suspend();
}

void ServiceReports::StartUnbindThread(const AdapterPtr& record) {
    if (hooks_.start_unbind) hooks_.start_unbind(record);
}

// Only the low byte of the filter priority takes part: a priority of 0x0120 matches the byte 0x20,
// and so would 0x0520.
bool ServiceReports::IsKind(std::uint8_t priority_byte, std::uint32_t kind) {
    return (engine::GetFilterPriority(kind) & 0xFFu) == priority_byte;
}

std::uint32_t ServiceReports::AdapterGroup(std::uint8_t instance) { return KnownGroup(instance); }

std::string ServiceReports::FindAppByPort(std::uint32_t protocol, std::uint16_t port) {
    return appcontrol::ApplicationData::Instance()->FindAppByPort(protocol, port);
}

std::optional<std::string> ServiceReports::RuleCategory(std::uint8_t instance,
                                                        std::uint32_t filter_id) {
    auto found = engine::GetRuleCategoryText(instance, filter_id);
    if (!found) return std::nullopt;
    return std::move(found->user_name);
}

std::optional<std::string> ServiceReports::AdapterName(std::uint8_t instance) {
    engine::Factory& factory = engine::Factory::Instance();
    if (!factory.HasSharedBlock()) return std::nullopt;
    const engine::SharedBlockView block = factory.GetSharedBlock();
    if (!block.valid()) return std::nullopt;
    const std::uint32_t count = block.U32(engine::block::kAdapterCount);
    // The count is read from the shared block, so the capacity bounds it too: a count of 40 with
    // room for 32 stops after entry 31.
    for (std::uint32_t i = 0; i < count && i < block.AdapterCapacity(); ++i) {
        const storage::SharedAdapterEntry entry = block.AdapterEntry(i);
        // The length is capped at 128 because a name that fills its field may have no terminating
        // zero.
        if (entry.instance == instance) return std::string(entry.name, strnlen(entry.name, 128));
    }
    return std::nullopt;
}

bool ServiceReports::NtFamily() { return !platform::IsWin9xFamily(); }

// The port's owner may be registered a moment after the driver blocked its connection.
void ServiceReports::ShortPause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

std::vector<storage::NetworkGroupItem> HostLoaderServices::CollectAdapterNetworks(
    std::uint32_t instance) {
    std::vector<storage::NetworkGroupItem> items;
    // Checked before the narrowing below, which would otherwise turn 0x101 into 1 and return
    // another adapter's networks.
    if (instance > 0xFF) return items;
    std::vector<std::array<std::uint32_t, 3>> networks;
    host::CollectAdapterNetworks(table_, static_cast<std::uint8_t>(instance), networks);
    for (const auto& n : networks) items.push_back({n[0], n[1], n[2]});
    return items;
}

void HostLoaderServices::ClearRecordingStreams() { (void)reports_.ClearRecordingStreams(); }

void HostLoaderServices::SetMaxMonitorLogSize(std::uint32_t kilobytes) {
    reports_.SetMaxMonitorLogSize(kilobytes);
}

}  // namespace nfx::host
