/*
 * Turns a fatal signal into a text report, a binary dump and the start of a helper program.
 * InstallCrashReportFor gathers paths, names and the helper's arguments while the process is
 * healthy and publishes them through g_prepared, so the handler does no such lookups itself. On a
 * fault, OnFault passes the context to UnhandledExceptionReport, which writes the report section
 * by section, then calls WriteMiniDump, then starts the helper. g_once lets a single call through
 * for the life of the process, and the function-local static buffers rely on that.
 */
#include "common/crash_report.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/crash_dump_format.h"
#include "common/internal/crash_install.h"
#include "common/trace_log.h"
#include "common/version_info.h"
#include "platform/base/civil_date.h"
#include "platform/base/paths.h"
#include "platform/base/profile.h"
#include "platform/proc/account.h"
#include "platform/proc/fault_handler.h"

namespace nfx::common {

namespace {

static_assert(sizeof(void*) == 8, "the crash report reads the x86-64 machine context");

// Everything the handler needs, prepared before any fault.
struct Prepared {
    std::string report_path;
    std::string dump_path;
    std::string program_path;
    std::string program_file;
    std::string program_stem;
    std::string user;
    std::string tool_path;
    std::vector<std::string> tool_args;
    // Holds pointers into the strings of tool_args and ends with a null pointer, so tool_args must
    // not change once this is filled.
    std::vector<char*> tool_argv;
    // Seconds east of UTC at installation. A daylight saving change after that does not show in
    // the report's times.
    long utc_offset_seconds = 0;
    long processors = 1;
    std::uint32_t platform_id = 2;
    std::uint32_t major = 5;
    std::uint32_t minor = 1;
};

Prepared* g_prepared = nullptr;
// Set by the first call of UnhandledExceptionReport and not cleared again. A second thread that
// crashes, or a fault inside the report itself, finds it true and returns at once.
std::atomic<bool> g_once{false};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
// The report buffer: written out whenever it holds more than this many characters before an
// append, and at the end.
constexpr std::size_t kReportFlushAbove = 7168;
// The dump writer is part of the program, so its binding is made at the first call and never
// fails: kMiniDumpNotTried until then, kMiniDumpWritten (bound) after.
int g_dump_binding = kMiniDumpNotTried;

using ReportBuffer = proc::SignalSafeText;
using proc::SafeRead;

// Local civil time of a Unix time, by the offset taken at installation.
void AppendTime(ReportBuffer& out, std::int64_t unix_time, long offset) {
    const std::int64_t t = unix_time + offset;
    std::int64_t days = t / 86400;
    std::int64_t secs = t % 86400;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. With t =
    // -3600, days is 0 and secs is -3600; the correction gives day -1 and 82800 seconds, printed
    // as 12/31/1969 23:00:00.
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    const platform::CivilDate date = platform::CivilFromDays(days);
    out.Dec(date.month).Text("/").Dec(date.day).Text("/").Dec(date.year).Text(" ");
    out.Dec(secs / 3600, 2, '0').Text(":").Dec(secs / 60 % 60, 2, '0').Text(":");
    out.Dec(secs % 60, 2, '0');
}

// Returns a pointer into path, so nothing is allocated and the result lives only as long as path
// does. "/usr/lib/libx.so" gives "libx.so"; a path without a slash comes back whole.
const char* FileNameOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void AppendSystemPart(ReportBuffer& out, const Prepared& p) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    out.Text("Error occurred at ");
    AppendTime(out, now.tv_sec, p.utc_offset_seconds);
    out.Text(".\r\n")
        .Text(p.program_path.c_str())
        .Text(", run by ")
        .Text(p.user.c_str())
        .Text(".\r\n");
    out.Text("Operating system:  Platform[").Dec(p.platform_id).Text("] Major(").Dec(p.major);
    out.Text(") Minor(").Dec(p.minor).Text(").\r\n");
    out.Dec(p.processors).Text(" processor(s), type 8664.\r\n");
    struct sysinfo info {};
    // When sysinfo fails, the memory and paging lines are left out and the report goes on with the
    // address space.
    if (::sysinfo(&info) == 0) {
        const auto mb = [&](std::uint64_t units) {
            // sysinfo counts in units of mem_unit bytes, so the product comes first. The division
            // then rounds up: one byte over 3 MBytes prints as 4.
            const std::uint64_t bytes = units * info.mem_unit;
            return static_cast<std::int64_t>((bytes + (1u << 20) - 1) >> 20);
        };
        // The percentage is a ratio of two counts in the same unit, so mem_unit cancels out and is
        // not applied. The check for a zero total keeps the division defined.
        const std::uint64_t used = info.totalram - info.freeram;
        out.Dec(info.totalram != 0 ? static_cast<std::int64_t>(used * 100 / info.totalram) : 0)
            .Text("% memory in use.\r\n");
        out.Dec(mb(info.totalram)).Text(" MBytes physical memory.\r\n");
        out.Dec(mb(info.freeram)).Text(" MBytes physical memory free.\r\n");
        out.Dec(mb(info.totalswap)).Text(" MBytes paging file.\r\n");
        out.Dec(mb(info.freeswap)).Text(" MBytes paging file free.\r\n");
    }
    // The x86-64 user address space: 128 TiB, less what is mapped in it.
    constexpr std::uint64_t kUserSpaceEnd = std::uint64_t{1} << 47;
    std::uint64_t mapped = 0;
    proc::ForEachMappedRegion(
        [](const proc::MappedRegion& region, void* context) {
            // Regions at or above the limit, such as the kernel's vsyscall page, are not user
            // space and do not count. A region that crosses the limit is cut off there.
            if (region.start >= kUserSpaceEnd || region.end <= region.start) return;
            const std::uint64_t end = region.end < kUserSpaceEnd ? region.end : kUserSpaceEnd;
            *static_cast<std::uint64_t*>(context) += end - region.start;
        },
        &mapped);
    const std::uint64_t free_space = mapped < kUserSpaceEnd ? kUserSpaceEnd - mapped : 0;
    // Prints 134217728, which is 2^47 bytes in units of 2^20.
    out.Dec(static_cast<std::int64_t>(kUserSpaceEnd >> 20)).Text(" MBytes user address space.\r\n");
    out.Dec(static_cast<std::int64_t>((free_space + (1u << 20) - 1) >> 20))
        .Text(" MBytes user address space free.\r\n");
}

void AppendRegisters(ReportBuffer& out, const mcontext_t& mc) {
    const auto r = [&](int index) { return static_cast<std::uint64_t>(mc.gregs[index]); };
    // The kernel packs four 16-bit selectors into this one slot, with CS in the lowest bits and SS
    // in the highest. A value of 0x002B000000000033 prints SegCs 00000033 and SegSs 0000002B.
    const std::uint64_t csgsfs = r(REG_CSGSFS);
    out.Text("\r\nContext:\r\n");
    out.Text("RDI:    0x").Hex(r(REG_RDI), 16).Text("  RSI: 0x").Hex(r(REG_RSI), 16);
    out.Text("  RAX:   0x").Hex(r(REG_RAX), 16).Text("\r\n");
    out.Text("RBX:    0x").Hex(r(REG_RBX), 16).Text("  RCX: 0x").Hex(r(REG_RCX), 16);
    out.Text("  RDX:   0x").Hex(r(REG_RDX), 16).Text("\r\n");
    out.Text("RIP:    0x").Hex(r(REG_RIP), 16).Text("  RBP: 0x").Hex(r(REG_RBP), 16);
    out.Text("  SegCs: 0x").Hex(csgsfs & 0xFFFF, 8).Text("\r\n");
    out.Text("EFlags: 0x").Hex(r(REG_EFL), 8).Text("          RSP: 0x").Hex(r(REG_RSP), 16);
    out.Text("  SegSs: 0x").Hex((csgsfs >> 48) & 0xFFFF, 8).Text("\r\n");
    out.Text("R8:     0x").Hex(r(REG_R8), 16).Text("  R9:  0x").Hex(r(REG_R9), 16);
    out.Text("  R10:   0x").Hex(r(REG_R10), 16).Text("\r\n");
    out.Text("R11:    0x").Hex(r(REG_R11), 16).Text("  R12: 0x").Hex(r(REG_R12), 16);
    out.Text("  R13:   0x").Hex(r(REG_R13), 16).Text("\r\n");
    out.Text("R14:    0x").Hex(r(REG_R14), 16).Text("  R15: 0x").Hex(r(REG_R15), 16).Text("\r\n");
}

void AppendCodeBytes(ReportBuffer& out, std::uint64_t rip) {
    out.Text("\r\nBytes at CS:RIP:\r\n");
    for (int i = 0; i < 16; ++i) {
        std::uint8_t b = 0;
        // Reading one byte at a time keeps the bytes before an unmapped page when RIP is close to
        // it. After a jump through a null pointer the first read normally fails and the list stays
        // empty.
        if (SafeRead(rip + static_cast<std::uint64_t>(i), &b, 1) != 1) break;
        out.Hex(b, 2).Text(" ");
    }
}

// Dumps up to 12288 bytes upward from RSP, in at most 768 rows of 16. Each row has the address,
// four 32-bit words and the same bytes as text.
void AppendStack(ReportBuffer& out, std::uint64_t rsp) {
    out.Text("\r\n\r\nStack:\r\n");
    constexpr std::size_t kMaxStack = 12288;
    for (std::size_t offset = 0; offset < kMaxStack; offset += 16) {
        std::uint8_t bytes[16];
        const std::size_t n = SafeRead(rsp + offset, bytes, sizeof bytes);
        // Less than one whole word ends the dump. The message is printed only when the very first
        // row cannot be read; later on, this is just the end of the readable stack.
        if (n < 4) {
            if (offset == 0) out.Text("Exception encountered during stack dump.\r\n");
            break;
        }
        const std::size_t words = n / 4;
        out.Text("0x").Hex(rsp + offset, 16).Text(": ");
        for (std::size_t w = 0; w < 4; ++w) {
            if (w < words) {
                std::uint32_t v = 0;
                // memcpy avoids an unaligned access to the byte array. The words are
                // little-endian, so the bytes 78 56 34 12 print as 12345678.
                std::memcpy(&v, bytes + w * 4, 4);
                out.Hex(v, 8).Text(" ");
            } else {
                // Nine spaces match eight digits and a blank, so the text column stays aligned in
                // a short row. If 10 bytes were read, words is 2: two words, two gaps, then 8
                // characters.
                out.Text("         ");
            }
        }
        for (std::size_t i = 0; i < words * 4; ++i) {
            const char c = static_cast<char>(bytes[i]);
            // Control characters and DEL become dots so that they cannot break up the row. Bytes
            // above 127 are written as they are.
            out.Bytes(bytes[i] < 32 || bytes[i] == 127 ? "." : &c, 1);
        }
        out.Text("\r\n");
        if (words < 4) break;
    }
}

// The module list: every mapped file, once, from the region that maps its start.
struct ModuleWalk {
    ReportBuffer* out;
    long utc_offset;
    int number;
    // Path of the module being gathered; an empty string means none is open. It is a copy, so that
    // later regions can be compared with it.
    char current[1024];
    std::uint64_t base;
    // End of the last region joined to the module. Together with base it gives the printed image
    // size.
    std::uint64_t end;
};

void AppendVersion(ReportBuffer& out, const char* label, const std::uint16_t (&version)[4]) {
    out.Text(label).Dec(version[0]).Text(".").Dec(version[1]).Text(".").Dec(version[2]);
    out.Text(".").Dec(version[3]).Text("\r\n");
}

// Prints the gathered module, or nothing when current is empty, so AppendModules can call it at
// each change of region without a check of its own.
void EmitModule(ModuleWalk& walk) {
    if (walk.current[0] != '/') return;
    ReportBuffer& out = *walk.out;
    static VersionInfoReader version;  // too big for the alternate stack
    version.Load(walk.current);
    out.Text("Module ").Dec(++walk.number).Text("\r\n").Text(walk.current).Text("\r\n");
    out.Text("Image Base: 0x").Hex(walk.base, 16).Text("  Image Size: 0x");
    out.Hex(walk.end - walk.base, 8).Text("\r\n");
    out.Text("Checksum:   0x").Hex(version.ImageChecksum(), 8).Text("  Time Stamp: 0x");
    out.Hex(version.ImageTimeStamp(), 8).Text("\r\n");
    struct stat st {};
    // A file that can no longer be found under its path, for example one deleted while mapped,
    // simply gets no size and time line.
    if (::stat(walk.current, &st) == 0) {
        out.Text("File Size:  ").Dec(st.st_size, 10, ' ', false).Text("  File Time:  ");
        AppendTime(out, st.st_mtime, walk.utc_offset);
        out.Text("\r\n");
    }
    static char text[VersionInfoReader::kTextSize];
    out.Text("Version Information:\r\n");
    version.GetCompanyName(text);
    out.Text("   Company:    ").Text(text).Text("\r\n");
    version.GetProductName(text);
    out.Text("   Product:    ").Text(text).Text("\r\n");
    version.GetFileDescription(text);
    out.Text("   FileDesc:   ").Text(text).Text("\r\n");
    std::uint16_t numbers[4];
    version.GetFileVersion(numbers);
    AppendVersion(out, "   FileVer:    ", numbers);
    version.GetProductVersion(numbers);
    AppendVersion(out, "   ProdVer:    ", numbers);
    out.Text("\r\n");
}

// Joins neighbouring regions of one file into a module. A file mapped at 0x1000-0x2000 with offset
// 0 and then at 0x2000-0x5000 becomes one entry with base 0x1000 and size 0x4000.
void AppendModules(ReportBuffer& out, long utc_offset) {
    static ModuleWalk walk;
    walk.out = &out;
    walk.utc_offset = utc_offset;
    walk.number = 0;
    walk.current[0] = '\0';
    walk.base = walk.end = 0;
    proc::ForEachMappedRegion(
        [](const proc::MappedRegion& m, void* context) {
            ModuleWalk& w = *static_cast<ModuleWalk*>(context);
            if (w.current[0] != '\0' && std::strcmp(m.path, w.current) == 0) {
                w.end = m.end;
                return;
            }
            // A region with another path closes the open module. That includes anonymous memory,
            // whose path does not begin with a slash.
            EmitModule(w);
            w.current[0] = '\0';
            // Only a region that maps the start of a file opens a module, since its address serves
            // as the image base. The length check makes the strcpy below fit, so a path of 1024
            // characters or more is left out.
            if (m.path[0] == '/' && m.offset == 0 && std::strlen(m.path) < sizeof w.current) {
                std::strcpy(w.current, m.path);
                w.base = m.start;
                w.end = m.end;
            }
        },
        &walk);
    // The walk prints a module only when the next region arrives, so the last one has to be
    // printed here.
    EmitModule(walk);
}

struct FaultingModuleSearch {
    std::uint64_t address;
    char* out;
    std::size_t size;
};

// Writes the file name of the module that holds address into out. "Unknown" goes in first and
// stays when the address is unmapped or lies in memory with no file behind it. size must be at
// least 1.
void FaultingModule(std::uint64_t address, char* out, std::size_t size) {
    std::strncpy(out, "Unknown", size - 1);
    // strncpy leaves no terminator when the name fills the buffer, so it is set by hand here and
    // in the callback.
    out[size - 1] = '\0';
    FaultingModuleSearch search{address, out, size};
    proc::ForEachMappedRegion(
        [](const proc::MappedRegion& m, void* context) {
            const auto& s = *static_cast<FaultingModuleSearch*>(context);
            if (s.address >= m.start && s.address < m.end && m.path[0] == '/') {
                std::strncpy(s.out, FileNameOf(m.path), s.size - 1);
                s.out[s.size - 1] = '\0';
            }
        },
        &search);
}

// Writes all of data; false when a write failed or fell short.
bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        // A signal that interrupts the write before any byte is out is no failure; the same bytes
        // are tried again.
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, since trying again could loop forever.
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A size of 0 writes the header alone and leaves data untouched, which lets the text record start
// before its length is known.
bool WriteRecord(int fd, DumpRecordKind kind, const void* data, std::size_t size) {
    const DumpRecordHeader header{static_cast<std::uint32_t>(kind), 0, size};
    return WriteAll(fd, &header, sizeof header) && (size == 0 || WriteAll(fd, data, size));
}

// The records of the dump (see crash_dump_format.h); false when a write failed.
bool WriteDumpRecords(int fd, const DumpException& exception, const mcontext_t& mc) {
    if (!WriteAll(fd, kDumpSignature, sizeof kDumpSignature) ||
        !WriteRecord(fd, DumpRecordKind::kException, &exception, sizeof exception)) {
        return false;
    }
    // With 23 registers the payload is 184 bytes, in the order of the machine context's gregs
    // array.
    std::uint64_t registers[NGREG];
    for (int i = 0; i < NGREG; ++i) registers[i] = static_cast<std::uint64_t>(mc.gregs[i]);
    if (!WriteRecord(fd, DumpRecordKind::kRegisters, registers, sizeof registers)) return false;
    static std::uint8_t memory[8 + 12288];
    for (const auto& [start, length] :
         {std::pair<std::uint64_t, std::size_t>{static_cast<std::uint64_t>(mc.gregs[REG_RIP]), 16},
          {static_cast<std::uint64_t>(mc.gregs[REG_RSP]), 12288}}) {
        // The payload begins with the start address, so the bytes that were read go in from index
        // 8.
        std::memcpy(memory, &start, 8);
        // A short read gives a shorter record: 100 readable bytes make a size of 108. If nothing
        // can be read, the record still holds the address alone.
        const std::size_t n = SafeRead(start, memory + 8, length);
        if (!WriteRecord(fd, DumpRecordKind::kMemory, memory, 8 + n)) return false;
    }
    // The maps text: header first with the size patched in afterwards.
    const off_t header_at = ::lseek(fd, 0, SEEK_CUR);
    // Remembers where this header lies so that it can be rewritten. If both memory ranges were
    // read in full, that is offset 12600: 8 for the signature, then 40, 200, 40 and 12312 for the
    // records.
    if (header_at < 0 || !WriteRecord(fd, DumpRecordKind::kText, nullptr, 0)) return false;
    std::uint64_t text_size = 0;
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    bool ok = true;
    if (maps >= 0) {
        static char chunk[4096];
        // The length of a /proc file is known only once it has been read, so the text is copied in
        // chunks and counted. If the file cannot be opened, the record stays with size 0 and the
        // dump still counts as written.
        for (ssize_t n; ok && (n = ::read(maps, chunk, sizeof chunk)) > 0;) {
            ok = WriteAll(fd, chunk, static_cast<std::size_t>(n));
            text_size += static_cast<std::uint64_t>(n);
        }
        ::close(maps);
    }
    const DumpRecordHeader text_header{static_cast<std::uint32_t>(DumpRecordKind::kText), 0,
                                       text_size};
    // pwrite goes back to the header without moving the file position, and needs a file that can
    // seek.
    return ok && ::pwrite(fd, &text_header, sizeof text_header, header_at) ==
                     static_cast<ssize_t>(sizeof text_header);
}

std::uint32_t ExceptionCodeOf(const proc::FaultContext& fault) {
    const std::uint64_t rsp = static_cast<std::uint64_t>(fault.context->uc_mcontext.gregs[REG_RSP]);
    const std::uint64_t address = fault.fault_address;
    // A fault within 64 KiB of RSP is taken as a stack overflow. With RSP 0x7FFD00001000, address
    // 0x7FFD00000FF8 matches, while address 0 does not. Adding on both sides, rather than
    // subtracting, keeps small addresses from wrapping around.
    const bool at_stack =
        fault.signal_number == SIGSEGV && address + 65536 >= rsp && address < rsp + 65536;
    return ExceptionCodeForSignal(fault.signal_number, fault.signal_code, at_stack);
}

void OnFault(const proc::FaultContext& fault) { (void)UnhandledExceptionReport(fault); }

// Called at installation because localtime_r may load time zone data and take locks, which a
// signal handler must not do.
long UtcOffsetSeconds() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local.tm_gmtoff;
}

}  // namespace

