#pragma once
// The Local Users and LAN Computers pages without a window: which names they list, the checks of
// the "Add User" dialog, and the Remove and Edit roads with their stores and commands.
//
// Threads: the window thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/editors/core/command_poster.h"
#include "console/editors/core/editor_prompter.h"
#include "protocol/service/command_codes.h"
#include "storage/records/adapter_group.h"
#include "storage/records/user_record.h"

namespace nfx::editors {

inline constexpr std::string_view kDefaultUserName = "Default User";
inline constexpr std::string_view kDefaultComputerName = "Default Computer";
inline constexpr std::string_view kEditUserTitle = "Edit User Name";
inline constexpr std::string_view kEnterUserNameText = "Please enter User Name";
inline constexpr std::string_view kDefaultNameInUseText = "User Name is already in use";
inline constexpr std::string_view kNameInUseText = "User name is already in use";

// A computer group as the computer group dialog gives it.
struct ComputerGroupDraft {
    std::string name;
    std::uint32_t kind = 2;
    storage::AddressEntry addresses{};  // first, last, network, mask
    std::vector<storage::ComputerEntry> computers;
};

// What the two pages need of the console's main frame: its tree items and views of the subjects,
// the service's active user and the stored names.
class SubjectViewHost : public CommandPoster {
public:
    // Creates the stored subject, its view and tree item: a local user (kind 1, no addresses) or
    // a computer group. false when the subject could not be stored (nothing is left behind).
    [[nodiscard]] virtual bool AddLocalUserView(const std::string& name, std::uint32_t& id) = 0;
    [[nodiscard]] virtual bool AddUserView(const ComputerGroupDraft& draft, std::uint32_t& id) = 0;
    // Removes the subject's tree item and view (the stored record stays).
    virtual void RemoveUserView(std::uint32_t id) = 0;
    // Renames the tree item and the stored local user; false when the store failed.
    [[nodiscard]] virtual bool UpdateLocalUserView(std::uint32_t id, const std::string& name) = 0;
    // Stores the group's new name, kind, addresses and computers and refreshes its view; false
    // when the store failed.
    [[nodiscard]] virtual bool UpdateUserView(std::uint32_t id,
                                              const ComputerGroupDraft& draft) = 0;
    // The name of the user the service reports as active; empty when none.
    [[nodiscard]] virtual std::string GetActiveUserName() = 0;
    // Whether a stored user or computer group has that name (letter case ignored).
    [[nodiscard]] virtual bool IsUserNameInUse(std::string_view name) = 0;
    // The adapter group (1 Internet, 2 LAN) the console holds in memory; nullptr when none.
    [[nodiscard]] virtual storage::AdapterGroup* Group(std::uint32_t id) = 0;
};

// Whether a page lists the subject: never "Default User" nor "Default Computer" (letter case
// ignored).
[[nodiscard]] bool IsListedSubjectName(std::string_view name);

// The "Add User" dialog's OK: the name trimmed on both sides, or nullopt after the refusal was
// shown ("Please enter User Name"; kLongNameText beyond kMaximumSubjectName characters; "User
// Name is already in use" for the two default names;
// "User name is already in use" for any stored subject's name, the edited one's own included).
[[nodiscard]] std::optional<std::string> CheckUserName(std::string_view typed,
                                                       EditorPrompter& prompter,
                                                       SubjectViewHost& host);

// Which page a road runs for.
enum class SubjectSide { kLocalUsers, kLanComputers };

// Remove, after the page's question was answered Yes: the local user's command 11 (adapter group
// 1, only when it is the service's active user) or the computer group's (group 2, always); the id
// taken out of the adapter group's users, stored and in the host's copy; the view removed; the
// record's stream destroyed. A failed command has shown its own box and the removal goes on.
// false when the adapter group could not be stored (the view and record then stay).
[[nodiscard]] bool RemoveSubject(SubjectSide side, std::uint32_t id, std::string_view name,
                                 SubjectViewHost& host);

// The LAN Computers page's Edit after the dialog's OK: the group stored through the host, then
// command 5 for adapter group 2 and the group. false (no command) when the store failed.
[[nodiscard]] bool EditComputerGroup(std::uint32_t id, const ComputerGroupDraft& draft,
                                     SubjectViewHost& host);

// The dialog's values of a stored computer group: kind, name, the first address entry (zeros
// when none) and the computers.
[[nodiscard]] ComputerGroupDraft DraftOfRecord(const storage::UserRecord& record);

}  // namespace nfx::editors
