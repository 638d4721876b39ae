// The receive time among a frame's control messages: found after messages of other kinds, and
// refused when a length leaves the header or the bytes, the message is too short, or the time is
// out of range. The kernel's own messages for a packet socket are read in veth_ring_test.cc.
#include "drivers/vxd/host/receive_time.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <vector>

namespace nfx::vxd {
namespace {

// A control message as the kernel lays it out: header, data, padding to 8 bytes.
std::vector<std::uint8_t> Message(std::int32_t level, std::int32_t type,
                                  const std::vector<std::uint8_t>& data) {
    // The length counts header and data but not the padding: 5 data bytes give a length of 21 in a
    // message of 24 bytes.
    const ControlMessageHeader header{sizeof(ControlMessageHeader) + data.size(), level, type};
    std::vector<std::uint8_t> bytes(sizeof header);
    std::memcpy(bytes.data(), &header, sizeof header);
    bytes.insert(bytes.end(), data.begin(), data.end());
    // Without this padding, a message joined after this one would not start where the parser looks
    // for it.
    bytes.resize((bytes.size() + 7) / 8 * 8);
    return bytes;
}

// The payload of a receive time message, in host byte order. Values are not checked, so the cases
// can build times that the parser must refuse.
std::vector<std::uint8_t> Time(std::int64_t seconds, std::int64_t nanoseconds) {
    const KernelTimespec time{seconds, nanoseconds};
    std::vector<std::uint8_t> bytes(sizeof time);
    std::memcpy(bytes.data(), &time, sizeof time);
    return bytes;
}

std::vector<std::uint8_t> Join(std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The length field of the message at `at` set to `length`.
std::vector<std::uint8_t> WithLength(std::vector<std::uint8_t> bytes, std::size_t at,
                                     std::uint64_t length) {
    // Only the field changes; the vector keeps its size, which is how a case makes the stated
    // length disagree with the bytes present.
    std::memcpy(bytes.data() + at, &length, sizeof length);
    return bytes;
}

// Table-driven: each case is a raw control buffer with the expected result, nullopt standing for a
// refusal. Most refusals start from the valid message and alter a single thing, so that a failure
// points to one check in the parser.
TEST(ReceiveTimeTest, FindsTheKernelsTimeAndRefusesWhatDoesNotFit) {
    constexpr std::int64_t kSeconds = 1'781'000'000;
    const auto good = Message(SOL_SOCKET, SO_TIMESTAMPNS_NEW, Time(kSeconds, 123'456'789));
    const auto other = Message(SOL_PACKET, 8, {1, 2, 3, 4, 5});  // 24 bytes with its padding
    const std::optional<std::int64_t> time = kSeconds * 1'000'000'000 + 123'456'789;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> control;
        std::optional<std::int64_t> expected;
    };
    std::vector<std::uint8_t> many;
    // Eight messages of 24 bytes use up all of the parser's iterations, so a valid time placed
    // ninth is not reached.
    for (int i = 0; i < kMaxControlMessages; ++i) many = Join({many, other});
    // Several cases sit right at a boundary. The valid message is 32 bytes long, so a length of 33
    // leaves the buffer, while 16 + 15 = 31 stays inside it but leaves one byte too few for the
    // time. A length of all ones would round up to 0 if it got as far as the rounding; the
    // comparison with the buffer's size stops it first. One billion nanoseconds is the first value
    // refused at the top, and a time of 0 s and 1 ns the earliest accepted.
    const Case cases[] = {
        {"the time alone", good, time},
        {"after a message of another kind", Join({other, good}), time},
        {"after as many others as are looked past", Join({many, good}), std::nullopt},
        {"no bytes", {}, std::nullopt},
        {"fewer bytes than a header", std::vector<std::uint8_t>(good.begin(), good.begin() + 15),
         std::nullopt},
        {"the data cut", std::vector<std::uint8_t>(good.begin(), good.end() - 1), std::nullopt},
        {"a length below the header", WithLength(good, 0, 15), std::nullopt},
        {"a length beyond the bytes", WithLength(good, 0, good.size() + 1), std::nullopt},
        {"a length that would wrap", WithLength(good, 0, ~std::uint64_t{0}), std::nullopt},
        {"a message too short for its time", WithLength(good, 0, 16 + 15), std::nullopt},
        {"another message's length beyond the bytes",
         WithLength(Join({other, good}), 0, other.size() + good.size() + 1), std::nullopt},
        {"another message's padding past the end",
         std::vector<std::uint8_t>(other.begin(), other.begin() + 21), std::nullopt},
        {"the old SO_TIMESTAMPNS (its layout differs by architecture)",
         Message(SOL_SOCKET, SO_TIMESTAMPNS_OLD, Time(kSeconds, 5)), std::nullopt},
        {"another level", Message(SOL_PACKET, SO_TIMESTAMPNS_NEW, Time(kSeconds, 5)), std::nullopt},
        {"nanoseconds of a whole second",
         Message(SOL_SOCKET, SO_TIMESTAMPNS_NEW, Time(kSeconds, 1'000'000'000)), std::nullopt},
        {"negative nanoseconds", Message(SOL_SOCKET, SO_TIMESTAMPNS_NEW, Time(kSeconds, -1)),
         std::nullopt},
        {"before 1970", Message(SOL_SOCKET, SO_TIMESTAMPNS_NEW, Time(-1, 0)), std::nullopt},
        {"no time at all", Message(SOL_SOCKET, SO_TIMESTAMPNS_NEW, Time(0, 0)), std::nullopt},
        {"seconds beyond nanoseconds' range",
         Message(SOL_SOCKET, SO_TIMESTAMPNS_NEW, Time(std::int64_t{1} << 62, 0)), std::nullopt},
        {"the first nanosecond", Message(SOL_SOCKET, SO_TIMESTAMPNS_NEW, Time(0, 1)), 1},
    };
    for (const Case& c : cases) {
        // The cases share one assertion, so the trace adds the case's name to a failure; EXPECT_EQ
        // then lets the remaining cases run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseReceiveTime(c.control), c.expected);
    }
}

}  // namespace
}  // namespace nfx::vxd
