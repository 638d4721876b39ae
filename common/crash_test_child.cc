// nfx_common_crash_child <home> <fault> [background]: installs the crash report with the given home
// folder and then faults: "segv" (write to an unmapped address), "fpe" (integer division by 0),
// "stack" (unbounded recursion), "abort".
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
    }
    return 0;
}
