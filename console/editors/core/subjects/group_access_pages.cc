#include "console/editors/core/subjects/group_access_pages.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "console/editors/core/groups/group_catalog.h"
#include "console/editors/core/groups/group_editors.h"
#include "platform/base/case_fold.h"

namespace nfx::editors {

namespace {

const std::string kApplication(kApplicationName);
const std::string kService(kServiceName);

std::vector<std::string> NamesOfType(const CGroupCatalog& catalog, std::uint32_t type) {
    std::vector<std::string> names;
    for (GroupEntry& entry : catalog.ListGroups(type)) names.push_back(std::move(entry.name));
    return names;
}

// Checks the entry of each name in `checks`; names without an entry are left out.
void CheckNames(const std::vector<std::string>& entries, const std::vector<std::string>& names,
                std::vector<bool>& checks) {
    for (const std::string& name : names) {
        const auto at = std::find(entries.begin(), entries.end(), name);
        if (at != entries.end()) checks[static_cast<std::size_t>(at - entries.begin())] = true;
    }
}

std::vector<std::string> CheckedNames(const std::vector<std::string>& entries,
                                      const std::vector<bool>& checks) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (checks[i]) names.push_back(entries[i]);
    }
    return names;
}

}  // namespace

std::vector<GroupRow> AccessGroupRows(const CGroupCatalog& catalog, std::uint32_t kind) {
    std::vector<GroupRow> rows;
    // ListGroups gives the user-defined services before the built-in ones.
    for (std::string& name : NamesOfType(catalog, kTypeService)) {
        rows.push_back({std::move(name), kService});
    }
    if (kind == 1) {
        for (std::string& name : NamesOfType(catalog, kTypeApplication)) {
            rows.push_back({std::move(name), kApplication});
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const GroupRow& a, const GroupRow& b) {
        const int by_name = platform::CompareNoCase(a.name, b.name);
        return by_name != 0 ? by_name < 0 : a.type < b.type;
    });
    return rows;
}

void DualCheckList::Reset(std::vector<GroupRow> new_rows) {
    rows = std::move(new_rows);
    first.assign(rows.size(), false);
    second.assign(rows.size(), false);
}

bool DualCheckList::CheckByName(std::vector<bool>& list, const std::string& name,
                                const std::string& type) {
    const auto at = std::find(rows.begin(), rows.end(), GroupRow{name, type});
    if (at == rows.end()) return false;
    list[static_cast<std::size_t>(at - rows.begin())] = true;
    return true;
}

std::vector<std::string> DualCheckList::Checked(const std::vector<bool>& list,
                                                const std::string& type) const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (list[i] && rows[i].type == type) names.push_back(rows[i].name);
    }
    return names;
}

// ---- Application Control

void AppControlModel::Load(std::vector<GroupRow> rows, const storage::UserRecord& record) {
    lists_.Reset(std::move(rows));
    // A No Access name clears the Full Access check that came before it; a name stored in both
    // sections still loads checked in both lists, since Full Access is read after it.
    const auto no_access = [this](const std::vector<std::string>& names, const std::string& type) {
        for (const std::string& name : names) {
            const auto at = std::find(lists_.rows.begin(), lists_.rows.end(), GroupRow{name, type});
            if (at == lists_.rows.end()) continue;
            const auto i = static_cast<std::size_t>(at - lists_.rows.begin());
            lists_.second[i] = true;
            lists_.first[i] = false;
        }
    };
    const auto full = [this](const std::vector<std::string>& names, const std::string& type) {
        for (const std::string& name : names) (void)lists_.CheckByName(lists_.first, name, type);
    };
    no_access(record.no_access_app_groups, kApplication);
    full(record.full_access_app_groups, kApplication);
    no_access(record.no_access_services, kService);
    full(record.full_access_services, kService);
}

bool AppControlModel::SetCheck(bool full, std::size_t row, bool checked) {
    if (row >= lists_.rows.size()) return false;
    std::vector<bool>& list = full ? lists_.first : lists_.second;
    const std::vector<bool>& other = full ? lists_.second : lists_.first;
    if (checked && !list[row] && other[row]) return false;
    list[row] = checked;
    return true;
}

void AppControlModel::Collect(storage::UserRecord& record) const {
    record.no_access_app_groups = lists_.Checked(lists_.second, kApplication);
    record.no_access_services = lists_.Checked(lists_.second, kService);
    record.full_access_app_groups = lists_.Checked(lists_.first, kApplication);
    record.full_access_services = lists_.Checked(lists_.first, kService);
}

