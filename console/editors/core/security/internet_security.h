#pragma once
// The Internet Security page's values without a window: the firewall options, "App Checking" and
// the application-trust settings of the Internet adapter group, what Apply writes, and which
// commands it posts.
//
// Threads: the window thread only.

#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/service/command_codes.h"
#include "storage/records/adapter_group.h"

namespace nfx::editors {

inline constexpr std::uint32_t kMaximumPromptTimeout = 120;
inline constexpr std::uint32_t kPromptOffTimeout = 5;
inline constexpr std::uint32_t kPromptOffAnswer = 0xFFFFFFFF;
inline constexpr std::uint32_t kAnswerAllow = 1;
inline constexpr std::uint32_t kAnswerBlock = 42;  // 2, 8 and 32: any of them blocks
inline constexpr std::uint32_t kBlockingAnswerBits = 0x2A;
inline constexpr std::string_view kTimeoutRangeText = "Timeout value should be between (0 and 120)";

// What the page shows.
struct InternetSecurityValues {
    bool hide_computer = false;
    bool block_unsolicited = false;
    bool block_file_sharing = false;
    bool block_broadcast = false;
    std::uint32_t app_checking = 0;
    bool trusted_only = false;
    bool prompt = false;
    std::uint32_t timeout = kPromptOffTimeout;
    bool answer_block = true;  // the drop-down's "Block" (else "Allow")
    bool warn_non_standard = false;
    bool component_trust = false;
    bool component_learning = false;  // off whenever component trust is off

    bool operator==(const InternetSecurityValues&) const = default;
};

// The values of a group: with the prompt off the time-out shows 5 and the answer "Block".
[[nodiscard]] InternetSecurityValues LoadInternetSecurity(const storage::AdapterGroup& group);

// The TrustSettings record of the values: prompt off gives time-out 5 and answer 0xFFFFFFFF;
// learning is 0 without component trust.
[[nodiscard]] storage::TrustSettings MakeTrustSettings(const InternetSecurityValues& values);

// Writes the values into the group. false (nothing written) when the time-out passes 120 s.
[[nodiscard]] bool ApplyInternetSecurity(const InternetSecurityValues& values,
                                         storage::AdapterGroup& group);

// The commands of Apply for adapter group 1: 4, then 2 when hiding, file sharing or broadcast
// blocking changed.
[[nodiscard]] std::vector<std::uint32_t> InternetSecurityCommands(
    const InternetSecurityValues& before, const InternetSecurityValues& after);

}  // namespace nfx::editors
