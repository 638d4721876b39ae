/*
 * Holds what application control remembers between events, in four groups with a lock each: trust
 * records (lock_a_); programs, their connections, policy lists and filter groups (main_lock_);
 * requests awaiting an answer and the remembered answers (lock_b_); held events of ended processes
 * (lock_c_). Connections enter active_ through AddConnection and pass to ended_ through
 * CloseConnection or ProcessEnded. A filtered program's new or closed connection marks its key as
 * changed, and ApplyAppFilters later turns the marks into port lists. The four locks are taken one
 * after another here, not nested; the hooks run under main_lock_.
 */
#include "service/appcontrol/application_data.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/md5.h"
#include "common/trace_log.h"
#include "platform/base/case_fold.h"
#include "platform/base/clock.h"
#include "service/appcontrol/app_control_state.h"
#include "service/appcontrol/driver_channel.h"

namespace nfx::appcontrol {
namespace {

std::string RecordKey(const storage::TrustRecord& record) {
    return std::string(record.key, strnlen(record.key, sizeof record.key));
}

bool IsZero(const Digest& digest) {
    return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

// Cuts text to N - 1 bytes and fills the rest with zeros, so the field is always terminated and
// carries nothing from before.
template <std::size_t N>
void CopyText(char (&field)[N], std::string_view text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), n);
}

}  // namespace

// The stricter verdict wins: denied over ask, ask over allowed. Allowed with ask gives ask; a
// value that is neither denied nor ask counts as allowed.
std::uint8_t CombineVerdicts(std::uint8_t a, std::uint8_t b) {
    if (a == kTrustDenied || b == kTrustDenied) return kTrustDenied;
    if (a == kTrustAsk || b == kTrustAsk) return kTrustAsk;
    return kTrustAllowed;
}

// Units of 100 ns since 1601, in steps of a whole second: Unix time 1 gives
// 116,444,736,010,000,000. Events less than a second apart can get the same time.
std::uint64_t NowFileTime() {
    constexpr std::uint64_t kEpochOffset = 116'444'736'000'000'000ull;
    return kEpochOffset + static_cast<std::uint64_t>(platform::UnixTime()) * 10'000'000ull;
}

// Key mode 0 identifies a program by its digest in hex, any other mode by name. The name is used
// as passed, while ItemKey stores names in lower case, so a match needs a name already lowered.
std::string MakeAppKey(std::string_view name, const Digest& digest) {
    if (AppKeyMode() == 0) return common::BytesToHex(digest);
    return std::string(name);
}

void SetAppKeyModeValue(std::uint32_t mode) { AppControlState::Instance().key_mode().store(mode); }
std::uint32_t AppKeyMode() { return AppControlState::Instance().key_mode().load(); }

std::shared_ptr<ApplicationData> ApplicationData::Instance() {
    return AppControlState::Instance().data();
}

void ApplicationData::Destroy() { AppControlState::Instance().DestroyData(); }

void ApplicationData::SetWatchHook(WatchHook hook) {
    std::lock_guard lock(main_lock_);
    watch_hook_ = std::move(hook);
}

void ApplicationData::SetPublishHook(PublishHook hook) {
    std::lock_guard lock(main_lock_);
    publish_hook_ = std::move(hook);
}

// The table is searched by the first 32 characters of the key, the length of an MD5 digest in hex.
// With enforcement off everything is allowed without a look at the table; with it on, an unknown
// program gives ask, not denied.
std::uint8_t ApplicationData::GetTrustState(const std::string& key) const {
    if (!enforcement_.load()) return kTrustAllowed;
    std::lock_guard lock(lock_a_);
    auto it = trusted_.find(key.substr(0, 32));
    return it == trusted_.end() ? kTrustAsk : it->second.state;
}

bool ApplicationData::IsTrustedKnown(const std::string& key) const {
    std::lock_guard lock(lock_a_);
    return trusted_.count(key.substr(0, 32)) != 0;
}

// Replaces a record with the same key. It goes to trusted_ only, so the next LoadTrustedApps drops
// it unless the list or kept_ holds it too.
void ApplicationData::AddTrustedApp(const storage::TrustRecord& record) {
    std::lock_guard lock(lock_a_);
    trusted_[RecordKey(record)] = record;
}

