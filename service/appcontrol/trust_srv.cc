/*
 * Carries trust questions to a notifier process through a shared memory share and applies the
 * answers that come back. A request is packed by BuildTrustRequest and pushed on the share by
 * QueueRequest; the task's thread in Run wakes on the response event, pops the answers and hands
 * them to ApplyTrustResponse, which releases the held operation and records the decision. The
 * registered task pointer is guarded by the running tasks' lock and the connection to the notifier
 * by lock_. Where both are needed, the running tasks' lock is taken first. Connect may be called
 * from several threads and must be entered without lock_ held.
 */
#include "service/appcontrol/trust_srv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/object_names.h"
#include "common/trace_log.h"
#include "platform/base/clock.h"
#include "service/appcontrol/app_control_state.h"
#include "service/appcontrol/app_hooks.h"
#include "service/appcontrol/driver_channel.h"
#include "service/appcontrol/trust_store.h"

namespace nfx::appcontrol {
namespace {

// Cuts the text to N - 1 characters and zeroes the whole field first, so the result is terminated
// and no old bytes stay behind it. With N = 4, "abcdef" gives n = 3 and the field holds "abc" and
// a zero.
template <std::size_t N>
void CopyText(char (&field)[N], std::string_view text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), n);
}

// The span does not own the mapping. It is good only while the share stays mapped, so the callers
// take it and finish with it under lock_, which Disconnect needs before it can drop the share.
std::span<std::byte> ShareBytes(const common::SharedMemoryView& share) {
    return {static_cast<std::byte*>(share.view()), static_cast<std::size_t>(share.size())};
}

// Copies the first entries of a list, at most capacity, into the packed array at offset of a
// request; returns how many.
std::uint8_t CopyEntries(TrustRequest& request, std::size_t offset, std::size_t capacity,
                         const std::set<ListedProcess>& list) {
    // Entries are taken in the set's own order and those beyond capacity are left out without
    // notice. The count is returned in 8 bits, so capacity must not exceed 255.
    std::size_t count = 0;
    for (const ListedProcess& process : list) {
        if (count >= capacity) break;
        TrustListEntry entry{};
        entry.pid = process.pid;
        CopyText(entry.path, process.path);
        std::memcpy(reinterpret_cast<std::uint8_t*>(&request) + offset + count * sizeof entry,
                    &entry, sizeof entry);
        ++count;
    }
    return static_cast<std::uint8_t>(count);
}

}  // namespace

TrustRequest BuildTrustRequest(const AppInfo& info, const AppConnection& connection,
                               const std::string& host, std::uint32_t reason,
                               const std::set<ListedProcess>& parents,
                               const std::set<ListedProcess>& components,
                               std::uint32_t timeout_ms) {
    TrustRequest request;
    // Clears padding and unused list entries too, because the whole struct is later copied byte
    // for byte into memory that another process reads.
    std::memset(&request, 0, sizeof request);
    CopyText(request.name, info.name);
    CopyText(request.path, info.path);
    request.reason = reason;
    request.protocol = connection.protocol;
    request.localAddress = connection.local_address;
    request.localPort = connection.local_port;
    request.remoteAddress = connection.remote_address;
    request.remotePort = connection.remote_port;
    CopyText(request.host, host);
    request.pid = info.pid;
    request.connectionId = connection.id;
    // The deadline is a point on the tick clock, not a duration: at tick 10000 with a time-out of
    // 60000 ms it is 70000.
    request.deadline = platform::TickCount() + timeout_ms;
    request.parentCount =
        CopyEntries(request, offsetof(TrustRequest, parents), NFX_TRUST_MAX_PARENTS, parents);
    request.componentCount = CopyEntries(request, offsetof(TrustRequest, components),
                                         NFX_TRUST_MAX_COMPONENTS, components);
    return request;
}

