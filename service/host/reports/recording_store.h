#pragma once
// The recording store "records.dfl" as the open recordings share it. It is held once for all of
// them: the first recording that opens takes the store from the store manager, the last one that
// closes gives it back, so any number of adapters record at once and a thread that opens a second
// recording never waits on the store it holds already. While it is held, the log-size
// measurement reads the recordings' sizes through the held file (Probe).
//
// Durability: the held file is committed every `commit_interval` while frames were written since
// the last commit, and at every close, so a service that dies loses at most that interval of
// frames and leaves the file as of its last commit (whole and readable).
//
// Threads and locks: every member may be called from any thread (open and close on the engine's
// configuration thread, writes on the session threads of nfxsdk, a close also on a session thread
// when a recording fills). One lock guards the held store, its file, every stream opened from it
// and the holder count; it is taken after an adapter's recording lock and before the store
// manager's store lock. The committer thread is this object's own: started by the constructor,
// joined by the destructor; it takes the lock for each commit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "service/host/core/log_limits.h"

namespace nfx::storage {
class StorageStream;
}

namespace nfx::host {

struct DflStore;

class RecordingStore {
public:
    explicit RecordingStore(
        std::chrono::milliseconds commit_interval = std::chrono::milliseconds(2000));
    // Stops the committer; a store still held (a recording not closed) is committed and given back.
    ~RecordingStore();
    RecordingStore(const RecordingStore&) = delete;
    RecordingStore& operator=(const RecordingStore&) = delete;

    enum class OpenResult { kOpened, kNoStore, kNoStream };
    // Opens the stream `name`, creating it when missing, positioned at its end, and counts one more
    // holder. *size receives its size. kNoStore: the store is not available; kNoStream: the stream
    // could not be opened or made (nothing is held in either case).
    OpenResult Open(std::string_view name, std::unique_ptr<storage::StorageStream>& stream,
                    std::uint32_t& size);
    // Closes a stream that Open gave (committing the file) and counts one holder less; the last
    // holder gives the store back. A null stream is ignored.
    void Close(std::unique_ptr<storage::StorageStream>& stream);
    // Writes every byte to a stream that Open gave; false when the write failed or fell short.
    [[nodiscard]] bool Write(storage::StorageStream& stream, std::span<const std::uint8_t> bytes);

    // Commits the held file now when frames were written since its last commit (what the
    // committer does every interval). False when the commit failed.
    bool CommitNow();
    // Open recordings.
    [[nodiscard]] int holders();
    // Commits that wrote something, since construction.
    [[nodiscard]] std::uint64_t commits();

    // The size probe of the log-size measurement: "records.dfl" through the held file while
    // recordings hold it (else through the store manager), the other stores through the manager.
    class Probe final : public LogStreamProbe {
    public:
        explicit Probe(RecordingStore& owner) : owner_(owner) {}
        [[nodiscard]] bool StoreAvailable(std::string_view store) override;
        [[nodiscard]] std::optional<std::uint64_t> StreamSize(std::string_view store,
                                                              std::string_view stream) override;

    private:
        RecordingStore& owner_;
    };

private:
    bool CommitLocked();
    void Committer(std::stop_token stop);

    const std::chrono::milliseconds interval_;
    std::mutex lock_;  // guards everything below
    std::condition_variable_any wake_;
    DflStore* store_ = nullptr;
    int holders_ = 0;
    bool dirty_ = false;  // written since the last commit
    std::uint64_t commits_ = 0;
    std::jthread committer_;
};

}  // namespace nfx::host
