#include "service/host/adapters/adapter_sessions.h"

#include <cstring>

#include "platform/base/profile.h"
#include "platform/registry/registry.h"
#include "service/host/adapters/adapter_settings.h"

namespace nfx::host {
namespace {

constexpr std::uint32_t kMinPacketBuffer = 8;
constexpr std::uint32_t kMinAlertBuffer = 16;
constexpr std::uint32_t kMinMeterBuffer = 31;
constexpr std::uint8_t kAlertUnbind = 209;
constexpr std::uint8_t kAlertNoResources = 210;
constexpr std::uint8_t kAlertReducedResources = 211;
constexpr std::uint8_t kAlertAbnormalTermination = 178;

void ClearBits(AdapterRecord& record, std::uint32_t bits) { record.status &= ~bits; }
void SetBits(AdapterRecord& record, std::uint32_t bits) { record.status |= bits; }

}  // namespace

void SessionHooks::ReadAdapterSettings(AdapterRecord& record) {
    record.session.packet_buffer_size = 16;
    record.session.alert_buffer_size = 16;
    record.session.meter_buffer_size = 61;
    record.status = 0;
    host::ReadAdapterSettings(record);
}

AdapterSessions::AdapterSessions(AdapterTable& table, SessionHooks& hooks)
    : table_(table), hooks_(hooks) {}

AdapterSessions::~AdapterSessions() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threads_lock_);
        stopping_ = true;
        threads.swap(unbind_threads_);
    }
    for (std::thread& thread : threads) thread.join();
}

void AdapterSessions::Log(std::string_view source, std::string_view function,
                          std::string_view level, const std::string& text) const {
    table_.log()(source, function, level, text);
}

void AdapterSessions::StartSessionThreads() {
    starting_sessions_ = true;
    for (const bool dial_up_pass : {true, false}) {
        for (const AdapterPtr& record : table_.Records()) {
            if (record->dial_up != dial_up_pass || record->removing) continue;
            std::lock_guard lock(record->session_lock);
            record->session.driver_handle = table_.agent().driver_handle;
            if (record->provisioned) {
                // The stored status (a session left running) and buffer sizes, as a bind reads
                // them: a record made at the service's start holds neither yet.
                hooks_.ReadAdapterSettings(*record);
                if (const std::uint32_t result = BeginLocked(*record); result != 0) {
                    Log("adapter", "StartSessionThreads", "E",
                        FormatText("Failed to start session for adapter #%d (0x%08x)",
                                   record->adapter_number, result));
                }
            } else {
                record->session.adapter_number = record->adapter_number;
                table_.InitAdapterInformation(record.get());
                record->session.driver_handle = 0;
            }
        }
    }
    starting_sessions_ = false;
}

std::uint32_t AdapterSessions::BeginSessionThreads(AdapterRecord& record) {
    std::lock_guard lock(record.session_lock);
    return BeginLocked(record);
}

std::uint32_t AdapterSessions::BeginLocked(AdapterRecord& record) {
    NfxSessionBlock& session = record.session;
    const auto fail = [&] {
        Log("adapter", "BeginSessionThreads", "I",
            FormatText("Abnormal session shutdown for adapter #%d", record.adapter_number));
        TerminateLocked(record, EndMode::kFailedStart);
        return kResultSessionStartFailed;
    };
    session.adapter_number = record.adapter_number;
    session.monitor_callback = MonitorThunk;
    session.alert_callback = AlertThunk;
    session.context = this;
    record.alert_logging = true;
    hooks_.MeasureSessionLogs(record);
    table_.InitAdapterInformation(&record);
    ClearBits(record, kStatusScmAcceptStop | kStatusLspInstalled9x);
    SetBits(record, hooks_.StartStatusBits() | kStatusStarting);
    (void)syncAdapterStatus(&session, record.status);

    std::uint32_t result = startSession(&session);
    if (result != 0) {
        Log("adapter", "BeginSessionThreads", "E",
            FormatText("Failed to allocate resources for adapter #%d (0x%08x)",
                       record.adapter_number, result));
        SetBits(record, kStatusReducedBuffers);
        session.packet_buffer_size = kMinPacketBuffer;
        session.alert_buffer_size = kMinAlertBuffer;
        session.meter_buffer_size = kMinMeterBuffer;
        if (startSession(&session) != 0) {
            hooks_.RaiseAdapterAlert(record, kAlertNoResources, "Insufficient system resources");
            return fail();
        }
        hooks_.RaiseAdapterAlert(record, kAlertReducedResources, "Automatic resource reduction");
    }
    if (getNFXServiceThreadId(&session, &record.service_thread_id) != 0) {
        Log("adapter", "BeginSessionThreads", "E", "Failed to get NFX service thread identifier");
        return fail();
    }
    record.process_id = static_cast<std::uint32_t>(getpid());
    if (hooks_.StartSessionProfile(record) != 0) return fail();
    if (record.status & kStatusRunning) {
        hooks_.RaiseAdapterAlert(record, kAlertAbnormalTermination, "");
    }
    ClearBits(record, kStatusCreated);
    SetBits(record, kStatusRunning);
    (void)table_.SetAdapterDataSet(record);
    if (subscribeNFXEvents(&session) != 0) {
        Log("adapter", "BeginSessionThreads", "E", "Failed to subscribe for NFX events");
        return fail();
    }
    Log("adapter", "BeginSessionThreads", "I",
        FormatText("Session threads created for adapter #%d", record.adapter_number));
    ClearBits(record, kStatusStarting | kStatusStopped | kStatusTerminating);
    SetBits(record, kStatusCreated);
    (void)table_.SetAdapterDataSet(record);
    table_.SetAdapterStatusValue(record);
    record.session_active = true;
    return 0;
}

