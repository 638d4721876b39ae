#pragma once
// The group choices of a subject's sheet without a window: the "Application Control" page (groups
// the subject may always or never use), the "Web Filters" page (allowed and blocked web site
// groups and sites, web content groups, strict mode) and the "Erase Content" page (phrases erased
// from outgoing content, erase-content groups for incoming content, and the groups each
// direction applies to). Each model loads from a UserRecord and the group catalogue, keeps the
// check states the page shows, and writes its sections back into a record.
//
// Rows are matched by exact name and type; a stored name without a row is not shown and is
// dropped by the next collect.
//
// Threads: the window thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/records/user_record.h"

namespace nfx::editors {

class CGroupCatalog;

// One row of an application/service group list: the group's name and "Application" or "Service".
struct GroupRow {
    std::string name;
    std::string type;
    bool operator==(const GroupRow&) const = default;
};

// The rows both lists of a page hold: every service group (the user-defined ones, then the
// built-in services) and, for a local user (kind 1) only, every application group; sorted by
// name without regard to case, then by type.
[[nodiscard]] std::vector<GroupRow> AccessGroupRows(const CGroupCatalog& catalog,
                                                    std::uint32_t kind);

// Two lists over the same rows, each row checked or not in each list.
struct DualCheckList {
    std::vector<GroupRow> rows;
    std::vector<bool> first;   // Full Access / Outgoing
    std::vector<bool> second;  // No Access / Incoming

    void Reset(std::vector<GroupRow> new_rows);
    // Checks the row of that exact name and type in the list; false when there is none.
    bool CheckByName(std::vector<bool>& list, const std::string& name, const std::string& type);
    // The checked rows' names of one type, in row order.
    [[nodiscard]] std::vector<std::string> Checked(const std::vector<bool>& list,
                                                   const std::string& type) const;
};

// "Application Control": sections 23 and 27 (Full Access), 21 and 26 (No Access).
class AppControlModel {
public:
    void Load(std::vector<GroupRow> rows, const storage::UserRecord& record);
    // Sets a row's check in Full Access (full = true) or No Access. Checking a row that is checked
    // in the other list is refused (false, nothing changed); so is a row outside the list.
    bool SetCheck(bool full, std::size_t row, bool checked);
    void Collect(storage::UserRecord& record) const;
    [[nodiscard]] const DualCheckList& lists() const { return lists_; }

private:
    DualCheckList lists_;
};

// "Erase Content": sections 4 (phrases), 22 and 28 (Outgoing), 24 and 29 (Incoming), 25 (content
// groups). The same group may be checked in both directions.
class EraseContentModel {
public:
    // era_names: the ".era" streams in the order the group file lists them; the page shows them
    // in the reverse order.
    void Load(std::vector<GroupRow> rows, std::vector<std::string> era_names,
              const storage::UserRecord& record);
    void SetCheck(bool outgoing, std::size_t row, bool checked);
    void SetContentCheck(std::size_t row, bool checked);
    // phrases_text: the phrase box's text; its lines trimmed, empty ones dropped.
    void Collect(const std::string& phrases_text, storage::UserRecord& record) const;
    [[nodiscard]] const DualCheckList& lists() const { return lists_; }
    [[nodiscard]] const std::vector<std::string>& content_groups() const { return groups_; }
    [[nodiscard]] const std::vector<bool>& content_checked() const { return checked_; }

private:
    DualCheckList lists_;
    std::vector<std::string> groups_;
    std::vector<bool> checked_;
};

// "Web Filters": sections 0, 1, 13, 18, 19 and 32. A site group checked in one of the allow and
// block lists cannot be checked in the other. In strict mode sections 0 and 18 keep what the
// record held.
class WebFiltersModel {
public:
    // site_groups: the ".uct" groups; content_groups: the ".cat" categories without URL items.
    void Load(std::vector<std::string> site_groups, std::vector<std::string> content_groups,
              const storage::UserRecord& record);
    // A row's check in Allow (allow = true) or Block; refused (false) while the row is checked in
    // the other list, or outside the list.
    bool SetSiteCheck(bool allow, std::size_t row, bool checked);
    void SetContentCheck(std::size_t row, bool checked);
    void set_strict(bool strict) { strict_ = strict; }
    [[nodiscard]] bool strict() const { return strict_; }
    void Collect(const std::string& blocked_text, const std::string& allowed_text,
                 storage::UserRecord& record) const;

    [[nodiscard]] const std::vector<std::string>& site_groups() const { return site_groups_; }
    [[nodiscard]] const std::vector<bool>& allowed() const { return allowed_; }
    [[nodiscard]] const std::vector<bool>& blocked() const { return blocked_; }
    [[nodiscard]] const std::vector<std::string>& content_groups() const { return content_; }
    [[nodiscard]] const std::vector<bool>& content_checked() const { return content_checked_; }

private:
    std::vector<std::string> site_groups_;
    std::vector<bool> allowed_, blocked_;
    std::vector<std::string> content_;
    std::vector<bool> content_checked_;
    bool strict_ = false;
};

// The web site groups (".uct" streams) of the catalogue's file, in listing order.
[[nodiscard]] std::vector<std::string> WebSiteGroupNames(const CGroupCatalog& catalog);
// The ".cat" categories whose "Deny URL" and "Allow URL" lists are both empty.
[[nodiscard]] std::vector<std::string> WebContentGroupNames(const CGroupCatalog& catalog);
// The ".era" categories, in listing order.
[[nodiscard]] std::vector<std::string> EraseGroupNames(const CGroupCatalog& catalog);

// The lines of a text list as a box shows them, one per line.
[[nodiscard]] std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace nfx::editors