namespace {

// Reads the parent or component list back out of a packed request. The stored count is limited to
// the array's capacity, and strnlen ends a path at the field's size even if it has no terminator.
std::vector<ListedProcess> RequestEntries(const TrustRequest& request, bool parents) {
    std::vector<ListedProcess> out;
    const std::size_t count =
        parents ? std::min<std::size_t>(request.parentCount, NFX_TRUST_MAX_PARENTS)
                : std::min<std::size_t>(request.componentCount, NFX_TRUST_MAX_COMPONENTS);
    const std::size_t base =
        parents ? offsetof(TrustRequest, parents) : offsetof(TrustRequest, components);
    for (std::size_t i = 0; i < count; ++i) {
        TrustListEntry entry;
        std::memcpy(&entry,
                    reinterpret_cast<const std::uint8_t*>(&request) + base + i * sizeof entry,
                    sizeof entry);
        out.push_back({entry.pid, std::string(entry.path, strnlen(entry.path, sizeof entry.path))});
    }
    return out;
}

}  // namespace

// Settles one answer: finds the request it belongs to, stores how long the decision lasts,
// releases the held operation, then updates the trust list. It runs without lock_, so a slow step
// here does not stop other threads from posting requests.
void ApplyTrustResponse(const TrustResponse& response) {
    auto data = ApplicationData::Instance();
    if (!data) {
        common::TraceLog(common::kTraceError, "AppHandler: Unable to acquire application data");
        return;
    }
    // An answer is matched by pid and connection id together. One that matches no pending request
    // is logged and dropped before anything is changed.
    auto pending = data->TakePendingRequest(response.pid, response.connectionId);
    common::TraceLog(common::kTraceVerbose,
                     "AppTrustResp: Answer [%u] for pid [%u] connection [%u]%s", response.decision,
                     response.pid, response.connectionId, pending ? "" : " without a request");
    if (!pending) return;
    data->MarkRequestAnswered(response.pid, response.connectionId, true);
    const std::uint32_t d = response.decision;
    const std::string host(response.host, strnlen(response.host, sizeof response.host));
    // Only an "always" answer moves state away from kTrustAsk. The shorter-lived answers are kept
    // in the application data by pid, address or host, and the trust items added below then carry
    // kTrustAsk.
    std::uint8_t state = kTrustAsk;
    if (d & kAllowAlways) {
        state = kTrustAllowed;
        data->SetPidAnswer(response.pid, d);
    } else if (d & kBlockAlways) {
        state = kTrustDenied;
    } else if (d & (kAllowThisRun | kBlockThisRun)) {
        data->SetPidAnswer(response.pid, d);
    } else if (d & kAllowOnce) {
        data->SetAddressAnswer(response.pid, pending->connection.remote_address, d);
        if (!host.empty()) data->SetHostAnswer(response.pid, host, d);
    } else if (d & kBlockOnce) {
        data->SetAddressAnswer(response.pid, pending->connection.remote_address, d);
        data->SetHostAnswer(response.pid, host, d);
    }
    // The event, the reason and both lists come from the request kept by the service, not from the
    // response, whose own reason field is not used. event refers into pending, which must
    // therefore live to the end of the function.
    const DriverMessage& event = pending->event;
    const std::uint32_t reason = pending->request.reason;
    const auto components = RequestEntries(pending->request, false);
    const auto parents = RequestEntries(pending->request, true);
    if (d & kBlockBits) {
        (void)ReleaseHeldEvent(event, event.blockHandle);
        // Each alert carries the addresses, ports and program name of the held event; only the
        // type and the path differ. The operation is released before the first alert, so its
        // caller does not wait for them.
        auto alert = [&](std::uint32_t type, const std::string& path) {
            ApplicationAlert a;
            a.type = type;
            a.local_address = event.localAddress;
            a.remote_address = event.remoteAddress;
            a.local_port = event.localPort;
            a.remote_port = event.remotePort;
            a.path = path;
            a.name = MessageName(event);
            Hooks().raise_alert(a);
        };
        if (reason & kReasonComponents) {
            for (const auto& c : components) alert(kAlertBlockedComponent, c.path);
        }
        if (reason & kReasonParents) {
            for (const auto& p : parents) alert(kAlertBlockedParent, p.path);
        }
        alert(kAlertBlockedProgram, MessageText(event));
    } else {
        (void)ReleaseHeldEvent(event, event.allowHandle);
    }
    // Must follow the release above, which still needs one of the two handles. The event's name,
    // text and digest are used after this, but its handles no longer.
    CloseHeldHandles(event);
    // The reason bits are tested one by one, not as alternatives: a request raised for both the
    // program and its components gives a trust item for the program and one for each component
    // that is still known.
    if (reason & kReasonProgram) AddTrustItem(kKindProgram, state, event);
    if (reason & kReasonComponents) {
        // The request holds only a pid and a path for each component, so the digest is looked up
        // in the process table. A component the table no longer knows gets no item. The message
        // built here is just a carrier for name, path and digest.
        for (const auto& c : components) {
            auto module = ProcessTable::Instance().Module(c.path);
            if (!module) continue;
            DriverMessage source = NewMessage(0);
            SetMessageName(source, BaseName(c.path));
            SetMessageText(source, c.path);
            SetMessageDigest(source, module->digest);
            AddTrustItem(kKindComponent, state, source);
        }
    }
    if (reason & kReasonParents) {
        // Parents are looked up by pid, and name, path and digest all come from the process record
        // rather than the request. A parent without a record is skipped and gets neither a verdict
        // nor an item.
        for (const auto& p : parents) {
            auto record = ProcessTable::Instance().GetProcessRecord(p.pid);
            if (!record) continue;
            ProcessTable::Instance().SetOwnVerdict(p.pid, state);
            DriverMessage source = NewMessage(0);
            SetMessageName(source, record->name);
            SetMessageText(source, record->path);
            SetMessageDigest(source, record->digest);
            AddTrustItem(kKindProgram, state, source);
        }
    }
    // An "always" answer is the person's: written now, not with the next batch.
    if (state != kTrustAsk) StartTrustStoreWrite();
}

