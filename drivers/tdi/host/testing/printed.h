#pragma once
// Test helper: reading what a test program printed, one "<key> <value>" per line.
#include <cstddef>
#include <string>

namespace nfx::tdi_testing {

// The value printed after "<key> " at the start of a line, or "".
inline std::string PrintedAfter(const std::string& printed, const std::string& key) {
    std::size_t at = 0;
    while ((at = printed.find(key + " ", at)) != std::string::npos) {
        if (at == 0 || printed[at - 1] == '\n') {
            const std::size_t from = at + key.size() + 1;
            return printed.substr(from, printed.find('\n', from) - from);
        }
        ++at;
    }
    return {};
}

}  // namespace nfx::tdi_testing