void ApplicationData::LoadTrustedApps(const storage::TrustList& list) {
    std::lock_guard lock(lock_a_);
    trusted_.clear();
    for (const storage::TrustRecord& record : list.records) trusted_[RecordKey(record)] = record;
    // emplace leaves an existing key alone, so a record of the list wins over a kept one; within
    // the list itself the last of two equal keys wins.
    for (const storage::TrustRecord& record : kept_) trusted_.emplace(RecordKey(record), record);
}

void ApplicationData::SetTrustedAppRecords(std::vector<storage::TrustRecord> records) {
    std::lock_guard lock(lock_a_);
    kept_ = std::move(records);
}

std::vector<storage::TrustRecord> ApplicationData::GetTrustedAppRecords() const {
    std::lock_guard lock(lock_a_);
    return kept_;
}

void ApplicationData::SetTrustSettings(const AppTrustSettings& settings) {
    std::lock_guard lock(main_lock_);
    settings_ = settings;
}

AppTrustSettings ApplicationData::trust_settings() const {
    std::lock_guard lock(main_lock_);
    return settings_;
}

bool ApplicationData::SetAppKeyMode(std::uint32_t mode) {
    // Stored group keys were made in the current mode and would not match in another, so the
    // change is refused until RemoveAppFilterKind or ClearAppFilters has reset the flag.
    if (names_registered_.load()) return false;
    SetAppKeyModeValue(mode);
    return true;
}

std::string ApplicationData::ItemKey(const AppInfo& item) const {
    return AppKeyMode() == 0 ? common::BytesToHex(item.digest) : platform::LowerAscii(item.name);
}

void ApplicationData::SetPolicyAppGroup(int list, const std::string& group,
                                        const std::vector<AppInfo>& items) {
    std::vector<std::string> keys;
    for (const AppInfo& item : items) keys.push_back(ItemKey(item));
    std::lock_guard lock(main_lock_);
    // The group's earlier keys are replaced, not extended, and any list number other than 1 means
    // list 0. The flag below is set even for an empty group.
    policy_lists_[list == 1 ? 1 : 0][group] = std::move(keys);
    names_registered_.store(true);
}

void ApplicationData::ClearPolicyAppGroups(int list, const std::optional<std::string>& group) {
    std::lock_guard lock(main_lock_);
    KeyGroups& groups = policy_lists_[list == 1 ? 1 : 0];
    if (group) {
        groups.erase(*group);
    } else {
        groups.clear();
    }
}

// Returns 1 or 0 for the list that holds the program and 2 for neither. List 1 is searched first,
// so a program on both gives 1. An empty name or an all-zero digest gives 2 in either key mode,
// even when the other half would match.
int ApplicationData::CheckPolicyApp(const std::string& name, const Digest& digest) const {
    if (name.empty() || IsZero(digest)) return 2;
    const std::string key = MakeAppKey(name, digest);
    std::lock_guard lock(main_lock_);
    for (int list : {1, 0}) {
        for (const auto& [group, keys] : policy_lists_[list]) {
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) return list;
        }
    }
    return 2;
}

void ApplicationData::AddAppGroupNames(const std::string& group, const std::vector<AppInfo>& items,
                                       std::uint32_t owner) {
    std::vector<std::string> keys;
    for (const AppInfo& item : items) keys.push_back(ItemKey(item));
    std::lock_guard lock(main_lock_);
    filter_groups_[owner][group] = std::move(keys);
    names_registered_.store(true);
}

void ApplicationData::AddAppFilterName(const std::string& group, std::uint32_t kind,
                                       const std::vector<std::uint32_t>& ids, std::uint32_t owner) {
    std::lock_guard lock(main_lock_);
    filter_ids_[owner][group][kind] = ids;
}

