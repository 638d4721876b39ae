// Fuzz target of the response-body decoder: a server's side of one connection cut into segments
// as the input says, read through one body state (headers, chunk framing, gzip and deflate). Each
// segment's text must fit its room, and a byte that kept its place in the segment must be that
// byte. Input: u8 room selector, then steps of u16 (little-endian) length and the bytes (cut to
// what is left).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "drivers/vxd/fuzz_segment_stream.h"
#include "drivers/vxd/internal/content.h"

namespace {

int IsText(const char* type, std::uint32_t length) {
    return length >= 5 && type[0] == 't' && type[1] == 'e' && type[2] == 'x' && type[3] == 't';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)nfx::vxd::fuzzing::Engine();  // the engine's heap
    if (size < 1) return 0;
    // Rooms from a few bytes (budget cuts) up to the engine's own.
    const std::uint32_t room = data[0] < 128 ? 1600u + data[0] : VXD_DECODED_MAX;
    std::vector<std::uint8_t> text(room);
    std::vector<std::uint16_t> origin(room);
    VxdBody body{};
    std::size_t at = 1;
    while (at + 2 <= size) {
        std::size_t length = data[at] | std::size_t(data[at + 1]) << 8;
        at += 2;
        length = std::min({length, size - at, std::size_t(1460)});
        VxdDecoded out{text.data(), origin.data(), room, 0, 0, 0};
        VxdDecode_Segment(&body, data + at, static_cast<std::uint32_t>(length), &out, IsText);
        if (out.length > room) std::abort();
        if (out.inflated && !out.moved) std::abort();
        for (std::uint32_t i = 0; i < out.length; ++i) {
            const std::uint32_t from = out.moved ? origin[i] : i + 1u;
            if (from != 0 && (from > length || data[at + from - 1u] != text[i])) std::abort();
        }
        at += length;
    }
    VxdDecode_Release(&body);
    if (VxdDecode_Inflaters() != 0) std::abort();
    return 0;
}
