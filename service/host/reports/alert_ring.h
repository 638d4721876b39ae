#pragma once
// The service's writer of the taskbar notifier's alert ring (protocol/reports/report_lines.h has
// the layout).
//
// The notifier creates the alert share; the service only opens it, and only a share that
//   - holds the whole layout (760,766 bytes), and
//   - belongs to root, to the service's own user or to the user logged on at the console
// (the platform's owner check on the backing object). Any other share is not used and the refusal
// is logged once until a share is accepted again. A share whose owning notifier (the process id
// at offset 0) has ended is dropped and opened again at the next alert, so a new notifier's share
// is found.
//
// Threads: Post may be called from any thread (the session threads of several adapters); one
// lock serialises the ring writes, so two alerts never take the same slot.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/shared_memory.h"
#include "protocol/reports/report_lines.h"
#include "service/host/adapters/adapter_log.h"

namespace nfx::host {

class AlertRingWriter {
public:
    // logged_on_user: the uid of the user at the console, or nullopt when nobody is logged on.
    AlertRingWriter(std::function<std::optional<uid_t>()> logged_on_user, AdapterLog log);
    ~AlertRingWriter();
    AlertRingWriter(const AlertRingWriter&) = delete;
    AlertRingWriter& operator=(const AlertRingWriter&) = delete;

    // Writes the slot's first 1,614 bytes with the tick count, the direction (bit 0 of flags) and
    // the application flag (bit 1 of flags) into the next ring slot. Returns the slot index
    // written (1 to 25), or 0 when no share is usable (nothing written).
    std::uint8_t Post(const AlertSlot& slot, std::uint16_t alert_flags, std::uint32_t tick);

    // Drops the share (the next Post opens it again).
    void Drop();

private:
    [[nodiscard]] bool Attach();

    std::function<std::optional<uid_t>()> logged_on_user_;
    AdapterLog log_;
    std::mutex lock_;  // guards share_, refusal_logged_ and every ring write
    std::unique_ptr<common::SharedMemoryView> share_;
    bool refusal_logged_ = false;
};

}  // namespace nfx::host
