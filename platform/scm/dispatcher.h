#pragma once
// The service side of service control: the control dispatcher of a service process.
//
// StartServiceCtrlDispatcher is called by the service program's main thread (the dispatcher
// thread). It attaches the process to the service's status block, serves the control socket,
// starts service_main on its own thread (the service thread) and returns when service_main has
// returned. service_main registers its handler with RegisterServiceCtrlHandlerEx and reports
// with SetServiceStatus; the handler is always called on the dispatcher thread, one control at a
// time, and the controller gets its reply when the handler has returned. The dispatcher serves
// every connection of the control socket as its request arrives, on the bounded local-socket loop
// (platform/base/local_server.h): a connection that sends no request within 250 ms is dropped,
// and one user holds at most 8 of the 64 connections held at once, so neither idle connections
// nor one user's flood hold up anybody else's control.
//
// Access: interrogate is open to every local user; every other control needs an administrator:
// root or the user the service itself runs as, taken from the connecting socket's peer
// credentials (SO_PEERCRED), never from anything the caller sends. Controls outside the accepted
// set are refused with 1052 (see internal/control_wire.h for the whole rule).
//
// Under systemd (NOTIFY_SOCKET set) each status report is also sent as a notification: readiness
// on running, stopping with the checkpoint on stop pending.
//
// Termination signals: with a termination control set, SIGTERM and SIGINT (SIGINT only when the
// process did not start with it ignored, as a background job does) stop the service the way that
// control from a controller does. The signal handler only counts the signal on an eventfd; a
// watcher thread of the dispatcher reads it and sends the control on the control socket as the
// process's own user, so the service's handler runs on the dispatcher thread like for any other
// controller. A signal that comes while the service starts is held until it reports running (or
// has stopped); once the control has been taken, or once the service stops, further signals change
// nothing. The handlers stay installed for the life of the process: a signal that comes after the
// dispatcher has returned is counted and ignored.

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/base/status.h"
#include "platform/scm/service_types.h"

namespace nfx::scm {

// The handler's result goes nowhere but is kept for the product's HandlerEx signature.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type,
                                                   const void* event_data)>;

struct DispatcherOptions {
    // The control SIGTERM and SIGINT deliver (the service's stop); 0 leaves both signals as the
    // process has them.
    std::uint32_t termination_control = 0;
};

// Serves the service until service_main returns. 0 then; 1056 when another process already
// serves this service; 87 for a second dispatcher in one process or an empty name; else the
// status of a failed set-up (status file, socket, signal handlers). The status block reads stopped
// afterwards.
[[nodiscard]] platform::Status StartServiceCtrlDispatcher(std::string_view service_name,
                                                          const std::function<void()>& service_main,
                                                          const DispatcherOptions& options = {});

using StatusHandle = std::uint32_t;

// Registers the handler of the service this process dispatches. Returns a non-zero handle, or 0
// when no dispatcher runs for that name in this process. Call from the service thread.
[[nodiscard]] StatusHandle RegisterServiceCtrlHandlerEx(std::string_view service_name,
                                                        ControlHandler handler);

// Publishes a status report (whole block, one update) to every controller and, under systemd, as a
// notification. False for a handle that RegisterServiceCtrlHandlerEx did not give. Any thread.
bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status);

}  // namespace nfx::scm
