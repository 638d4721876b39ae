#pragma once
// The policy loaders' registrations with application control: the engine's LoaderServices over
// the process's ApplicationData. The service host derives from it to add its own part (the
// adapters' networks and the recording store).
//
// Threads: the configuration task (the loaders); ApplicationData takes its own locks.

#include <cstdint>
#include <string>
#include <vector>

#include "service/appcontrol/application_data.h"
#include "service/engine/loader/loader_services.h"

namespace nfx::appcontrol {

// The applications of a stored group as application control keys them: lower-case base name,
// path and the digest of the stored hexadecimal text (zero when it is not 32 hex digits).
[[nodiscard]] std::vector<AppInfo> AppInfosOf(const storage::AppGroup& group);

class AppControlLoaderServices : public engine::LoaderServices {
public:
    void RemoveAppFilterKind(std::uint32_t kind, std::uint32_t owner) override;
    void AddAppGroupNames(const storage::AppGroup& group, std::uint32_t owner) override;
    void AddAppFilterName(const std::string& group, std::uint32_t kind,
                          const std::vector<std::uint32_t>& ids, std::uint32_t owner) override;
    void SetPolicyAppGroup(int list, const storage::AppGroup& group) override;
    void ClearPolicyAppGroups(int list) override;
    void SetAppKeyMode(std::uint32_t mode) override;
    void SetTrustSettings(const storage::TrustSettings& settings) override;
};

}  // namespace nfx::appcontrol
