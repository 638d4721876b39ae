/*
 * Computes MD5 digests of memory and of files, their hexadecimal text, and HMAC-MD5. Input passes
 * through Md5Update, which gathers it into 64-byte blocks and hands each full block to
 * Md5Transform; Md5Final pads the message through Md5Update as well, then writes the state out.
 * All progress lives in the caller's Md5Context, so Md5Init must run before the first update and
 * again after Md5Final. Md5File and HmacMd5 are built from these three calls.
 */
#include "common/md5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/base/little_endian.h"

namespace nfx::common {

namespace {

// One 0x80 byte followed by zeros. Md5Final takes 1 to 64 bytes from the front, so the array must
// be a whole block long.
constexpr std::uint8_t kPadding[kMd5BlockSize] = {0x80};

constexpr std::size_t kFileChunkSize = 524'288;
constexpr std::size_t kFallbackChunkSize = 4'096;

// Per-round shift amounts (RFC 1321, 3.4).
constexpr unsigned kShifts[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// floor(abs(sin(i + 1)) * 2^32), the table T of RFC 1321.
constexpr std::uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// n must lie between 1 and 31, as shifting a 32-bit value by 32 is undefined; kShifts holds 4 to
// 23.
constexpr std::uint32_t RotateLeft(std::uint32_t x, unsigned n) {
    return (x << n) | (x >> (32u - n));
}

// Words are stored little-endian whatever the host's byte order.
void Decode(std::uint32_t (&words)[16], const std::uint8_t* block) {
    for (std::size_t i = 0; i < 16; ++i) {
        words[i] = platform::Le32(block + 4 * i);
    }
}

// out needs room for 4 * count bytes: 8 for the bit count, 16 for the digest.
void Encode(std::uint8_t* out, const std::uint32_t* words, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(words[i]);
        out[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 16);
        out[4 * i + 3] = static_cast<std::uint8_t>(words[i] >> 24);
    }
}

// One 64-byte block into the state (RFC 1321, 3.4).
void Md5Transform(std::uint32_t (&state)[4], const std::uint8_t* block) {
    std::uint32_t x[16];
    Decode(x, block);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Each round of 16 steps reads every word of the block once, in its own order. In round 1, i =
    // 16 gives k = 81 % 16 = 1 and i = 17 gives k = 86 % 16 = 6.
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned round = i / 16;
        std::uint32_t f = 0;
        unsigned k = 0;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        const std::uint32_t rotated = RotateLeft(a + f + x[k] + kSines[i], kShifts[round][i % 4]);
        // The order of these moves matters: each variable is copied on before it is overwritten,
        // and b changes last because c needs its old value.
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // The result is added to the old state, not stored over it, which chains each block to those
    // before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// Owns the descriptor, so that every return from Md5File closes it. Copying is deleted because two
// owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

int OpenForDigest(const std::string& path) {
    // O_NONBLOCK keeps the open of a pipe from waiting for a writer; such files are refused below.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    // O_NOCTTY keeps a terminal device named by path from becoming the controlling terminal of the
    // process.
    int fd = ::open(path.c_str(), kFlags);
    if (fd < 0) fd = ::open(path.c_str(), kFlags);
    return fd;
}

}  // namespace

void Md5Init(Md5Context& context) {
    context.count[0] = context.count[1] = 0;
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    std::memset(context.buffer, 0, sizeof context.buffer);
}

void Md5Update(Md5Context& context, std::span<const std::uint8_t> data) {
    // The number of bytes waiting in buffer is not stored but follows from the bit count, so it
    // must be taken before the count grows. After 70 bytes the count is 560; 560 >> 3 is 70, and
    // 70 & 0x3F is 6.
    std::size_t index = (context.count[0] >> 3) & 0x3F;
    // The two halves are joined so that a carry out of the low word reaches the high one.
    const std::uint64_t bits = (std::uint64_t{context.count[1]} << 32 | context.count[0]) +
                               (static_cast<std::uint64_t>(data.size()) << 3);
    context.count[0] = static_cast<std::uint32_t>(bits);
    context.count[1] = static_cast<std::uint32_t>(bits >> 32);

    std::size_t used = 0;
    const std::size_t room = kMd5BlockSize - index;
    // With 10 bytes waiting and 150 new ones, room is 54: these complete the first block, the next
    // 64 are hashed straight from data, and the last 32 go to the start of buffer.
    if (data.size() >= room) {
        std::memcpy(context.buffer + index, data.data(), room);
        Md5Transform(context.state, context.buffer);
        used = room;
        for (; data.size() - used >= kMd5BlockSize; used += kMd5BlockSize) {
            Md5Transform(context.state, data.data() + used);
        }
        index = 0;
    }
    // Nothing is copied for empty data, whose pointer may be null.
    if (used < data.size())
        std::memcpy(context.buffer + index, data.data() + used, data.size() - used);
}

void Md5Final(Md5Context& context, Md5Digest& digest) {
    std::uint8_t bit_count[8];
    // Saved first, because the padding below goes through Md5Update and raises the count.
    Encode(bit_count, context.count, 2);
    // Pad to 56 bytes modulo 64, then append the bit count of the message before padding.
    const std::size_t index = (context.count[0] >> 3) & 0x3F;
    // The result is 1 to 64, never 0, as the 0x80 byte is required. An index of 3 gives 53 and
    // ends in one block (3 + 53 + 8 = 64); an index of 60 gives 60 and needs two (60 + 60 + 8 =
    // 128).
    const std::size_t pad_length = index < 56 ? 56 - index : 120 - index;
    Md5Update(context, std::span(kPadding, pad_length));
    Md5Update(context, bit_count);
    Encode(digest.data(), context.state, 4);
    std::memset(&context, 0, sizeof context);
}

bool Md5File(const std::string& path, Md5Digest& digest) {
    static const std::atomic<bool> never{false};
    return Md5File(path, digest, never);
}

bool Md5File(const std::string& path, Md5Digest& digest, const std::atomic<bool>& stop) {
    const FileDescriptor file(OpenForDigest(path));
    if (file.get() < 0) return false;
    struct stat st {};
    // The check is made on the open descriptor, not on the path, so it concerns the same file that
    // is read below.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    std::size_t chunk_size = kFileChunkSize;
    // With nothrow, a lack of memory gives null and leads to the smaller chunk instead of an
    // exception.
    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[chunk_size]);
    if (!chunk) {
        chunk_size = kFallbackChunkSize;
        chunk.reset(new (std::nothrow) std::uint8_t[chunk_size]);
        if (!chunk) return false;
    }

