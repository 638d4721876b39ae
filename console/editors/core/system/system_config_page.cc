#include "console/editors/core/system/system_config_page.h"

#include <algorithm>

#include "common/trace_log.h"
#include "console/editors/core/security/internet_security.h"
#include "console/editors/core/subjects/subject_logic.h"

namespace nfx::editors {

namespace {

bool SameLists(const std::vector<storage::AdapterRecord>& a,
               const std::vector<storage::AdapterRecord>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), storage::SameBytes<storage::AdapterRecord>);
}

void SetRole(std::vector<storage::AdapterRecord>& list, std::size_t index, std::uint32_t role) {
    if (index < list.size()) list[index].role = role;
}

}  // namespace

SystemConfigPage::SystemConfigPage(EditorPrompter& prompter, SystemConfigHost& host)
    : prompter_(prompter), host_(host) {}

bool SystemConfigPage::Refresh() {
    const std::uint32_t count = host_.AdapterListChangeCount();
    if (loaded_ && count <= seen_change_count_) return false;
    seen_change_count_ = count;
    Load();
    return true;
}

void SystemConfigPage::Load() {
    loaded_ = true;
    edited_ = host_.Adapters();
    applied_ = edited_;
    texts_.clear();
    for (const storage::AdapterRecord& record : edited_) {
        texts_[std::uint32_t{record.instance}] = AdapterDisplayText(record);
    }
    settings_ = StoredSettings();
}

void SystemConfigPage::SetInternet(std::size_t index, bool checked) {
    SetRole(edited_, index, checked ? kRoleInternet : kRoleUnassigned);
}

void SystemConfigPage::SetLan(std::size_t index, bool checked) {
    SetRole(edited_, index, checked ? kRoleLan : kRoleUnassigned);
}

SystemSettings SystemConfigPage::StoredSettings() const {
    SystemSettings stored;
    const storage::AdapterGroup* internet = host_.Group(1);
    if (internet == nullptr) return stored;
    stored.routing = internet->server_type;
    stored.alerts = internet->alert_reports;
    stored.alert_options = internet->alert_options;
    stored.internet_reports = internet->activity_reports;
    stored.history_days =
        internet->activity_reports ? internet->report_history : kDefaultHistoryDays;
    const storage::AdapterGroup* lan = host_.Group(2);
    stored.lan_reports = lan != nullptr && lan->activity_reports;
    return stored;
}

bool SystemConfigPage::adapters_changed() const { return !SameLists(edited_, applied_); }

bool SystemConfigPage::Apply() {
    bool saved = true;
    if (settings_changed()) saved = SaveSettings();
    if (saved && adapters_changed()) saved = ApplyConfig();
    return saved;
}

bool SystemConfigPage::SaveSettings() {
    settings_.history_days = std::min(settings_.history_days, kMaximumHistoryDays);
    storage::AdapterGroup* internet_held = host_.Group(1);
    if (internet_held == nullptr) return false;
    storage::AdapterGroup internet = *internet_held;
    internet.server_type = settings_.routing;
    internet.alert_reports = settings_.alerts;
    internet.activity_reports = settings_.internet_reports;
    internet.report_history = settings_.history_days;
    internet.alert_options = settings_.alert_options;
    storage::AdapterGroup* lan_held = host_.Group(2);
    storage::AdapterGroup lan = lan_held != nullptr ? *lan_held : storage::AdapterGroup();
    lan.alert_reports = settings_.alerts;
    lan.activity_reports = settings_.lan_reports;
    lan.report_history = settings_.history_days;
    lan.alert_options = settings_.alert_options;
    if (!internet.Save() || (lan_held != nullptr && !lan.Save())) {
        prompter_.ShowMessage(kNotSavedText, kPlainCaption, BoxIcon::kError);
        return false;
    }
    *internet_held = internet;
    if (lan_held != nullptr) *lan_held = lan;
    settings_ = StoredSettings();  // as a reload shows them (history 10 without activity reports)
    (void)host_.Signal(0, 0, kEveryInstance, engine::kCmdSystemFeaturesConfiguration,
                       kPostWithBoxes);
    return true;
}

bool SystemConfigPage::ApplyConfig() {
    error_report_.clear();
    if (!host_.SaveAdapters(edited_)) {
        prompter_.ShowMessage(kNotSavedText, kPlainCaption, BoxIcon::kError);
        return false;
    }
    ApplyConfigPlan plan = MakeApplyConfigPlan(applied_, edited_);
    applied_ = edited_;
    for (const std::uint32_t id : {1u, 2u}) {
        storage::AdapterGroup* group = host_.Group(id);
        if (group == nullptr) continue;
        group->adapters.clear();
        std::copy_if(edited_.begin(), edited_.end(), std::back_inserter(group->adapters),
                     [id](const storage::AdapterRecord& record) { return record.role == id; });
    }
    const auto text = [this](std::uint32_t instance) {
        const auto it = texts_.find(instance);
        return it != texts_.end() ? it->second : "[" + std::to_string(instance) + "]";
    };
    for (const std::uint32_t instance : plan.remove) {
        if (host_.Signal(0, 0, instance, engine::kCmdUnprovisionAdapter, kPostSilent) != 0) {
            common::TraceLog(common::kTraceError, "ApplyConfig: Failed to remove instance [%u]",
                             instance);
            error_report_ += "Failed to remove ==> " + text(instance) + " \r";
        }
    }
    for (const auto& [instance, group] : plan.add) {
        if (host_.Signal(group, 0, instance, engine::kCmdProvisionAdapter, kPostSilent) != 0) {
            common::TraceLog(common::kTraceError, "ApplyConfig: Failed to add instance [%u]",
                             instance);
            std::erase(plan.update, instance);
            error_report_ += "Failed to Add ==> " + text(instance) + " \r";
        }
    }
    for (const std::uint32_t instance : plan.update) {
        if (host_.Signal(0, 0, instance, engine::kCmdSystemConfiguration, kPostSilent) != 0) {
            common::TraceLog(common::kTraceError, "ApplyConfig: Failed to update instance [%u]",
                             instance);
            error_report_ += "Failed to Change ==> " + text(instance) + " \r";
        }
    }
    if (!error_report_.empty() && host_.IsServiceEnforcing()) {
        prompter_.ShowMessage(error_report_, kErrorsCaption, BoxIcon::kError);
    }
    return true;
}

}  // namespace nfx::editors
