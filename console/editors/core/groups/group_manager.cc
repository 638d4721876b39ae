#include "console/editors/core/groups/group_manager.h"

#include <algorithm>
#include <initializer_list>

#include "console/editors/core/groups/group_change_counter.h"
#include "platform/base/case_fold.h"
#include "storage/records/url_category.h"

namespace nfx::editors {
namespace {

using console::BoxIcon;
using platform::CompareNoCase;
using platform::EqualsNoCase;

constexpr std::string_view kMainFrameSection = "MainFrame";
constexpr std::string_view kContentWarningEntry = "ContentWarning";

// Fills each "%s" of the text with the next value.
std::string Format(std::string_view text, std::initializer_list<std::string_view> values) {
    std::string out;
    auto value = values.begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's' && value != values.end()) {
            out += *value++;
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

void SortEntries(std::vector<GroupEntry>& rows, int column) {
    std::stable_sort(rows.begin(), rows.end(), [column](const GroupEntry& a, const GroupEntry& b) {
        const std::string_view a1 = column == 0 ? a.name : a.type;
        const std::string_view b1 = column == 0 ? b.name : b.type;
        const int first = CompareNoCase(a1, b1);
        if (first != 0) return first < 0;
        const std::string_view a2 = column == 0 ? a.type : a.name;
        const std::string_view b2 = column == 0 ? b.type : b.name;
        return CompareNoCase(a2, b2) < 0;
    });
}

GroupManager::GroupManager(EditorPrompter& prompter, std::string file)
    : prompter_(prompter), file_(std::move(file)) {}

bool GroupManager::Init() { return CGroupCatalog::Open(file_, catalog_) == 0; }

void GroupManager::Activate() {
    if (!catalog_ || activations_ != 0) return;
    groups_ = catalog_->ListGroups(kTypeAll);
    SetFilter(filter_);
    ++activations_;
}

bool GroupManager::Shows(const GroupEntry& entry) const {
    return filter_.empty() || filter_ == kAllName || filter_ == entry.type;
}

void GroupManager::SetFilter(std::string_view filter) {
    filter_ = std::string(filter);
    rows_.clear();
    for (const GroupEntry& entry : groups_) {
        if (Shows(entry)) rows_.push_back(entry);
    }
    SortEntries(rows_, 1);
}

void GroupManager::AddRow(const GroupEntry& entry) {
    rows_.push_back(entry);
    SortEntries(rows_, 1);
}

std::string GroupManager::NewType(int selected_row) const {
    if (!filter_.empty() && filter_ != kAllName) return filter_;
    if (selected_row < 0 || static_cast<std::size_t>(selected_row) >= rows_.size()) return {};
    return rows_[static_cast<std::size_t>(selected_row)].type;
}

bool GroupManager::GroupCreated(std::string_view type, std::string_view typed_name,
                                std::string_view sites_text) {
    const std::string name = TrimBlanks(typed_name);
    if (name.empty()) return false;
    if (type == kWebSiteName && !WriteWebSites(name, sites_text)) {
        prompter_.ShowMessage("Unable to save group", kWebSiteName, BoxIcon::kError);
        return false;
    }
    const GroupEntry entry{std::string(type), name, 0};
    groups_.push_back(entry);
    AddRow(entry);
    RaiseGroupChangeCounter();
    return true;
}

bool GroupManager::ReadWebSites(std::string_view name, std::string& text) {
    storage::UrlCategory category(file_);
    std::vector<std::uint8_t> buffer;
    bool read = category.LoadIndex(name);
    if (read) {
        buffer.resize(category.urls_length());
        read = category.ReadUrlsText(buffer) == 0;
    }
    if (!read) {
        prompter_.ShowMessage("Unable to read web sites from file", "File Error",
                              BoxIcon::kWarning);
        return false;
    }
    text.assign(buffer.begin(), buffer.end());
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return true;
}

bool GroupManager::WriteWebSites(std::string_view name, std::string_view text) {
    storage::UrlCategory category(file_);
    category.name = std::string(name);
    return category.SaveText(text);
}

bool GroupManager::CanDelete(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return false;
    const GroupEntry& shown = rows_[static_cast<std::size_t>(row)];
    const auto it = std::find(groups_.begin(), groups_.end(), shown);
    return it == groups_.end() || it->builtin == 0;
}

bool GroupManager::DeleteRow(int row) {
    if (!catalog_ || row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return false;
    const GroupEntry entry = rows_[static_cast<std::size_t>(row)];
    if (entry.type.empty() || entry.name.empty()) return false;
    const std::string question = Format(
        "Deleting this %s group will disable all rules using this group.\nDo you want to delete "
        "%s group '%s' from the system?",
        {entry.type, entry.type, entry.name});
    if (!prompter_.Confirm(question, kPlainCaption, BoxIcon::kWarning, QuestionButtons::kYesNo)) {
        return false;
    }
    if (catalog_->DeleteGroup(entry.type, entry.name) != 0) {
        prompter_.ShowMessage("Unable to delete group", entry.type, BoxIcon::kError);
        return false;
    }
    rows_.erase(rows_.begin() + row);
    const auto it = std::find(groups_.begin(), groups_.end(), entry);
    if (it != groups_.end()) groups_.erase(it);
    RaiseGroupChangeCounter();
    return true;
}

void GroupManager::GroupsAdded(const std::vector<GroupEntry>& entries) {
    for (const GroupEntry& entry : entries) {
        groups_.push_back(entry);
        rows_.push_back(entry);
    }
    SortEntries(rows_, 1);
}

void GroupManager::GroupsRemoved(const std::vector<GroupEntry>& entries) {
    for (const GroupEntry& entry : entries) {
        const auto it = std::find(groups_.begin(), groups_.end(), entry);
        if (it != groups_.end()) groups_.erase(it);
        const auto row = std::find(rows_.begin(), rows_.end(), entry);
        if (row != rows_.end()) rows_.erase(row);
    }
}

bool ContentWarningSuppressed(console::Profile& profile) {
    const auto value = profile.GetBinary(kMainFrameSection, kContentWarningEntry);
    return value && std::any_of(value->begin(), value->end(), [](std::uint8_t b) { return b; });
}

void SuppressContentWarning(console::Profile& profile) {
    (void)profile.WriteBinary(kMainFrameSection, kContentWarningEntry, {1, 0, 0, 0});
}

// ---- import and export

ImportExportGroups::ImportExportGroups(EditorPrompter& prompter, Notify notify,
                                       std::string system_file)
    : prompter_(prompter), notify_(std::move(notify)), system_file_(std::move(system_file)) {}

std::string ImportExportGroups::WithDflExtension(std::string path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) path += ".dfl";
    return path;
}

bool ImportExportGroups::Choose(Side side, std::string_view text) {
    const std::size_t index = Index(side);
    const std::string& other = texts_[1 - index];
    if (!text.empty() && text == other) {
        prompter_.ShowMessage("Import and Export file names can not be the same", "Error",
                              BoxIcon::kWarning);
        return false;
    }
    if (catalogs_[index] && texts_[index] == text) return true;
    catalogs_[index].reset();
    rows_[index].clear();
    texts_[index] = std::string(text);
    if (text.empty()) return true;
    const std::string file =
        EqualsNoCase(text, kSystemGroupsName) ? system_file_ : std::string(text);
    if (CGroupCatalog::Open(file, catalogs_[index]) != 0) {
        prompter_.ShowMessage(Format("Unable to read the groups of %s", {file}), "Error",
                              BoxIcon::kError);
        return false;
    }
    Fill(side);
    return true;
}

std::string ImportExportGroups::CurrentText(Side side) const { return texts_[Index(side)]; }

void ImportExportGroups::Fill(Side side) {
    const std::size_t index = Index(side);
    rows_[index] = catalogs_[index] ? catalogs_[index]->CollectGroups(kImportExportMask, true)
                                    : std::vector<GroupEntry>{};
}

bool ImportExportGroups::ImportIsSystem() const {
    const auto& catalog = catalogs_[Index(Side::kImport)];
    return catalog && catalog->file() == system_file_;
}

void ImportExportGroups::Copy(std::vector<int> selected) {
    auto& target = catalogs_[Index(Side::kImport)];
    const auto& source = catalogs_[Index(Side::kExport)];
    if (!target || !source) return;
    prompter_.BeginWaitCursor();
    std::sort(selected.begin(), selected.end());
    std::vector<GroupEntry> added;
    const std::vector<GroupEntry> sources = rows_[Index(Side::kExport)];
    const std::vector<GroupEntry>& targets = rows_[Index(Side::kImport)];
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
        if (*it < 0 || static_cast<std::size_t>(*it) >= sources.size()) continue;
        const GroupEntry& entry = sources[static_cast<std::size_t>(*it)];
        const bool exists = std::any_of(targets.begin(), targets.end(), [&](const GroupEntry& e) {
            return e.name == entry.name && e.type == entry.type;
        });
        if (exists &&
            !prompter_.Confirm("Please confirm to replace existing Group(s)", "Confirm Import",
                               BoxIcon::kWarning, QuestionButtons::kOkCancel)) {
            continue;
        }
        const bool was_there = target->GroupExists(entry);
        const CopyResult result = target->CopyGroup(entry.type, entry.name, *source);
        if (result == CopyResult::kInvalidName) {
            prompter_.ShowMessage(Format("The %s group '%s' was not imported: its name cannot be "
                                         "a group name.",
                                         {entry.type, entry.name}),
                                  "Import", BoxIcon::kWarning);
        } else if (result != CopyResult::kCopied) {
            prompter_.ShowMessage(
                Format("The %s group '%s' could not be copied.", {entry.type, entry.name}),
                "Import", BoxIcon::kError);
        } else if (!was_there && !exists) {
            added.push_back({entry.type, entry.name, 0});
        }
    }
    Fill(Side::kImport);
    if (ImportIsSystem()) {
        RaiseGroupChangeCounter();
        if (notify_) notify_(true, added);
    }
    prompter_.EndWaitCursor();
}

void ImportExportGroups::Remove(std::vector<int> selected) {
    auto& target = catalogs_[Index(Side::kImport)];
    if (!target || selected.empty()) return;
    const bool system = ImportIsSystem();
    if (system &&
        !prompter_.Confirm("Please confirm to remove Group(s) from the system.", "Confirm Remove",
                           BoxIcon::kWarning, QuestionButtons::kOkCancel)) {
        return;
    }
    prompter_.BeginWaitCursor();
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    std::vector<GroupEntry>& rows = rows_[Index(Side::kImport)];
    std::vector<GroupEntry> removed;
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
        if (*it < 0 || static_cast<std::size_t>(*it) >= rows.size()) continue;
        const GroupEntry entry = rows[static_cast<std::size_t>(*it)];
        if (target->DeleteGroup(entry.type, entry.name) != 0) continue;
        rows.erase(rows.begin() + *it);
        removed.push_back(entry);
    }
    if (system) {
        RaiseGroupChangeCounter();
        if (notify_) notify_(false, removed);
    }
    prompter_.EndWaitCursor();
}

}  // namespace nfx::editors
