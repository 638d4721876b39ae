/*
 * Turns a trust request and the user's answer into decision bits, a response and the prompt's
 * texts. TrustDecisionFor gives the decision that BuildTrustResponse puts beside the fields copied
 * from the request. ProgramLine and QuestionText build their texts from the same request. The
 * functions keep no state, so they can be called in any order.
 */
#include "tray/core/trust_prompt.h"

#include <cstdio>
#include <cstring>

#include "platform/base/case_fold.h"
#include "protocol/reports/alert_share.h"
#include "protocol/reports/report_lines.h"

namespace nfx::tray {

std::uint32_t TrustDecisionFor(TrustButton button, std::uint32_t duration) {
    using namespace appcontrol;
    // Tested before the duration, so an unanswered prompt never leaves a lasting decision, even
    // with "always" chosen.
    if (button == TrustButton::kTimeout) return kBlockOnce;
    const bool allow = button == TrustButton::kAllow;
    switch (static_cast<TrustDuration>(duration)) {
        case TrustDuration::kAlways:
            return allow ? kAllowAlways : kBlockAlways;
        case TrustDuration::kThisRun:
            return allow ? kAllowThisRun : kBlockThisRun;
        // An unknown duration counts as once: kAllow with 2 gives kAllowThisRun, but with 7 it
        // gives kAllowOnce.
        default:
            return allow ? kAllowOnce : kBlockOnce;
    }
}

TrustResponse BuildTrustResponse(const TrustRequest& request, std::uint32_t decision) {
    TrustResponse response;
    // Clears the whole structure before the fields are set, so no leftover memory goes out in the
    // unused part of host.
    std::memset(&response, 0, sizeof response);
    response.pid = request.pid;
    response.connectionId = request.connectionId;
    host::SetField(response.host, host::FieldView(request.host));
    response.reason = request.reason;
    response.decision = decision;
    return response;
}

std::string ProgramLine(const TrustRequest& request, const ProgramDetails& details,
                        bool windows9x) {
    std::string line = platform::UpperCaseCp1252(host::FieldView(request.name));
    // Either form takes at most 24 characters and the terminator.
    char pid[40];
    const std::uint32_t id = request.pid;
    std::snprintf(pid, sizeof pid, windows9x ? ", Process ID: 0x%08x" : ", Process ID: %u", id);
    line += pid;
    std::string known;
    for (const std::string& part :
         {details.description, details.company,
          details.version.empty() ? std::string() : "Ver " + details.version}) {
        if (part.empty()) continue;
        if (!known.empty()) known += ", ";
        known += part;
    }
    if (!known.empty()) line += " \r\n(" + known + ")";
    return line;
}

std::string QuestionText(const TrustRequest& request) {
    std::string text = "Attempting network activity";
    const std::uint32_t remote = request.remoteAddress;
    const std::uint16_t protocol = request.protocol;
    const std::uint16_t local_port = request.localPort;
    const std::uint16_t remote_port = request.remotePort;
    // The destination is left out unless there is an address, a protocol and at least one port.
    if (remote != 0 && protocol != 0 && (local_port != 0 || remote_port != 0)) {
        text += " to ";
        const std::string_view host = host::FieldView(request.host);
        if (!host.empty()) {
            text += host;
        } else {
            char dotted[16];
            // Host byte order: the first octet is the most significant byte.
            std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", (remote >> 24) & 0xffu,
                          (remote >> 16) & 0xffu, (remote >> 8) & 0xffu, remote & 0xffu);
            text += dotted;
        }
        if (remote_port != 0) text += ":" + std::to_string(remote_port);
    }
    text += ".\r\nDo you want to trust ";
    text += host::FieldView(request.name);
    text += "?";
    return text;
}

}  // namespace nfx::tray
