// One tick's reading of the alert share over arbitrary bytes: the ring, the newest trust request
// and its prompt texts, and a response.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tray/core/alert_share_client.h"
#include "tray/core/alert_text.h"
#include "tray/core/trust_prompt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx;
    // The input lays out the share: the first 8 bytes are its header, the next 8 the two queue
    // counts, and the rest fills the ring and the newest request's entry.
    static std::vector<std::byte> share(appcontrol::kAlertShareSize);
    std::memset(share.data(), 0, share.size());
    const std::size_t header = size < 16 ? size : 16;
    std::memcpy(share.data(), data, header < 8 ? header : 8);
    if (header > 8) {
        std::memcpy(share.data() + appcontrol::kShareRequestCount, data + 8,
                    header - 8 < 4 ? header - 8 : 4);
    }
    if (header > 12) {
        std::memcpy(share.data() + appcontrol::kShareResponseCount, data + 12, header - 12);
    }
    const std::size_t body = size - header;
    const std::size_t ring = appcontrol::kShareRequestCount - host::kRingSlotsOffset;
    std::memcpy(share.data() + host::kRingSlotsOffset, data + header, body < ring ? body : ring);
    const std::uint32_t count = appcontrol::ReadQueueCount(share, appcontrol::kShareRequestCount);
    if (count > 0) {
        const std::size_t n = body < sizeof(TrustRequest) ? body : sizeof(TrustRequest);
        std::memcpy(share.data() + appcontrol::kShareRequests + (count - 1) * sizeof(TrustRequest),
                    data + header, n);
    }

    std::uint32_t now = 0;
    if (size >= 4) std::memcpy(&now, data + size - 4, sizeof now);
    tray::AlertKey last{};
    tray::AlertSlot slot;
    int reads = 0;
    while (tray::ReadNextAlertFrom(share, now, last, slot)) {
        if (++reads > 25) __builtin_trap();  // one pass of the ring at most
        (void)tray::FormatAlertText(slot, 0xFFFFFFFFu);
    }
    TrustRequest request;
    if (tray::TakeNewestRequest(share, request)) {
        (void)tray::ProgramLine(request, {}, true);
        (void)tray::QuestionText(request);
        (void)tray::AppendResponse(share, tray::BuildTrustResponse(request, 32));
    }
    return 0;
}