void AdapterSessions::TerminateSessionThreads(AdapterRecord& record, EndMode mode) {
    std::lock_guard lock(record.session_lock);
    TerminateLocked(record, mode);
}

void AdapterSessions::TerminateLocked(AdapterRecord& record, EndMode mode) {
    NfxSessionBlock& session = record.session;
    // The calls that need an open session are left out when none was opened (a start that failed
    // before startSession succeeded): the library has nothing to purge or unsubscribe.
    const bool open = session.session_handle != 0;
    hooks_.ArchiveAdapterMeters(record);
    if (open && purgeFilters(&session) != 0) {
        Log("adapter", "TerminateSessionThreads", "E", "Failed to purge filters");
    }
    hooks_.DeactivateFeatureControls(record);
    SetBits(record, kStatusTerminating);
    (void)syncAdapterStatus(&session, record.status);
    table_.SetAdapterStatusValue(record);
    record.alert_logging = false;
    if (open && unsubscribeNFXEvents(&session) != 0) {
        Log("adapter", "TerminateSessionThreads", "E", "Failed to unsubscribe for NFX events");
    }
    record.service_thread_id = 0;
    record.process_id = 0;
    if (open && sendNFXServiceShutdown(&session) != 0) {
        Log("adapter", "TerminateSessionThreads", "E",
            "Failed to send NFX service shutdown indication");
    }
    const std::uint32_t stopped = stopSession(&session);
    if (stopped == 0) {
        Log("adapter", "TerminateSessionThreads", "I",
            FormatText("Session threads terminated for adapter #%d", record.adapter_number));
    } else if (stopped != NFX_ERROR_ALREADY_STOPPED) {
        Log("adapter", "TerminateSessionThreads", "E",
            FormatText("Failed to stop session (0x%08x)", stopped));
    }
    if (mode == EndMode::kUnbind) {
        if (const std::uint32_t released = releaseAdapter(&session); released != 0) {
            Log("adapter", "TerminateSessionThreads", "E",
                FormatText("Failed to release adapter (0x%08x)", released));
        }
    } else {
        ClearBits(record, kStatusStarting);
        SetBits(record, kStatusStopped);
        (void)syncAdapterStatus(&session, record.status);
    }
    ClearBits(record, kStatusRunning);
    table_.SetAdapterStatusValue(record);
    record.session_active = false;
}

void AdapterSessions::TerminateAllSessions() {
    for (const AdapterPtr& record : table_.Records()) {
        std::lock_guard lock(record->session_lock);
        if (record->provisioned && record->session_active) {
            TerminateLocked(*record, EndMode::kServiceStop);
        }
        record->session.driver_handle = 0;
    }
}

void AdapterSessions::RefreshAdapterSettings(AdapterRecord& record) {
    hooks_.ReadAdapterSettings(record);
    record.provisioned = [&] {
        nfx::reg::Key key;
        return nfx::reg::Key::Open(nfx::reg::RootKey::kLocalMachine,
                                   GetAdapterParametersKey(record.adapter_number),
                                   nfx::reg::Access::kRead, key) == 0;
    }();
    record.session.driver_handle = table_.agent().driver_handle;
    const auto found = DiscoverAdapters(std::vector<std::uint8_t>{record.adapter_number});
    if (!found.empty()) record.dial_up = found.front().dial_up;
}

