/*
 * Converts between the bytes of a compound file and the values the other code works with: headers,
 * 128-byte directory entries, element names and sector ids, plus the checksum over commit slots.
 * It keeps no state and does no I/O; callers pass buffers in, and a Status of 0 means success.
 * Structs, ids and checksum words are copied with memcpy in the machine's own byte order, which
 * needs no alignment of the buffers. CompareNames and NameKey fold letters through the same
 * function, so two names compare equal exactly when their keys are equal.
 */
#include "platform/compound/internal/format.h"

#include <algorithm>
#include <cstring>

namespace nfx::cfb::internal {

namespace {

using nfx::platform::kStgEDocfileCorrupt;
using nfx::platform::kStgEInvalidHeader;
using nfx::platform::kStgEInvalidName;
using nfx::platform::kStgEOldDll;

constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// The simple upper-case mapping of Unicode for the Latin, Greek and Cyrillic letters (every
// letter a Windows-1252 name can hold among them); other units map to themselves.
char16_t UpperUnit(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    // Lower case lies 0x20 above upper case here, so 0xE9 becomes 0xC9. 0xF7 is the division sign,
    // not a letter, and stays as it is.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    // The capitals of 0xFF and 0xB5 lie outside Latin-1, so no fixed offset reaches them.
    if (c == 0xFF) return 0x178;
    if (c == 0xB5) return 0x39C;
    if (c >= 0x100 && c <= 0x17F) {
        // Pairs: even upper, odd lower, except 0x130..0x131, 0x138, 0x139..0x148 and 0x179..0x17E
        // where the pairs start on an odd unit.
        if (c == 0x131) return u'I';
        if (c == 0x17F) return u'S';
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
            return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
        }
        // 0x149 is odd, so the parity rule below would turn it into 0x148, a different letter. The
        // other two are even and would pass through unchanged anyway.
        if (c == 0x138 || c == 0x149 || c == 0x130) return c;
        return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
    }
    if (c == 0x192) return 0x191;
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
    // Final sigma shares its capital with 0x3C3; subtracting 0x20 would give 0x3A2, which is no
    // letter.
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x3AC && c <= 0x3AF) {
        constexpr char16_t kTonos[4] = {0x386, 0x388, 0x389, 0x38A};
        return kTonos[c - 0x3AC];
    }
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    if (c >= 0x460 && c <= 0x4FF && c % 2 == 1 && !(c >= 0x482 && c <= 0x489)) {
        return static_cast<char16_t>(c - 1);
    }
    if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
    return c;
}

}  // namespace

RawHeader FreshHeader() {
    RawHeader h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.signature, kSignature, sizeof kSignature);
    h.minor_version = 0x3E;
    h.major_version = 3;
    h.byte_order = 0xFFFE;
    h.sector_shift = 9;
    h.mini_sector_shift = 6;
    h.mini_stream_cutoff = kMiniStreamCutoff;
    // 0 is a valid sector number, so after the memset alone these chains would seem to start at
    // sector 0.
    h.first_dir_sector = kEndOfChain;
    h.first_minifat_sector = kEndOfChain;
    h.first_difat_sector = kEndOfChain;
    std::fill(std::begin(h.difat), std::end(h.difat), kFreeSect);
    return h;
}

// Mixes whole 8-byte words first, then the remaining bytes singly: 20 bytes make two words and
// four single steps. The length goes into the start value, so inputs that differ only in trailing
// zeros start from different states.
std::uint64_t Checksum(std::uint64_t seed, std::span<const std::uint8_t> bytes) {
    constexpr std::uint64_t kPrime = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = seed ^ (bytes.size() * kPrime);
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        h = (h ^ word) * kPrime;
        h ^= h >> 31;
    }
    for (; i < bytes.size(); ++i) h = ((h ^ bytes[i]) * kPrime) ^ (h >> 29);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}

std::uint64_t SlotHash(std::span<const std::uint8_t> slot) {
    // The last 8 bytes of the two-sector slot stay out of the hash, so changing them does not
    // change the result. The slot must span at least the bytes taken here.
    return Checksum(kSlotMagic, slot.first(2 * kSectorSize - 8));
}

Status CheckHeader(const RawHeader& h) {
    if (std::memcmp(h.signature, kSignature, sizeof kSignature) != 0) return kStgEInvalidHeader;
    if (h.byte_order != 0xFFFE) return kStgEInvalidHeader;
    // Versions 4 to 0xFF get a status of their own, so this test must precede the general one
    // below, which would report them as an invalid header. Versions 0 to 2 and those from 0x100 up
    // do end there.
    if (h.major_version > 3 && h.major_version < 0x100) return kStgEOldDll;
    if (h.major_version != 3 || h.sector_shift != 9 || h.mini_sector_shift != 6 ||
        h.mini_stream_cutoff != kMiniStreamCutoff) {
        return kStgEInvalidHeader;
    }
    return 0;
}

