#pragma once
// Records of the compound file binary format, version 3. All integers are little-endian; records
// move between bytes and structs by memcpy only.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/status.h"

namespace nfx::cfb::internal {

using Status = nfx::platform::Status;

static_assert(std::endian::native == std::endian::little);  // stored little-endian; swap if not

inline constexpr std::uint32_t kSectorSize = 512;
inline constexpr std::uint32_t kMiniSectorSize = 64;
inline constexpr std::uint32_t kMiniStreamCutoff = 4096;
inline constexpr std::uint32_t kIdsPerSector = kSectorSize / 4;         // FAT and MiniFAT entries
inline constexpr std::uint32_t kEntriesPerSector = kSectorSize / 128;   // directory entries
inline constexpr std::uint32_t kDifatIdsPerSector = kIdsPerSector - 1;  // last id: next DIFAT
inline constexpr std::uint32_t kHeaderDifatIds = 109;
inline constexpr std::uint32_t kMiniPerSector = kSectorSize / kMiniSectorSize;
inline constexpr std::uint32_t kMaxNameUnits = 31;

inline constexpr std::uint32_t kMaxRegSect = 0xFFFFFFFAu;
inline constexpr std::uint32_t kDifSect = 0xFFFFFFFCu;
inline constexpr std::uint32_t kFatSect = 0xFFFFFFFDu;
inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
inline constexpr std::uint32_t kFreeSect = 0xFFFFFFFFu;
inline constexpr std::uint32_t kNoStream = 0xFFFFFFFFu;

inline constexpr std::uint8_t kTypeEmpty = 0;
inline constexpr std::uint8_t kTypeStorage = 1;
inline constexpr std::uint8_t kTypeStream = 2;
inline constexpr std::uint8_t kTypeRoot = 5;
inline constexpr std::uint8_t kRed = 0;
inline constexpr std::uint8_t kBlack = 1;

// The 512-byte header at file offset 0; sector n starts at (n + 1) * 512.
struct RawHeader {
    std::uint8_t signature[8];
    std::uint8_t clsid[16];
    std::uint16_t minor_version;
    std::uint16_t major_version;
    std::uint16_t byte_order;
    std::uint16_t sector_shift;
    std::uint16_t mini_sector_shift;
    std::uint8_t reserved[6];
    std::uint32_t num_dir_sectors;
    std::uint32_t num_fat_sectors;
    std::uint32_t first_dir_sector;
    std::uint32_t transaction;  // our commit generation
    std::uint32_t mini_stream_cutoff;
    std::uint32_t first_minifat_sector;
    std::uint32_t num_minifat_sectors;
    std::uint32_t first_difat_sector;
    std::uint32_t num_difat_sectors;
    std::uint32_t difat[kHeaderDifatIds];
};
static_assert(sizeof(RawHeader) == kSectorSize);
static_assert(offsetof(RawHeader, minor_version) == 24 && offsetof(RawHeader, sector_shift) == 30);
static_assert(offsetof(RawHeader, num_dir_sectors) == 40 && offsetof(RawHeader, transaction) == 52);
static_assert(offsetof(RawHeader, num_difat_sectors) == 72 && offsetof(RawHeader, difat) == 76);
static_assert(std::is_trivially_copyable_v<RawHeader>);

// Commit slots. A file this engine creates keeps two slots of two sectors each in sectors 0..3
// (slot 0 in sectors 0-1, slot 1 in sectors 2-3; the FAT chains them, no directory entry names
// them, so other readers pass over them), and marks the header with kSlottedFlag in its
// transaction number. Each commit writes its header both at offset 0 and into the slot of its
// generation's parity, with the sectors it wrote (live in the new state) listed and checksummed,
// so that one flush suffices: an open that finds the header at 0 or the newest slot's sectors
// not all on the disk falls back to the other slot, which the commit did not touch. A commit too
// large to be listed flushes its sectors before the header (kSlotFlushedFirst) as files without
// slots always do.
inline constexpr std::uint32_t kSlottedFlag = 0x80000000u;
inline constexpr std::uint32_t kSlotSectors = 2;
inline constexpr std::uint32_t kSlotAreaSectors = 2 * kSlotSectors;
inline constexpr std::uint64_t kSlotMagic = 0x31544F4C5346584Eull;  // "NFXSLOT1"
inline constexpr std::uint32_t kSlotFlushedFirst = 1;
inline constexpr std::uint32_t kMaxSlotRuns = 59;
// A commit that wrote more sectors than this (128 KB) flushes them first: an open checks the last
// commit's sectors, and this bounds what it reads for that.
inline constexpr std::uint32_t kMaxCheckedSectors = 256;

// The slot's second sector; its first is a copy of the header.
struct SlotMeta {
    std::uint64_t magic;
    std::uint32_t generation;  // the header copy's transaction number
    std::uint32_t flags;
    std::uint32_t run_count;
    // Where what an open reads first lies (the DIFAT, the directory, the mini FAT, the mini stream
    // container and the FAT sectors that map them): from the header's first directory sector less
    // the low 16 bits up to it plus the high 16 bits (exclusive). 0: not known. A hint only: an
    // open asks for that span at once and reads it as ever.
    std::uint32_t open_span;
    std::uint64_t content_hash;           // ContentHash of the runs
    std::uint32_t runs[kMaxSlotRuns][2];  // first sector, sector count
    std::uint64_t self_hash;  // SlotHash of the header copy and the bytes before this field
};
static_assert(sizeof(SlotMeta) == kSectorSize);
static_assert(offsetof(SlotMeta, generation) == 8 && offsetof(SlotMeta, flags) == 12);
static_assert(offsetof(SlotMeta, run_count) == 16 && offsetof(SlotMeta, content_hash) == 24);
static_assert(offsetof(SlotMeta, runs) == 32 && offsetof(SlotMeta, self_hash) == 504);
static_assert(std::is_trivially_copyable_v<SlotMeta>);

// An open span longer than this (256 KB) is not recorded: reading it would cost more than the
// round trips it saves.
inline constexpr std::uint32_t kMaxOpenSpan = 512;

// Where slot 0 or 1 starts in the file (its header copy; the SlotMeta follows).
constexpr std::uint64_t SlotOffset(std::uint32_t slot) {
    return (std::uint64_t{slot} * kSlotSectors + 1) * kSectorSize;
}

// A 64-bit checksum of bytes (a multiply-mix over 8-byte words): it tells a torn or missing
// write from the bytes meant, not a forgery.
[[nodiscard]] std::uint64_t Checksum(std::uint64_t seed, std::span<const std::uint8_t> bytes);
// The self checksum of a slot's 1024 bytes (all but the last 8).
[[nodiscard]] std::uint64_t SlotHash(std::span<const std::uint8_t> slot);

// One 128-byte directory entry.
struct RawDirEntry {
    std::uint16_t name[32];     // UTF-16, NUL-terminated
    std::uint16_t name_length;  // bytes including the terminator
    std::uint8_t type;
    std::uint8_t color;
    std::uint32_t left;
    std::uint32_t right;
    std::uint32_t child;
    std::uint8_t clsid[16];
    std::uint32_t state_bits;
    std::uint32_t created[2];
    std::uint32_t modified[2];
    std::uint32_t start;
    std::uint32_t size_low;
    std::uint32_t size_high;  // version 3: ignored on reading, written as 0
};
static_assert(sizeof(RawDirEntry) == 128);
static_assert(offsetof(RawDirEntry, name_length) == 64 && offsetof(RawDirEntry, left) == 68);
static_assert(offsetof(RawDirEntry, clsid) == 80 && offsetof(RawDirEntry, start) == 116);
static_assert(offsetof(RawDirEntry, size_low) == 120);
static_assert(std::is_trivially_copyable_v<RawDirEntry>);

// A directory entry as the engine holds it. Unknown fields (class id, state bits, times) are kept
// so that entries of other writers are written back unchanged.
struct DirEntry {
    std::u16string name;
    std::uint8_t type = kTypeEmpty;
    std::uint8_t color = kBlack;
    std::uint32_t left = kNoStream;
    std::uint32_t right = kNoStream;
    std::uint32_t child = kNoStream;
    std::uint8_t clsid[16] = {};
    std::uint32_t state_bits = 0;
    std::uint32_t created[2] = {};
    std::uint32_t modified[2] = {};
    std::uint32_t start = kEndOfChain;
    std::uint64_t size = 0;
};

// The constant part of a fresh version 3 header (signature, versions, shifts, cutoff, empty DIFAT).
[[nodiscard]] RawHeader FreshHeader();

// Checks the fixed fields of a header. kStgEInvalidHeader for
// anything that is not a version 3 compound file header; kStgEOldDll for a newer format version.
[[nodiscard]] Status CheckHeader(const RawHeader& header);

// Entry <-> 128 bytes. ParseDirEntry gives kStgEDocfileCorrupt for an impossible name length or
// an unknown type; an unused entry parses as kTypeEmpty.
[[nodiscard]] Status ParseDirEntry(std::span<const std::uint8_t, 128> bytes, DirEntry* out);
void SerializeDirEntry(const DirEntry& entry, std::span<std::uint8_t, 128> out);

// kStgEInvalidName unless 1..31 units without '/', '\', ':', '!'.
[[nodiscard]] Status ValidateName(std::u16string_view name);

// The format's name order: a shorter name sorts first; names of one length compare by their
// upper-case code units. 0 means the same element name.
[[nodiscard]] int CompareNames(std::u16string_view a, std::u16string_view b);
// A key under which names that CompareNames finds equal are equal (the upper-cased units).
[[nodiscard]] std::u16string NameKey(std::u16string_view name);

// Little-endian u32 access inside a sector buffer (index counts u32 units).
[[nodiscard]] std::uint32_t LoadId(std::span<const std::uint8_t> bytes, std::size_t index);
void StoreId(std::span<std::uint8_t> bytes, std::size_t index, std::uint32_t value);

}  // namespace nfx::cfb::internal
