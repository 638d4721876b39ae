#pragma once
// The service's named objects as every program that opens them relies on: their names (each
// under common::GlobalObjectName of its text) and what each one says.
//
// The engine thread creates them (service/engine/named_objects.h); the console, the notifier and
// the service's own posters open them by these names:
//   ConfigureEvent      manual-reset  set by a poster, cleared by the configuration task
//   TimerWakeEvent      manual-reset  wakes the timer task
//   ConfigChangedEvent  manual-reset  adapters changed; the console tests and clears it
//   AppViewReadyEvent   manual-reset  connection rows written
//   AppViewRequestEvent manual-reset  the console's application view is open
//   ConfigureSemaphore  count 1 of 1  serialises posters
//   CommandDoneEvent    auto-reset    set after every stored result, so that posters in other
//                                     processes wake at once instead of polling each second
// Who may do what is carried by the objects' owners and modes: the command objects (configure
// event, semaphore, done event) are root's with mode 0660, so only administrators post; the
// other events let every local user read (0664), so the notifier's presence test works for any
// user (an open refused with "access denied" also means running). The shared block is root's and
// the administrators' alone (0660): its activity, connection and trust tables name every user's
// programs and peers.
//
// Thread-safe: the names are constant and SetConfigChangedEvent keeps no state.

#include <string_view>

namespace nfx::engine {

inline constexpr std::string_view kConfigureEventName = "{A237126B-9C46-49db-B7B0-E6B1F17A9BBA}";
inline constexpr std::string_view kTimerWakeEventName = "{F49F6112-C092-44a2-B3B4-2F9D3404FAFD}";
inline constexpr std::string_view kConfigChangedEventName =
    "{B1E0272F-3571-4cf8-94B3-35959148C8B9}";
inline constexpr std::string_view kAppViewReadyEventName = "{C7794466-9B91-4359-B74D-4F6E18D7900E}";
inline constexpr std::string_view kAppViewRequestEventName =
    "{27C4C322-6B4F-45a0-8E24-9D1606FFA144}";
inline constexpr std::string_view kConfigureSemaphoreName =
    "{6AA5A06B-2810-470b-8D45-71C9DDEFFE9B}";
inline constexpr std::string_view kCommandDoneEventName = "{5E0D7C2B-41A9-4f3e-8B6D-2C95A1F0E7D4}";
inline constexpr std::string_view kIchStopEventName = "{885A2287-39C8-435c-9F26-BB1CC32A8164}";

// Opens ConfigChangedEvent by name, sets it and closes it; nothing when it does not exist.
void SetConfigChangedEvent();

}  // namespace nfx::engine
