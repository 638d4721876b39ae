#include "service/engine/timer_srv/timer_srv.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/object_names.h"
#include "common/system_error.h"
#include "common/trace_log.h"
#include "platform/base/civil_date.h"
#include "platform/base/clock.h"
#include "platform/base/status.h"
#include "platform/registry/registry.h"
#include "service/engine/adapter_table.h"
#include "service/engine/command_channel.h"
#include "service/engine/engine.h"
#include "service/engine/executor.h"
#include "service/engine/loader/schedule_table.h"
#include "service/engine/named_objects.h"
#include "service/engine/object_registry.h"
#include "service/engine/result_codes.h"
#include "storage/records/adapter_group.h"
#include "storage/records/stream_store.h"
#include "storage/storage_manager.h"

namespace nfx::engine {
namespace {

using common::kTraceError;
using common::kTraceInformation;
using common::kTraceWarning;
using common::TraceLog;

constexpr std::uint32_t kTickMs = 60'000;
constexpr std::uint32_t kFirstBackOffMs = 1000;
constexpr std::uint32_t kLongestBackOffMs = 60'000;
constexpr std::uint32_t kMinimumKeepDays = 2;
constexpr std::size_t kReportsValueLimit = 260;

std::string ReportsKeyPath() { return std::string(common::kProductKey) + "\\Reports"; }

std::tm LocalTm(std::int64_t when) {
    const auto t = static_cast<std::time_t>(when);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

// Opens the reports key for reading; logs the failure.
bool OpenReportsKey(reg::Key& key) {
    const platform::Status status =
        reg::Key::Open(reg::RootKey::kLocalMachine, ReportsKeyPath(), reg::Access::kRead, key);
    if (status == 0) return true;
    TraceLog(kTraceError, "Timer: Reports parameter error [%s]",
             common::SystemErrorText(status).c_str());
    return false;
}

std::string ReadText(const reg::Key& key, const char* name) {
    std::string value;
    if (key.GetString(name, value) != 0) return {};
    return value.substr(0, kReportsValueLimit);
}

}  // namespace

ScheduleParse ParseScheduledTime(const std::string& text, ScheduledTime& out) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || text.size() - colon - 1 > 2) return ScheduleParse::kIgnored;
    const auto number = [](std::string_view digits, int& value) {
        if (digits.empty()) return false;
        value = 0;
        for (const char c : digits) {
            if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
            value = value * 10 + (c - '0');
        }
        return true;
    };
    if (colon < 2) return ScheduleParse::kInvalid;
    const std::string_view view(text);
    ScheduledTime time;
    if (!number(view.substr(colon - 2, 2), time.hour) ||
        !number(view.substr(colon + 1), time.minute) || time.hour > 23 || time.minute > 59) {
        return ScheduleParse::kInvalid;
    }
    out = time;
    return ScheduleParse::kOk;
}

std::int64_t ScheduledToday(std::int64_t now, const ScheduledTime& time) {
    std::tm local = LocalTm(now);
    local.tm_hour = time.hour;
    local.tm_min = time.minute;
    local.tm_sec = 0;
    // The date decides whether summer time holds: a fixed "no summer time" would run the
    // program an hour late from spring to autumn.
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&local));
}

std::string LocalDateKey(std::int64_t now, std::int64_t days_back) {
    const std::tm local = LocalTm(now);
    const platform::CivilDate date = platform::CivilFromDays(
        platform::DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                static_cast<unsigned>(local.tm_mday)) -
        days_back);
    char key[32];
    std::snprintf(key, sizeof key, "%04lld%02u%02u", static_cast<long long>(date.year), date.month,
                  date.day);
    return key;
}

TimerSrv::TimerSrv(StopEvent stop_event, TimerServices services)
    : ServiceTask(std::move(stop_event)), services_(std::move(services)) {}

TimerSrv::~TimerSrv() = default;

bool TimerSrv::BackOff(std::uint32_t& wait_ms) {
    const kobj::WaitResult r = stop_event().Wait(wait_ms);
    wait_ms = std::min(wait_ms * 2, kLongestBackOffMs);
    return r.status == kobj::WaitStatus::kTimeout;
}

