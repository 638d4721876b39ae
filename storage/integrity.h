#pragma once
// The stream integrity table: every configuration stream the library writes is guarded by a keyed
// digest (HMAC-MD5, RFC 2104) kept in the stream "ichint.dat" of the same compound file. Readers
// open their streams through OpenVerifiedStream, which refuses a stream whose digest does not
// match; such a stream, like a missing one, leaves the reader's defaults.
//
// "ichint.dat" (little-endian): u32 version (2 written; 0, 1, 2 read), u32 count, then count
// entries in ascending byte order of their names: u32 nameLength n, n name bytes (no NUL), u32 kind
// (2), u32 digestLength (16), 16 digest bytes.
//
// The key is a setting: the string value "IntegrityKey" of HKLM\Software\Zanthor\Velmora, read once
// per process; without it the built-in default kDefaultIntegrityKey. Every program that writes or
// reads the stores must use the same key. Changing it makes every guarded stream unverifiable (its
// readers fall back to their defaults) until the stream is written again under the new key.
//
// Threads: digests are read and written by the calling thread on its own instance of the file
// (storage manager). Two writers of one file each rewrite the whole table from their own snapshot;
// the last commit wins.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_file.h"

namespace nfx::storage {

inline constexpr std::string_view kIntegrityStreamName = "ichint.dat";
inline constexpr std::string_view kIntegrityKeyValue = "IntegrityKey";
inline constexpr std::string_view kDefaultIntegrityKey = "8D3F1A52-6C47-4E9B-A0D2-5B7E19C4F360";
static_assert(kDefaultIntegrityKey.size() == 36);

inline constexpr std::uint32_t kIntegrityVersion = 2;
inline constexpr std::uint32_t kIntegrityKind = 2;
inline constexpr std::size_t kIntegrityNameMax = 259;  // characters; the field holds 260 with NUL

using Digest = std::array<std::uint8_t, 16>;

class IntegrityRecord : public RefObject {
public:
    Digest digest = {};
    std::string stream_name;  // at most kIntegrityNameMax characters
    std::uint32_t kind = kIntegrityKind;
};

// One entry of the table as a value.
struct IntegrityEntry {
    std::string stream_name;
    Digest digest = {};
    std::uint32_t kind = kIntegrityKind;
};

// The ordered table (stream name in byte order -> entry) of one compound file.
class IntegrityTable : public StorageObject {
public:
    explicit IntegrityTable(std::string storage_name) : StorageObject(std::move(storage_name)) {}

    // 0 loaded; 1 when the compound file cannot be opened (logged: "Error Opening Storage [%s]")
    // or the version is above 2 (the table is then empty); the open's status when "ichint.dat"
    // cannot be opened. A damaged table loads what precedes the damage.
    [[nodiscard]] Status Load();
    // Writes the whole table as "ichint.dat" (replacing it) and commits the file. 0 saved and
    // committed; 1 when the file cannot be opened read-write (logged); the failing step's status
    // otherwise, the commit's included: the file's uncommitted changes are then discarded, so
    // nothing new reaches the disk.
    [[nodiscard]] Status Save();
    // Copies the entry of that name into record when there is one; leaves it unchanged otherwise.
    void Find(std::string_view stream_name, IntegrityRecord* record) const;
    // Stores a copy of the record under its name and saves the table.
    [[nodiscard]] Status Put(const IntegrityRecord& record);

    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    // Every entry in name order.
    [[nodiscard]] std::vector<IntegrityEntry> Entries() const;
    // The version word of the bytes last parsed into the table (kIntegrityVersion before any).
    [[nodiscard]] std::uint32_t version() const { return version_; }

private:
    struct Entry {
        Digest digest;
        std::uint32_t kind;
    };
    std::map<std::string, Entry> entries_;
    std::uint32_t version_ = kIntegrityVersion;

    friend Status ParseIntegrityTable(std::span<const std::uint8_t>, IntegrityTable*);
    friend std::vector<std::uint8_t> SerializeIntegrityTable(const IntegrityTable&);
};

// Parses the bytes of "ichint.dat" into table (which is emptied first; its version() becomes the
// stored one when the bytes hold a version word). 0 when the bytes were whole; 1 for a version
// above 2 (table left empty); kStgEDocfileCorrupt when a length field is impossible (a name of 260
// characters or more, a digest length other than 16, a field beyond the bytes left): the entries
// before it are kept.
[[nodiscard]] Status ParseIntegrityTable(std::span<const std::uint8_t> bytes,
                                         IntegrityTable* table);
[[nodiscard]] std::vector<std::uint8_t> SerializeIntegrityTable(const IntegrityTable& table);

// A new table on the file, loaded (a failed load leaves it empty), with a reference count of 1.
[[nodiscard]] Status GetIntegrityTable(std::string_view storage_name, IntegrityTable** out);

// The table of the calling thread's instance of the file for reading: the one the instance keeps
// when it has one, else loaded (empty when the file or the table cannot be read) and left with the
// instance. Shared; never changed.
[[nodiscard]] std::shared_ptr<const IntegrityTable> SharedIntegrityTable(
    const std::string& storage_name);

// The key in force (the setting, else the default).
[[nodiscard]] std::string IntegrityKey();
// Forgets the key read from the setting. For tests.
void ResetIntegrityKeyForTesting();

// HMAC-MD5 under IntegrityKey over the whole stream; the stream's position is left at its end.
// False, leaving digest untouched, when the stream is missing or failed, or cannot be read whole.
[[nodiscard]] bool ComputeStreamHmac(StorageStream* stream, Digest* digest);

// Called by every writer after writing a stream and before destroying it: sets the stream's entry
// to its digest and commits the table with it (so the commit carries the stream too). 0 when the
// table and the stream were committed, and when there is nothing to guard: "ichint.dat" itself, a
// stream without a storage name, or a calling thread's instance of the file that is not
// read-write. 0x80004005 for a failed stream or one that cannot be read whole (the old entry
// stays); the save's status when the table cannot be saved (nothing of the file's uncommitted
// changes is committed then).
[[nodiscard]] Status UpdateStreamIntegrity(StorageStream* stream);

// True when the stream's digest equals its entry (16 zero bytes without one); always true for
// "ichint.dat"; false for a missing stream or one without a storage name.
[[nodiscard]] bool VerifyStreamIntegrity(StorageStream* stream);

// Opens a stream for reading and verifies it. 0 with the stream (positioned at its end);
// 0x80004005 without a file or when verification fails (logged at trace level 1: "Storage: stream
// [%s] of [%s] failed its integrity check"); the open's status for a missing stream (logged at
// trace level 4).
[[nodiscard]] Status OpenVerifiedStream(StorageFile* file, std::string_view stream_name,
                                        std::unique_ptr<StorageStream>* out);

}  // namespace nfx::storage
