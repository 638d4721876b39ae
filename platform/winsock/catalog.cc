#include "platform/winsock/catalog.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/base/case_fold.h"
#include "platform/base/profile.h"
#include "platform/registry/registry.h"

namespace nfx::winsock {

namespace {

constexpr std::string_view kEntriesSubKey = "Catalog_Entries";

std::string EntryKeyName(std::size_t position) {
    char name[16];
    std::snprintf(name, sizeof name, "%012zu", position);
    return name;
}

platform::Status ReadEntry(const reg::Key& key, ProtocolInfo& out) {
    ProtocolInfo e;
    std::uint32_t v = 0;
    const auto dword = [&](std::string_view name, auto& field) {
        if (key.GetDword(name, v) != 0) return false;
        field = static_cast<std::remove_reference_t<decltype(field)>>(v);
        return true;
    };
    std::vector<std::uint8_t> chain;
    if (key.GetString("ProtocolName", e.protocol_name) != 0 ||
        key.GetString("ProviderId", e.provider_id) != 0 ||
        key.GetString("ProviderPath", e.provider_path) != 0 ||
        !dword("CatalogEntryId", e.catalog_entry_id) || !dword("ChainLen", e.chain_length) ||
        !dword("ServiceFlags1", e.service_flags1) || !dword("ProviderFlags", e.provider_flags) ||
        !dword("AddressFamily", e.address_family) || !dword("SocketType", e.socket_type) ||
        !dword("Protocol", e.protocol) || key.GetBinary("ChainEntries", chain) != 0 ||
        chain.size() != sizeof e.chain || e.chain_length > kMaxProtocolChain) {
        return kWsaNoRecovery;
    }
    std::memcpy(e.chain.data(), chain.data(), sizeof e.chain);  // little-endian as stored
    out = std::move(e);
    return 0;
}

platform::Status WriteEntry(const reg::Key& key, const ProtocolInfo& e) {
    std::array<std::uint8_t, sizeof e.chain> chain{};
    std::memcpy(chain.data(), e.chain.data(), chain.size());  // little-endian, as stored
    platform::Status s = 0;
    for (const auto& [name, value] :
         {std::pair<std::string_view, std::uint32_t>{"CatalogEntryId", e.catalog_entry_id},
          {"ChainLen", e.chain_length},
          {"ServiceFlags1", e.service_flags1},
          {"ProviderFlags", e.provider_flags},
          {"AddressFamily", static_cast<std::uint32_t>(e.address_family)},
          {"SocketType", static_cast<std::uint32_t>(e.socket_type)},
          {"Protocol", static_cast<std::uint32_t>(e.protocol)}}) {
        if (s == 0) s = key.SetDword(name, value);
    }
    if (s == 0) s = key.SetString("ProtocolName", e.protocol_name);
    if (s == 0) s = key.SetString("ProviderId", e.provider_id);
    if (s == 0) s = key.SetString("ProviderPath", e.provider_path);
    if (s == 0) s = key.SetBinary("ChainEntries", chain);
    return s;
}

// Rewrites the entries, then the counters.
platform::Status WriteCatalog(const std::vector<ProtocolInfo>& entries, std::uint32_t next_id) {
    reg::Key root;
    if (reg::Key::Create(reg::RootKey::kLocalMachine, kCatalogKey, reg::Access::kReadWrite, root) !=
        0) {
        return kWsaNoRecovery;
    }
    reg::Key list;
    if (root.CreateSubKey(kEntriesSubKey, reg::Access::kReadWrite, list) != 0) {
        return kWsaNoRecovery;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        reg::Key entry;
        if (list.CreateSubKey(EntryKeyName(i + 1), reg::Access::kReadWrite, entry) != 0 ||
            WriteEntry(entry, entries[i]) != 0) {
            return kWsaNoRecovery;
        }
    }
    for (std::size_t position = entries.size() + 1;; ++position) {
        if (list.DeleteSubKey(EntryKeyName(position)) != 0) break;
    }
    if (root.SetDword("Num_Catalog_Entries", static_cast<std::uint32_t>(entries.size())) != 0 ||
        root.SetDword("Next_Catalog_Entry_ID", next_id) != 0) {
        return kWsaNoRecovery;
    }
    return 0;
}

bool SameGuid(std::string_view a, std::string_view b) { return platform::EqualsNoCase(a, b); }

}  // namespace

platform::Status ReadCounters(CatalogCounters& out) {
    reg::Key root;
    CatalogCounters c;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, kCatalogKey, reg::Access::kRead, root) != 0 ||
        root.GetDword("Num_Catalog_Entries", c.entries) != 0 ||
        root.GetDword("Next_Catalog_Entry_ID", c.next_id) != 0) {
        return kWsaNoRecovery;
    }
    out = c;
    return 0;
}

