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
// The handler makes only async-signal-safe calls: everything it needs (paths, the tool's argument
// vector, user name, time zone offset) is prepared by InstallCrashReport; memory is read with
// process_vm_readv, so an unreadable address ends one part of the report instead of faulting;
// the tool is started with _Fork and execve by its full path with an argument vector:
//   <tool> /module <program file name> [/background] /path <home folder>
// ("/background" for a service process). Under a debugger (a tracer in /proc/self/status) the
// report and the dump are written but the tool is not started.

#include <cstdint>
#include <string>
#include <string_view>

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

// The product's name of an exception code ("an Access Violation" for 0xC0000005); "an Unknown
// exception type" for any other code.
[[nodiscard]] const char* GetExceptionName(std::uint32_t code);

// The exception code a signal stands for, from the signal and its si_code (and, for SIGSEGV,
// whether the fault address lies at the stack pointer: a stack overflow).
[[nodiscard]] std::uint32_t ExceptionCodeForSignal(int signal_number, int signal_code,
                                                   bool fault_at_stack_pointer);

}  // namespace nfx::common
