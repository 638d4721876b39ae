#pragma once
// The nfxsc command line: start, query and control services of the service database.
//
//   nfxsc start   NAME        starts the service and waits (at most 30 s) until it has left start
//                             pending; prints its status
//   nfxsc query   NAME        prints the service's status
//   nfxsc control NAME CODE   sends a control (1 to 255, decimal or 0x hexadecimal) and prints the
//                             status the service reported after handling it
//
// The status line reads "NAME STATE (accepts 0x..., exit code N, checkpoint N, wait hint N ms)"
// with STATE one of STOPPED, START_PENDING, STOP_PENDING, RUNNING, CONTINUE_PENDING,
// PAUSE_PENDING, PAUSED. Who may start and control a service is decided by service control
// (service_manager.h, dispatcher.h), not by the tool.

#include <ostream>
#include <string>
#include <vector>

#include "platform/scm/service_types.h"

namespace nfx::scm {

inline constexpr int kScToolOk = 0;
inline constexpr int kScToolError = 1;  // service control refused: message with its code
inline constexpr int kScToolUsage = 2;  // bad command line

// The status line of a service.
[[nodiscard]] std::string StatusLine(const std::string& name, const ServiceStatus& status);

// Runs one command (args without the program name); writes results to out and messages to err.
[[nodiscard]] int RunScTool(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err);

}  // namespace nfx::scm
