#pragma once
// The trace log: the diagnostic text file of each program. A line carries a level tag, the local
// time with milliseconds, the writing thread's id (TraceLog) and the caller's text:
//
//   -W-2004-03-05|07:08:09.010|(1234)Config: text<CR><LF>
//
// A level mask decides which lines are written. The file is opened and closed for every line, so a
// rotation by another process or a deletion by hand is always picked up; when it passes its
// maximum size it is renamed to its ".bk1" backup (".bk2" when ".bk1" cannot be replaced).
//
// Until InitTraceLog runs, lines of level kTraceError go to "nfxTrace.log" in the current folder;
// in a program running as root, to "nfxTrace.log" in the state root's log folder. The file is
// opened as platform::OpenLogFile does (no links, no file of another owner); a line that cannot be
// written there is lost.
//
// Threads: any thread may call every function at any time. One process-wide lock makes composing
// and appending a line, the size check and the rotation one unit, so lines never interleave;
// GetHomeDirectory has a lock of its own; the two are never held together.

#include <cstdint>
#include <string>
#include <string_view>

namespace nfx::common {

// Levels are bits; a line is written when its level shares a bit with the mask. Tags: 1 "-E-",
// 2 "-W-", 4 "-I-", any other level (8, or a combination such as 3) "-V-".
inline constexpr std::uint32_t kTraceError = 1;
inline constexpr std::uint32_t kTraceWarning = 2;
inline constexpr std::uint32_t kTraceInformation = 4;
inline constexpr std::uint32_t kTraceVerbose = 8;

inline constexpr std::uint64_t kDefaultTraceFileSize = 10'485'760;
inline constexpr std::uint64_t kMinimumTraceFileSize = 1'048'576;

// The product key under HKLM and its value that names the home folder.
inline constexpr std::string_view kProductKey = "Software\\Zanthor\\Velmora";
inline constexpr std::string_view kHomeValue = "Home";
// The values of the product key that the service's installation writes besides "Home": the folder
// that holds every program of the system, the product's name and its version.
inline constexpr std::string_view kProgramFolderValue = "Program Folder";
inline constexpr std::string_view kProductValue = "Product";
inline constexpr std::string_view kVersionValue = "Version";

// Writes "(thread id)" and the formatted text as one line. Callers begin their texts with their
// component and a colon ("Config: ..."). Thread id and text are cut to 1,022 characters together.
// Text from outside (names, messages, paths) is passed as an argument ("%s"), never as the format.
[[gnu::format(printf, 2, 3)]] void TraceLog(std::uint32_t level, const char* format, ...);

// Writes the formatted text as one line without the thread id; the line is cut to 2,046
// characters before its CR LF. A line that cannot be written (the file cannot be opened) is lost
// without a report.
[[gnu::format(printf, 2, 3)]] void WriteTraceLine(std::uint32_t level, const char* format, ...);

// Configures the trace log once per process; later calls change nothing.
//  file_path: the trace file; empty gives the default: DefaultTraceFileName of the program's file
//             in the configured home folder (ConfiguredHomeDirectory), or, where none is
//             configured, in the state root's log folder (never beside the program).
//  level: the mask (its low four bits).
//  maximum_size: bytes; values up to 1,048,576 give 1,048,576.
void InitTraceLog(std::string_view file_path, std::uint32_t level, std::uint64_t maximum_size);

// The trace file name of a program file: lower-cased, with everything from its first ".exe"
// replaced by ".log"; a name without ".exe" (as Linux programs are named) gets ".log" appended
// ("nfxsvc" -> "nfxsvc.log", "nfxAdmin" -> "nfxadmin.log"). An empty name gives "nfxTrace.log".
[[nodiscard]] std::string DefaultTraceFileName(std::string_view program_file_name);

// The folder named by the string value value_name of HKLM\\key_path, ending with "/". When the
// value is missing or does not name an existing folder: the state root's home folder (an installed
// program's own folder is no place to write). "\\" in the value reads as "/". The answer is cached:
// a later call with the same key path and value name (compared without regard to case) returns the
// cached folder without reading the registry again, while a call with another pair reads that
// pair afresh.
[[nodiscard]] std::string GetHomeDirectory(std::string_view key_path, std::string_view value_name);

// The folder that the value "Home" of the product key names, ending with "/", when that folder
// exists; empty otherwise (no configuration folder is set). Read afresh on every call.
[[nodiscard]] std::string ConfiguredHomeDirectory();

// The folder of the system's programs, ending with "/": the one the value "Program Folder" of the
// product key names when it exists, else the running program's own folder. Programs start each
// other from there. Read afresh on every call.
[[nodiscard]] std::string ProgramFolder();

// Rotates path when it is larger than maximum_size bytes: the backup name is the path cut at the
// last "." of its file name (not of a folder name; the whole path when the file name has none)
// plus ".bk1"; when the file cannot be renamed to it, ".bk2"; when that fails too the file is
// deleted, and when even that fails it is emptied. Returns the size the file keeps: 0 for a
// missing or rotated file, else its size.
std::uint64_t RotateTraceFile(const std::string& path, std::uint64_t maximum_size);

// The backup file name path would be rotated to (suffix ".bk1" or ".bk2").
[[nodiscard]] std::string TraceBackupPath(std::string_view path, std::string_view suffix);

// Returns the trace log and the home folder cache to their state at program start. For tests;
// call it while no other thread traces.
void ResetTraceLogForTesting();

// Forgets the folder GetHomeDirectory cached, so that its next call reads the registry again. For
// tests that point the registry at another folder.
void ResetHomeDirectoryForTesting();

}  // namespace nfx::common
