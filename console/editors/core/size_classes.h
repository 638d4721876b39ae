#pragma once
// The size classes of the Optimizations page: five classes (1 "Tiny" .. 5 "Huge" for buffers,
// "10 MB" .. "1000 MB" for log files) and the values the service takes for them.
//
// Threads: any.

#include <cstdint>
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

}  // namespace nfx::editors
