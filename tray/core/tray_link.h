#pragma once
// The notifier's road to the service and to the programs it starts: whether the service runs, its
// shared block (mode byte, adapter groups), the mode commands with the notifier's Signal, the
// problem-report tool and the console. Window thread only.

#include <cstdint>
#include <string>
#include <string_view>

#include "console/editors/password/console_password.h"
#include "console/shell/core/interfaces.h"
#include "console/shell/core/service_link.h"
#include "platform/kobj/file_mapping.h"

namespace nfx::tray {

class TrayLink {
public:
    // is_admin: whether the user counts as an administrator (taken once by the caller).
    TrayLink(console::Prompter& prompter, bool is_admin);

    [[nodiscard]] static bool IsServiceActive();
    // Maps the service's block once while the service runs; drops it (false) while it does not.
    // A user who may not write the block maps it read-only: its states are read, and the mode
    // commands refuse without a writable block.
    bool MapSharedBlock();
    // True when the block cannot be mapped or the service is in Allow All.
    [[nodiscard]] bool IsAllowAllState();
    // True when the block is mapped and the service is in Block All.
    [[nodiscard]] bool IsBlockAllState();
    // An administrator's service is configured once an adapter is in the Internet group; a plain
    // user cannot tell and counts it as configured.
    [[nodiscard]] bool IsConfigured();
    [[nodiscard]] bool CanAdminister() const { return is_admin_; }
    // Windows 9x, or an administrator on the NT family: the mode commands are offered.
    [[nodiscard]] bool Privileged() const;

    // The mode commands: each writes the mode byte only after the service took the command.
    std::uint32_t AllowAll();
    std::uint32_t BlockAll();
    std::uint32_t Enforce();

private:
    [[nodiscard]] std::uint8_t ReadU8(std::size_t offset) const;
    [[nodiscard]] std::uint32_t ReadU32(std::size_t offset) const;

    console::SharedBlockFrame frame_;
    kobj::FileMapping read_only_;  // the block, when frame_ cannot map it for writing
    console::ServiceLink link_;
    bool is_admin_;
};

// The menu's enabled items for the service's state (the Login item is always enabled).
struct MenuStates {
    bool allow_all = false;  // also Block All
    bool enforce = false;
    bool stop = false;
    bool start = false;
};
[[nodiscard]] MenuStates ComputeMenuStates(bool logged_in, bool service_active, bool block_maps,
                                           bool allow_all, bool block_all);

// The login's check of a typed password against the console password at where: true when it
// passes (also when no password is set). A password that cannot be read refuses every login, and
// is logged.
[[nodiscard]] bool CheckLoginPassword(std::string_view password,
                                      const editors::PasswordLocation& where);

// The problem-report tool after the service went down abnormally: when "Display" of the error
// handler's key is 0 and "Module" is set, starts nfxeh from program_folder with "/old /module
// <module> /path <home>" (each one argument) and writes "Display" 1. True when it was started.
[[nodiscard]] bool LaunchProblemReport(const std::string& program_folder, const std::string& home);

// Starts the console nfxAdmin from program_folder; a failure is shown in a box.
void RunConsole(const std::string& program_folder, console::Prompter& prompter);

}  // namespace nfx::tray
