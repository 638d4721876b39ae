#pragma once
// Shared check of the stream fuzzers: whatever a reader makes of the input, writing it and reading
// that back must give the same bytes again.
#include <cstdint>
#include <span>
#include <vector>

namespace nfx::storage::fuzz {

inline void Expect(bool condition) {
    if (!condition) __builtin_trap();
}

// parse(bytes, value) fills a fresh value; serialize(value) returns its stream.
template <typename Value, typename Parse, typename Serialize>
void CheckStable(std::span<const std::uint8_t> input, Parse parse, Serialize serialize) {
    Value first{};
    if (!parse(input, first)) return;
    const std::vector<std::uint8_t> once = serialize(first);
    Value second{};
    Expect(parse(once, second));
    Expect(serialize(second) == once);
}

}  // namespace nfx::storage::fuzz
