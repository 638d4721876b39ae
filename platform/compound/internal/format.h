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