// ---- Erase Content

void EraseContentModel::Load(std::vector<GroupRow> rows, std::vector<std::string> era_names,
                             const storage::UserRecord& record) {
    lists_.Reset(std::move(rows));
    for (const std::string& name : record.outgoing_erase_app_groups)
        (void)lists_.CheckByName(lists_.first, name, kApplication);
    for (const std::string& name : record.incoming_erase_app_groups)
        (void)lists_.CheckByName(lists_.second, name, kApplication);
    for (const std::string& name : record.outgoing_erase_services)
        (void)lists_.CheckByName(lists_.first, name, kService);
    for (const std::string& name : record.incoming_erase_services)
        (void)lists_.CheckByName(lists_.second, name, kService);
    groups_.assign(era_names.rbegin(), era_names.rend());
    checked_.assign(groups_.size(), false);
    CheckNames(groups_, record.erase_content_groups, checked_);
}

void EraseContentModel::SetCheck(bool outgoing, std::size_t row, bool checked) {
    if (row < lists_.rows.size()) (outgoing ? lists_.first : lists_.second)[row] = checked;
}

void EraseContentModel::SetContentCheck(std::size_t row, bool checked) {
    if (row < checked_.size()) checked_[row] = checked;
}

void EraseContentModel::Collect(const std::string& phrases_text,
                                storage::UserRecord& record) const {
    record.outgoing_erase_phrases = TextToLines(phrases_text);
    record.outgoing_erase_app_groups = lists_.Checked(lists_.first, kApplication);
    record.outgoing_erase_services = lists_.Checked(lists_.first, kService);
    record.incoming_erase_app_groups = lists_.Checked(lists_.second, kApplication);
    record.incoming_erase_services = lists_.Checked(lists_.second, kService);
    record.erase_content_groups = CheckedNames(groups_, checked_);
}

// ---- Web Filters

void WebFiltersModel::Load(std::vector<std::string> site_groups,
                           std::vector<std::string> content_groups,
                           const storage::UserRecord& record) {
    site_groups_ = std::move(site_groups);
    content_ = std::move(content_groups);
    allowed_.assign(site_groups_.size(), false);
    blocked_.assign(site_groups_.size(), false);
    content_checked_.assign(content_.size(), false);
    strict_ = record.strict_web_access != 0;
    CheckNames(site_groups_, record.allowed_site_groups, allowed_);
    if (!strict_) CheckNames(site_groups_, record.blocked_site_groups, blocked_);
    CheckNames(content_, record.web_content_groups, content_checked_);
}

bool WebFiltersModel::SetSiteCheck(bool allow, std::size_t row, bool checked) {
    if (row >= site_groups_.size()) return false;
    std::vector<bool>& list = allow ? allowed_ : blocked_;
    const std::vector<bool>& other = allow ? blocked_ : allowed_;
    if (checked && other[row]) return false;
    list[row] = checked;
    return true;
}

void WebFiltersModel::SetContentCheck(std::size_t row, bool checked) {
    if (row < content_checked_.size()) content_checked_[row] = checked;
}

void WebFiltersModel::Collect(const std::string& blocked_text, const std::string& allowed_text,
                              storage::UserRecord& record) const {
    record.strict_web_access = strict_ ? 1 : 0;
    if (!strict_) {
        record.blocked_sites = TextToLines(blocked_text);
        record.blocked_site_groups = CheckedNames(site_groups_, blocked_);
    }
    record.allowed_sites = TextToLines(allowed_text);
    record.web_content_groups = CheckedNames(content_, content_checked_);
    record.allowed_site_groups = CheckedNames(site_groups_, allowed_);
}

// ---- group names

std::vector<std::string> WebSiteGroupNames(const CGroupCatalog& catalog) {
    return NamesOfType(catalog, kTypeWebSite);
}

std::vector<std::string> WebContentGroupNames(const CGroupCatalog& catalog) {
    std::vector<std::string> names;
    for (std::string& name : NamesOfType(catalog, kTypeWebContent)) {
        const GroupObject group = catalog.CreateGroup(kTypeWebContent, name);
        const auto* category = std::get_if<storage::ContentCategory>(&group);
        if (category != nullptr && category->deny_url.empty() && category->allow_url.empty()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

std::vector<std::string> EraseGroupNames(const CGroupCatalog& catalog) {
    return NamesOfType(catalog, kTypeEraseContent);
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

}  // namespace nfx::editors
