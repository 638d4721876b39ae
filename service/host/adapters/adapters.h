#pragma once
// The service's adapters: one record per adapter that the packet-filter drivers serve, found in
// the registry layout of the emulated Windows family, registered with the drivers through
// nfxsdk, and copied out for the engine's shared block.
//
// Records are reference-counted: lookups hand out shared pointers, so a record stays alive while
// a callback, an unbind thread or a configuration command holds it, also after it left the list.
// A record whose `removing` flag is set is skipped by lookups and table copies.
//
// Threads: any thread may call the lookups and the table copy; the list lock guards the list and
// the driver id list only and is never held while calling out. A record's own fields are guarded
// as noted on them.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/nfxsdk/nfxsdk.h"
#include "service/host/adapters/adapter_log.h"

namespace nfx::host {

// Adapter status word bits.
inline constexpr std::uint32_t kStatusReducedBuffers = 0x0040;
inline constexpr std::uint32_t kStatusLspInstalled9x = 0x0200;
inline constexpr std::uint32_t kStatusStarting = 0x0400;
inline constexpr std::uint32_t kStatusStopped = 0x0800;
inline constexpr std::uint32_t kStatusScmAcceptStop = 0x1000;
inline constexpr std::uint32_t kStatusTerminating = 0x2000;
inline constexpr std::uint32_t kStatusCreated = 0x4000;
inline constexpr std::uint32_t kStatusRunning = 0x8000;

inline constexpr std::size_t kSharedAdapterEntrySize = 143;

struct AdapterRecord {
    explicit AdapterRecord(std::uint8_t number) : adapter_number(number) {}

    const std::uint8_t adapter_number;
    std::atomic<bool> provisioned{false};
    std::atomic<bool> dial_up{false};
    std::atomic<bool> removing{false};
    std::atomic<bool> session_active{false};
    std::atomic<bool> alert_logging{false};
    std::atomic<std::uint32_t> status{0};

    // Serialises bind, unbind, session start and end of this adapter; `session` and the ids below
    // are written only under it.
    std::mutex session_lock;
    NfxSessionBlock session{};
    std::uint32_t service_thread_id = 0;
    std::uint32_t process_id = 0;

    // Feature controls; guarded by meters_lock.
    std::mutex meters_lock;
    std::uint8_t activity_mode = 0;  // 0 no activity records, 1 records kept, 2 log full
    std::uint8_t inbound_option = 0;
    std::uint8_t autosense_option = 0;
    bool activity_subscribed = false;

    // Profile values; guarded by profile_lock.
    std::mutex profile_lock;
    std::uint32_t user_id = 0;
    std::uint32_t user_companion = 0;
    std::uint32_t default_user_id = 0;
    std::uint32_t default_companion = 0;
    std::array<std::uint32_t, 4> profile_values{};
    std::uint32_t current_profile_id = 0;
    std::uint32_t default_profile_id = 0;
    std::uint32_t meter_profile_id = 0;
    bool profile_applied = false;
    std::uint32_t applied_user_id = 0;

    mutable std::mutex data_lock;  // guards the addresses, the MAC and the computer name
    std::uint8_t ip_count = 0;
    std::array<std::uint32_t, NFX_MAX_IP_ADDRESSES> addresses{};  // host byte order
    std::array<std::uint32_t, NFX_MAX_IP_ADDRESSES> masks{};
    std::array<std::uint8_t, 6> mac{};
    std::string computer_name;
};

using AdapterPtr = std::shared_ptr<AdapterRecord>;

// The connection-tracking mode the driver is given for an activity-record mode. Tracking stays
// on whatever the mode: the driver's content rules (blocked sites, phrases, types, download
// limits) and its unsolicited-inbound check read its connection table, and without one they
// match nothing. Mode 0 only means that no records are kept, which the driver is told as 2.
[[nodiscard]] constexpr std::uint8_t DriverTrackingMode(std::uint8_t activity_mode) {
    return activity_mode == 0 ? std::uint8_t{2} : activity_mode;
}

// The registry key of an adapter's own parameters (HKLM), by family.
[[nodiscard]] std::string GetAdapterParametersKey(std::uint8_t adapter_number);
// The intermediate driver's parameter key (HKLM), by family.
[[nodiscard]] std::string GetDriverParametersKey();

struct DiscoveredAdapter {
    std::uint8_t adapter_number;
    bool dial_up;
};
// The adapters of the registry layout of the emulated family that are among the driver's ids, in
// enumeration order, at most as many as the driver has ids.
[[nodiscard]] std::vector<DiscoveredAdapter> DiscoverAdapters(std::span<const std::uint8_t> ids);
// The adapter's description text (empty when none is found).
[[nodiscard]] std::string GetAdapterDescription(std::uint8_t adapter_number);

class AdapterTable {
public:
    explicit AdapterTable(AdapterLog log);
    ~AdapterTable();
    AdapterTable(const AdapterTable&) = delete;
    AdapterTable& operator=(const AdapterTable&) = delete;