// A failure to create the event is tolerated: Run leaves it out of its wait when it is not valid.
TrustSrv::TrustSrv(engine::StopEvent stop_event, TrustSrvOptions options)
    : ServiceTask(std::move(stop_event)), options_(std::move(options)) {
    (void)kobj::Event::Create("", false, false, nullptr, connected_event_);
}

// Clears the registration only if it is still this task, so a successor that has registered itself
// stays. Taking the lock also waits for a thread inside IsPromptAvailable or QueueRequest, which
// hold it for as long as they use the pointer.
TrustSrv::~TrustSrv() {
    AppControlState::RunningTasks& running = AppControlState::Instance().running_tasks();
    std::lock_guard lock(running.lock);
    if (running.trust_srv == this) running.trust_srv = nullptr;
}

// Accepts a process that runs as the expected user and whose program file name is in
// notifier_programs. The expected user is the active one, or the service's own when no callback is
// set or it names nobody. A pid can be reused, so the caller must hold a process handle and check
// it afterwards.
bool TrustSrv::OwnerAccepted(std::uint32_t pid) const {
    const uid_t expected =
        options_.active_user ? options_.active_user().value_or(geteuid()) : geteuid();
    struct stat info;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (::stat(proc.c_str(), &info) != 0 || info.st_uid != expected) return false;
    auto image = GetProcessImagePath(pid);
    return image && options_.notifier_programs.count(BaseName(*image)) != 0;
}

