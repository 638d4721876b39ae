#pragma once
// The rules of a subject's property view that need no window: the id of a new subject, the
// adapter group its commands go to, and which command an Apply posts.
//
// Threads: any; the functions work only on their arguments.

#include <cstdint>
#include <vector>

#include "storage/records/user_record.h"

namespace nfx::editors {

inline constexpr std::uint32_t kFirstLocalUserId = 1001;
inline constexpr std::uint32_t kFirstComputerGroupId = 5001;
inline constexpr std::uint32_t kLocalUserKind = 1;

// Commands of a subject's Apply.
inline constexpr std::uint32_t kCmdUserTimeSettings = 1;
inline constexpr std::uint32_t kCmdUserConfiguration = 5;

// The lowest id not among the stored ones, from 1001 for a local user (kind 1) and from 5001 for
// any other kind.
[[nodiscard]] std::uint32_t NextFreeSubjectId(const std::vector<std::uint32_t>& stored_ids,
                                              std::uint32_t kind);

// Adapter group 1 (Internet side) for a local user, 2 (LAN side) for a computer group.
[[nodiscard]] std::uint32_t AdapterGroupOfKind(std::uint32_t kind);

// True when the records differ at most in their access periods and the time-restriction flag.
[[nodiscard]] bool SameExceptTimes(const storage::UserRecord& a, const storage::UserRecord& b);

// kCmdUserTimeSettings when only the times changed (or nothing), kCmdUserConfiguration otherwise.
[[nodiscard]] std::uint32_t ApplyCommand(const storage::UserRecord& working,
                                         const storage::UserRecord& saved);

}  // namespace nfx::editors
