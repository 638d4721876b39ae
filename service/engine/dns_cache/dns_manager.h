#pragma once
// The DNS cache: every host-name-to-address record the packet filter drivers report (alerts 207
// and 208), indexed by name, by address and by domain suffix; two rotating cache files per alert
// kind so that the knowledge survives a restart; the cached records of the host names that filter
// rules name, handed to the drivers; and address-to-name lookups for alert and report texts.
//
// Cache files ("<base>.cur" and "<base>.old") are flat sequences of 645-byte DnsCacheRecords with
// no header, little-endian. A file is created mode 0600. On load every record is checked: a
// partial trailing record is dropped, names are cut to 63 characters, address counts above 128
// read as 128, a stamp in the future reads as now; a loaded record keeps its stored stamp.
//
// Threads and locks. Any thread may call every function. lock_ guards the four indexes; it is
// taken per record or per host name. Each alert kind's file has its own lock (files_[kind].lock)
// that holds one append or one rotation whole, so records of two batches never interleave and a
// rotation never runs during an append. The two tick counts are atomics. The driver sender runs
// under lock_ (the driver sees the records of one host name in order); it must not call back into
// this manager; it may take the adapter table's lock (adapter_table.h), which is never held
// while calling in here. Lock order: a file lock before lock_ (LoadCacheFiles); lock_ never
// before a file lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/nfxsdk/nfxsdk.h"

namespace nfx::engine {

inline constexpr std::size_t kDnsARecordSize = sizeof(NfxDnsARecord);
inline constexpr std::size_t kDnsCacheRecordSize = kDnsARecordSize + 4;  // record, u32 stamp
static_assert(kDnsARecordSize == 641 && kDnsCacheRecordSize == 645);
static_assert(offsetof(NfxDnsARecord, host_name) == 1 &&
              offsetof(NfxDnsARecord, second_name) == 65 &&
              offsetof(NfxDnsARecord, addresses) == 129);

inline constexpr std::uint32_t kDnsAlertKind1 = 207;
inline constexpr std::uint32_t kDnsAlertKind2 = 208;
// The longest alias chain walked for one name (a chain a -> b -> a would otherwise never end).
inline constexpr std::size_t kDnsMaxAliasSteps = 8;

// The machine key under HKLM that holds the cache settings.
inline constexpr std::string_view kDnsSettingsKey = "Software\\Zanthor\\Velmora\\Config";

struct DnsSettings {
    std::string file1;  // base path of kind 207's files; empty: none
    std::string file2;  // base path of every other kind's files
    std::uint32_t timeout_hours = 12;
    std::uint64_t size_limit_bytes = 10u * 1024u * 1024u;
};

// Reads "cache file1", "cache file2", "cache timeout" (0 or missing 12, above 24 24) and
// "cache file size mb" (0 or missing 10). A key that cannot be opened is logged
// "DnsManager: Settings error [%d]" and gives no files, timeout 0 (never stale) and size 0.
[[nodiscard]] DnsSettings ReadDnsSettings();

// One cached record as the files keep it: the A-record and the time it was added (seconds since
// 1970, UTC).
struct DnsCacheRecord {
    NfxDnsARecord record;
    std::uint32_t stamp;
};
// Moves a record to and from its file bytes by byte copy.
void WriteDnsCacheRecord(const DnsCacheRecord& record,
                         std::span<std::uint8_t, kDnsCacheRecordSize> out);
[[nodiscard]] DnsCacheRecord ReadDnsCacheRecord(
    std::span<const std::uint8_t, kDnsCacheRecordSize> bytes);
// Makes a record safe to use: terminated names (cut to 63), address count at most 128.
void SanitizeDnsARecord(NfxDnsARecord& record);

// The whole records of cache file bytes (a partial trailing record is dropped), made safe,
// future stamps read as now, without stale and nameless records (timeout 0: none is stale).
[[nodiscard]] std::vector<DnsCacheRecord> ReadCacheRecords(std::span<const std::uint8_t> bytes,
                                                           std::uint32_t now,
                                                           std::uint32_t timeout_hours);

// The suffixes a name is indexed under: the name, then every tail after one of its dots that
// still holds a dot ("a.b.c.d" gives "a.b.c.d", "b.c.d", "c.d").
[[nodiscard]] std::vector<std::string_view> DnsNameSuffixes(std::string_view name);

class DnsManager {
public:
    // Hands one record to the drivers; false when they refused it. Runs under the cache lock.
    using SendRecord = std::function<bool(const NfxDnsARecord& record)>;

