#pragma once
// The report formats that the service writes and the console and the taskbar notifier read: the
// alert slot, the lines of the alert and activity logs in "reports.dfl", and the alert ring in the
// notifier's alert share. One definition for both sides; nothing here touches a store, a mapping
// or a clock.
//
// Lines: TAB-separated fields, each field ending with a TAB, then the keyed CRC of every byte
// before it as "%08X" and a line feed. Texts that come from outside the service pass through
// BlankControlCharacters before they go into a line, so a field never holds a TAB or a line end.
// Lines are at most kMaxReportLine characters with their CRC and line feed.
//
// Alert ring: the notifier creates the share; the service writes slots and the write index, the
// notifier reads them and keeps its own read index. The share has no lock: the writer copies the
// whole slot first and publishes the write index after it with release ordering, and a reader
// that loads the index with acquire ordering sees the whole slot. Indices read from the share come
// from another process: anything outside 0 to 25 counts as 0 (nothing written yet).
//
// Byte order: little-endian throughout (static_assert below).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/nfxsdk/nfxsdk.h"
#include "protocol/reports/keyed_crc.h"

namespace nfx::host {

static_assert(std::endian::native == std::endian::little);  // records are stored little-endian

#pragma pack(push, 1)
// One alert as the alert handler builds it (the first 1,614 bytes) and as the alert ring carries
// it (the last three words added by the ring writer).
struct AlertSlot {
    std::uint32_t current_profile_id;
    std::uint32_t default_profile_id;
    std::uint32_t user_id;  // the adapter number for service alerts and completed alerts
    std::uint32_t default_user_id;
    std::uint32_t value;
    std::uint8_t month;
    std::uint8_t day;
    std::uint32_t year;
    std::uint8_t second;
    std::uint8_t minute;
    std::uint8_t hour;
    std::uint8_t zero0;
    std::uint8_t code;
    std::uint16_t flags;
    char headline[128];
    char address[64];
    char detail[256];
    char url_tail[256];
    char extra[64];
    char user_text[273];
    char application[260];
    char category[256];
    char mac[20];
    std::uint8_t zero1[4];
    std::uint32_t tick;              // ring only: tick count when the slot was written
    std::uint32_t direction;         // ring only: bit 0 of the alert's flags
    std::uint32_t application_flag;  // ring only: bit 1 of the alert's flags (0 or 2)
};
#pragma pack(pop)

inline constexpr std::size_t kAlertSlotSize = 1626;
inline constexpr std::size_t kAlertSlotFilledSize = 1614;  // what the alert handler fills
static_assert(sizeof(AlertSlot) == kAlertSlotSize);
static_assert(std::is_trivially_copyable_v<AlertSlot>);
static_assert(offsetof(AlertSlot, user_id) == 8 && offsetof(AlertSlot, value) == 16 &&
              offsetof(AlertSlot, month) == 20 && offsetof(AlertSlot, year) == 22 &&
              offsetof(AlertSlot, second) == 26 && offsetof(AlertSlot, code) == 30 &&
              offsetof(AlertSlot, flags) == 31 && offsetof(AlertSlot, headline) == 33 &&
              offsetof(AlertSlot, address) == 161 && offsetof(AlertSlot, detail) == 225 &&
              offsetof(AlertSlot, url_tail) == 481 && offsetof(AlertSlot, extra) == 737 &&
              offsetof(AlertSlot, user_text) == 801 && offsetof(AlertSlot, application) == 1074 &&
              offsetof(AlertSlot, category) == 1334 && offsetof(AlertSlot, mac) == 1590 &&
              offsetof(AlertSlot, tick) == kAlertSlotFilledSize &&
              offsetof(AlertSlot, direction) == 1618 &&
              offsetof(AlertSlot, application_flag) == 1622);

// The type text of an alert code ("?" for a code without one).
[[nodiscard]] std::string_view AlertTypeText(std::uint32_t code);

// Copies text into a fixed field: cut to the field less one byte, NUL-terminated, the rest zeroed.
template <std::size_t N>
void SetField(char (&field)[N], std::string_view text) {
    static_assert(N > 0);
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    for (std::size_t i = 0; i < N; ++i) field[i] = i < n ? text[i] : '\0';
}
// The text of a fixed field: up to its first NUL, never past its end.
template <std::size_t N>
[[nodiscard]] std::string_view FieldView(const char (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string_view(field, n);
}

// ---- report lines

inline constexpr std::size_t kMaxReportLine = 4095;
inline constexpr std::size_t kAlertLineFields = 14;     // TABs before the CRC of an alert line
inline constexpr std::size_t kActivityLineFields = 16;  // TABs before the CRC of an activity line

// The alert log line of a slot without its CRC (texts blanked of control characters).
[[nodiscard]] std::string AlertLineText(const AlertSlot& slot);

// The TCP state name of an activity record ("CLOSED" for any protocol but TCP, "ERROR" above 10).
[[nodiscard]] std::string_view TcpStateName(std::uint32_t protocol, std::uint32_t state);

// The activity log line of a record without its CRC. Addresses are not used: the end names are
// (the caller fills them).
[[nodiscard]] std::string ActivityLineText(const NfxActivityRecord& record);

struct SealedLine {
    std::string text;  // the line with its CRC and line feed
    std::uint32_t crc = 0;
};
// Appends the keyed CRC and the line feed; nullopt when the result would pass kMaxReportLine.
[[nodiscard]] std::optional<SealedLine> SealReportLine(std::string text, const CrcKeys& keys);

// A line read back: its fields (views into the line) or why it was refused.
struct ReportLineFields {
    std::vector<std::string_view> fields;  // the fields before the CRC
    std::string error;                     // empty when the line was accepted
};
// Splits one line (without its line feed) into its fields after checking that it holds between
// min_fields and max_fields TAB-ended fields and ends with the matching CRC (either letter case).
// Bounded by the line: nothing is read outside it.
[[nodiscard]] ReportLineFields SplitReportLine(std::string_view line, std::size_t min_fields,
                                               std::size_t max_fields, const CrcKeys& keys);

// The date key "YYYYMMDD" of a dated report stream name ("al%08x~%02x~MMDDYYYY.log" and the
// activity streams "cr..."): names of exactly 26 characters; nullopt for any other name.
[[nodiscard]] std::optional<std::string> ReportStreamDateKey(std::string_view name);

// ---- the alert ring of the notifier's alert share

inline constexpr std::string_view kAlertShareObjectName = "{F31C523A-B3CD-431e-9EF5-B4A74A41E146}";
inline constexpr std::size_t kAlertShareBytes = 760766;
inline constexpr std::size_t kRingOwnerOffset = 0;
inline constexpr std::size_t kRingReadIndexOffset = 6;
inline constexpr std::size_t kRingWriteIndexOffset = 7;
inline constexpr std::size_t kRingSlotsOffset = 8;
inline constexpr std::uint8_t kRingSlots = 25;
static_assert(kRingSlotsOffset + kRingSlots * kAlertSlotSize == 40658);  // the trust queue follows

// The index a valid ring takes after `current` (1 to 25); current outside 0 to 25 counts as 0.
[[nodiscard]] constexpr std::uint8_t NextRingIndex(std::uint8_t current) {
    if (current > kRingSlots) current = 0;
    return current == kRingSlots ? 1 : static_cast<std::uint8_t>(current + 1);
}

// Writes the slot image into the next slot of the share's ring and then publishes the write index
// (release). Returns the index written, 0 (nothing written) for a share below kAlertShareBytes. One
// writer at a time (the caller serialises).
std::uint8_t WriteRingSlot(std::span<std::byte> share, const AlertSlot& image);

// The notifier's side: the write index (acquire; 0 when out of range) and a copy of slot 1 to 25.
[[nodiscard]] std::uint8_t ReadRingWriteIndex(std::span<const std::byte> share);
[[nodiscard]] std::optional<AlertSlot> ReadRingSlot(std::span<const std::byte> share,
                                                    std::uint8_t index);

}  // namespace nfx::host