// Opens whatever is still missing and returns true only while an accepted owner lives. If the
// owner ended or was refused, it drops the share and tries once more; retried stops a second
// repeat. Example: notifier 700 ends and 812 starts with a new share. The old mapping still says
// 700, whose handle has ended, so the share is reopened, 812 is read and checked, and the result
// is true.
bool TrustSrv::Connect(bool retried) {
    std::unique_lock lock(lock_);
    // Created by the service, unlike the other objects, and before the share is looked for: a
    // notifier that starts later needs it to exist so that it can announce itself.
    if (!attach_event_.IsValid()) {
        const kobj::ObjectSecurity security = kobj::UserObjectSecurity();
        (void)kobj::Event::Create(common::GlobalObjectName(kTrayAttachEventName), false, false,
                                  &security, attach_event_);
    }
    if (!share_) {
        const uid_t user =
            options_.active_user ? options_.active_user().value_or(geteuid()) : geteuid();
        auto share = std::make_unique<common::SharedMemoryView>();
        share->Open(common::GlobalObjectName(kAlertShareName), kAlertShareSize,
                    kobj::OwnerCheck{false, false, user});
        if (!share->view()) return false;
        share_ = std::move(share);
    }
    constexpr std::uint32_t kRights = kobj::kSynchronize | kobj::kModifyState;
    if (!request_mutex_.IsValid()) {
        (void)kobj::Mutex::Open(common::GlobalObjectName(kRequestMutexName), kRights,
                                request_mutex_);
    }
    if (!response_mutex_.IsValid()) {
        (void)kobj::Mutex::Open(common::GlobalObjectName(kResponseMutexName), kRights,
                                response_mutex_);
    }
    if (!request_event_.IsValid()) {
        (void)kobj::Event::Open(common::GlobalObjectName(kRequestEventName), kRights,
                                request_event_);
    }
    if (!response_event_.IsValid()) {
        (void)kobj::Event::Open(common::GlobalObjectName(kResponseEventName), kRights,
                                response_event_);
    }
    // What did open is kept, so the next call tries only the missing objects.
    if (!request_mutex_.IsValid() || !response_mutex_.IsValid() || !request_event_.IsValid() ||
        !response_event_.IsValid() || !attach_event_.IsValid()) {
        return false;
    }
    const std::uint32_t owner = LoadShareWord(ShareBytes(*share_), kShareOwnerPid);
    // The full check is made only when the pid in the share changes. For an unchanged pid the kept
    // handle tells whether that process still runs.
    if (owner != owner_pid_) {
        owner_.reset();
        owner_pid_ = owner;
        if (owner != 0) {
            // The pidfd first: what /proc then says is about this very process while it lives.
            proc::ProcessHandle handle;
            const bool opened = proc::ProcessHandle::Open(static_cast<pid_t>(owner), handle) == 0;
            // HasEnded is asked last on purpose: if the process still lives after the look at
            // /proc, its pid cannot have passed to another process in between.
            if (opened && OwnerAccepted(owner) && !handle.HasEnded()) {
                owner_ = std::move(handle);
            } else if (opened) {
                common::TraceLog(common::kTraceWarning,
                                 "AppTrustResp: Alert share owner [%u] is not the notifier", owner);
            }
        }
    }
    if (owner_ && !owner_->HasEnded()) return true;
    // Disconnect and the repeated Connect take lock_ themselves.
    lock.unlock();
    Disconnect();
    return retried ? false : Connect(true);
}

void TrustSrv::Disconnect() {
    // The mutexes and events stay open: the task's thread may be waiting on them, and a notifier
    // that starts again opens the same objects while a handle keeps them.
    std::lock_guard lock(lock_);
    // With owner_pid_ back at 0, the next Connect checks any owner afresh, even one with the same
    // pid.
    owner_.reset();
    owner_pid_ = 0;
    share_.reset();
}

// Returns true only when the request is in the queue. No accepted notifier, a request mutex not
// obtained within a second, or a full queue give false, and the caller must then decide without a
// prompt.
bool TrustSrv::PostRequest(const TrustRequest& request) {
    if (!Connect()) return false;
    std::lock_guard lock(lock_);
    // The share is tested again because another thread may have disconnected between Connect and
    // this lock.
    if (!share_ || !request_mutex_.WaitFor(1000)) return false;
    auto bytes = ShareBytes(*share_);
    const std::uint32_t count = ReadQueueCount(bytes, kShareRequestCount);
    bool queued = false;
    if (count < kQueueCapacity) {
        // The entry goes to the first free place: with a count of 2 it is written at index 2 and
        // the count becomes 3. Both writes happen under the request mutex, so the notifier never
        // sees one without the other.
        std::memcpy(bytes.data() + kShareRequests + count * sizeof(TrustRequest), &request,
                    sizeof request);
        StoreShareWord(bytes, kShareRequestCount, count + 1);
        queued = true;
    }
    (void)request_mutex_.Release();
    // Set after the mutex is released, so the woken notifier does not run straight into a held
    // mutex.
    if (queued) (void)request_event_.Set();
    return queued;
}

