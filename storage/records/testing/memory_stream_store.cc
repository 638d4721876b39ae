/*
 * Implements a stream store over nested maps, file name to streams to bytes, all guarded by one
 * mutex. Reads, writes and deletions consult the per-file state that Put, Tamper, SetUnavailable
 * and HoldByOtherWriter set up, so a test arranges a failure first and then runs the code under
 * test. Creation order is kept in a separate list, which must change together with the map when
 * streams come or go.
 */
#include "storage/records/testing/memory_stream_store.h"

#include <algorithm>

namespace nfx::storage::testing {

// Takes no lock itself, because ReadUnverified locks the same non-recursive mutex and a second
// lock would deadlock. The bytes go to a local first, so out is untouched on any failure.
Status MemoryStreamStore::ReadVerified(std::string_view file, std::string_view stream,
                                       std::vector<std::uint8_t>& out) {
    bool verified = false;
    std::vector<std::uint8_t> bytes;
    const Status status = ReadUnverified(file, stream, bytes, verified);
    if (status != 0) return status;
    if (!verified) return kStatusFail;
    out = std::move(bytes);
    return 0;
}

Status MemoryStreamStore::ReadUnverified(std::string_view file, std::string_view stream,
                                         std::vector<std::uint8_t>& out, bool& verified) {
    const std::lock_guard lock(mutex_);
    const auto f = files_.find(std::string(file));
    // A file nobody has created looks the same as one that cannot be opened; a missing stream in a
    // known file gets a different status.
    if (f == files_.end() || f->second.unavailable) return kStatusUnavailable;
    const auto s = f->second.streams.find(std::string(stream));
    if (s == f->second.streams.end()) return platform::kStgEFileNotFound;
    out = s->second.bytes;
    verified = s->second.verified;
    return 0;
}

Status MemoryStreamStore::WriteWhole(std::string_view file, std::string_view stream,
                                     std::span<const std::uint8_t> bytes, bool, WriteTrace) {
    const std::lock_guard lock(mutex_);
    // The lookup creates the file if needed, so a first write to an unknown name succeeds.
    File& f = files_[std::string(file)];
    if (f.unavailable) return kStatusUnavailable;
    // Each refused write uses up one hold: after a count of 2, two writes fail and the third goes
    // through. An unavailable file returns earlier and uses none.
    if (f.held_writes > 0) {
        --f.held_writes;
        return kStatusUnavailable;
    }
    const std::string name(stream);
    // Rewriting a stream keeps its original place in the listing.
    if (f.streams.find(name) == f.streams.end()) f.order.push_back(name);
    Stream& s = f.streams[name];
    s.bytes.assign(bytes.begin(), bytes.end());
    // A successful write makes a tampered stream verify again.
    s.verified = true;
    s.history.push_back(s.bytes);
    return 0;
}

// Names are appended in creation order; the caller's vector is not cleared.
Status MemoryStreamStore::ListStreams(std::string_view file, std::vector<std::string>& names) {
    const std::lock_guard lock(mutex_);
    const auto f = files_.find(std::string(file));
    if (f == files_.end() || f->second.unavailable) return kStatusUnavailable;
    names.insert(names.end(), f->second.order.begin(), f->second.order.end());
    return 0;
}

Status MemoryStreamStore::DestroyStream(std::string_view file, std::string_view stream) {
    const std::lock_guard lock(mutex_);
    const auto f = files_.find(std::string(file));
    if (f == files_.end() || f->second.unavailable) return kStatusUnavailable;
    const std::string name(stream);
    if (f->second.streams.erase(name) == 0) return platform::kStgEFileNotFound;
    auto& order = f->second.order;
    // The name must leave the order list too, or ListStreams would still report it. The history
    // goes with the stream.
    order.erase(std::remove(order.begin(), order.end(), name), order.end());
    return 0;
}

// Ignores the unavailable and held settings and adds nothing to the history, so WriteHistory shows
// only what came through WriteWhole.
void MemoryStreamStore::Put(std::string_view file, std::string_view stream,
                            std::vector<std::uint8_t> bytes, bool verified) {
    const std::lock_guard lock(mutex_);
    File& f = files_[std::string(file)];
    const std::string name(stream);
    if (f.streams.find(name) == f.streams.end()) f.order.push_back(name);
    f.streams[name].bytes = std::move(bytes);
    f.streams[name].verified = verified;
}

void MemoryStreamStore::Tamper(std::string_view file, std::string_view stream) {
    const std::lock_guard lock(mutex_);
    files_[std::string(file)].streams[std::string(stream)].verified = false;
}

void MemoryStreamStore::SetUnavailable(std::string_view file, bool unavailable) {
    const std::lock_guard lock(mutex_);
    files_[std::string(file)].unavailable = unavailable;
}

// Replaces any remaining count instead of adding to it, so 0 lifts the hold. Reads and deletions
// are not affected.
void MemoryStreamStore::HoldByOtherWriter(std::string_view file, int count) {
    const std::lock_guard lock(mutex_);
    files_[std::string(file)].held_writes = count;
}

// Looks past the unavailable and verified flags, so a test can inspect bytes that a normal read
// would refuse.
const std::vector<std::uint8_t>* MemoryStreamStore::Find(std::string_view file,
                                                         std::string_view stream) const {
    const std::lock_guard lock(mutex_);
    const auto f = files_.find(std::string(file));
    if (f == files_.end()) return nullptr;
    const auto s = f->second.streams.find(std::string(stream));
    return s == f->second.streams.end() ? nullptr : &s->second.bytes;
}

std::vector<std::vector<std::uint8_t>> MemoryStreamStore::WriteHistory(
    std::string_view file, std::string_view stream) const {
    const std::lock_guard lock(mutex_);
    const auto f = files_.find(std::string(file));
    if (f == files_.end()) return {};
    const auto s = f->second.streams.find(std::string(stream));
    return s == f->second.streams.end() ? std::vector<std::vector<std::uint8_t>>{}
                                        : s->second.history;
}

}  // namespace nfx::storage::testing
