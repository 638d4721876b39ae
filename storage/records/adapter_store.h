#pragma once
// The adapter store: the stream "adapters.dat" of "ichadap.dfl", one AdapterRecord per adapter
// behind a 20-byte header, and AdapterTable, which lays the stored roles over the service's live
// adapter list from its shared block.
//
// An AdapterTable is used by one thread. The shared block is read without a lock: a list taken
// while the service rewrites its table may mix old and new entries.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/fixed_records.h"
#include "storage/records/group_tables.h"
#include "storage/records/stream_store.h"

namespace nfx::storage {

inline constexpr std::string_view kAdapterStream = "adapters.dat";
inline constexpr std::uint32_t kAdapterStoreVersion = 0x10000;
inline constexpr std::uint32_t kAdapterStoreHeaderSize = 20;

// The service's shared block: created by the service, opened by every other program by its
// global name (common::GlobalObjectName).
inline constexpr std::string_view kServiceSharedBlockName =
    "{420568FB-E846-4cb3-B485-25A89A56D91C}";
inline constexpr std::uint64_t kServiceSharedBlockSize = 687098;

// Layout of the adapter part of the service's shared block.
inline constexpr std::size_t kSharedAdapterCapacityOffset = 813;
inline constexpr std::size_t kSharedAdapterCountOffset = 817;
inline constexpr std::size_t kSharedAdapterEntriesOffset = 821;
inline constexpr std::size_t kSharedAdapterCapacity = 255;
inline constexpr std::size_t kSharedGroupWordsOffset =
    kSharedAdapterEntriesOffset + kSharedAdapterCapacity * sizeof(SharedAdapterEntry);
static_assert(kSharedGroupWordsOffset == 37286);
// The adapter part ends with one group word per instance id (0 to 254).
inline constexpr std::size_t kSharedAdapterPartSize =
    kSharedGroupWordsOffset + kSharedAdapterCapacity * sizeof(std::uint32_t);
static_assert(kSharedAdapterPartSize == 38306 && kSharedAdapterPartSize <= kServiceSharedBlockSize);

// The records of an "adapters.dat" stream. status kStatusFail (nothing read) for a short header,
// a version other than 0x10000 or a header size other than 20; `complete` is false when the
// records end before the header's section length.
[[nodiscard]] ParseResult ParseAdapterStream(std::span<const std::uint8_t> bytes,
                                             std::vector<AdapterRecord>& records);
[[nodiscard]] std::vector<std::uint8_t> SerializeAdapterStream(
    const std::vector<AdapterRecord>& records);

// Appends the live adapter list from the bytes of the service's shared block (from its start).
// The stored count is clamped to the table's capacity and to the entries the bytes hold.
void AppendSharedAdapterRecords(std::span<const std::uint8_t> block,
                                std::vector<AdapterRecord>& list);

// The source of the shared block's bytes (from the block's start): false when the service
// publishes none (not running).
using SharedBlockSource = std::function<bool(std::vector<std::uint8_t>& bytes)>;

// The default source: opens the service's shared block (common::SharedMemoryView, with the block's
// full size and the default owner check: root or the caller's own user), copies its adapter part
// (kSharedAdapterPartSize bytes) and closes it again. false, logged at trace level 2 ("Unable to
// get shared memory [%s]"), when the block is missing, smaller than kServiceSharedBlockSize or
// owned by anybody else.
[[nodiscard]] bool ReadServiceSharedBlock(std::vector<std::uint8_t>& bytes);

// Installs the source (ReadServiceSharedBlock until then; an empty function: no shared block).
// Install before using the library from several threads.
void SetSharedBlockSource(SharedBlockSource source);

// Appends the service's live adapter list; nothing when it publishes none.
void ReadSharedAdapterTable(std::vector<AdapterRecord>& list);

// The stored records laid over the live list: a live record takes the stored role (or, when it is
// absent, the stored MAC) of the stored record it matches; with no live list the stored records
// are the table.
[[nodiscard]] std::vector<AdapterRecord> MergeStoredAdapters(
    std::vector<AdapterRecord> live, const std::vector<AdapterRecord>& stored);

class AdapterTable {
public:
    // Fills the table with the live list and lays the stored roles over it. false when
    // "ichadap.dfl" cannot be opened or "adapters.dat" has a bad header (the live list stays);
    // true otherwise, also when the stream is missing or fails verification.
    bool Load();
    // Writes "adapters.dat". false when the file cannot be opened or the stream not created.
    bool Save() const;
    // Replaces the records and saves; true.
    bool SetAdapters(const std::vector<AdapterRecord>& records);

    // Copies the first record of that instance.
    bool FindByInstance(std::uint32_t instance, AdapterRecord& out) const;
    // Copies the first record whose MAC text equals `mac_text` without regard to letter case.
    bool FindByMac(std::string_view mac_text, AdapterRecord& out) const;
    // Appends the records of that role in table order; role 0 appends all. true.
    bool ListByRole(std::uint32_t role, std::vector<AdapterRecord>& out) const;

    [[nodiscard]] const std::vector<AdapterRecord>& records() const { return records_; }

private:
    std::vector<AdapterRecord> records_;
};

// A loaded table (its load result is not consulted).
[[nodiscard]] AdapterTable GetAdapterTable();

}  // namespace nfx::storage
