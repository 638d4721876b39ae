/*
 * Shares one held store file among all open recordings. Open takes the store for the first holder,
 * Close gives it back after the last, and Write marks the file dirty so that the committer thread
 * or CommitNow commits it later. All of them, and the size probe, work under lock_. A stream must
 * go back through Close before the store is released, since it belongs to the held file.
 */
#include "service/host/reports/recording_store.h"

#include <utility>

#include "service/host/stores/dfl_log_probe.h"
#include "service/host/stores/dfl_stores.h"
#include "storage/storage_file.h"

namespace nfx::host {

// committer_ is the last member declared, so the lock, the condition variable and the state exist
// before its thread starts to use them.
RecordingStore::RecordingStore(std::chrono::milliseconds commit_interval)
    : interval_(commit_interval),
      committer_([this](std::stop_token stop) { Committer(std::move(stop)); }) {}

RecordingStore::~RecordingStore() {
    committer_.request_stop();
    // Joined before lock_ is taken: the committer needs the lock to return from its wait, so
    // joining with it held would never end.
    committer_.join();
    std::lock_guard lock(lock_);
    if (store_ != nullptr) {
        (void)CommitLocked();
        ReleaseDflStore(std::exchange(store_, nullptr));
        holders_ = 0;
    }
}

RecordingStore::OpenResult RecordingStore::Open(std::string_view name,
                                                std::unique_ptr<storage::StorageStream>& stream,
                                                std::uint32_t& size) {
    std::lock_guard lock(lock_);
    if (store_ == nullptr) {
        store_ = AcquireDflStore(kRecordsStoreName);
        if (store_ == nullptr || DflStoreFile(store_) == nullptr) {
            // A store without a file is of no use and is given back at once, so the next Open
            // starts from the beginning.
            ReleaseDflStore(std::exchange(store_, nullptr));
            return OpenResult::kNoStore;
        }
    }
    storage::StorageFile* file = DflStoreFile(store_);
    if (file == nullptr || file->CreateStream(name, storage::kModeReadWrite, &stream) != 0) {
        stream.reset();
        // With no holders, the store was taken for this call alone and goes back. Otherwise other
        // recordings still write to it and it stays.
        if (holders_ == 0) ReleaseDflStore(std::exchange(store_, nullptr));
        return OpenResult::kNoStream;
    }
    size = 0;
    // An unreadable size is reported as 0 and the opening still succeeds.
    if (stream->GetSize(&size) != 0) size = 0;
    ++holders_;
    return OpenResult::kOpened;
}

void RecordingStore::Close(std::unique_ptr<storage::StorageStream>& stream) {
    if (!stream) return;
    std::lock_guard lock(lock_);
    stream->Close();  // commits the file
    stream.reset();
    dirty_ = false;
    // With two recordings open, the first Close takes the count from 2 to 1 and keeps the store;
    // the second reaches 0 and releases it.
    if (--holders_ <= 0) {
        holders_ = 0;
        ReleaseDflStore(std::exchange(store_, nullptr));
    }
}

bool RecordingStore::Write(storage::StorageStream& stream, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(lock_);
    std::uint32_t written = 0;
    const bool whole =
        stream.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written) == 0 &&
        written == bytes.size();
    // Set after a failed or short write as well, since part of the bytes may have reached the
    // file.
    dirty_ = true;
    return whole;
}

bool RecordingStore::CommitNow() {
    std::lock_guard lock(lock_);
    return CommitLocked();
}

int RecordingStore::holders() {
    std::lock_guard lock(lock_);
    return holders_;
}

std::uint64_t RecordingStore::commits() {
    std::lock_guard lock(lock_);
    return commits_;
}

bool RecordingStore::CommitLocked() {
    // Having nothing to commit counts as success, so false always means that a commit was due and
    // failed.
    if (!dirty_ || store_ == nullptr) return true;
    storage::StorageFile* file = DflStoreFile(store_);
    if (file == nullptr || file->Commit() != 0) return false;  // still dirty: tried again later
    dirty_ = false;
    ++commits_;
    return true;
}

void RecordingStore::Committer(std::stop_token stop) {
    // The wait below releases the lock, so recordings open, write and close between commits; only
    // the commit itself holds them up.
    std::unique_lock lock(lock_);
    while (!stop.stop_requested()) {
        // Woken early only by the stop: a commit is due every interval.
        (void)wake_.wait_for(lock, stop, interval_, [] { return false; });
        // Frames still uncommitted at the stop are left to the destructor, which commits after the
        // join.
        if (stop.stop_requested()) return;
        (void)CommitLocked();
    }
}

bool RecordingStore::Probe::StoreAvailable(std::string_view store) {
    if (store != kRecordsStoreName) return DflLogStreamProbe().StoreAvailable(store);
    std::lock_guard lock(owner_.lock_);
    if (owner_.store_ != nullptr) return DflStoreFile(owner_.store_) != nullptr;
    // lock_ stays held during this call, so no recording can take the store between the check and
    // the probe.
    return DflLogStreamProbe().StoreAvailable(store);
}

std::optional<std::uint64_t> RecordingStore::Probe::StreamSize(std::string_view store,
                                                               std::string_view stream) {
    if (store != kRecordsStoreName) return DflLogStreamProbe().StreamSize(store, stream);
    std::lock_guard lock(owner_.lock_);
    // With no recording open, the store manager's probe answers; otherwise the held file does,
    // without taking the store a second time.
    if (owner_.store_ == nullptr) return DflLogStreamProbe().StreamSize(store, stream);
    storage::StorageFile* file = DflStoreFile(owner_.store_);
    if (file == nullptr) return std::nullopt;
    // (The measurement never reads the stream of a recording that is open.)
    std::unique_ptr<storage::StorageStream> open;
    if (file->OpenStream(stream, storage::kModeRead, &open) != 0) return std::nullopt;
    std::uint32_t size = 0;
    // A stream that exists but whose size cannot be read counts as 0, while one that cannot be
    // opened gives nullopt.
    if (open->GetSize(&size) != 0) return 0;
    return size;
}

}  // namespace nfx::host
