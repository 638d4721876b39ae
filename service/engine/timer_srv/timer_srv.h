#pragma once
// TimerSrv: the engine task of what depends on the clock or on slow outside events. Once a minute
// it re-applies the policy when a user's time window opens or closes (CmdApplySchedules), moves
// the report streams of earlier days into the archive once a day, and starts the reports program
// at the time the administrator chose; it posts the policy of a newly logged-on user when the
// host's user-changed event is set, and stops traffic recording when the host's monitor-suspend
// event says a recording filled.
//
// Time: "now" is platform::UnixTime() (an injected clock in tests), read as local time under the
// process's time zone (TZ), so window boundaries, midnight and the summer-time change follow the
// clock a test sets. The one-minute wait passes through ScaleTimeout.
//
// Settings: HKLM "Software\Zanthor\Velmora\Reports" (the machine hive, writable by root alone):
// "SchdTime" ("HH:MM", local), "Command" (the reports program: an absolute path and its
// arguments), "LastRun" (seconds since 1970, read once at task start and then kept in memory).
//
// Threads: the task is constructed, run and destroyed on its own thread. The checks are public so
// that a test can drive them on its own thread with no task thread running; they must not run on
// two threads at once. The services are called on the task's thread without any engine lock held.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/kobj/objects.h"
#include "service/engine/task.h"

namespace nfx::engine {

// What the timer needs of the service host; an empty member leaves that part out.
struct TimerServices {
    // Set by the host when the logged-on user changes; the timer resets it before it looks.
    std::shared_ptr<kobj::Event> user_changed;
    // Set by the host when a recording stopped because it is full; the timer resets it.
    std::shared_ptr<kobj::Event> monitor_suspend;
    // The logged-on user ("domain\name" or "name"; empty: nobody).
    std::function<std::string()> logged_on_user;
    // True when some adapter's status word has the recording-full bit (0x10).
    std::function<bool()> recording_full;
    // Moves the dated report streams on or before move_cutoff ("YYYYMMDD") from "reports.dfl"
    // into "archive.dfl", then removes archive streams on or before purge_cutoff.
    std::function<void(const std::string& move_cutoff, const std::string& purge_cutoff)>
        archive_reports;
    // Starts the reports program from its command line as the logged-on user; false when it
    // could not be started (the host logs why).
    std::function<bool(const std::string& command_line)> start_reports;
};

// The scheduled time "HH:MM" (two hour digits, one or two minute digits) as hour and minute.
// nullopt without a ":" or with more than two characters after it (ignored without a message);
// kInvalid for fewer than two hour digits or values out of range (logged by the caller).
struct ScheduledTime {
    int hour = 0;
    int minute = 0;
};
enum class ScheduleParse { kOk, kIgnored, kInvalid };
[[nodiscard]] ScheduleParse ParseScheduledTime(const std::string& text, ScheduledTime& out);

// Seconds since 1970 of today's local date (of `now`) at hour:minute:00, with the zone's summer
// time decided by the date itself.
[[nodiscard]] std::int64_t ScheduledToday(std::int64_t now, const ScheduledTime& time);

// The local date `days_back` calendar days before the local date of `now`, as "YYYYMMDD".
[[nodiscard]] std::string LocalDateKey(std::int64_t now, std::int64_t days_back);

class TimerSrv final : public ServiceTask {
public:
    TimerSrv(StopEvent stop_event, TimerServices services);
    ~TimerSrv() override;

    // The task body: waits for TimerWakeEvent and the configuration task, then loops on its four
    // handles until the stop event is set or a wait fails. Returns 1.
    std::uint32_t Run() override;

    // Reads "LastRun" from the reports key (0 when absent); logs a key that cannot be opened.
    void ReadLastRun();
    // Posts CmdLoggedOnUserChanged (12) when the active user differs from the block's word and
    // the engine is not suspended. The user records are read from the group file as stored now:
    // the calling thread's instance of it is closed before and after.
    void NewUserCheck();
    // Posts CmdStopRecording (21), stores 1 in the recording-full word and sets
    // ConfigChangedEvent when some adapter's recording is full.
    void RecordingFullCheck();
    // Records each user's in-window state; posts CmdApplySchedules (56) at the first change
    // when the engine is not suspended.
    void ScheduleCheck();
    // Once per local day: moves and purges report streams. A day whose adapter group 1 cannot
    // be loaded is tried again at the next call.
    void DailyArchive();
    // Starts the reports program once a day, on the first call more than a minute after the
    // scheduled time.
    void ReportsCheck();

    [[nodiscard]] std::int64_t last_reports_run() const { return last_reports_run_; }

private:
    // Waits on the stop event for the back-off; false when the stop event was set (or the wait
    // failed). The back-off doubles up to a minute.
    bool BackOff(std::uint32_t& wait_ms);
    [[nodiscard]] kobj::Event* QuitEvent() { return stop_event_ ? &stop_event() : nullptr; }

    TimerServices services_;
    std::int64_t last_reports_run_ = 0;
    std::optional<std::pair<int, int>> last_archive_day_;  // local year and day of the year
};

// The timer task for the engine's task list.
[[nodiscard]] TaskDefinition TimerSrvTask(TimerServices services);

}  // namespace nfx::engine
