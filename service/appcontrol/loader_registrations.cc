/*
 * Hands what the policy loaders read from storage to ApplicationData, turning stored fixed-width
 * records into its own types on the way. Application groups pass through AppInfosOf, which cuts
 * each text at its field's end and decodes the digest. The methods keep no state of their own.
 */
#include "service/appcontrol/loader_registrations.h"

#include <algorithm>
#include <cstring>

#include "service/engine/loader/loader_support.h"

namespace nfx::appcontrol {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The stored field may fill its whole width without a terminating zero, so the length is bounded
// by width. Two digits make one byte, the high one first: "a7" gives 10 << 4 | 7 = 167. A wrong
// length or a single bad digit gives the zero digest, never a half-filled one.
Digest DigestOfText(const char* text, std::size_t width) {
    Digest digest{};
    if (strnlen(text, width) != digest.size() * 2) return digest;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return Digest{};
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

}  // namespace

std::vector<AppInfo> AppInfosOf(const storage::AppGroup& group) {
    std::vector<AppInfo> infos;
    infos.reserve(group.items.size());
    for (const storage::AppGroupItem& item : group.items) {
        AppInfo info;
        // strnlen stops at the field's end when the name fills it, where a plain C string read
        // would run on into the next field.
        info.name.assign(item.name, strnlen(item.name, sizeof item.name));
        // Lower-cased byte by byte, so that a name matches however its case was stored. The path
        // below keeps its case.
        std::transform(info.name.begin(), info.name.end(), info.name.begin(),
                       engine::LowerCase1252);
        info.path = std::string(item.path, strnlen(item.path, sizeof item.path));
        info.digest = DigestOfText(item.digest, sizeof item.digest);
        infos.push_back(std::move(info));
    }
    return infos;
}

void AppControlLoaderServices::RemoveAppFilterKind(std::uint32_t kind, std::uint32_t owner) {
    ApplicationData::Instance()->RemoveAppFilterKind(kind, owner);
}

void AppControlLoaderServices::AddAppGroupNames(const storage::AppGroup& group,
                                                std::uint32_t owner) {
    ApplicationData::Instance()->AddAppGroupNames(group.name, AppInfosOf(group), owner);
}

void AppControlLoaderServices::AddAppFilterName(const std::string& group, std::uint32_t kind,
                                                const std::vector<std::uint32_t>& ids,
                                                std::uint32_t owner) {
    ApplicationData::Instance()->AddAppFilterName(group, kind, ids, owner);
}

void AppControlLoaderServices::SetPolicyAppGroup(int list, const storage::AppGroup& group) {
    ApplicationData::Instance()->SetPolicyAppGroup(list, group.name, AppInfosOf(group));
}

void AppControlLoaderServices::ClearPolicyAppGroups(int list) {
    // No owner or group is named here, only the list.
    ApplicationData::Instance()->ClearPolicyAppGroups(list, std::nullopt);
}

void AppControlLoaderServices::SetAppKeyMode(std::uint32_t mode) {
    (void)ApplicationData::Instance()->SetAppKeyMode(mode);
}

void AppControlLoaderServices::SetTrustSettings(const storage::TrustSettings& settings) {
    // Copied field by field because storage and application control have separate types: a setting
    // added to one must be added here as well, or it keeps its default.
    AppTrustSettings trust;
    trust.trusted_only = settings.trusted_only;
    trust.warn_untrusted = settings.warn_untrusted;
    trust.prompt_timeout = settings.prompt_timeout;
    trust.timeout_action = settings.timeout_action;
    trust.warn_non_standard = settings.warn_non_standard;
    trust.component_trust = settings.component_trust;
    trust.component_learning = settings.component_learning;
    ApplicationData::Instance()->SetTrustSettings(trust);
}

}  // namespace nfx::appcontrol
