/*
 * Checks SafeRead, SignalSafeText, ForEachMappedRegion and DebuggerAttached against real kernel
 * state: a page protected on purpose, a non-blocking pipe, a descriptor opened for reading only
 * and the test binary's own mappings. Each test sets up what it needs and leaves nothing for the
 * next to depend on.
 */
#include "platform/proc/fault_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace nfx::proc {
namespace {

TEST(FaultHandler, SafeReadStopsAtUnreadableMemory) {
    const long page = ::sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    const auto size = static_cast<std::size_t>(page);
    // Two pages, the second made unreadable: a read across the edge ends at it.
    void* mapping =
        ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(mapping);
    std::memset(bytes, 0x5A, size);
    ASSERT_EQ(::mprotect(bytes + size, size, PROT_NONE), 0);
    const auto at = reinterpret_cast<std::uint64_t>(bytes);

    std::uint8_t out[64] = {};
    EXPECT_EQ(SafeRead(at, out, sizeof out), sizeof out);
    EXPECT_EQ(out[63], 0x5A);
    // The read starts 16 bytes before the edge, so 16 of the 64 requested bytes come back: a
    // partial count, not a failure.
    EXPECT_EQ(SafeRead(at + size - 16, out, sizeof out), 16u);
    EXPECT_EQ(SafeRead(at + size, out, sizeof out), 0u);
    EXPECT_EQ(SafeRead(16, out, sizeof out), 0u);
    ::munmap(mapping, 2 * size);
}

TEST(FaultHandler, TextFormatsAndFlushesAboveItsMark) {
    int fds[2];
    // Non-blocking, so that reading the still empty pipe returns an error at once and does not
    // hang the test.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    static SignalSafeText text;
    text.Reset(fds[1], 20);
    // Widths are minimums: 0xAB at width 4 becomes 00ab, while 0x1234 at width 2 keeps its four
    // digits.
    text.Hex(0xAB, 4).Text(" ").Dec(-42).Text("|").Dec(7, 3, '0').Text("|").Dec(5, 3, ' ', false);
    text.Text("|").Hex(0x1234, 2);
    char buffer[256] = {};
    // 21 characters held, nothing written yet; the next append writes them out first.
    EXPECT_LT(::read(fds[0], buffer, sizeof buffer), 0);
    text.Text("!");
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "00ab -42|007|5  |1234");
    EXPECT_TRUE(text.Flush());
    n = ::read(fds[0], buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "!");
    ::close(fds[0]);
    ::close(fds[1]);
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    text.Reset(read_only, 20);
    text.Text("lost");
    EXPECT_FALSE(text.Flush());  // the descriptor takes no writes
    EXPECT_FALSE(text.ok());
    ::close(read_only);
}

TEST(FaultHandler, MappedRegionsNameTheProgram) {
    struct Search {
        std::uint64_t address;
        std::string path;
    } search{reinterpret_cast<std::uint64_t>(&SafeRead), ""};
    ForEachMappedRegion(
        [](const MappedRegion& region, void* context) {
            auto& s = *static_cast<Search*>(context);
            // The end address is exclusive; an address equal to it belongs to whatever is mapped
            // next.
            if (s.address >= region.start && s.address < region.end) s.path = region.path;
        },
        &search);
    char self[4096] = {};
    // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(search.path, self);
    EXPECT_FALSE(DebuggerAttached());
}

}  // namespace
}  // namespace nfx::proc
