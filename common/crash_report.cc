#include "common/crash_report.h"

#include <fcntl.h>
#include <pwd.h>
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
#include "platform/base/civil_date.h"
#include "platform/base/paths.h"
#include "platform/base/profile.h"

extern char** environ;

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
    std::vector<char*> tool_argv;
    long utc_offset_seconds = 0;
    long processors = 1;
    std::uint32_t platform_id = 2;
    std::uint32_t major = 5;
    std::uint32_t minor = 1;
};

Prepared* g_prepared = nullptr;
char* g_alternate_stack = nullptr;  // kept for the life of the process
std::atomic<bool> g_once{false};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::size_t kAltStackSize = 256 * 1024;

// Report text, appended with async-signal-safe formatting; written out whenever it holds more than
// 7,168 characters before an append, and at the end.
class ReportBuffer {
public:
    void Reset(int fd) {
        fd_ = fd;
        length_ = 0;
    }
    void Flush() {
        std::size_t done = 0;
        while (done < length_) {
            const ssize_t n = ::write(fd_, buffer_ + done, length_ - done);
            if (n <= 0 && errno != EINTR) break;
            if (n > 0) done += static_cast<std::size_t>(n);
        }
        length_ = 0;
    }
    ReportBuffer& Text(const char* s) { return Bytes(s, std::strlen(s)); }
    ReportBuffer& Text(const std::string& s) { return Bytes(s.data(), s.size()); }
    ReportBuffer& Bytes(const char* s, std::size_t n) {
        if (length_ > kFlushAt) Flush();
        for (std::size_t i = 0; i < n; ++i) {
            if (length_ == sizeof buffer_) Flush();
            buffer_[length_++] = s[i];
        }
        return *this;
    }
    // Hexadecimal, lower case, zero-padded to width digits.
    ReportBuffer& Hex(std::uint64_t v, int width) {
        char digits[17];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v != 0 && n < 16);
        char out[17];
        int o = 0;
        for (int pad = width - n; pad > 0 && o < 16; --pad) out[o++] = '0';
        while (n > 0) out[o++] = digits[--n];
        return Bytes(out, static_cast<std::size_t>(o));
    }
    // Decimal, padded on the left (right_align) or the right to width characters.
    ReportBuffer& Dec(std::int64_t v, int width = 0, char pad = ' ', bool right_align = true) {
        char digits[24];
        int n = 0;
        const bool negative = v < 0;
        std::uint64_t u =
            negative ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (negative) digits[n++] = '-';
        char out[48];
        int o = 0;
        if (right_align) {
            for (int p = width - n; p > 0 && o < 24; --p) out[o++] = pad;
        }
        while (n > 0) out[o++] = digits[--n];
        if (!right_align) {
            while (o < width && o < 48) out[o++] = pad;
        }
        return Bytes(out, static_cast<std::size_t>(o));
    }

private:
    static constexpr std::size_t kFlushAt = 7168;
    int fd_ = -1;
    char buffer_[8192];
    std::size_t length_ = 0;
};

// Reads memory of this process without faulting; the number of bytes read (0 when unreadable).
std::size_t SafeRead(std::uint64_t address, void* out, std::size_t n) {
    iovec local{out, n};
    iovec remote{reinterpret_cast<void*>(address), n};
    const ssize_t r = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
}

void DebugOutput(const char* text) {
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
}

// Local civil time of a Unix time, by the offset taken at installation.
void AppendTime(ReportBuffer& out, std::int64_t unix_time, long offset) {
    const std::int64_t t = unix_time + offset;
    std::int64_t days = t / 86400;
    std::int64_t secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    const platform::CivilDate date = platform::CivilFromDays(days);
    out.Dec(date.month).Text("/").Dec(date.day).Text("/").Dec(date.year).Text(" ");
    out.Dec(secs / 3600, 2, '0').Text(":").Dec(secs / 60 % 60, 2, '0').Text(":");
    out.Dec(secs % 60, 2, '0');
}

