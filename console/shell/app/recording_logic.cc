#include "console/shell/app/recording_logic.h"

#include <algorithm>
#include <cstring>

#include "console/shell/app/report_logic.h"
#include "platform/base/case_fold.h"
#include "storage/storage_manager.h"

namespace nfx::console {

std::string_view RefusalText(StartRefusal refusal) {
    switch (refusal) {
        case StartRefusal::kNoAdapters:
            return "Please select Network Adapers for recording";
        case StartRefusal::kBadSize:
            return "Please specify a valid recording size between 1 and 2000";
        case StartRefusal::kNoGroups:
            return "Please select Groups from the list";
        case StartRefusal::kNone:
            break;
    }
    return "";
}

StartRefusal ApplyStart(const RecordingForm& form, storage::AdapterGroup& group1,
                        storage::AdapterGroup* group2) {
    if (!form.internet && !form.lan) return StartRefusal::kNoAdapters;
    if (form.size_mb == 0 || form.size_mb > 2000) return StartRefusal::kBadSize;
    storage::RecordingInfo info;
    if (!form.all_groups) {
        for (const GroupRow& row : form.rows) {
            if (!row.checked) continue;
            if (platform::EqualsNoCase(row.type, "Service")) info.services.push_back(row.name);
            if (platform::EqualsNoCase(row.type, "Application")) {
                info.application_groups.push_back(row.name);
            }
        }
        if (info.services.empty() && info.application_groups.empty()) {
            return StartRefusal::kNoGroups;
        }
    }
    if (!form.all_addresses) info.addresses = form.addresses;
    auto apply = [&](storage::AdapterGroup& group, bool on) {
        group.record_size = form.size_mb;
        group.record_append = form.append ? 1 : 0;
        group.record_mode = form.promiscuous ? 1 : 0;
        group.recording_info.assign(1, info);
        group.record_status = on ? 1 : 0;
    };
    apply(group1, form.internet);
    if (group2 != nullptr) apply(*group2, form.lan);
    return StartRefusal::kNone;
}

void ApplyStop(std::uint32_t size_mb, storage::AdapterGroup& group1,
               storage::AdapterGroup* group2) {
    group1.record_size = size_mb;
    group1.record_status = 0;
    if (group2 != nullptr) {
        group2->record_size = size_mb;
        group2->record_users.clear();
        group2->recording_info.clear();
        group2->record_status = 0;
    }
}

void LoadRecordingForm(const storage::AdapterGroup& group1, const storage::AdapterGroup* group2,
                       RecordingForm& form) {
    form.size_mb = group1.record_size == 0 ? 20 : group1.record_size;
    form.append = group1.record_append != 0;
    if (!group1.recording_info.empty()) {
        const storage::RecordingInfo& info = group1.recording_info.front();
        form.all_groups = info.services.empty() && info.application_groups.empty();
        for (GroupRow& row : form.rows) row.checked = false;
        auto check = [&form](const std::vector<std::string>& names, std::string_view type) {
            for (const std::string& name : names) {
                for (GroupRow& row : form.rows) {
                    if (row.name == name && row.type == type) {
                        row.checked = true;
                        break;
                    }
                }
            }
        };
        check(info.services, "Service");
        check(info.application_groups, "Application");
        form.all_addresses = info.addresses.empty();
        form.addresses = info.addresses;
    }
    form.recording = false;
    if (group1.record_status == 1) {
        form.recording = true;
        form.internet = true;
    }
    if (group2 != nullptr && group2->record_status == 1) {
        form.recording = true;
        form.lan = true;
    }
    form.promiscuous = form.recording &&
                       (group1.record_mode != 0 || (group2 != nullptr && group2->record_mode != 0));
}

std::vector<GroupRow> GroupRows(const std::vector<std::string>& services,
                                const std::vector<std::string>& applications) {
    std::vector<GroupRow> rows;
    for (const std::string& name : services) rows.push_back({name, "Service", false});
    for (const std::string& name : applications) rows.push_back({name, "Application", false});
    std::stable_sort(rows.begin(), rows.end(), [](const GroupRow& a, const GroupRow& b) {
        const int c = platform::CompareNoCase(a.name, b.name);
        if (c != 0) return c < 0;
        return platform::CompareNoCase(a.type, b.type) < 0;
    });
    return rows;
}

std::vector<RecordingChoice> RecordingChoices(const std::vector<std::string>& streams,
                                              const AdapterFinder& find) {
    std::vector<RecordingChoice> choices;
    for (const std::string& stream : streams) {
        const std::size_t tilde = stream.rfind('~');
        if (tilde == std::string::npos || stream.size() < tilde + 3) continue;
        const auto parsed = ParseHex(std::string_view(stream).substr(tilde + 1, 2));
        if (!parsed || !find) continue;
        const std::uint32_t id = *parsed;
        const auto adapter = find(id);
        if (!adapter) continue;
        RecordingChoice choice;
        choice.text = std::string(adapter->name, ::strnlen(adapter->name, sizeof adapter->name)) +
                      " [" + std::to_string(id) + "] [" + storage::MacToText(adapter->mac) + "]";
        const bool taken =
            std::any_of(choices.begin(), choices.end(),
                        [&](const RecordingChoice& c) { return c.text == choice.text; });
        if (taken) choice.text += " " + stream;
        choice.stream = stream;
        choices.push_back(std::move(choice));
    }
    return choices;
}

}  // namespace nfx::console
