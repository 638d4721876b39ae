#pragma once
// The System Configuration page without a window: the adapters' sides as the page edits them,
// the routing, alert and activity-report settings of the two adapter groups, the change flags
// that enable Apply, and Apply itself (the groups' settings, then the adapter road ApplyConfig).
//
// Threads: the window thread only.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "console/editors/core/command_poster.h"
#include "console/editors/core/editor_prompter.h"
#include "console/editors/core/system/system_config.h"
#include "storage/records/adapter_group.h"

namespace nfx::editors {

inline constexpr std::uint32_t kDefaultHistoryDays = 10;
inline constexpr std::string_view kErrorsCaption = "Errors";
inline constexpr std::string_view kAlertOptionsCaption = "Alert Options";
inline constexpr std::string_view kAlertOptionsText =
    "Please do the following to update the alert options \n\n 1. Apply the System Configuration "
    "changes \n 2. Pause and Resume the service from Administration Menu";

// Adapter roles as the page writes them.
inline constexpr std::uint32_t kRoleInternet = 1;
inline constexpr std::uint32_t kRoleLan = 2;
inline constexpr std::uint32_t kRoleUnassigned = 3;

// What the page needs of the console's main frame.
class SystemConfigHost : public CommandPoster {
public:
    // The adapter group (1 Internet, 2 LAN) the console holds; nullptr when none.
    [[nodiscard]] virtual storage::AdapterGroup* Group(std::uint32_t id) = 0;
    // The console's adapter list as last read (stored roles laid over the service's list), and a
    // count that grows whenever it is read again.
    [[nodiscard]] virtual std::vector<storage::AdapterRecord> Adapters() = 0;
    [[nodiscard]] virtual std::uint32_t AdapterListChangeCount() = 0;
    // Replaces the adapter store's records ("adapters.dat") and saves it; false when not saved.
    [[nodiscard]] virtual bool SaveAdapters(const std::vector<storage::AdapterRecord>& records) = 0;
    // The service runs / runs and enforces (not in Allow All).
    [[nodiscard]] virtual bool IsServiceActive() = 0;
    [[nodiscard]] virtual bool IsServiceEnforcing() = 0;
};

// The settings part of the page.
struct SystemSettings {
    std::uint32_t routing = 0;  // 0 none, 1 proxy server, 2 IP router, 3 NAT router
    bool alerts = false;
    std::uint32_t alert_options = 0;
    bool internet_reports = false;
    bool lan_reports = false;
    std::uint32_t history_days = kDefaultHistoryDays;
    bool operator==(const SystemSettings&) const = default;
};

class SystemConfigPage {
public:
    SystemConfigPage(EditorPrompter& prompter, SystemConfigHost& host);

    // Loads the adapters and settings when the host's adapter list changed since the last load
    // (always the first time); true when it loaded.
    bool Refresh();
    // Loads the adapter lists (edited and applied from the host's list) and the settings.
    void Load();

    // Checking an adapter's entry in the Internet (or LAN) list: role 1 (2) when checked, else 3.
    void SetInternet(std::size_t index, bool checked);
    void SetLan(std::size_t index, bool checked);

    // Apply: saves the settings when they changed (both groups; command 4 for group 0 with
    // boxes), then runs ApplyConfig when the adapters changed. A failed save shows
    // kNotSavedText and posts nothing for that part; false then.
    bool Apply();

    // The stored settings of the Internet (and LAN) group as the page shows them.
    [[nodiscard]] SystemSettings StoredSettings() const;
    [[nodiscard]] bool settings_changed() const { return !(settings_ == StoredSettings()); }
    [[nodiscard]] bool adapters_changed() const;
    [[nodiscard]] bool apply_enabled() const { return settings_changed() || adapters_changed(); }

    [[nodiscard]] SystemSettings& settings() { return settings_; }
    [[nodiscard]] const std::vector<storage::AdapterRecord>& edited() const { return edited_; }
    [[nodiscard]] const std::vector<storage::AdapterRecord>& applied() const { return applied_; }
    // The error report of the last ApplyConfig ("Failed to ... ==> %s \r" lines).
    [[nodiscard]] const std::string& error_report() const { return error_report_; }

private:
    bool SaveSettings();
    bool ApplyConfig();

    EditorPrompter& prompter_;
    SystemConfigHost& host_;
    std::vector<storage::AdapterRecord> edited_;
    std::vector<storage::AdapterRecord> applied_;
    std::map<std::uint32_t, std::string> texts_;  // instance id -> the entry's text
    SystemSettings settings_;
    std::uint32_t seen_change_count_ = 0;
    bool loaded_ = false;
    std::string error_report_;
};

}  // namespace nfx::editors