// Walks /proc/self/maps line by line (lines longer than the buffer are skipped).
template <typename LineFn>
void ForEachMapsLine(LineFn&& fn) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    static char chunk[4096];
    static char line[1024];
    std::size_t line_length = 0;
    bool overlong = false;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                if (!overlong) {
                    line[line_length] = '\0';
                    fn(line);
                }
                line_length = 0;
                overlong = false;
            } else if (line_length + 1 < sizeof line) {
                line[line_length++] = chunk[i];
            } else {
                overlong = true;
            }
        }
    }
    ::close(fd);
}

struct MapsLine {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    const char* path = "";
};

std::uint64_t ParseHex(const char*& p) {
    std::uint64_t v = 0;
    for (int digits = 0; digits < 16; ++digits, ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            v = v * 16 + static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v = v * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
        } else {
            break;
        }
    }
    return v;
}

MapsLine ParseMapsLine(const char* text) {
    MapsLine m;
    const char* p = text;
    m.start = ParseHex(p);
    if (*p == '-') ++p;
    m.end = ParseHex(p);
    for (int field = 0; field < 1 && *p != '\0'; ++field) {  // permissions
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
    }
    while (*p == ' ') ++p;
    m.offset = ParseHex(p);
    for (int field = 0; field < 2 && *p != '\0'; ++field) {  // device, inode
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
    }
    while (*p == ' ') ++p;
    m.path = p;
    return m;
}

const char* FileNameOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void AppendSystemPart(ReportBuffer& out, const Prepared& p) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    out.Text("Error occurred at ");
    AppendTime(out, now.tv_sec, p.utc_offset_seconds);
    out.Text(".\r\n").Text(p.program_path).Text(", run by ").Text(p.user).Text(".\r\n");
    out.Text("Operating system:  Platform[").Dec(p.platform_id).Text("] Major(").Dec(p.major);
    out.Text(") Minor(").Dec(p.minor).Text(").\r\n");
    out.Dec(p.processors).Text(" processor(s), type 8664.\r\n");
    struct sysinfo info {};
    if (::sysinfo(&info) == 0) {
        const auto mb = [&](std::uint64_t units) {
            const std::uint64_t bytes = units * info.mem_unit;
            return static_cast<std::int64_t>((bytes + (1u << 20) - 1) >> 20);
        };
        const std::uint64_t used = info.totalram - info.freeram;
        out.Dec(info.totalram != 0 ? static_cast<std::int64_t>(used * 100 / info.totalram) : 0)
            .Text("% memory in use.\r\n");
        out.Dec(mb(info.totalram)).Text(" MBytes physical memory.\r\n");
        out.Dec(mb(info.freeram)).Text(" MBytes physical memory free.\r\n");
        out.Dec(mb(info.totalswap)).Text(" MBytes paging file.\r\n");
        out.Dec(mb(info.freeswap)).Text(" MBytes paging file free.\r\n");
    }
    // The x86-64 user address space: 128 TiB.
    out.Dec(std::int64_t{128} * 1024 * 1024).Text(" MBytes user address space.\r\n");
}

void AppendRegisters(ReportBuffer& out, const mcontext_t& mc) {
    const auto r = [&](int index) { return static_cast<std::uint64_t>(mc.gregs[index]); };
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
        if (SafeRead(rip + static_cast<std::uint64_t>(i), &b, 1) != 1) break;
        out.Hex(b, 2).Text(" ");
    }
}

void AppendStack(ReportBuffer& out, std::uint64_t rsp) {
    out.Text("\r\n\r\nStack:\r\n");
    constexpr std::size_t kMaxStack = 12288;
    for (std::size_t offset = 0; offset < kMaxStack; offset += 16) {
        std::uint8_t bytes[16];
        const std::size_t n = SafeRead(rsp + offset, bytes, sizeof bytes);
        if (n < 4) {
            if (offset == 0) out.Text("Exception encountered during stack dump.\r\n");
            break;
        }
        const std::size_t words = n / 4;
        out.Text("0x").Hex(rsp + offset, 16).Text(": ");
        for (std::size_t w = 0; w < 4; ++w) {
            if (w < words) {
                std::uint32_t v = 0;
                std::memcpy(&v, bytes + w * 4, 4);
                out.Hex(v, 8).Text(" ");
            } else {
                out.Text("         ");
            }
        }
        for (std::size_t i = 0; i < words * 4; ++i) {
            const char c = static_cast<char>(bytes[i]);
            out.Bytes(bytes[i] < 32 || bytes[i] == 127 ? "." : &c, 1);
        }
        out.Text("\r\n");
        if (words < 4) break;
    }
}

