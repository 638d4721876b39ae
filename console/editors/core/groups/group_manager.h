#pragma once
// The logic of the Group Management page and of the Import/Export Groups dialog: the rows they
// show, their sorting, deleting with a confirmation, copying between two group files, and the
// console-wide change count. The Qt page and dialog in ui/ run the editors and show the rows.
//
// Threads: the window thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/editors/core/editor_prompter.h"
#include "console/editors/core/groups/group_catalog.h"
#include "console/shell/core/profile.h"

namespace nfx::editors {

// Rows by (name, type) without regard to case: column 0 by name then type, any other column by
// type then name.
void SortEntries(std::vector<GroupEntry>& rows, int column);

class GroupManager {
public:
    explicit GroupManager(EditorPrompter& prompter, std::string file = "ichgroup.dfl");

    // Builds the catalogue; false (and no groups) when the group file fails its checks.
    bool Init();
    // The first activation loads every group; later ones change nothing.
    void Activate();
    // Rows of the filter ("<All>" or empty: all types), sorted by type.
    void SetFilter(std::string_view filter);
    void SortBy(int column) { SortEntries(rows_, column); }

    // The type New creates: the filter's, or the selected row's for "<All>"; empty for none.
    [[nodiscard]] std::string NewType(int selected_row) const;
    // A new group saved by its editor: listed, and the change counted. Web site groups are
    // stored here first (false with "Unable to save group" when that fails).
    bool GroupCreated(std::string_view type, std::string_view typed_name,
                      std::string_view sites_text = {});
    // The stored site text of a web site group for its editor; false (with "Unable to read web
    // sites from file") when it cannot be read.
    bool ReadWebSites(std::string_view name, std::string& text);
    // Stores an edited web site group's text.
    bool WriteWebSites(std::string_view name, std::string_view text);
    // Deletes the row's group after the question; true when deleted.
    bool DeleteRow(int row);
    [[nodiscard]] bool CanDelete(int row) const;
    // Groups added or removed elsewhere (the import/export dialog).
    void GroupsAdded(const std::vector<GroupEntry>& entries);
    void GroupsRemoved(const std::vector<GroupEntry>& entries);

    [[nodiscard]] const std::vector<GroupEntry>& rows() const { return rows_; }
    [[nodiscard]] const std::vector<GroupEntry>& groups() const { return groups_; }
    [[nodiscard]] const std::string& filter() const { return filter_; }
    [[nodiscard]] const std::string& file() const { return file_; }

private:
    [[nodiscard]] bool Shows(const GroupEntry& entry) const;
    void AddRow(const GroupEntry& entry);

    EditorPrompter& prompter_;
    std::string file_;
    std::unique_ptr<CGroupCatalog> catalog_;
    int activations_ = 0;
    std::vector<GroupEntry> groups_;
    std::vector<GroupEntry> rows_;
    std::string filter_ = std::string(kAllName);
};

// The "ContentWarning" setting of the section "MainFrame": non-zero suppresses the question
// before a web content group is edited.
[[nodiscard]] bool ContentWarningSuppressed(console::Profile& profile);
void SuppressContentWarning(console::Profile& profile);

// The Import/Export Groups dialog's two sides.
enum class Side { kExport = 0, kImport = 1 };

// The display name that stands for the system's own group file.
inline constexpr std::string_view kSystemGroupsName = "Haloway";
// Types that take part in import and export: service, web content, file type, web site, erase
// content and content type.
inline constexpr std::uint32_t kImportExportMask = 222;

class ImportExportGroups {
public:
    // Told about groups added to or removed from the system's group file.
    using Notify = std::function<void(bool added, const std::vector<GroupEntry>& entries)>;

    ImportExportGroups(EditorPrompter& prompter, Notify notify,
                       std::string system_file = "ichgroup.dfl");

    // A path from the file dialog: ".dfl" appended when it has no extension.
    [[nodiscard]] static std::string WithDflExtension(std::string path);
    // Chooses the file of one side ("Haloway", a path, or empty). False, with the message, when
    // it equals the other side's; the side then keeps its file. Also false when the file fails
    // its checks (the side is then empty).
    bool Choose(Side side, std::string_view text);
    // The text the side's choice list shows for its current file.
    [[nodiscard]] std::string CurrentText(Side side) const;
    // ">": copies the export rows (indexes into rows(kExport)) into the import file.
    void Copy(std::vector<int> selected);
    // "<": deletes the import rows from the import file.
    void Remove(std::vector<int> selected);
    void SortBy(Side side, int column) { SortEntries(rows_[Index(side)], column); }

    [[nodiscard]] const std::vector<GroupEntry>& rows(Side side) const {
        return rows_[Index(side)];
    }
    [[nodiscard]] bool HasCatalog(Side side) const { return catalogs_[Index(side)] != nullptr; }

private:
    static std::size_t Index(Side side) { return static_cast<std::size_t>(side); }
    [[nodiscard]] bool ImportIsSystem() const;
    void Fill(Side side);

    EditorPrompter& prompter_;
    Notify notify_;
    std::string system_file_;
    std::array<std::string, 2> texts_;
    std::array<std::unique_ptr<CGroupCatalog>, 2> catalogs_;
    std::array<std::vector<GroupEntry>, 2> rows_;
};

}  // namespace nfx::editors
