#pragma once
// The rules of a subject's property view that need no window: the id of a new subject, the
// adapter group its commands go to, and which command an Apply posts.
//
// Threads: any; the functions work only on their arguments.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/editors/core/command_poster.h"
#include "console/editors/core/editor_prompter.h"
#include "protocol/service/command_codes.h"
#include "storage/records/user_record.h"

namespace nfx::editors {

inline constexpr std::uint32_t kFirstLocalUserId = 1001;
inline constexpr std::uint32_t kFirstComputerGroupId = 5001;
inline constexpr std::uint32_t kLocalUserKind = 1;

// Commands of a subject's Apply.

// The lowest id not among the stored ones, from 1001 for a local user (kind 1) and from 5001 for
// any other kind.
[[nodiscard]] std::uint32_t NextFreeSubjectId(const std::vector<std::uint32_t>& stored_ids,
                                              std::uint32_t kind);

// Adapter group 1 (Internet side) for a local user, 2 (LAN side) for a computer group.
[[nodiscard]] std::uint32_t AdapterGroupOfKind(std::uint32_t kind);

// True when the records differ at most in their access periods and the time-restriction flag.
[[nodiscard]] bool SameExceptTimes(const storage::UserRecord& a, const storage::UserRecord& b);

// engine::kCmdUserTimeSettings when only the times changed (or nothing),
// engine::kCmdUserConfiguration otherwise.
[[nodiscard]] std::uint32_t ApplyCommand(const storage::UserRecord& working,
                                         const storage::UserRecord& saved);

// The caption of the Access Control page by kind: 1 the name; 2 "%s [%s]"; 4 "%s IP Range[%s -
// %s]"; 8 "%s Network[%s] Mask[%s]"; 16 "%s: %s" with the computers' names joined by ", "; empty
// for another kind (the caption stays as it was).
[[nodiscard]] std::string SubjectCaption(const storage::UserRecord& record);

inline constexpr std::string_view kNotSavedText = "The changes could not be saved.";

// The subject's new record: the next free id, the name, kind, addresses (last 0: the first
// again; for kind 8 the entry's range is 0) and computers; stored at once, and its id appended to
// the users of adapter group 1 (local user) or 2, which is stored. false when a store fails (the
// record's stream is then removed again).
[[nodiscard]] bool CreateSubjectRecord(std::string_view name, std::uint32_t kind,
                                       const storage::AddressEntry& addresses,
                                       const std::vector<storage::ComputerEntry>& computers,
                                       storage::UserRecord& out);

// The records of one subject's view: the saved record (as last loaded or applied) and the Apply
// road. A new subject's saved record is an empty new one, so its first Apply posts 5.
class SubjectEditor {
public:
    SubjectEditor(EditorPrompter& prompter, CommandPoster& poster);

    // Takes the record as loaded; keep_saved leaves the saved record as it is (a new subject's).
    void Load(const storage::UserRecord& record, bool keep_saved);
    [[nodiscard]] bool IsModified(const storage::UserRecord& working) const;

    // Stores the working record and posts ApplyCommand for the subject to adapter group 1 (local
    // user) or 2, every instance, with message boxes. A failed store shows kNotSavedText and posts
    // nothing; a failed command keeps the saved record, so the change still shows as modified.
    // The command's result (kStatusUnavailable-like 0xFFFFFFFF for a failed store).
    std::uint32_t Apply(const storage::UserRecord& working);

    [[nodiscard]] const storage::UserRecord& saved() const { return saved_; }

private:
    EditorPrompter& prompter_;
    CommandPoster& poster_;
    storage::UserRecord saved_;
};

}  // namespace nfx::editors
