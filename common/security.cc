#include "common/security.h"

#include <unistd.h>

#include <new>

#include "common/platform_tests.h"
#include "common/trace_log.h"
#include "platform/base/status.h"
#include "platform/proc/account.h"

namespace nfx::common {
namespace {

bool GrantsRead(std::uint32_t rights) {
    return (rights & (kGenericRead | kGenericAll | kSynchronizeRight | kQueryStateRight)) != 0;
}

bool GrantsWrite(std::uint32_t rights) {
    return (rights & (kGenericWrite | kGenericAll | kModifyStateRight)) != 0;
}

void SetDescriptor(SecurityDescriptor* descriptor, const AccessList* list) {
    *descriptor = SecurityDescriptor{};
    descriptor->initialised = true;
    descriptor->dacl_present = true;
    descriptor->dacl_defaulted = false;
    descriptor->dacl = list;
}

}  // namespace

AccessList* BuildAdminSD(SecurityDescriptor* descriptor) {
    platform::Status error = platform::kErrorInvalidParameter;
    if (descriptor != nullptr) {
        auto* list = new (std::nothrow) AccessList;
        if (list != nullptr) {
            try {
                list->entries = {
                    {Trustee::kNetwork, false, kGenericAll},
                    {Trustee::kAuthenticatedUsers, true, kGenericRead},
                    {Trustee::kAdministrators, true, kGenericAll},
                };
                SetDescriptor(descriptor, list);
                return list;
            } catch (const std::bad_alloc&) {
                delete list;
            }
        }
        error = platform::kErrorNotEnoughMemory;
    }
    TraceLog(kTraceError, "BuildAdminSD failed with error %lu\n",
             static_cast<unsigned long>(error));
    return nullptr;
}

AccessList* BuildAdminSDIfNT(SecurityDescriptor* descriptor) {
    return IsWinNT() ? BuildAdminSD(descriptor) : nullptr;
}

AccessList* BuildUserSD(SecurityDescriptor* descriptor) {
    if (descriptor == nullptr) return nullptr;
    auto* list = new (std::nothrow) AccessList;
    if (list == nullptr) return nullptr;
    try {
        list->revision = 2;
        list->entries = {
            {Trustee::kAdministrators, true, kAdministratorsUserSDRights},
            {Trustee::kAuthenticatedUsers, true, kAuthenticatedUsersUserSDRights},
        };
    } catch (const std::bad_alloc&) {
        delete list;
        return nullptr;
    }
    SetDescriptor(descriptor, list);
    return list;
}

void FreeAdminSD(AccessList* list) { delete list; }

void FreeUserSD(AccessList* list) { delete list; }

kobj::ObjectSecurity ObjectSecurityFor(const SecurityAttributes* attributes) {
    if (attributes == nullptr || attributes->descriptor == nullptr ||
        !attributes->descriptor->dacl_present) {
        return kobj::DefaultObjectSecurity();
    }
    const AccessList* list = attributes->descriptor->dacl;
    if (list == nullptr) return kobj::UserObjectSecurity();
    kobj::ObjectSecurity security{false, false, false, false};
    // Denials come first in the lists built here and win over later grants, as the system
    // applies them in order.
    bool users_denied_read = false, users_denied_write = false;
    bool admins_denied_read = false, admins_denied_write = false;
    for (const AccessEntry& entry : list->entries) {
        const bool read = GrantsRead(entry.rights);
        const bool write = GrantsWrite(entry.rights);
        if (entry.trustee == Trustee::kNetwork) continue;  // no object is reachable remotely
        const bool users = entry.trustee == Trustee::kAuthenticatedUsers;
        if (!entry.allow) {
            (users ? users_denied_read : admins_denied_read) |= read;
            (users ? users_denied_write : admins_denied_write) |= write;
            continue;
        }
        if (users) {
            security.users_read |= read && !users_denied_read;
            security.users_write |= write && !users_denied_write;
        } else {
            security.administrators_read |= read && !admins_denied_read;
            security.administrators_write |= write && !admins_denied_write;
        }
    }
    return security;
}

ProcessToken CurrentProcessToken() { return ProcessToken{::getpid()}; }

bool EnablePrivilege(ProcessToken token, const char* privilege_name, bool enable) {
    if (privilege_name == nullptr || token.pid != ::getpid()) return false;
    return proc::SetPrivilege(privilege_name, enable);
}

}  // namespace nfx::common
