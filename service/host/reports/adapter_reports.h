#pragma once
// What the service writes about each adapter: driver and service alerts into the dated alert log
// ("al%08x~%02x~MMDDYYYY.log" of "reports.dfl"), the driver's activity table into the dated
// activity log ("cr..." of the same store), and recorded frames as a libpcap capture into
// "ml%08x~%02x.log" of "records.dfl". Formats: protocol/reports/report_lines.h.
//
// Each log stops at its size limit (log_limits.h): the line or frame that crosses it is the last
// one, one "Service warning" (211) says so, and the full bit in the adapter status word keeps
// the log closed until a measurement finds room (a new day for the dated logs).
//
// Threads and locks, per adapter (in this order; a thread never takes an earlier one while
// holding a later one):
//   the alert-handler lock (recursive: a log-full alert raised while an alert is handled comes
//   back on the same thread), the alert-report lock (the alert log and its sizes), the activity
//   lock (the activity log), the recording lock (the open recording), then the recording store's
//   lock (recording_store.h), then a store.
// Alerts of one adapter run one after the other; adapters run in parallel. Log-full alerts that a
// writer raises are raised after it has let go of its locks. The open recordings of all adapters
// hold "records.dfl" once between them (RecordingStore), which commits them every few seconds; a
// recording may be closed on the callback thread when it fills. Captures that the driver library
// could not hold for the callback are reported when the recording closes.
//
// The callbacks (NFXAlertHandler, NFXMonitorHandler) run on the session threads of nfxsdk; the
// rest on the caller's thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/nfxsdk/nfxsdk.h"
#include "protocol/reports/alert_codes.h"
#include "protocol/reports/keyed_crc.h"
#include "protocol/reports/report_lines.h"
#include "service/host/adapters/adapters.h"
#include "service/host/core/log_limits.h"
#include "service/host/reports/recording_store.h"

namespace nfx::storage {
class StorageStream;
}

namespace nfx::host {

struct DflStore;

// The alert codes and what becomes of each: protocol/reports/alert_codes.h.
inline constexpr std::uint32_t kAlertTimeDaysFlag = 0x8000;
inline constexpr std::size_t kMonitorMaxFrame = 2046;
inline constexpr std::string_view kServiceCategory = "Haloway Service";

// What the reports need of the rest of the service. The engine's parts do nothing by default (as
// while the engine does not run).
class ReportServices {
public:
    virtual ~ReportServices() = default;
    // The logged-on user's name ("" when nobody is logged on).
    [[nodiscard]] virtual std::string CurrentUserName() { return {}; }
    // Completes the slot's texts and posts it to the notifier's alert ring.
    virtual void PostTrayAlert(const NfxDriverAlert& /*alert*/, AlertSlot& /*slot*/) {}
    // The cached host name of an address (host byte order).
    [[nodiscard]] virtual std::optional<std::string> ResolveAddressName(std::uint32_t /*address*/) {
        return std::nullopt;
    }
    virtual void SaveDnsCacheRecords(const NfxDnsARecord& /*record*/, std::uint8_t /*code*/) {}
    // Puts the computer's own end first.
    virtual void NormalizeActivityDirection(NfxActivityRecord& /*record*/) {}
    virtual void ResolveActivityApplication(NfxActivityRecord& /*record*/,
                                            std::uint8_t /*adapter*/) {}
    // Sets the monitor-suspend event (a recording stopped because it filled).
    virtual void SetMonitorSuspend() {}
    // Runs the unbind of the adapter (alert 209), off the callback thread.
    virtual void StartUnbindThread(const AdapterPtr& /*record*/) {}
};

// Converts a Windows 9x recording time stamp (local time) to UTC, with the offset of local time
// from UTC in seconds.
void MonitorTimeToUtc(std::uint32_t& seconds, std::uint32_t& microseconds,
                      std::int64_t utc_offset_seconds);

// Turns a slot into a service alert: code, headline, texts and category (date, time and MAC stay).
void FillServiceAlert(AlertSlot& slot, std::uint8_t code, std::string_view text,
                      std::string_view description, std::uint8_t adapter_number);

class AdapterReports {
public:
    // limits: the process-wide limits in force (read here, written by the engine through
    // SetMaxMonitorLogSize on the recording limit). The table, limits and services outlive this.
    // Open recordings are committed every recording_commit_interval (RecordingStore).
    AdapterReports(
        AdapterTable& table, LogLimits& limits, const CrcKeys& keys, ReportServices& services,
        std::chrono::milliseconds recording_commit_interval = std::chrono::milliseconds(2000));
    ~AdapterReports();  // closes open recordings
    AdapterReports(const AdapterReports&) = delete;
    AdapterReports& operator=(const AdapterReports&) = delete;

