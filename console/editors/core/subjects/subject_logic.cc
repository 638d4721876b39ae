/*
 * Creates subject records and applies edits to them, keeping record, adapter group and service
 * command in step. CreateSubjectRecord takes a free id, saves the record and then enters the id in
 * the group chosen by kind, undoing the record if the group fails. SubjectEditor remembers the
 * last applied record; Apply compares the working one with it to choose the command, saves, and
 * posts to that same group.
 */
#include "console/editors/core/subjects/subject_logic.h"

#include <algorithm>
#include <cstring>

#include "storage/records/adapter_group.h"

namespace nfx::editors {

std::uint32_t NextFreeSubjectId(const std::vector<std::uint32_t>& stored_ids, std::uint32_t kind) {
    // With 1001 and 1003 stored, a local user gets 1002. Ids freed by a removal are thus given out
    // again, so an id left behind in a group's users would come to mean the new subject.
    std::uint32_t id = kind == kLocalUserKind ? kFirstLocalUserId : kFirstComputerGroupId;
    while (std::find(stored_ids.begin(), stored_ids.end(), id) != stored_ids.end()) ++id;
    return id;
}

std::uint32_t AdapterGroupOfKind(std::uint32_t kind) { return kind == kLocalUserKind ? 1 : 2; }

bool SameExceptTimes(const storage::UserRecord& a, const storage::UserRecord& b) {
    // The time fields are made equal in a copy, so Equals then judges everything else it compares.
    storage::UserRecord copy = b;
    copy.access_periods = a.access_periods;
    copy.time_restrictions_on = a.time_restrictions_on;
    return a.Equals(copy);
}

std::uint32_t ApplyCommand(const storage::UserRecord& working, const storage::UserRecord& saved) {
    return SameExceptTimes(working, saved) ? engine::kCmdUserTimeSettings
                                           : engine::kCmdUserConfiguration;
}

namespace {

std::string Dotted(std::uint32_t address) {
    // The shift binds tighter than the mask, so 0x0A000001 becomes 10.0.0.1.
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

std::string SubjectCaption(const storage::UserRecord& record) {
    switch (record.kind) {
        case 1:
            return record.name;
        case 2:
            return record.name + " [" + Dotted(record.first_group_address) + "]";
        case 4:
            return record.name + " IP Range[" + Dotted(record.first_group_address) + " - " +
                   Dotted(record.last_group_address) + "]";
        case 8:
            return record.name + " Network[" + Dotted(record.subnet_address) + "] Mask[" +
                   Dotted(record.subnet_mask) + "]";
        case 16: {
            std::string names;
            for (const storage::ComputerEntry& entry : record.computer_entries) {
                if (!names.empty()) names += ", ";
                // The name is a fixed array; the bounded length keeps the read inside it even
                // without a terminator.
                names.append(entry.name, strnlen(entry.name, sizeof entry.name));
            }
            return record.name + ": " + names;
        }
        default:
            return std::string();
    }
}

bool CreateSubjectRecord(std::string_view name, std::uint32_t kind,
                         const storage::AddressEntry& addresses,
                         const std::vector<storage::ComputerEntry>& computers,
                         storage::UserRecord& out) {
    std::vector<std::uint32_t> ids;
    (void)storage::ListUserRecords(ids);
    storage::UserRecord record;
    // Record 0 serves as the starting point, so fields not set below keep the values it gives.
    if (storage::GetUserRecord(0, record) != 0) return false;
    record.id = NextFreeSubjectId(ids, kind);
    record.name = std::string(name);
    record.kind = kind;
    record.computer_entries = computers;
    record.first_group_address = addresses.first;
    record.last_group_address = addresses.last == 0 ? addresses.first : addresses.last;
    record.subnet_address = addresses.subnet;
    record.subnet_mask = addresses.mask;
    storage::AddressEntry entry = addresses;
    if (kind == 8) entry.first = entry.last = 0;
    record.address_entries = {entry};
    // The record is saved before its id enters the group, so the group is not stored with an id
    // that has no record yet. Both failures below delete the stream again.
    if (record.Save() != 0) return false;
    const std::uint32_t group_id = AdapterGroupOfKind(kind);
    storage::AdapterGroup group;
    if (!group.Load(group_id)) {
        record.DeleteStream();
        return false;
    }
    if (group.group_id == 0) {  // a group not stored yet: it is this group, on its own side
        group.group_id = group_id;
        group.group_type = group_id;
    }
    group.group_users.push_back(record.id);
    if (!group.Save()) {
        record.DeleteStream();
        return false;
    }
    // The caller's record is written only on success.
    out = std::move(record);
    return true;
}

SubjectEditor::SubjectEditor(EditorPrompter& prompter, CommandPoster& poster)
    : prompter_(prompter), poster_(poster) {}

void SubjectEditor::Load(const storage::UserRecord& record, bool keep_saved) {
    if (!keep_saved) saved_ = record;
}

bool SubjectEditor::IsModified(const storage::UserRecord& working) const {
    return !working.Equals(saved_);
}

std::uint32_t SubjectEditor::Apply(const storage::UserRecord& working) {
    // The command is chosen while saved_ still holds the old state; once it is replaced, the
    // comparison would find no difference.
    const std::uint32_t command = ApplyCommand(working, saved_);
    storage::UserRecord stored = working;
    if (stored.Save() != 0) {
        prompter_.ShowMessage(kNotSavedText, kPlainCaption, BoxIcon::kError);
        return 0xFFFFFFFF;
    }
    const std::uint32_t result = poster_.Signal(AdapterGroupOfKind(working.kind), working.id,
                                                kEveryInstance, command, kPostWithBoxes);
    if (result == 0) saved_ = working;
    return result;
}

}  // namespace nfx::editors
