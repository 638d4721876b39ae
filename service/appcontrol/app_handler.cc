#include "service/appcontrol/app_handler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "common/object_names.h"
#include "common/platform_tests.h"
#include "common/system_error.h"
#include "common/trace_log.h"
#include "platform/base/brief_spin.h"
#include "platform/base/case_fold.h"
#include "platform/base/clock.h"
#include "platform/base/hop_stamps.h"
#include "platform/base/thread_priority.h"
#include "platform/base/windows_dir.h"
#include "platform/kobj/handle_events.h"
#include "service/appcontrol/app_hooks.h"
#include "service/appcontrol/application_data.h"
#include "service/appcontrol/driver_channel.h"
#include "service/appcontrol/process_table.h"
#include "service/appcontrol/trust_srv.h"
#include "service/appcontrol/trust_store.h"
#include "service/engine/command_channel.h"

namespace nfx::appcontrol {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;
// How long the handler looks for the next event after a batch before it sleeps (only after a
// batch: an idle handler holds no processor).
constexpr std::chrono::microseconds kEventSpin{200};
constexpr std::uint32_t kClosingKinds = EVT_CLOSE_SOCKET | EVT_SHUTDOWN | EVT_RECV_DISCONNECT |
                                        EVT_SEND_DISCONNECT | EVT_IPFILTER_CLOSE;

// The event's kind: the first flag found in the order the handler classifies them.
std::uint32_t Classify(std::uint32_t flags) {
    static constexpr std::uint32_t kOrder[] = {EVT_CONNECT,
                                               EVT_ACCEPT,
                                               EVT_SEND,
                                               EVT_RECV,
                                               EVT_CLOSE_SOCKET,
                                               EVT_SHUTDOWN,
                                               EVT_RECV_DISCONNECT,
                                               EVT_SEND_DISCONNECT,
                                               EVT_SOCKET_OPEN,
                                               EVT_SOCKET_BIND,
                                               EVT_RECVFROM,
                                               EVT_SENDTO,
                                               EVT_PROCESS_DETACH,
                                               EVT_BEGIN_RESYNC,
                                               EVT_END_RESYNC,
                                               EVT_SOCKET_RESYNC,
                                               EVT_LISTEN,
                                               EVT_IPFILTER_CREATE,
                                               EVT_IPFILTER_CLOSE,
                                               EVT_PROCESS_ATTACH,
                                               EVT_LOAD_IMAGE};
    for (std::uint32_t kind : kOrder) {
        if (flags & kind) return kind;
    }
    return 0;
}

AppInfo InfoOf(const DriverMessage& event) {
    AppInfo info;
    info.name = MessageName(event);
    info.path = MessageText(event);
    info.digest = MessageDigest(event);
    info.pid = event.pid;
    return info;
}

AppConnection ConnectionOf(const DriverMessage& event) {
    AppConnection c;
    c.id = GetConnectionId(event);
    c.protocol = static_cast<std::uint16_t>(event.protocol);
    c.local_port = event.localPort;
    c.local_address = event.localAddress;
    c.remote_port = event.remotePort;
    c.remote_address = event.remoteAddress;
    c.flags = event.flags;
    return c;
}

bool CarriesPorts(const DriverMessage& event) {
    return event.protocol == 0 || event.protocol == 1 || event.localPort != 0;
}

}  // namespace

std::string LspLibraryPath() {
    return platform::ResolvePathNoCase(platform::SystemRootDirectory(),
                                       "system\\" + std::string(kLspLibrary));
}

std::uint32_t ClampVerdictTimeout(std::uint64_t ms) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(ms, 5000, 120000));
}

AppHandler::AppHandler(engine::StopEvent stop_event, AppHandlerOptions options)
    : ServiceTask(std::move(stop_event)), options_(std::move(options)) {}

AppHandler::~AppHandler() {
    if (scan_thread_.joinable()) scan_thread_.join();
}

void AppHandler::StartScan(bool modules) {
    if (scan_thread_.joinable()) scan_thread_.join();
    scan_thread_ = std::thread([modules] {
        platform::ResetThreadPriorityToProcess();  // not the task's raised priority
        ProcessTable::Instance().ScanProcesses(modules);
    });
}

