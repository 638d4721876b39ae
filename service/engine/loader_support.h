#pragma once
// What the policy loaders stand on: the Loader of one adapter instance (its adapter group and that
// group's settings), the alert and flag helpers, the conversion of URL lists into a rule's host
// names, content chunks, case folding, the proxy port ranges, and the recorded driver ids of an
// instance's system policy.
//
// Threads: the configuration task only. The registry operations take the engine lock inside.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/engine/object_registry.h"
#include "storage/records/adapter_group.h"
#include "storage/records/fixed_records.h"
#include "storage/records/rule_streams.h"

namespace nfx::engine {

// Bits of an adapter group's "Report Enable" word.
inline constexpr std::uint32_t kAlertReportsOn = 0x2;
// The alert value a rule carries when its alert option is on.
inline constexpr std::uint32_t kAlertLogMatch = 4;

class Loader {
public:
    // Looks the instance up in the adapter store and loads its adapter group's settings. Raises
    // kResultInvalidInstance when the store has no record of the instance, and the status of a
    // failed group load.
    Loader(ObjectRegistry& registry, std::uint32_t instance);

    [[nodiscard]] ObjectRegistry& registry() const { return registry_; }
    [[nodiscard]] std::uint32_t instance() const { return instance_; }
    [[nodiscard]] std::uint32_t group() const { return group_; }
    [[nodiscard]] const std::optional<storage::AdapterGroup>& adapter_group() const {
        return adapter_group_;
    }

    // The group records traffic ("Record Mode" not 0).
    [[nodiscard]] bool WantsPromiscuous() const;
    // kAlertLogMatch when the group's alert reports are on and the option bit is set, else 0.
    [[nodiscard]] std::uint32_t AlertValue(std::uint32_t option_bit) const;

private:
    ObjectRegistry& registry_;
    std::uint32_t instance_;
    std::uint32_t group_ = 0;
    std::optional<storage::AdapterGroup> adapter_group_;
};

// Adds to a second-flags word the complement bits of the other side: side 0 adds 0x800 for 0x400,
// 0x2000 for 0x1000 and 0x100000 for 0x80000; side 1 the reverse. 0 stays 0.
[[nodiscard]] std::uint32_t MirrorComplementFlags(std::uint32_t second_flags, std::uint32_t side);

// Appends the lower-cased host of each URL text to the rule's host names (duplicates kept); texts
// without a host give nothing. Sets the rule's address-literal flag when a host is a dotted IPv4
// address or "255.255.255.255".
void AddRuleHosts(const std::vector<std::string>& urls, FilterRule& rule);

// Appends a copy of the bytes as one content chunk when there are any.
void AddContentChunk(FilterRule& rule, const std::uint8_t* bytes, std::size_t length);

// The rule's phrases become the strings lower-cased character by character (Windows-1252).
void LowerCaseCopy(FilterRule& rule, const std::vector<std::string>& phrases);
// One Windows-1252 character lower-cased.
[[nodiscard]] char LowerCase1252(char c);

// Loads the table when it holds no ranges yet and appends its ranges (first port low word, last
// port high word) to out.
void GetProxyPortRanges(storage::ProxyPortTable& table, std::vector<std::uint32_t>& out);

// A zero-filled computer entry.
void InitComputerEntry(storage::ComputerEntry& entry);

// Replaces the recorded driver ids of the instance's system policy.
void SetRecordedDriverIds(ObjectRegistry& registry, std::uint32_t instance,
                          std::vector<std::uint32_t> inbound, std::vector<std::uint32_t> outbound);

}  // namespace nfx::engine
