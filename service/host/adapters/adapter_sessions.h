#pragma once
// Adapter sessions: the start and end of each provisioned adapter's session with the drivers, in
// the library's call order; binding and unbinding adapters while the service runs; the library's
// callbacks.
//
// Bind, unbind, start and end of one adapter are serialised by the record's session lock. An
// unbind that an alert 209 starts runs on a thread owned by this object (joined by its
// destructor), never on the callback thread. The callbacks find their record through the table,
// so the record stays alive while they run; monitor records whose frame length is negative, over
// 2,046 or beyond the bytes delivered are dropped and counted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "service/host/adapters/adapters.h"
#include "service/host/core/log_limits.h"

namespace nfx::host {

inline constexpr std::uint32_t kResultBindNoRecord = 401;
inline constexpr std::uint32_t kResultUnbindNoRecord = 402;
inline constexpr std::uint32_t kResultDeleteNoRecord = 404;
inline constexpr std::uint32_t kResultSessionStartFailed = 58;

enum class EndMode { kFailedStart = 1, kServiceStop = 2, kUnbind = 3, kDeleted = 4 };

// What the sessions need of the rest of the service. Every member has a default that does
// nothing; they run on the thread that starts, ends, binds or unbinds, or (OnAlert, OnMonitorFrame)
// on the session's callback thread.
class SessionHooks {
public:
    virtual ~SessionHooks() = default;
    virtual void NotifyBind(std::uint8_t /*adapter_number*/) {}
    virtual void NotifyUnbind(std::uint8_t /*adapter_number*/) {}
    virtual void RaiseAdapterAlert(AdapterRecord& /*record*/, std::uint8_t /*code*/,
                                   std::string_view /*text*/) {}
    virtual void OnAlert(AdapterRecord& /*record*/, const NfxDriverAlert& /*alert*/) {}
    virtual void OnMonitorFrame(AdapterRecord& /*record*/, std::uint32_t /*seconds*/,
                                std::uint32_t /*microseconds*/,
                                std::span<const std::uint8_t> /*frame*/) {}
    // Measures the adapter's logs as its session starts (sizes, dates, full bits).
    virtual void MeasureSessionLogs(AdapterRecord& /*record*/) {}
    // Applies the user's or the default profile; non-zero fails the start.
    virtual std::uint32_t StartSessionProfile(AdapterRecord& /*record*/) { return 0; }
    virtual void ArchiveAdapterMeters(AdapterRecord& /*record*/) {}
    virtual void DeactivateFeatureControls(AdapterRecord& /*record*/) {}
    // Measures the adapter's logs of that kind (the daily check of the work thread).
    virtual void MeasureLogs(AdapterRecord& /*record*/, LogInfoKind /*kind*/) {}
    // Status bits 0x1000 and 0x0200 as the settings give them.
    virtual std::uint32_t StartStatusBits() { return 0; }
    // Windows 9x: the product's layered provider is installed (its application filters can run).
    virtual bool LspInstalled9x() { return false; }
    // The adapter's buffer sizes and stored status (bit 0x8000 only) from its registry values.
    virtual void ReadAdapterSettings(AdapterRecord& record);
};

class AdapterSessions {
public:
    AdapterSessions(AdapterTable& table, SessionHooks& hooks);
    ~AdapterSessions();  // joins the unbind threads
    AdapterSessions(const AdapterSessions&) = delete;
    AdapterSessions& operator=(const AdapterSessions&) = delete;

    void StartSessionThreads();
    [[nodiscard]] std::uint32_t BeginSessionThreads(AdapterRecord& record);
    void TerminateSessionThreads(AdapterRecord& record, EndMode mode);
    void TerminateAllSessions();

    std::uint32_t NfxBindAdapter(std::uint8_t adapter_number);
    std::uint32_t NfxUnbindAdapter(std::uint8_t adapter_number);
    void StartUnbindThread(AdapterPtr record);
    void UnbindAdapter(const AdapterPtr& record);
    // A newly provisioned adapter that the driver serves and that has a record: its settings are
    // read again and, when its parameter key exists, its session starts. 0 (also when there is
    // nothing to start), or the session start's result.
    std::uint32_t AddNFXAdapter(std::uint8_t adapter_number);
    std::uint32_t DeleteNFXAdapter(std::uint8_t adapter_number);
    void RefreshAdapterSettings(AdapterRecord& record);

    void SetNFXCacheTimeout(std::uint8_t timeout);

    // The application-filter switch. NfxLSPReady (application control's thread, once its event
    // source is open) sets the layered-provider-ready flag and resumes the filters; NfxLSPHalt
    // (the work thread, first thing at shut-down) clears it and disables them. Resume acts only
    // while the flag is set and the system is of the NT family or has the layered provider
    // installed. Both act on every provisioned adapter whose session is open, under its session
    // lock. The flag's clearing, its last check before a resume and every switch happen under
    // filters_lock_, so a halt is never undone by a resume that checked the flag before it.
    void NfxLSPReady();
    void NfxLSPHalt();
    void NfxDisableApplicationFilters();
    void NfxResumeApplicationFilters();
    [[nodiscard]] bool lsp_ready() const { return lsp_ready_; }

    // How long an unbind waits for a session that is still starting.
    void set_unbind_wait(std::chrono::milliseconds bound) { unbind_wait_ = bound; }
    [[nodiscard]] std::uint64_t dropped_frames() const { return dropped_frames_; }
    [[nodiscard]] bool starting_sessions() const { return starting_sessions_; }

private:
    static void AlertThunk(NfxSessionBlock* session, const NfxDriverAlert* alert);
    static void MonitorThunk(NfxSessionBlock* session, const std::uint8_t* record,
                             std::uint32_t length);
    std::uint32_t BeginLocked(AdapterRecord& record);
    void TerminateLocked(AdapterRecord& record, EndMode mode);
    // Calls `call` for every provisioned adapter with an open session; a non-zero result logs
    // "Failed to <verb> application filters for adapter #<n>" as an error of `function`.
    void SwitchApplicationFilters(std::uint32_t (*call)(NfxSessionBlock*),
                                  std::string_view function, const char* verb) const;
    void Log(std::string_view source, std::string_view function, std::string_view level,
             const std::string& text) const;

    AdapterTable& table_;
    SessionHooks& hooks_;
    std::chrono::milliseconds unbind_wait_{30000};
    std::atomic<std::uint64_t> dropped_frames_{0};
    std::atomic<bool> starting_sessions_{false};
    std::atomic<bool> lsp_ready_{false};
    // Serialises the application-filter switches (taken before any session lock).
    std::mutex filters_lock_;
    std::mutex threads_lock_;  // guards unbind_threads_ and stopping_
    bool stopping_ = false;
    std::vector<std::thread> unbind_threads_;
};

}  // namespace nfx::host
