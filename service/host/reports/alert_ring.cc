/*
 * Copies each alert into the next slot of a ring in memory shared with the notifier. Post builds
 * the slot image, takes lock_ and calls Attach, which keeps the open share or opens a new one; the
 * ring is written only after that succeeds. Both callbacks given to the constructor run with lock_
 * held, so neither may call Post or Drop.
 */
#include "service/host/reports/alert_ring.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "common/object_names.h"

namespace nfx::host {
namespace {

std::uint32_t OwnerPid(const common::SharedMemoryView& share) {
    std::uint32_t pid = 0;
    std::memcpy(&pid, static_cast<const std::byte*>(share.view()) + kRingOwnerOffset, sizeof pid);
    return pid;
}

// A notifier that ended leaves its id behind; 0 means no notifier has attached yet.
bool OwnerEnded(std::uint32_t pid) {
    if (pid == 0) return false;
    // As a pid_t this would be negative, and kill would then address a process group instead of
    // one process.
    if (pid > 0x7FFFFFFFu) return true;
    // Signal 0 only tests for existence. EPERM means the process lives under another user, so
    // ESRCH alone counts as ended.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

AlertRingWriter::AlertRingWriter(std::function<std::optional<uid_t>()> logged_on_user,
                                 AdapterLog log)
    : logged_on_user_(std::move(logged_on_user)), log_(std::move(log)) {}

AlertRingWriter::~AlertRingWriter() = default;

void AlertRingWriter::Drop() {
    std::lock_guard lock(lock_);
    share_.reset();
}

bool AlertRingWriter::Attach() {
    if (share_ && OwnerEnded(OwnerPid(*share_))) share_.reset();
    if (share_) return true;
    kobj::OwnerCheck owners;  // root and the service's own user
    // Asked at each opening, so a change of console user takes effect at the next one.
    if (logged_on_user_) owners.user = logged_on_user_();
    auto share = std::make_unique<common::SharedMemoryView>();
    share->Open(common::GlobalObjectName(kAlertShareObjectName), kAlertShareBytes, owners);
    if (share->view() == nullptr) {
        // 2: no notifier runs, which is no fault.
        if (share->last_error() != 2 && !refusal_logged_ && log_) {
            log_("alerts", "PostTrayAlert", "E",
                 FormatText("Alert share refused (%u): not of the logged-on user or too small",
                            share->last_error()));
        }
        refusal_logged_ = share->last_error() != 2 || refusal_logged_;
        return false;
    }
    refusal_logged_ = false;
    share_ = std::move(share);
    return true;
}

std::uint8_t AlertRingWriter::Post(const AlertSlot& slot, std::uint16_t alert_flags,
                                   std::uint32_t tick) {
    AlertSlot image;
    std::memcpy(&image, &slot, kAlertSlotFilledSize);
    image.tick = tick;
    image.direction = alert_flags & 1u;
    // The bit keeps its place: flags 3 give direction 1 and application flag 2, not 1.
    image.application_flag = alert_flags & 2u;
    std::lock_guard lock(lock_);
    if (!Attach()) return 0;
    return WriteRingSlot(
        std::span<std::byte>(static_cast<std::byte*>(share_->view()), share_->size()), image);
}

}  // namespace nfx::host
