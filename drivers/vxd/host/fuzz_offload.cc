// Fuzz target over frames a kernel hands the daemon with work left to the device: the first 10
// bytes are the offload header (host byte order), the rest the frame. The checksum is finished on
// a copy and the train cut; every wire frame cut must fit a frame of its kind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/vxd/host/offload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::vxd;
    FrameOffload offload;
    if (size < sizeof offload) return 0;
    std::memcpy(&offload, data, sizeof offload);
    std::vector<std::uint8_t> frame(data + sizeof offload, data + size);
    (void)FinishChecksum(frame, offload);
    std::vector<Frame> cut;
    if (CutTrain(frame, offload, cut)) {
        for (const Frame& wire_frame : cut) {
            if (wire_frame.size() > frame.size() || wire_frame.size() < 14 + 20 + 8) std::abort();
        }
    }
    return 0;
}
