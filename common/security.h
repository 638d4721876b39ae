#pragma once
// The security descriptors the programs put on the objects they create, and the privilege switch.
//
// A descriptor here is the product's access list (who is allowed or denied which rights); the
// object layer stands it in for the owner, group and mode of the object's backing file
// (ObjectSecurityFor, and platform/kobj/security.h for what the modes mean). Rights are the
// system's access masks.
//
// - BuildAdminSD: NETWORK denied everything, Authenticated Users may read, Administrators have
//   full access. On Linux: users read (wait on what a wait leaves unchanged, read a mapping),
//   administrators read and write; nothing is reachable from another machine.
// - BuildUserSD: Administrators have full access; Authenticated Users may connect, read, write,
//   change state and synchronise (generic read and write and SYNCHRONIZE), never change the
//   object's owner or access list (no WRITE_DAC, WRITE_OWNER or DELETE). On Linux: users read and
//   write; only the owner (the creator) and root may change the file's owner or mode.
//
// Descriptors and lists are per call; nothing here keeps state.

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "platform/kobj/security.h"

namespace nfx::common {

// Access masks.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kDeleteRight = 0x00010000;
inline constexpr std::uint32_t kReadControl = 0x00020000;
inline constexpr std::uint32_t kWriteDac = 0x00040000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;
inline constexpr std::uint32_t kSynchronizeRight = 0x00100000;
inline constexpr std::uint32_t kQueryStateRight = 0x00000001;  // event/mutex query; read data
inline constexpr std::uint32_t kModifyStateRight =
    0x00000002;  // event/semaphore change; write data
// The administrators' full rights of the user descriptor: generic all, the standard rights and
// the specific rights 0x1F.
inline constexpr std::uint32_t kAdministratorsUserSDRights = 0x101F001F;
// What authenticated users get from the user descriptor.
inline constexpr std::uint32_t kAuthenticatedUsersUserSDRights =
    kGenericRead | kGenericWrite | kSynchronizeRight;

enum class Trustee { kNetwork, kAuthenticatedUsers, kAdministrators };

struct AccessEntry {
    Trustee trustee;
    bool allow;
    std::uint32_t rights;
};

struct AccessList {
    std::uint8_t revision = 2;
    std::vector<AccessEntry> entries;
};

struct SecurityDescriptor {
    bool initialised = false;
    bool dacl_present = false;
    bool dacl_defaulted = false;
    const AccessList* dacl = nullptr;  // present and null: everybody may do everything
};

struct SecurityAttributes {
    SecurityDescriptor* descriptor = nullptr;
    bool inherit_handle = false;
};

// Initialises descriptor with the administrators' list. Returns the list, which the caller frees
// with FreeAdminSD once the object is created; null on failure (null descriptor: 87; no memory:
// 8), after the trace line "BuildAdminSD failed with error %lu" at level 1.
[[nodiscard]] AccessList* BuildAdminSD(SecurityDescriptor* descriptor);
// BuildAdminSD on the NT family; null (and the descriptor untouched) on Windows 9x.
[[nodiscard]] AccessList* BuildAdminSDIfNT(SecurityDescriptor* descriptor);
// Initialises descriptor with the users' list. Returns the list (free with FreeUserSD), or null
// with nothing left allocated.
[[nodiscard]] AccessList* BuildUserSD(SecurityDescriptor* descriptor);
void FreeAdminSD(AccessList* list);  // null is allowed
void FreeUserSD(AccessList* list);   // null is allowed

// The object security for creating an object with these attributes: no attributes or no
// descriptor give the default (creator and administrators only); a present but null list lets
// users read and write.
[[nodiscard]] kobj::ObjectSecurity ObjectSecurityFor(const SecurityAttributes* attributes);

// The process whose privileges are adjusted: on Linux only the calling process.
struct ProcessToken {
    pid_t pid = 0;
};
[[nodiscard]] ProcessToken CurrentProcessToken();

// Looks the privilege up and enables (or disables) it in the token (proc::SetPrivilege tells which
// capability stands for which privilege). True when that succeeded; false for an unknown name,
// another process's token, or a capability the process is not permitted to hold.
[[nodiscard]] bool EnablePrivilege(ProcessToken token, const char* privilege_name, bool enable);

}  // namespace nfx::common
