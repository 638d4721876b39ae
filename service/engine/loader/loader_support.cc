#include "service/engine/loader/loader_support.h"

#include <algorithm>
#include <cstring>

#include "service/engine/loader/loader_internal.h"
#include "service/engine/loader/storage_ops.h"
#include "storage/records/adapter_store.h"

namespace nfx::engine {
namespace {

// Four dot-separated decimal numbers of 0 to 255.
bool IsDottedIpv4(const std::string& host) {
    int parts = 0;
    std::size_t i = 0;
    while (i <= host.size()) {
        std::size_t digits = 0;
        unsigned value = 0;
        while (i < host.size() && host[i] >= '0' && host[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(host[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++parts;
        if (i == host.size()) break;
        if (host[i] != '.') return false;
        ++i;
    }
    return parts == 4;
}

}  // namespace

Loader::Loader(ObjectRegistry& registry, std::uint32_t instance, LoaderServices* services)
    : registry_(registry),
      instance_(instance),
      services_(services != nullptr ? *services : GetLoaderServices()),
      cache_(std::make_unique<Cache>()) {
    storage::AdapterRecord record{};
    if (!storage::GetAdapterTable().FindByInstance(instance, record)) {
        throw ResultError(kResultInvalidInstance);
    }
    group_ = record.role;
    storage::AdapterGroup group;
    CheckStatus(static_cast<std::int32_t>(storage::GetAdapterGroup(group_, group)));
    adapter_group_ = std::move(group);
}

bool Loader::WantsPromiscuous() const { return adapter_group_ && adapter_group_->record_mode != 0; }

std::uint32_t Loader::AlertValue(std::uint32_t option_bit) const {
    if (!adapter_group_ || !adapter_group_->alert_reports) return 0;
    return (adapter_group_->alert_options & option_bit) != 0 ? kAlertLogMatch : 0;
}

std::uint32_t MirrorComplementFlags(std::uint32_t second_flags, std::uint32_t side) {
    if (second_flags == 0) return 0;
    static constexpr std::uint32_t kPairs[3][2] = {
        {0x400, 0x800}, {0x1000, 0x2000}, {0x80000, 0x100000}};
    for (const auto& pair : kPairs) {
        const std::uint32_t from = side == 0 ? pair[0] : pair[1];
        const std::uint32_t to = side == 0 ? pair[1] : pair[0];
        if (second_flags & from) second_flags |= to;
    }
    return second_flags;
}

void AddRuleHosts(const std::vector<std::string>& urls, FilterRule& rule) {
    rule.host_names.reserve(rule.host_names.size() + urls.size());
    for (const std::string& url : urls) {
        std::string host;
        if (!UrlHostName(url, host)) continue;
        std::transform(host.begin(), host.end(), host.begin(), LowerCase1252);
        if (rule.address_literal == 0 && (IsDottedIpv4(host) || host == "255.255.255.255")) {
            rule.address_literal = 1;
        }
        rule.host_names.push_back(std::move(host));
    }
}

void AddContentChunk(FilterRule& rule, const std::uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length == 0) return;
    rule.content_chunks.emplace_back(bytes, bytes + length);
}

char LowerCase1252(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) {
        return static_cast<char>(u + 0x20);
    }
    switch (u) {
        case 0x8A:  // S caron
        case 0x8C:  // OE
        case 0x8E:  // Z caron
            return static_cast<char>(u + 0x10);
        case 0x9F:  // Y diaeresis
            return static_cast<char>(0xFF);
        default:
            return c;
    }
}

void LowerCaseCopy(FilterRule& rule, const std::vector<std::string>& phrases) {
    rule.phrases = phrases;
    for (std::string& phrase : rule.phrases) {
        std::transform(phrase.begin(), phrase.end(), phrase.begin(), LowerCase1252);
    }
}

void GetProxyPortRanges(storage::ProxyPortTable& table, std::vector<std::uint32_t>& out) {
    if (table.ranges.empty()) (void)table.Load();
    out.insert(out.end(), table.ranges.begin(), table.ranges.end());
}

void InitComputerEntry(storage::ComputerEntry& entry) { std::memset(&entry, 0, sizeof entry); }

void SetRecordedDriverIds(ObjectRegistry& registry, std::uint32_t instance,
                          std::vector<std::uint32_t> inbound, std::vector<std::uint32_t> outbound) {
    auto policy = std::make_shared<UserPolicy>(*registry.GetSystemPolicy(instance));
    policy->driver_ids_inbound = std::move(inbound);
    policy->driver_ids_outbound = std::move(outbound);
    registry.SetSystemPolicy(instance, std::move(policy));
}

}  // namespace nfx::engine
