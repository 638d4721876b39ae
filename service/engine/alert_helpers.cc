#include "service/engine/alert_helpers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "service/engine/dns_cache/dns_manager.h"
#include "service/engine/named_objects.h"
#include "service/engine/object_registry.h"

namespace nfx::engine {
namespace {

bool Holds(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The name and list of the user's loaded policy when it holds the filter.
std::optional<RuleCategoryText> PolicyHolding(ObjectRegistry& registry, std::uint32_t instance,
                                              std::uint32_t user, std::uint32_t filter_id) {
    UserPolicy policy;
    if (registry.CopyUserPolicy(instance, user, policy) != 0) return std::nullopt;
    if (Holds(policy.driver_ids_inbound, filter_id)) return RuleCategoryText{policy.user_name, 0};
    if (Holds(policy.driver_ids_outbound, filter_id)) return RuleCategoryText{policy.user_name, 1};
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ResolveAddressName(std::uint32_t address) {
    if (address == 0 || address == 0xFFFFFFFFu) return std::nullopt;
    std::string name = LookupDnsName(htonl(address));
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<RuleCategoryText> GetRuleCategoryText(std::uint32_t instance,
                                                    std::uint32_t filter_id) {
    ObjectRegistry& registry = Factory::Instance().GetObjectRegistry();
    const std::uint32_t active = registry.GetInstanceUser(instance);
    const std::uint32_t group = registry.KnownInstanceGroup(instance);
    if (group == 1) return PolicyHolding(registry, instance, active, filter_id);
    for (const std::uint32_t user : registry.CopyGroupMembers(group)) {
        if (registry.IsGroupMember(1, user) && user != active) continue;
        if (auto found = PolicyHolding(registry, instance, user, filter_id)) return found;
    }
    return std::nullopt;
}

void SetEngineAlertSink(EngineAlertSink sink) {
    Factory::AlertSink& installed = Factory::Instance().alert_sink();
    std::lock_guard lock(installed.lock);
    installed.sink = std::move(sink);
}

void RaiseApplicationAlert(std::uint32_t type, std::uint32_t address, std::uint16_t first_port,
                           std::uint16_t second_port, std::string_view text,
                           std::string_view application) {
    ObjectRegistry& registry = Factory::Instance().GetObjectRegistry();
    std::uint32_t instance = 0;
    for (const std::uint32_t group : {1u, 2u}) {
        const std::vector<std::uint32_t> instances = registry.ListGroupInstances(group);
        if (!instances.empty()) {
            instance = instances.front();
            break;
        }
    }
    const std::string second = type == kAlertApplicationBlocked ? std::to_string(second_port)
                                                                : std::string(text.substr(0, 256));
    const std::string third = std::to_string(first_port);
    EngineAlertSink sink;
    {
        Factory::AlertSink& installed = Factory::Instance().alert_sink();
        std::lock_guard lock(installed.lock);
        sink = installed.sink;
    }
    if (sink) {
        sink(static_cast<std::uint8_t>(instance), static_cast<std::uint8_t>(type), address, 0,
             application, second, third);
    }
}

void RaiseBlockedConnectionAlert(std::uint32_t /*local_address*/, std::uint32_t remote_address,
                                 std::uint16_t local_port, std::uint16_t remote_port,
                                 std::string_view image_path, std::string_view application) {
    RaiseApplicationAlert(kAlertApplicationBlocked, remote_address, local_port, remote_port,
                          image_path, application);
}

std::uint32_t SaveDnsCacheRecords(const NfxDnsARecord& record, std::uint32_t code) {
    DnsManager& dns = Factory::Instance().GetDnsManager();
    dns.AddRecords(std::span(&record, 1));
    dns.AppendToCacheFile(std::span(&record, 1), code);
    return 0;
}

std::uint32_t LoadDnsCacheFiles() {
    DnsManager& dns = Factory::Instance().GetDnsManager();
    dns.LoadCacheFiles(kDnsAlertKind1);
    dns.LoadCacheFiles(kDnsAlertKind2);
    return 0;
}

std::string LookupDnsName(std::uint32_t address) {
    std::string name;
    if (!Factory::Instance().GetDnsManager().Lookup(address, name)) name.clear();
    return name;
}

}  // namespace nfx::engine