bool AppHandler::OpenTdiDriver() {
    bool opened = false;
    for (std::uint32_t attempt = 0; attempt < options_.open_attempts; ++attempt) {
        if (attempt > 0 && stop_event().Wait(500).status != kobj::WaitStatus::kTimeout)
            return false;
        if (OpenTdiDevice()) {
            opened = true;
            break;
        }
    }
    if (!opened) {
        common::TraceLog(common::kTraceError, "Failed to open handle to TDI driver");
        return false;
    }
    if (kobj::Event::Open(NFX_TDI_NOTIFICATION_EVENT, kobj::kSynchronize | kobj::kModifyState,
                          notification_) != 0) {
        common::TraceLog(common::kTraceError, "Failed to open TDI notification event");
        CloseTdiDevice();
        return false;
    }
    driver_open_ = true;
    auto data = ApplicationData::Instance();
    component_monitoring_ = data->trust_settings().component_trust != 0;
    event_mask_ = component_monitoring_ ? kMaskAll : kMaskWithoutImages;
    DriverMessage init = NewMessage(MSG_INIT_EVENT_QUEUE);
    init.mask = event_mask_;
    (void)TdiDeviceControl(init);
    StartScan(component_monitoring_);
    return true;
}

void AppHandler::CloseTdiDriver() {
    DriverMessage deinit = NewMessage(MSG_DEINIT_EVENT_QUEUE);
    (void)TdiDeviceControl(deinit);
    CloseTdiDevice();
    notification_.Close();
    driver_open_ = false;
}

void AppHandler::StartTdiDriver() {
    (void)SetOptions(kOptionsRunning);
    (void)SetTimeout(MSG_PRE_NOTIFY_TIMEOUT, timeout_ms_);
}

void AppHandler::FollowTdiDevice() {
    if (driver_open_ && HeldTdiDeviceIsRegistered()) return;
    if (driver_open_) {
        // The host ended (or another took its place): the held events it had are gone with it,
        // and nothing more is said to it.
        CloseTdiDevice();
        notification_.Close();
        driver_open_ = false;
        ApplicationData::Instance()->ForgetHeldRequests();
        awaiting_.clear();
    }
    // The service says in its log when a host comes and goes; nothing registered: nothing to say.
    if (!OpenTdiDevice()) return;
    const std::uint32_t attempts = options_.open_attempts;
    options_.open_attempts = 1;
    const bool opened = OpenTdiDriver();
    options_.open_attempts = attempts;
    if (!opened) return;
    ProcessEvents();
    StartTdiDriver();
}

std::uint32_t AppHandler::Exchange(DriverMessage& message) {
    if (!provider_) return TdiDeviceControl(message);
    if (process_message_ == nullptr) return kNoDeviceHandle;
    const int result = process_message_(&message);
    TerminateMessageTexts(message);
    return static_cast<std::uint32_t>(result);
}

bool AppHandler::InitLspQueue() {
    DriverMessage init = NewMessage(MSG_INIT_EVENT_QUEUE);
    init.mask = kProviderMask;
    const std::uint32_t result = Exchange(init);
    if (result != 0) {
        common::TraceLog(common::kTraceError, "AppHandler: Failed to initialize event queue (%08x)",
                         result);
        return false;
    }
    lsp_queue_open_ = true;
    return true;
}

void AppHandler::DeinitLspQueue() {
    if (!lsp_queue_open_ || process_message_ == nullptr) return;
    DriverMessage deinit = NewMessage(MSG_DEINIT_EVENT_QUEUE);
    const std::uint32_t result = Exchange(deinit);
    if (result == 0) {
        lsp_queue_open_ = false;
    } else {
        common::TraceLog(common::kTraceError,
                         "AppHandler: Failed to deinitialize event queue (%08x)", result);
    }
}

