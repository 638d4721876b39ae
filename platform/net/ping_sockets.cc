/*
 * Reads a /proc socket table into memory and turns its lines into TcpSocketEnds. DumpTable
 * collects the text and hands it to ParseSocketTable, which gives each line to Row; Row walks the
 * fields in order with one shared position. A malformed field drops just its row, while a failed
 * open or read is returned as an errno. FindPingSocket takes a new dump on each call and picks
 * from it.
 */
#include "platform/net/ping_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace nfx::net {
namespace {

// The table grows by one row of about 150 bytes per socket: 16 MiB is beyond kMaxTableRows.
constexpr std::size_t kMaxTableBytes = std::size_t{16} << 20;

// The next field of `line` from `at` (spaces skipped), or empty at its end.
std::string_view NextField(std::string_view line, std::size_t& at) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ') ++at;
    // At the end of the line this is empty, which Hex and Decimal reject, so a row cut short fails
    // at its first missing number.
    return line.substr(start, at - start);
}

// A hexadecimal number of 1 to `digits` digits, all of `text`.
std::optional<std::uint32_t> Hex(std::string_view text, std::size_t digits) {
    // Callers ask for at most 8 digits, so the shifts below cannot push bits out of the 32-bit
    // value.
    if (text.empty() || text.size() > digits) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        // For "1F" the value goes 0, 1, then 1 << 4 | 15 = 31.
        value = value << 4 | digit;
    }
    return value;
}

// A decimal number of 1 to 10 digits that fits 32 bits, all of `text`.
std::optional<std::uint32_t> Decimal(std::string_view text) {
    // Ten digits reach at most 9999999999, which the 64-bit sum holds, so one range check after
    // the loop is enough: 4294967295 passes and 4294967296 does not.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// "AAAAAAAA:PPPP": the address as the kernel prints its network-order word, the port in host
// order.
bool End(std::string_view field, std::uint32_t& address, std::uint16_t& port) {
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    const std::optional<std::uint32_t> word = Hex(field.substr(0, colon), 8);
    const std::optional<std::uint32_t> number = Hex(field.substr(colon + 1), 4);
    // Hex accepts shorter numbers, so the colon's place is what demands exactly 8 address digits;
    // the port may have 1 to 4.
    if (!word || !number || colon != 8) return false;
    address = ntohl(*word);
    port = static_cast<std::uint16_t>(*number);
    return true;
}

std::optional<TcpSocketEnds> Row(std::string_view line) {
    std::size_t at = 0;
    const std::string_view slot = NextField(line, at);
    if (slot.size() < 2 || slot.back() != ':') return std::nullopt;
    TcpSocketEnds ends;
    // The two calls advance the same position, so local must be read before remote; || guarantees
    // that order.
    if (!End(NextField(line, at), ends.local_address, ends.local_port) ||
        !End(NextField(line, at), ends.remote_address, ends.remote_port)) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> state = Hex(NextField(line, at), 2);
    if (!state) return std::nullopt;
    ends.state = static_cast<std::uint8_t>(*state);
    // tx_queue:rx_queue, tr:tm->when, retrnsmt: not read.
    for (int skipped = 0; skipped < 3; ++skipped) {
        if (NextField(line, at).empty()) return std::nullopt;
    }
    const std::optional<std::uint32_t> uid = Decimal(NextField(line, at));
    (void)NextField(line, at);  // timeout
    // Whatever follows the inode is ignored, so differing trailing columns do not matter.
    const std::optional<std::uint32_t> inode = Decimal(NextField(line, at));
    if (!uid || !inode) return std::nullopt;
    ends.uid = *uid;
    ends.inode = *inode;
    return ends;
}

}  // namespace

void ParseSocketTable(std::string_view text, std::vector<TcpSocketEnds>& out) {
    // The heading line is not a row (its first field does not end with ':').
    std::size_t rows = 0;
    // The count covers lines, the heading and rejected ones included, so it bounds the work even
    // for text without a single valid row.
    while (!text.empty() && rows < kMaxTableRows) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // After a final newline end + 1 equals the size, which substr allows: it gives an empty
        // view and the loop ends.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++rows;
        if (const std::optional<TcpSocketEnds> row = Row(line)) out.push_back(*row);
    }
}

namespace {

int DumpTable(const char* path, std::vector<TcpSocketEnds>& out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        // One read may return just part of the table, so reading goes on until 0. At some 150
        // bytes a row, 65536 rows take about 9.8 MB, so the row limit is normally met before this
        // one.
        if (n == 0 || text.size() + static_cast<std::size_t>(n) > kMaxTableBytes) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Parsing waits until reading has succeeded, which is what keeps out untouched on an error.
    ParseSocketTable(text, out);
    return 0;
}

}  // namespace

int DumpPingSockets(std::vector<TcpSocketEnds>& out) { return DumpTable("/proc/net/icmp", out); }
int DumpRawSockets(std::vector<TcpSocketEnds>& out) { return DumpTable("/proc/net/raw", out); }

int FindPingSocket(std::uint32_t local_address, std::uint16_t identifier, TcpSocketEnds& out) {
    std::vector<TcpSocketEnds> sockets;
    if (const int error = DumpPingSockets(sockets); error != 0) return error;
    for (const TcpSocketEnds& socket : sockets) {
        // Both arguments are in host order, like the parsed rows. A socket bound to no address has
        // 0 here and matches whatever local_address is asked for; the first match in table order
        // wins.
        if (socket.local_port == identifier &&
            (socket.local_address == 0 || socket.local_address == local_address)) {
            out = socket;
            return 0;
        }
    }
    // A missing table file gives ENOENT too, through the failed open.
    return ENOENT;
}

}  // namespace nfx::net
