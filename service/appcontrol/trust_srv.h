#pragma once
// Trust prompts: the request and answer queues in the taskbar notifier's alert share, and the
// TrustSrv task that owns the service's side of them.
//
// The notifier creates the share "{F31C523A-B3CD-431e-9EF5-B4A74A41E146}" (760,766 bytes), its
// two mutexes and two events; the service creates TrayAttachEvent (any user's notifier may set
// it) and opens the rest. Both queues are stacks of at most 25 entries, read newest first.
//
// The service accepts a share only when its backing object belongs to the active user and the
// process named at offset 0 is a notifier program (by the file it runs) of that same user; that
// process is held by a pidfd, for waiting only. A share that fails either check is not used and
// prompts are decided as with no notifier.
//
// Every user may set TrayAttachEvent, and so every user may also wait on it and take the one
// wake-up a starting notifier gives. The service does not rely on it alone: when a prompt is
// wanted and no share is connected, IsPromptAvailable connects there and then.
//
// Threads: TrustSrv::Run is the task's thread. QueueRequest and IsPromptAvailable run on the event
// loop's thread; the TrustSrv lock serialises them with Connect. ApplyTrustResponse runs on the
// task's thread; it takes the repository's locks and the process lock one after the other.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/shared_memory.h"
#include "platform/kobj/objects.h"
#include "platform/proc/process.h"
#include "protocol/appcontrol/app_messages.h"
#include "protocol/reports/alert_share.h"
#include "service/appcontrol/application_data.h"
#include "service/appcontrol/process_table.h"
#include "service/engine/task.h"

namespace nfx::appcontrol {

// Builds the prompt for one held connection. Addresses are copied as the event carries them
// (host order); the deadline is now + timeout_ms on the tick count.
[[nodiscard]] TrustRequest BuildTrustRequest(const AppInfo& info, const AppConnection& connection,
                                             const std::string& host, std::uint32_t reason,
                                             const std::set<ListedProcess>& parents,
                                             const std::set<ListedProcess>& components,
                                             std::uint32_t timeout_ms);

// Applies one answer: the held event's verdict, remembered answers, alerts and trust entries.
void ApplyTrustResponse(const TrustResponse& response);

struct TrustSrvOptions {
    // The user whose notifier is accepted (the user at the console, TrustSrvTask); an empty
    // callback or an empty answer: this process's effective user.
    std::function<std::optional<uid_t>()> active_user;
    // File names of the accepted notifier programs.
    std::set<std::string> notifier_programs{"nfxTray"};
};

class TrustSrv : public engine::ServiceTask {
public:
    TrustSrv(engine::StopEvent stop_event, TrustSrvOptions options = {});
    ~TrustSrv() override;

    std::uint32_t Run() override;

    // Static entries used by the event loop (false without a running instance, which
    // AppControlState::running_tasks holds).
    [[nodiscard]] static bool IsPromptAvailable();
    [[nodiscard]] static bool QueueRequest(const TrustRequest& request);

    // The task's steps, exposed for tests.
    bool Connect(bool retried = false);
    void Disconnect();
    bool PostRequest(const TrustRequest& request);
    void DrainResponses();

private:
    [[nodiscard]] bool OwnerAccepted(std::uint32_t pid) const;

    TrustSrvOptions options_;
    std::mutex lock_;  // the TrustSrv lock: guards everything below
    kobj::Mutex request_mutex_, response_mutex_;
    kobj::Event request_event_, response_event_;
    kobj::Event attach_event_;
    // Private to this process (no other user can take its wake-ups, as any user can take the
    // attach event's): set when the event loop's thread connected, so that Run waits for answers.
    kobj::Event connected_event_;
    std::optional<proc::ProcessHandle> owner_;
    std::uint32_t owner_pid_ = 0;
    std::unique_ptr<common::SharedMemoryView> share_;
};

}  // namespace nfx::appcontrol