    // Registers with the drivers and builds the list from the registry. 0 also when the driver is
    // not loaded (logged; no adapters).
    std::uint32_t InitApplication(bool keep_settings);
    // Frees the list and deregisters.
    void DeinitApplication();

    [[nodiscard]] NfxAgentBlock& agent() { return agent_; }
    [[nodiscard]] const AdapterLog& log() const { return log_; }

    // Lookups skip records being removed. nullptr when absent.
    [[nodiscard]] AdapterPtr GetAdapterByOrder(std::size_t index) const;
    [[nodiscard]] AdapterPtr GetAdapterById(std::uint8_t adapter_number) const;
    // Every record in list order, those being removed included.
    [[nodiscard]] std::vector<AdapterPtr> Records() const;
    [[nodiscard]] std::size_t count() const;

    // Appends a record and tells the library the new count; nullptr when the number has one.
    AdapterPtr AddAdapterRecord(std::uint8_t adapter_number);
    void RemoveAdapterRecord(const AdapterRecord& record);

    bool QueryDriverAdapterIds();
    [[nodiscard]] std::vector<std::uint8_t> DriverAdapterIds() const;
    [[nodiscard]] bool IsDriverAdapter(std::uint8_t adapter_number) const;
    void RemoveDriverAdapterId(std::uint8_t adapter_number);

    // Writes one 143-byte entry per record not being removed into `area`, and their number into
    // `count`; false, with nothing written, when the area is below count x 143 bytes.
    [[nodiscard]] bool CopyAdapterTable(std::span<std::uint8_t> area, std::uint8_t& count) const;

    // Learns the MAC and IP addresses of one record (all when nullptr).
    void InitAdapterInformation(AdapterRecord* record);
    // The addresses the interface with the record's MAC holds, or the fallback (network byte
    // order, 0 for none) with its class mask when the query fails.
    void QuerySnmpAddress(AdapterRecord& record, std::uint32_t fallback);
    // Hands the record's addresses, MAC and status to the driver.
    std::uint32_t SetAdapterDataSet(AdapterRecord& record);
    // Writes the status word as "Status" into the adapter's parameter key, when it exists.
    void SetAdapterStatusValue(const AdapterRecord& record);
    [[nodiscard]] static bool AdapterHasAddress(const AdapterRecord& record, std::uint32_t address);

    // After an address change: for every provisioned record, the interface with its MAC gives the
    // record's new address list; a new address is announced (NFXAddressChange), a removed one
    // reaches the driver with the data set. Nothing on Windows 95. Returns the records changed.
    std::size_t HandleAddressChange();
    // Learns the record's MAC again and, with `refresh`, its addresses (the given one, network
    // byte order, as the fallback); hands the data set to the driver when the record holds the
    // address.
    void NFXAddressChange(AdapterRecord& record, std::uint32_t address, bool refresh);

private:
    AdapterLog log_;
    NfxAgentBlock agent_{};
    mutable std::mutex list_lock_;  // guards records_ and driver_ids_
    std::vector<AdapterPtr> records_;
    std::vector<std::uint8_t> driver_ids_;
};

}  // namespace nfx::host