std::uint32_t AdapterSessions::NfxBindAdapter(std::uint8_t adapter_number) {
    AdapterPtr record = table_.AddAdapterRecord(adapter_number);
    if (!record) {
        Log("Iface", "NfxBindAdapter", "E",
            FormatText("Failed to add adapter #%d", adapter_number));
        return kResultBindNoRecord;
    }
    Log("Iface", "NfxBindAdapter", "I", FormatText("Bind adapter #%d", adapter_number));
    std::uint32_t result = 0;
    {
        std::lock_guard lock(record->session_lock);
        RefreshAdapterSettings(*record);
        if (record->provisioned) {
            result = BeginLocked(*record);
            if (result != 0) {
                Log("Iface", "NfxBindAdapter", "E",
                    FormatText("Failed to start session for adapter #%d (0x%08x)", adapter_number,
                               result));
            }
        } else {
            record->session.adapter_number = adapter_number;
            table_.InitAdapterInformation(record.get());
            record->session.driver_handle = 0;
        }
    }
    hooks_.NotifyBind(adapter_number);
    return result;
}

std::uint32_t AdapterSessions::NfxUnbindAdapter(std::uint8_t adapter_number) {
    AdapterPtr record = table_.GetAdapterById(adapter_number);
    if (!record) {
        Log("Iface", "NfxUnbindAdapter", "E",
            FormatText("Failed to remove adapter #%d", adapter_number));
        return kResultUnbindNoRecord;
    }
    Log("Iface", "NfxUnbindAdapter", "I", FormatText("Unbind adapter #%d", adapter_number));
    // The unbind of an alert 209 that claimed the record since it was looked up ends the session
    // and removes the record itself; two unbinds at once would leave it waiting for a session
    // this one released.
    if (record->removing.exchange(true)) return 0;
    hooks_.NotifyUnbind(adapter_number);
    table_.RemoveDriverAdapterId(adapter_number);
    {
        // The driver already dropped the adapter; a session the library still holds open is
        // released so that no callback reaches the record once it has left the list.
        std::lock_guard lock(record->session_lock);
        if (record->session.session_handle != 0) (void)releaseAdapter(&record->session);
        record->session_active = false;
    }
    table_.RemoveAdapterRecord(*record);
    return 0;
}

void AdapterSessions::StartUnbindThread(AdapterPtr record) {
    std::lock_guard lock(threads_lock_);
    if (stopping_) return;
    unbind_threads_.emplace_back([this, record = std::move(record)] { UnbindAdapter(record); });
}