void AppendModules(ReportBuffer& out, long utc_offset) {
    int number = 0;
    static char current[1024];
    std::uint64_t base = 0;
    std::uint64_t end = 0;
    current[0] = '\0';
    const auto emit = [&] {
        if (current[0] != '/') return;
        out.Text("Module ").Dec(++number).Text("\r\n").Text(current).Text("\r\n");
        out.Text("Image Base: 0x").Hex(base, 16).Text("  Image Size: 0x").Hex(end - base, 8);
        out.Text("\r\n");
        struct stat st {};
        if (::stat(current, &st) == 0) {
            out.Text("File Size:  ").Dec(st.st_size, 10, ' ', false).Text("  File Time:  ");
            AppendTime(out, st.st_mtime, utc_offset);
            out.Text("\r\n");
        }
        out.Text("\r\n");
    };
    ForEachMapsLine([&](const char* text) {
        const MapsLine m = ParseMapsLine(text);
        if (current[0] != '\0' && std::strcmp(m.path, current) == 0) {
            end = m.end;
            return;
        }
        emit();
        current[0] = '\0';
        if (m.path[0] == '/' && m.offset == 0 && std::strlen(m.path) < sizeof current) {
            std::strcpy(current, m.path);
            base = m.start;
            end = m.end;
        }
    });
    emit();
}

void FaultingModule(std::uint64_t address, char* out, std::size_t size) {
    std::strncpy(out, "Unknown", size - 1);
    out[size - 1] = '\0';
    ForEachMapsLine([&](const char* text) {
        const MapsLine m = ParseMapsLine(text);
        if (address >= m.start && address < m.end && m.path[0] == '/') {
            std::strncpy(out, FileNameOf(m.path), size - 1);
            out[size - 1] = '\0';
        }
    });
}

bool UnderDebugger() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    static char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* tracer = std::strstr(text, "TracerPid:");
    if (tracer == nullptr) return false;
    tracer += std::strlen("TracerPid:");
    while (*tracer == '\t' || *tracer == ' ') ++tracer;
    return *tracer != '0';
}

void WriteRecord(int fd, DumpRecordKind kind, const void* data, std::size_t size) {
    const DumpRecordHeader header{static_cast<std::uint32_t>(kind), 0, size};
    [[maybe_unused]] ssize_t n = ::write(fd, &header, sizeof header);
    if (size != 0) n = ::write(fd, data, size);
}