// Each text carries its own article because the report puts it straight after " caused ". The
// results are string literals, so the caller frees nothing and the handler can call this.
const char* GetExceptionName(std::uint32_t code) {
    switch (code) {
        case 0x40010005:
            return "a Control-C";
        case 0x40010008:
            return "a Control-Break";
        case 0x80000002:
            return "a Datatype Misalignment";
        case 0x80000003:
            return "a Breakpoint";
        case 0xC0000005:
            return "an Access Violation";
        case 0xC0000006:
            return "an In Page Error";
        case 0xC0000017:
            return "a No Memory";
        case 0xC000001D:
            return "an Illegal Instruction";
        case 0xC0000025:
            return "a Noncontinuable Exception";
        case 0xC0000026:
            return "an Invalid Disposition";
        case 0xC000008C:
            return "a Array Bounds Exceeded";
        case 0xC000008D:
            return "a Float Denormal Operand";
        case 0xC000008E:
            return "a Float Divide by Zero";
        case 0xC000008F:
            return "a Float Inexact Result";
        case 0xC0000090:
            return "a Float Invalid Operation";
        case 0xC0000091:
            return "a Float Overflow";
        case 0xC0000092:
            return "a Float Stack Check";
        case 0xC0000093:
            return "a Float Underflow";
        case 0xC0000094:
            return "an Integer Divide by Zero";
        case 0xC0000095:
            return "an Integer Overflow";
        case 0xC0000096:
            return "a Privileged Instruction";
        case 0xC00000FD:
            return "a Stack Overflow";
        case 0xC0000142:
            return "a DLL Initialization Failed";
        case 0xE06D7363:
            return "a Microsoft C++ Exception";
        default:
            return "an Unknown exception type";
    }
}

