/*
 * Guards the streams of a storage file with keyed MD5 digests, kept in a table that is itself a
 * stream of the same file. After a stream changes, UpdateStreamIntegrity computes its digest and
 * saves the whole table through Put. On reading, OpenVerifiedStream computes the digest again and
 * hands the stream out only when it equals the recorded one. Updates load a table of their own,
 * while checks share the one cached on the StorageFile. Both sides take their key from
 * IntegrityKey, so a digest made under another key does not match.
 */
#include "storage/integrity.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/md5.h"
#include "common/trace_log.h"
#include "platform/base/case_fold.h"
#include "platform/registry/registry.h"
#include "storage/byte_io.h"
#include "storage/storage_manager.h"

namespace nfx::storage {

namespace {

using platform::kEFail;

std::mutex g_key_lock;  // guards g_key
// Empty until the first IntegrityKey call. After that the held value is used, so a change in the
// registry goes unseen until the reset.
std::optional<std::string> g_key;

bool IsIntegrityStream(std::string_view name) {
    return platform::EqualsNoCase(name, kIntegrityStreamName);
}

}  // namespace

// Returns 1 for a version above kIntegrityVersion and the corrupt status when bytes run out or a
// length is out of range. Entries read before the damage stay in the table. An entry with a 5-byte
// name takes 4 + 5 + 4 + 4 + 16 = 33 bytes.
Status ParseIntegrityTable(std::span<const std::uint8_t> bytes, IntegrityTable* table) {
    table->entries_.clear();
    ByteReader reader(bytes);
    std::uint32_t version = 0;
    std::uint32_t count = 0;
    if (!reader.ReadU32(version)) return platform::kStgEDocfileCorrupt;
    table->version_ = version;
    if (version > kIntegrityVersion) return 1;
    if (!reader.ReadU32(count)) return platform::kStgEDocfileCorrupt;
    // The count is checked entry by entry against the bytes left; it never sizes anything.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t name_length = 0;
        std::uint32_t kind = 0;
        std::uint32_t digest_length = 0;
        std::span<const std::uint8_t> name;
        std::span<const std::uint8_t> digest;
        // The || chain is also the order of the fields in the stream, so its terms cannot be
        // rearranged. The name length is tested before that many bytes are taken, and the digest
        // must be exactly the 16 bytes copied below.
        if (!reader.ReadU32(name_length) || name_length > kIntegrityNameMax ||
            !reader.ReadSpan(name_length, name) || !reader.ReadU32(kind) ||
            !reader.ReadU32(digest_length) || digest_length != 16 || !reader.ReadSpan(16, digest)) {
            return platform::kStgEDocfileCorrupt;
        }
        IntegrityTable::Entry entry;
        std::memcpy(entry.digest.data(), digest.data(), 16);
        entry.kind = kind;
        // If a name occurs twice, the later entry replaces the earlier one, so the table can end
        // up smaller than count.
        table->entries_[std::string(name.begin(), name.end())] = entry;
    }
    return 0;
}

std::vector<std::uint8_t> SerializeIntegrityTable(const IntegrityTable& table) {
    ByteWriter out;
    // Writes the current version and not the one that was loaded, so an older table is brought up
    // to date by its next save. The fields must keep the order in which ParseIntegrityTable reads
    // them.
    out.U32(kIntegrityVersion);
    out.U32(static_cast<std::uint32_t>(table.entries_.size()));
    for (const auto& [name, entry] : table.entries_) {
        out.U32(static_cast<std::uint32_t>(name.size()));
        out.Text(name);
        out.U32(entry.kind);
        out.U32(16);
        out.Bytes(entry.digest);
    }
    return out.Take();
}

Status IntegrityTable::Load() {
    // Cleared first, so no return below leaves entries from an earlier load behind.
    entries_.clear();
    StorageFile* file = OpenStorage(storage_name_, true);
    if (file == nullptr) {
        common::TraceLog(common::kTraceError, "Error Opening Storage [%s]", storage_name_.c_str());
        return 1;
    }
    std::unique_ptr<StorageStream> stream;
    if (const Status st = file->OpenStreamForRead(kIntegrityStreamName, &stream); st != 0) {
        return st;
    }
    std::uint32_t size = 0;
    if (stream->GetSize(&size) != 0 || stream->Seek(0, nullptr, 0) != 0) return kEFail;
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t read = 0;
    if (stream->Read(bytes.data(), size, &read) != 0) return kEFail;
    // Read may deliver fewer bytes than asked for; without the cut the parser would take the zero
    // filling for stored data.
    bytes.resize(read);
    const Status st = ParseIntegrityTable(bytes, this);
    // A damaged table keeps the entries before the damage.
    return st == 1 ? 1 : 0;
}