bool AppHandler::LoadLsp() {
    provider_ = true;
    process_message_ = nullptr;
    const std::string name = common::GlobalObjectName(kLspSemaphoreName);
    const platform::Status created = kobj::Semaphore::Create(name, 0, 1, nullptr, lsp_semaphore_);
    if (created != 0 && created != platform::kErrorAlreadyExists) {
        const platform::Status opened =
            kobj::Semaphore::Open(name, kobj::kSynchronize, lsp_semaphore_);
        if (opened != 0) {
            common::TraceLog(common::kTraceError, "AppHandler: Failed to initialize semaphore (%s)",
                             common::SystemErrorText(opened).c_str());
            return false;
        }
    }
    const platform::Status loaded = lsp_library_.Load(LspLibraryPath());
    if (loaded != 0) {
        common::TraceLog(common::kTraceError, "AppHandler: Failed to load DLL (%08x)", loaded);
        lsp_semaphore_.Close();
        return false;
    }
    process_message_ = reinterpret_cast<ProcessMessageFunction>(lsp_library_.Symbol(kLspEntry));
    if (process_message_ == nullptr) {
        common::TraceLog(common::kTraceError,
                         "AppHandler: ProcessMessage not found in nfxlsp.dll (%08x)",
                         platform::kErrorProcNotFound);
        lsp_library_.Free();
        lsp_semaphore_.Close();
        return false;
    }
    if (!InitLspQueue()) {
        process_message_ = nullptr;
        lsp_library_.Free();
        lsp_semaphore_.Close();
        return false;
    }
    return true;
}

void AppHandler::UnloadLsp() {
    lsp_semaphore_.Close();
    DeinitLspQueue();
    process_message_ = nullptr;
    lsp_library_.Free();
}

bool AppHandler::SetTimeout(std::uint32_t type, std::uint32_t milliseconds) {
    DriverMessage message = NewMessage(type, milliseconds);
    const std::uint32_t result = Exchange(message);
    if (result != 0) {
        common::TraceLog(common::kTraceError, "AppHandler: Failed to set timeout [0x%08x]", result);
    }
    return result == 0;
}

bool AppHandler::SetOptions(std::uint32_t options) {
    DriverMessage message = NewMessage(MSG_TDI_OPTIONS, options);
    const std::uint32_t result = Exchange(message);
    if (result != 0) {
        common::TraceLog(common::kTraceError,
                         "AppHandler: Failed to set options[0x%08x] error[0x%08x]", options,
                         result);
    }
    return result == 0;
}

bool AppHandler::SetEventMask(std::uint32_t mask) {
    if (provider_) return false;  // the provider's mask is fixed when its queue opens
    DriverMessage message = NewMessage(MSG_SET_EVENT_MASK, mask);
    const std::uint32_t result = TdiDeviceControl(message);
    if (result != 0) {
        common::TraceLog(common::kTraceError, "AppHandler: Failed to set event mask [0x%08x]",
                         mask);
    }
    return result == 0;
}