    // ---- alerts
    // The alert callback of every session.
    void NFXAlertHandler(const NfxDriverAlert& alert);
    // Builds an alert of the service (local time, flags 0) and handles it.
    void RaiseAdapterAlert(std::uint8_t adapter_number, std::uint8_t code, std::string_view text,
                           std::string_view description, std::string_view extra);
    // An alert of the engine: address (network order) and port, flags 3.
    void RaiseEngineAlert(std::uint8_t adapter_number, std::uint8_t code, std::uint32_t address,
                          std::uint16_t port, std::string_view text1, std::string_view text2,
                          std::string_view text3);
    // Appends the slot's line to the adapter's alert log. True on success, also when the log is
    // full or the line repeats the last one (nothing written).
    bool SaveNFXAlertReport(AdapterRecord& record, AlertSlot& slot);

    // ---- activity
    // Fetches the driver's activity table and appends what is new: at a session's end and a
    // logoff, and while the session runs at the work thread's activity checkpoint and after each
    // export of the table to the console, so that a service or daemon that ends without ending
    // its sessions loses at most what came after the last of them. A connection is written again
    // only when it carried a frame since the last save; readers keep the last line of each.
    // The driver hands the snapshot its sweep makes (every 5 minutes) to the next read: with
    // records not kept the table is still read while it is tracked, and the snapshot dropped.
    void ArchiveNFXCRMeters(AdapterRecord& record);
    // Appends the records that ended after the last archive time; date "MMDDYYYY" names the
    // stream. 1 on success or when the log is full, 0 when the store, the stream or a write fails.
    std::uint32_t SaveNFXActivityReport(AdapterRecord& record, std::span<NfxActivityRecord> records,
                                        std::uint16_t count, std::string_view date);

    // ---- recording
    // Opens the adapter's recording (nothing when it is open). The libpcap header goes only into
    // an empty stream, and never while the recording is full.
    void ResumeMonitorLog(AdapterRecord& record);
    void CloseMonitorLog(AdapterRecord& record);
    // The monitor callback: one frame with its time stamp (as the driver gave it).
    void NFXMonitorHandler(AdapterRecord& record, std::uint32_t seconds, std::uint32_t microseconds,
                           std::span<const std::uint8_t> frame);
    [[nodiscard]] bool recording(std::uint8_t adapter_number);
    // Empties every stream of "records.dfl" (the console's removal of recordings): open
    // recordings are closed first and opened again afterwards on their emptied streams, and every
    // recording counts as empty and not full. The number of streams emptied.
    std::size_t ClearRecordingStreams();
    // Stores the recording limit (KB, clamped to 32 to 1,000,000) as "MaxMonitorLogKBSize" and
    // applies it at once; a registry failure is logged and the limit applied all the same.
    void SetMaxMonitorLogSize(std::uint32_t kb);

    // ---- log sizes
    // Measures the adapter's logs (kind 0 at session start, see log_limits.h).
    void MeasureLogs(AdapterRecord& record, LogInfoKind kind);
    // A copy of the adapter's log sizes and dates.
    [[nodiscard]] AdapterLogState LogState(std::uint8_t adapter_number);

private:
    struct State;
    class Hooks;
    State& StateOf(const AdapterRecord& record);
    void HandleAlert(AdapterRecord& record, State& state, const NfxDriverAlert& alert);
    void FillSlot(AdapterRecord& record, AlertSlot& slot, const NfxDriverAlert& alert);
    // The text a slot field takes from the alert; nullopt: the field keeps what it holds.
    std::optional<std::string> SourceText(AdapterRecord& record, const NfxDriverAlert& alert,
                                          const SlotFill& fill, SlotSource source);
    void HandleActivityUpload(AdapterRecord& record, const NfxDriverAlert& alert);
    // SaveNFXActivityReport with the time noted before the table was read.
    std::uint32_t SaveActivity(AdapterRecord& record, std::span<NfxActivityRecord> records,
                               std::uint16_t count, std::string_view date, std::int64_t noted);
    std::uint32_t SaveActivityLocked(AdapterRecord& record, State& state,
                                     std::span<NfxActivityRecord> records, std::uint16_t count,
                                     std::string_view date, bool& now_full);
    void FormatActivityRecord(AdapterRecord& record, NfxActivityRecord& entry);
    void MeasureLocked(AdapterRecord& record, AdapterLogState& logs, LogInfoKind kind,
                       std::string_view date, Hooks& hooks);
    // Sets bits of the status word and hands the word to the driver and the registry.
    void SetStatusBits(AdapterRecord& record, std::uint32_t bits);
    void StoreStatus(AdapterRecord& record);
    void CloseRecordingLocked(State& state);
    // After a recording closed (no lock held): the captures the library lost since it opened go
    // to the service log and make one service warning.
    void ReportLostFrames(AdapterRecord& record, State& state);
    void Log(std::string_view source, std::string_view function, std::string_view level,
             const std::string& text) const;

    AdapterTable& table_;
    LogLimits& limits_;
    CrcKeys keys_;
    ReportServices& services_;
    RecordingStore recording_store_;
    std::mutex states_lock_;  // guards states_ (the map; each State has its own locks)
    std::map<std::uint8_t, std::unique_ptr<State>> states_;
};

}  // namespace nfx::host
