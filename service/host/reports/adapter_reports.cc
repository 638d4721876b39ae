#include "service/host/reports/adapter_reports.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/base/civil_date.h"
#include "platform/base/clock.h"
#include "platform/base/profile.h"
#include "platform/registry/registry.h"
#include "service/host/stores/dfl_log_probe.h"
#include "service/host/stores/dfl_stores.h"
#include "service/host/stores/service_settings.h"
#include "storage/storage_file.h"

namespace nfx::host {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSecondsFrom1601To1970 = platform::kDaysFrom1601To1970 * 86'400;
constexpr std::uint32_t kLogBits = kStatusAlertLogData | kStatusRecordingLogData |
                                   kStatusActivityLogData | kStatusAlertLogFull |
                                   kStatusRecordingLogFull | kStatusActivityLogFull;
constexpr std::uint32_t kPcapHeaderSize = 24;
constexpr std::uint32_t kPcapRecordHeaderSize = 16;

struct Calendar {
    unsigned year = 1601, month = 1, day = 1, hour = 0, minute = 0, second = 0, milliseconds = 0;
};

std::int64_t FileTimeOf(const Calendar& c) {
    const std::int64_t days =
        platform::DaysFromCivil(c.year, c.month, c.day) + platform::kDaysFrom1601To1970;
    const std::int64_t seconds = days * 86'400 + c.hour * 3'600 + c.minute * 60 + c.second;
    return seconds * kTicksPerSecond + static_cast<std::int64_t>(c.milliseconds) * 10'000;
}

Calendar CalendarOfDays(std::int64_t days_since_1970, std::int64_t milliseconds_of_day) {
    const platform::CivilDate date = platform::CivilFromDays(days_since_1970);
    Calendar c;
    c.year = static_cast<unsigned>(date.year);
    c.month = date.month;
    c.day = date.day;
    c.hour = static_cast<unsigned>(milliseconds_of_day / 3'600'000);
    c.minute = static_cast<unsigned>(milliseconds_of_day / 60'000 % 60);
    c.second = static_cast<unsigned>(milliseconds_of_day / 1'000 % 60);
    c.milliseconds = static_cast<unsigned>(milliseconds_of_day % 1'000);
    return c;
}

Calendar NowLocal() {
    const platform::SystemTime t = platform::LocalTime();
    return Calendar{t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds};
}

// The alert's time: a local FILETIME, or (flags bit 15) milliseconds since midnight and days since
// 1 January 1980.
Calendar AlertCalendar(const NfxDriverAlert& alert) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::memcpy(&low, alert.time, 4);
    std::memcpy(&high, alert.time + 4, 4);
    if ((alert.flags & kAlertTimeDaysFlag) != 0) {
        const std::int64_t milliseconds = low % 86'400'000u;
        return CalendarOfDays(platform::kDaysFrom1970To1980 + high, milliseconds);
    }
    const auto file_time = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(high) << 32 | low) & 0x7FFF'FFFF'FFFF'FFFFull);
    const std::int64_t milliseconds = file_time / 10'000;
    return CalendarOfDays(milliseconds / 86'400'000 - platform::kDaysFrom1601To1970,
                          milliseconds % 86'400'000);
}

std::string DateText(const Calendar& c) {
    return FormatText("%02u%02u%04u", c.month, c.day, c.year);
}

std::string DottedAddress(std::uint32_t network_order) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&network_order);
    return FormatText("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

std::string MacText(const AdapterRecord& record) {
    std::lock_guard lock(record.data_lock);
    const auto& m = record.mac;
    return FormatText("%02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// The 9-byte local time of an activity record as a file time.
std::int64_t ActivityFileTime(const std::uint8_t (&t)[9]) {
    Calendar c;
    c.month = t[0] >= 1 && t[0] <= 12 ? t[0] : 1;
    c.day = t[1] >= 1 && t[1] <= 31 ? t[1] : 1;
    c.year = static_cast<unsigned>(t[2] | t[3] << 8);
    c.hour = t[4];
    c.minute = t[5];
    c.second = t[6];
    c.milliseconds = static_cast<unsigned>(t[7] | t[8] << 8);
    return FileTimeOf(c);
}

template <std::size_t N>
void TerminateLast(char (&field)[N]) {
    field[N - 1] = '\0';
}

void TerminateSlot(AlertSlot& slot) {
    TerminateLast(slot.headline);
    TerminateLast(slot.address);
    TerminateLast(slot.detail);
    TerminateLast(slot.url_tail);
    TerminateLast(slot.extra);
    TerminateLast(slot.user_text);
    TerminateLast(slot.application);
    TerminateLast(slot.category);
    TerminateLast(slot.mac);
}

// An alert of the service, stamped with the local time as a FILETIME.
NfxDriverAlert StampedAlert(std::uint8_t adapter_number, std::uint8_t code) {
    NfxDriverAlert alert{};
    alert.adapter_number = adapter_number;
    alert.code = code;
    const auto now = static_cast<std::uint64_t>(FileTimeOf(NowLocal()));
    std::memcpy(alert.time, &now, sizeof now);
    return alert;
}

// Writes all bytes; false when the stream took fewer or failed.
bool WriteAll(storage::StorageStream& stream, const void* bytes, std::size_t length) {
    std::uint32_t written = 0;
    return stream.Write(bytes, static_cast<std::uint32_t>(length), &written) == 0 &&
           written == length;
}

}  // namespace

struct AdapterReports::State {
    std::recursive_mutex alert_handler;
    AlertSlot slot{};  // guarded by alert_handler

    std::mutex alert_report;  // guards alert_logs and the last CRC
    std::optional<std::uint32_t> last_alert_crc;

    std::mutex activity;  // guards activity_logs and last_archive_time
    std::int64_t last_archive_time = 0;

    std::mutex recording_lock;  // guards recording_logs and the fields below
    bool recording = false;
    std::unique_ptr<storage::StorageStream> stream;  // opened from the recording store
    // The library's count of the session's lost captures when the recording opened.
    std::uint32_t lost_at_open = 0;

    // One measurement state per log, each under its lock; a measurement of kind 0 (under all three
    // locks) fills the alert and activity states and marks all three initialised. Only the part
    // of its own log is read from each.
    AdapterLogState alert_logs;
    AdapterLogState activity_logs;
    AdapterLogState recording_logs;
};

// The side effects of a measurement. Log-full alerts wait in `pending` until the caller has let
// go of its locks (Flush).
class AdapterReports::Hooks final : public LogInfoHooks {
public:
    Hooks(AdapterReports& owner, AdapterRecord& record) : owner_(owner), record_(record) {}

    void RaiseLogFullAlert(const AdapterLogState&, std::string_view text) override {
        pending_.emplace_back(text);
    }
    void EnableAlertLogging(AdapterLogState&) override { record_.alert_logging = true; }
    void DisableAlertLogging(AdapterLogState&) override { record_.alert_logging = false; }
    bool SetActivityMode(AdapterLogState& state) override {
        return setNFXCRMeters(&record_.session, record_.service_thread_id, record_.process_id,
                              DriverTrackingMode(static_cast<std::uint8_t>(state.activity_mode))) ==
               0;
    }
    // Applies the log bits that the measurement changed since Base (other bits of the word may
    // change meanwhile on other threads).
    void SyncStatus(const AdapterLogState& state) override {
        const std::uint32_t changed = (state.status ^ base_) & kLogBits;
        record_.status.fetch_or(state.status & changed);
        record_.status.fetch_and(~(~state.status & changed));
        base_ = state.status;
        owner_.StoreStatus(record_);
    }
    void Base(std::uint32_t status) { base_ = status; }
    void LogError(std::string_view message) override {
        owner_.Log("nfxlogs", "GetLogInfo", "E", std::string(message));
    }
    void Alert(std::string text) { pending_.push_back(std::move(text)); }
    // Raises the pending alerts; call without any lock of the adapter held.
    void Flush() {
        const std::string description = GetAdapterDescription(record_.adapter_number);
        for (const std::string& text : pending_) {
            owner_.RaiseAdapterAlert(record_.adapter_number, kAlertServiceWarning, text,
                                     description, "");
        }
        pending_.clear();
    }

private:
    AdapterReports& owner_;
    AdapterRecord& record_;
    std::uint32_t base_ = 0;
    std::vector<std::string> pending_;
};

void MonitorTimeToUtc(std::uint32_t& seconds, std::uint32_t& microseconds,
                      std::int64_t utc_offset_seconds) {
    // The local file time of the stamp, less the offset, back to seconds since 1970.
    const std::int64_t local =
        ((static_cast<std::int64_t>(seconds) + kSecondsFrom1601To1970) * 1'000'000 + microseconds) *
        10;
    const std::int64_t utc = local - utc_offset_seconds * kTicksPerSecond;
    const std::int64_t since_1970 = utc - kSecondsFrom1601To1970 * kTicksPerSecond;
    if (since_1970 < 0) {
        seconds = 0;
        microseconds = 0;
        return;
    }
    seconds = static_cast<std::uint32_t>(since_1970 / kTicksPerSecond);
    microseconds = static_cast<std::uint32_t>(since_1970 % kTicksPerSecond / 10);
}

void FillServiceAlert(AlertSlot& slot, std::uint8_t code, std::string_view text,
                      std::string_view description, std::uint8_t adapter_number) {
    slot.code = code;
    slot.flags = 0;
    // The headline follows the code: a warning line must not read as the alert before it.
    SetField(slot.headline, AlertTypeText(code));
    SetField(slot.address, "");
    SetField(slot.url_tail, "");
    SetField(slot.application, "");
    SetField(slot.extra, "");
    SetField(slot.detail, "");
    SetField(slot.user_text, "");
    slot.user_id = adapter_number;
    SetField(slot.category, kServiceCategory);
    if (text.size() < sizeof slot.detail) SetField(slot.detail, text);
    const std::string label = FormatText("%.*s (%d)", static_cast<int>(description.size()),
                                         description.data(), adapter_number);
    if (label.size() < 256) SetField(slot.user_text, label);
}

AdapterReports::AdapterReports(AdapterTable& table, LogLimits& limits, const CrcKeys& keys,
                               ReportServices& services,
                               std::chrono::milliseconds recording_commit_interval)
    : table_(table),
      limits_(limits),
      keys_(keys),
      services_(services),
      recording_store_(recording_commit_interval) {}

AdapterReports::~AdapterReports() {
    std::lock_guard lock(states_lock_);
    for (auto& [number, state] : states_) {
        std::lock_guard recording(state->recording_lock);
        CloseRecordingLocked(*state);
    }
}

AdapterReports::State& AdapterReports::StateOf(const AdapterRecord& record) {
    std::lock_guard lock(states_lock_);
    std::unique_ptr<State>& state = states_[record.adapter_number];
    if (!state) state = std::make_unique<State>();
    return *state;
}

void AdapterReports::Log(std::string_view source, std::string_view function, std::string_view level,
                         const std::string& text) const {
    if (table_.log()) table_.log()(source, function, level, text);
}

// ---- alerts

void AdapterReports::NFXAlertHandler(const NfxDriverAlert& alert) {
    const AdapterPtr record = table_.GetAdapterById(alert.adapter_number);
    if (!record) {
        Log("alerts", "NFXAlertHandler", "E",
            FormatText("Adapter #%d is not provisioned", alert.adapter_number));
        return;
    }
    State& state = StateOf(*record);
    std::unique_lock lock(state.alert_handler);
    switch (alert.code) {
        case kAlertActivityUpload:
            HandleActivityUpload(*record, alert);
            return;
        case kAlertAddressAssigned:
            if (!AdapterTable::AdapterHasAddress(*record, ntohl(alert.value))) {
                table_.NFXAddressChange(*record, alert.value, true);
            }
            return;
        case kAlertDnsRecord:
        case kAlertDnsRecordSecond: {
            NfxDnsARecord dns;
            static_assert(offsetof(NfxDriverAlert, value) + sizeof dns == sizeof(NfxDriverAlert));
            std::memcpy(&dns, reinterpret_cast<const std::uint8_t*>(&alert) + 12, sizeof dns);
            dns.host_name[sizeof dns.host_name - 1] = '\0';
            dns.second_name[sizeof dns.second_name - 1] = '\0';
            services_.SaveDnsCacheRecords(dns, alert.code);
            return;
        }
        case kAlertUnbind:
            lock.unlock();
            services_.StartUnbindThread(record);
            return;
        case kAlertDriverWarning:
            if (alert.value == 1) {
                Log("alerts", "NFXAlertHandler", "W",
                    FormatText("Adapter #%d connection table is full: connections the content "
                               "rules read are refused",
                               alert.adapter_number));
            }
            HandleAlert(*record, state, alert);
            return;
        default:
            HandleAlert(*record, state, alert);
    }
}

void AdapterReports::FillSlot(AdapterRecord& record, AlertSlot& slot, const NfxDriverAlert& a) {
    const Calendar when = AlertCalendar(a);
    slot = AlertSlot{};
    slot.month = static_cast<std::uint8_t>(when.month);
    slot.day = static_cast<std::uint8_t>(when.day);
    slot.year = when.year;
    slot.hour = static_cast<std::uint8_t>(when.hour);
    slot.minute = static_cast<std::uint8_t>(when.minute);
    slot.second = static_cast<std::uint8_t>(when.second);
    SetField(slot.user_text, services_.CurrentUserName());
    slot.code = a.code;
    slot.flags = a.flags;
    SetField(slot.headline, AlertTypeText(a.code));
    {
        std::lock_guard profile(record.profile_lock);
        slot.user_id = record.user_id;
        slot.default_user_id = record.default_user_id;
        slot.current_profile_id = record.current_profile_id;
        slot.default_profile_id = record.default_profile_id;
    }
    slot.value = a.value;
    SetField(slot.mac, MacText(record));
}

std::optional<std::string> AdapterReports::SourceText(AdapterRecord& record,
                                                      const NfxDriverAlert& alert,
                                                      const SlotFill& fill, SlotSource source) {
    switch (source) {
        case SlotSource::kKeep:
            return std::nullopt;
        case SlotSource::kAddress:
            return DottedAddress(alert.address);
        case SlotSource::kAddressName: {
            auto name = services_.ResolveAddressName(ntohl(alert.address));
            return name ? *name : DottedAddress(alert.address);
        }
        case SlotSource::kText1:
            return std::string(FieldView(alert.text1));
        case SlotSource::kText2:
            return std::string(FieldView(alert.text2));
        case SlotSource::kText3:
            return std::string(FieldView(alert.text3));
        case SlotSource::kPort:
            return FormatText("%d", alert.port);
        case SlotSource::kValue:
            return FormatText("%d", static_cast<int>(alert.value));
        case SlotSource::kValueHex:
            return FormatText("%08X", alert.value);
        case SlotSource::kFixed:
            return std::string(fill.fixed);
        case SlotSource::kFixedWhenValueIsOne:
            if (alert.value != 1) return std::nullopt;
            return std::string(fill.fixed);
        case SlotSource::kAdapterDescription:
            return GetAdapterDescription(record.adapter_number);
    }
    return std::nullopt;
}

void AdapterReports::HandleAlert(AdapterRecord& record, State& state,
                                 const NfxDriverAlert& received) {
    NfxDriverAlert alert = received;
    alert.text1[sizeof alert.text1 - 1] = '\0';
    alert.text2[sizeof alert.text2 - 1] = '\0';
    alert.text3[sizeof alert.text3 - 1] = '\0';
    AlertSlot& slot = state.slot;
    FillSlot(record, slot, alert);
    const AlertCode& row = AlertCodeRow(alert.code);
    const auto fill = [&](auto& field, SlotSource source) {
        if (auto text = SourceText(record, alert, row.fill, source)) SetField(field, *text);
    };
    fill(slot.address, row.fill.address);
    fill(slot.detail, row.fill.detail);
    fill(slot.url_tail, row.fill.url_tail);
    fill(slot.extra, row.fill.extra);
    fill(slot.user_text, row.fill.user_text);
    fill(slot.application, row.fill.application);
    fill(slot.category, row.fill.category);
    if (row.fill.service) {
        slot.user_id = record.adapter_number;
        SetField(slot.category, kServiceCategory);
    }
    if (row.to_notifier) services_.PostTrayAlert(alert, slot);
    TerminateSlot(slot);
    // A full log is offered the line too: its measurement reopens it on a new day.
    const bool log =
        row.to_log && (record.alert_logging || (record.status & kStatusAlertLogFull) != 0);
    if (log && !SaveNFXAlertReport(record, slot)) {
        Log("alerts", "NFXAlertHandler", "E", "Failed to save alert report");
    }
}

void AdapterReports::RaiseAdapterAlert(std::uint8_t adapter_number, std::uint8_t code,
                                       std::string_view text, std::string_view description,
                                       std::string_view extra) {
    NfxDriverAlert alert = StampedAlert(adapter_number, code);
    if (text.size() < sizeof alert.text1) SetField(alert.text1, text);
    const std::string label = FormatText("%.*s (%d)", static_cast<int>(description.size()),
                                         description.data(), adapter_number);
    if (label.size() < sizeof alert.text2) SetField(alert.text2, label);
    if (extra.size() < sizeof alert.text3) SetField(alert.text3, extra);
    NFXAlertHandler(alert);
}

void AdapterReports::RaiseEngineAlert(std::uint8_t adapter_number, std::uint8_t code,
                                      std::uint32_t address, std::uint16_t port,
                                      std::string_view text1, std::string_view text2,
                                      std::string_view text3) {
    NfxDriverAlert alert = StampedAlert(adapter_number, code);
    alert.flags = 3;
    alert.address = address;
    alert.port = port;
    if (text1.size() <= sizeof alert.text1) SetField(alert.text1, text1);
    if (text2.size() <= sizeof alert.text2) SetField(alert.text2, text2);
    if (text3.size() <= sizeof alert.text3) SetField(alert.text3, text3);
    NFXAlertHandler(alert);
}

bool AdapterReports::SaveNFXAlertReport(AdapterRecord& record, AlertSlot& slot) {
    State& state = StateOf(record);
    Hooks hooks(*this, record);
    bool saved = false;
    {
        std::lock_guard lock(state.alert_report);
        const std::string date = DateText(NowLocal());
        // Measured before the full test: a log that filled yesterday has room again today.
        AdapterLogState& logs = state.alert_logs;
        MeasureLocked(record, logs, LogInfoKind::kAlert, date, hooks);
        saved = [&] {
            if ((record.status & kStatusAlertLogFull) != 0) return true;
            const ScopedDflStore store(kReportsStoreName);
            if (!store) {
                Log("alerts", "SaveNFXAlertReport", "E", "Failed to open reports compound file");
                return false;
            }
            std::unique_ptr<storage::StorageStream> stream;
            const std::string name = AlertLogStreamName(logs.user_id, record.adapter_number, date);
            if (store.file()->CreateStream(name, storage::kModeReadWrite, &stream) != 0) {
                return false;
            }
            for (int line = 0; line < 2; ++line) {
                auto sealed = SealReportLine(AlertLineText(slot), keys_);
                if (!sealed) {
                    Log("alerts", "SaveNFXAlertReport", "E",
                        FormatText("Alerts record is larger than the storage buffer (%s)",
                                   GetAdapterDescription(record.adapter_number).c_str()));
                    return false;
                }
                if (state.last_alert_crc == sealed->crc) return true;
                if (!WriteAll(*stream, sealed->text.data(), sealed->text.size())) return false;
                state.last_alert_crc = sealed->crc;
                logs.alert_size += static_cast<std::uint32_t>(sealed->text.size());
                if ((record.status & kStatusAlertLogData) == 0) {
                    SetStatusBits(record, kStatusAlertLogData);
                }
                if (line == 0) {
                    if (!CheckAlertLogFull(logs, limits_, hooks)) return true;
                    SetStatusBits(record, kStatusAlertLogFull);
                    FillServiceAlert(slot, kAlertServiceWarning, "Alert log file is full",
                                     GetAdapterDescription(record.adapter_number),
                                     record.adapter_number);
                }
            }
            return true;
        }();
    }
    hooks.Flush();
    return saved;
}

// ---- activity

void AdapterReports::HandleActivityUpload(AdapterRecord& record, const NfxDriverAlert& alert) {
    const std::uint32_t capacity = record.session.meter_buffer_size;
    std::vector<NfxActivityRecord> records(capacity > 0xFFFF ? 0xFFFF : capacity);
    const std::int64_t noted = FileTimeOf(NowLocal());
    NfxCRTable table{static_cast<std::uint16_t>(records.size()), records.data()};
    if (getNFXCRTable(&record.session, &table, record.service_thread_id, record.process_id) != 0) {
        Log("crarchv", "NFXAlertHandler", "E", "Failed to get activity records");
        return;
    }
    if (table.count == 0) return;
    State& state = StateOf(record);
    Hooks hooks(*this, record);
    bool now_full = false;
    std::uint32_t result = 0;
    {
        std::lock_guard lock(state.activity);
        result = SaveActivityLocked(record, state, records, table.count,
                                    DateText(AlertCalendar(alert)), now_full);
        if (result == 1) state.last_archive_time = noted;
    }
    if (now_full) hooks.Alert("Activity log file is full");
    hooks.Flush();
    if (result == 0) Log("crarchv", "NFXAlertHandler", "E", "Failed to save activity records");
}

void AdapterReports::ArchiveNFXCRMeters(AdapterRecord& record) {
    bool keep = false;
    {
        std::lock_guard lock(record.meters_lock);
        keep = record.activity_mode == 1;
        // Records not kept: the table is still read while the driver tracks connections, so that
        // a snapshot its sweep left is taken here and never shown to the console as the live
        // table.
        if (!keep && !record.activity_subscribed) return;
    }
    const std::uint32_t capacity = record.session.meter_buffer_size;
    std::vector<NfxActivityRecord> records(capacity > 0xFFFF ? 0xFFFF : capacity);
    // Noted before the fetch, as for an upload: a connection that carries a frame while the
    // table is read is written again next time rather than never.
    const Calendar now = NowLocal();
    NfxCRTable table{static_cast<std::uint16_t>(records.size()), records.data()};
    const std::uint32_t error =
        getNFXCRTable(&record.session, &table, record.service_thread_id, record.process_id);
    if (error != 0) {
        if (keep) {
            Log("crarchv", "ArchiveNFXCRMeters", "E",
                FormatText("Failed to get activity records (error %08x)", error));
        }
        return;
    }
    if (!keep || table.count == 0) return;
    if (SaveActivity(record, records, table.count, DateText(now), FileTimeOf(now)) == 0) {
        Log("crarchv", "ArchiveNFXCRMeters", "E", "Failed to save activity report");
    }
}

std::uint32_t AdapterReports::SaveNFXActivityReport(AdapterRecord& record,
                                                    std::span<NfxActivityRecord> records,
                                                    std::uint16_t count, std::string_view date) {
    return SaveActivity(record, records, count, date, FileTimeOf(NowLocal()));
}

std::uint32_t AdapterReports::SaveActivity(AdapterRecord& record,
                                           std::span<NfxActivityRecord> records,
                                           std::uint16_t count, std::string_view date,
                                           std::int64_t noted) {
    State& state = StateOf(record);
    Hooks hooks(*this, record);
    bool now_full = false;
    std::uint32_t result = 0;
    {
        std::lock_guard lock(state.activity);
        result = SaveActivityLocked(record, state, records, count, date, now_full);
        if (result == 1) state.last_archive_time = noted;
    }
    if (now_full) hooks.Alert("Activity log file is full");
    hooks.Flush();
    return result;
}

std::uint32_t AdapterReports::SaveActivityLocked(AdapterRecord& record, State& state,
                                                 std::span<NfxActivityRecord> records,
                                                 std::uint16_t count, std::string_view date,
                                                 bool& now_full) {
    Hooks hooks(*this, record);
    // Measured before the full test: a log that filled yesterday has room again today.
    AdapterLogState& logs = state.activity_logs;
    MeasureLocked(record, logs, LogInfoKind::kActivity, date, hooks);
    if ((record.status & kStatusActivityLogFull) != 0) return 1;
    const ScopedDflStore store(kReportsStoreName);
    if (!store) {
        Log("crarchv", "SaveNFXActivityReport", "E", "Failed to open reports compound file");
        return 0;
    }
    std::unique_ptr<storage::StorageStream> stream;
    const std::string name = ActivityLogStreamName(record.user_id, record.adapter_number, date);
    if (store.file()->CreateStream(name, storage::kModeReadWrite, &stream) != 0) {
        Log("crarchv", "SaveNFXActivityReport", "E", "Failed to set file pointer");
        return 0;
    }
    std::string lines;
    std::size_t seen = 0;
    for (NfxActivityRecord& entry : records) {
        if (seen >= count) break;
        if (entry.first_address == 0 && entry.second_address == 0) continue;
        ++seen;
        if (ActivityFileTime(entry.end_time) < state.last_archive_time) continue;
        FormatActivityRecord(record, entry);
        auto sealed = SealReportLine(ActivityLineText(entry), keys_);
        if (!sealed) {
            Log("crarchv", "SaveNFXActivityReport", "E",
                FormatText("Activity record is larger than the storage buffer (%s)",
                           GetAdapterDescription(record.adapter_number).c_str()));
            continue;
        }
        entry.line_crc = sealed->crc;
        lines += sealed->text;
    }
    // One write, one commit for the whole table.
    if (!lines.empty() && !WriteAll(*stream, lines.data(), lines.size())) return 0;
    const auto total = static_cast<std::uint32_t>(lines.size());
    if (static_cast<std::uint64_t>(logs.activity_size) + total > limits_.activity) {
        SetStatusBits(record, kStatusActivityLogFull);
        logs.activity_mode_pending = true;
        if (setNFXCRMeters(&record.session, record.service_thread_id, record.process_id, 2) != 0) {
            Log("crarchv", "SaveNFXActivityReport", "E", "Failed to set CR meter mode");
        }
        now_full = true;
    } else if (total != 0) {
        logs.activity_size += total;
        if ((record.status & kStatusActivityLogData) == 0) {
            SetStatusBits(record, kStatusActivityLogData);
        }
    }
    return 1;
}

void AdapterReports::FormatActivityRecord(AdapterRecord& record, NfxActivityRecord& entry) {
    services_.NormalizeActivityDirection(entry);
    std::string computer;
    {
        std::lock_guard lock(record.data_lock);
        computer = record.computer_name;
    }
    const auto end_name = [&](std::uint32_t address) -> std::string {
        if (AdapterTable::AdapterHasAddress(record, ntohl(address))) return computer;
        if (auto name = services_.ResolveAddressName(ntohl(address))) return *name;
        return DottedAddress(address);
    };
    SetField(entry.first_name, end_name(entry.first_address));
    SetField(entry.second_name, end_name(entry.second_address));
    SetField(entry.user_name, services_.CurrentUserName());
    SetField(entry.mac_text, MacText(record));
    services_.ResolveActivityApplication(entry, record.adapter_number);
    TerminateLast(entry.user_name);
    TerminateLast(entry.application);
    TerminateLast(entry.first_name);
    TerminateLast(entry.second_name);
    TerminateLast(entry.mac_text);
}

// ---- recording

void AdapterReports::ResumeMonitorLog(AdapterRecord& record) {
    State& state = StateOf(record);
    Hooks hooks(*this, record);
    std::uint32_t lost = 0;
    if (getMonitorRecordsLost(&record.session, &lost) != 0) lost = 0;
    {
        std::lock_guard lock(state.recording_lock);
        if (state.stream) return;
        MeasureLocked(record, state.recording_logs, LogInfoKind::kRecording, DateText(NowLocal()),
                      hooks);
        const std::string name =
            RecordingLogStreamName(record.default_user_id, record.adapter_number);
        std::uint32_t size = 0;
        switch (recording_store_.Open(name, state.stream, size)) {
            case RecordingStore::OpenResult::kOpened:
                break;
            case RecordingStore::OpenResult::kNoStore:
                Log("record", "ResumeMonitorLog", "E", "Failed to open records compound file");
                return;
            case RecordingStore::OpenResult::kNoStream:
                Log("record", "ResumeMonitorLog", "E", "Failed to create monitor log file");
                return;
        }
        state.recording = true;
        state.lost_at_open = lost;
        const bool empty = size == 0;
        if (empty && (record.status & kStatusRecordingLogFull) == 0) {
            // magic (microsecond time stamps), version 2.4, time-zone correction 0, accuracy 0,
            // snapshot 65535, Ethernet
            const std::uint32_t header[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 1};
            static_assert(sizeof header == kPcapHeaderSize);
            std::uint8_t bytes[kPcapHeaderSize];
            std::memcpy(bytes, header, sizeof header);
            if (recording_store_.Write(*state.stream, bytes)) {
                state.recording_logs.recording_size = kPcapHeaderSize;
            }
        } else if (!empty && state.recording_logs.recording_size < size) {
            state.recording_logs.recording_size = size;
        }
    }
    hooks.Flush();
}

void AdapterReports::CloseRecordingLocked(State& state) {
    recording_store_.Close(state.stream);  // commits the recording
    state.recording = false;
}

void AdapterReports::CloseMonitorLog(AdapterRecord& record) {
    State& state = StateOf(record);
    bool was_open = false;
    {
        std::lock_guard lock(state.recording_lock);
        was_open = state.stream != nullptr;
        CloseRecordingLocked(state);
    }
    if (was_open) ReportLostFrames(record, state);
}

void AdapterReports::ReportLostFrames(AdapterRecord& record, State& state) {
    std::uint32_t lost = 0;
    if (getMonitorRecordsLost(&record.session, &lost) != 0) return;
    std::uint32_t since_open = 0;
    {
        std::lock_guard lock(state.recording_lock);
        since_open = lost - state.lost_at_open;
        state.lost_at_open = lost;
    }
    if (since_open == 0) return;
    const std::string description = GetAdapterDescription(record.adapter_number);
    const std::string text = FormatText("%u captured frames could not be recorded", since_open);
    Log("record", "CloseMonitorLog", "E", FormatText("%s (%s)", text.c_str(), description.c_str()));
    RaiseAdapterAlert(record.adapter_number, kAlertServiceWarning, text, description, "");
}

bool AdapterReports::recording(std::uint8_t adapter_number) {
    const AdapterPtr record = table_.GetAdapterById(adapter_number);
    if (!record) return false;
    State& state = StateOf(*record);
    std::lock_guard lock(state.recording_lock);
    return state.recording;
}

void AdapterReports::NFXMonitorHandler(AdapterRecord& record, std::uint32_t seconds,
                                       std::uint32_t microseconds,
                                       std::span<const std::uint8_t> frame) {
    if (frame.size() > kMonitorMaxFrame) return;
    State& state = StateOf(record);
    bool filled = false;
    {
        std::lock_guard lock(state.recording_lock);
        if (!state.recording || !state.stream || (record.status & kStatusRecordingLogFull) != 0) {
            return;
        }
        if (platform::IsWin9xFamily()) {
            MonitorTimeToUtc(seconds, microseconds, platform::LocalTimeOffsetSeconds());
        }
        // One write of the record header and the frame: the captured length is always the number
        // of bytes that follow it.
        const auto length = static_cast<std::uint32_t>(frame.size());
        const std::uint32_t record_size = kPcapRecordHeaderSize + length;
        const std::uint32_t limit =
            std::atomic_ref<std::uint32_t>(limits_.recording).load(std::memory_order_relaxed);
        if (static_cast<std::uint64_t>(state.recording_logs.recording_size) + record_size > limit) {
            CloseRecordingLocked(state);
            filled = true;
        } else {
            std::uint8_t bytes[kPcapRecordHeaderSize + kMonitorMaxFrame];
            const std::uint32_t header[4] = {seconds, microseconds, length, length};
            std::memcpy(bytes, header, sizeof header);
            if (!frame.empty()) std::memcpy(bytes + sizeof header, frame.data(), frame.size());
            if (recording_store_.Write(*state.stream, std::span(bytes, record_size))) {
                state.recording_logs.recording_size += record_size;
            } else {
                Log("record", "NFXMonitorHandler", "E", "Failed to write monitor log file");
                CloseRecordingLocked(state);
            }
        }
    }
    if (filled) {
        SetStatusBits(record, kStatusRecordingLogFull);  // stored: it outlasts a restart
        services_.SetMonitorSuspend();
        RaiseAdapterAlert(record.adapter_number, kAlertServiceWarning, "Recording log file is full",
                          GetAdapterDescription(record.adapter_number), "");
        ReportLostFrames(record, state);
    }
}

std::size_t AdapterReports::ClearRecordingStreams() {
    std::vector<AdapterPtr> reopen;
    for (const AdapterPtr& record : table_.Records()) {
        State& state = StateOf(*record);
        std::lock_guard lock(state.recording_lock);
        if (state.stream) reopen.push_back(record);
        CloseRecordingLocked(state);
    }
    std::size_t emptied = 0;
    {
        const ScopedDflStore store(kRecordsStoreName);
        std::vector<std::string> names;
        if (!store || store.file()->EnumStreams(&names) != 0) {
            Log("record", "ClearRecordingStreams", "E", "Failed to open records compound file");
        } else {
            for (const std::string& name : names) {
                std::unique_ptr<storage::StorageStream> stream;
                if (store.file()->OpenStream(name, storage::kModeReadWrite, &stream) != 0) continue;
                if (stream->SetSize(0) == 0) ++emptied;
            }
        }
    }
    for (const AdapterPtr& record : table_.Records()) {
        State& state = StateOf(*record);
        {
            std::lock_guard lock(state.recording_lock);
            state.recording_logs.recording_size = 0;
        }
        record->status.fetch_and(~(kStatusRecordingLogFull | kStatusRecordingLogData));
        StoreStatus(*record);
    }
    for (const AdapterPtr& record : reopen) ResumeMonitorLog(*record);
    return emptied;
}

void AdapterReports::SetMaxMonitorLogSize(std::uint32_t kb) {
    const std::uint32_t clamped = ClampLogLimitKB(kb);
    reg::Key key;
    std::uint32_t error =
        reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite, key);
    if (error == 0) error = key.SetDword("MaxMonitorLogKBSize", clamped);
    if (error != 0) {
        Log("record", "SetMaxMonitorLogSize", "E",
            FormatText("MonitorLog: Updating monitor size error [%u]", error));
    }
    std::atomic_ref<std::uint32_t>(limits_.recording).store(clamped * 1024u);
}

// ---- log sizes

void AdapterReports::MeasureLocked(AdapterRecord& record, AdapterLogState& logs, LogInfoKind kind,
                                   std::string_view date, Hooks& hooks) {
    logs.adapter_number = record.adapter_number;
    {
        std::lock_guard profile(record.profile_lock);
        logs.user_id = record.user_id;
        logs.default_user_id = record.default_user_id;
    }
    {
        std::lock_guard meters(record.meters_lock);
        logs.activity_mode = record.activity_mode;
    }
    logs.status = record.status;
    hooks.Base(logs.status);
    RecordingStore::Probe probe(recording_store_);
    GetLogInfo(kind, date, logs, limits_, probe, hooks);
}

void AdapterReports::SetStatusBits(AdapterRecord& record, std::uint32_t bits) {
    record.status.fetch_or(bits);
    StoreStatus(record);
}

void AdapterReports::StoreStatus(AdapterRecord& record) {
    (void)syncAdapterStatus(&record.session, record.status);
    table_.SetAdapterStatusValue(record);
}

void AdapterReports::MeasureLogs(AdapterRecord& record, LogInfoKind kind) {
    State& state = StateOf(record);
    Hooks hooks(*this, record);
    if (kind == LogInfoKind::kSessionStart) {
        // A recording that filled before the service stopped is still full.
        reg::Key key;
        std::uint32_t stored = 0;
        if (reg::Key::Open(reg::RootKey::kLocalMachine,
                           GetAdapterParametersKey(record.adapter_number), reg::Access::kRead,
                           key) == 0 &&
            key.GetDword("Status", stored) == 0) {
            record.status.fetch_or(stored & kStatusRecordingLogFull);
        }
    }
    const std::string date = DateText(NowLocal());
    {
        std::scoped_lock lock(state.alert_report, state.activity, state.recording_lock);
        if (kind == LogInfoKind::kSessionStart) {
            AdapterLogState logs = state.alert_logs;
            logs.activity_size = state.activity_logs.activity_size;
            logs.activity_date = state.activity_logs.activity_date;
            logs.activity_mode_pending = state.activity_logs.activity_mode_pending;
            MeasureLocked(record, logs, kind, date, hooks);
            state.alert_logs = logs;
            state.activity_logs = logs;
            state.recording_logs.initialised = true;
        } else if (kind == LogInfoKind::kAlert) {
            MeasureLocked(record, state.alert_logs, kind, date, hooks);
        } else if (kind == LogInfoKind::kActivity) {
            MeasureLocked(record, state.activity_logs, kind, date, hooks);
        } else if (!state.stream) {
            // An open recording holds its store: it is measured when it opens.
            MeasureLocked(record, state.recording_logs, kind, date, hooks);
        }
    }
    hooks.Flush();
}

AdapterLogState AdapterReports::LogState(std::uint8_t adapter_number) {
    const AdapterPtr record = table_.GetAdapterById(adapter_number);
    if (!record) return {};
    State& state = StateOf(*record);
    std::scoped_lock lock(state.alert_report, state.activity, state.recording_lock);
    AdapterLogState logs = state.alert_logs;
    logs.activity_size = state.activity_logs.activity_size;
    logs.activity_date = state.activity_logs.activity_date;
    logs.activity_mode_pending = state.activity_logs.activity_mode_pending;
    logs.recording_size = state.recording_logs.recording_size;
    logs.status = record->status;
    return logs;
}

}  // namespace nfx::host
