#include "service/host/stores/dfl_log_probe.h"

#include <string>

#include "service/host/stores/dfl_stores.h"
#include "service/host/stores/service_log.h"

namespace nfx::host {

bool DflLogStreamProbe::StoreAvailable(std::string_view store) {
    const ScopedDflStore held(store);
    return static_cast<bool>(held);
}

std::optional<std::uint64_t> DflLogStreamProbe::StreamSize(std::string_view store,
                                                           std::string_view stream) {
    const ScopedDflStore held(store);
    if (!held) return std::nullopt;
    std::unique_ptr<storage::StorageStream> open;
    if (held.file()->OpenStream(stream, storage::kModeRead, &open) != 0) return std::nullopt;
    std::uint32_t size = 0;
    if (open->GetSize(&size) != 0) return 0;
    return size;
}

void LogReportLogError(std::string_view function, std::string_view message) {
    ServiceLog(message, "nfxlogs", 0, function, "E");
}

}  // namespace nfx::host
