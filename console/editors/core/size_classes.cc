#include "console/editors/core/size_classes.h"

#include <array>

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

}  // namespace nfx::editors
