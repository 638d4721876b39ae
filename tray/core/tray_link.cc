#include "tray/core/tray_link.h"

#include <cerrno>
#include <cstdio>

#include "common/platform_tests.h"
#include "platform/proc/process.h"
#include "platform/registry/registry.h"
#include "service/engine/shared_block.h"

namespace nfx::tray {

TrayLink::TrayLink(console::Prompter& prompter, bool is_admin)
    : link_(frame_, prompter, {}, console::SignalVariant::kNotifier), is_admin_(is_admin) {}

bool TrayLink::IsServiceActive() { return console::ServiceLink::IsServiceActive(); }

bool TrayLink::MapSharedBlock() {
    if (!IsServiceActive()) {
        frame_.Unmap();
        return false;
    }
    return frame_.Map();
}

bool TrayLink::IsAllowAllState() {
    return !MapSharedBlock() || frame_.ServiceMode() == engine::kModeAllowAll;
}

bool TrayLink::IsBlockAllState() {
    return MapSharedBlock() && frame_.ServiceMode() == engine::kModeBlockAll;
}

bool TrayLink::IsConfigured() {
    if (!is_admin_) return true;
    if (!MapSharedBlock()) return false;
    const engine::SharedBlockView block = frame_.view();
    for (std::uint32_t i = 0; i < engine::kAdapterCapacity; ++i) {
        if (block.U32(engine::block::kGroupWords + i * 4u) == 1) return true;
    }
    return false;
}

bool TrayLink::Privileged() const { return common::IsWin9x() || is_admin_; }

std::uint32_t TrayLink::AllowAll() { return MapSharedBlock() ? link_.AllowAll() : 1; }
std::uint32_t TrayLink::BlockAll() { return MapSharedBlock() ? link_.BlockAll() : 1; }
std::uint32_t TrayLink::Enforce() { return MapSharedBlock() ? link_.Enforce() : 1; }

MenuStates ComputeMenuStates(bool logged_in, bool service_active, bool block_maps, bool allow_all,
                             bool block_all) {
    MenuStates states;
    states.allow_all = logged_in && service_active && !allow_all && !block_all;
    states.enforce = logged_in && service_active && (allow_all || block_all);
    states.stop = logged_in && block_maps;
    states.start = logged_in && !block_maps;
    return states;
}

bool LaunchProblemReport(const std::string& program_folder, const std::string& home) {
    reg::Key key;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, "Software\\Zanthor\\Velmora\\ErrorHandler",
                       reg::Access::kReadWrite, key) != 0) {
        return false;
    }
    std::uint32_t display = 1;
    std::string module;
    if (key.GetDword("Display", display) != 0 || display != 0 ||
        key.GetString("Module", module) != 0 || module.size() > 261) {
        return false;
    }
    pid_t pid = 0;
    if (proc::SpawnDetached({program_folder + "nfxeh", "/old", "/module", module, "/path", home},
                            pid) != 0) {
        return false;
    }
    (void)key.SetDword("Display", 1);
    return true;
}

void RunConsole(const std::string& program_folder, console::Prompter& prompter) {
    pid_t pid = 0;
    const platform::Status status = proc::SpawnDetached({program_folder + "nfxAdmin"}, pid);
    if (status != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "Unable to run Administrator [Code - %d]",
                      static_cast<int>(status));
        prompter.ShowMessage(text, "", console::BoxIcon::kError);
    }
}

}  // namespace nfx::tray
