#pragma once
// ApplicationData: the process-wide runtime state of application control. The trust settings in
// force, the trusted set (from the trust store), the policy's allowed and blocked application
// lists and application-filter groups, the live and recently ended applications with their
// connections, the prompts waiting for an answer, the answers remembered for the rest of a
// process's run, and the held events of processes that ended with prompts still open.
//
// Locks: lock A guards the trusted set and the kept records; the main lock the policy lists,
// filter groups and application tables; lock B pending requests and answers; lock C orphaned
// events. No operation holds two at once except ProcessEnded (main, then B, then C): the order
// is main -> B -> C. The process lock of process_table.h may be held while taking these, never
// the reverse. Every member may be called from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/appcontrol/app_messages.h"
#include "protocol/reports/alert_share.h"
#include "storage/records/app_trust.h"
#include "storage/records/fixed_records.h"

namespace nfx::appcontrol {

using Digest = std::array<std::uint8_t, 16>;

// TrustState values, and CombineVerdicts: 2 when either is 2, else 4 when either is 4, else 1.
inline constexpr std::uint8_t kTrustAllowed = 1;
inline constexpr std::uint8_t kTrustDenied = 2;
inline constexpr std::uint8_t kTrustAsk = 4;
inline constexpr std::uint8_t kNotEvaluated = 8;
[[nodiscard]] std::uint8_t CombineVerdicts(std::uint8_t a, std::uint8_t b);

// Local time in units of 100 ns; an open connection's last-seen time.
inline constexpr std::uint64_t kOpenConnection = 0x7FFFFFFF7FFFFFFFull;
[[nodiscard]] std::uint64_t NowFileTime();

// The application key of a name and a digest: key mode 0, the digest as 32 lower-case
// hexadecimal digits; otherwise the name.
[[nodiscard]] std::string MakeAppKey(std::string_view name, const Digest& digest);
// The installed AppControlState's mode (app_control_state.h); see ApplicationData::SetAppKeyMode.
void SetAppKeyModeValue(std::uint32_t mode);
[[nodiscard]] std::uint32_t AppKeyMode();

struct AppInfo {
    std::string name;  // lower-case base name
    std::string path;
    Digest digest{};
    std::uint32_t pid = 0;
};

struct AppConnection {
    std::uint32_t id = 0;
    std::uint16_t protocol = 0;
    std::uint16_t local_port = 0;
    std::uint32_t local_address = 0;
    std::uint16_t remote_port = 0;
    std::uint32_t remote_address = 0;
    std::uint32_t flags = 0;
    std::uint64_t first_seen = 0;
    std::uint64_t last_seen = kOpenConnection;
};

struct ConnectionOrder {
    bool operator()(const AppConnection& a, const AppConnection& b) const {
        return a.local_port != b.local_port ? a.local_port < b.local_port : a.id < b.id;
    }
};

struct AppEntry {
    AppInfo info;
    std::set<AppConnection, ConnectionOrder> connections;
};

struct PendingRequest {
    AppInfo info;
    AppConnection connection;
    DriverMessage event;
    TrustRequest request;
    bool answered = false;
};

// Trust settings in force (the policy's TrustSettings record).
struct AppTrustSettings {
    std::uint32_t trusted_only = 1;
    std::uint32_t warn_untrusted = 1;
    std::uint32_t prompt_timeout = 60;  // seconds
    std::uint32_t timeout_action = 0x2A;
    std::uint32_t warn_non_standard = 0;
    std::uint32_t component_trust = 0;
    std::uint32_t component_learning = 0;
};

class ApplicationData {
public:
    // The installed AppControlState's instance (app_control_state.h), created on first use;
    // Destroy deletes it (engine exit).
    [[nodiscard]] static std::shared_ptr<ApplicationData> Instance();
    static void Destroy();

    // Called with a pid the first time it gets an active entry (the process-exit watcher).
    using WatchHook = std::function<void(std::uint32_t pid)>;
    void SetWatchHook(WatchHook hook);
    // Called after the live connections changed, with the main lock held (the console export).
    using PublishHook = std::function<void(const ApplicationData&)>;
    void SetPublishHook(PublishHook hook);

