#include "service/host/stores/file_crc.h"

#include <array>
#include <new>
#include <vector>

#include "service/host/stores/service_log.h"

namespace nfx::host {

namespace {

constexpr std::uint32_t kCrcSize = 4;

#define NFX_FILECRC_LOG(function, ...) ServiceLogF("filecrc", __LINE__, function, "E", __VA_ARGS__)

// Reads the bytes from offset kCrcSize to the end of the stream into body; false after a logged
// failure.
bool ReadBody(storage::StorageStream& stream, std::uint32_t size, const char* function,
              std::vector<std::uint8_t>& body) {
    const std::uint32_t length = size - kCrcSize;
    try {
        body.resize(length);
    } catch (const std::bad_alloc&) {
        NFX_FILECRC_LOG(function, "Failed to allocate memory (%u bytes)", length);
        return false;
    }
    if (const platform::Status s = stream.Seek(kCrcSize, nullptr, 0); s != 0) {
        NFX_FILECRC_LOG(function, "SetFilePointer error (%u)", s);
        return false;
    }
    std::uint32_t read = 0;
    if (const platform::Status s = stream.Read(body.data(), length, &read);
        s != 0 || read != length) {
        NFX_FILECRC_LOG(function, "ReadFile error (%u)", s);
        return false;
    }
    return true;
}

}  // namespace

bool NFXSetFileCRC(storage::StorageStream& stream, const CrcKeys& keys) {
    std::uint32_t size = 0;
    if (const platform::Status s = stream.GetSize(&size); s != 0) {
        NFX_FILECRC_LOG("NFXSetFileCRC", "GetFileSize error (%u)", s);
        return false;
    }
    if (size < kCrcSize) {
        NFX_FILECRC_LOG("NFXSetFileCRC", "Stream too short for a checksum (%u bytes)", size);
        return false;
    }
    std::vector<std::uint8_t> body;
    if (!ReadBody(stream, size, "NFXSetFileCRC", body)) return false;
    std::array<std::uint8_t, kCrcSize> crc{};
    if (BuildSecureByteStreamCRC(crc, body, kServiceStreamKind, keys) != 0) {
        NFX_FILECRC_LOG("NFXSetFileCRC", "Failed to build secure byte stream CRC");
        return false;
    }
    if (const platform::Status s = stream.Seek(0, nullptr, 0); s != 0) {
        NFX_FILECRC_LOG("NFXSetFileCRC", "SetFilePointer error (%u)", s);
        return false;
    }
    std::uint32_t written = 0;
    if (const platform::Status s = stream.Write(crc.data(), kCrcSize, &written);
        s != 0 || written != kCrcSize) {
        NFX_FILECRC_LOG("NFXSetFileCRC", "WriteFile error (%u)", s);
        return false;
    }
    if (const platform::Status s = stream.Seek(0, nullptr, 0); s != 0) {
        NFX_FILECRC_LOG("NFXSetFileCRC", "SetFilePointer error (%u)", s);
        return false;
    }
    return true;
}

bool NFXVerifyFileCRC(storage::StorageStream& stream, const CrcKeys& keys) {
    std::uint32_t size = 0;
    if (stream.GetSize(&size) != 0 || size <= kCrcSize) return false;
    std::array<std::uint8_t, kCrcSize> stored{};
    if (const platform::Status s = stream.Seek(0, nullptr, 0); s != 0) {
        NFX_FILECRC_LOG("NFXVerifyFileCRC", "SetFilePointer error (%u)", s);
        return false;
    }
    std::uint32_t read = 0;
    if (stream.Read(stored.data(), kCrcSize, &read) != 0 || read != kCrcSize) return false;
    std::vector<std::uint8_t> body;
    if (!ReadBody(stream, size, "NFXVerifyFileCRC", body)) return false;
    std::array<std::uint8_t, kCrcSize> computed{};
    if (BuildSecureByteStreamCRC(computed, body, kServiceStreamKind, keys) != 0) {
        NFX_FILECRC_LOG("NFXVerifyFileCRC", "Failed to build secure byte stream CRC");
        return false;
    }
    if (const platform::Status s = stream.Seek(0, nullptr, 0); s != 0) {
        NFX_FILECRC_LOG("NFXVerifyFileCRC", "SetFilePointer error (%u)", s);
        return false;
    }
    return computed == stored;
}

}  // namespace nfx::host
