#pragma once
// Test support: the part of a SubjectViewHost that stores new subjects as the main frame does
// (CreateSubjectRecord: the record, and its id in the stored adapter group).

#include <string>

#include "console/editors/core/subjects/subject_list.h"
#include "console/editors/core/subjects/subject_logic.h"

namespace nfx::editors::testing {

class StoringSubjectHost : public SubjectViewHost {
public:
    bool AddLocalUserView(const std::string& name, std::uint32_t& id) override {
        return AddUserView(ComputerGroupDraft{name, kLocalUserKind, {}, {}}, id);
    }
    bool AddUserView(const ComputerGroupDraft& draft, std::uint32_t& id) override {
        storage::UserRecord record;
        if (!CreateSubjectRecord(draft.name, draft.kind, draft.addresses, draft.computers,
                                 record)) {
            return false;
        }
        id = record.id;
        return true;
    }
};

}  // namespace nfx::editors::testing
