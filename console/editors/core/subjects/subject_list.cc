/*
 * Carries out the name checks, removal and editing behind the subject pages, reaching the window,
 * the service and the console's in-memory groups through SubjectViewHost. A typed name passes
 * CheckUserName, which gives back the trimmed text or shows one refusal. RemoveSubject works in a
 * fixed order of command, adapter group, view and record, while EditComputerGroup stores first and
 * posts afterwards. Adapter groups exist twice, in the store and in the host, and
 * RemoveFromAdapterGroup changes both.
 */
#include "console/editors/core/subjects/subject_list.h"

#include <algorithm>

#include "console/editors/core/groups/group_catalog.h"
#include "console/editors/core/groups/group_editors.h"
#include "console/editors/core/subjects/subject_logic.h"
#include "platform/base/case_fold.h"

namespace nfx::editors {

namespace {

using platform::EqualsNoCase;

void EraseId(std::vector<std::uint32_t>& ids, std::uint32_t id) {
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

// Takes the id out of the stored adapter group and out of the host's copy, so that a later save
// of either keeps it out.
bool RemoveFromAdapterGroup(std::uint32_t group_id, std::uint32_t id, SubjectViewHost& host) {
    storage::AdapterGroup stored;
    if (!stored.Load(group_id)) return false;
    if (stored.group_id == 0) {  // never stored: nothing to take out of the file
        stored.group_id = group_id;
        stored.group_type = group_id;
    }
    EraseId(stored.group_users, id);
    // The host's copy changes only after this save succeeded, so a failed save leaves its list as
    // it was.
    if (!stored.Save()) return false;
    if (storage::AdapterGroup* held = host.Group(group_id)) EraseId(held->group_users, id);
    return true;
}

}  // namespace

bool IsListedSubjectName(std::string_view name) {
    return !EqualsNoCase(name, kDefaultUserName) && !EqualsNoCase(name, kDefaultComputerName);
}

std::optional<std::string> CheckUserName(std::string_view typed, EditorPrompter& prompter,
                                         SubjectViewHost& host) {
    std::string name = TrimBlanks(typed);
    std::string_view refusal;
    if (name.empty()) {
        refusal = kEnterUserNameText;
    } else if (CharacterCount(name) > kMaximumSubjectName) {
        refusal = kLongNameText;
    } else if (!IsListedSubjectName(name)) {
        refusal = kDefaultNameInUseText;
    } else if (host.IsUserNameInUse(name)) {
        refusal = kNameInUseText;
    }
    if (!refusal.empty()) {
        prompter.ShowMessage(refusal, kPlainCaption, BoxIcon::kInformation);
        return std::nullopt;
    }
    return name;
}

bool RemoveSubject(SubjectSide side, std::uint32_t id, std::string_view name,
                   SubjectViewHost& host) {
    const bool local = side == SubjectSide::kLocalUsers;
    const std::uint32_t group_id = local ? 1 : 2;
    // This has to come before the group is changed, so that the command goes out while the stored
    // group still lists the id.
    if (!local || EqualsNoCase(name, host.GetActiveUserName())) {
        (void)host.Signal(group_id, id, kEveryInstance, engine::kCmdRemoveUser, kPostWithBoxes);
    }
    if (!RemoveFromAdapterGroup(group_id, id, host)) return false;
    host.RemoveUserView(id);
    storage::UserRecord record;
    // Load gives 0 on success; comparing the id keeps DeleteStream from acting on a record that
    // carries another id.
    if (record.Load(id) == 0 && record.id == id) record.DeleteStream();
    return true;
}

bool EditComputerGroup(std::uint32_t id, const ComputerGroupDraft& draft, SubjectViewHost& host) {
    if (!host.UpdateUserView(id, draft)) return false;
    (void)host.Signal(2, id, kEveryInstance, engine::kCmdUserConfiguration, kPostWithBoxes);
    return true;
}

ComputerGroupDraft DraftOfRecord(const storage::UserRecord& record) {
    ComputerGroupDraft draft;
    draft.name = record.name;
    draft.kind = record.kind;
    // The draft has room for one entry, so further entries of the record are not carried over.
    if (!record.address_entries.empty()) draft.addresses = record.address_entries.front();
    draft.computers = record.computer_entries;
    return draft;
}

}  // namespace nfx::editors