// Takes one kind of filter from each of the owner's groups; a group keeps its keys until its last
// kind goes. With ids under kinds 1 and 2, removing 1 leaves the keys in place, and removing 2
// then drops the group from both maps.
void ApplicationData::RemoveAppFilterKind(std::uint32_t kind, std::uint32_t owner) {
    std::lock_guard lock(main_lock_);
    auto owner_ids = filter_ids_.find(owner);
    if (owner_ids == filter_ids_.end()) return;
    auto& groups = owner_ids->second;
    for (auto group = groups.begin(); group != groups.end();) {
        group->second.erase(kind);
        if (!group->second.empty()) {
            ++group;
            continue;
        }
        if (auto keys = filter_groups_.find(owner); keys != filter_groups_.end()) {
            keys->second.erase(group->first);
            if (keys->second.empty()) filter_groups_.erase(keys);
        }
        group = groups.erase(group);
    }
    if (groups.empty()) filter_ids_.erase(owner_ids);
    // Keys made in the current key mode must not outlive a change of mode: the flag stays while
    // any owner's groups or either policy list still hold keys.
    if (filter_ids_.find(owner) == filter_ids_.end() && filter_groups_.empty() &&
        policy_lists_[0].empty() && policy_lists_[1].empty()) {
        names_registered_.store(false);
    }
}

std::vector<std::uint32_t> ApplicationData::AppFilterIds(std::uint32_t owner,
                                                         const std::string& group) const {
    std::lock_guard lock(main_lock_);
    std::vector<std::uint32_t> ids;
    auto owner_ids = filter_ids_.find(owner);
    if (owner_ids == filter_ids_.end()) return ids;
    auto found = owner_ids->second.find(group);
    if (found == owner_ids->second.end()) return ids;
    for (const auto& [kind, kind_ids] : found->second) {
        ids.insert(ids.end(), kind_ids.begin(), kind_ids.end());
    }
    return ids;
}

bool ApplicationData::HasAppFilterGroup(std::uint32_t owner, const std::string& group) const {
    std::lock_guard lock(main_lock_);
    auto keys = filter_groups_.find(owner);
    return keys != filter_groups_.end() && keys->second.count(group) != 0;
}

void ApplicationData::ClearAppFilters() {
    std::lock_guard lock(main_lock_);
    filter_groups_.clear();
    filter_ids_.clear();
    policy_lists_[0].clear();
    policy_lists_[1].clear();
    changed_keys_.clear();
    names_registered_.store(false);
}

bool ApplicationData::IsFilteredApp(const std::string& name, const Digest& digest) const {
    // The all-zero digest stands for a file that could not be read, on either side: it names no
    // program.
    if (AppKeyMode() == 0 && IsZero(digest)) return false;
    const std::string key = MakeAppKey(name, digest);
    std::lock_guard lock(main_lock_);
    for (const auto& [owner, groups] : filter_groups_) {
        for (const auto& [group, keys] : groups) {
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
        }
    }
    return false;
}

// True while some owner's marks from MarkChanged have not been taken by ApplyAppFilters; asking
// does not clear them.
bool ApplicationData::AppFiltersChanged() const {
    std::lock_guard lock(main_lock_);
    for (const auto& [owner, keys] : changed_keys_) {
        if (!keys.empty()) return true;
    }
    return false;
}

void ApplicationData::ApplyAppFilters(std::map<std::uint32_t, std::vector<std::uint16_t>>& out,
                                      std::uint32_t owner,
                                      const std::vector<std::uint32_t>& addresses) {
    std::lock_guard lock(main_lock_);
    auto changed = changed_keys_.find(owner);
    if (changed == changed_keys_.end()) return;
    std::set<std::string> keys;
    // The marks are taken out before the groups are looked up, so they are used up even when the
    // owner has no groups. A later change marks the key anew for the next call.
    keys.swap(changed->second);
    changed_keys_.erase(changed);
    auto groups = filter_groups_.find(owner);
    auto owner_ids = filter_ids_.find(owner);
    if (groups == filter_groups_.end() || owner_ids == filter_ids_.end()) return;
    for (const auto& [group, group_keys] : groups->second) {
        const bool holds_changed = std::any_of(group_keys.begin(), group_keys.end(),
                                               [&](const std::string& k) { return keys.count(k); });
        if (!holds_changed) continue;
        auto ids = owner_ids->second.find(group);
        if (ids == owner_ids->second.end()) continue;
        // Every application of the group, not only the changed one: the driver replaces a
        // filter's port list as a whole.
        std::set<std::uint16_t> ports;
        for (const auto& [pid, entry] : active_) {
            const std::string key = MakeAppKey(entry.info.name, entry.info.digest);
            if (std::find(group_keys.begin(), group_keys.end(), key) == group_keys.end()) continue;
            for (const AppConnection& c : entry.connections) {
                // Only TCP (6) and UDP (17) connections count. Local address 0 means bound to
                // every address and passes; any other must be among the given addresses. TCP port
                // 80 on address 0 adds 80, while UDP port 53 on an address outside the list adds
                // nothing.
                if (c.protocol != 6 && c.protocol != 17) continue;
                if (c.local_address != 0 && std::find(addresses.begin(), addresses.end(),
                                                      c.local_address) == addresses.end()) {
                    continue;
                }
                ports.insert(c.local_port);
            }
        }
        for (const auto& [kind, kind_ids] : ids->second) {
            // A group with no open connection gives its ids an empty list rather than no entry, so
            // the caller also learns that an ended program's ports are gone.
            for (std::uint32_t id : kind_ids) out[id].assign(ports.begin(), ports.end());
        }
    }
}