// Writes *out only on success, so a corrupt entry leaves the caller's value untouched. An empty
// entry yields a default DirEntry with just the type set, whatever its other bytes hold. The
// links, start sector and name characters are copied unchecked.
Status ParseDirEntry(std::span<const std::uint8_t, 128> bytes, DirEntry* out) {
    RawDirEntry raw;
    std::memcpy(&raw, bytes.data(), sizeof raw);
    DirEntry e;
    e.type = raw.type;
    if (e.type == kTypeEmpty) {
        *out = e;
        return 0;
    }
    if (e.type != kTypeStorage && e.type != kTypeStream && e.type != kTypeRoot) {
        return kStgEDocfileCorrupt;
    }
    // The length counts bytes with the terminator: 2..64 and even.
    if (raw.name_length < 2 || raw.name_length > 64 || raw.name_length % 2 != 0) {
        return kStgEDocfileCorrupt;
    }
    // Drops the terminator: a length of 10 bytes gives 4 units, 64 gives 31, and 2 gives an empty
    // name.
    const std::size_t units = raw.name_length / 2u - 1u;
    for (std::size_t i = 0; i < units; ++i) e.name.push_back(static_cast<char16_t>(raw.name[i]));
    e.color = raw.color;
    e.left = raw.left;
    e.right = raw.right;
    e.child = raw.child;
    std::memcpy(e.clsid, raw.clsid, sizeof e.clsid);
    e.state_bits = raw.state_bits;
    std::memcpy(e.created, raw.created, sizeof e.created);
    std::memcpy(e.modified, raw.modified, sizeof e.modified);
    e.start = raw.start;
    e.size = raw.size_low;  // version 3 ignores the high part
    *out = e;
    return 0;
}

void SerializeDirEntry(const DirEntry& e, std::span<std::uint8_t, 128> out) {
    RawDirEntry raw;
    std::memset(&raw, 0, sizeof raw);
    if (e.type == kTypeEmpty) {
        // Entry index 0 is a valid one, so an unused entry needs the explicit marker in its links
        // instead of the zeros from the memset.
        raw.left = raw.right = raw.child = kNoStream;
        std::memcpy(out.data(), &raw, sizeof raw);
        return;
    }
    // A longer name is cut silently, so callers check names with ValidateName first. Four units
    // are stored with a length of (4 + 1) * 2 = 10; the terminator is a zero left by the memset.
    const std::size_t units = std::min<std::size_t>(e.name.size(), kMaxNameUnits);
    for (std::size_t i = 0; i < units; ++i) raw.name[i] = e.name[i];
    raw.name_length = static_cast<std::uint16_t>((units + 1) * 2);
    raw.type = e.type;
    raw.color = e.color;
    raw.left = e.left;
    raw.right = e.right;
    raw.child = e.child;
    std::memcpy(raw.clsid, e.clsid, sizeof raw.clsid);
    raw.state_bits = e.state_bits;
    std::memcpy(raw.created, e.created, sizeof raw.created);
    std::memcpy(raw.modified, e.modified, sizeof raw.modified);
    raw.start = e.start;
    raw.size_low = static_cast<std::uint32_t>(e.size);
    raw.size_high = 0;
    std::memcpy(out.data(), &raw, sizeof raw);
}

Status ValidateName(std::u16string_view name) {
    if (name.empty() || name.size() > kMaxNameUnits) return kStgEInvalidName;
    for (char16_t c : name) {
        if (c == u'/' || c == u'\\' || c == u':' || c == u'!' || c == 0) return kStgEInvalidName;
    }
    return 0;
}

// Length decides before any letter does, so "Z" sorts before "AA"; names of equal length compare
// unit by unit after folding, so "abc" equals "ABC".
int CompareNames(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char16_t x = UpperUnit(a[i]);
        const char16_t y = UpperUnit(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::u16string NameKey(std::u16string_view name) {
    std::u16string key(name);
    for (char16_t& unit : key) unit = UpperUnit(unit);
    return key;
}

// The index counts 4-byte ids, not bytes: index 3 reads bytes 12 to 15. The caller must keep
// (index + 1) * 4 within the span, here and in StoreId.
std::uint32_t LoadId(std::span<const std::uint8_t> bytes, std::size_t index) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + index * 4, 4);
    return v;
}

void StoreId(std::span<std::uint8_t> bytes, std::size_t index, std::uint32_t value) {
    std::memcpy(bytes.data() + index * 4, &value, 4);
}

}  // namespace nfx::cfb::internal