std::uint32_t TimerSrv::Run() {
    running_.store(true);
    ReadLastRun();

    kobj::Event wake;
    std::uint32_t back_off = kFirstBackOffMs;
    while (kobj::Event::Open(common::GlobalObjectName(kTimerWakeEventName),
                             kobj::kSynchronize | kobj::kModifyState, wake) != 0) {
        TraceLog(kTraceWarning, "Timer: Waiting to initialize");
        if (!BackOff(back_off)) {
            TraceLog(kTraceWarning, "Timer: Closing due to wait state");
            return 1;
        }
    }
    back_off = kFirstBackOffMs;
    while (!WaitForConfigurator(&stop_event())) {
        TraceLog(kTraceWarning, "TimerSrv: Waiting for configurator initialization");
        if (!BackOff(back_off)) {
            TraceLog(kTraceWarning, "Timer: Closing due to wait state");
            return 1;
        }
    }

    // A host that gives no event leaves its slot to a never-set event of our own.
    kobj::Event no_user_change;
    kobj::Event no_monitor_suspend;
    (void)kobj::Event::Create("", true, false, nullptr, no_user_change);
    (void)kobj::Event::Create("", true, false, nullptr, no_monitor_suspend);
    kobj::Event& user_changed = services_.user_changed ? *services_.user_changed : no_user_change;
    kobj::Event& monitor_suspend =
        services_.monitor_suspend ? *services_.monitor_suspend : no_monitor_suspend;

    TraceLog(kTraceInformation, "Timer: Successfully initialized");
    NewUserCheck();
    std::uint32_t timeout = kTickMs;
    while (IsRunning()) {
        timeout = std::min(timeout, kTickMs);
        const std::uint64_t started = platform::TickCount64();
        const kobj::WaitResult r = kobj::WaitForMultiple(
            {&stop_event(), &wake, &user_changed, &monitor_suspend}, false, timeout);
        const std::uint64_t elapsed = platform::TickCount64() - started;
        if (elapsed < timeout) timeout -= static_cast<std::uint32_t>(elapsed);
        if (r.status == kobj::WaitStatus::kTimeout) {
            ScheduleCheck();
            DailyArchive();
            ReportsCheck();
            timeout = kTickMs;
        } else if (r.status == kobj::WaitStatus::kFailed) {
            TraceLog(kTraceError, "Timer: Closing due to failed wait");
            break;
        } else if (r.status == kobj::WaitStatus::kAbandoned) {
            TraceLog(kTraceError, "Timer: Closing due to abandoned wait state");
            break;
        } else if (r.index == 0) {
            break;
        } else if (r.index == 1) {
            (void)wake.Reset();
        } else if (r.index == 2) {
            // Cleared before the check: a change the host reports while the check runs sets it
            // again, and is looked at on the next turn.
            (void)user_changed.Reset();
            NewUserCheck();
        } else {
            RecordingFullCheck();
            (void)monitor_suspend.Reset();
        }
    }
    wake.Close();
    storage::CloseStorage(storage::OpenStorage(storage::kGroupFile, true));
    storage::CloseStorage(storage::OpenStorage(storage::kAdapterFile, true));
    TraceLog(kTraceInformation, "Timer: Ended");
    return 1;
}

void TimerSrv::ReadLastRun() {
    reg::Key key;
    if (!OpenReportsKey(key)) return;
    std::uint32_t last_run = 0;
    if (key.GetDword("LastRun", last_run) == 0) last_reports_run_ = last_run;
}