void ApplicationData::SetOwners(std::vector<std::uint32_t> owners) {
    std::lock_guard lock(main_lock_);
    owners_ = std::move(owners);
}

// The caller holds main_lock_. The key is marked for each owner in owners_, also for one whose
// groups lack it; ApplyAppFilters sorts that out. Marks are a set, so ten new connections of one
// program leave one mark.
void ApplicationData::MarkChanged(const AppInfo& info) {
    const std::string key = MakeAppKey(info.name, info.digest);
    bool filtered = false;
    for (const auto& [owner, groups] : filter_groups_) {
        for (const auto& [group, keys] : groups) {
            filtered = filtered || std::find(keys.begin(), keys.end(), key) != keys.end();
        }
    }
    if (!filtered) return;
    for (std::uint32_t owner : owners_) changed_keys_[owner].insert(key);
}

// Runs with main_lock_ held by the caller. A hook that reads the rows can call ExportConnections
// with locked set, which then takes no lock.
void ApplicationData::Publish() const {
    if (publish_hook_) publish_hook_(*this);
}

bool ApplicationData::AddConnection(const AppInfo& info, const AppConnection& connection) {
    std::lock_guard lock(main_lock_);
    bool added = true;
    bool shown_changed = false;
    auto it = active_.find(info.pid);
    if (it == active_.end()) {
        AppEntry entry{info, {connection}};
        active_.emplace(info.pid, std::move(entry));
        // Called once per entry, under main_lock_. The watch is what leads to ProcessEnded, which
        // moves the entry out of active_.
        if (watch_hook_) watch_hook_(info.pid);
    } else {
        auto& set = it->second.connections;
        auto found = set.find(connection);
        if (found != set.end()) {
            AppConnection replaced = connection;
            // The first sighting survives the replacement, and shown_changed is worked out before
            // erase makes found invalid. Set elements cannot be changed in place, hence erase and
            // insert.
            replaced.first_seen = found->first_seen;
            // The console's rows are rewritten when a connection's row would read differently
            // (its state after the connect, its remote end), not only for new connections.
            shown_changed = found->flags != connection.flags ||
                            found->local_address != connection.local_address ||
                            found->remote_address != connection.remote_address ||
                            found->remote_port != connection.remote_port ||
                            found->protocol != connection.protocol;
            set.erase(found);
            set.insert(replaced);
            added = false;
        } else {
            set.insert(connection);
        }
    }
    if (added) MarkChanged(info);
    if (added || shown_changed) Publish();
    return added;
}

// Files the connection under ended_ even when it was not known as open. The result is false only
// when the pid is active and lacks this connection; an unknown pid gives true.
bool ApplicationData::CloseConnection(const AppInfo& info, const AppConnection& connection) {
    std::lock_guard lock(main_lock_);
    AppConnection closed = connection;
    bool result = true;
    auto it = active_.find(info.pid);
    if (it != active_.end()) {
        auto& set = it->second.connections;
        auto found = set.find(connection);
        if (found == set.end()) {
            result = false;
        } else {
            // The stored record is kept, with its first_seen, and only the closing time comes from
            // the caller.
            closed = *found;
            closed.last_seen = connection.last_seen;
            set.erase(found);
            MarkChanged(it->second.info);
        }
    }
    auto& ended = ended_[info.pid];
    // Pid 0 tells an entry just made by operator[]; it takes the active entry's info where there
    // is one. An entry that has its info keeps it.
    if (ended.info.pid == 0) ended.info = it != active_.end() ? it->second.info : info;
    auto found = ended.connections.find(closed);
    if (found != ended.connections.end()) {
        AppConnection updated = *found;
        updated.last_seen = closed.last_seen;
        ended.connections.erase(found);
        ended.connections.insert(updated);
    } else {
        ended.connections.insert(closed);
    }
    Publish();
    return result;
}

