#pragma once
// Report log sizes and limits: each adapter's alert and activity logs (dated streams of
// "reports.dfl") and its traffic recording ("records.dfl") stop being written once they reach
// their limit; the service measures their sizes at session start, before alert and activity lines
// and when a recording opens, and keeps the full bits of the adapter status word in step.
//
// The measurement is written over two seams so that it runs without stores or drivers in tests:
// LogStreamProbe answers the size of an existing stream, LogInfoHooks carries the side effects that
// belong to the adapter sessions (alerts, alert logging switch, activity mode, status sync).
// Every function runs on the caller's thread under the caller's adapter lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nfx::host {

// Status bits of the adapter status word that this code sets and clears.
inline constexpr std::uint32_t kStatusAlertLogData = 0x0001;
inline constexpr std::uint32_t kStatusRecordingLogData = 0x0002;
inline constexpr std::uint32_t kStatusActivityLogData = 0x0004;
inline constexpr std::uint32_t kStatusAlertLogFull = 0x0008;
inline constexpr std::uint32_t kStatusRecordingLogFull = 0x0010;
inline constexpr std::uint32_t kStatusActivityLogFull = 0x0020;

// Limits in KB as stored in the registry; the service holds them in bytes.
inline constexpr std::uint32_t kDefaultLogLimitKB = 10'000;
inline constexpr std::uint32_t kMinLogLimitKB = 32;
inline constexpr std::uint32_t kMaxLogLimitKB = 1'000'000;

[[nodiscard]] constexpr std::uint32_t ClampLogLimitKB(std::uint32_t kb) {
    return kb < kMinLogLimitKB ? kMinLogLimitKB : (kb > kMaxLogLimitKB ? kMaxLogLimitKB : kb);
}

// The process-wide limits in bytes.
struct LogLimits {
    std::uint32_t recording = kDefaultLogLimitKB * 1024u;
    std::uint32_t alert = kDefaultLogLimitKB * 1024u;
    std::uint32_t activity = kDefaultLogLimitKB * 1024u;
};

// The triple exchanged with the engine, in KB, in this order.
struct LogLimitTriple {
    std::uint32_t alert_kb = 0;
    std::uint32_t activity_kb = 0;
    std::uint32_t recording_kb = 0;
};

[[nodiscard]] LogLimitTriple GetLogSizeLimits(const LogLimits& limits);

// The per-adapter part of the adapter record that the measurement reads and writes.
struct AdapterLogState {
    std::uint32_t user_id = 0;
    std::uint32_t default_user_id = 0;
    std::uint8_t adapter_number = 0;
    std::uint32_t recording_size = 0;  // bytes
    std::uint32_t alert_size = 0;
    std::uint32_t activity_size = 0;
    std::string alert_date;     // "%02d%02d%04d" of the alert stream last measured
    std::string activity_date;  // same for the activity stream
    bool initialised = false;   // set by the first kind-0 measurement of the session
    bool activity_mode_pending = false;
    std::uint32_t activity_mode = 0;
    std::uint32_t status = 0;  // the adapter status word
};

enum class LogInfoKind : std::uint32_t {
    kSessionStart = 0,  // activity and alert logs, first measurement
    kAlert = 1,         // before an alert line
    kRecording = 2,     // when a recording opens
    kActivity = 3,      // before activity lines
};

// Stream names of the three logs.
[[nodiscard]] std::string AlertLogStreamName(std::uint32_t user_id, std::uint8_t adapter,
                                             std::string_view date);
[[nodiscard]] std::string ActivityLogStreamName(std::uint32_t user_id, std::uint8_t adapter,
                                                std::string_view date);
[[nodiscard]] std::string RecordingLogStreamName(std::uint32_t user_id, std::uint8_t adapter);

class LogStreamProbe {
public:
    virtual ~LogStreamProbe() = default;
    // False when the store ("reports.dfl" or "records.dfl") is not available.
    [[nodiscard]] virtual bool StoreAvailable(std::string_view store) = 0;
    // The size of an existing stream (0 when its size cannot be read); nullopt when it does not
    // exist or cannot be opened. Never creates the stream.
    [[nodiscard]] virtual std::optional<std::uint64_t> StreamSize(std::string_view store,
                                                                  std::string_view stream) = 0;
};

class LogInfoHooks {
public:
    virtual ~LogInfoHooks() = default;
    virtual void RaiseLogFullAlert(const AdapterLogState& state, std::string_view text) = 0;
    virtual void EnableAlertLogging(AdapterLogState& state) = 0;
    virtual void DisableAlertLogging(AdapterLogState& state) = 0;
    // setNFXCRMeters with the activity mode; true on success.
    [[nodiscard]] virtual bool SetActivityMode(AdapterLogState& state) = 0;
    // syncAdapterStatus and SetAdapterStatusValue.
    virtual void SyncStatus(const AdapterLogState& state) = 0;
    virtual void LogError(std::string_view message) = 0;
};

// Measures the logs that kind names for the given date and updates sizes, dates and status bits.
// A dated log whose day has changed and whose new stream does not exist yet counts as empty: its
// size becomes 0, its full bit clears and logging resumes. A full recording stays full until its
// stream is found empty.
void GetLogInfo(LogInfoKind kind, std::string_view date, AdapterLogState& state,
                const LogLimits& limits, LogStreamProbe& probe, LogInfoHooks& hooks);

// After an alert line: true (and the full bit set, alert logging off) when the alert log size
// exceeds the limit.
[[nodiscard]] bool CheckAlertLogFull(AdapterLogState& state, const LogLimits& limits,
                                     LogInfoHooks& hooks);

// The daily check of the message loop: a pass in local hour 22 arms it; the first pass in hour 0
// after that is due, and disarms it. So a service that runs over midnight measures once, a
// loop that skips hour 0 (a suspended machine) waits for the next night.
class DailyLogCheck {
public:
    // True when the check is due at this pass.
    [[nodiscard]] bool Pass(std::uint16_t local_hour) {
        if (local_hour == 22) armed_ = true;
        if (local_hour != 0 || !armed_) return false;
        armed_ = false;
        return true;
    }

private:
    bool armed_ = false;
};

}  // namespace nfx::host