// Replaces the whole stream, even for a single changed entry. The order is create, write, commit,
// close, and a failure at any step returns that step's status.
Status IntegrityTable::Save() {
    StorageFile* file = OpenStorage(storage_name_, false);
    if (file == nullptr) {
        common::TraceLog(common::kTraceError, "Error Opening Storage [%s]", storage_name_.c_str());
        return 1;
    }
    std::unique_ptr<StorageStream> stream;
    if (const Status st = file->CreateStream(kIntegrityStreamName, kModeCreateReplace, &stream);
        st != 0) {
        return st;
    }
    const std::vector<std::uint8_t> bytes = SerializeIntegrityTable(*this);
    std::uint32_t written = 0;
    const Status st =
        stream->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
    if (st != 0) return st;  // the write reverted the file: nothing new is committed
    const Status committed = stream->Commit();
    if (committed != 0) {
        stream->Revert();  // a later commit must not publish half of this one
        return committed;
    }
    stream->Close();
    return 0;
}

// Leaves record untouched when the name is unknown, so the caller keeps whatever it put there
// beforehand.
void IntegrityTable::Find(std::string_view stream_name, IntegrityRecord* record) const {
    const auto it = entries_.find(std::string(stream_name));
    if (it == entries_.end()) return;
    record->stream_name = it->first;
    record->digest = it->second.digest;
    record->kind = it->second.kind;
}

std::vector<IntegrityEntry> IntegrityTable::Entries() const {
    std::vector<IntegrityEntry> entries;
    entries.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) entries.push_back({name, entry.digest, entry.kind});
    return entries;
}

Status IntegrityTable::Put(const IntegrityRecord& record) {
    // The parser refuses names longer than kIntegrityNameMax and stops there, so one overlong name
    // would cost all entries after it at the next load.
    const std::string name = record.stream_name.substr(0, kIntegrityNameMax);
    entries_[name] = Entry{record.digest, record.kind};
    return Save();
}

// Never returns null. The table is loaded once and then kept on the StorageFile; without a file
// there is nothing to keep it on, and each call returns a new empty table. The shared pointer
// keeps a table alive for as long as a caller holds it.
std::shared_ptr<const IntegrityTable> SharedIntegrityTable(const std::string& storage_name) {
    StorageFile* file = OpenStorage(storage_name, true);
    if (file != nullptr) {
        if (auto cached = file->cached_integrity()) return cached;
    }
    auto table = std::make_shared<IntegrityTable>(storage_name);
    if (file == nullptr) {
        common::TraceLog(common::kTraceError, "Error Opening Storage [%s]", storage_name.c_str());
        return table;
    }
    (void)table->Load();  // a failed load leaves the table empty
    // Stored only after the load, so whoever finds the cached table does not see it half filled.
    file->set_cached_integrity(table);
    return table;
}

// Gives the caller a table of its own with one reference, which must be given back with
// ReleaseRef. The result of the load is dropped: a storage that has no table stream yet yields an
// empty table, and the first Put creates the stream.
Status GetIntegrityTable(std::string_view storage_name, IntegrityTable** out) {
    auto* table = new IntegrityTable(std::string(storage_name));
    (void)table->Load();
    table->ref_count = 1;
    *out = table;
    return 0;
}

std::string IntegrityKey() {
    std::lock_guard<std::mutex> hold(g_key_lock);
    if (!g_key) {
        auto value = reg::ReadString(reg::RootKey::kLocalMachine, kProductKey, kIntegrityKeyValue);
        // An empty registry value counts as missing and selects the default key.
        g_key = (value && !value->empty()) ? *value : std::string(kDefaultIntegrityKey);
    }
    // Returned as a copy made under the lock, so callers can use it without holding g_key_lock.
    return *g_key;
}

void ResetIntegrityKeyForTesting() {
    std::lock_guard<std::mutex> hold(g_key_lock);
    g_key.reset();
}