bool WriteDump(const Prepared& p, const DumpException& exception, const mcontext_t& mc) {
    const int fd =
        ::open(p.dump_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    bool ok = ::write(fd, kDumpSignature, sizeof kDumpSignature) == sizeof kDumpSignature;
    WriteRecord(fd, DumpRecordKind::kException, &exception, sizeof exception);
    std::uint64_t registers[NGREG];
    for (int i = 0; i < NGREG; ++i) registers[i] = static_cast<std::uint64_t>(mc.gregs[i]);
    WriteRecord(fd, DumpRecordKind::kRegisters, registers, sizeof registers);
    static std::uint8_t memory[8 + 12288];
    for (const auto& [start, length] :
         {std::pair<std::uint64_t, std::size_t>{static_cast<std::uint64_t>(mc.gregs[REG_RIP]), 16},
          {static_cast<std::uint64_t>(mc.gregs[REG_RSP]), 12288}}) {
        std::memcpy(memory, &start, 8);
        const std::size_t n = SafeRead(start, memory + 8, length);
        WriteRecord(fd, DumpRecordKind::kMemory, memory, 8 + n);
    }
    // The maps text: header first with the size patched in afterwards.
    const off_t header_at = ::lseek(fd, 0, SEEK_CUR);
    WriteRecord(fd, DumpRecordKind::kText, nullptr, 0);
    std::uint64_t text_size = 0;
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        static char chunk[4096];
        for (ssize_t n; (n = ::read(maps, chunk, sizeof chunk)) > 0;) {
            if (::write(fd, chunk, static_cast<std::size_t>(n)) != n) ok = false;
            text_size += static_cast<std::uint64_t>(n);
        }
        ::close(maps);
    }
    const DumpRecordHeader text_header{static_cast<std::uint32_t>(DumpRecordKind::kText), 0,
                                       text_size};
    if (header_at < 0 || ::pwrite(fd, &text_header, sizeof text_header, header_at) !=
                             static_cast<ssize_t>(sizeof text_header)) {
        ok = false;
    }
    ::close(fd);
    return ok;
}

// Starts the tool; true when execve succeeded (a close-on-exec pipe tells).
bool StartTool(Prepared& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t child = ::_Fork();
    if (child == 0) {
        ::execve(p.tool_path.c_str(), p.tool_argv.data(), environ);
        const int error = errno;
        [[maybe_unused]] const ssize_t n = ::write(fds[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(fds[1]);
    bool started = false;
    if (child > 0) {
        int error = 0;
        ssize_t n;
        do {
            n = ::read(fds[0], &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        started = n == 0;  // closed by a successful exec
    }
    ::close(fds[0]);
    return started;
}

void EndWithSignal(int signal_number) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal_number, &dfl, nullptr);
    ::raise(signal_number);  // delivered with the default action when the handler returns
}

void CrashHandler(int signal_number, siginfo_t* info, void* context) {
    if (g_once.exchange(true) || g_prepared == nullptr) {
        EndWithSignal(signal_number);
        return;
    }
    Prepared& p = *g_prepared;
    const mcontext_t& mc = static_cast<ucontext_t*>(context)->uc_mcontext;
    const std::uint64_t rip = static_cast<std::uint64_t>(mc.gregs[REG_RIP]);
    const std::uint64_t rsp = static_cast<std::uint64_t>(mc.gregs[REG_RSP]);
    const std::uint64_t fault = reinterpret_cast<std::uint64_t>(info->si_addr);
    const bool at_stack = signal_number == SIGSEGV && fault + 65536 >= rsp && fault < rsp + 65536;
    const std::uint32_t code = ExceptionCodeForSignal(signal_number, info->si_code, at_stack);

    const int fd = ::open(p.report_path.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_SYNC, 0600);
    if (fd < 0) {
        DebugOutput("Error creating exception report\r\n");
        EndWithSignal(signal_number);
        return;
    }
    ::fchmod(fd, 0600);  // an older report may have had another mode
    static char module[256];
    FaultingModule(rip, module, sizeof module);
    static ReportBuffer out;
    out.Reset(fd);
    out.Text(p.program_stem).Text(" caused ").Text(GetExceptionName(code)).Text(" (0x");
    out.Hex(code, 8).Text(") \r\nin module ").Text(module).Text(" at ");
    out.Hex(static_cast<std::uint64_t>(mc.gregs[REG_CSGSFS]) & 0xFFFF, 4).Text(":").Hex(rip, 16);
    out.Text(".\r\n\r\n");
    out.Text("Exception handler called in ").Text(p.program_path).Text(".\r\n");
    AppendSystemPart(out, p);
    if (code == 0xC0000005u) {
        const bool write = (static_cast<std::uint64_t>(mc.gregs[REG_ERR]) & 2u) != 0;
        out.Text(write ? "Write to" : "Read from").Text(" location ").Hex(fault, 16);
        out.Text(" caused an access violation.\r\n");
    }
    AppendRegisters(out, mc);
    AppendCodeBytes(out, rip);
    AppendStack(out, rsp);
    AppendModules(out, p.utc_offset_seconds);
    out.Flush();
    ::close(fd);

    const DumpException exception{static_cast<std::uint32_t>(signal_number), info->si_code, code,
                                  static_cast<std::uint32_t>(::syscall(SYS_gettid)), fault};
    if (!WriteDump(p, exception, mc)) {
        const int dump = ::open(p.dump_path.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        const char* text = "Unable to create crash dump file!";
        if (dump < 0 || ::write(dump, text, std::strlen(text)) < 0) {
            DebugOutput("NFX ==> Error creating CrashDump\r\n");
        }
        if (dump >= 0) ::close(dump);
    }
    if (!UnderDebugger()) StartTool(p);
    EndWithSignal(signal_number);
}

long UtcOffsetSeconds() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local.tm_gmtoff;
}

}  // namespace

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
            return 0;
    }
}