std::uint32_t AppHandler::Run() {
    running_ = true;
    provider_ = common::IsWin9x();
    SetProviderPath(provider_);
    if (options_.wait_for_configurator) {
        std::uint32_t delay = 100;
        while (!engine::WaitForConfigurator(&stop_event())) {
            if (stop_event().WaitFor(0)) {
                common::TraceLog(common::kTraceWarning, "AppHandler: Closing due to wait state");
                return 0;
            }
            common::TraceLog(common::kTraceWarning,
                             "AppHandler: Waiting for configurator initialization");
            if (stop_event().Wait(delay).status != kobj::WaitStatus::kTimeout) {
                common::TraceLog(common::kTraceWarning, "AppHandler: Closing due to wait state");
                return 0;
            }
            delay = std::min(delay * 2, kConfiguratorWaitCapMs);
        }
    }
    LoadTrustStore();
    // Held connection attempts are answered ahead of other work; the priority comes back when
    // Run returns.
    const platform::ScopedThreadPriority priority(platform::kThreadPriorityTimeCritical);
    if (!priority.raised() &&
        platform::CurrentThreadNiceValue() >
            platform::NiceValueOfPriority(platform::kThreadPriorityTimeCritical)) {
        common::TraceLog(common::kTraceWarning,
                         "AppHandler: Unable to raise the thread priority (nice %d kept)",
                         platform::CurrentThreadNiceValue());
    }
    if (provider_ && !LoadLsp()) {
        common::TraceLog(common::kTraceWarning, "AppHandler: Unable to load LSP. Exiting");
        return 0;
    }
    if (!provider_) {
        if (kobj::Event::Create("", false, false, nullptr, digest_ready_) != 0) {
            common::TraceLog(common::kTraceError, "AppHandler: Unable to create an event");
            return 0;
        }
        ProcessTable::Instance().SetDigestListener([this] { (void)digest_ready_.Set(); });
    }
    // Nobody is told once the task ends, however it ends.
    struct ListenerScope {
        bool set;
        ~ListenerScope() {
            if (set) ProcessTable::Instance().SetDigestListener({});
        }
    } const listener_scope{!provider_};
    const bool follow = options_.follow_device && !provider_;
    if (follow) (void)TdiDeviceRegistrationEvent().Reset();  // the endpoint found now is opened
    if (!provider_ && !OpenTdiDriver()) {
        common::TraceLog(common::kTraceWarning, "Failed to open handle to TDI driver");
        if (!follow || stop_event().WaitFor(0)) return 0;
    }
    timeout_ms_ = ClampVerdictTimeout(
        std::uint64_t{ApplicationData::Instance()->trust_settings().prompt_timeout} * 1000);
    if (provider_ || driver_open_) {
        common::TraceLog(common::kTraceInformation, "AppHandler: Successfully initialized");
        common::TraceLog(common::kTraceVerbose, "Start 1st ProcessEvent - %u",
                         platform::TickCount());
        ProcessEvents();
        common::TraceLog(common::kTraceVerbose, "End 1st ProcessEvent - %u", platform::TickCount());
        if (provider_) {
            (void)SetOptions(kProviderOptionsRunning);
            (void)SetTimeout(MSG_PRE_NOTIFY_TIMEOUT, timeout_ms_);
        } else {
            StartTdiDriver();
        }
    }
    Hooks().lsp_ready();
    bool handled = false;
    while (true) {
        // The driver's notification while a driver is open; the endpoint's changes when followed.
        std::vector<kobj::Waitable*> objects{&stop_event()};
        kobj::Waitable* wake = nullptr;
        if (provider_) wake = &lsp_semaphore_;
        if (driver_open_) wake = &notification_;
        if (wake != nullptr) objects.push_back(wake);
        if (follow) objects.push_back(&TdiDeviceRegistrationEvent());
        if (driver_open_) objects.push_back(&digest_ready_);
        // Right after a batch, a program's next event (its connect after its socket's open, its
        // next call once its held call was answered) often comes within a few hundred
        // microseconds: a bounded spin takes it without a wake-up, which costs tens of
        // microseconds. Idle, the handler sleeps.
        kobj::WaitResult result{};
        const bool caught =
            handled && platform::SpinBriefly(kEventSpin, platform::SpinTurn::kKeepProcessor, [&] {
                result = kobj::WaitForMultiple(objects, false, 0);
                return result.status != kobj::WaitStatus::kTimeout;
            });
        if (!caught) result = kobj::WaitForMultiple(objects, false, platform::kInfinite);
        if (result.status == kobj::WaitStatus::kSignalled && result.index == 0) break;
        if (result.status == kobj::WaitStatus::kSignalled) {
            if (objects[result.index] == wake || objects[result.index] == &digest_ready_) {
                NfxHop_Stamp("handler", 5);
                ProcessEvents();
                NfxHop_Stamp("handler", 13);
                handled = true;
            } else {
                FollowTdiDevice();
                handled = false;
            }
            continue;
        }
        common::TraceLog(common::kTraceError,
                         result.status == kobj::WaitStatus::kAbandoned
                             ? "AppHandler: Wait abandoned [%u]"
                             : "AppHandler: Invalid wait reason received [%u]",
                         result.error);
        break;
    }
    if (provider_) {
        (void)SetTimeout(MSG_PRE_NOTIFY_TIMEOUT, 5000);
        (void)SetOptions(kProviderOptionsStopped);
        UnloadLsp();
    } else if (driver_open_) {
        (void)SetTimeout(MSG_PRE_NOTIFY_TIMEOUT, 5000);
        (void)SetOptions(kOptionsStopped);
        CloseTdiDriver();
    }
    awaiting_.clear();
    if (scan_thread_.joinable()) scan_thread_.join();
    // No digest read outlives the task (the scan's too); the components' trust records those
    // read queued are written next.
    ProcessTable::Instance().CancelDigests();
    (void)FlushTrustStore();
    common::TraceLog(common::kTraceInformation, "AppHandler: Ended");
    return 1;
}