bool ApplicationData::ProcessEnded(std::uint32_t pid) {
    const std::uint64_t now = NowFileTime();
    // 6,000,000,000 units of 100 ns are 600 s, so ended connections are kept for ten minutes.
    const std::uint64_t cutoff = now - 6'000'000'000ull;
    {
        std::lock_guard lock(main_lock_);
        if (auto it = active_.find(pid); it != active_.end()) {
            // Marked while the entry still exists; the next ApplyAppFilters no longer finds it in
            // active_ and leaves its ports out.
            MarkChanged(it->second.info);
            AppEntry& ended = ended_[pid];
            ended.info = it->second.info;
            for (const AppConnection& moved : it->second.connections) {
                auto found = ended.connections.find(moved);
                if (found != ended.connections.end()) {
                    AppConnection updated = *found;
                    updated.last_seen = moved.last_seen;
                    ended.connections.erase(found);
                    ended.connections.insert(updated);
                } else {
                    ended.connections.insert(moved);
                }
            }
            active_.erase(it);
        }
        // Every ended program is pruned here, not just this pid. A connection last seen 601 s ago
        // goes, one of 599 s ago stays, and a program without any left goes with its last
        // connection.
        for (auto entry = ended_.begin(); entry != ended_.end();) {
            std::set<AppConnection, ConnectionOrder> kept;
            for (AppConnection c : entry->second.connections) {
                if (c.last_seen <= cutoff) continue;
                // A connection moved while open still has a last-seen time in the future; its end
                // becomes now, so it ages from here on.
                if (c.last_seen > now) c.last_seen = now;
                kept.insert(c);
            }
            entry->second.connections = std::move(kept);
            entry = entry->second.connections.empty() ? ended_.erase(entry) : std::next(entry);
        }
        Publish();
    }
    // Called outside main_lock_, since it may talk to the driver. It runs also for a pid without
    // an entry, whose requests may still be waiting.
    DropPendingRequests(pid);
    return true;
}

std::string ApplicationData::FindAppByPort(std::uint32_t protocol, std::uint16_t port) const {
    std::lock_guard lock(main_lock_);
    for (const auto& [pid, entry] : active_) {
        for (const AppConnection& c : entry.connections) {
            if (c.protocol == protocol && c.local_port == port) return entry.info.name;
        }
    }
    for (const auto& [pid, entry] : ended_) {
        for (const AppConnection& c : entry.connections) {
            if (c.local_port == port) return entry.info.name;
        }
    }
    return {};
}

namespace {

// TCP matches when either span starts inside the other, or when the starts are at most 300,000
// units (30 ms) apart. Other protocols need a connection that covers the window, with under 10 s
// missing at either end, or one that overlaps it and ends inside it. For a window of 100 s to 200
// s, a UDP connection of 105 s to 195 s matches by the slack and one of 150 s to 160 s by its end;
// 150 s to 300 s matches for TCP only.
bool LifeMatchesWindow(std::uint32_t protocol, const AppConnection& c, std::uint64_t start,
                       std::uint64_t end) {
    // Signed differences: the times are far below 2^63 (an open connection's last-seen time
    // included).
    const auto cs = static_cast<std::int64_t>(c.first_seen);
    const auto ce = static_cast<std::int64_t>(c.last_seen);
    const auto ws = static_cast<std::int64_t>(start);
    const auto we = static_cast<std::int64_t>(end);
    if (protocol == 6) {
        const std::int64_t gap = cs > ws ? cs - ws : ws - cs;
        return (ws <= cs && cs <= we) || (cs <= ws && ws <= ce) || gap < 300'001;
    }
    constexpr std::int64_t kSlack = 100'000'000;  // 10 s
    const bool began = cs <= ws || cs - ws < kSlack;
    const bool lasted = ce >= we || we - ce < kSlack;
    return (began && lasted) || (cs <= we && ws <= ce && ce <= we);
}

}  // namespace

