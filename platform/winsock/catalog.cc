#include "platform/winsock/catalog.h"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <type_traits>

#include "platform/base/case_fold.h"
#include "platform/base/profile.h"
#include "platform/registry/registry.h"

namespace nfx::winsock {

namespace {

constexpr std::string_view kEntriesSubKey = "Catalog_Entries";

std::string EntryKeyName(std::size_t position) {
    char name[24];  // twelve digits at least, twenty at most
    std::snprintf(name, sizeof name, "%012zu", position);
    return name;
}

// One entry as stored: the value "PackedCatalogItem" of its subkey, little-endian, texts
// NUL-terminated in their fields.
struct PackedEntry {
    std::uint32_t service_flags1;
    std::uint32_t provider_flags;
    std::uint32_t catalog_entry_id;
    std::uint32_t chain_length;
    std::uint32_t chain[kMaxProtocolChain];
    std::int32_t address_family;
    std::int32_t socket_type;
    std::int32_t protocol;
    char provider_id[40];
    char protocol_name[kMaxProtocolName + 1];
    char provider_path[260];
};
static_assert(sizeof(PackedEntry) == 612 && offsetof(PackedEntry, provider_id) == 56 &&
              offsetof(PackedEntry, protocol_name) == 96 &&
              offsetof(PackedEntry, provider_path) == 352);
static_assert(std::is_trivially_copyable_v<PackedEntry>);
static_assert(std::endian::native == std::endian::little);
constexpr std::string_view kPackedValue = "PackedCatalogItem";

template <std::size_t N>
std::string ReadText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

template <std::size_t N>
void WriteText(char (&field)[N], const std::string& text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

}  // namespace

std::optional<ProtocolInfo> UnpackCatalogEntry(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != sizeof(PackedEntry)) return std::nullopt;
    PackedEntry p;
    std::memcpy(&p, bytes.data(), sizeof p);
    if (p.chain_length > kMaxProtocolChain) return std::nullopt;
    ProtocolInfo e;
    e.service_flags1 = p.service_flags1;
    e.provider_flags = p.provider_flags;
    e.catalog_entry_id = p.catalog_entry_id;
    e.chain_length = p.chain_length;
    std::copy(std::begin(p.chain), std::end(p.chain), e.chain.begin());
    e.address_family = p.address_family;
    e.socket_type = p.socket_type;
    e.protocol = p.protocol;
    e.provider_id = ReadText(p.provider_id);
    e.protocol_name = ReadText(p.protocol_name);
    e.provider_path = ReadText(p.provider_path);
    return e;
}

namespace {

std::vector<std::uint8_t> Pack(const ProtocolInfo& e) {
    PackedEntry p{};
    p.service_flags1 = e.service_flags1;
    p.provider_flags = e.provider_flags;
    p.catalog_entry_id = e.catalog_entry_id;
    p.chain_length = e.chain_length;
    std::copy(e.chain.begin(), e.chain.end(), std::begin(p.chain));
    p.address_family = e.address_family;
    p.socket_type = e.socket_type;
    p.protocol = e.protocol;
    WriteText(p.provider_id, e.provider_id);
    WriteText(p.protocol_name, e.protocol_name);
    WriteText(p.provider_path, e.provider_path);
    std::vector<std::uint8_t> bytes(sizeof p);
    std::memcpy(bytes.data(), &p, sizeof p);
    return bytes;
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
        const std::vector<std::uint8_t> packed = Pack(entries[i]);
        std::vector<std::uint8_t> stored;
        if (list.CreateSubKey(EntryKeyName(i + 1), reg::Access::kReadWrite, entry) != 0) {
            return kWsaNoRecovery;
        }
        if (entry.GetBinary(kPackedValue, stored) == 0 && stored == packed) continue;
        if (entry.SetBinary(kPackedValue, packed) != 0) return kWsaNoRecovery;
    }
    for (std::size_t position = entries.size() + 1;; ++position) {
        if (list.DeleteSubKey(EntryKeyName(position)) != 0) break;
    }
    CatalogCounters now;
    if (ReadCounters(now) == 0 && now.entries == entries.size() && now.next_id == next_id) {
        return 0;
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
            std::vector<std::uint8_t> stored;
            if (list.OpenSubKey(EntryKeyName(i), reg::Access::kRead, entry) != 0 ||
                entry.GetBinary(kPackedValue, stored) != 0) {
                return kWsaNoRecovery;
            }
            std::optional<ProtocolInfo> e = UnpackCatalogEntry(stored);
            if (!e) return kWsaNoRecovery;
            entries.push_back(std::move(*e));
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
    const bool win9x = platform::IsWin9xFamily();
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