void AppHandler::PlainRelease(const DriverMessage& event) {
    if (event.allowHandle != 0) (void)ReleaseHeldEvent(event, event.allowHandle);
    CloseHeldHandles(event);
}

void AppHandler::FilterHold(const DriverMessage& event) {
    auto data = ApplicationData::Instance();
    if (data->IsFilteredApp(MessageName(event), MessageDigest(event))) {
        if (provider_ && event.blockHandle != 0 && event.blockHandle != event.allowHandle) {
            (void)kobj::CloseHandleEvent(event.blockHandle);
        }
        if (event.allowHandle != 0) {
            deferred_.push_back(event.allowHandle);
            deferred_events_[event.allowHandle] = event;
        }
        return;
    }
    PlainRelease(event);
}

void AppHandler::Allow(const DriverMessage& event, std::uint32_t kind) {
    if (CarriesPorts(event) && kind != EVT_SOCKET_BIND) {
        AppConnection connection = ConnectionOf(event);
        connection.first_seen = NowFileTime();
        if (ApplicationData::Instance()->AddConnection(InfoOf(event), connection)) {
            FilterHold(event);
        } else {
            PlainRelease(event);
        }
        return;
    }
    PlainRelease(event);
}

AppHandler::Outcome AppHandler::Decide(DriverMessage& event, bool& no_alert) {
    auto data = ApplicationData::Instance();
    const AppTrustSettings settings = data->trust_settings();
    const std::string name = MessageName(event);
    const Digest digest = MessageDigest(event);
    std::uint32_t reason = 0;
    std::set<ListedProcess> components, parents;

    const std::string key = MakeAppKey(name, digest);
    std::uint8_t state = data->GetTrustState(key);
    if (state == kTrustDenied && settings.trusted_only) return Outcome::kBlocked;
    if (state == kTrustAsk) reason = kReasonProgram;

    std::optional<ProcessRecord> record;
    if (!provider_) record = ProcessTable::Instance().GetProcessRecord(event.pid);
    if (record) {
        bool blocked = false;
        if (component_monitoring_) {
            if (ProcessTable::Instance().RefreshModules(*record) == ModulesRead::kAwaitingDigest) {
                return Outcome::kAwaitDigest;
            }
            if (record->module_verdict == kTrustDenied || record->module_verdict == kTrustAsk) {
                components = record->untrusted_modules;
                if (!components.empty()) {
                    reason |= kReasonComponents;
                    blocked = record->module_verdict == kTrustDenied && settings.trusted_only;
                }
            }
            state = CombineVerdicts(state, record->module_verdict);
        }
        if (state != kTrustDenied && record->ancestor_verdict != kTrustAllowed) {
            std::uint8_t verdict = kTrustAsk;
            if (!ProcessTable::Instance().GetParentChainVerdict(*record, verdict, parents)) {
                return Outcome::kAwaitDigest;
            }
            record->ancestor_verdict = verdict;
        }
        ProcessTable::Instance().StoreProcessRecord(*record);
        if (record->ancestor_verdict == kTrustDenied || record->ancestor_verdict == kTrustAsk) {
            reason |= kReasonParents;
            if (record->ancestor_verdict == kTrustDenied && settings.trusted_only) blocked = true;
        }
        if (record->ancestor_verdict != kNotEvaluated) {
            state = CombineVerdicts(state, record->ancestor_verdict);
        }
        if (blocked) return Outcome::kBlocked;
    }

    if (data->CheckPolicyApp(name, digest) == 1) return Outcome::kBlocked;
    if (state == kTrustAllowed || !settings.trusted_only) return Outcome::kAllowed;

    const std::uint32_t address = event.remoteAddress;
    std::string host = Hooks().lookup_dns_name(address);
    if (host.empty()) host = HostAddressToString(address);
    std::optional<std::uint32_t> cached = data->GetAddressAnswer(event.pid, address);
    if (!cached) cached = data->GetHostAnswer(event.pid, host);
    if (!cached) cached = data->GetPidAnswer(event.pid);
    if (cached) {
        if (*cached & kBlockBits) {
            no_alert = true;
            return Outcome::kBlocked;
        }
        return Outcome::kAllowed;
    }

    AppConnection connection = ConnectionOf(event);
    connection.first_seen = NowFileTime();
    const bool timeout_blocks = (settings.timeout_action & kBlockBits) != 0;
    if (!settings.warn_untrusted) {
        if (reason & kReasonProgram) AddTrustItem(kKindProgram, kTrustAsk, event);
        return Outcome::kBlocked;
    }
    if (!TrustSrv::IsPromptAvailable()) {
        if (!timeout_blocks) return Outcome::kAllowed;
        if (reason & kReasonProgram) AddTrustItem(kKindProgram, kTrustAsk, event);
        return Outcome::kBlocked;
    }
    const AppInfo info = InfoOf(event);
    PendingRequest pending;
    pending.info = info;
    pending.connection = connection;
    pending.event = event;
    pending.request =
        BuildTrustRequest(info, connection, host, reason, parents, components, timeout_ms_);
    // Stored before it is queued: the notifier may answer before QueueRequest returns, and an
    // answer that finds no request is dropped.
    data->AddPendingRequest(pending);
    if (!TrustSrv::QueueRequest(pending.request)) {
        data->RemovePendingRequest(info.pid, connection.id);
        if (reason & kReasonProgram) AddTrustItem(kKindProgram, kTrustAsk, event);
        return timeout_blocks ? Outcome::kBlocked : Outcome::kAllowed;
    }
    return Outcome::kPending;
}