std::string ApplicationData::FindAppByPortAndTime(std::uint32_t protocol, std::uint16_t port,
                                                  std::uint64_t start, std::uint64_t end) const {
    std::lock_guard lock(main_lock_);
    // Open connections go before ended ones, and the first match found is returned, not the
    // closest in time.
    for (const auto* table : {&active_, &ended_}) {
        for (const auto& [pid, entry] : *table) {
            for (const AppConnection& c : entry.connections) {
                if (c.protocol == protocol && c.local_port == port &&
                    LifeMatchesWindow(protocol, c, start, end)) {
                    return entry.info.name;
                }
            }
        }
    }
    return {};
}

std::optional<AppEntry> ApplicationData::ActiveApp(std::uint32_t pid) const {
    std::lock_guard lock(main_lock_);
    auto it = active_.find(pid);
    if (it == active_.end()) return std::nullopt;
    return it->second;
}

std::optional<AppEntry> ApplicationData::EndedApp(std::uint32_t pid) const {
    std::lock_guard lock(main_lock_);
    auto it = ended_.find(pid);
    if (it == ended_.end()) return std::nullopt;
    return it->second;
}

// Writes open connections only and returns the number of rows filled; a result equal to
// rows.size() can mean that more were left out. Pass locked as true only with main_lock_ already
// held.
std::uint32_t ApplicationData::ExportConnections(std::span<ConnectionRow> rows, bool locked) const {
    std::unique_lock lock(main_lock_, std::defer_lock);
    if (!locked) lock.lock();
    std::uint32_t n = 0;
    for (const auto& [pid, entry] : active_) {
        for (const AppConnection& c : entry.connections) {
            if (n >= rows.size()) return n;
            ConnectionRow row;
            // Cleared whole, padding included, because the row is copied out as bytes.
            std::memset(&row, 0, sizeof row);
            row.connectionId = c.id;
            row.pid = entry.info.pid;
            CopyText(row.path, entry.info.path);
            row.protocol = c.protocol;
            row.localAddress = c.local_address;
            row.localPort = c.local_port;
            row.remoteAddress = c.remote_address;
            row.remotePort = c.remote_port;
            row.flags = c.flags;
            char host[16];
            const std::uint32_t a = c.remote_address;
            std::snprintf(host, sizeof host, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF,
                          (a >> 8) & 0xFF, a & 0xFF);
            CopyText(row.host, host);
            std::memcpy(&rows[n], &row, sizeof row);
            ++n;
        }
    }
    return n;
}

void ApplicationData::AddPendingRequest(const PendingRequest& pending) {
    std::lock_guard lock(lock_b_);
    pending_[{pending.info.pid, pending.connection.id}] = pending;
}

// Hands out a copy and leaves the entry in place, so it can still be marked answered;
// RemovePendingRequest erases it.
std::optional<PendingRequest> ApplicationData::TakePendingRequest(
    std::uint32_t pid, std::uint32_t connection_id) const {
    std::lock_guard lock(lock_b_);
    auto it = pending_.find({pid, connection_id});
    if (it == pending_.end()) return std::nullopt;
    return it->second;
}

void ApplicationData::RemovePendingRequest(std::uint32_t pid, std::uint32_t connection_id) {
    std::lock_guard lock(lock_b_);
    pending_.erase({pid, connection_id});
}

// An answered request is not handed to orphaned_ by DropPendingRequests. A pair no longer there is
// ignored, as the process may have ended meanwhile.
void ApplicationData::MarkRequestAnswered(std::uint32_t pid, std::uint32_t connection_id,
                                          bool answered) {
    std::lock_guard lock(lock_b_);
    if (auto it = pending_.find({pid, connection_id}); it != pending_.end()) {
        it->second.answered = answered;
    }
}

// Drops the records without giving the driver a verdict, and keeps the remembered answers.
void ApplicationData::ForgetHeldRequests() {
    {
        std::lock_guard lock(lock_b_);
        pending_.clear();
    }
    std::lock_guard lock(lock_c_);
    orphaned_.clear();
}