void AdapterSessions::UnbindAdapter(const AdapterPtr& record) {
    // Two unbinds of one adapter (an alert 209 and a plug-and-play unbind) run once.
    if (record->removing.exchange(true)) return;
    Log("Iface", "UnbindAdapter", "I", FormatText("Unbind adapter #%d", record->adapter_number));
    hooks_.NotifyUnbind(record->adapter_number);
    if (!record->provisioned) return;
    // Wait for a session that is still starting; stop once the status shows it stopped, or after
    // the bound.
    const auto deadline = std::chrono::steady_clock::now() + unbind_wait_;
    while (!record->session_active && !(record->status & kStatusStopped)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            Log("Iface", "UnbindAdapter", "E",
                FormatText("Adapter #%d: no session to end after %lld ms", record->adapter_number,
                           static_cast<long long>(unbind_wait_.count())));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    TerminateSessionThreads(*record, EndMode::kUnbind);
    table_.RemoveDriverAdapterId(record->adapter_number);
    table_.RemoveAdapterRecord(*record);
}

std::uint32_t AdapterSessions::AddNFXAdapter(std::uint8_t adapter_number) {
    if (!table_.IsDriverAdapter(adapter_number)) return 0;
    AdapterPtr record = table_.GetAdapterById(adapter_number);
    if (!record) return 0;
    std::lock_guard lock(record->session_lock);
    RefreshAdapterSettings(*record);
    // Without its parameter key the adapter stays unprovisioned: no session to start.
    if (!record->provisioned || record->session_active) return 0;
    const std::uint32_t result = BeginLocked(*record);
    if (result != 0) {
        Log("Iface", "AddNFXAdapter", "E",
            FormatText("Failed to start session for adapter #%d (0x%08x)", adapter_number, result));
    }
    return result;
}

std::uint32_t AdapterSessions::DeleteNFXAdapter(std::uint8_t adapter_number) {
    AdapterPtr record = table_.GetAdapterById(adapter_number);
    if (!record) return kResultDeleteNoRecord;
    std::lock_guard lock(record->session_lock);
    if (!record->provisioned) return 0;
    Log("Iface", "DeleteNFXAdapter", "I", FormatText("Delete adapter #%d", adapter_number));
    TerminateLocked(*record, EndMode::kDeleted);
    record->provisioned = false;
    record->dial_up = false;
    record->status = 0;
    record->session = NfxSessionBlock{};
    record->session.adapter_number = adapter_number;
    std::lock_guard data(record->data_lock);
    record->ip_count = 0;
    record->mac = {};
    record->computer_name.clear();
    return 0;
}

void AdapterSessions::SetNFXCacheTimeout(std::uint8_t timeout) {
    for (const AdapterPtr& record : table_.Records()) {
        std::lock_guard lock(record->session_lock);
        (void)setNfxCacheTimeout(&record->session, &timeout);
    }
}

void AdapterSessions::NfxLSPReady() {
    lsp_ready_ = true;
    NfxResumeApplicationFilters();
    Log("apfilter", "NfxLSPReady", "I", "LSP ready");
}

void AdapterSessions::NfxLSPHalt() {
    {
        std::lock_guard lock(filters_lock_);
        lsp_ready_ = false;
        SwitchApplicationFilters(disableApplicationFilters, "NfxDisableApplicationFilters",
                                 "disable");
    }
    Log("apfilter", "NfxLSPHalt", "I", "LSP halted");
}

void AdapterSessions::NfxDisableApplicationFilters() {
    std::lock_guard lock(filters_lock_);
    SwitchApplicationFilters(disableApplicationFilters, "NfxDisableApplicationFilters", "disable");
}

void AdapterSessions::NfxResumeApplicationFilters() {
    if (!lsp_ready_) return;
    const bool nt_family = !platform::IsWin9xFamily();
    if (!nt_family && !hooks_.LspInstalled9x()) return;
    // Looked at again under the switch's lock: a halt since the first look has disabled the
    // filters, and a resume now would undo it.
    std::lock_guard lock(filters_lock_);
    if (!lsp_ready_) return;
    SwitchApplicationFilters(resumeApplicationFilters, "NfxResumeApplicationFilters", "resume");
}

// An adapter whose session is not open (its start failed) has no filters in the library to
// switch: it is left out, as the session end leaves out the calls that need an open session.
void AdapterSessions::SwitchApplicationFilters(std::uint32_t (*call)(NfxSessionBlock*),
                                               std::string_view function, const char* verb) const {
    for (const AdapterPtr& record : table_.Records()) {
        std::lock_guard lock(record->session_lock);
        if (!record->provisioned || record->session.session_handle == 0) continue;
        if (call(&record->session) != 0) {
            Log("apfilter", function, "E",
                FormatText("Failed to %s application filters for adapter #%d", verb,
                           record->adapter_number));
        }
    }
}

void AdapterSessions::AlertThunk(NfxSessionBlock* session, const NfxDriverAlert* alert) {
    auto* self = static_cast<AdapterSessions*>(session->context);
    AdapterPtr record = self->table_.GetAdapterById(session->adapter_number);
    if (!record) return;
    NfxDriverAlert copy;
    std::memcpy(&copy, alert, sizeof copy);
    if (copy.code == kAlertUnbind) {
        self->StartUnbindThread(record);
        return;
    }
    self->hooks_.OnAlert(*record, copy);
}

void AdapterSessions::MonitorThunk(NfxSessionBlock* session, const std::uint8_t* bytes,
                                   std::uint32_t length) {
    auto* self = static_cast<AdapterSessions*>(session->context);
    std::int32_t frame_length = -1;
    if (bytes && length >= NFX_MONITOR_HEADER_SIZE) {
        std::memcpy(&frame_length, bytes + NFX_MONITOR_LENGTH_OFFSET, 4);
    }
    if (frame_length < 0 || static_cast<std::uint32_t>(frame_length) > NFX_MONITOR_MAX_FRAME ||
        static_cast<std::uint32_t>(frame_length) > length - NFX_MONITOR_HEADER_SIZE) {
        ++self->dropped_frames_;
        return;
    }
    AdapterPtr record = self->table_.GetAdapterById(session->adapter_number);
    if (!record) return;
    std::uint32_t seconds = 0;
    std::uint32_t microseconds = 0;
    std::memcpy(&seconds, bytes + NFX_MONITOR_SECONDS_OFFSET, 4);
    std::memcpy(&microseconds, bytes + NFX_MONITOR_MICROSECONDS_OFFSET, 4);
    self->hooks_.OnMonitorFrame(
        *record, seconds, microseconds,
        std::span<const std::uint8_t>(bytes + NFX_MONITOR_HEADER_SIZE,
                                      static_cast<std::size_t>(frame_length)));
}

}  // namespace nfx::host
