#pragma once
// The crash report. When a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP,
// SIGSYS) reaches a program, the handler, running on an alternate stack so that a stack overflow
// is reported too, writes the text report "nfxeh.txt" and the small dump "nfxmem.dmp" into the
// home folder (both owner-only, mode 0600), starts the problem-report tool and lets the signal end
// the process as it would have without the handler. It runs once per process; a second fault
// ends the process at once.
//
// The report tells the exception (the signal mapped onto the product's exception codes), the
// x86-64 registers, the code bytes at the faulting address, a stack dump, the system, and every
// mapped file of /proc/self/maps as the module list. The dump file holds the same machine state as
// binary records (dump_format below).
//
// The module list gives, for each mapped file, its place, the checksum and time stamp of its
// headers, its size and time, and its version information (VersionInfoReader: empty for the ELF
// files of this system). The system part ends with the free user address space.
//
// The handler makes only async-signal-safe calls (platform/proc/fault_handler.h holds the
// machinery): everything it needs (paths, the tool's argument vector, user name, time zone offset)
// is prepared by InstallCrashReport; an unreadable address ends one part of the report instead of
// faulting; the tool is started by its full path with an argument vector:
//   <tool> /module <program file name> [/background] /path <home folder>
// ("/background" for a service process). Under a debugger (a tracer in /proc/self/status) the
// report and the dump are written but the tool is not started.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/proc/fault_handler.h"

namespace nfx::common {

struct CrashReportOptions {
    std::string home_dir;      // where the files go; empty: GetHomeDirectory(product key, "Home")
    std::string program_path;  // empty: the running program
    std::string tool_path;     // empty: "nfxeh" in the program's folder
    bool background = false;   // a service process: the tool gets "/background"
};

// Prepares the report and installs the handlers and the alternate stack for the process.
// Returns false (and installs nothing) when the alternate stack or a handler cannot be set up.
// Call once, early in main, before other threads start.
[[nodiscard]] bool InstallCrashReport(const CrashReportOptions& options);

// The report of an unhandled fault, as the fault handler runs it: writes "nfxeh.txt", writes the
// dump "nfxmem.dmp" (WriteMiniDump; when that fails, a "nfxmem.dmp" holding "Unable to create
// crash dump file!", and when even that fails "NFX ==> Error creating CrashDump" on the debugger
// output) and starts the problem-report tool unless a debugger is attached. Returns 1 when the
// tool was started, else 0. It runs once per process: every later call does nothing and returns
// 0, as does a call before InstallCrashReport. When the report file cannot be created, it says
// "Error creating exception report" on the debugger output and returns 0 with no dump written.
int UnhandledExceptionReport(const proc::FaultContext& fault);

// Results of WriteMiniDump. The dump writer is part of the program, so the two results of a
// writer that cannot be bound (1: its library is missing, 2: its entry point is missing) are never
// given; kMiniDumpNotTried is the binding state before the first call.
inline constexpr int kMiniDumpWritten = 0;
inline constexpr int kMiniDumpNoLibrary = 1;
inline constexpr int kMiniDumpNoEntryPoint = 2;
inline constexpr int kMiniDumpBadArguments = 3;
inline constexpr int kMiniDumpCannotCreate = 4;
inline constexpr int kMiniDumpFailed = 5;
inline constexpr int kMiniDumpNotTried = 8;
inline constexpr std::size_t kMaxDumpPath = 260;

// Writes the dump of the fault (crash_dump_format.h) to file_path, replacing an older file, mode
// 0600. dump_type: 0 (the normal dump; the only one written). Returns kMiniDumpBadArguments for a
// missing or empty path, a path longer than 260 characters, no exception or no machine state, or
// a thread id of 0; kMiniDumpCannotCreate when the file cannot be created; kMiniDumpFailed when a
// write failed (what was written stays); else kMiniDumpWritten. Async-signal-safe; one thread at a
// time.
[[nodiscard]] int WriteMiniDump(int dump_type, const char* file_path, std::uint32_t thread_id,
                                const proc::FaultContext* exception);

// The product's name of an exception code ("an Access Violation" for 0xC0000005); "an Unknown
// exception type" for any other code.
[[nodiscard]] const char* GetExceptionName(std::uint32_t code);

// The exception code a signal stands for, from the signal and its si_code (and, for SIGSEGV,
// whether the fault address lies at the stack pointer: a stack overflow).
[[nodiscard]] std::uint32_t ExceptionCodeForSignal(int signal_number, int signal_code,
                                                   bool fault_at_stack_pointer);

}  // namespace nfx::common
