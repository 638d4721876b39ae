/*
 * Reads the service's mode from its shared block, passes on the mode commands and starts two
 * helper programs. The mode queries and commands go through MapSharedBlock first, which keeps two
 * mappings: frame_, writable and shared with link_, and read_only_ as the fallback. ReadU8 and
 * ReadU32 then use whichever is there, frame_ first. ComputeMenuStates works on plain flags, so it
 * needs no running service.
 */
#include "tray/core/tray_link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/object_names.h"
#include "common/platform_tests.h"
#include "common/trace_log.h"
#include "platform/proc/process.h"
#include "platform/registry/registry.h"
#include "protocol/service/shared_block.h"

namespace nfx::tray {

TrayLink::TrayLink(console::Prompter& prompter, bool is_admin)
    : link_(frame_, prompter, {}, console::SignalVariant::kNotifier), is_admin_(is_admin) {}

bool TrayLink::IsServiceActive() { return console::ServiceLink::IsServiceActive(); }

// A true result promises a block that can be read, not one that can be written.
bool TrayLink::MapSharedBlock() {
    if (!IsServiceActive()) {
        // Both mappings go when the service is down, so a later start is mapped afresh instead of
        // being read through the earlier block.
        frame_.Unmap();
        read_only_.Close();
        return false;
    }
    // Tried on each call while the service runs, even with read_only_ open, so a writable view
    // takes over as soon as it can be had.
    if (frame_.Map()) return true;
    if (!read_only_.IsValid()) {
        (void)kobj::FileMapping::Open(common::GlobalObjectName(engine::kServiceSharedBlockName),
                                      kobj::kMapRead, engine::kServiceSharedBlockSize, {},
                                      read_only_);
    }
    return read_only_.IsValid();
}

// Call after MapSharedBlock: with no mapping the result is 0, which looks the same as a stored 0.
std::uint8_t TrayLink::ReadU8(std::size_t offset) const {
    if (frame_.mapped()) return frame_.view().U8(offset);
    if (!read_only_.IsValid()) return 0;
    return static_cast<std::uint8_t>(read_only_.view()[offset]);
}

std::uint32_t TrayLink::ReadU32(std::size_t offset) const {
    if (frame_.mapped()) return frame_.view().U32(offset);
    if (!read_only_.IsValid()) return 0;
    std::uint32_t value = 0;
    // Copying the bytes avoids a 32-bit load from an address that may not be aligned.
    std::memcpy(&value, read_only_.view().data() + offset, sizeof value);
    return value;
}

// With no block this is true and IsBlockAllState is false. Both are false only for a mapped block
// in another mode.
bool TrayLink::IsAllowAllState() {
    return !MapSharedBlock() || ReadU8(engine::block::kServiceMode) == engine::kModeAllowAll;
}

bool TrayLink::IsBlockAllState() {
    return MapSharedBlock() && ReadU8(engine::block::kServiceMode) == engine::kModeBlockAll;
}

bool TrayLink::IsConfigured() {
    if (!is_admin_) return true;
    if (!MapSharedBlock()) return false;
    for (std::uint32_t i = 0; i < engine::kAdapterCapacity; ++i) {
        // One 32-bit word per adapter: i = 3 reads 12 bytes past kGroupWords.
        if (ReadU32(engine::block::kGroupWords + i * 4u) == 1) return true;
    }
    return false;
}

bool TrayLink::Privileged() const { return common::IsWin9x() || is_admin_; }

// With no mapping at all, each of the three commands returns 1 without calling link_.
std::uint32_t TrayLink::AllowAll() { return MapSharedBlock() ? link_.AllowAll() : 1; }
std::uint32_t TrayLink::BlockAll() { return MapSharedBlock() ? link_.BlockAll() : 1; }
std::uint32_t TrayLink::Enforce() { return MapSharedBlock() ? link_.Enforce() : 1; }

// allow_all and enforce exclude each other, and a logged-in user gets exactly one of stop and
// start. Logged in with the service active, the block mapped and Allow All on, the result is
// enforce and stop.
MenuStates ComputeMenuStates(bool logged_in, bool service_active, bool block_maps, bool allow_all,
                             bool block_all) {
    MenuStates states;
    states.allow_all = logged_in && service_active && !allow_all && !block_all;
    states.enforce = logged_in && service_active && (allow_all || block_all);
    states.stop = logged_in && block_maps;
    states.start = logged_in && !block_maps;
    return states;
}

bool CheckLoginPassword(std::string_view password, const editors::PasswordLocation& where) {
    const editors::PasswordCheck check = editors::CheckConsolePassword(password, where);
    if (check.read_error != 0) {
        // Only the log tells an unreadable password from a wrong one; the caller sees the same
        // false.
        common::TraceLog(common::kTraceError,
                         "TrayApp: the console password cannot be read (error %u); logins are "
                         "refused",
                         static_cast<unsigned>(check.read_error));
    }
    return check.accepted;
}

bool LaunchProblemReport(const std::string& program_folder, const std::string& home) {
    reg::Key key;
    // Opened for writing because "Display" is set at the end; if that access is refused, the tool
    // is not started.
    if (reg::Key::Open(reg::RootKey::kLocalMachine, "Software\\Zanthor\\Velmora\\ErrorHandler",
                       reg::Access::kReadWrite, key) != 0) {
        return false;
    }
    std::uint32_t display = 1;
    std::string module;
    // A module of 261 characters still passes, one of 262 does not.
    if (key.GetDword("Display", display) != 0 || display != 0 ||
        key.GetString("Module", module) != 0 || module.size() > 261) {
        return false;
    }
    pid_t pid = 0;
    // The folder and the name are joined as they are, so program_folder must end with a separator.
    // "Display" changes only after a successful start, so a failed one can be tried again.
    if (proc::SpawnDetached({program_folder + "nfxeh", "/old", "/module", module, "/path", home},
                            pid) != 0) {
        return false;
    }
    (void)key.SetDword("Display", 1);
    return true;
}

void RunConsole(const std::string& program_folder, console::Prompter& prompter) {
    pid_t pid = 0;
    // Only a failure to start is reported; the console then runs on its own.
    const platform::Status status = proc::SpawnDetached({program_folder + "nfxAdmin"}, pid);
    if (status != 0) {
        // The longest text, with an 11-character code, is 48 characters and its terminator.
        char text[64];
        std::snprintf(text, sizeof text, "Unable to run Administrator [Code - %d]",
                      static_cast<int>(status));
        prompter.ShowMessage(text, "", console::BoxIcon::kError);
    }
}

}  // namespace nfx::tray
