/*
 * Builds the record a creator writes at the start of a backing file, and turns bytes found in an
 * existing file back into such a record only when every check passes. Parsing works on a private
 * copy, so a process that rewrites the shared page later can't alter a value already checked.
 */
#include "platform/kobj/internal/object_header.h"

#include <algorithm>
#include <cstring>

namespace nfx::kobj::internal {

ObjectHeader MakeHeader(ObjectType type, std::string_view name, std::uint32_t flags,
                        std::uint64_t data_size, std::uint32_t max_count) {
    ObjectHeader header{};
    std::memcpy(header.magic, kHeaderMagic, sizeof header.magic);
    header.version = kHeaderVersion;
    header.type = static_cast<std::uint32_t>(type);
    header.header_size = kHeaderPageSize;
    header.flags = flags;
    header.data_size = data_size;
    header.max_count = max_count;
    // A longer name is cut to 259 bytes; the zeroed 264-byte field leaves a NUL after it.
    const std::size_t length = std::min(name.size(), kMaxNameLength);
    std::memcpy(header.name, name.data(), length);
    return header;
}

std::optional<ObjectHeader> ParseObjectHeader(std::span<const std::uint8_t> bytes,
                                              std::uint64_t file_size) {
    if (bytes.size() < sizeof(ObjectHeader) || file_size < kHeaderPageSize) return std::nullopt;
    ObjectHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.magic, kHeaderMagic, sizeof header.magic) != 0) return std::nullopt;
    if (header.version != kHeaderVersion || header.header_size != kHeaderPageSize) {
        return std::nullopt;
    }
    // Without a NUL this gives 264, over kMaxNameLength, so one test refuses unterminated and
    // overlong names.
    const std::size_t name_length = ::strnlen(header.name, sizeof header.name);
    if (name_length == 0 || name_length > kMaxNameLength) return std::nullopt;
    // Can't wrap, as files under one page were refused above. A 4196-byte file leaves 100:
    // data_size 100 passes, 101 fails.
    const std::uint64_t room = file_size - kHeaderPageSize;
    switch (static_cast<ObjectType>(header.type)) {
        case ObjectType::kEvent:
        case ObjectType::kMutex:
            if (header.data_size != 0 || header.max_count != 0) return std::nullopt;
            break;
        case ObjectType::kSemaphore:
            if (header.data_size != 0 || header.max_count == 0 ||
                header.max_count > kMaxSemaphoreCount) {
                return std::nullopt;
            }
            break;
        case ObjectType::kMapping:
            if (header.data_size == 0 || header.data_size > room) return std::nullopt;
            break;
        default:
            return std::nullopt;
    }
    return header;
}

std::string HeaderName(const ObjectHeader& header) {
    return std::string(header.name, ::strnlen(header.name, sizeof header.name));
}

}  // namespace nfx::kobj::internal
