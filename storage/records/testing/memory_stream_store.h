#pragma once
// Test support: a StreamStore that keeps compound files as maps of streams in memory, with knobs
// for the cases a test must reach (a stream that fails verification, a file held by another
// writer, an unopenable file) and a record of the writes each stream received.
// Thread-safe.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "storage/records/stream_store.h"

namespace nfx::storage::testing {

class MemoryStreamStore final : public StreamStore {
public:
    Status ReadVerified(std::string_view file, std::string_view stream,
                        std::vector<std::uint8_t>& out) override;
    Status ReadUnverified(std::string_view file, std::string_view stream,
                          std::vector<std::uint8_t>& out, bool& verified) override;
    Status WriteWhole(std::string_view file, std::string_view stream,
                      std::span<const std::uint8_t> bytes, bool reopen, WriteTrace trace) override;
    Status ListStreams(std::string_view file, std::vector<std::string>& names) override;
    Status DestroyStream(std::string_view file, std::string_view stream) override;

    // Places bytes as a stream, as another writer would; `verified` false gives it no valid
    // digest.
    void Put(std::string_view file, std::string_view stream, std::vector<std::uint8_t> bytes,
             bool verified = true);
    // The stream's digest no longer matches.
    void Tamper(std::string_view file, std::string_view stream);
    // The file cannot be opened at all.
    void SetUnavailable(std::string_view file, bool unavailable);
    // The next `count` writes to the file fail as when another writer holds it.
    void HoldByOtherWriter(std::string_view file, int count);

    // The bytes of a stream, or nullptr.
    [[nodiscard]] const std::vector<std::uint8_t>* Find(std::string_view file,
                                                        std::string_view stream) const;
    // Every byte image a stream received through WriteWhole, oldest first.
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> WriteHistory(
        std::string_view file, std::string_view stream) const;

private:
    struct Stream {
        std::vector<std::uint8_t> bytes;
        bool verified = true;
        std::vector<std::vector<std::uint8_t>> history;
    };
    struct File {
        std::vector<std::string> order;  // stream names in creation order
        std::map<std::string, Stream> streams;
        bool unavailable = false;
        int held_writes = 0;
    };

    mutable std::mutex mutex_;  // guards files_
    std::map<std::string, File> files_;
};

}  // namespace nfx::storage::testing
