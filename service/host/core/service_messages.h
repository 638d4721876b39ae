#pragma once
// The message table of nfxsvc's event source (language 1033). Every text ends with a line break;
// %1 is the first insert.

#include <cstdint>
#include <span>

#include "platform/scm/event_log.h"

namespace nfx::host {

inline constexpr std::uint32_t kMsgStartup = 1;
inline constexpr std::uint32_t kMsgGeneral = 2;
inline constexpr std::uint32_t kMsgShutdown = 3;
inline constexpr std::uint32_t kMsgInstalled = 100;
inline constexpr std::uint32_t kMsgRemoved = 101;
inline constexpr std::uint32_t kMsgNotRemoved = 102;
inline constexpr std::uint32_t kMsgCtrlHandlerNotInstalled = 103;
inline constexpr std::uint32_t kMsgFailedInit = 104;
inline constexpr std::uint32_t kMsgStarted = 105;
inline constexpr std::uint32_t kMsgBadRequest = 106;
inline constexpr std::uint32_t kMsgDebug = 107;
inline constexpr std::uint32_t kMsgStopped = 108;
inline constexpr std::uint32_t kMsgText = 109;

[[nodiscard]] std::span<const scm::MessageEntry> ServiceMessageTable();

}  // namespace nfx::host