    // Trust.
    [[nodiscard]] std::uint8_t GetTrustState(const std::string& key) const;
    [[nodiscard]] bool IsTrustedKnown(const std::string& key) const;
    void AddTrustedApp(const storage::TrustRecord& record);
    void LoadTrustedApps(const storage::TrustList& list);
    void SetTrustedAppRecords(std::vector<storage::TrustRecord> records);
    [[nodiscard]] std::vector<storage::TrustRecord> GetTrustedAppRecords() const;
    void SetEnforcement(bool on) { enforcement_.store(on); }
    void SetTrustSettings(const AppTrustSettings& settings);
    [[nodiscard]] AppTrustSettings trust_settings() const;
    // Stores the key mode unless application names are registered; false when refused.
    bool SetAppKeyMode(std::uint32_t mode);

    // Policy lists (0 allowed, 1 blocked) and application filters.
    void SetPolicyAppGroup(int list, const std::string& group, const std::vector<AppInfo>& items);
    void ClearPolicyAppGroups(int list, const std::optional<std::string>& group);
    // 1 blocked list, 0 allowed list, 2 neither (or no name or digest).
    [[nodiscard]] int CheckPolicyApp(const std::string& name, const Digest& digest) const;
    void AddAppGroupNames(const std::string& group, const std::vector<AppInfo>& items,
                          std::uint32_t owner);
    // Files the ids of the filter rules bound to a group under (owner, group, kind), replacing
    // the ids filed there before.
    void AddAppFilterName(const std::string& group, std::uint32_t kind,
                          const std::vector<std::uint32_t>& ids, std::uint32_t owner);
    // Drops the kind from every group of the owner; a group left without kinds loses its ids and
    // its keys. The names-registered flag is cleared once no owner has a group and both policy
    // lists are empty.
    void RemoveAppFilterKind(std::uint32_t kind, std::uint32_t owner);
    // The ids filed for (owner, group), every kind, in kind then filing order.
    [[nodiscard]] std::vector<std::uint32_t> AppFilterIds(std::uint32_t owner,
                                                          const std::string& group) const;
    [[nodiscard]] bool HasAppFilterGroup(std::uint32_t owner, const std::string& group) const;
    void ClearAppFilters();
    [[nodiscard]] bool IsFilteredApp(const std::string& name, const Digest& digest) const;
    [[nodiscard]] bool AppFiltersChanged() const;
    // Takes the owner's changed keys and fills out, for every filter id filed under a group of
    // the owner that holds one of them, with the sorted local TCP and UDP ports of the running
    // applications of that group bound to any address (0) or to one of addresses (host order).
    // A filter whose applications hold no port gets an empty list, so the driver forgets the
    // ports it had.
    void ApplyAppFilters(std::map<std::uint32_t, std::vector<std::uint16_t>>& out,
                         std::uint32_t owner, const std::vector<std::uint32_t>& addresses);
    void SetOwners(std::vector<std::uint32_t> owners);

    // Applications and connections. Results as the event loop uses them: AddConnection true for a
    // new connection; CloseConnection false only when the pid is active and lacks it. The publish
    // hook runs for a new connection, and for a replaced one whose row reads differently (state
    // flags, protocol or ends).
    bool AddConnection(const AppInfo& info, const AppConnection& connection);
    bool CloseConnection(const AppInfo& info, const AppConnection& connection);
    bool ProcessEnded(std::uint32_t pid);
    [[nodiscard]] std::string FindAppByPort(std::uint32_t protocol, std::uint16_t port) const;
    // The application whose connection of that protocol and local port lived in the window
    // [start, end] (units of 100 ns): active applications first, then ended ones. A TCP
    // connection matches when it began in the window, spans its start, or began within 30 ms of
    // it; another protocol when it began before the window (or up to 10 s after its start) and
    // lasted to its end (or up to 10 s before it), or when it both began and ended by the
    // window's end and ended inside it. Empty when none matches.
    [[nodiscard]] std::string FindAppByPortAndTime(std::uint32_t protocol, std::uint16_t port,
                                                   std::uint64_t start, std::uint64_t end) const;
    [[nodiscard]] std::optional<AppEntry> ActiveApp(std::uint32_t pid) const;
    [[nodiscard]] std::optional<AppEntry> EndedApp(std::uint32_t pid) const;
    // Writes at most rows.size() rows (active applications in pid order, their connections in
    // (local port, id) order); returns how many. Takes the main lock unless locked is true.
    std::uint32_t ExportConnections(std::span<ConnectionRow> rows, bool locked = false) const;

