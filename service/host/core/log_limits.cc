#include "service/host/core/log_limits.h"

#include <cstdio>

namespace nfx::host {

namespace {

constexpr std::string_view kReportsStore = "reports.dfl";
constexpr std::string_view kRecordsStore = "records.dfl";

std::uint32_t SizeAsU32(std::uint64_t size) {
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
}

void SetBit(std::uint32_t& status, std::uint32_t bit, bool on) {
    status = on ? (status | bit) : (status & ~bit);
}

// Returns false when the part stops the whole measurement (same date: no status update either).
bool ActivityPart(LogInfoKind kind, std::string_view date, AdapterLogState& s,
                  const LogLimits& limits, LogStreamProbe& probe, LogInfoHooks& hooks) {
    if (date == s.activity_date) return false;
    if (!probe.StoreAvailable(kReportsStore)) {
        hooks.LogError("Failed to open reports compound file");
        return true;
    }
    const std::optional<std::uint64_t> measured =
        probe.StreamSize(kReportsStore, ActivityLogStreamName(s.user_id, s.adapter_number, date));
    // No line written on the new day yet: the new day's log is empty.
    const std::uint32_t size = SizeAsU32(measured.value_or(0));
    SetBit(s.status, kStatusActivityLogData, size != 0);
    s.activity_date = std::string(date);
    if (size < limits.activity) {
        s.status &= ~kStatusActivityLogFull;
        s.activity_size = size;
        if (s.activity_mode_pending) {
            if (hooks.SetActivityMode(s)) {
                s.activity_mode_pending = false;
            } else {
                hooks.LogError("Failed to set activity reports mode");
            }
        }
    } else {
        if (kind == LogInfoKind::kSessionStart)
            hooks.RaiseLogFullAlert(s, "Activity log file is full");
        s.status |= kStatusActivityLogFull;
    }
    return true;
}

void RecordingPart(AdapterLogState& s, const LogLimits& limits, LogStreamProbe& probe,
                   LogInfoHooks& hooks) {
    if (!probe.StoreAvailable(kRecordsStore)) {
        hooks.LogError("Failed to open records compound file");
        return;
    }
    const std::optional<std::uint64_t> measured = probe.StreamSize(
        kRecordsStore, RecordingLogStreamName(s.default_user_id, s.adapter_number));
    if (!measured) return;
    const std::uint32_t size = SizeAsU32(*measured);
    SetBit(s.status, kStatusRecordingLogData, size != 0);
    // A recording that filled stays full until its stream is emptied: the frame that did not fit
    // left it below the limit, and it must not start again behind the administrator's back.
    const bool was_full = (s.status & kStatusRecordingLogFull) != 0;
    if (size == 0 || (size < limits.recording && !was_full)) {
        s.status &= ~kStatusRecordingLogFull;
        s.recording_size = size;
    } else {
        s.status |= kStatusRecordingLogFull;
    }
}

bool AlertPart(LogInfoKind kind, std::string_view date, AdapterLogState& s, const LogLimits& limits,
               LogStreamProbe& probe, LogInfoHooks& hooks) {
    if (date == s.alert_date) return false;
    if (!probe.StoreAvailable(kReportsStore)) {
        hooks.LogError("Failed to open reports compound file");
        return true;
    }
    const std::optional<std::uint64_t> measured =
        probe.StreamSize(kReportsStore, AlertLogStreamName(s.user_id, s.adapter_number, date));
    const std::uint32_t size = SizeAsU32(measured.value_or(0));
    SetBit(s.status, kStatusAlertLogData, size != 0);
    s.alert_date = std::string(date);
    if (size < limits.alert) {
        s.status &= ~kStatusAlertLogFull;
        s.alert_size = size;
        hooks.EnableAlertLogging(s);
    } else {
        if (kind == LogInfoKind::kSessionStart)
            hooks.RaiseLogFullAlert(s, "Alert log file is full");
        hooks.DisableAlertLogging(s);
        s.status |= kStatusAlertLogFull;
    }
    return true;
}

}  // namespace

LogLimitTriple GetLogSizeLimits(const LogLimits& limits) {
    return {limits.alert / 1024u, limits.activity / 1024u, limits.recording / 1024u};
}

std::string AlertLogStreamName(std::uint32_t user_id, std::uint8_t adapter, std::string_view date) {
    char name[64];
    std::snprintf(name, sizeof name, "al%08x~%02x~%.*s.log", user_id, adapter,
                  static_cast<int>(date.size() > 16 ? 16 : date.size()), date.data());
    return name;
}

std::string ActivityLogStreamName(std::uint32_t user_id, std::uint8_t adapter,
                                  std::string_view date) {
    char name[64];
    std::snprintf(name, sizeof name, "cr%08x~%02x~%.*s.log", user_id, adapter,
                  static_cast<int>(date.size() > 16 ? 16 : date.size()), date.data());
    return name;
}

std::string RecordingLogStreamName(std::uint32_t user_id, std::uint8_t adapter) {
    char name[32];
    std::snprintf(name, sizeof name, "ml%08x~%02x.log", user_id, adapter);
    return name;
}

void GetLogInfo(LogInfoKind kind, std::string_view date, AdapterLogState& state,
                const LogLimits& limits, LogStreamProbe& probe, LogInfoHooks& hooks) {
    switch (kind) {
        case LogInfoKind::kSessionStart:
            state.status &= ~kStatusAlertLogFull;
            if (!ActivityPart(kind, date, state, limits, probe, hooks)) return;
            if (!AlertPart(kind, date, state, limits, probe, hooks)) return;
            state.initialised = true;
            break;
        case LogInfoKind::kAlert:
            if (!state.initialised) return;
            if (!AlertPart(kind, date, state, limits, probe, hooks)) return;
            break;
        case LogInfoKind::kRecording:
            if (!state.initialised) return;
            RecordingPart(state, limits, probe, hooks);
            break;
        case LogInfoKind::kActivity:
            if (!state.initialised) return;
            if (!ActivityPart(kind, date, state, limits, probe, hooks)) return;
            break;
    }
    hooks.SyncStatus(state);
}

bool CheckAlertLogFull(AdapterLogState& state, const LogLimits& limits, LogInfoHooks& hooks) {
    if (state.alert_size <= limits.alert) return false;
    state.status |= kStatusAlertLogFull;
    hooks.DisableAlertLogging(state);
    return true;
}

}  // namespace nfx::host
