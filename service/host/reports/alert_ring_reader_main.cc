// Test helper standing in for the notifier's side of the alert ring: opens the alert share,
// prints the write index and the newest slot ("index tick direction application headline"), or
// "none" when there is no share or nothing was written.
#include <cstdio>
#include <span>

#include "common/object_names.h"
#include "common/shared_memory.h"
#include "protocol/reports/report_lines.h"

int main() {
    using namespace nfx;
    common::SharedMemoryView share;
    share.Open(common::GlobalObjectName(host::kAlertShareObjectName), host::kAlertShareBytes);
    if (share.view() == nullptr) {
        std::puts("none");
        return 0;
    }
    const std::span<const std::byte> bytes(static_cast<const std::byte*>(share.view()),
                                           share.size());
    const std::uint8_t index = host::ReadRingWriteIndex(bytes);
    const auto slot = host::ReadRingSlot(bytes, index);
    if (!slot) {
        std::puts("none");
        return 0;
    }
    const std::uint32_t tick = slot->tick;
    const std::uint32_t direction = slot->direction;
    const std::uint32_t application = slot->application_flag;
    const std::string_view headline = host::FieldView(slot->headline);
    std::printf("%u %u %u %u %.*s\n", index, tick, direction, application,
                static_cast<int>(headline.size()), headline.data());
    return 0;
}
