/*
 * Keeps named lists of trust records in a stream and converts them to and from bytes. Save writes
 * the whole map of lists, so changing one list means loading, changing and saving the table.
 * SaveTrustList and StoreAppTrustRecords run that cycle through UpdateTrustTable, which repeats it
 * while the file is busy; AppTrustTable::SetList saves once, without a retry.
 */
#include "storage/records/app_trust.h"

#include <chrono>
#include <functional>
#include <thread>

#include "platform/base/clock.h"
#include "storage/records/byte_io.h"
#include "storage/records/internal/trace.h"

namespace nfx::storage {
namespace {

// A writer that meets the other program's lock tries this often, this far apart.
constexpr int kSaveAttempts = 20;
// Twenty attempts have 19 pauses between them, 950 ms in total before ScaleTimeout adjusts each
// one.
constexpr std::uint32_t kSaveRetryDelayMs = 50;

// Leaves room for a terminating NUL in the fixed-width field. GetList and PutList both use it, so
// an over-long name still finds the list stored under its shortened form.
std::string StoredListName(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    return std::string(name.substr(0, kTrustListNameWidth - 1));
}

// Loads the table of `file`, applies `change` and saves, again from a fresh load while the file
// is held by another writer.
Status UpdateTrustTable(std::string_view file, const std::function<void(AppTrustTable&)>& change) {
    // `change` may run up to 20 times, each time on a newly opened table, so it must not carry
    // results over from an earlier run. Any status other than kStatusUnavailable ends the loop,
    // failures included.
    Status status = kStatusUnavailable;
    for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(platform::ScaleTimeout(kSaveRetryDelayMs)));
        }
        AppTrustTable table = OpenAppTrustTable(file);
        change(table);
        status = table.Save();
        if (status != kStatusUnavailable) break;
    }
    return status;
}

}  // namespace

// Bytes are compared because the set looks at the key only: two records with one key but different
// states are equivalent to it, yet make the lists unequal.
bool TrustList::operator==(const TrustList& other) const {
    return name == other.name && flag == other.flag &&
           std::equal(records.begin(), records.end(), other.records.begin(), other.records.end(),
                      [](const TrustRecord& a, const TrustRecord& b) { return SameBytes(a, b); });
}

ParseResult ParseTrustStream(std::span<const std::uint8_t> bytes, TrustListMap& lists) {
    ParseResult result;
    ByteReader reader(bytes);
    std::uint32_t count = 0;
    if (!ReadStreamHead(reader, kTrustStreamVersion, result, count)) return result;
    for (std::uint32_t l = 0; l < count; ++l) {
        TrustList list;
        std::uint32_t name_length = 0;
        std::uint32_t record_count = 0;
        std::span<const std::uint8_t> name;
        if (!reader.ReadU32(name_length) || !reader.ReadSpan(name_length, name) ||
            !reader.ReadU32(list.flag) || !reader.ReadU32(record_count)) {
            result.complete = false;
            break;
        }
        // The reader has already passed all name_length bytes, so cutting a longer name here does
        // not shift the fields after it.
        list.name =
            TextUpToNul(name.first(std::min<std::size_t>(name.size(), kTrustListNameWidth)));
        std::uint32_t i = 0;
        for (; i < record_count; ++i) {
            TrustRecord record;
            InitTrustRecord(record);
            if (!reader.ReadRecord(record)) break;
            list.records.insert(record);  // a key already present keeps the first record read
        }
        // A later list of the same name replaces the earlier one. A list cut short is stored
        // before the walk stops: with 5 records announced and bytes for 3, those 3 are kept.
        const std::string key = list.name;
        lists[key] = std::move(list);
        if (i < record_count) {
            result.complete = false;
            break;
        }
    }
    return result;
}

std::vector<std::uint8_t> SerializeTrustStream(const TrustListMap& lists) {
    ByteWriter out;
    out.U32(kTrustStreamVersion);
    out.U32(static_cast<std::uint32_t>(lists.size()));
    for (const auto& [key, list] : lists) {
        out.U32(kTrustListNameWidth);
        out.FixedText(list.name, kTrustListNameWidth);
        out.U32(list.flag);
        out.U32(static_cast<std::uint32_t>(list.records.size()));
        for (const TrustRecord& record : list.records) out.Record(record);
    }
    return out.Take();
}

Status AppTrustTable::Load() {
    lists_.clear();
    std::vector<std::uint8_t> bytes;
    const Status status = CurrentStreamStore().ReadVerified(storage_name_, kTrustStream, bytes);
    if (status != 0) {
        if (status != kStatusUnavailable) {
            common::TraceLog(common::kTraceError, "Error Opening Stream [%s]", kTrustStream.data());
        }
        return status;
    }
    const ParseResult result = ParseTrustStream(bytes, lists_);
    // A walk that ended early is not a failure here: the lists read until then stay.
    if (result.status != 0) lists_.clear();
    return result.status;
}

Status AppTrustTable::Save() const {
    return CurrentStreamStore().WriteWhole(storage_name_, kTrustStream,
                                           SerializeTrustStream(lists_), /*reopen=*/true,
                                           WriteTrace::kTrust);
}

Status AppTrustTable::GetList(std::string_view name, TrustList& out) const {
    out = TrustList{};
    out.name = StoredListName(name);
    // An unknown name yields an empty list under its stored name, also with status 0;
    // StoreAppTrustRecords relies on this to start a new list.
    if (const auto it = lists_.find(out.name); it != lists_.end()) out = it->second;
    return 0;
}

Status AppTrustTable::SetList(const TrustList& list) {
    PutList(list);
    return Save();
}

void AppTrustTable::PutList(const TrustList& list) {
    TrustList stored = list;
    stored.name = StoredListName(list.name);
    lists_[stored.name] = std::move(stored);
}

AppTrustTable OpenAppTrustTable(std::string_view file) {
    AppTrustTable table{std::string(file)};
    (void)table.Load();  // a failed load leaves the table empty
    return table;
}

Status LoadTrustList(std::string_view file, std::string_view name, TrustList& out) {
    return OpenAppTrustTable(file).GetList(name, out);
}

Status SaveTrustList(std::string_view file, const TrustList& list) {
    return UpdateTrustTable(file, [&list](AppTrustTable& table) { table.PutList(list); });
}

Status StoreAppTrustRecords(std::string_view list_name, const std::vector<TrustRecord>& records,
                            std::string_view file) {
    return UpdateTrustTable(file, [&](AppTrustTable& table) {
        TrustList list;
        (void)table.GetList(list_name, list);
        for (const TrustRecord& record : records) {
            const auto stored = list.records.find(record);
            if (stored == list.records.end()) {
                list.records.insert(record);
                continue;
            }
            // Only the verdict changes; the descriptive fields stay as stored.
            TrustRecord merged = *stored;
            merged.state = record.state;
            // Set elements are const, so the record is replaced, not edited. It must be copied
            // before erase invalidates `stored`; erase returns the next element, a hint that puts
            // the merged record back in the same place.
            const auto hint = list.records.erase(stored);
            list.records.insert(hint, merged);
        }
        table.PutList(list);
    });
}

}  // namespace nfx::storage
