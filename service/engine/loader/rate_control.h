#pragma once
// The rate-control store: per adapter group, the data-rate limits of application groups and
// services, read from "ichtr.dat" of "ichgroup.dfl". Only the service reads the stream; nothing in
// the system writes it (SerializeRateControlStream exists for tests and tools). A missing stream
// means no rate controls.
//
// Stream (little-endian): u32 version (up to 2 read), u32 count 1, count 1 records of the
// Internet group, u32 count 2, count 2 records of the LAN group.
//
// Threads: the configuration task only; the shared instance has no lock.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "storage/storage_file.h"

namespace nfx::engine {

inline constexpr std::string_view kRateControlStream = "ichtr.dat";
inline constexpr std::uint32_t kRateControlVersion = 2;

// One limit as stored, byte for byte.
struct RateControlRecord {
    char name[255];                 // an application group or service name, NUL-terminated
    char kind[255];                 // "Application" or "Service" (any case), NUL-terminated
    std::uint8_t rate_limit_kb[4];  // u32 kilobytes per second, little-endian

    [[nodiscard]] std::string Name() const;
    [[nodiscard]] std::string Kind() const;
    [[nodiscard]] std::uint32_t RateLimitKb() const;
    // True when the kind is "Service" in any case.
    [[nodiscard]] bool IsService() const;
};
static_assert(sizeof(RateControlRecord) == 514);
static_assert(offsetof(RateControlRecord, kind) == 255);
static_assert(offsetof(RateControlRecord, rate_limit_kb) == 510);
static_assert(std::is_trivially_copyable_v<RateControlRecord>);

// Builds a record; texts are cut to 254 characters.
[[nodiscard]] RateControlRecord MakeRateControlRecord(std::string_view name, std::string_view kind,
                                                      std::uint32_t rate_limit_kb);

class RateControlTable : public storage::RefObject {
public:
    // Replaces both lists by the stored stream. 0 loaded; 1 when the file cannot be opened or
    // the version is above 2; the store's status when the stream is missing or fails its check.
    // The lists are empty after a failure; a stream that ends inside a record keeps the whole
    // records before it.
    [[nodiscard]] storage::Status Load();
    // Parses a stream's bytes (as Load, without the store).
    [[nodiscard]] storage::Status Parse(std::span<const std::uint8_t> bytes);

    // The list of an adapter group: list 2 for group 2, list 1 for every other group.
    [[nodiscard]] const std::vector<RateControlRecord>& ForGroup(std::uint32_t group) const {
        return group == 2 ? lan : internet;
    }

    std::vector<RateControlRecord> internet;  // adapter group 1
    std::vector<RateControlRecord> lan;       // adapter group 2
};

// The shared table with one more reference (loaded first when none exists; a failed load leaves
// its lists empty). Release it with storage::ReleaseRef; the last release destroys it, so the next
// call reads the stream again. 0.
storage::Status GetRateControlTable(RateControlTable*& out);

// The stream of the two lists, version 2.
[[nodiscard]] std::vector<std::uint8_t> SerializeRateControlStream(
    const std::vector<RateControlRecord>& internet, const std::vector<RateControlRecord>& lan);

}  // namespace nfx::engine