namespace internal {

bool InstallCrashReportFor(const CrashReportOptions& options, std::span<const int> signals) {
    auto* p = new Prepared;
    std::string home =
        options.home_dir.empty() ? GetHomeDirectory(kProductKey, kHomeValue) : options.home_dir;
    if (!home.empty() && home.back() != '/') home.push_back('/');
    p->report_path = home + "nfxeh.txt";
    p->dump_path = home + "nfxmem.dmp";
    p->program_path = options.program_path.empty() ? platform::ProgramPath() : options.program_path;
    if (p->program_path.empty()) p->program_path = "Unknown";
    p->program_file = std::string(platform::FileNamePart(p->program_path));
    const std::size_t dot = p->program_file.rfind('.');
    p->program_stem = dot == std::string::npos ? p->program_file : p->program_file.substr(0, dot);
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    p->user = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
                      found != nullptr
                  ? entry.pw_name
                  : "Unknown";
    const std::size_t slash = p->program_path.rfind('/');
    const std::string program_dir =
        slash == std::string::npos ? std::string() : p->program_path.substr(0, slash + 1);
    p->tool_path = options.tool_path.empty() ? program_dir + "nfxeh" : options.tool_path;
    p->tool_args = {p->tool_path, "/module", p->program_file};
    if (options.background) p->tool_args.push_back("/background");
    p->tool_args.push_back("/path");
    p->tool_args.push_back(home);
    for (std::string& a : p->tool_args) p->tool_argv.push_back(a.data());
    p->tool_argv.push_back(nullptr);
    p->utc_offset_seconds = UtcOffsetSeconds();
    p->processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    const platform::PlatformProfile profile = platform::CurrentPlatformProfile();
    p->platform_id = static_cast<std::uint32_t>(profile.platform_id);
    p->major = profile.major;
    p->minor = profile.minor;

    if (g_alternate_stack == nullptr) g_alternate_stack = new char[kAltStackSize];
    stack_t stack{};
    stack.ss_sp = g_alternate_stack;
    stack.ss_size = kAltStackSize;
    stack_t previous_stack{};
    if (::sigaltstack(&stack, &previous_stack) != 0) {
        delete p;
        return false;
    }
    Prepared* const previous_prepared = g_prepared;
    g_prepared = p;  // kept for the life of the process
    struct sigaction action {};
    action.sa_sigaction = CrashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    std::vector<struct sigaction> previous(signals.size());
    std::size_t installed = 0;
    while (installed < signals.size() &&
           ::sigaction(signals[installed], &action, &previous[installed]) == 0) {
        ++installed;
    }
    if (installed == signals.size()) return true;
    // All or nothing: a process left with half its handlers would report some faults and not
    // others.
    while (installed > 0) {
        --installed;
        ::sigaction(signals[installed], &previous[installed], nullptr);
    }
    ::sigaltstack(&previous_stack, nullptr);
    g_prepared = previous_prepared;
    delete p;
    return false;
}

}  // namespace internal

bool InstallCrashReport(const CrashReportOptions& options) {
    return internal::InstallCrashReportFor(options, kSignals);
}

}  // namespace nfx::common