// Takes answers from the end of the queue, the newest first: with a count of 3 it lowers the count
// to 2 and reads index 2. Each answer is copied out and both locks are released before it is
// applied, so the notifier can queue more meanwhile.
void TrustSrv::DrainResponses() {
    if (!Connect()) return;
    // Until the event stays clear: an answer queued while the last ones were applied is taken
    // now, not at the next answer.
    while (true) {
        while (true) {
            TrustResponse response;
            {
                std::lock_guard lock(lock_);
                if (!share_ || !response_mutex_.WaitFor(5000)) return;
                auto bytes = ShareBytes(*share_);
                const std::uint32_t count = ReadQueueCount(bytes, kShareResponseCount);
                // The event is cleared while the response mutex is held and the queue is known to
                // be empty. Cleared after the release, it could wipe out the signal of an answer
                // queued in between.
                if (count == 0) {
                    (void)response_event_.Reset();
                    (void)response_mutex_.Release();
                    break;
                }
                StoreShareWord(bytes, kShareResponseCount, count - 1);
                auto parsed = ParseTrustResponse(
                    std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) +
                                  kShareResponses + (count - 1) * sizeof(TrustResponse),
                              sizeof(TrustResponse)));
                (void)response_mutex_.Release();
                response = *parsed;
            }
            ApplyTrustResponse(response);
        }
        std::lock_guard lock(lock_);
        if (!response_event_.IsValid() || !response_event_.WaitFor(0)) return;
    }
}

// Holds the running tasks' lock throughout, so the task cannot unregister and be destroyed while
// it is used here. The task's own lock_ is taken in two separate scopes because Connect in the
// middle needs it.
bool TrustSrv::IsPromptAvailable() {
    AppControlState::RunningTasks& running = AppControlState::Instance().running_tasks();
    std::lock_guard current(running.lock);
    TrustSrv* const trust = running.trust_srv;
    if (!trust) return false;
    bool connected = false;
    {
        std::lock_guard lock(trust->lock_);
        connected = trust->share_ != nullptr;
    }
    // A notifier that started since the last look, whose attach wake-up another process took:
    // connect now, and have the task's thread wait for its answers.
    if (!connected) {
        if (!trust->Connect()) return false;
        (void)trust->connected_event_.Set();
    }
    std::lock_guard lock(trust->lock_);
    if (!trust->share_) return false;
    std::uint8_t enabled = 0;
    std::memcpy(&enabled, ShareBytes(*trust->share_).data() + kSharePromptsEnabled, 1);
    return enabled != 0;
}

// The lock is held across PostRequest to keep the task alive, so other users of the running tasks
// may wait as long as that call waits for the request mutex.
bool TrustSrv::QueueRequest(const TrustRequest& request) {
    AppControlState::RunningTasks& running = AppControlState::Instance().running_tasks();
    std::lock_guard current(running.lock);
    if (!running.trust_srv) return false;
    return running.trust_srv->PostRequest(request);
}

std::uint32_t TrustSrv::Run() {
    (void)Connect();
    {
        AppControlState::RunningTasks& running = AppControlState::Instance().running_tasks();
        std::lock_guard lock(running.lock);
        // From here on other threads can reach this task, and may call Connect at the same time as
        // the loop below.
        running.trust_srv = this;
    }
    while (true) {
        const bool connected = Connect();
        // The handle list is rebuilt on each pass because its content depends on the connection.
        // The stop event must stay first, as index 0 means stop. The response event sits at index
        // 2 or 3, depending on connected_event_, so it is recognised by its address instead.
        std::vector<kobj::Waitable*> handles{&stop_event(), &attach_event_};
        if (connected_event_.IsValid()) handles.push_back(&connected_event_);
        if (connected) handles.push_back(&response_event_);
        const kobj::WaitResult result = kobj::WaitForMultiple(handles, false, platform::kInfinite);
        if (result.status != kobj::WaitStatus::kSignalled) {
            common::TraceLog(common::kTraceError, "AppTrustResp: Closing due to wait failed [%u]",
                             result.error);
            break;
        }
        if (result.index == 0) break;
        if (handles[result.index] != &response_event_) continue;  // reconnect at the top
        DrainResponses();
    }
    {
        AppControlState::RunningTasks& running = AppControlState::Instance().running_tasks();
        std::lock_guard lock(running.lock);
        // Unregistered before Disconnect, so no other thread can connect the task again through
        // the pointer once it is ending.
        if (running.trust_srv == this) running.trust_srv = nullptr;
    }
    Disconnect();
    common::TraceLog(common::kTraceInformation, "AppTrustResp: Ended");
    return 1;
}

}  // namespace nfx::appcontrol
