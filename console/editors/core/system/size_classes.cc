#include "console/editors/core/system/size_classes.h"

#include <array>
#include <cstring>

#include "protocol/service/shared_block.h"

namespace nfx::editors {

namespace {

// Values per class 1..5; a value up to a class's entry reads as that class.
constexpr std::array<std::array<std::uint32_t, 5>, 4> kValues = {{
    {8, 16, 32, 48, 64},                      // alerts buffer
    {31, 61, 271, 541, 1051},                 // activity buffer
    {8, 16, 32, 64, 128},                     // recording buffer
    {10000, 50000, 100000, 500000, 1000000},  // file, KB
}};
constexpr std::array<std::string_view, 5> kBufferNames = {"Tiny", "Small", "Medium", "Large",
                                                          "Huge"};
constexpr std::array<std::string_view, 5> kFileNames = {"10 MB", "50 MB", "100 MB", "500 MB",
                                                        "1000 MB"};

std::size_t Index(SizeKind kind, int size_class) {
    if (size_class < kSmallestSizeClass || size_class > kLargestSizeClass) {
        return kind == SizeKind::kFile ? 0 : 1;
    }
    return static_cast<std::size_t>(size_class - 1);
}

}  // namespace

std::uint32_t SizeClassValue(SizeKind kind, int size_class) {
    return kValues[static_cast<std::size_t>(kind)][Index(kind, size_class)];
}

std::string_view SizeClassName(SizeKind kind, int size_class) {
    return (kind == SizeKind::kFile ? kFileNames : kBufferNames)[Index(kind, size_class)];
}

int SizeClassOf(SizeKind kind, std::uint32_t value) {
    const auto& bounds = kValues[static_cast<std::size_t>(kind)];
    // Classes 1..4 by their upper bounds; beyond class 4 a buffer is class 5 whatever its size.
    for (std::size_t i = 0; i < 4; ++i) {
        if (value <= bounds[i]) return static_cast<int>(i + 1);
    }
    if (kind == SizeKind::kFile && value > bounds[4]) return 1;
    return 5;
}

namespace {

constexpr std::size_t kOffset = engine::block::kLogLimits;
static_assert(engine::block::kLanBuffers == kOffset + 12 &&
              engine::block::kInternetBuffers == kOffset + 24 &&
              engine::block::kTrustCapacityField == kOffset + kLogLimitsBlockSize);

}  // namespace

std::optional<LogLimitsBlock> ReadLogLimitsBlock(std::span<const std::uint8_t> block) {
    if (block.size() < kOffset + kLogLimitsBlockSize) return std::nullopt;
    LogLimitsBlock limits;
    std::memcpy(limits.files.data(), block.data() + kOffset, 12);
    std::memcpy(limits.lan.data(), block.data() + kOffset + 12, 12);
    std::memcpy(limits.internet.data(), block.data() + kOffset + 24, 12);
    return limits;
}

bool WriteLogLimitsBlock(const LogLimitsBlock& limits, std::span<std::uint8_t> block) {
    if (block.size() < kOffset + kLogLimitsBlockSize) return false;
    std::memcpy(block.data() + kOffset, limits.files.data(), 12);
    std::memcpy(block.data() + kOffset + 12, limits.lan.data(), 12);
    std::memcpy(block.data() + kOffset + 24, limits.internet.data(), 12);
    return true;
}

OptimizationClasses ClassesOfLimits(const LogLimitsBlock& limits) {
    constexpr SizeKind kBuffers[] = {SizeKind::kAlertsBuffer, SizeKind::kActivityBuffer,
                                     SizeKind::kRecordingBuffer};
    OptimizationClasses classes;
    classes.alerts_file = SizeClassOf(SizeKind::kFile, limits.files[0]);
    classes.activity_file = SizeClassOf(SizeKind::kFile, limits.files[1]);
    for (std::size_t i = 0; i < 3; ++i) {
        classes.internet[i] = SizeClassOf(kBuffers[i], limits.internet[i]);
        classes.lan[i] = SizeClassOf(kBuffers[i], limits.lan[i]);
    }
    return classes;
}

LogLimitsBlock LimitsOfClasses(const OptimizationClasses& classes, std::uint32_t record_size_mb) {
    constexpr SizeKind kBuffers[] = {SizeKind::kAlertsBuffer, SizeKind::kActivityBuffer,
                                     SizeKind::kRecordingBuffer};
    LogLimitsBlock limits;
    limits.files = {SizeClassValue(SizeKind::kFile, classes.alerts_file),
                    SizeClassValue(SizeKind::kFile, classes.activity_file), record_size_mb * 1024u};
    for (std::size_t i = 0; i < 3; ++i) {
        limits.internet[i] = SizeClassValue(kBuffers[i], classes.internet[i]);
        limits.lan[i] = SizeClassValue(kBuffers[i], classes.lan[i]);
    }
    return limits;
}

std::optional<PortRange> ParsePortRange(std::string_view from, std::string_view to,
                                        std::string_view& error) {
    const auto number = [](std::string_view text) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return std::nullopt;
        }
        return value;
    };
    const auto first = number(from);
    const auto last = number(to);
    if (!first || !last) {
        error = kPortRangeText;
        return std::nullopt;
    }
    const std::uint32_t end = *last == 0 ? *first : *last;
    if (end < *first) {
        error = kPortOrderText;
        return std::nullopt;
    }
    return PortRange{static_cast<std::uint16_t>(*first), static_cast<std::uint16_t>(end)};
}

}  // namespace nfx::editors