void TimerSrv::NewUserCheck() {
    // A reader keeps its thread's instance of a store open, and that instance does not show what
    // was stored since: the user records are read from the group file as it is now (a user the
    // console made after the last check), and the instance is not kept for the next one.
    const std::string groups = storage::StoragePath(storage::kGroupFile);
    storage::StorageManager::Instance().Close(groups);
    std::uint32_t id = kDefaultUser;
    try {
        id = GetActiveUserId(services_.logged_on_user ? services_.logged_on_user() : "");
    } catch (const ResultError& e) {
        storage::StorageManager::Instance().Close(groups);
        // A user record that cannot be read: the next user change or start-up tries again.
        TraceLog(kTraceError, "Timer: Active user not found [0x%08x]", e.code());
        return;
    }
    storage::StorageManager::Instance().Close(groups);
    if (id == GetActiveUserWord() || EngineSuspended()) return;
    TraceLog(kTraceInformation, "Timer: New user [%d] detected", static_cast<int>(id));
    (void)PostConfig(1, kAllInstances, id, kCmdLoggedOnUserChanged, QuitEvent());
}

void TimerSrv::RecordingFullCheck() {
    if (!services_.recording_full || !services_.recording_full()) return;
    (void)PostConfig(0, kAllInstances, 0, kCmdStopRecording, QuitEvent());
    Factory& factory = Factory::Instance();
    if (factory.HasSharedBlock()) {
        SharedBlockView block = factory.GetSharedBlock();
        if (block.valid()) block.SetU32(block::kRecordingFull, 1);
    }
    SetConfigChangedEvent();
}

void TimerSrv::ScheduleCheck() {
    if (!ProcessScheduleTable().UpdateWindowStates() || EngineSuspended()) return;
    (void)PostConfig(0, kAllInstances, 0, kCmdApplySchedules, QuitEvent());
}

void TimerSrv::DailyArchive() {
    const std::int64_t now = platform::UnixTime();
    const std::tm local = LocalTm(now);
    const std::pair<int, int> today{local.tm_year, local.tm_yday};
    if (last_archive_day_ == today) return;
    storage::CloseStorage(storage::OpenStorage(storage::kGroupFile, true, true));
    storage::CloseStorage(storage::OpenStorage(storage::kAdapterFile, true, true));
    storage::AdapterGroup group;
    if (storage::GetAdapterGroup(1, group) != 0) {
        TraceLog(kTraceError, "Timer: Purge process unable to retrieve adapter group");
        return;
    }
    const std::uint32_t keep_days = std::max(group.report_history, kMinimumKeepDays);
    if (services_.archive_reports) {
        services_.archive_reports(LocalDateKey(now, 1), LocalDateKey(now, keep_days));
    }
    last_archive_day_ = today;
    storage::CloseStorage(storage::OpenStorage(storage::kGroupFile, true));
    storage::CloseStorage(storage::OpenStorage(storage::kAdapterFile, true));
}

void TimerSrv::ReportsCheck() {
    reg::Key key;
    if (!OpenReportsKey(key)) return;
    const std::string scheduled_text = ReadText(key, "SchdTime");
    const std::string command = ReadText(key, "Command");
    key.Close();
    if (scheduled_text.empty() || command.empty()) return;
    ScheduledTime time;
    switch (ParseScheduledTime(scheduled_text, time)) {
        case ScheduleParse::kIgnored:
            return;
        case ScheduleParse::kInvalid:
            TraceLog(kTraceError, "Auto Reports: Invalid scheduled time [%s]",
                     scheduled_text.c_str());
            return;
        case ScheduleParse::kOk:
            break;
    }
    const std::int64_t now = platform::UnixTime();
    const std::int64_t scheduled = ScheduledToday(now, time);
    if (now - scheduled <= 60) return;
    const bool ran_today =
        last_reports_run_ != 0 && last_reports_run_ < now && last_reports_run_ > scheduled;
    if (ran_today) return;
    TraceLog(kTraceInformation, "Timer: Invoking reports program - %s", command.c_str());
    if (services_.start_reports) (void)services_.start_reports(command);
    last_reports_run_ = now;
}

TaskDefinition TimerSrvTask(TimerServices services) {
    return {"TimerSrv", [services = std::move(services)](StopEvent stop) {
                return std::make_unique<TimerSrv>(std::move(stop), services);
            }};
}

}  // namespace nfx::engine
