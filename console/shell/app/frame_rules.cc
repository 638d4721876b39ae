#include "console/shell/app/frame_rules.h"

#include "protocol/service/shared_block.h"

namespace nfx::console {

FrameEnabling ComputeEnabling(bool active, std::uint8_t mode, bool win9x, bool lsp_installed) {
    FrameEnabling e;
    const bool enforcing = mode == engine::kModeEnforce;
    e.app_activity = active;
    e.allow_all = active && enforcing;
    e.block_all = active && enforcing;
    e.enforce = active && (mode == engine::kModeAllowAll || mode == engine::kModeBlockAll);
    e.start_tool = !active;
    e.shutdown_tool = active;
    e.start_menu = win9x && !active;
    e.stop_menu = win9x && active;
    e.install_lsp = win9x && !lsp_installed;
    e.uninstall_lsp = win9x && lsp_installed;
    return e;
}

std::string_view ServiceStateText(bool active, std::uint8_t mode) {
    if (!active) return "Stopped";
    if (mode == engine::kModeAllowAll) return "Allow All";
    if (mode == engine::kModeBlockAll) return "Block All";
    return "Running";
}

ConfigChangeAction OnConfigChanged(bool block_mapped, std::uint32_t recording_full) {
    return block_mapped && recording_full == 0 ? ConfigChangeAction::kRefreshAdapters
                                               : ConfigChangeAction::kMonitorFull;
}

}  // namespace nfx::console
