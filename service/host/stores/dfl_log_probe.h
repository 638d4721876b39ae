#pragma once
// The report logs' sizes as the service's own stores hold them, for the log-size measurement
// (log_limits.h), and that measurement's error lines in the service log (source "nfxlogs").
//
// Any thread may call these; each call takes the store for its own length only, so the caller
// must not hold that store.

#include <string_view>

#include "service/host/core/log_limits.h"

namespace nfx::host {

class DflLogStreamProbe final : public LogStreamProbe {
public:
    [[nodiscard]] bool StoreAvailable(std::string_view store) override;
    [[nodiscard]] std::optional<std::uint64_t> StreamSize(std::string_view store,
                                                          std::string_view stream) override;
};

// One error line of the log-size code in the service log.
void LogReportLogError(std::string_view function, std::string_view message);

}  // namespace nfx::host