void AppHandler::ProcessEvents() {
    auto data = ApplicationData::Instance();
    if (!data) {
        common::TraceLog(common::kTraceError, "AppHandler: Unable to acquire application data");
        return;
    }
    const AppTrustSettings settings = data->trust_settings();
    const std::uint32_t wanted = ClampVerdictTimeout(std::uint64_t{settings.prompt_timeout} * 1000);
    if (wanted != timeout_ms_) {
        timeout_ms_ = wanted;
        (void)SetTimeout(MSG_PRE_NOTIFY_TIMEOUT, timeout_ms_);
    }
    const bool monitoring = settings.component_trust != 0;
    if (!provider_ && monitoring != component_monitoring_) {
        component_monitoring_ = monitoring;
        const std::uint32_t mask = monitoring ? (event_mask_ | EVT_LOAD_IMAGE)
                                              : (event_mask_ & ~std::uint32_t{EVT_LOAD_IMAGE});
        if (SetEventMask(mask)) {
            event_mask_ = mask;
            if (monitoring) StartScan(true);
        }
    }

    if (!provider_) HandleAwaitedEvents(settings);

    // A driver that counts the events behind each one lets the batch end with the last event
    // instead of a fetch that finds the queue empty; an event queued after that fetch sets the
    // notification event again.
    bool drained = false;
    for (std::uint32_t fetch = 0; fetch < kMaxEventsPerBatch && !drained; ++fetch) {
        DriverMessage event = NewMessage(MSG_GET_NEXT_EVENT);
        if (provider_) {
            if (Exchange(event) != 0) break;  // the provider fills text, name and digest itself
        } else if (TdiDeviceControl(event) != 0 || event.status != NFX_EVENT_COPIED) {
            break;
        } else {
            drained = event.mask == NFX_EVENTS_BEHIND_COUNTED;
        }
        TerminateMessageTexts(event);
        const std::uint32_t key =
            (event.flags & (EVT_PROCESS_ATTACH | EVT_LOAD_IMAGE | EVT_PROCESS_DETACH))
                ? event.localAddress
                : event.pid;
        if (awaiting_.count(key) || !HandleEvent(event, settings)) Await(key, event);
    }

    if (data->AppFiltersChanged()) {
        if (options_.apply_app_filters) {
            options_.apply_app_filters();
        } else {
            (void)engine::PostConfig(1, engine::kAllInstances, 0, engine::kCmdApplicationFilters,
                                     &stop_event());
        }
    }
    for (auto it = deferred_.rbegin(); it != deferred_.rend(); ++it) {
        (void)ReleaseHeldEvent(deferred_events_[*it], *it);
        if (provider_) (void)kobj::CloseHandleEvent(*it);
    }
    deferred_.clear();
    deferred_events_.clear();
}

