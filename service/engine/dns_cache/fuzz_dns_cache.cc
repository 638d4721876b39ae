// Cache file bytes into the DNS cache: the records read from them are added, the names they
// hold (and their second names) are walked as filtered names, and their addresses looked up.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "service/engine/dns_cache/dns_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::engine;
    const std::vector<DnsCacheRecord> records =
        ReadCacheRecords(std::span(data, size), 2'000'000'000u, 12);
    DnsManager dns(DnsSettings{"", "", 0, 0});
    std::vector<NfxDnsARecord> plain;
    std::vector<std::string> names;
    for (const DnsCacheRecord& record : records) {
        plain.push_back(record.record);
        names.emplace_back(record.record.host_name);
        names.emplace_back(record.record.second_name);
    }
    dns.AddRecords(plain);
    std::size_t sent = 0;
    (void)dns.UpdateFilteredARecords(names,
                                     [&sent](const NfxDnsARecord&) { return ++sent % 2 == 0; });
    std::string name;
    for (const NfxDnsARecord& record : plain) {
        for (std::size_t i = 0; i < record.address_count; ++i) {
            (void)dns.Lookup(record.addresses[i], name);
        }
    }
    return 0;
}
