#pragma once
// The application trust list being edited: the stored list "Default Trusted" merged with the
// service's table, one entry per file digest. Paths compare with their case (file names on Linux
// differ by case); the digest is the key.
//
// Threads: the window thread only.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "protocol/service/command_codes.h"
#include "storage/records/fixed_records.h"

namespace nfx::editors {

inline constexpr std::uint8_t kTrustAllowed = 1;
inline constexpr std::uint8_t kTrustDenied = 2;
inline constexpr std::uint8_t kTrustAsk = 4;

// Fills record for the file at path: name, path, last-write time ("%Y/%m/%d %I:%M:%S %p", local),
// description, company and version from a version resource, and the MD5 of its contents as 32
// lower-case hex digits. false (record unchanged) when the file does not exist or cannot be read.
[[nodiscard]] bool MakeTrustRecord(const std::string& path, storage::TrustRecord& record);

// True when the record's digest is 32 characters and equals the file's MD5 (case aside).
[[nodiscard]] bool VerifyTrustDigest(const storage::TrustRecord& record);

// The trust table of the service's shared block (the whole block's bytes): at most the table's
// capacity of 50 records and as many as the bytes hold, whatever the count says; every text
// terminated; slots without a key left out.
[[nodiscard]] std::vector<storage::TrustRecord> ReadBlockTrustTable(
    std::span<const std::uint8_t> block);

// "%Y/%m/%d %I:%M:%S %p" of a time, local, in English.
[[nodiscard]] std::string FormatTrustFileTime(std::int64_t seconds);

class TrustList {
public:
    // Replaces the entries (the stored list).
    void Load(const std::vector<storage::TrustRecord>& records);
    // Inserts each record, replacing the entry of the same digest (the service's table).
    void Merge(const std::vector<storage::TrustRecord>& records);

    // Adds the file with the state, removing the entries of the same path and another digest, and
    // replacing the one of the same digest. false (nothing changed) when the file cannot be read.
    bool AddTrustEntry(const std::string& path, std::uint8_t state);
    // Sets the state of an entry; false when it has none or already has that state.
    bool SetState(const std::string& key, std::uint8_t state);
    bool Remove(const std::string& key);
    // Builds the entry afresh from its file, keeping its states; the new digest replaces the old
    // key. false (nothing changed) when there is no such entry, its file cannot be read, or
    // nothing differs.
    bool RecalcDigest(const std::string& key);

    // The entries in key order.
    [[nodiscard]] std::vector<storage::TrustRecord> records() const;
    [[nodiscard]] bool modified() const { return modified_; }
    void set_modified(bool modified) { modified_ = modified; }

private:
    std::map<std::string, storage::TrustRecord> entries_;  // by digest text
    bool modified_ = false;
};

// The list's columns, in the order shown.
enum class TrustColumn { kTrusted, kDescription, kPath, kCompany, kVersion, kModified };
inline constexpr int kTrustColumns = 6;

// <0, 0 or >0 as a sorts before, with or after b by the column: "Trusted" by the numeric state;
// "Description" by the description, or the name when it is empty, without regard to case; the
// other texts without regard to case.
[[nodiscard]] int CompareTrustRecords(const storage::TrustRecord& a, const storage::TrustRecord& b,
                                      TrustColumn column);

// The list's sort order: by "Trusted", descending, until a header is clicked; a click on the
// sorted column reverses it, on another column sorts by that one ascending.
struct TrustSortOrder {
    int column = -1;  // -1: none chosen yet, sorted by "Trusted"
    bool ascending = false;
    void Click(int clicked);
    // The records sorted (stable) by the order.
    void Sort(std::vector<storage::TrustRecord>& records) const;
};

// The key text of a record.
[[nodiscard]] std::string TrustKey(const storage::TrustRecord& record);

}  // namespace nfx::editors
