#pragma once
// The one door of the record library to the compound files. Every reader takes a whole stream
// that passed its integrity check; every writer hands over a whole stream, which the store
// creates (replacing the old one), guards with a fresh integrity entry and commits, reporting the
// commit's status. The default store is the compound-file storage layer; tests install a store
// of their own.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"

namespace nfx::storage {

using Status = platform::Status;

// The compound file cannot be opened, or a stream's version is newer than its reader knows.
inline constexpr Status kStatusUnavailable = 1;
// The library's general failure; also the answer for a stream that fails its integrity check.
inline constexpr Status kStatusFail = platform::kEFail;

inline constexpr std::string_view kGroupFile = "ichgroup.dfl";
inline constexpr std::string_view kAdapterFile = "ichadap.dfl";
inline constexpr std::string_view kTrustFile = "dudIreVozur.aru";
inline constexpr std::string_view kIntegrityStream = "ichint.dat";

// Streams of up to this size are read; a larger one is treated as unreadable.
inline constexpr std::size_t kMaxStreamBytes = 256u * 1024 * 1024;

// How a writer's failures read in the trace log: each stream family words them its own way.
enum class WriteTrace {
    kDefault,       // "Error [%s] creating stream [%s]", "Error [%s] writing %d bytes to file %s"
    kAdapterStore,  // "Error [%s] creating stream %s", "Error [%s] writing %d bytes to file %s"
    kAdapterGroup,  // "Error [%s] creating stream [%s]", "Error [%s] writing %d bytes"
    kTrust,         // "Error Creating Stream [%s]", "Error [%s] writing %d bytes to file %s"
};

// Implementations say which threads may call them; the compound-file store may be called from any
// thread and works on that thread's instance of each file.
class StreamStore {
public:
    virtual ~StreamStore() = default;

    // The whole stream, when it passes its integrity check. kStatusUnavailable when the compound
    // file cannot be opened; the open's status when the stream is missing; kStatusFail when it
    // fails verification or cannot be read. `out` is written only on success.
    [[nodiscard]] virtual Status ReadVerified(std::string_view file, std::string_view stream,
                                              std::vector<std::uint8_t>& out) = 0;

    // The whole stream whatever its digest, and whether the digest matches. Errors as above,
    // except that a failed verification is not one.
    [[nodiscard]] virtual Status ReadUnverified(std::string_view file, std::string_view stream,
                                                std::vector<std::uint8_t>& out, bool& verified) = 0;

    // Replaces the stream by `bytes`, updates its integrity entry and commits. With `reopen` the
    // calling thread's instance of the file is committed, closed and opened afresh first.
    // kStatusUnavailable when the file cannot be opened read-write (another writer holds it);
    // the failing step's status when the stream cannot be created, written or committed (logged
    // in the words `trace` names). A failure leaves the stored stream as it was.
    [[nodiscard]] virtual Status WriteWhole(std::string_view file, std::string_view stream,
                                            std::span<const std::uint8_t> bytes,
                                            bool reopen = false,
                                            WriteTrace trace = WriteTrace::kDefault) = 0;

    // Appends the names of the file's top-level streams in the file's order.
    // kStatusUnavailable when the file cannot be opened.
    [[nodiscard]] virtual Status ListStreams(std::string_view file,
                                             std::vector<std::string>& names) = 0;

    // Removes a stream and commits. kStatusUnavailable when the file cannot be opened; the
    // removal's status otherwise.
    [[nodiscard]] virtual Status DestroyStream(std::string_view file, std::string_view stream) = 0;
};

// The store in force: the one installed by SetStreamStore, else the compound-file store.
[[nodiscard]] StreamStore& CurrentStreamStore();

// Installs a store for this process (nullptr returns to the default). The caller keeps it alive
// while installed; install before starting threads that use the library.
void SetStreamStore(StreamStore* store);

}  // namespace nfx::storage