// Maps a signal to the Windows-style code that the report and the dump show. signal_code means
// something only together with its signal: the value 1 is BUS_ADRALN, ILL_ILLOPC or FPE_INTDIV, so
// each signal needs its own tests.
std::uint32_t ExceptionCodeForSignal(int signal_number, int signal_code,
                                     bool fault_at_stack_pointer) {
    switch (signal_number) {
        case SIGSEGV:
            return fault_at_stack_pointer ? 0xC00000FDu : 0xC0000005u;
        case SIGBUS:
            return signal_code == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
        case SIGILL:
            return signal_code == ILL_PRVOPC || signal_code == ILL_PRVREG ? 0xC0000096u
                                                                          : 0xC000001Du;
        case SIGFPE:
            switch (signal_code) {
                case FPE_INTDIV:
                    return 0xC0000094u;
                case FPE_INTOVF:
                    return 0xC0000095u;
                case FPE_FLTDIV:
                    return 0xC000008Eu;
                case FPE_FLTOVF:
                    return 0xC0000091u;
                case FPE_FLTUND:
                    return 0xC0000093u;
                case FPE_FLTRES:
                    return 0xC000008Fu;
                case FPE_FLTSUB:
                    return 0xC000008Cu;
                default:
                    return 0xC0000090u;
            }
        case SIGTRAP:
            return 0x80000003u;
        case SIGABRT:
            return 0xC0000025u;
        default:
            // Signals without a counterpart, such as SIGSYS, get 0, which GetExceptionName calls
            // "an Unknown exception type".
            return 0;
    }
}