// HMAC-MD5 over the whole stream: MD5 of the outer pad followed by MD5 of the inner pad and the
// data. The digest is written only on success. The reads leave the stream at its end, so whoever
// reads it next has to seek first.
bool ComputeStreamHmac(StorageStream* stream, Digest* digest) {
    if (stream == nullptr || !stream->is_open() || stream->failed()) return false;
    std::string key = IntegrityKey();
    std::uint8_t pad[common::kMd5BlockSize] = {};
    // HMAC needs a key of exactly one block: a longer one is replaced by its 16-byte MD5, a
    // shorter one is filled up with the zeros that pad starts with.
    if (key.size() > common::kMd5BlockSize) {
        common::Md5Context context;
        common::Md5Init(context);
        common::Md5Update(context,
                          std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
        common::Md5Digest hashed;
        common::Md5Final(context, hashed);
        std::memcpy(pad, hashed.data(), hashed.size());
    } else {
        std::memcpy(pad, key.data(), key.size());
    }
    std::uint8_t inner_pad[common::kMd5BlockSize];
    std::uint8_t outer_pad[common::kMd5BlockSize];
    for (std::size_t i = 0; i < sizeof pad; ++i) {
        inner_pad[i] = static_cast<std::uint8_t>(pad[i] ^ 0x36);
        outer_pad[i] = static_cast<std::uint8_t>(pad[i] ^ 0x5C);
    }
    common::Md5Context context;
    common::Md5Init(context);
    common::Md5Update(context, inner_pad);
    std::uint32_t size = 0;
    // The caller may have left the stream anywhere, and the digest has to cover it from the first
    // byte.
    if (stream->Seek(0, nullptr, 0) != 0 || stream->GetSize(&size) != 0) return false;
    std::uint8_t block[4096];
    std::uint32_t left = size;
    while (left > 0) {
        std::uint32_t n = 0;
        const std::uint32_t want = std::min<std::uint32_t>(left, sizeof block);
        // A stream that cannot be read whole has no digest: a partial one would guard half a
        // stream.
        if (stream->Read(block, want, &n) != 0 || n == 0) return false;
        common::Md5Update(context, std::span(block, n));
        left -= n;
    }
    common::Md5Digest inner;
    common::Md5Final(context, inner);
    // The context is used again for the outer pass, which is possible only because the inner
    // digest has already been taken out of it.
    common::Md5Init(context);
    common::Md5Update(context, outer_pad);
    common::Md5Update(context, inner);
    common::Md5Digest outer;
    common::Md5Final(context, outer);
    std::copy(outer.begin(), outer.end(), digest->begin());
    return true;
}

Status UpdateStreamIntegrity(StorageStream* stream) {
    if (stream == nullptr) return kEFail;
    if (stream->failed()) return kEFail;
    // The table's own stream has no entry: recording one would mean saving the table, which
    // changes that stream again.
    if (IsIntegrityStream(stream->GetStreamName()) || stream->GetStorageName().empty()) return 0;
    const std::string storage_name = stream->GetStorageName();
    // In any other mode the table could not be saved, so the call counts as done without computing
    // anything.
    if (StorageManager::Instance().GetMode(storage_name) != kModeReadWriteEntry) return 0;
    IntegrityTable* table = nullptr;
    if (const Status st = GetIntegrityTable(storage_name, &table); st != 0) return st;
    IntegrityRecord record;
    // Fetches the existing entry so that its kind survives the update. For a new stream nothing is
    // filled in, which is why the name is set separately below.
    table->Find(stream->GetStreamName(), &record);
    record.stream_name = stream->GetStreamName();
    // When the digest cannot be computed, Put is not called and the recorded entry stays as it
    // was.
    const Status st = ComputeStreamHmac(stream, &record.digest) ? table->Put(record) : kEFail;
    // Reached on success and failure alike, since the status is held in st; it gives back the
    // reference from GetIntegrityTable.
    ReleaseRef(table);
    return st;
}

bool VerifyStreamIntegrity(StorageStream* stream) {
    if (stream == nullptr || !stream->is_open()) return false;
    // Passes without a check, because UpdateStreamIntegrity records no digest for this stream.
    if (IsIntegrityStream(stream->GetStreamName())) return true;
    if (stream->GetStorageName().empty()) return false;
    IntegrityRecord expected;
    // The shared table lives to the end of this statement, which is enough, as Find copies the
    // digest into expected.
    SharedIntegrityTable(stream->GetStorageName())->Find(stream->GetStreamName(), &expected);
    Digest actual = {};
    return ComputeStreamHmac(stream, &actual) && actual == expected.digest;
}

Status OpenVerifiedStream(StorageFile* file, std::string_view stream_name,
                          std::unique_ptr<StorageStream>* out) {
    // Emptied first and filled only after the check, so on any failure the caller holds no stream.
    out->reset();
    if (file == nullptr) return kEFail;
    std::unique_ptr<StorageStream> stream;
    if (const Status st = file->OpenStreamForRead(stream_name, &stream); st != 0) {
        // A missing stream is logged as information and returns the status of the open, while a
        // failed check is logged as an error and returns kEFail. The %.*s form is needed because a
        // string_view need not end in a NUL.
        common::TraceLog(
            common::kTraceInformation, "Storage: stream [%.*s] of [%s] is missing (0x%08x)",
            static_cast<int>(stream_name.size()), stream_name.data(), file->GetName().c_str(), st);
        return st;
    }
    if (!VerifyStreamIntegrity(stream.get())) {
        common::TraceLog(
            common::kTraceError, "Storage: stream [%.*s] of [%s] failed its integrity check",
            static_cast<int>(stream_name.size()), stream_name.data(), file->GetName().c_str());
        return kEFail;
    }
    *out = std::move(stream);
    return 0;
}

}  // namespace nfx::storage
