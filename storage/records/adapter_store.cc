/*
 * Decodes and writes the adapter stream, builds the live adapter list from the service's shared
 * block, and combines the two. AdapterTable::Load drives this: ReadSharedAdapterTable gets the
 * block from the installed source and AppendSharedAdapterRecords decodes it, then
 * ParseAdapterStream decodes the stored bytes and MergeStoredAdapters lays them over the live
 * list. The live list must come first, because the early exits for a missing or rejected stream
 * leave it as the result. The source function is shared between threads and sits behind a mutex.
 */
#include "storage/records/adapter_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/object_names.h"
#include "common/shared_memory.h"
#include "platform/base/case_fold.h"
#include "storage/byte_io.h"
#include "storage/records/internal/mac_text.h"
#include "storage/records/internal/trace.h"

namespace nfx::storage {
namespace {

bool MacIsZero(const std::uint8_t (&mac)[6]) {
    return std::all_of(std::begin(mac), std::end(mac), [](std::uint8_t b) { return b == 0; });
}

bool SameMac(const std::uint8_t (&a)[6], const std::uint8_t (&b)[6]) {
    return std::equal(std::begin(a), std::end(a), std::begin(b));
}

std::mutex source_mutex;  // guards shared_block_source
SharedBlockSource shared_block_source = ReadServiceSharedBlock;

}  // namespace

ParseResult ParseAdapterStream(std::span<const std::uint8_t> bytes,
                               std::vector<AdapterRecord>& records) {
    ParseResult result;
    ByteReader reader(bytes);
    AdapterStoreHeader header;
    if (!reader.ReadRecord(header) || header.version != kAdapterStoreVersion ||
        header.header_size != kAdapterStoreHeaderSize) {
        result.status = kStatusFail;
        result.complete = false;
        return result;
    }
    result.version = header.version;
    // Records follow the header whatever the section offset says; each pass consumes 150 bytes.
    std::uint64_t consumed = 0;
    // The header's length decides how many records are read: 300 gives two, 0 gives none, and 310
    // starts a third pass that again needs a full 150 bytes.
    while (consumed < header.section_length) {
        AdapterRecord record;
        if (!reader.ReadRecord(record)) {
            result.complete = false;
            break;
        }
        records.push_back(record);
        consumed += sizeof(AdapterRecord);
    }
    return result;
}

// ParseAdapterStream stops by the section length, so it is derived from the record count here:
// three records give 450, and 470 bytes with the header.
std::vector<std::uint8_t> SerializeAdapterStream(const std::vector<AdapterRecord>& records) {
    ByteWriter out;
    out.Record(AdapterStoreHeader{
        kAdapterStoreVersion, kAdapterStoreHeaderSize, 0, kAdapterStoreHeaderSize,
        static_cast<std::uint32_t>(records.size() * sizeof(AdapterRecord))});
    for (const AdapterRecord& record : records) out.Record(record);
    return out.Take();
}

void AppendSharedAdapterRecords(std::span<const std::uint8_t> block,
                                std::vector<AdapterRecord>& list) {
    ByteReader reader(block);
    std::uint32_t capacity = 0;
    std::uint32_t count = 0;
    // Reading the capacity at 813 and the count at 817 in sequence leaves the reader at 821, where
    // the first entry starts; the loop below depends on that position.
    if (!reader.Seek(kSharedAdapterCapacityOffset) || !reader.ReadU32(capacity) ||
        !reader.ReadU32(count)) {
        return;
    }
    // The count comes from another process: never beyond the table's room or the mapping.
    std::uint64_t usable = std::min<std::uint64_t>({count, capacity, kSharedAdapterCapacity});
    usable = std::min<std::uint64_t>(usable, reader.remaining() / sizeof(SharedAdapterEntry));
    for (std::uint64_t i = 0; i < usable; ++i) {
        SharedAdapterEntry entry;
        if (!reader.ReadRecord(entry)) break;
        std::uint32_t group_word = 0;
        // A second reader fetches the group word so that the first keeps its place in the entries.
        // Words are indexed by instance id, not table position: instance 3 has its word at 37286 +
        // 12 = 37298.
        ByteReader words(block);
        if (words.Seek(kSharedGroupWordsOffset + 4u * entry.instance)) {
            (void)words.ReadU32(group_word);  // beyond the mapping: no group
        }
        AdapterRecord record = ZeroRecord<AdapterRecord>();
        record.instance = entry.instance;
        SetFixedField(record.name, FixedFieldText(entry.name));
        record.order = static_cast<std::uint32_t>(i + 1);
        const bool bound = entry.provisioned != 0;
        const bool default_internet = entry.dial_up != 0;
        // For a provisioned entry a nonzero group word is the role itself; without one, a dial-up
        // entry gets role 1 and another gets 2. An entry that is not provisioned gets role 3
        // whatever its group word says. A dial-up entry without a group word keeps a zero MAC, so
        // MergeStoredAdapters matches it by instance.
        if (bound) {
            record.present = 1;
            if (group_word != 0) {
                record.role = group_word;
                std::copy(std::begin(entry.mac), std::end(entry.mac), record.mac);
            } else if (default_internet) {
                record.role = 1;
            } else {
                record.role = 2;
                std::copy(std::begin(entry.mac), std::end(entry.mac), record.mac);
            }
        } else {
            record.role = 3;
            record.present = 0;
            if (!default_internet)
                std::copy(std::begin(entry.mac), std::end(entry.mac), record.mac);
        }
        list.push_back(record);
    }
}

bool ReadServiceSharedBlock(std::vector<std::uint8_t>& bytes) {
    common::SharedMemoryView block;
    block.Open(common::GlobalObjectName(kServiceSharedBlockName), kServiceSharedBlockSize);
    if (block.view() == nullptr) {
        common::TraceLog(common::kTraceWarning, "Unable to get shared memory [%s]",
                         internal::StatusText(block.last_error()).c_str());
        return false;
    }
    // A private copy: the service may rewrite its table meanwhile, and the parser must see one
    // set of bytes.
    bytes.resize(kSharedAdapterPartSize);
    std::memcpy(bytes.data(), block.view(), bytes.size());
    return true;
}

void SetSharedBlockSource(SharedBlockSource source) {
    const std::lock_guard lock(source_mutex);
    shared_block_source = std::move(source);
}

void ReadSharedAdapterTable(std::vector<AdapterRecord>& list) {
    SharedBlockSource source;
    {
        // The lock covers only the copying of the function. The source runs after its release, so
        // one that calls SetSharedBlockSource does not deadlock on the non-recursive mutex.
        const std::lock_guard lock(source_mutex);
        source = shared_block_source;
    }
    std::vector<std::uint8_t> block;
    if (!source || !source(block)) return;
    AppendSharedAdapterRecords(block, list);
}

// Each stored record stops at its first match. Live records that nothing matches stay as they
// came, and stored records without a live partner are dropped unless the live list is empty. If
// two stored records match one live record, the later one overwrites the earlier.
std::vector<AdapterRecord> MergeStoredAdapters(std::vector<AdapterRecord> live,
                                               const std::vector<AdapterRecord>& stored) {
    if (live.empty()) return stored;
    for (const AdapterRecord& saved : stored) {
        for (AdapterRecord& current : live) {
            // An absent adapter is matched by instance alone and keeps its live role; its MAC is
            // filled in, not compared.
            if (current.present != 1) {
                if (current.instance == saved.instance) {
                    std::copy(std::begin(saved.mac), std::end(saved.mac), current.mac);
                    break;
                }
                continue;
            }
            // When both sides have a MAC it alone decides, so a role follows the adapter to a new
            // instance: stored instance 4 matches live instance 7 if the MACs are equal. A zero
            // MAC on either side identifies nothing, so the instance is compared instead.
            const bool match = (MacIsZero(saved.mac) || MacIsZero(current.mac))
                                   ? current.instance == saved.instance
                                   : SameMac(current.mac, saved.mac);
            if (match) {
                current.role = saved.role;
                break;
            }
            if (&current == &live.back()) {
                common::TraceLog(
                    common::kTraceWarning, "Could not find match for Instance[%d] ichMAC[%s]",
                    static_cast<int>(saved.instance), internal::MacText(saved.mac).c_str());
            }
        }
    }
    return live;
}

bool AdapterTable::Load() {
    records_.clear();
    ReadSharedAdapterTable(records_);
    std::vector<std::uint8_t> bytes;
    const Status status = CurrentStreamStore().ReadVerified(kAdapterFile, kAdapterStream, bytes);
    // Only this status makes a failed read a failed load; the other nonzero ones end in true. The
    // live list is already in records_ either way.
    if (status == kStatusUnavailable) return false;
    if (status != 0) {  // missing or unverifiable: the live list only
        common::TraceLog(common::kTraceWarning, "Error [%s] opening stream %s",
                         internal::StatusText(status).c_str(), kAdapterStream.data());
        return true;
    }
    if (bytes.size() < sizeof(AdapterStoreHeader)) {
        common::TraceLog(common::kTraceError, "Error [%s] reading %d bytes from file %s",
                         internal::StatusText(platform::kErrorHandleEof).c_str(),
                         static_cast<int>(sizeof(AdapterStoreHeader)), kAdapterStream.data());
        return false;
    }
    std::vector<AdapterRecord> stored;
    const ParseResult result = ParseAdapterStream(bytes, stored);
    if (result.status != 0) {
        // A failed parse hands back no header fields, so they are copied from the bytes again for
        // the trace.
        AdapterStoreHeader header = ZeroRecord<AdapterStoreHeader>();
        if (!bytes.empty()) {
            std::memcpy(&header, bytes.data(), std::min(bytes.size(), sizeof(header)));
        }
        common::TraceLog(common::kTraceError,
                         "Unsupported file version %d or invalid header size %d",
                         static_cast<int>(header.version), static_cast<int>(header.header_size));
        return false;
    }
    if (!result.complete) {  // what was read before the short record is merged
        common::TraceLog(common::kTraceError, "Failed to get the adapter from the stream [%s]",
                         kAdapterStream.data());
    }
    records_ = MergeStoredAdapters(std::move(records_), stored);
    return true;
}

bool AdapterTable::Save() const {
    return CurrentStreamStore().WriteWhole(kAdapterFile, kAdapterStream,
                                           SerializeAdapterStream(records_), /*reopen=*/false,
                                           WriteTrace::kAdapterStore) == 0;
}

bool AdapterTable::SetAdapters(const std::vector<AdapterRecord>& records) {
    records_ = records;
    (void)Save();  // failures are the store's to report; the table keeps the records
    return true;
}

bool AdapterTable::FindByInstance(std::uint32_t instance, AdapterRecord& out) const {
    for (const AdapterRecord& record : records_) {
        if (record.instance == instance) {
            out = record;
            return true;
        }
    }
    return false;
}

// The record's MAC is formatted and compared as text, so `mac_text` must have the layout that
// MacText produces; no other spelling is converted.
bool AdapterTable::FindByMac(std::string_view mac_text, AdapterRecord& out) const {
    for (const AdapterRecord& record : records_) {
        const std::string text = internal::MacText(record.mac);
        if (platform::EqualsNoCase(text, mac_text)) {
            out = record;
            return true;
        }
    }
    return false;
}

bool AdapterTable::ListByRole(std::uint32_t role, std::vector<AdapterRecord>& out) const {
    for (const AdapterRecord& record : records_) {
        if (role == 0 || record.role == role) out.push_back(record);
    }
    return true;
}

// A caller that must tell a failed load from an empty list has to call AdapterTable::Load itself.
AdapterTable GetAdapterTable() {
    AdapterTable table;
    (void)table.Load();
    return table;
}

}  // namespace nfx::storage
