#pragma once
// What a reader of a stored stream found, and the version check the list streams share.

#include <cstdint>

#include "storage/byte_io.h"
#include "storage/records/stream_store.h"

namespace nfx::storage {

// `status` is 0, or nonzero when the stream was refused (kStatusUnavailable for a version newer
// than the reader knows); nothing is read then. `complete` is false when the bytes ended or
// contradicted themselves before the stream's own counts were met; what was read before stays.
struct ParseResult {
    Status status = 0;
    bool complete = true;
    std::uint32_t version = 0;
};

// Reads the leading u32 version. false when it is missing (complete false) or above
// `newest_version` (status kStatusUnavailable): the caller reads nothing more.
inline bool ReadStreamVersion(ByteReader& reader, std::uint32_t newest_version,
                              ParseResult& result) {
    if (!reader.ReadU32(result.version)) {
        result.complete = false;
        return false;
    }
    if (result.version > newest_version) {
        result.status = kStatusUnavailable;
        return false;
    }
    return true;
}

// ReadStreamVersion, then the u32 count that follows it.
inline bool ReadStreamHead(ByteReader& reader, std::uint32_t newest_version, ParseResult& result,
                           std::uint32_t& count) {
    if (!ReadStreamVersion(reader, newest_version, result)) return false;
    if (!reader.ReadU32(count)) {
        result.complete = false;
        return false;
    }
    return true;
}

}  // namespace nfx::storage
