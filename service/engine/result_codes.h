#pragma once
// The engine's handling of result codes (the codes themselves are the door's:
// protocol/service/result_codes.h). Engine operations return result codes and hand each to
// CheckResult, which raises a non-zero one as a ResultError; the command boundary (the executor)
// turns it back into the command's result.
// Thread-safe: everything here is constant.

#include <cstdint>
#include <exception>

#include "protocol/service/result_codes.h"

namespace nfx::engine {

// A raised result code. Only the command boundary (and the engine's thread and poster entries)
// catch it.
class ResultError : public std::exception {
public:
    explicit ResultError(ResultCode code) : code_(code) {}
    [[nodiscard]] ResultCode code() const { return code_; }
    [[nodiscard]] const char* what() const noexcept override { return GetErrorText(code_); }

private:
    ResultCode code_;
};

// Raises code as a ResultError when it is not 0.
inline void CheckResult(ResultCode code) {
    if (code != kResultSuccess) throw ResultError(code);
}
// Raises a signed 32-bit status (a registry result) the same way.
inline void CheckStatus(std::int32_t status) {
    if (status != 0) throw ResultError(static_cast<ResultCode>(status));
}

}  // namespace nfx::engine
