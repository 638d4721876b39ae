#pragma once
// Per-adapter state that outlives a session: the feature controls (three one-byte driver
// options), the driver's traffic meters, and the profiles that say which user id applies on an
// adapter. Feature controls and meters live in sealed streams of the configuration store
// "nfxcfg.dfl"; profiles in the registry under the service's Parameters key.
//
// Streams that fail their checksum, or whose contents do not belong to the adapter, are ignored
// with an error line in the service log; the adapter keeps its defaults and the next save writes
// a fresh stream. Every length read from a stream is checked against what the stream holds.
//
// Threads: the adapter's meters lock serialises feature-control loading, activation,
// deactivation and meter archive and restore; its profile lock serialises profile application.
// The profile lock is taken before the meters lock.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/reports/keyed_crc.h"
#include "service/host/adapters/adapters.h"
#include "storage/storage_file.h"

namespace nfx::host {

// Access to the configuration store: one holder at a time.
class ConfigStoreAccess {
public:
    virtual ~ConfigStoreAccess() = default;
    // The held store's file, or nullptr when it is not available.
    [[nodiscard]] virtual storage::StorageFile* Acquire() = 0;
    virtual void Release() = 0;
};

// The configuration store of the service's store manager.
class DflConfigStore final : public ConfigStoreAccess {
public:
    storage::StorageFile* Acquire() override;
    void Release() override;

private:
    struct DflStore* store_ = nullptr;
};

inline constexpr std::uint16_t kFeatureInbound = 15;
inline constexpr std::uint16_t kFeatureActivity = 16;
inline constexpr std::uint16_t kFeatureAutosense = 17;

struct FeatureItem {
    std::uint16_t id = 0;
    std::vector<std::uint8_t> value;
};

// A profile record: eleven values (0 profile id, 1 meter profile id, 3/4 user id and companion for
// ordinary adapters, 5/6 for dial-up adapters, 7 to 10 copied into the adapter).
using ProfileRecord = std::array<std::uint32_t, 11>;

// What one feature-control stream (checksum already verified) holds for an adapter: the options
// read before the stream ended or an item broke the rules, the unknown item ids, and whether the
// stream named another adapter.
struct FeatureControlParse {
    std::optional<std::uint8_t> inbound;
    std::optional<std::uint8_t> activity;
    std::optional<std::uint8_t> autosense;
    std::vector<std::uint16_t> unsupported;
    bool other_adapter = false;
};
[[nodiscard]] FeatureControlParse ParseFeatureControlStream(std::span<const std::uint8_t> bytes,
                                                            bool per_adapter, std::uint8_t adapter,
                                                            std::uint32_t default_user_id,
                                                            std::uint32_t user_id);
// The meter block of a traffic-meter stream; nullopt when it is short or names another adapter.
[[nodiscard]] std::optional<NfxTrafficMeterBlock> ParseTrafficMeterStream(
    std::span<const std::uint8_t> bytes, bool per_adapter, std::uint8_t adapter);

class AdapterFeatures {
public:
    // current_user gives the logged-on user's name ("" when nobody is logged on).
    AdapterFeatures(AdapterTable& table, ConfigStoreAccess& store, const CrcKeys& keys,
                    std::function<std::string()> current_user);

    // Writes "fc%08x~%02x.dat" (per adapter) or "fc%08x.dat", replacing it. True when sealed.
    bool SaveNFXFeatureControls(AdapterRecord& record, bool per_adapter, std::uint32_t user_id,
                                std::span<const FeatureItem> items);
    // The system policy's options for every user of the adapter: the per-adapter stream of its
    // default user id gets the inbound-connections option and the activity-record mode, and keeps
    // the autosense option it holds (0 when there is none). True when sealed.
    bool SavePolicyFeatureControls(AdapterRecord& record, std::uint8_t inbound,
                                   std::uint8_t activity);
    void LoadNFXFeatureControls(AdapterRecord& record);
    std::uint32_t ActivateNFXFeatureControls(AdapterRecord& record);
    std::uint32_t DeactivateNFXFeatureControls(AdapterRecord& record);

    // Archives the meters of one adapter, or of every provisioned adapter (nullptr).
    void ArchiveAdapterMeters(AdapterRecord* record);
    bool ArchiveNFXTrafficMeters(AdapterRecord& record);
    bool SaveNFXTrafficMeters(std::uint8_t adapter_number, bool per_adapter,
                              const NfxTrafficMeterBlock& block);
    // Fills the block from the adapter's meter stream; false (block untouched in part) when none
    // is found or it is refused.
    bool RestoreNFXTrafficMeters(AdapterRecord& record, NfxTrafficMeterBlock& block);
    bool LoadNFXTrafficMetersFile(AdapterRecord& record);

    // A new session's profile values: the default profile's, then the logged-on user's cached
    // profile (when there is one); with nobody logged on the user id is the default user id.
    // Takes the record's profile lock.
    void ApplySessionStartProfile(AdapterRecord& record);
    // 1, or 0 when the adapter's session is not open or its meters cannot be restored.
    std::uint32_t StartSessionProfile(AdapterRecord* record);
    [[nodiscard]] bool AllProfilesApplied() const;
    void ClearProfileApplied(AdapterRecord* record);

    [[nodiscard]] static std::optional<ProfileRecord> GetProfileRecord(std::uint32_t profile_id);
    [[nodiscard]] static std::optional<std::uint32_t> GetCachedProfileId(std::string_view user);
    [[nodiscard]] static ProfileRecord ReadDefaultProfile();
    static void ApplyDefaultProfile(const ProfileRecord& profile, AdapterRecord& record);
    static void ApplyUserProfile(const ProfileRecord& profile, AdapterRecord& record);

    // Re-reads the default profile (service start).
    void LoadProfiles();

private:
    std::uint32_t StartProfileLocked(AdapterRecord& record);
    std::unique_ptr<storage::StorageStream> OpenFirst(storage::StorageFile& file,
                                                      const std::vector<std::string>& names,
                                                      bool& per_adapter);
    // The verified contents of the adapter's feature-control stream of one user id, logged and
    // nullopt when there is none or it fails its check. ids: default user id, user id.
    std::optional<FeatureControlParse> ReadFeatureControls(storage::StorageFile& file,
                                                           const AdapterRecord& record,
                                                           std::uint32_t id,
                                                           const std::uint32_t (&ids)[2]);
    void Log(std::string_view source, std::string_view function, const std::string& text);

    AdapterTable& table_;
    ConfigStoreAccess& store_;
    CrcKeys keys_;
    std::function<std::string()> current_user_;
    std::mutex profiles_lock_;  // guards the two profile records
    ProfileRecord default_profile_{};
    ProfileRecord current_profile_{};
};

}  // namespace nfx::host
