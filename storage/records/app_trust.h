#pragma once
// The application trust store: named lists of TrustRecords in the stream "ichat.dat" of
// "dudIreVozur.aru" (the system uses the list "Default Trusted"). Both the service and the console
// write it, each replacing the whole stream from a fresh instance of the file; a writer that meets
// the other's lock tries again for a short while, so verdicts are not lost to a busy file.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/fixed_records.h"
#include "storage/records/group_tables.h"
#include "storage/records/stream_store.h"

namespace nfx::storage {

inline constexpr std::string_view kTrustStream = "ichat.dat";
inline constexpr std::string_view kDefaultTrustList = "Default Trusted";
inline constexpr std::uint32_t kTrustStreamVersion = 2;
inline constexpr std::size_t kTrustListNameWidth = 260;

struct TrustRecordOrder {
    bool operator()(const TrustRecord& a, const TrustRecord& b) const {
        return TrustRecordLess(a, b);
    }
};
using TrustRecordSet = std::set<TrustRecord, TrustRecordOrder>;

struct TrustList {
    std::string name;  // at most 259 characters are stored
    std::uint32_t flag = 1;
    TrustRecordSet records;  // one per key, in key order
    bool operator==(const TrustList& other) const;
};

using TrustListMap = std::map<std::string, TrustList>;

// status kStatusUnavailable for a version above 2 (nothing read); `complete` false when a list
// ends early (its whole records are kept).
[[nodiscard]] ParseResult ParseTrustStream(std::span<const std::uint8_t> bytes,
                                           TrustListMap& lists);
[[nodiscard]] std::vector<std::uint8_t> SerializeTrustStream(const TrustListMap& lists);

// Used by one thread at a time.
class AppTrustTable {
public:
    explicit AppTrustTable(std::string storage_name) : storage_name_(std::move(storage_name)) {}

    // kStatusUnavailable when the file cannot be opened or the version is above 2; the store's
    // status for a missing or unverifiable stream. The table is empty after a failure.
    [[nodiscard]] Status Load();
    // Replaces the stream from a fresh instance of the file. kStatusUnavailable when the file
    // cannot be opened read-write.
    [[nodiscard]] Status Save() const;

    // The stored list of that name, or an empty list of that name with flag 1. 0.
    Status GetList(std::string_view name, TrustList& out) const;
    // Stores the list under its name (replacing one of that name) and saves.
    [[nodiscard]] Status SetList(const TrustList& list);
    // The same without saving.
    void PutList(const TrustList& list);

    [[nodiscard]] const TrustListMap& lists() const { return lists_; }

private:
    std::string storage_name_;
    TrustListMap lists_;
};

// A table of `file`, loaded (empty after a failed load).
[[nodiscard]] AppTrustTable OpenAppTrustTable(std::string_view file);

// The named list of `file` (empty with that name when absent). 0.
[[nodiscard]] Status LoadTrustList(std::string_view file, std::string_view name, TrustList& out);
// Stores the list in `file`, replacing a list of that name. Retries briefly while the file is
// held by another writer; the status of the last save.
[[nodiscard]] Status SaveTrustList(std::string_view file, const TrustList& list);
// Merges records into the named list of `file`: a new key is added whole, a stored key only takes
// the given trust state. Reloads and retries briefly while the file is held by another writer;
// the status of the last save.
[[nodiscard]] Status StoreAppTrustRecords(std::string_view list_name,
                                          const std::vector<TrustRecord>& records,
                                          std::string_view file);

}  // namespace nfx::storage
