// The user's access mode and time windows, application control and erase rules.
#include <algorithm>
#include <iterator>

#include "common/trace_log.h"
#include "protocol/engine/filter_kinds.h"
#include "service/engine/loader/loader_internal.h"
#include "service/engine/loader/schedule_table.h"
#include "storage/records/content_category.h"

namespace nfx::engine {
namespace {

using common::kTraceError;
using common::TraceLog;

// The second-flags bits of the mail services an erase rule names.
std::uint32_t MailProtocolBits(bool outgoing, const std::string& service) {
    // The same bits serve both directions under mirrored names: 0x2 is "POP3 Server" outgoing and
    // "POP3 Client" incoming. A name from the other direction, such as "POP3 Client" outgoing,
    // gives 0, which callers take as "not a mail service".
    struct Row {
        bool outgoing;
        const char* name;
        std::uint32_t bits;
    };
    static const Row kRows[] = {
        {true, "SMTP Client", 0x10}, {true, "POP3 Server", 0x2},   {true, "IMAP4 Server", 0x8},
        {false, "POP3 Client", 0x2}, {false, "IMAP4 Client", 0x8}, {false, "SMTP Server", 0x10},
    };
    for (const Row& row : kRows) {
        if (row.outgoing == outgoing && service == row.name) return row.bits;
    }
    return 0;
}

}  // namespace

// Rebuilds the user's rule group 1: the old rules go first, then the access mode rules and the
// time window pair are added, and last the schedule table gets the periods. The edit works on a
// copy that goes back to the registry when the lambda ends.
ResultCode Loader::LoadUserAccess(std::uint32_t user) {
    return Guard("LoadUserAccess", [&] {
        UserContext context;
        PolicyEdit edit(*this, user);
        edit.RemoveRuleGroup(1);
        storage::UserRecord loaded;
        // The reference may point into loaded, so loaded has to stay in scope as long as record is
        // used.
        const storage::UserRecord& record = UserRecordOf(user, loaded);
        context.Start(*this, record);
        const std::uint32_t alert = AlertValue(context.alert_bit);

        // Takes the rule by value, so what AsResponse or AsRequest sets stays out of the caller's
        // copy and a second call starts from the same base. Gives nullopt, with no rule added,
        // once the user's ids are used up.
        auto file = [&](FilterRule rule, bool response,
                        std::uint32_t kind) -> std::optional<std::uint32_t> {
            response ? context.AsResponse(*this, rule) : context.AsRequest(*this, rule);
            const auto id = context.NextId(kind);
            if (!id) return std::nullopt;
            rule.id = *id;
            edit.AddRule(rule, 1);
            return id;
        };

        // Mode 1 files blocking rules (action 2) and mode 2 allowing ones (action 1), the same
        // actions the application control lists use. Another mode files neither.
        if (record.access_mode == 1) {
            FilterRule rule;
            rule.action = 2;
            rule.alert_value = alert;
            if (record.kind != 1) {
                // Done here and not through file(), so that the destinations below are added after
                // AsRequest has set up the rule.
                context.AsRequest(*this, rule);
                if (user == kDefaultComputer) {
                    for (const auto& network : services_.CollectAdapterNetworks(instance_)) {
                        rule.destination_addresses.push_back(network);
                    }
                    rule.destination_addresses.push_back({0xFFFFFFFF, 0xFFFFFFFF, 0});
                    rule.destination_addresses.push_back({0xE0000000, 0xEFFFFFFF, 0});
                    rule.second_flags = 0x100000;
                }
                if (const auto id = context.NextId(VXD_FILTER_KIND_ACCESS_MODE)) {
                    rule.id = *id;
                    edit.AddRule(rule, 1);
                }
            } else {
                (void)file(rule, true, VXD_FILTER_KIND_ACCESS_MODE);
                (void)file(rule, false, VXD_FILTER_KIND_ACCESS_MODE);
            }
        } else if (record.access_mode == 2) {
            FilterRule rule;
            rule.action = 1;
            rule.flags = 0x80;
            (void)file(rule, true, VXD_FILTER_KIND_ACCESS_MODE);
            (void)file(rule, false, VXD_FILTER_KIND_ACCESS_MODE);
        }

        ScheduleTable& schedules = ProcessScheduleTable();
        // Drops the rule ids of the previous load, whose rules left the policy with group 1.
        schedules.RemoveUser(instance_, user);
        if (record.time_restrictions_on != 0) {
            FilterRule rule;
            rule.action = 2;
            rule.alert_value = alert;
            rule.state = 2;
            if (const auto id = file(rule, true, VXD_FILTER_KIND_TIME_WINDOW)) {
                schedules.AddRuleId(instance_, user, *id);
                context.AsRequest(*this, rule);
                // FollowingId does not count the id as drawn, which is enough here because nothing
                // is drawn after it.
                if (const auto following = context.FollowingId(VXD_FILTER_KIND_TIME_WINDOW)) {
                    rule.id = *following;
                    edit.AddRule(rule, 1);
                    schedules.AddRuleId(instance_, user, *following);
                }
            }
        }
        // Runs with restrictions off as well, so the table gets the current switch and periods in
        // either case.
        schedules.SetUserWindows(instance_, user, record.time_restrictions_on,
                                 record.access_periods);
    });
}

ResultCode Loader::LoadUserAppControl(std::uint32_t user) {
    return Guard("LoadUserAppControl", [&] {
        PolicyEdit edit(*this, user);
        storage::UserRecord loaded;
        const storage::UserRecord& record = UserRecordOf(user, loaded);
        UserContext context;
        context.Start(*this, record);
        // Comes after Start, so when the instance has no free slot the user's earlier rules stay
        // in place.
        edit.RemoveRuleGroup(400);
        // The kinds are cleared for this instance, but the two policy lists carry no owner and are
        // emptied as a whole. For other values of group_ the entries below add to what is there.
        if (group_ == 1) {
            services_.RemoveAppFilterKind(401, instance_);
            services_.RemoveAppFilterKind(402, instance_);
            services_.ClearPolicyAppGroups(0);
            services_.ClearPolicyAppGroups(1);
        }

        // Each known group gets a request and a response rule that differ only in id and
        // direction. Unknown names are skipped.
        auto app_groups = [&](const std::vector<std::string>& names, bool allow) {
            for (const std::string& name : names) {
                const storage::AppGroup* group = FindAppGroup(name);
                if (group == nullptr) continue;
                services_.AddAppGroupNames(*group, instance_);
                services_.SetPolicyAppGroup(allow ? 0 : 1, *group);
                FilterRule rule;
                rule.action = allow ? 1 : 2;
                rule.alert_value = allow ? 0 : AlertValue(context.alert_bit);
                rule.port_side = 1;
                rule.state = 2;
                // 0x40000000 is set on the application group rules here and in the erase rules;
                // 0x20000000 is added for allowed entries, as the service rules below do too.
                rule.flags = allow ? 0x60000000u : 0x40000000u;
                rule.second_flags = group->complement != 0 ? 0x4000u : 0u;
                std::vector<std::uint32_t> ids;
                for (const std::uint32_t direction : {RequestDirection(), ResponseDirection()}) {
                    const auto id = context.NextId(VXD_FILTER_KIND_APP_CONTROL);
                    if (!id) break;
                    rule.id = *id;
                    rule.direction = direction;
                    edit.AddRule(rule, 400);
                    ids.push_back(*id);
                }
                // Runs even if the ids ran out, so the list may hold two, one or no ids. It
                // replaces what was filed for this name and kind.
                services_.AddAppFilterName(name, allow ? 401 : 402, ids, instance_);
            }
        };
        auto service_rules = [&](const std::vector<std::string>& names, bool allow) {
            for (const std::string& name : names) {
                FilterRule rule;
                if (!AddServicePorts(rule, name)) continue;
                rule.action = allow ? 1 : 2;
                rule.alert_value = allow ? 0 : AlertValue(context.alert_bit);
                rule.flags = allow ? 0x20000000u : 0u;
                context.AsRequest(*this, rule);
                auto id = context.NextId(VXD_FILTER_KIND_APP_CONTROL);
                // Ends this list only; the passes after it still run.
                if (!id) return;
                rule.id = *id;
                edit.AddRule(rule, 400);
                context.AsResponse(*this, rule);
                id = context.NextId(VXD_FILTER_KIND_APP_CONTROL);
                if (!id) return;
                rule.id = *id;
                edit.AddRule(rule, 400);
            }
        };
        // Ids are drawn in this order, so when the user's 256 run out it is the later entries that
        // go without rules.
        app_groups(record.full_access_app_groups, true);
        service_rules(record.full_access_services, true);
        app_groups(record.no_access_app_groups, false);
        service_rules(record.no_access_services, false);
    });
}

// Only adds rules and removes none. The context must have been started, since the alert bit and
// the ids come from it. Running out of ids ends the whole function, so a shortage in the outgoing
// part also leaves out the incoming rules.
void Loader::FileEraseRules(PolicyEdit& edit, const storage::UserRecord& record,
                            UserContext& user) {
    // Read once and merged into the flags of each rule below, so the policy's base flags must be
    // set before this call.
    const std::uint32_t base = edit.policy().base_flags;
    const std::uint32_t alert = AlertValue(user.alert_bit);
    auto fresh = [&](const std::vector<std::string>& phrases, bool response) {
        FilterRule rule;
        LowerCaseCopy(rule, phrases);
        rule.action = 5;
        rule.alert_value = alert;
        response ? user.AsResponse(*this, rule) : user.AsRequest(*this, rule);
        return rule;
    };
    // Takes the rule by reference, so callers can read the drawn id from it afterwards and pass it
    // to AddAppFilterName.
    auto file = [&](FilterRule& rule, std::uint32_t kind, std::uint32_t group) {
        const auto id = user.NextId(kind);
        if (!id) return false;
        rule.id = *id;
        edit.AddRule(rule, group);
        return true;
    };

    // Outgoing: the user's own phrases, by application group and by service.
    const auto& phrases = record.outgoing_erase_phrases;
    // Phrases alone file nothing; at least one application group or service must say where they
    // apply.
    if (!phrases.empty() &&
        (!record.outgoing_erase_app_groups.empty() || !record.outgoing_erase_services.empty())) {
        for (const std::string& name : record.outgoing_erase_app_groups) {
            const storage::AppGroup* group = FindAppGroup(name);
            if (group == nullptr) continue;
            services_.AddAppGroupNames(*group, instance_);
            FilterRule rule = fresh(phrases, false);
            rule.port_side = 1;
            rule.state = 2;
            // This is 0x40000000 for an application group, 0x108000 as for plain services, and
            // 0x2000000, the bit that marks the embedded pass further down.
            rule.flags = base | 0x42108000;
            rule.second_flags = group->complement != 0 ? 0x4000u : 0u;
            if (!file(rule, VXD_FILTER_KIND_USER_WEB, 24)) return;
            services_.AddAppFilterName(name, 24, {rule.id}, instance_);
        }
        for (const std::string& name : record.outgoing_erase_services) {
            FilterRule rule = fresh(phrases, false);
            if (!AddServicePorts(rule, name)) continue;
            // "SMTP Client" gives bits 0x10 and so flags base | 0xC600, while a name that is
            // neither Web nor outgoing mail ends with base | 0x108000.
            if (name == "Web") {
                rule.flags = base | 0x8000C800;
            } else if (const std::uint32_t bits = MailProtocolBits(true, name); bits != 0) {
                rule.flags = base | 0xC600;
                rule.second_flags = bits;
            } else {
                rule.flags = base | 0x108000;
            }
            if (!file(rule, VXD_FILTER_KIND_USER_WEB, 24)) return;
        }
    }

    // Incoming: the phrases of the erase groups, exact ones (group 110) then embedded (170).
    if (record.erase_content_groups.empty()) return;
    std::vector<std::string> exact;
    std::vector<std::string> embedded;
    for (const std::string& name : record.erase_content_groups) {
        storage::ContentCategory category = storage::GetEraseCategory(name);
        // An empty name means the category was not found; the remaining groups are still used.
        if (category.name.empty()) {
            TraceLog(kTraceError, "Loader: Web content group [%s] not found", name.c_str());
            continue;
        }
        // std::merge needs both inputs sorted. The collected lists start empty and are themselves
        // merge results, so only the new category has to be sorted. Duplicates stay: {a, c} merged
        // with {b, c} gives {a, b, c, c}.
        std::sort(category.erase1.begin(), category.erase1.end());
        std::sort(category.erase2.begin(), category.erase2.end());
        std::vector<std::string> merged;
        std::merge(exact.begin(), exact.end(), category.erase1.begin(), category.erase1.end(),
                   std::back_inserter(merged));
        exact = std::move(merged);
        // The vector was just moved from, so clearing it puts it back into a known state before
        // reuse.
        merged.clear();
        std::merge(embedded.begin(), embedded.end(), category.erase2.begin(), category.erase2.end(),
                   std::back_inserter(merged));
        embedded = std::move(merged);
    }
    // Refers to the two lists without copying them; both outlive the loop.
    struct Pass {
        const std::vector<std::string>& phrases;
        std::uint32_t group;
        std::uint32_t embedded_bit;
    };
    for (const Pass& pass : {Pass{exact, 110, 0}, Pass{embedded, 170, 0x2000000}}) {
        if (pass.phrases.empty()) continue;
        std::vector<std::uint32_t> local_ports;
        std::vector<std::uint32_t> remote_ports;
        for (const std::string& name : record.incoming_erase_services) {
            // Used only to look up the service's ports; the rule that gets filed is built
            // separately.
            FilterRule probe;
            if (!AddServicePorts(probe, name)) {
                TraceLog(kTraceError,
                         "Loader: Unable to find the service [%s]. Ignoring this in erase content "
                         "filter",
                         name.c_str());
                continue;
            }
            const std::uint32_t bits = MailProtocolBits(false, name);
            // Mail and Web services get a rule each, because their flags differ. The ports of
            // other services are pooled, so these need at most two rules per pass, however many
            // services are named.
            if (bits != 0 || name == "Web") {
                FilterRule rule = fresh(pass.phrases, true);
                rule.local_ports = probe.local_ports;
                rule.remote_ports = probe.remote_ports;
                rule.flags = base | pass.embedded_bit | (bits != 0 ? 0xC600u : 0xD600u);
                rule.second_flags = bits;
                if (!file(rule, VXD_FILTER_KIND_INCOMING_ERASE, pass.group)) return;
            } else {
                auto& into = probe.port_side == 1 ? local_ports : remote_ports;
                const auto& from = probe.port_side == 1 ? probe.local_ports : probe.remote_ports;
                into.insert(into.end(), from.begin(), from.end());
            }
        }
        for (auto* ports : {&remote_ports, &local_ports}) {
            // An empty pool is skipped, as its rule would carry no ports to limit it to the named
            // services.
            if (ports->empty()) continue;
            FilterRule rule = fresh(pass.phrases, true);
            (ports == &local_ports ? rule.local_ports : rule.remote_ports) = *ports;
            rule.flags = base | pass.embedded_bit | 0x108000;
            if (!file(rule, VXD_FILTER_KIND_INCOMING_ERASE, pass.group)) return;
        }
        for (const std::string& name : record.incoming_erase_app_groups) {
            const storage::AppGroup* group = FindAppGroup(name);
            if (group == nullptr) continue;
            services_.AddAppGroupNames(*group, instance_);
            FilterRule rule = fresh(pass.phrases, true);
            rule.state = 2;
            rule.flags = base | pass.embedded_bit | 0x40108000;
            rule.second_flags = group->complement != 0 ? 0x4000u : 0u;
            if (!file(rule, VXD_FILTER_KIND_INCOMING_ERASE, pass.group)) return;
            // Must follow file(), which sets rule.id. The kind is the pass's rule group, so a name
            // can be registered once under 110 and once under 170.
            services_.AddAppFilterName(name, pass.group, {rule.id}, instance_);
        }
    }
}

}  // namespace nfx::engine
