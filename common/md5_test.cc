/*
 * Checks the digests against the published vectors of RFC 1321 and RFC 2202 and, for files,
 * against the md5sum program. The memory tests drive the Md5Init, Md5Update, Md5Final sequence
 * directly or through Md5Hex. The file tests share a fixture that writes repeatable content below
 * its own root folder, and they also check that a failed Md5File leaves the digest as it was.
 */
#include "common/md5.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/scoped_state_root.h"

namespace nfx::common {
namespace {

// The span only points into text, so the characters must outlive its use.
std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string Md5Hex(std::span<const std::uint8_t> data) {
    Md5Context context;
    Md5Init(context);
    Md5Update(context, data);
    Md5Digest digest;
    Md5Final(context, digest);
    return BytesToHex(digest);
}

// The 62-character input leaves no room for the length in its first block (62 is over 55), so its
// padding runs into a second one; the 80-character input fills a block by itself and leaves 16
// bytes over.
TEST(Md5, Rfc1321TestSuite) {
    const struct {
        std::string_view input, digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(Md5Hex(Bytes(c.input)), c.digest);
    }
}

TEST(Md5, PiecewiseUpdatesEqualOneUpdate) {
    std::vector<std::uint8_t> message(200);
    // As 7 is odd, i * 7 modulo 256 differs for all 200 positions, so a byte lost or put in the
    // wrong place changes the message.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    const std::string whole = Md5Hex(message);
    // The splits at 0 and 200 make one of the updates empty. A split at 64 leaves nothing waiting
    // in the buffer, while one at 70 leaves 6 bytes that the second update must complete.
    for (std::size_t split = 0; split <= message.size(); ++split) {
        SCOPED_TRACE(split);
        Md5Context context;
        Md5Init(context);
        Md5Update(context, std::span(message).first(split));
        Md5Update(context, std::span(message).subspan(split));
        Md5Digest digest;
        Md5Final(context, digest);
        EXPECT_EQ(BytesToHex(digest), whole);
    }
}

TEST(Md5, FinalClearsTheContext) {
    Md5Context context;
    Md5Init(context);
    Md5Update(context, Bytes("abc"));
    Md5Digest digest;
    Md5Final(context, digest);
    const Md5Context zero{};
    // Comparing raw bytes works because the context has no gaps between its members: 16 + 8 + 64
    // bytes.
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);
}

TEST(Md5, BytesToHexIsLowerCase) {
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F, 0xFF};
    // The zero byte must still give two digits.
    EXPECT_EQ(BytesToHex(std::span(bytes, 2)), "00ab");
    EXPECT_EQ(BytesToHex(bytes), "00ab7fff");
    EXPECT_EQ(BytesToHex({}), "");
}

// The keys of 4, 16 and 25 bytes are padded with zeros to a block; the two of 80 bytes take the
// branch that hashes the key first.
TEST(HmacMd5, Rfc2202TestVectors) {
    const struct {
        std::string name;
        std::vector<std::uint8_t> key;
        std::string data;
        std::string digest;
    } cases[] = {
        {"1", std::vector<std::uint8_t>(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"2",
         {'J', 'e', 'f', 'e'},
         "what do ya want for nothing?",
         "750c783e6ab0b503eaa86e310a5db738"},
        {"3", std::vector<std::uint8_t>(16, 0xaa), std::string(50, '\xdd'),
         "56be34521d144c88dbb8c733f0e8b3f6"},
        {"4",
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
          0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19},
         std::string(50, '\xcd'),
         "697eaf0aca3a3aea3a75164746ffaa79"},
        {"5", std::vector<std::uint8_t>(16, 0x0c), "Test With Truncation",
         "56461ef2342edc00f9bab995690efd4c"},
        {"6 (80-byte key, hashed first)", std::vector<std::uint8_t>(80, 0xaa),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"7 (80-byte key, data over one block)", std::vector<std::uint8_t>(80, 0xaa),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BytesToHex(HmacMd5(c.key, Bytes(c.data))), c.digest);
    }
}

class Md5FileTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return root_.path() + "/" + name; }

    // The content depends on size alone, so a failure can be repeated with the same bytes.
    std::string WriteFile(const std::string& name, std::size_t size) const {
        std::string content(size, '\0');
        std::uint32_t x = static_cast<std::uint32_t>(size) + 1;
        for (char& c : content) {
            x = x * 1103515245u + 12345u;
            // Bits 16 to 23 are taken because the low bits of a generator modulo 2^32 repeat after
            // a few steps.
            c = static_cast<char>(x >> 16);
        }
        const std::string path = Path(name);
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // anyone reads the file.
        std::ofstream(path, std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
        return path;
    }

    // The digest that coreutils' md5sum prints for the file.
    static std::string Md5sumOf(const std::string& path) {
        const std::string command = "md5sum -b -- '" + path + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        // The error texts are shorter than 32 characters, so the caller's length check fails and
        // prints them.
        if (pipe == nullptr) return "popen failed";
        char line[128] = {};
        const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
        ::pclose(pipe);
        // md5sum prints the 32 digits first and the file name after them, so a line cut off by the
        // buffer does no harm.
        return got ? std::string(line).substr(0, 32) : "no output";
    }

    platform::ScopedStateRoot root_;
};

// A 55-byte file takes a single byte of padding and a 56-byte one takes 64. A file of 524'288
// bytes is exactly one read of data, and 524'289 leaves one byte for a second.
TEST_F(Md5FileTest, DigestsEqualMd5sumAroundBlockAndChunkBoundaries) {
    // Sizes around the 64-byte block and the 56-byte length field, and across the 512 KB chunks.
    const std::size_t sizes[] = {0,  1,   55,  56,  57,      63,      64,
                                 65, 127, 128, 129, 524'288, 524'289, 2 * 524'288 + 37};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string path = WriteFile("file_" + std::to_string(size), size);
        Md5Digest digest{};
        ASSERT_TRUE(Md5File(path, digest));
        const std::string expected = Md5sumOf(path);
        // Stops here if md5sum gave no digest, rather than reporting a wrong one.
        ASSERT_EQ(expected.size(), 32u) << expected;
        EXPECT_EQ(BytesToHex(digest), expected);
    }
}

TEST_F(Md5FileTest, UnreadableFilesFailAndLeaveTheDigest) {
    // Without a writer, a blocking open of this pipe would hang the test.
    const std::string fifo = Path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string name, path;
    } cases[] = {
        {"missing file", Path("missing")},
        {"folder: opens, but reading it fails", root_.path()},
        // A regular file whose read fails with EIO.
        {"read error", "/proc/self/mem"},
        {"pipe without a writer: no wait, no digest", fifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Md5Digest digest;
        // A known fill shows any write to the digest, which would otherwise start out
        // indeterminate.
        digest.fill(0x5A);
        const Md5Digest before = digest;
        EXPECT_FALSE(Md5File(c.path, digest));
        EXPECT_EQ(digest, before);
    }
}

}  // namespace
}  // namespace nfx::common
