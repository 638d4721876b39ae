/*
 * Pairs the host's message ids with their texts and hands the table out as a span over constant
 * static storage, which stays valid for the whole run.
 */
#include "service/host/core/service_messages.h"

namespace nfx::host {

namespace {

// An id added to the header needs its row here too; a text with %1 expects one insert.
constexpr scm::MessageEntry kTable[] = {
    {kMsgStartup, "Startup\r\n"},
    {kMsgGeneral, "General\r\n"},
    {kMsgShutdown, "Shutdown\r\n"},
    {kMsgInstalled, "The %1 service was successfully installed.\r\n"},
    {kMsgRemoved, "The %1 service was successfully removed.\r\n"},
    {kMsgNotRemoved, "The %1 service could not be removed.\r\n"},
    {kMsgCtrlHandlerNotInstalled, "The control handler could not be installed.\r\n"},
    {kMsgFailedInit, "The initialization process failed.\r\n"},
    {kMsgStarted, "The service was started.\r\n"},
    {kMsgBadRequest, "The service received an unsupported request.\r\n"},
    {kMsgDebug, "Debug: %1\r\n"},
    {kMsgStopped, "The service was stopped.\r\n"},
    {kMsgText, "%1.\r\n"},
};

}  // namespace

std::span<const scm::MessageEntry> ServiceMessageTable() { return kTable; }

}  // namespace nfx::host
