#pragma once
// The size classes of the Optimizations page: five classes (1 "Tiny" .. 5 "Huge" for buffers,
// "10 MB" .. "1000 MB" for log files), the values the service takes for them, the log-limit words
// of the service's shared block, and the proxy port ranges.
//
// Threads: any; the block is written only while the service waits for a command (the console's
// poster holds the block's command semaphore around it).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nfx::editors {

enum class SizeKind { kAlertsBuffer, kActivityBuffer, kRecordingBuffer, kFile };

inline constexpr int kSmallestSizeClass = 1;
inline constexpr int kLargestSizeClass = 5;

// The value written for a class; a class outside 1..5 counts as 2 for buffers and 1 for files.
[[nodiscard]] std::uint32_t SizeClassValue(SizeKind kind, int size_class);
// The name shown for a class, with the same fallback.
[[nodiscard]] std::string_view SizeClassName(SizeKind kind, int size_class);
// The class of a stored value: the first class whose upper bound it does not pass; buffers above
// class 5's bound are class 5, files above 1,000,000 KB are class 1.
[[nodiscard]] int SizeClassOf(SizeKind kind, std::uint32_t value);

// The nine log-limit words of the service's shared block, at byte offset 607154, little-endian:
// the file limits (KB) of alerts, activity and recording, then the alerts, activity and recording
// buffer sizes of the LAN group, then of the Internet group.
struct LogLimitsBlock {
    std::array<std::uint32_t, 3> files{};
    std::array<std::uint32_t, 3> lan{};
    std::array<std::uint32_t, 3> internet{};
};
inline constexpr std::size_t kLogLimitsBlockSize = 36;

// The words from the block's bytes (the whole block); nullopt when it is too short.
[[nodiscard]] std::optional<LogLimitsBlock> ReadLogLimitsBlock(std::span<const std::uint8_t> block);
// Writes the words into the block's bytes; false (nothing written) when it is too short.
[[nodiscard]] bool WriteLogLimitsBlock(const LogLimitsBlock& limits, std::span<std::uint8_t> block);

// The spins of the page: the two log files, then alerts, activity and recording of each side.
struct OptimizationClasses {
    int alerts_file = 1;
    int activity_file = 1;
    std::array<int, 3> internet{1, 1, 1};
    std::array<int, 3> lan{1, 1, 1};
};
[[nodiscard]] OptimizationClasses ClassesOfLimits(const LogLimitsBlock& limits);
// The words Save writes: the classes' values, and the recording file limit from the Internet
// group's recording size in MB.
[[nodiscard]] LogLimitsBlock LimitsOfClasses(const OptimizationClasses& classes,
                                             std::uint32_t record_size_mb);

inline constexpr std::string_view kPortOrderText =
    "'From' port should be less than or equal to 'To' port";
inline constexpr std::string_view kPortRangeText = "Ports are numbers from 0 to 65535";
inline constexpr std::string_view kPortErrorCaption = "Port Error";
struct PortRange {
    std::uint16_t from = 0;
    std::uint16_t to = 0;
    auto operator<=>(const PortRange&) const = default;
};
// The range of the two fields: an empty or 0 "to" takes "from"; error names the refusal (a value
// above 65535, or "to" below "from").
[[nodiscard]] std::optional<PortRange> ParsePortRange(std::string_view from, std::string_view to,
                                                      std::string_view& error);

}  // namespace nfx::editors
