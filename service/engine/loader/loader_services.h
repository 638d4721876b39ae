#pragma once
// What the policy loaders hand to their neighbours: the application-control runtime (application
// group registrations, the policy application lists, key mode and trust settings) and the service
// host (the adapters' own networks, the recording store). The engine cannot link either; the
// service installs an implementation at start (application control provides one over
// ApplicationData), and until then every call does nothing.
//
// Threads: install before the configuration task starts; the loaders call it from that task only.

#include <cstdint>
#include <string>
#include <vector>

#include "storage/records/fixed_records.h"
#include "storage/records/group_tables.h"

namespace nfx::engine {

class LoaderServices {
public:
    virtual ~LoaderServices() = default;

    // Application control; owner is the loader's adapter instance.
    virtual void RemoveAppFilterKind(std::uint32_t /*kind*/, std::uint32_t /*owner*/) {}
    virtual void AddAppGroupNames(const storage::AppGroup& /*group*/, std::uint32_t /*owner*/) {}
    // Replaces the ids filed for (owner, group name, kind).
    virtual void AddAppFilterName(const std::string& /*group*/, std::uint32_t /*kind*/,
                                  const std::vector<std::uint32_t>& /*ids*/,
                                  std::uint32_t /*owner*/) {}
    // list 0 allowed, 1 blocked.
    virtual void SetPolicyAppGroup(int /*list*/, const storage::AppGroup& /*group*/) {}
    // Empties one policy application list of every group.
    virtual void ClearPolicyAppGroups(int /*list*/) {}
    virtual void SetAppKeyMode(std::uint32_t /*mode*/) {}
    virtual void SetTrustSettings(const storage::TrustSettings& /*settings*/) {}

    // Service host. The instance's own networks as {address AND mask, 0, mask}; none when the
    // adapter has no active session.
    [[nodiscard]] virtual std::vector<storage::NetworkGroupItem> CollectAdapterNetworks(
        std::uint32_t /*instance*/) {
        return {};
    }
    // Removes the stored traffic recordings.
    virtual void ClearRecordingStreams() {}
    // The recording store's size limit in kilobytes.
    virtual void SetMaxMonitorLogSize(std::uint32_t /*kilobytes*/) {}
};

// The process's services (a do-nothing instance until one is installed). The installed object
// must outlive every loader; null goes back to the do-nothing one.
[[nodiscard]] LoaderServices& GetLoaderServices();
void SetLoaderServices(LoaderServices* services);

}  // namespace nfx::engine
