#pragma once
// The report writers as the running service uses them: the engine's side of alerts and activity
// records (the DNS cache, the loaded policies, application control's port owners, the shared
// block's adapter names, the notifier's alert ring), the loaders' part of the host (the adapters'
// networks, the recording store and its limit), and application control's alerts and lookups.
//
// What depends on the engine is asked only while the engine runs (EngineRunning); before and
// after, alerts are still logged, but not posted to the notifier, and DNS answers of the drivers
// are not cached.
//
// Threads: the ReportServices members run on the drivers' callback threads and the threads that
// end sessions, the loader services on the configuration task, the application-control hooks on
// its tasks. Nothing here holds a lock while it calls out, except the alert ring's own lock.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/appcontrol/loader_registrations.h"
#include "service/host/reports/adapter_reports.h"
#include "service/host/reports/alert_ring.h"
#include "service/host/reports/tray_alerts.h"
#include "service/host/stores/activity_export.h"

namespace nfx::host {

// What the reports need of the service object; every member may be empty (does nothing).
struct ServiceReportHooks {
    std::function<std::string()> user_name;
    // The uid of the user at the console (the alert share's owner may be that user).
    std::function<std::optional<uid_t>()> console_user;
    std::function<bool()> engine_running;
    // A recording stopped because it is full.
    std::function<void()> monitor_suspend;
    std::function<void(const AdapterPtr&)> start_unbind;
    // Application control's event source is ready: the drivers' application filters may resume.
    std::function<void()> lsp_ready;
};

// The engine's lookups of the activity records: each instance's adapter group and the program
// that owned a connection.
[[nodiscard]] ActivityLookups EngineActivityLookups();

class ServiceReports final : public ReportServices, private TrayAlertContext {
public:
    ServiceReports(AdapterTable& table, LogLimits& limits, const CrcKeys& keys,
                   ServiceReportHooks hooks);
    ~ServiceReports() override;
    ServiceReports(const ServiceReports&) = delete;
    ServiceReports& operator=(const ServiceReports&) = delete;

    [[nodiscard]] AdapterReports& reports() { return *reports_; }

    // Installs application control's hooks (its alerts raised as engine alerts of this service,
    // the DNS cache's names, the adapters' own addresses, its ready signal) and the engine's alert
    // sink; Uninstall puts the defaults back. The engine's thread, before its tasks start and after
    // they ended.
    void InstallEngineHooks();
    void UninstallEngineHooks();

    // ReportServices
    [[nodiscard]] std::string CurrentUserName() override;
    void PostTrayAlert(const NfxDriverAlert& alert, AlertSlot& slot) override;
    [[nodiscard]] std::optional<std::string> ResolveAddressName(std::uint32_t address) override;
    void SaveDnsCacheRecords(const NfxDnsARecord& record, std::uint8_t code) override;
    void NormalizeActivityDirection(NfxActivityRecord& record) override;
    void ResolveActivityApplication(NfxActivityRecord& record, std::uint8_t adapter) override;
    void SetMonitorSuspend() override;
    void StartUnbindThread(const AdapterPtr& record) override;

private:
    // TrayAlertContext
    [[nodiscard]] bool IsKind(std::uint8_t priority_byte, std::uint32_t kind) override;
    [[nodiscard]] std::uint32_t AdapterGroup(std::uint8_t instance) override;
    [[nodiscard]] std::string FindAppByPort(std::uint32_t protocol, std::uint16_t port) override;
    [[nodiscard]] std::optional<std::string> RuleCategory(std::uint8_t instance,
                                                          std::uint32_t filter_id) override;
    [[nodiscard]] std::optional<std::string> AdapterName(std::uint8_t instance) override;
    [[nodiscard]] bool NtFamily() override;
    void ShortPause() override;
    [[nodiscard]] bool EngineRunning() const;

    AdapterTable& table_;
    ServiceReportHooks hooks_;
    ActivityLookups lookups_;
    AlertRingWriter ring_;
    std::unique_ptr<AdapterReports> reports_;
};

// The loaders' neighbours in the service: application control's registrations, and the host's
// adapter networks and recording store.
class HostLoaderServices final : public appcontrol::AppControlLoaderServices {
public:
    HostLoaderServices(AdapterTable& table, AdapterReports& reports)
        : table_(table), reports_(reports) {}
    [[nodiscard]] std::vector<storage::NetworkGroupItem> CollectAdapterNetworks(
        std::uint32_t instance) override;
    void ClearRecordingStreams() override;
    void SetMaxMonitorLogSize(std::uint32_t kilobytes) override;

private:
    AdapterTable& table_;
    AdapterReports& reports_;
};

}  // namespace nfx::host