    Md5Context context;
    Md5Init(context);
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) return false;
        // A short read is no problem, since Md5Update accepts pieces of any length; only 0 means
        // the end of the file.
        const ssize_t n = ::read(file.get(), chunk.get(), chunk_size);
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is repeated, after another look at stop.
            if (errno == EINTR) continue;
            return false;
        }
        Md5Update(context, std::span(chunk.get(), static_cast<std::size_t>(n)));
    }
    // The first write to digest, so each failure above leaves it untouched.
    Md5Final(context, digest);
    return true;
}

std::string BytesToHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

Md5Digest HmacMd5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    // The zeros pad a key shorter than a block. A key of exactly 64 bytes is used as it is; one of
    // 65 is hashed to 16 bytes, followed by 48 zeros.
    std::uint8_t block_key[kMd5BlockSize] = {};
    Md5Context context;
    if (key.size() > kMd5BlockSize) {
        Md5Digest key_digest;
        Md5Init(context);
        Md5Update(context, key);
        Md5Final(context, key_digest);
        std::memcpy(block_key, key_digest.data(), key_digest.size());
    } else if (!key.empty()) {
        std::memcpy(block_key, key.data(), key.size());
    }

    std::uint8_t pad[kMd5BlockSize];
    // The inner pass hashes the key XOR 0x36 and then the data; the outer pass hashes the key XOR
    // 0x5C and then the inner digest.
    for (std::size_t i = 0; i < kMd5BlockSize; ++i) pad[i] = block_key[i] ^ 0x36;
    Md5Digest inner;
    Md5Init(context);
    Md5Update(context, pad);
    Md5Update(context, data);
    Md5Final(context, inner);

    // Built again from block_key, because pad now holds the inner key.
    for (std::size_t i = 0; i < kMd5BlockSize; ++i) pad[i] = block_key[i] ^ 0x5C;
    Md5Digest result;
    Md5Init(context);
    Md5Update(context, pad);
    Md5Update(context, inner);
    Md5Final(context, result);

    // The padded key is as secret as the key itself.
    ::explicit_bzero(block_key, sizeof block_key);
    ::explicit_bzero(pad, sizeof pad);
    return result;
}

}  // namespace nfx::common
