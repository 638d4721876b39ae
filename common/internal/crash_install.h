#pragma once
// The installation of the crash report over a given set of signals, so that a test can make one
// of them fail (SIGKILL cannot be caught).

#include <span>

#include "common/crash_report.h"

namespace nfx::common::internal {

// As InstallCrashReport, for the signals given. On failure every handler set so far, the
// alternate stack and the prepared report are put back as they were.
[[nodiscard]] bool InstallCrashReportFor(const CrashReportOptions& options,
                                         std::span<const int> signals);

}  // namespace nfx::common::internal