int WriteMiniDump(int dump_type, const char* file_path, std::uint32_t thread_id,
                  const proc::FaultContext* exception) {
    (void)dump_type;  // every dump is the normal one
    if (file_path == nullptr || exception == nullptr || exception->context == nullptr ||
        thread_id == 0) {
        return kMiniDumpBadArguments;
    }
    // The bounded count reads at most one character past the limit, enough to tell a path that
    // just fits from one that is too long.
    const std::size_t length = ::strnlen(file_path, kMaxDumpPath + 1);
    if (length == 0 || length > kMaxDumpPath) return kMiniDumpBadArguments;
    if (g_dump_binding == kMiniDumpNotTried) g_dump_binding = kMiniDumpWritten;
    if (g_dump_binding != kMiniDumpWritten) return g_dump_binding;
    // O_TRUNC keeps the tail of a longer old dump from following the new records. O_NOFOLLOW makes
    // the open fail when the last part of the path is a symbolic link. Mode 0600 limits the file
    // to its owner, since it holds process memory.
    const int fd = ::open(file_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return kMiniDumpCannotCreate;
    // An older dump may have had another mode; a device named as the path keeps its own.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, 0600);
    const DumpException record{static_cast<std::uint32_t>(exception->signal_number),
                               exception->signal_code, ExceptionCodeOf(*exception), thread_id,
                               exception->fault_address};
    bool ok = WriteDumpRecords(fd, record, exception->context->uc_mcontext);
    // Some file systems report a delayed write error only at close, so a failure here also makes
    // the dump a failed one.
    if (::close(fd) != 0) ok = false;
    return ok ? kMiniDumpWritten : kMiniDumpFailed;
}

// Returns 1 only when the helper program was started. A repeated call, missing data, a report file
// that cannot be created or an attached debugger all give 0.
int UnhandledExceptionReport(const proc::FaultContext& fault) {
    // The exchange is evaluated first, so a call uses up the one run even when it then stops for
    // lack of prepared data or context.
    if (g_once.exchange(true) || g_prepared == nullptr || fault.context == nullptr) return 0;
    Prepared& p = *g_prepared;
    const mcontext_t& mc = fault.context->uc_mcontext;
    const std::uint64_t rip = static_cast<std::uint64_t>(mc.gregs[REG_RIP]);
    const std::uint64_t rsp = static_cast<std::uint64_t>(mc.gregs[REG_RSP]);
    const std::uint32_t code = ExceptionCodeOf(fault);

    // O_SYNC makes each write wait for the storage, so the parts already flushed survive if the
    // process dies during a later section.
    const int fd = ::open(p.report_path.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_SYNC, 0600);
    if (fd < 0) {
        proc::WriteDebugOutput("Error creating exception report\r\n");
        return 0;
    }
    ::fchmod(fd, 0600);  // an older report may have had another mode
    static char module[256];
    FaultingModule(rip, module, sizeof module);
    static ReportBuffer out;
    out.Reset(fd, kReportFlushAbove);
    out.Text(p.program_stem.c_str()).Text(" caused ").Text(GetExceptionName(code)).Text(" (0x");
    out.Hex(code, 8).Text(") \r\nin module ").Text(module).Text(" at ");
    out.Hex(static_cast<std::uint64_t>(mc.gregs[REG_CSGSFS]) & 0xFFFF, 4).Text(":").Hex(rip, 16);
    out.Text(".\r\n\r\n");
    out.Text("Exception handler called in ").Text(p.program_path.c_str()).Text(".\r\n");
    AppendSystemPart(out, p);
    if (code == 0xC0000005u) {
        // Bit 1 of the x86 page fault error code is set for a write: 6 is a user-mode write, 4 a
        // user-mode read.
        const bool write = (static_cast<std::uint64_t>(mc.gregs[REG_ERR]) & 2u) != 0;
        out.Text(write ? "Write to" : "Read from").Text(" location ").Hex(fault.fault_address, 16);
        out.Text(" caused an access violation.\r\n");
    }
    AppendRegisters(out, mc);
    AppendCodeBytes(out, rip);
    AppendStack(out, rsp);
    AppendModules(out, p.utc_offset_seconds);
    // Up to a full buffer is still in memory at this point, so this has to come before the close.
    out.Flush();
    ::close(fd);

    // The dump comes second, so trouble here cannot cost the finished text report.
    if (WriteMiniDump(0, p.dump_path.c_str(), fault.thread_id, &fault) != kMiniDumpWritten) {
        // Replaces whatever the failed attempt left with a readable message, so that someone who
        // opens the dump file learns why it has no records.
        const int dump = ::open(p.dump_path.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        const char* text = "Unable to create crash dump file!";
        if (dump < 0 || !WriteAll(dump, text, std::strlen(text))) {
            proc::WriteDebugOutput("NFX ==> Error creating CrashDump\r\n");
        }
        if (dump >= 0) ::close(dump);
    }
    // With a debugger attached the helper is not started, though both files have been written by
    // now.
    if (proc::DebuggerAttached()) return 0;
    return proc::StartProgramFromHandler(p.tool_path.c_str(), p.tool_argv.data()) ? 1 : 0;
}

namespace internal {

// Returns false when the handler could not be installed. On success the prepared data belongs to
// the process and is not freed, because a fault may need it at any later time.
bool InstallCrashReportFor(const CrashReportOptions& options, std::span<const int> signals) {
    auto* p = new Prepared;
    std::string home =
        options.home_dir.empty() ? GetHomeDirectory(kProductKey, kHomeValue) : options.home_dir;
    // File names are appended directly to home, so it must end in a slash. An empty home stays
    // empty, and both files then go to the working directory.
    if (!home.empty() && home.back() != '/') home.push_back('/');
    p->report_path = home + "nfxeh.txt";
    p->dump_path = home + "nfxmem.dmp";
    p->program_path = options.program_path.empty() ? platform::ProgramPath() : options.program_path;
    if (p->program_path.empty()) p->program_path = "Unknown";
    p->program_file = std::string(platform::FileNamePart(p->program_path));
    // Cuts at the last dot only: "nfx.server.bin" gives "nfx.server", and a name without a dot is
    // used whole.
    const std::size_t dot = p->program_file.rfind('.');
    p->program_stem = dot == std::string::npos ? p->program_file : p->program_file.substr(0, dot);
    const std::optional<proc::AccountName> account = proc::ThreadAccount();
    p->user = account ? account->name : "Unknown";
    const std::size_t slash = p->program_path.rfind('/');
    // Keeps the trailing slash so that the helper's name can follow. With the fallback "Unknown"
    // there is no slash, and the helper's path is just "nfxeh".
    const std::string program_dir =
        slash == std::string::npos ? std::string() : p->program_path.substr(0, slash + 1);
    p->tool_path = options.tool_path.empty() ? program_dir + "nfxeh" : options.tool_path;
    p->tool_args = {p->tool_path, "/module", p->program_file};
    if (options.background) p->tool_args.push_back("/background");
    p->tool_args.push_back("/path");
    p->tool_args.push_back(home);
    // The pointers are taken only after the last push_back. Growth of the vector moves the
    // strings, and a short string keeps its characters inside itself, so earlier pointers would
    // dangle.
    for (std::string& a : p->tool_args) p->tool_argv.push_back(a.data());
    p->tool_argv.push_back(nullptr);
    p->utc_offset_seconds = UtcOffsetSeconds();
    p->processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    const platform::PlatformProfile profile = platform::CurrentPlatformProfile();
    p->platform_id = static_cast<std::uint32_t>(profile.platform_id);
    p->major = profile.major;
    p->minor = profile.minor;

    Prepared* const previous_prepared = g_prepared;
    // Published before the handler goes in, so that a fault right after installation already finds
    // the data.
    g_prepared = p;  // kept for the life of the process
    if (proc::InstallFaultHandler(OnFault, signals)) return true;
    // The old data goes back before the new is deleted, so a handler installed earlier keeps
    // working and g_prepared does not point to freed memory.
    g_prepared = previous_prepared;
    delete p;
    return false;
}

}  // namespace internal

bool InstallCrashReport(const CrashReportOptions& options) {
    return internal::InstallCrashReportFor(options, kSignals);
}

}  // namespace nfx::common
