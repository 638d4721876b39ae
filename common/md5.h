#pragma once
// MD5 message digest (RFC 1321), the digest of a file's contents, the lower-case hexadecimal form
// of a digest, and keyed MD5 (HMAC-MD5, RFC 2104). Programs are identified by the digest of their
// image file; stored configuration streams are guarded by a keyed digest.
//
// Every function works only on the objects passed to it, so any thread may call them at any time.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace nfx::common {

inline constexpr std::size_t kMd5DigestSize = 16;
inline constexpr std::size_t kMd5BlockSize = 64;

// 16 bytes in the byte order of RFC 1321.
using Md5Digest = std::array<std::uint8_t, kMd5DigestSize>;

// The running state of one digest, as RFC 1321 keeps it.
struct Md5Context {
    std::uint32_t state[4];
    std::uint32_t count[2];  // number of input bits, modulo 2^64, low word first
    std::uint8_t buffer[kMd5BlockSize];
};

// Starts a new digest in context.
void Md5Init(Md5Context& context);

// Adds data to the digest.
void Md5Update(Md5Context& context, std::span<const std::uint8_t> data);

// Completes the digest, writes it to digest and clears the context (Md5Init starts the next one).
void Md5Final(Md5Context& context, Md5Digest& digest);

// The MD5 of a file's contents. The file is opened read-only (a failing open is tried once more)
// and read in chunks of 512 KB (4 KB when that much memory cannot be had). Returns false, leaving
// digest untouched, when the file cannot be opened, is not a regular file (a folder, a device, a
// pipe), or a read fails: a file that cannot be read has no digest, never the digest of empty
// input.
[[nodiscard]] bool Md5File(const std::string& path, Md5Digest& digest);
// The same, given up (false, digest untouched) once stop is set: it is checked before each chunk.
[[nodiscard]] bool Md5File(const std::string& path, Md5Digest& digest,
                           const std::atomic<bool>& stop);

// Two lower-case hexadecimal digits per byte ("00ab" for 0x00 0xAB).
[[nodiscard]] std::string BytesToHex(std::span<const std::uint8_t> bytes);

// HMAC-MD5 (RFC 2104, block size 64 bytes): a key longer than 64 bytes is replaced by its MD5.
[[nodiscard]] Md5Digest HmacMd5(std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> data);

}  // namespace nfx::common
