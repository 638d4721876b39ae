#pragma once
// The two helpers PolicyService hands its parts: the hooks of the adapter sessions and the logon
// handling, and the engine's adapter side. Shared by policy_service.cc and
// policy_service_threads.cc; not included from other folders. Both reach into the service's
// members on the threads that call them, as the service's own functions do.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "service/engine/adapter_table.h"
#include "service/host/adapters/adapter_settings.h"
#include "service/host/runtime/policy_service.h"
#include "service/host/stores/adapter_commands.h"

namespace nfx::host {

// What the adapter sessions and the logon handling need of the rest of the service.
class PolicyService::Hooks final : public SessionHooks, public LogonHooks {
public:
    explicit Hooks(PolicyService& service) : service_(service) {}
    bool SessionsStarting() override {
        return service_.sessions_ && service_.sessions_->starting_sessions();
    }
    // Logon and logoff: every adapter takes the profile of the user now logged on.
    void StartSessionProfiles() override {
        if (service_.features_) (void)service_.features_->StartSessionProfile(nullptr);
    }
    void ArchiveAllMeters() override {
        if (service_.features_) service_.features_->ArchiveAdapterMeters(nullptr);
        if (!service_.reports_ || !service_.table_) return;
        for (const AdapterPtr& record : service_.table_->Records()) {
            if (record->provisioned && !record->removing) {
                service_.reports_->reports().ArchiveNFXCRMeters(*record);
            }
        }
    }
    // Session start: the profile's failures are logged by the features and do not fail the start.
    bool LspInstalled9x() override { return service_.lsp_present_; }
    std::uint32_t StartSessionProfile(AdapterRecord& record) override {
        if (!service_.features_) return 0;
        service_.features_->ApplySessionStartProfile(record);
        (void)service_.features_->StartSessionProfile(&record);
        return 0;
    }
    void ArchiveAdapterMeters(AdapterRecord& record) override {
        if (service_.features_) service_.features_->ArchiveAdapterMeters(&record);
        if (service_.reports_) service_.reports_->reports().ArchiveNFXCRMeters(record);
    }
    void MeasureSessionLogs(AdapterRecord& record) override {
        if (service_.reports_) {
            service_.reports_->reports().MeasureLogs(record, LogInfoKind::kSessionStart);
        }
    }
    void MeasureLogs(AdapterRecord& record, LogInfoKind kind) override {
        if (service_.reports_) service_.reports_->reports().MeasureLogs(record, kind);
    }
    // The drivers' alerts and recorded frames, and the service's own alerts, go to the reports.
    void RaiseAdapterAlert(AdapterRecord& record, std::uint8_t code,
                           std::string_view text) override {
        if (!service_.reports_) return;
        service_.reports_->reports().RaiseAdapterAlert(
            record.adapter_number, code, text, GetAdapterDescription(record.adapter_number), "");
    }
    void OnAlert(AdapterRecord&, const NfxDriverAlert& alert) override {
        if (service_.reports_) service_.reports_->reports().NFXAlertHandler(alert);
    }
    void OnMonitorFrame(AdapterRecord& record, std::uint32_t seconds, std::uint32_t microseconds,
                        std::span<const std::uint8_t> frame) override {
        if (service_.reports_) {
            service_.reports_->reports().NFXMonitorHandler(record, seconds, microseconds, frame);
        }
    }
    void DeactivateFeatureControls(AdapterRecord& record) override {
        if (service_.features_) (void)service_.features_->DeactivateNFXFeatureControls(record);
    }
    // Adapters that come and go while the engine runs reach its adapter table and configuration.
    void NotifyBind(std::uint8_t adapter_number) override {
        if (service_.engine_.running()) (void)engine::ICHBindAdapter(adapter_number);
    }
    void NotifyUnbind(std::uint8_t adapter_number) override {
        if (service_.engine_.running()) (void)engine::ICHUnbindAdapter(adapter_number);
    }
    void SetUserChangedEvent() override { (void)service_.user_changed_event_->Set(); }

private:
    PolicyService& service_;
};

// The engine's adapter side over the service's table, with the feature controls of every
// provisioned adapter. The recording stream belongs to the traffic recording, which keeps it.
class PolicyService::EngineAdapters final : public HostAdapterServices {
public:
    EngineAdapters(PolicyService& service, AdapterTable& table, const LogLimits& limits)
        : HostAdapterServices(table, limits, service.sessions_.get()), service_(service) {}
    bool SaveFeatureControls(std::uint8_t instance,
                             const engine::FeatureControls& controls) override {
        if (!service_.features_) return false;
        const AdapterPtr record = service_.table_->GetAdapterById(instance);
        return record && service_.features_->SavePolicyFeatureControls(
                             *record, controls.inbound_connections, controls.activity_mode);
    }
    bool LoadFeatureControls() override {
        for (const AdapterPtr& record : Provisioned()) {
            service_.features_->LoadNFXFeatureControls(*record);
        }
        return true;
    }
    std::uint32_t ActivateFeatureControls() override {
        std::uint32_t first_failure = 0;
        for (const AdapterPtr& record : Provisioned()) {
            const std::uint32_t r = service_.features_->ActivateNFXFeatureControls(*record);
            if (first_failure == 0) first_failure = r;
        }
        return first_failure;
    }
    void ResumeMonitorLog(std::uint8_t instance) override {
        if (const AdapterPtr record = service_.table_->GetAdapterById(instance)) {
            service_.reports_->reports().ResumeMonitorLog(*record);
        }
    }
    void CloseMonitorLog(std::uint8_t instance) override {
        if (const AdapterPtr record = service_.table_->GetAdapterById(instance)) {
            service_.reports_->reports().CloseMonitorLog(*record);
        }
    }
    // A snapshot the driver's sweep left is the archive's, taken before the export, so that the
    // console is shown the live table. What the console was shown is kept: the exported table's
    // connections that are not in the day's activity log yet are written there.
    engine::ResultCode ExportActivityRecords(std::uint8_t instance) override {
        const AdapterPtr record = service_.table_->GetAdapterById(instance);
        const bool archived = record && record->provisioned && !record->removing &&
                              record->session.session_handle != 0 && service_.reports_;
        if (archived) service_.reports_->reports().ArchiveNFXCRMeters(*record);
        const engine::ResultCode result = HostAdapterServices::ExportActivityRecords(instance);
        if (result != engine::kResultSuccess || !archived) return result;
        service_.reports_->reports().ArchiveNFXCRMeters(*record);
        return result;
    }

private:
    std::vector<AdapterPtr> Provisioned() const {
        std::vector<AdapterPtr> records;
        if (!service_.features_) return records;
        for (AdapterPtr& r : service_.table_->Records()) {
            if (r->provisioned && !r->removing) records.push_back(std::move(r));
        }
        return records;
    }
    PolicyService& service_;
};

}  // namespace nfx::host
