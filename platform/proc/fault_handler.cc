#include "platform/proc/fault_handler.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace nfx::proc {

namespace {

constexpr std::size_t kAltStackSize = 256 * 1024;

FaultHandler g_handler = nullptr;
char* g_alternate_stack = nullptr;  // kept for the life of the process
std::atomic<bool> g_entered{false};

void EndWithSignal(int signal_number) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal_number, &dfl, nullptr);
    ::raise(signal_number);  // delivered with the default action when the handler returns
}

void OnFault(int signal_number, siginfo_t* info, void* context) {
    const FaultHandler handler = g_handler;
    if (g_entered.exchange(true) || handler == nullptr) {
        EndWithSignal(signal_number);
        return;
    }
    FaultContext fault;
    fault.signal_number = signal_number;
    fault.signal_code = info->si_code;
    fault.fault_address = reinterpret_cast<std::uint64_t>(info->si_addr);
    fault.context = static_cast<const ucontext_t*>(context);
    fault.thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    handler(fault);
    EndWithSignal(signal_number);
}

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

void SkipField(const char*& p) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
}

MappedRegion ParseMapsLine(const char* text) {
    MappedRegion m;
    const char* p = text;
    m.start = ParseHex(p);
    if (*p == '-') ++p;
    m.end = ParseHex(p);
    SkipField(p);  // permissions
    while (*p == ' ') ++p;
    m.offset = ParseHex(p);
    SkipField(p);  // device
    SkipField(p);  // inode
    while (*p == ' ') ++p;
    m.path = p;
    return m;
}

}  // namespace

bool InstallFaultHandler(FaultHandler handler, std::span<const int> signals) {
    if (g_alternate_stack == nullptr) g_alternate_stack = new char[kAltStackSize];
    stack_t stack{};
    stack.ss_sp = g_alternate_stack;
    stack.ss_size = kAltStackSize;
    stack_t previous_stack{};
    if (::sigaltstack(&stack, &previous_stack) != 0) return false;
    const FaultHandler previous_handler = g_handler;
    g_handler = handler;
    struct sigaction action {};
    action.sa_sigaction = OnFault;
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
    g_handler = previous_handler;
    return false;
}

std::size_t SafeRead(std::uint64_t address, void* out, std::size_t n) {
    iovec local{out, n};
    iovec remote{reinterpret_cast<void*>(address), n};
    const ssize_t r = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
}

void WriteDebugOutput(const char* text) {
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
}

void SignalSafeText::Reset(int fd, std::size_t flush_above) {
    fd_ = fd;
    flush_above_ = flush_above < kCapacity ? flush_above : kCapacity - 1;
    length_ = 0;
    ok_ = true;
}

bool SignalSafeText::Flush() {
    std::size_t done = 0;
    bool written = true;
    while (done < length_) {
        const ssize_t n = ::write(fd_, buffer_ + done, length_ - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    length_ = 0;
    ok_ = ok_ && written;
    return written;
}

SignalSafeText& SignalSafeText::Text(const char* text) { return Bytes(text, std::strlen(text)); }

SignalSafeText& SignalSafeText::Bytes(const char* bytes, std::size_t n) {
    if (length_ > flush_above_) Flush();
    for (std::size_t i = 0; i < n; ++i) {
        if (length_ == kCapacity) Flush();
        buffer_[length_++] = bytes[i];
    }
    return *this;
}

SignalSafeText& SignalSafeText::Hex(std::uint64_t value, int width) {
    char digits[17];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0 && n < 16);
    char out[17];
    int o = 0;
    for (int pad = width - n; pad > 0 && o < 16; --pad) out[o++] = '0';
    while (n > 0) out[o++] = digits[--n];
    return Bytes(out, static_cast<std::size_t>(o));
}

SignalSafeText& SignalSafeText::Dec(std::int64_t value, int width, char pad, bool right_align) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    std::uint64_t u =
        negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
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

void ForEachMappedRegion(void (*visit)(const MappedRegion& region, void* context), void* context) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    static char chunk[4096];
    static char line[1024];
    std::size_t line_length = 0;
    bool overlong = false;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                if (!overlong) {
                    line[line_length] = '\0';
                    visit(ParseMapsLine(line), context);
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

bool DebuggerAttached() {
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

bool StartProgramFromHandler(const char* path, char* const argv[]) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t child = ::_Fork();
    if (child == 0) {
        ::execve(path, argv, environ);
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

}  // namespace nfx::proc