void ApplicationData::DropPendingRequests(std::uint32_t pid) {
    std::vector<DriverMessage> unanswered;
    {
        std::lock_guard lock(lock_b_);
        // Keys sort by pid, then connection id, so {pid, 0} is the start of the pid's run. With
        // keys (7,3), (7,9) and (8,1), pid 7 erases the first two and stops at (8,1).
        for (auto it = pending_.lower_bound({pid, 0});
             it != pending_.end() && it->first.first == pid;) {
            if (!it->second.answered) unanswered.push_back(it->second.event);
            it = pending_.erase(it);
        }
        pid_answers_.erase(pid);
        address_answers_.erase(pid);
        host_answers_.erase(pid);
    }
    if (unanswered.empty()) return;
    std::vector<DriverMessage> older;
    {
        std::lock_guard lock(lock_c_);
        // One list per pid: the new one takes the slot and the older one is carried out, so the
        // driver is called after lock_c_ is released.
        auto& slot = orphaned_[pid];
        older.swap(slot);
        slot = std::move(unanswered);
    }
    if (!older.empty()) {
        // The older list is still held in the driver: give it its verdict (refused, as nobody
        // answered) before it is dropped.
        common::TraceLog(common::kTraceWarning,
                         "Incomplete trust requests (%d) for pid (%d) removed",
                         static_cast<int>(older.size()), static_cast<int>(pid));
        for (const DriverMessage& event : older) {
            (void)ReleaseHeldEvent(event, event.blockHandle);
            CloseHeldHandles(event);
        }
    }
}

void ApplicationData::ForgetAnswers(std::uint32_t pid) {
    std::lock_guard lock(lock_b_);
    pid_answers_.erase(pid);
    address_answers_.erase(pid);
    host_answers_.erase(pid);
}

// Answers are kept per pid at three levels, whole process, address and host name, and a later
// answer replaces an earlier one. The levels are independent; the caller decides which to ask
// first.
void ApplicationData::SetPidAnswer(std::uint32_t pid, std::uint32_t decision) {
    std::lock_guard lock(lock_b_);
    pid_answers_[pid] = decision;
}
void ApplicationData::SetAddressAnswer(std::uint32_t pid, std::uint32_t address,
                                       std::uint32_t decision) {
    std::lock_guard lock(lock_b_);
    address_answers_[pid][address] = decision;
}
void ApplicationData::SetHostAnswer(std::uint32_t pid, const std::string& host,
                                    std::uint32_t decision) {
    std::lock_guard lock(lock_b_);
    host_answers_[pid][host] = decision;
}
// No value means no answer on record, which differs from a stored decision of 0.
std::optional<std::uint32_t> ApplicationData::GetPidAnswer(std::uint32_t pid) const {
    std::lock_guard lock(lock_b_);
    auto it = pid_answers_.find(pid);
    if (it == pid_answers_.end()) return std::nullopt;
    return it->second;
}
std::optional<std::uint32_t> ApplicationData::GetAddressAnswer(std::uint32_t pid,
                                                               std::uint32_t address) const {
    std::lock_guard lock(lock_b_);
    auto it = address_answers_.find(pid);
    if (it == address_answers_.end()) return std::nullopt;
    auto found = it->second.find(address);
    if (found == it->second.end()) return std::nullopt;
    return found->second;
}
std::optional<std::uint32_t> ApplicationData::GetHostAnswer(std::uint32_t pid,
                                                            const std::string& host) const {
    std::lock_guard lock(lock_b_);
    auto it = host_answers_.find(pid);
    if (it == host_answers_.end()) return std::nullopt;
    auto found = it->second.find(host);
    if (found == it->second.end()) return std::nullopt;
    return found->second;
}

// Moves the list out, unlike TakePendingRequest: a second call gives nothing, and the verdicts for
// these held events are now up to the caller.
std::optional<std::vector<DriverMessage>> ApplicationData::TakeOrphanedEvents(std::uint32_t pid) {
    std::lock_guard lock(lock_c_);
    auto it = orphaned_.find(pid);
    if (it == orphaned_.end()) return std::nullopt;
    std::vector<DriverMessage> events = std::move(it->second);
    orphaned_.erase(it);
    return events;
}

}  // namespace nfx::appcontrol
