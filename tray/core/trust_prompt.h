#pragma once
// The trust prompt without its window: the answer a button gives for the chosen duration, the
// response it posts, and the prompt's texts. Window thread only.

#include <cstdint>
#include <string>

#include "protocol/appcontrol/app_messages.h"

namespace nfx::tray {

enum class TrustDuration : std::uint32_t { kAlways = 0, kOnce = 1, kThisRun = 2 };
enum class TrustButton { kAllow, kBlock, kTimeout };

// The decision bits of a button for a duration (a time-out blocks once).
[[nodiscard]] std::uint32_t TrustDecisionFor(TrustButton button, std::uint32_t duration);

// The response to a request: its process, connection, host (at most 255 characters), reason
// flags and the decision.
[[nodiscard]] TrustResponse BuildTrustResponse(const TrustRequest& request, std::uint32_t decision);

// What the program file's version resource tells (empty when unknown).
struct ProgramDetails {
    std::string description;
    std::string company;
    std::string version;  // "a.b.c.d", empty when all four parts are 0
};

// The program line: the name in upper case, the process id (hexadecimal on Windows 9x), then the
// details that are known in parentheses on a line of their own.
[[nodiscard]] std::string ProgramLine(const TrustRequest& request, const ProgramDetails& details,
                                      bool windows9x);
// The question: where the program wants to connect, and whether to trust it.
[[nodiscard]] std::string QuestionText(const TrustRequest& request);

}  // namespace nfx::tray
