#include "console/editors/core/subject_logic.h"

#include <algorithm>

namespace nfx::editors {

std::uint32_t NextFreeSubjectId(const std::vector<std::uint32_t>& stored_ids, std::uint32_t kind) {
    std::uint32_t id = kind == kLocalUserKind ? kFirstLocalUserId : kFirstComputerGroupId;
    while (std::find(stored_ids.begin(), stored_ids.end(), id) != stored_ids.end()) ++id;
    return id;
}

std::uint32_t AdapterGroupOfKind(std::uint32_t kind) { return kind == kLocalUserKind ? 1 : 2; }

bool SameExceptTimes(const storage::UserRecord& a, const storage::UserRecord& b) {
    storage::UserRecord copy = b;
    copy.access_periods = a.access_periods;
    copy.time_restrictions_on = a.time_restrictions_on;
    return a.Equals(copy);
}

std::uint32_t ApplyCommand(const storage::UserRecord& working, const storage::UserRecord& saved) {
    return SameExceptTimes(working, saved) ? kCmdUserTimeSettings : kCmdUserConfiguration;
}

}  // namespace nfx::editors