platform::Status EnumProtocols(std::vector<ProtocolInfo>& out) {
    CatalogCounters counters;
    if (ReadCounters(counters) != 0) return kWsaNoRecovery;
    reg::Key list;
    std::vector<ProtocolInfo> entries;
    if (reg::Key::Open(reg::RootKey::kLocalMachine,
                       std::string(kCatalogKey) + "\\" + std::string(kEntriesSubKey),
                       reg::Access::kRead, list) == 0) {
        for (std::size_t i = 1; i <= counters.entries; ++i) {
            reg::Key entry;
            ProtocolInfo e;
            if (list.OpenSubKey(EntryKeyName(i), reg::Access::kRead, entry) != 0 ||
                ReadEntry(entry, e) != 0) {
                return kWsaNoRecovery;
            }
            entries.push_back(std::move(e));
        }
    } else if (counters.entries != 0) {
        return kWsaNoRecovery;
    }
    out = std::move(entries);
    return 0;
}

platform::Status InstallProvider(std::string_view provider_id, std::string_view path,
                                 std::span<const ProtocolInfo> entries) {
    if (entries.empty() || path.empty()) return kWsaEInval;
    std::vector<ProtocolInfo> catalog;
    CatalogCounters counters;
    if (EnumProtocols(catalog) != 0 || ReadCounters(counters) != 0) return kWsaNoRecovery;
    std::uint32_t next = std::max(counters.next_id, kFirstCatalogEntryId);
    for (ProtocolInfo e : entries) {
        if (e.chain_length > kMaxProtocolChain) return kWsaEInval;
        e.provider_id = std::string(provider_id);
        e.provider_path = std::string(path);
        e.catalog_entry_id = next++;
        if (e.protocol_name.size() > kMaxProtocolName) e.protocol_name.resize(kMaxProtocolName);
        catalog.push_back(std::move(e));
    }
    return WriteCatalog(catalog, next);
}

platform::Status DeinstallProvider(std::string_view provider_id) {
    std::vector<ProtocolInfo> catalog;
    CatalogCounters counters;
    if (EnumProtocols(catalog) != 0 || ReadCounters(counters) != 0) return kWsaNoRecovery;
    const auto removed = std::erase_if(
        catalog, [&](const ProtocolInfo& e) { return SameGuid(e.provider_id, provider_id); });
    if (removed == 0) return kWsaEInval;
    return WriteCatalog(catalog, counters.next_id);
}

platform::Status UpdateProvider(std::string_view provider_id, std::string_view path,
                                std::span<const ProtocolInfo> entries) {
    std::vector<ProtocolInfo> catalog;
    CatalogCounters counters;
    if (EnumProtocols(catalog) != 0 || ReadCounters(counters) != 0) return kWsaNoRecovery;
    std::size_t given = 0;
    for (ProtocolInfo& e : catalog) {
        if (!SameGuid(e.provider_id, provider_id)) continue;
        if (given == entries.size() || entries[given].chain_length > kMaxProtocolChain) {
            return kWsaEInval;
        }
        const std::uint32_t id = e.catalog_entry_id;
        e = entries[given++];
        e.catalog_entry_id = id;
        e.provider_id = std::string(provider_id);
        e.provider_path = std::string(path);
    }
    if (given == 0 || given != entries.size()) return kWsaEInval;
    return WriteCatalog(catalog, counters.next_id);
}

