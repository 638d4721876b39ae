#include "common/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/crash_dump_format.h"
#include "common/internal/crash_install.h"
#include "platform/base/clock.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/proc/process.h"

namespace nfx::common {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits (10 s at most) for a file that another process writes.
bool WaitForFile(const std::string& path) {
    const std::uint64_t deadline = platform::TickCount64() + 10000;
    while (::access(path.c_str(), F_OK) != 0) {
        if (platform::TickCount64() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct Crash {
    std::uint32_t exit_code = 0;
    std::string report;
    std::string home;
};

Crash RunChild(const platform::ScopedStateRoot& root, const char* fault, bool background) {
    // The sanitizer runtimes must leave the faults to the program's own handler.
    ::setenv("ASAN_OPTIONS",
             "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
             "use_sigaltstack=0:detect_leaks=0",
             1);
    Crash crash;
    crash.home = root.path() + "/home/";
    std::vector<std::string> args = {NFX_CRASH_CHILD, crash.home, fault};
    if (background) args.push_back("background");
    proc::ProcessHandle child;
    EXPECT_EQ(proc::SpawnProcess(args, child), 0u);
    EXPECT_TRUE(child.WaitFor(30000));
    crash.exit_code = child.ExitCode().value_or(0);
    crash.report = ReadFile(crash.home + "nfxeh.txt");
    return crash;
}

TEST(CrashReport, AccessViolationWritesReportDumpAndStartsTheTool) {
    platform::ScopedStateRoot root;
    const Crash crash = RunChild(root, "segv", true);
    EXPECT_EQ(crash.exit_code, 128u + SIGSEGV);

    struct stat st {};
    ASSERT_EQ(::stat((crash.home + "nfxeh.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(
        crash.report.find("nfx_common_crash_child caused an Access Violation (0xc0000005) \r\n"
                          "in module nfx_common_crash_child at "),
        std::string::npos)
        << crash.report;
    EXPECT_NE(crash.report.find("Exception handler called in " + std::string(NFX_CRASH_CHILD)),
              std::string::npos);
    EXPECT_NE(crash.report.find("Write to location 0000000000000010 caused an access violation."),
              std::string::npos);
    for (const char* part :
         {"Error occurred at ", "processor(s)", " MBytes user address space.\r\n",
          " MBytes user address space free.\r\n", "\r\nContext:\r\nRDI:    0x",
          "\r\nBytes at CS:RIP:\r\n", "\r\n\r\nStack:\r\n0x", "Module 1\r\n",
          // ELF modules carry neither header stamps nor version resources.
          "\r\nChecksum:   0x00000000  Time Stamp: 0x00000000\r\nFile Size:  ",
          "\r\nVersion Information:\r\n   Company:    \r\n   Product:    \r\n"
          "   FileDesc:   \r\n   FileVer:    0.0.0.0\r\n   ProdVer:    0.0.0.0\r\n\r\n"}) {
        EXPECT_NE(crash.report.find(part), std::string::npos) << part;
    }

    ASSERT_EQ(::stat((crash.home + "nfxmem.dmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string dump = ReadFile(crash.home + "nfxmem.dmp");
    ASSERT_GE(dump.size(), 8u + sizeof(DumpRecordHeader) + sizeof(DumpException));
    EXPECT_EQ(dump.compare(0, 8, std::string(kDumpSignature, 8)), 0);
    DumpException exception{};
    std::memcpy(&exception, dump.data() + 8 + sizeof(DumpRecordHeader), sizeof exception);
    EXPECT_EQ(exception.signal_number, static_cast<std::uint32_t>(SIGSEGV));
    EXPECT_EQ(exception.fault_address, 16u);

    ASSERT_TRUE(WaitForFile(crash.home + "nfxeh.args"));
    EXPECT_EQ(ReadFile(crash.home + "nfxeh.args"),
              "/module\nnfx_common_crash_child\n/background\n/path\n" + crash.home + "\n");
}

TEST(CrashReport, ADumpThatCannotBeWrittenLeavesItsFallbackText) {
    platform::ScopedStateRoot root;
    const Crash crash = RunChild(root, "small-files", false);
    EXPECT_EQ(crash.exit_code, 128u + SIGSEGV);
    EXPECT_EQ(crash.report.rfind("nfx_common_crash_child caused an Access Violation", 0), 0u);
    EXPECT_EQ(ReadFile(crash.home + "nfxmem.dmp"), "Unable to create crash dump file!");
}

TEST(CrashReport, RunsOncePerProcess) {
    // The first report starts the tool (1); the second writes nothing and returns 0.
    platform::ScopedStateRoot root;
    const Crash crash = RunChild(root, "twice", false);
    EXPECT_EQ(crash.exit_code, 10u);
    EXPECT_TRUE(WaitForFile(crash.home + "nfxeh.args"));  // started by the first
    EXPECT_NE(::access((crash.home + "nfxeh.txt").c_str(), F_OK), 0);
    EXPECT_NE(::access((crash.home + "nfxmem.dmp").c_str(), F_OK), 0);
}

TEST(CrashReport, WriteMiniDumpResults) {
    platform::ScopedStateRoot root;
    static ucontext_t context;
    ASSERT_EQ(::getcontext(&context), 0);
    proc::FaultContext fault;
    fault.signal_number = SIGSEGV;
    fault.signal_code = SEGV_MAPERR;
    fault.fault_address = 16;
    fault.context = &context;
    const proc::FaultContext no_state{};
    const std::string path = root.path() + "/nfxmem.dmp";
    const std::string overlong = root.path() + "/" + std::string(kMaxDumpPath, 'd');
    const struct {
        const char* name;
        const char* path;
        std::uint32_t thread;
        const proc::FaultContext* fault;
        int result;
    } cases[] = {
        {"no path", nullptr, 7, &fault, kMiniDumpBadArguments},
        {"empty path", "", 7, &fault, kMiniDumpBadArguments},
        {"path over 260 characters", overlong.c_str(), 7, &fault, kMiniDumpBadArguments},
        {"no exception", path.c_str(), 7, nullptr, kMiniDumpBadArguments},
        {"no machine state", path.c_str(), 7, &no_state, kMiniDumpBadArguments},
        {"thread 0", path.c_str(), 0, &fault, kMiniDumpBadArguments},
        {"missing folder", "/nonexistent/nfxmem.dmp", 7, &fault, kMiniDumpCannotCreate},
        {"written", path.c_str(), 7, &fault, kMiniDumpWritten},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WriteMiniDump(0, c.path, c.thread, c.fault), c.result);
    }
    const std::string dump = ReadFile(path);
    ASSERT_GE(dump.size(), 8u + sizeof(DumpRecordHeader) + sizeof(DumpException));
    EXPECT_EQ(dump.compare(0, 8, std::string(kDumpSignature, 8)), 0);
    DumpException exception{};
    std::memcpy(&exception, dump.data() + 8 + sizeof(DumpRecordHeader), sizeof exception);
    EXPECT_EQ(exception.thread_id, 7u);
    EXPECT_EQ(exception.exception_code, 0xC0000005u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A disk that takes nothing: the dump call fails.
    if (::access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(WriteMiniDump(0, "/dev/full", 7, &fault), kMiniDumpFailed);
    }
}

TEST(CrashReport, OtherFaultsNameTheirException) {
    struct Case {
        const char* fault;
        int signal_number;
        const char* name;
    } cases[] = {
        {"fpe", SIGFPE, "an Integer Divide by Zero (0xc0000094)"},
        {"stack", SIGSEGV, "a Stack Overflow (0xc00000fd)"},
        {"abort", SIGABRT, "a Noncontinuable Exception (0xc0000025)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        platform::ScopedStateRoot root;
        const Crash crash = RunChild(root, c.fault, false);
        EXPECT_EQ(crash.exit_code, 128u + static_cast<std::uint32_t>(c.signal_number));
        EXPECT_NE(crash.report.find(c.name), std::string::npos) << crash.report.substr(0, 200);
        ASSERT_TRUE(WaitForFile(crash.home + "nfxeh.args"));
        EXPECT_EQ(ReadFile(crash.home + "nfxeh.args").find("/background"), std::string::npos);
    }
}

TEST(CrashReport, InstallationIsAllOrNothing) {
    struct sigaction segv_before {};
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &segv_before), 0);
    stack_t stack_before{};
    ASSERT_EQ(::sigaltstack(nullptr, &stack_before), 0);

    // SIGKILL cannot be caught: its handler fails after the first two are set.
    const int signals[] = {SIGSEGV, SIGBUS, SIGKILL};
    CrashReportOptions options;
    options.home_dir = "/nonexistent/";
    EXPECT_FALSE(internal::InstallCrashReportFor(options, signals));

    struct sigaction segv_after {};
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &segv_after), 0);
    EXPECT_EQ(reinterpret_cast<void*>(segv_after.sa_sigaction),
              reinterpret_cast<void*>(segv_before.sa_sigaction));
    stack_t stack_after{};
    ASSERT_EQ(::sigaltstack(nullptr, &stack_after), 0);
    EXPECT_EQ(stack_after.ss_sp, stack_before.ss_sp);
    EXPECT_EQ(stack_after.ss_size, stack_before.ss_size);
    EXPECT_EQ(stack_after.ss_flags, stack_before.ss_flags);
}

TEST(CrashReport, ExceptionNames) {
    EXPECT_STREQ(GetExceptionName(0xC0000005), "an Access Violation");
    EXPECT_STREQ(GetExceptionName(0x12345678), "an Unknown exception type");
    EXPECT_EQ(ExceptionCodeForSignal(SIGBUS, BUS_ADRALN, false), 0x80000002u);
    EXPECT_EQ(ExceptionCodeForSignal(SIGILL, ILL_ILLOPC, false), 0xC000001Du);
}

}  // namespace
}  // namespace nfx::common
