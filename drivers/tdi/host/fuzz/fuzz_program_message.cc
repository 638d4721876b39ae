// The launcher's reading of a program's message over arbitrary bytes: a msghdr, then the iovec
// array it counts, then an address.
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "drivers/tdi/host/program_message.h"

// Cuts one input into consecutive parts for the parsers, and traps on a broken result so that the
// fuzzer sees a crash. A rejected header ends the run, rejected vectors do not.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::tdi_host;
    std::span<const std::uint8_t> bytes(data, size);
    MessageLayout layout;
    if (ParseMessageHeader(bytes, layout) != 0) return 0;
    bytes = bytes.subspan(sizeof(msghdr));
    std::vector<DataPiece> pieces;
    std::size_t total = 0;
    if (ParseDataVectors(bytes, layout.vector_count, pieces, total) == 0) {
        std::size_t summed = 0;
        for (const DataPiece& piece : pieces) summed += piece.length;
        if (summed != total || total > kLargestDatagram) __builtin_trap();
        // Two vectors skip 32 bytes where an iovec takes 16.
        bytes = bytes.subspan(layout.vector_count * sizeof(iovec));
    }
    // After rejected vectors this starts where their array did. first() must not pass the end:
    // name_length 128 with 20 bytes left gives 20.
    const EndPoint end =
        ParseEndPoint(bytes.first(std::min<std::size_t>(bytes.size(), layout.name_length)));
    if (end.length > sizeof end.raw) __builtin_trap();
    (void)LocateMultipleMessage(layout.vectors_at, layout.vector_count);
    return 0;
}
