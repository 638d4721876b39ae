#pragma once
// The event log: entries of a program's event source, rendered from the source's message table
// when they are written, appended as one line each to the Application log file in the state root
// and mirrored to syslog (facility daemon).
//
// Log file: <state root>/eventlog/Application.log, one entry per line, fields separated by TAB:
//   YYYY-MM-DD HH:MM:SS <TAB> source <TAB> type <TAB> event id <TAB> text
// with the local time of the entry and the type as "Error", "Warning", "Information",
// "Audit Success" or "Audit Failure". Control characters of the source and the text (line breaks
// of the message texts, TABs in inserts) are replaced by blanks and trailing blanks dropped, so a
// line always holds exactly one entry. Each entry is written with one append, so entries of several
// processes never interleave.
//
// Every function may be called from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/state_root.h"
#include "platform/base/status.h"

namespace nfx::scm {

enum class EventType : std::uint16_t {
    kError = 1,
    kWarning = 2,
    kInformation = 4,
    kAuditSuccess = 8,
    kAuditFailure = 16,
};

// One message of a source's message table.
struct MessageEntry {
    std::uint32_t id;
    std::string_view text;
};

// The text of a message with %1 to %99 replaced by the inserts (a missing insert stays as written)
// and "%%" by "%".
[[nodiscard]] std::string FormatEventMessage(std::string_view message,
                                             std::span<const std::string> inserts);

// The rendered text of an entry: the message of id in the table with the inserts, or, for an id
// the table does not hold, a text naming the id and the inserts.
[[nodiscard]] std::string RenderEventText(std::span<const MessageEntry> table, std::uint32_t id,
                                          std::span<const std::string> inserts);

[[nodiscard]] std::string_view EventTypeName(EventType type);

// The path of the Application log file in the state root in force.
[[nodiscard]] std::string EventLogPath();

// The event of the "Service Control Manager" source that reports a state folder or a user's folder
// found planted (moved aside), open to more writes than it should be (closed) or refused; its
// insert is platform::DescribeFolderOutcome's text.
inline constexpr std::uint32_t kEventFolderRefused = 7100;

// Reports outcome as kEventFolderRefused: an error for a refused folder, a warning for one moved
// aside or closed, nothing for a trusted one. Failures to write the log are not reported.
void ReportFolderOutcome(const platform::FolderOutcome& outcome);

// An event source of this process: its name and message table.
class EventSource {
public:
    EventSource(std::string name, std::span<const MessageEntry> table)
        : name_(std::move(name)), table_(table) {}

    // Renders and appends one entry and mirrors it to syslog. Returns 0, or the status of a failed
    // open or write of the log file (syslog failures are not reported).
    [[nodiscard]] platform::Status Report(EventType type, std::uint32_t id,
                                          std::span<const std::string> inserts) const;

    [[nodiscard]] const std::string& name() const { return name_; }

private:
    std::string name_;
    std::span<const MessageEntry> table_;
};

// An entry read back from the log file.
struct EventRecord {
    std::string time;
    std::string source;
    std::string type;
    std::uint32_t id = 0;
    std::string text;
};

// Parses one line of the log file (without its LF); nullopt for a malformed line.
[[nodiscard]] std::optional<EventRecord> ParseEventLine(std::string_view line);

// Every well-formed entry of the log file, oldest first; empty when the file cannot be read.
[[nodiscard]] std::vector<EventRecord> ReadEventLog(const std::string& path);

}  // namespace nfx::scm
