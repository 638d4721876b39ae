#pragma once
// AlertShareClient: the notifier's side of the alert share that it meets the service in. The
// service writes alerts into a ring of 25 slots and queues trust requests; the notifier shows the
// alerts, asks the person at the PC and queues the answers. The notifier creates the share (zeroed
// when new), the two queue mutexes and the two events; the service opens them and creates
// TrayAttachEvent, which the notifier sets whenever it opens the share or takes it over.
//
// Several notifiers (one per graphical logon) share one share; only its owner (the process id at
// offset 0) shows alerts and prompts. An owner counts as alive only while its id names the same
// process: a running notifier program whose start time has not changed since this client first
// saw it, so a reused process id never keeps the share from being taken over.
//
// Everything read from the share was written by another process: counts are clamped to 25, ring
// indices outside 0 to 25 count as 0, and every text of a request is terminated within its field
// before it is used.
//
// Threads: one client per notifier process, used by the window thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "common/shared_memory.h"
#include "platform/kobj/objects.h"
#include "protocol/reports/alert_share.h"
#include "protocol/reports/report_lines.h"

namespace nfx::tray {

using host::AlertSlot;

// The part of a slot that tells two alerts apart (everything but the ring's own fields).
using AlertKey = std::array<std::byte, host::kAlertSlotFilledSize>;

inline constexpr std::uint32_t kAlertMaxAgeMs = 60'000;
inline constexpr std::uint32_t kShowPromptMinMs = 2'000;  // a request with less left is dropped
inline constexpr std::uint32_t kQueueMutexWaitMs = 5'000;

// ---- steps over the share's bytes (share: at least kAlertShareSize bytes, else nothing happens)

// Reads the next alert of the ring from the read index on: skips slots older than 60 s at `now`
// and a slot whose key equals `last`; the first other slot is copied to out, its key to last, and
// its index stored as the read index. True when an alert was found; otherwise the read index is
// left at the write index and out and last are unchanged.
[[nodiscard]] bool ReadNextAlertFrom(std::span<std::byte> share, std::uint32_t now, AlertKey& last,
                                     AlertSlot& out);

// Takes the newest queued request (the count is decremented) into out, its texts terminated and
// its list counts clamped. False, and nothing changed, when the queue is empty. The caller holds
// the request mutex.
[[nodiscard]] bool TakeNewestRequest(std::span<std::byte> share, TrustRequest& out);

// Queues a response behind the others. False, and nothing changed, when 25 are queued. The
// caller holds the response mutex.
[[nodiscard]] bool AppendResponse(std::span<std::byte> share, const TrustResponse& response);

// Terminates every text of a request within its field and clamps its list counts (5 parents, 100
// components).
void SanitizeRequest(TrustRequest& request);

// Milliseconds from now to deadline on the wrapping tick count; 0 once it has passed.
[[nodiscard]] std::uint32_t TimeLeft(std::uint32_t deadline, std::uint32_t now);

// ---- the client

// Opens trust prompts for the client (the notifier's windows; tests record them).
class TrustPrompts {
public:
    virtual ~TrustPrompts() = default;
    // Opens a prompt for the request with time_left_ms to answer it and the preselected answer
    // duration (0 always, 1 once, 2 this run). The prompt answers through AnswerTrustRequest.
    virtual void OpenTrustPrompt(const TrustRequest& request, std::uint32_t time_left_ms,
                                 std::uint32_t duration) = 0;
};

// Whether the notifier named by a process id still runs (see the header comment).
class OwnerProbe {
public:
    virtual ~OwnerProbe() = default;
    [[nodiscard]] virtual bool IsAlive(std::uint32_t pid) = 0;
};

struct ProcessIdentity {
    std::string name;             // the program's name as the kernel keeps it
    std::uint64_t start_time{0};  // clock ticks after boot
};

// The probe over /proc: the process runs a program of one of the accepted names (the kernel's
// 15-character form) and its start time is the one seen first for that id.
class ProcOwnerProbe final : public OwnerProbe {
public:
    using Reader = std::function<std::optional<ProcessIdentity>(std::uint32_t pid)>;
    // reader: ReadProcessIdentity unless a test gives another.
    explicit ProcOwnerProbe(std::set<std::string> programs = {"nfxTray"}, Reader reader = {});
    [[nodiscard]] bool IsAlive(std::uint32_t pid) override;

private:
    std::set<std::string> programs_;
    Reader reader_;
    std::map<std::uint32_t, std::uint64_t> start_times_;  // first seen, by process id
};
// The identity of a running process from /proc/<pid>/stat; nullopt when it does not run.
[[nodiscard]] std::optional<ProcessIdentity> ReadProcessIdentity(std::uint32_t pid);
// Parses the text of a /proc/<pid>/stat file; nullopt when it is not one.
[[nodiscard]] std::optional<ProcessIdentity> ParseProcessStat(std::string_view text);

class AlertShareClient {
public:
    // prompts and probe stay alive as long as the client. self: the process id written as owner.
    AlertShareClient(TrustPrompts& prompts, OwnerProbe& probe, std::uint32_t self);
    ~AlertShareClient();
    AlertShareClient(const AlertShareClient&) = delete;
    AlertShareClient& operator=(const AlertShareClient&) = delete;