platform::Status GetProviderPath(std::string_view provider_id, std::string& out) {
    std::vector<ProtocolInfo> catalog;
    if (EnumProtocols(catalog) != 0) return kWsaNoRecovery;
    for (const ProtocolInfo& e : catalog) {
        if (SameGuid(e.provider_id, provider_id)) {
            out = e.provider_path;
            return 0;
        }
    }
    return kWsaEInval;
}

platform::Status WriteProviderOrder(std::span<const std::uint32_t> ids) {
    std::vector<ProtocolInfo> catalog;
    CatalogCounters counters;
    if (EnumProtocols(catalog) != 0 || ReadCounters(counters) != 0) return kWsaNoRecovery;
    if (ids.size() != catalog.size()) return kWsaEInval;
    std::vector<ProtocolInfo> ordered;
    for (const std::uint32_t id : ids) {
        const auto it = std::find_if(catalog.begin(), catalog.end(), [&](const ProtocolInfo& e) {
            return e.catalog_entry_id == id;
        });
        if (it == catalog.end() || it->catalog_entry_id == 0) return kWsaEInval;  // unknown, twice
        ordered.push_back(*it);
        it->catalog_entry_id = 0;
    }
    return WriteCatalog(ordered, counters.next_id);
}

bool UpdateProviderAvailable() {
    const platform::PlatformProfile p = platform::CurrentPlatformProfile();
    return p.platform_id == platform::PlatformId::kNt && p.major >= 5 && p.minor >= 1;
}

platform::Status SeedCatalog() {
    CatalogCounters counters;
    if (ReadCounters(counters) == 0) return 0;
    const bool win9x =
        platform::CurrentPlatformProfile().platform_id == platform::PlatformId::kWin9x;
    struct Base {
        const char* name;
        std::int32_t type, protocol;
    };
    static constexpr Base k9x[] = {{"MS.w95.spi.tcp", 1, 6}, {"MS.w95.spi.udp", 2, 17}};
    static constexpr Base kNt[] = {{"MSAFD Tcpip [TCP/IP]", 1, 6},
                                   {"MSAFD Tcpip [UDP/IP]", 2, 17},
                                   {"MSAFD Tcpip [RAW/IP]", 3, 0},
                                   {"RSVP UDP Service Provider", 2, 17},
                                   {"RSVP TCP Service Provider", 1, 6}};
    const std::string base_guid = "{E70F1AA0-AB8B-11CF-8CA3-00805F48A192}";
    std::vector<ProtocolInfo> entries;
    std::uint32_t id = kFirstCatalogEntryId;
    for (const Base& b : win9x ? std::span<const Base>(k9x) : std::span<const Base>(kNt)) {
        ProtocolInfo e;
        e.service_flags1 = kXp1IfsHandles | 0x6;  // connectionless/guaranteed, as the system sets
        e.provider_id = base_guid;
        e.catalog_entry_id = id++;
        e.chain_length = 1;
        e.address_family = 2;
        e.socket_type = b.type;
        e.protocol = b.protocol;
        e.protocol_name = b.name;
        e.provider_path =
            win9x ? "%windir%\\system\\wsock32.dll" : "%SystemRoot%\\system32\\mswsock.dll";
        entries.push_back(std::move(e));
    }
    return WriteCatalog(entries, id);
}

std::string NewGuidText() {
    std::array<std::uint8_t, 16> b{};
    if (::getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
        // getrandom on Linux does not fail for 16 bytes once the pool is ready; keep a valid text.
        b.fill(0x5A);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    char text[40];
    std::snprintf(text, sizeof text,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

}  // namespace nfx::winsock
