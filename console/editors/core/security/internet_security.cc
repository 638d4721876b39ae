/*
 * Translates between the adapter group's fields and the values the page edits, and works out which
 * commands follow a change. Loading and MakeTrustSettings apply the same two rules in both
 * directions: a prompt that is off replaces time-out and answer by fixed ones, and learning needs
 * component trust. Applying checks the time-out first, and the commands come from comparing the
 * values before and after.
 */
#include "console/editors/core/security/internet_security.h"

namespace nfx::editors {

InternetSecurityValues LoadInternetSecurity(const storage::AdapterGroup& group) {
    const storage::TrustSettings trust = group.trust_settings;
    InternetSecurityValues values;
    values.hide_computer = group.hide_computer;
    values.block_unsolicited = group.block_unsolicited;
    values.block_file_sharing = group.block_file_sharing;
    values.block_broadcast = group.block_broadcast;
    values.app_checking = group.app_checking;
    values.trusted_only = trust.trusted_only != 0;
    values.prompt = trust.warn_untrusted != 0;
    values.timeout = values.prompt ? trust.prompt_timeout : kPromptOffTimeout;
    // The stored answer is a bit test: 42 & 0x2A is 42 and shows Block, 1 & 0x2A is 0 and shows
    // Allow.
    values.answer_block = !values.prompt || (trust.timeout_action & kBlockingAnswerBits) != 0;
    values.warn_non_standard = trust.warn_non_standard != 0;
    values.component_trust = trust.component_trust != 0;
    values.component_learning = values.component_trust && trust.component_learning != 0;
    return values;
}

storage::TrustSettings MakeTrustSettings(const InternetSecurityValues& values) {
    storage::TrustSettings trust{};
    trust.trusted_only = values.trusted_only ? 1 : 0;
    trust.warn_untrusted = values.prompt ? 1 : 0;
    trust.prompt_timeout = values.prompt ? values.timeout : kPromptOffTimeout;
    trust.timeout_action =
        values.prompt ? (values.answer_block ? kAnswerBlock : kAnswerAllow) : kPromptOffAnswer;
    trust.warn_non_standard = values.warn_non_standard ? 1 : 0;
    trust.component_trust = values.component_trust ? 1 : 0;
    trust.component_learning = values.component_trust && values.component_learning ? 1 : 0;
    return trust;
}

bool ApplyInternetSecurity(const InternetSecurityValues& values, storage::AdapterGroup& group) {
    // Checked before the first write, so a refusal leaves the group untouched. With the prompt off
    // the time-out is not checked, because MakeTrustSettings replaces it by 5.
    if (values.prompt && values.timeout > kMaximumPromptTimeout) return false;
    group.hide_computer = values.hide_computer;
    group.block_unsolicited = values.block_unsolicited;
    group.block_file_sharing = values.block_file_sharing;
    group.block_broadcast = values.block_broadcast;
    group.app_checking = values.app_checking;
    group.trust_settings = MakeTrustSettings(values);
    return true;
}

std::vector<std::uint32_t> InternetSecurityCommands(const InternetSecurityValues& before,
                                                    const InternetSecurityValues& after) {
    // Listed even when nothing differs; a change of block_unsolicited or app_checking alone adds
    // no second command.
    std::vector<std::uint32_t> commands{engine::kCmdSystemFeaturesConfiguration};
    if (before.hide_computer != after.hide_computer ||
        before.block_file_sharing != after.block_file_sharing ||
        before.block_broadcast != after.block_broadcast) {
        commands.push_back(engine::kCmdFirewallConfiguration);
    }
    return commands;
}

}  // namespace nfx::editors
