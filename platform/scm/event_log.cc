/*
 * Turns an event into one TAB-separated line, passes it to syslog, appends it to the log file, and
 * reads such lines back into records. A message first gets its inserts and then goes through
 * OneLine, whose removal of TABs and line breaks lets the parser split a line at its first four
 * TABs. The path is worked out anew on each call.
 */
#include "platform/scm/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "platform/base/clock.h"
#include "platform/base/log_file.h"
#include "platform/base/state_root.h"

namespace nfx::scm {

namespace {

// A single entry line is at most this long; longer texts are cut.
constexpr std::size_t kMaxEntryText = 8192;

// Cuts, blanks, then trims: the "\r\n" ending a message becomes two blanks, which are dropped.
std::string OneLine(std::string_view text) {
    std::string out(text.substr(0, kMaxEntryText));
    for (char& c : out) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, count as
        // below 0x20 and blank out UTF-8 text.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

int SyslogPriority(EventType type) {
    switch (type) {
        case EventType::kError:
            return LOG_ERR;
        case EventType::kWarning:
            return LOG_WARNING;
        case EventType::kAuditFailure:
            return LOG_NOTICE;
        case EventType::kInformation:
        case EventType::kAuditSuccess:
            break;
    }
    return LOG_INFO;
}

void MirrorToSyslog(const std::string& source, EventType type, std::uint32_t id,
                    const std::string& text) {
    // LOG_PID with the source named in each message: openlog keeps one identity per process.
    static std::once_flag once;
    // openlog may keep the pointer it is given, so the name is a string literal, which lives as
    // long as the process.
    std::call_once(once, [] { ::openlog("nfx", LOG_PID | LOG_NDELAY, LOG_DAEMON); });
    ::syslog(LOG_DAEMON | SyslogPriority(type), "%s: event %u: %s", source.c_str(), id,
             text.c_str());
}

}  // namespace

std::string FormatEventMessage(std::string_view message, std::span<const std::string> inserts) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c != '%' || i + 1 == message.size()) {
            out.push_back(c);
            continue;
        }
        if (message[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        unsigned number = 0;
        // Takes at most two digits: with 12 inserts "%123" gives insert 12 followed by "3".
        // Without a digit number stays 0 and fails the range test below.
        while (j < message.size() && j < i + 3 && message[j] >= '0' && message[j] <= '9') {
            number = number * 10 + static_cast<unsigned>(message[j] - '0');
            ++j;
        }
        if (number >= 1 && number <= inserts.size()) {
            // The insert is not scanned again, so a "%2" inside it stays as text. i moves to the
            // last digit and the loop steps past it.
            out += inserts[number - 1];
            i = j - 1;
        } else {
            // Copies just the percent sign; i has not moved, so the next rounds copy the digits.
            // With two inserts "%10" stays "%10".
            out.push_back(c);
        }
    }
    return out;
}

std::string RenderEventText(std::span<const MessageEntry> table, std::uint32_t id,
                            std::span<const std::string> inserts) {
    for (const MessageEntry& m : table) {
        if (m.id == id) return FormatEventMessage(m.text, inserts);
    }
    std::string text =
        "The description for event id " + std::to_string(id) + " cannot be found. The entry holds:";
    for (const std::string& s : inserts) text += " " + s;
    return text;
}

std::string_view EventTypeName(EventType type) {
    switch (type) {
        case EventType::kError:
            return "Error";
        case EventType::kWarning:
            return "Warning";
        case EventType::kInformation:
            return "Information";
        case EventType::kAuditSuccess:
            return "Audit Success";
        case EventType::kAuditFailure:
            return "Audit Failure";
    }
    return "Information";
}

std::string EventLogPath() {
    return platform::CurrentStatePaths().root + "/eventlog/Application.log";
}

platform::Status EventSource::Report(EventType type, std::uint32_t id,
                                     std::span<const std::string> inserts) const {
    const std::string text = OneLine(RenderEventText(table_, id, inserts));
    const std::string source = OneLine(name_);
    const platform::SystemTime t = platform::LocalTime();
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    std::string line = std::string(stamp) + '\t' + source + '\t' +
                       std::string(EventTypeName(type)) + '\t' + std::to_string(id) + '\t' + text +
                       '\n';
    // Comes before the file work, so an entry whose file write fails has still been handed to
    // syslog.
    MirrorToSyslog(source, type, id, text);

    const std::string path = EventLogPath();
    const std::string folder = path.substr(0, path.rfind('/'));
    // mkdir makes only the last folder, so the state root must exist already. EEXIST is the usual
    // case once an entry has been written.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return platform::LastErrorStatus();
    const int fd = platform::OpenLogFile(path);
    if (fd < 0) return platform::LastErrorStatus();
    const ssize_t written = ::write(fd, line.data(), line.size());
    // A short write sets no errno and so gets its own status. The status is taken before close,
    // which may change errno.
    const platform::Status status = written == static_cast<ssize_t>(line.size())
                                        ? platform::kSuccess
                                    : written < 0 ? platform::LastErrorStatus()
                                                  : platform::kErrorWriteFault;
    ::close(fd);
    return status;
}

void ReportFolderOutcome(const platform::FolderOutcome& outcome) {
    if (outcome.state == platform::FolderState::kTrusted) return;
    const bool refused = outcome.state == platform::FolderState::kRefused;
    // With an empty table RenderEventText takes its fallback, so the entry names the id and then
    // holds the outcome's description.
    const EventSource source("Service Control Manager", {});
    const std::string text = platform::DescribeFolderOutcome(outcome);
    (void)source.Report(refused ? EventType::kError : EventType::kWarning, kEventFolderRefused,
                        std::span<const std::string>(&text, 1));
}

std::optional<EventRecord> ParseEventLine(std::string_view line) {
    std::string_view fields[5];
    // Four TABs are required; what follows the fourth is the text, which may be empty.
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return std::nullopt;
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    fields[4] = line;
    EventRecord r;
    const auto [end, ec] =
        std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), r.id);
    // The whole field must be a decimal number that fits 32 bits: "12x" stops early at the x,
    // while an empty or too large value sets ec.
    if (ec != std::errc{} || end != fields[3].data() + fields[3].size()) return std::nullopt;
    r.time = fields[0];
    r.source = fields[1];
    r.type = fields[2];
    r.text = fields[4];
    return r;
}

std::vector<EventRecord> ReadEventLog(const std::string& path) {
    std::vector<EventRecord> records;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Malformed lines are skipped, so one damaged line does not hide the entries after it.
        if (auto r = ParseEventLine(line)) records.push_back(std::move(*r));
    }
    return records;
}

}  // namespace nfx::scm