    // The notifier's alert and warning settings, copied into bytes 5 and 4 when this notifier
    // takes the share and at once while it owns it.
    void SetSettings(bool show, bool warn);

    // Creates or opens the share and its objects; true once all five are held. The share is
    // zeroed when new and taken over when it has no live owner. A failure leaves the client not
    // ready; the next call tries again.
    bool OpenAlertShare();
    // OpenAlertShare, then true when this notifier owns the share (taking it over when the owner
    // is gone); false while another live notifier owns it or the share cannot be had.
    bool AttachAlertShare();
    // The next alert to show (ReadNextAlertFrom at the current tick count); false when none.
    bool ReadNextAlert(AlertSlot& out);
    // Takes the newest trust request and prompts for it, answers it from a remembered decision,
    // or keeps it waiting behind an open prompt of its process; then feeds waiting requests of
    // processes whose prompt was answered. duration: the default answer duration.
    void PollTrustRequest(std::uint32_t duration);
    // The remembered answer for a request, into response; false when none applies.
    [[nodiscard]] bool FindRememberedDecision(const TrustRequest& request,
                                              TrustResponse& response) const;
    // Posts the answer to a prompt and answers the waiting requests it decides.
    void AnswerTrustRequest(const TrustResponse& response, const TrustRequest& request);
    // Queues one response; dropped when the mutex is not had in 5 s or 25 are queued.
    void PostTrustResponse(const TrustResponse& response);

    [[nodiscard]] bool ready() const { return ready_; }
    // Whether a prompt is open for a process, and how many requests wait behind it.
    [[nodiscard]] bool PromptOpen(std::uint32_t pid) const { return open_prompts_.contains(pid); }
    [[nodiscard]] std::size_t WaitingCount(std::uint32_t pid) const;

private:
    [[nodiscard]] std::span<std::byte> Bytes() const;
    [[nodiscard]] std::uint32_t Owner() const;
    void TakeOwnership();
    void SetAttachEvent();
    void OpenPrompt(const TrustRequest& request, std::uint32_t time_left, std::uint32_t duration);
    void FeedWaiting(std::uint32_t duration);

    TrustPrompts& prompts_;
    OwnerProbe& probe_;
    std::uint32_t self_;
    bool show_ = true;
    bool warn_ = true;
    bool ready_ = false;
    std::unique_ptr<common::SharedMemoryView> share_;
    kobj::Mutex request_mutex_, response_mutex_;
    kobj::Event request_event_, response_event_;
    AlertKey last_alert_{};
    std::set<std::uint32_t> open_prompts_;
    std::map<std::uint32_t, std::deque<TrustRequest>> waiting_;
    std::deque<std::uint32_t> feed_;
    std::map<std::uint32_t, std::pair<TrustRequest, TrustResponse>> remembered_;
};

}  // namespace nfx::tray
