#pragma once
// The signal-safe machinery under a fatal-fault report: a handler of the fault signals on an
// alternate stack, memory reads that cannot fault, text formatting without allocation, the mapped
// files of the process, the debugger test and starting a program from the handler.
//
// Everything here that the handler may call is async-signal-safe: no allocation, no locks, only
// system calls and work on fixed buffers. ForEachMappedRegion and DebuggerAttached use static
// buffers and are meant for the one faulting thread that runs the handler (or for a test).

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace nfx::proc {

struct FaultContext {
    int signal_number = 0;
    int signal_code = 0;                  // si_code
    std::uint64_t fault_address = 0;      // si_addr
    const ucontext_t* context = nullptr;  // the machine state at the fault
    std::uint32_t thread_id = 0;          // the faulting thread
};

using FaultHandler = void (*)(const FaultContext& fault);

// Installs handler for the given signals, running on an alternate stack of 256 KB (so a stack
// overflow is reported too). The first fault of the process runs the
// handler; a fault while it runs, and every later fault, end the process at once. When the
// handler returns, the signal ends the process as it would have without a handler. Returns false
// when the alternate stack or a handler cannot be set up, with every handler set so far and the
// alternate stack put back as they were. Call early, before other threads start.
[[nodiscard]] bool InstallFaultHandler(FaultHandler handler, std::span<const int> signals);

// Reads n bytes of this process's memory at address without faulting; the number of bytes read
// (0 when the first byte is unreadable; fewer than n when the range runs into unreadable memory).
std::size_t SafeRead(std::uint64_t address, void* out, std::size_t n);

// Writes text to standard error, the debugger output of a process without a debugger.
void WriteDebugOutput(const char* text);

// Text collected in a fixed buffer and written to a descriptor whenever it holds more than
// flush_above characters before an append, when it is full, and on Flush.
class SignalSafeText {
public:
    static constexpr std::size_t kCapacity = 8192;

    // Starts over, writing to fd. flush_above < kCapacity.
    void Reset(int fd, std::size_t flush_above);
    // Writes out what is held; false when a write failed (the text is dropped either way).
    bool Flush();
    // False once a write has failed since Reset.
    [[nodiscard]] bool ok() const { return ok_; }

    SignalSafeText& Text(const char* text);
    SignalSafeText& Bytes(const char* bytes, std::size_t n);
    // Hexadecimal, lower case, zero-padded to width digits.
    SignalSafeText& Hex(std::uint64_t value, int width);
    // Decimal, padded with pad on the left (right_align) or on the right to width characters.
    SignalSafeText& Dec(std::int64_t value, int width = 0, char pad = ' ', bool right_align = true);

private:
    int fd_ = -1;
    std::size_t flush_above_ = kCapacity - 1;
    char buffer_[kCapacity];
    std::size_t length_ = 0;
    bool ok_ = true;
};

// One line of /proc/self/maps. path points into a static buffer, valid during the callback.
struct MappedRegion {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;  // of the mapped part in the file
    const char* path = "";     // "" for anonymous memory; "[stack]" and the like
};

// Calls visit for every mapped region of this process in address order (lines longer than 1,023
// characters are skipped). Nothing is called when the list cannot be read.
void ForEachMappedRegion(void (*visit)(const MappedRegion& region, void* context), void* context);

// True when a debugger (any tracer) is attached to this process.
[[nodiscard]] bool DebuggerAttached();

// Starts path with the argument vector argv (null-terminated; argv[0] is the program) and the
// process's environment, from a signal handler (_Fork and execve). True when the program started.
[[nodiscard]] bool StartProgramFromHandler(const char* path, char* const argv[]);

}  // namespace nfx::proc
