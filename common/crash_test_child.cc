// nfx_common_crash_child <home> <fault> [background]: installs the crash report with the given home
// folder and then faults: "segv" (write to an unmapped address), "fpe" (integer division by 0),
// "stack" (unbounded recursion), "abort", "small-files" (segv with files capped at 4 KB, so the
// dump cannot be written but its fallback text can). "twice" runs the report twice without a
// fault, removing the first report's files in between, and exits with 10 x the first result +
// the second.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/crash_report.h"

namespace {

volatile int g_zero = 0;
volatile int g_numerator = 100;
volatile std::uintptr_t g_bad_address = 16;
volatile bool g_forever = true;

[[gnu::noinline]] int Recurse(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    return g_forever ? Recurse(depth + 1) + pad[0] : pad[0];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    nfx::common::CrashReportOptions options;
    options.home_dir = argv[1];
    options.background = argc > 3 && std::strcmp(argv[3], "background") == 0;
    if (!nfx::common::InstallCrashReport(options)) return 3;
    const char* fault = argv[2];
    if (std::strcmp(fault, "segv") == 0) {
        *reinterpret_cast<volatile int*>(g_bad_address) = 1;
    } else if (std::strcmp(fault, "fpe") == 0) {
        return g_numerator / g_zero;
    } else if (std::strcmp(fault, "stack") == 0) {
        return Recurse(0);
    } else if (std::strcmp(fault, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(fault, "small-files") == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the cap fails instead of ending us
        const rlimit cap{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) return 4;
        *reinterpret_cast<volatile int*>(g_bad_address) = 1;
    } else if (std::strcmp(fault, "twice") == 0) {
        static ucontext_t context;
        ::getcontext(&context);
        nfx::proc::FaultContext fault_context;
        fault_context.signal_number = SIGSEGV;
        fault_context.signal_code = SEGV_MAPERR;
        fault_context.fault_address = 16;
        fault_context.context = &context;
        fault_context.thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
        const int first = nfx::common::UnhandledExceptionReport(fault_context);
        const std::string home = argv[1];
        ::unlink((home + "nfxeh.txt").c_str());
        ::unlink((home + "nfxmem.dmp").c_str());
        const int second = nfx::common::UnhandledExceptionReport(fault_context);
        return first * 10 + second;
    }
    return 0;
}