bool AppHandler::HandleEvent(DriverMessage& event, const AppTrustSettings& settings) {
    auto data = ApplicationData::Instance();
    if (!provider_) {
        if (event.flags & (EVT_PROCESS_ATTACH | EVT_LOAD_IMAGE | EVT_PROCESS_DETACH)) {
            ProcessTable::Instance().TrackProcessEvent(event);
        } else if (!settings.warn_non_standard &&
                   (event.flags & (EVT_IPFILTER_CREATE | EVT_IPFILTER_CLOSE))) {
            PlainRelease(event);
            return true;
        } else if (!ProcessTable::Instance().FillProcessInfo(event)) {
            return false;
        }
        NfxHop_Stamp("handler", 17);
    }
    const std::string name = platform::LowerAscii(MessageName(event));
    SetMessageName(event, name);
    const std::uint32_t kind = Classify(event.flags & ~NFX_EVT_PRE_OPERATION);
    if (!provider_ && (kind == EVT_PROCESS_ATTACH || kind == EVT_LOAD_IMAGE)) {
        PlainRelease(event);
        return true;
    }
    const AppInfo info = InfoOf(event);
    AppConnection connection = ConnectionOf(event);

    if (kind == EVT_PROCESS_DETACH) {
        data->ProcessEnded(event.pid);
        // Unanswered, its held calls are refused: an end is also reported at an exec, whose new
        // program would otherwise get a connection nobody allowed (a held SYN, an inherited
        // socket), and a gone program's caller waits for nothing.
        if (auto orphaned = data->TakeOrphanedEvents(event.pid)) {
            for (const DriverMessage& held : *orphaned) {
                (void)ReleaseHeldEvent(held, held.blockHandle);
                CloseHeldHandles(held);
            }
        }
        FilterHold(event);
        return true;
    }
    if (kind & kClosingKinds) {
        connection.first_seen = connection.last_seen = NowFileTime();
        if (data->CloseConnection(info, connection)) {
            FilterHold(event);
        } else {
            PlainRelease(event);
        }
        return true;
    }
    if ((event.flags & NFX_EVT_PRE_OPERATION) == 0) {
        if (CarriesPorts(event)) {
            connection.first_seen = NowFileTime();
            if (data->AddConnection(info, connection)) {
                FilterHold(event);
            } else {
                PlainRelease(event);
            }
        } else if (kind == EVT_END_RESYNC) {
            FilterHold(event);
        } else {
            PlainRelease(event);
        }
        return true;
    }
    const bool decide =
        (event.flags & NFX_EVT_VERDICT_KINDS) != 0 && event.remoteAddress != kLoopback &&
        !Hooks().is_own_adapter_address(event.remoteAddress) && event.blockHandle != 0;
    if (!decide) {
        Allow(event, kind);
        return true;
    }
    bool no_alert = false;
    const Outcome outcome = Decide(event, no_alert);
    if (outcome == Outcome::kAwaitDigest) return false;
    if (outcome == Outcome::kPending) return true;
    if (outcome == Outcome::kAllowed) {
        Allow(event, kind);
        return true;
    }
    (void)ReleaseHeldEvent(event, event.blockHandle);
    CloseHeldHandles(event);
    if (!no_alert) {
        ApplicationAlert alert;
        alert.type = kAlertBlockedProgram;
        alert.local_address = event.localAddress;
        alert.remote_address = event.remoteAddress;
        alert.local_port = event.localPort;
        alert.remote_port = event.remotePort;
        alert.path = MessageText(event);
        alert.name = MessageName(event);
        Hooks().raise_alert(alert);
    }
    return true;
}

void AppHandler::Await(std::uint32_t key, const DriverMessage& event) {
    std::deque<DriverMessage>& kept = awaiting_[key];
    if (kept.size() < kMaxEventsAwaitingDigest) {
        kept.push_back(event);
        return;
    }
    // Never let a call through unasked: a held call past the bound is refused.
    if (event.blockHandle != 0) {
        (void)ReleaseHeldEvent(event, event.blockHandle);
        CloseHeldHandles(event);
    } else {
        PlainRelease(event);
    }
}

void AppHandler::HandleAwaitedEvents(const AppTrustSettings& settings) {
    for (auto it = awaiting_.begin(); it != awaiting_.end();) {
        std::deque<DriverMessage>& kept = it->second;
        while (!kept.empty() && HandleEvent(kept.front(), settings)) kept.pop_front();
        it = kept.empty() ? awaiting_.erase(it) : std::next(it);
    }
}

}  // namespace nfx::appcontrol
