#include "protocol/reports/report_lines.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "protocol/reports/alert_codes.h"
#include "protocol/reports/text_fields.h"

namespace nfx::host {
namespace {

constexpr std::string_view kTcpStates[] = {
    "LISTENING", "SYNRCVD",  "SYNSENT", "FINWAIT1",    "FINWAIT2", "CLOSING",
    "CLOSEWAIT", "TIMEWAIT", "LASTACK", "ESTABLISHED", "CLOSED",
};

template <std::size_t N>
std::string Text(const char (&field)[N]) {
    return BlankControlCharacters(FieldView(field));
}

[[gnu::format(printf, 2, 3)]] void Append(std::string& out, const char* format, ...) {
    char buffer[64];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0)
        out.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

void AppendField(std::string& out, std::string_view text) {
    out.append(text);
    out.push_back('\t');
}

// The 9-byte time of an activity record: u8 month, u8 day, u16 year, u8 hour, minute, second,
// u16 milliseconds.
void AppendActivityTime(std::string& out, const std::uint8_t (&time)[9]) {
    const unsigned year = static_cast<unsigned>(time[2] | time[3] << 8);
    const unsigned milliseconds = static_cast<unsigned>(time[7] | time[8] << 8);
    Append(out, "%02u/%02u/%04u\t%02u:%02u:%02u:%03u\t", time[0], time[1], year, time[4], time[5],
           time[6], milliseconds);
}

}  // namespace

std::string_view AlertTypeText(std::uint32_t code) {
    const std::string_view name = AlertCodeRow(code).name;
    return name.empty() ? "?" : name;
}

std::string AlertLineText(const AlertSlot& slot) {
    std::string line;
    line.reserve(512);
    const std::uint32_t year = slot.year;
    const std::uint32_t user_id = slot.user_id;
    const std::uint32_t flags = slot.flags;
    Append(line, "%02u/%02u/%04u\t%02u:%02u:%02u\t%08X\t%02u\t", slot.month, slot.day, year,
           slot.hour, slot.minute, slot.second, user_id, slot.code);
    AppendField(line, Text(slot.headline));
    AppendField(line, Text(slot.address));
    AppendField(line, Text(slot.url_tail));
    AppendField(line, Text(slot.extra));
    AppendField(line, Text(slot.detail));
    AppendField(line, Text(slot.user_text));
    AppendField(line, Text(slot.application));
    AppendField(line, Text(slot.category));
    Append(line, "%04X\t", flags);
    AppendField(line, Text(slot.mac));
    return line;
}

std::string_view TcpStateName(std::uint32_t protocol, std::uint32_t state) {
    if (protocol != 6) return "CLOSED";
    return state < std::size(kTcpStates) ? kTcpStates[state] : "ERROR";
}

std::string ActivityLineText(const NfxActivityRecord& record) {
    std::string line;
    line.reserve(512);
    const unsigned first_port = record.first_port;
    const unsigned second_port = record.second_port;
    const std::uint64_t first_bytes = record.first_bytes;
    const std::uint64_t second_bytes = record.second_bytes;
    const std::uint32_t connection = record.connection_word;
    AppendField(line, Text(record.first_name));
    Append(line, "%u\t", first_port);
    AppendField(line, Text(record.second_name));
    Append(line, "%u\t%u\t", second_port, static_cast<unsigned>(record.protocol));
    AppendActivityTime(line, record.start_time);
    AppendActivityTime(line, record.end_time);
    AppendField(line, std::to_string(first_bytes));
    AppendField(line, std::to_string(second_bytes));
    AppendField(line, TcpStateName(record.protocol, record.tcp_state));
    Append(line, "%08X\t", connection);
    AppendField(line, Text(record.user_name));
    AppendField(line, Text(record.application));
    AppendField(line, Text(record.mac_text));
    return line;
}

std::optional<SealedLine> SealReportLine(std::string text, const CrcKeys& keys) {
    constexpr std::size_t kCrcAndEnd = 9;
    if (text.size() > kMaxReportLine - kCrcAndEnd) return std::nullopt;
    SealedLine sealed;
    sealed.crc = BuildSecureLineCRC(text, keys);
    char crc[10];
    std::snprintf(crc, sizeof crc, "%08X\n", sealed.crc);
    sealed.text = std::move(text);
    sealed.text.append(crc, kCrcAndEnd);
    return sealed;
}

ReportLineFields SplitReportLine(std::string_view line, std::size_t min_fields,
                                 std::size_t max_fields, const CrcKeys& keys) {
    ReportLineFields result;
    if (line.empty()) {
        result.error = "empty line";
        return result;
    }
    if (line.size() > kMaxReportLine) {
        result.error = "line too long";
        return result;
    }
    const std::size_t last_tab = line.rfind('\t');
    if (last_tab == std::string_view::npos) {
        result.error = "wrong field count";
        return result;
    }
    const std::string_view body = line.substr(0, last_tab + 1);
    const auto tabs = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\t'));
    if (tabs < min_fields || tabs > max_fields) {
        result.error = "wrong field count";
        return result;
    }
    const std::string_view stored = line.substr(last_tab + 1);
    char expected[9];
    std::snprintf(expected, sizeof expected, "%08X", BuildSecureLineCRC(body, keys));
    const auto upper = [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; };
    bool match = stored.size() == 8;
    for (std::size_t i = 0; match && i < 8; ++i) match = upper(stored[i]) == expected[i];
    if (!match) {
        result.error = "checksum mismatch";
        return result;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < tabs; ++i) {
        const std::size_t tab = body.find('\t', start);
        result.fields.push_back(body.substr(start, tab - start));
        start = tab + 1;
    }
    return result;
}

std::optional<std::string> ReportStreamDateKey(std::string_view name) {
    if (name.size() != 26) return std::nullopt;
    // "al%08x~%02x~MMDDYYYY.log": month and day at 14, year at 18.
    const std::string_view digits = name.substr(14, 8);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::string key(name.substr(18, 4));
    key.append(name.substr(14, 4));
    return key;
}

std::uint8_t WriteRingSlot(std::span<std::byte> share, const AlertSlot& image) {
    if (share.size() < kAlertShareBytes) return 0;
    std::atomic_ref<std::uint8_t> index(
        *reinterpret_cast<std::uint8_t*>(share.data() + kRingWriteIndexOffset));
    const std::uint8_t next = NextRingIndex(index.load(std::memory_order_relaxed));
    std::memcpy(share.data() + kRingSlotsOffset + (next - 1u) * kAlertSlotSize, &image,
                kAlertSlotSize);
    index.store(next, std::memory_order_release);
    return next;
}

std::uint8_t ReadRingWriteIndex(std::span<const std::byte> share) {
    // The notifier only reads the index; atomic_ref needs a non-const object, and the load does
    // not write.
    std::atomic_ref<std::uint8_t> index(*const_cast<std::uint8_t*>(
        reinterpret_cast<const std::uint8_t*>(share.data() + kRingWriteIndexOffset)));
    const std::uint8_t value = index.load(std::memory_order_acquire);
    return value > kRingSlots ? 0 : value;
}

std::optional<AlertSlot> ReadRingSlot(std::span<const std::byte> share, std::uint8_t index) {
    if (index == 0 || index > kRingSlots || share.size() < kAlertShareBytes) return std::nullopt;
    AlertSlot slot;
    std::memcpy(&slot, share.data() + kRingSlotsOffset + (index - 1u) * kAlertSlotSize,
                kAlertSlotSize);
    return slot;
}

}  // namespace nfx::host
