#pragma once
// The record at the start of every named object's backing file. Internal to platform/kobj.
//
// A backing file is one header page followed, for a file mapping, by the mapping's bytes:
//
//   0      ObjectHeader (304 bytes, written once by the creator before the file gets its name)
//   512    ObjectState  (the live state: futex words and, for a mutex, the robust mutex)
//   4096   mapping data (file mappings only; data_size bytes)
//
// Native byte order (little-endian on the machines we build for); every process that maps the file
// runs the same build of this layer. The header is read by copy and checked before anything in the
// file is trusted; the state is used in place, since the kernel's futexes must live there.

#include <pthread.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace nfx::kobj::internal {

enum class ObjectType : std::uint32_t { kEvent = 1, kSemaphore = 2, kMutex = 3, kMapping = 4 };

inline constexpr char kHeaderMagic[8] = {'n', 'f', 'x', 'k', 'o', 'b', 'j', '\0'};
inline constexpr std::uint32_t kHeaderVersion = 1;
inline constexpr std::size_t kHeaderPageSize = 4096;
inline constexpr std::size_t kStateOffset = 512;
inline constexpr std::size_t kNameField = 264;
// The longest object name, as the system's MAX_PATH allows (259 characters and the terminator).
inline constexpr std::size_t kMaxNameLength = 259;
inline constexpr std::uint32_t kFlagManualReset = 1;
inline constexpr std::uint32_t kMaxSemaphoreCount = 0x7FFFFFFF;

struct ObjectHeader {
    char magic[8];
    std::uint32_t version;
    std::uint32_t type;         // ObjectType
    std::uint32_t header_size;  // kHeaderPageSize
    std::uint32_t flags;        // kFlagManualReset for manual-reset events
    std::uint64_t data_size;    // bytes of a file mapping; 0 for the other types
    std::uint32_t max_count;    // semaphores: maximum count (1..0x7FFFFFFF); else 0
    std::uint32_t creator_pid;  // for display only
    char name[kNameField];      // the full object name, NUL-terminated
};
static_assert(sizeof(ObjectHeader) == 304);
static_assert(offsetof(ObjectHeader, type) == 12 && offsetof(ObjectHeader, data_size) == 24);
static_assert(offsetof(ObjectHeader, name) == 40);
static_assert(std::is_trivially_copyable_v<ObjectHeader>);
static_assert(std::endian::native == std::endian::little);

// Live state, used in place through atomic references. For a mutex the futex word is the C
// library's robust mutex lock word (first member of pthread_mutex_t), which the kernel marks and
// wakes when the owning thread dies.
struct ObjectState {
    std::uint32_t state;      // event: 1 signalled; semaphore: count; mutex: unused
    std::uint32_t waiters;    // threads sleeping on this object; setters wake only when non-zero
    std::uint32_t abandoned;  // mutex: its owner thread ended without releasing it
    std::uint32_t reserved;
    pthread_mutex_t mutex;  // robust, recursive, process-shared (named) mutexes only
};
static_assert(offsetof(ObjectState, mutex) == 16 && sizeof(ObjectState) <= 128);
static_assert(kStateOffset + sizeof(ObjectState) <= kHeaderPageSize);
static_assert(kStateOffset % alignof(ObjectState) == 0);
static_assert(std::is_trivially_copyable_v<ObjectState>);

// A header for a new object. The name must be at most kMaxNameLength bytes.
[[nodiscard]] ObjectHeader MakeHeader(ObjectType type, std::string_view name, std::uint32_t flags,
                                      std::uint64_t data_size, std::uint32_t max_count);

// Checks the first bytes of a backing file whose total size is file_size: magic, version, type,
// header size, a terminated name, a semaphore maximum in range, and a mapping size that the file
// holds. nullopt when anything is wrong; nothing beyond bytes is read.
[[nodiscard]] std::optional<ObjectHeader> ParseObjectHeader(std::span<const std::uint8_t> bytes,
                                                            std::uint64_t file_size);

// The name stored in a checked header.
[[nodiscard]] std::string HeaderName(const ObjectHeader& header);

}  // namespace nfx::kobj::internal