    // Requests and answers.
    void AddPendingRequest(const PendingRequest& pending);
    [[nodiscard]] std::optional<PendingRequest> TakePendingRequest(
        std::uint32_t pid, std::uint32_t connection_id) const;
    // Removes one request (a prompt that could not be queued).
    void RemovePendingRequest(std::uint32_t pid, std::uint32_t connection_id);
    void MarkRequestAnswered(std::uint32_t pid, std::uint32_t connection_id, bool answered);
    void DropPendingRequests(std::uint32_t pid);
    // The driver that held the requests' events is gone (its host ended): every pending request
    // and every orphaned event is forgotten without a verdict, so that no answer reaches the
    // driver that takes its place. An answer that comes later finds no request and is dropped.
    void ForgetHeldRequests();
    // Forgets the answers given for pid (this run, this address or host): its process runs
    // another program now, which they were not given for.
    void ForgetAnswers(std::uint32_t pid);
    void SetPidAnswer(std::uint32_t pid, std::uint32_t decision);
    void SetAddressAnswer(std::uint32_t pid, std::uint32_t address, std::uint32_t decision);
    void SetHostAnswer(std::uint32_t pid, const std::string& host, std::uint32_t decision);
    [[nodiscard]] std::optional<std::uint32_t> GetPidAnswer(std::uint32_t pid) const;
    [[nodiscard]] std::optional<std::uint32_t> GetAddressAnswer(std::uint32_t pid,
                                                                std::uint32_t address) const;
    [[nodiscard]] std::optional<std::uint32_t> GetHostAnswer(std::uint32_t pid,
                                                             const std::string& host) const;
    [[nodiscard]] std::optional<std::vector<DriverMessage>> TakeOrphanedEvents(std::uint32_t pid);

private:
    using KeyGroups = std::map<std::string, std::vector<std::string>>;
    [[nodiscard]] std::string ItemKey(const AppInfo& item) const;
    void MarkChanged(const AppInfo& info);  // main lock held
    void Publish() const;                   // main lock held

    mutable std::mutex lock_a_;  // guards trusted_, kept_
    std::map<std::string, storage::TrustRecord> trusted_;
    std::vector<storage::TrustRecord> kept_;
    std::atomic<bool> enforcement_{true};

    mutable std::mutex main_lock_;  // guards everything down to settings_
    KeyGroups policy_lists_[2];
    std::map<std::uint32_t, KeyGroups> filter_groups_;
    // owner -> group -> filter kind -> filter rule ids
    using KindIds = std::map<std::uint32_t, std::vector<std::uint32_t>>;
    std::map<std::uint32_t, std::map<std::string, KindIds>> filter_ids_;
    std::map<std::uint32_t, AppEntry> active_;
    std::map<std::uint32_t, AppEntry> ended_;
    std::vector<std::uint32_t> owners_;
    std::map<std::uint32_t, std::set<std::string>> changed_keys_;
    AppTrustSettings settings_;
    WatchHook watch_hook_;
    PublishHook publish_hook_;
    // True once a name or group is registered, until every filter and group is cleared: the key
    // mode may change only while it is false (SetAppKeyMode). Atomic, read without main_lock_.
    std::atomic<bool> names_registered_{false};

    mutable std::mutex lock_b_;  // guards pending_ and the answers
    std::map<std::pair<std::uint32_t, std::uint32_t>, PendingRequest> pending_;
    std::map<std::uint32_t, std::uint32_t> pid_answers_;
    std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>> address_answers_;
    std::map<std::uint32_t, std::map<std::string, std::uint32_t>> host_answers_;

    mutable std::mutex lock_c_;  // guards orphaned_
    std::map<std::uint32_t, std::vector<DriverMessage>> orphaned_;
};

}  // namespace nfx::appcontrol