    explicit DnsManager(DnsSettings settings);
    ~DnsManager();  // logs "DnsManager: Removing cache"
    DnsManager(const DnsManager&) = delete;
    DnsManager& operator=(const DnsManager&) = delete;

    // Adds the records, stamped now. An hourly purge of stale entries runs first. A name already
    // cached and not stale keeps the union of its addresses, the new ones first, at most 128.
    void AddRecords(std::span<const NfxDnsARecord> records);
    // Appends the records, stamped now, to the kind's ".cur" file in one write (207: "cache
    // file1", any other kind "cache file2"); nothing without a base path. At most once an hour a
    // current file that is too large or begins with a stale record becomes the ".old" file first.
    // Failures are logged.
    void AppendToCacheFile(std::span<const NfxDnsARecord> records, std::uint32_t kind);
    // Loads the kind's ".old" file, then its ".cur" file (each when it exists); stale records are
    // skipped. Nothing without a base path.
    void LoadCacheFiles(std::uint32_t kind);
    // Sends the cached records of each host name to the drivers: the entries of a cached suffix,
    // or, for a name without a dot, every cached name ending in "." and the name; an entry
    // without addresses is followed by its second name (at most kDnsMaxAliasSteps steps, never
    // to a name already sent for this walk). Returns the names for which at least one record was
    // sent, in list order. A refused record is logged and the walk goes on.
    [[nodiscard]] std::vector<std::string> UpdateFilteredARecords(
        const std::vector<std::string>& names, const SendRecord& send);
    // The host name cached for the address (as delivered, network byte order); false when none.
    [[nodiscard]] bool Lookup(std::uint32_t address, std::string& name) const;

    // For tests and the benchmark: the cached entry of a name (lower-case), if any.
    [[nodiscard]] bool Find(std::string_view name, DnsCacheRecord& out) const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] const DnsSettings& settings() const { return settings_; }
    // The ".cur" or ".old" path of a kind; empty without a base path.
    [[nodiscard]] std::string CachePath(std::uint32_t kind, bool old) const;

private:
    struct Entry {
        DnsCacheRecord cached;
        std::string name;                    // lower-case host name
        std::vector<std::uint32_t> indexed;  // addresses entered into the address index
    };
    struct File {
        std::mutex lock;  // holds one append, rotation or load of this kind's files whole
    };

    void AddStamped(std::span<const DnsCacheRecord> records, std::uint32_t now);
    bool StaleLocked(const Entry& entry, std::uint32_t now) const;
    void UnindexAddressesLocked(Entry& entry);  // its addresses that still name it leave
    void RemoveLocked(Entry& entry);  // from every index but the name index; caller frees it
    void PurgeLocked(std::uint32_t now);
    void MaybeRotate(std::uint32_t kind, std::uint32_t now);
    void LoadFile(const std::string& path, std::uint32_t now);
    void WalkLocked(std::string_view from, std::string_view rule_name, const SendRecord& send,
                    bool& loaded);
    File& FileOf(std::uint32_t kind) { return kind == kDnsAlertKind1 ? files_[0] : files_[1]; }

    const DnsSettings settings_;
    std::array<File, 2> files_;
    std::atomic<std::uint64_t> last_purge_{0};     // tick count of the last purge
    std::atomic<std::uint64_t> last_rotation_{0};  // tick count of the last rotation check
    mutable std::mutex lock_;  // guards names_, addresses_, suffixes_ and the entries
    std::unordered_map<std::string, std::unique_ptr<Entry>> names_;
    std::unordered_map<std::uint32_t, Entry*> addresses_;
    std::unordered_map<std::string, std::unordered_set<Entry*>> suffixes_;
};

}  // namespace nfx::engine
