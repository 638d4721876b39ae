#pragma once
// The Winsock protocol catalog of the emulated platform, kept in the machine hive where the
// system keeps its own: "SYSTEM\CurrentControlSet\Services\WinSock2\Parameters\Protocol_Catalog9"
// with the counters "Num_Catalog_Entries" and "Next_Catalog_Entry_ID" (DWORDs) and one subkey
// "Catalog_Entries\<position, 12 digits>" per entry, in catalog order. Catalog entry ids start at
// 1001. Every edit rewrites the entries first and the counters last, so a watcher that sees the
// counters change sees the finished catalog.
//
// The service-provider interface of the catalog (enumerate, install, deinstall, update, provider
// path, write the order) works on it as the system's does. Edits need write access to the machine
// hive (root); reading is open to every user.
//
// Threads: any thread; edits of two processes are not serialised (the provider installer marks
// its edits with its own events).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"

namespace nfx::winsock {

inline constexpr std::string_view kCatalogKey =
    "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9";
inline constexpr std::uint32_t kFirstCatalogEntryId = 1001;
inline constexpr std::size_t kMaxProtocolChain = 7;
inline constexpr std::size_t kMaxProtocolName = 255;

// Service flag: the provider's sockets are installable-file-system handles.
inline constexpr std::uint32_t kXp1IfsHandles = 0x00020000;
// Provider flag: the entry is hidden from enumerations of applications.
inline constexpr std::uint32_t kPflHidden = 0x00000004;

// Winsock errors of the catalog calls.
inline constexpr platform::Status kWsaEInval = 10022;
inline constexpr platform::Status kWsaNoRecovery = 11003;

// One catalog entry: the fields of the protocol information record the catalog tools use.
struct ProtocolInfo {
    std::uint32_t service_flags1 = 0;
    std::uint32_t provider_flags = 0;
    std::string provider_id;  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", compared without case
    std::uint32_t catalog_entry_id = 0;
    std::uint32_t chain_length = 0;  // 0 layered, 1 base provider, 2 or more a chain
    std::array<std::uint32_t, kMaxProtocolChain> chain{};
    std::int32_t address_family = 0;
    std::int32_t socket_type = 0;
    std::int32_t protocol = 0;
    std::string protocol_name;  // at most 255 characters
    std::string provider_path;  // the library, as registered
};

struct CatalogCounters {
    std::uint32_t entries = 0;
    std::uint32_t next_id = 0;
};

// The entries in catalog order; kWsaNoRecovery when the catalog cannot be read.
[[nodiscard]] platform::Status EnumProtocols(std::vector<ProtocolInfo>& out);
// The live counters; kWsaNoRecovery when they cannot be read.
[[nodiscard]] platform::Status ReadCounters(CatalogCounters& out);

// Appends the entries under provider_id with the library path; each gets the next catalog id.
// kWsaEInval for no entries, an empty path or a chain longer than 7.
[[nodiscard]] platform::Status InstallProvider(std::string_view provider_id, std::string_view path,
                                               std::span<const ProtocolInfo> entries);
// Removes every entry of provider_id; kWsaEInval when there is none.
[[nodiscard]] platform::Status DeinstallProvider(std::string_view provider_id);
// Replaces the entries of provider_id in place (ids and positions stay), the path too;
// kWsaEInval unless as many entries are given as the provider has.
[[nodiscard]] platform::Status UpdateProvider(std::string_view provider_id, std::string_view path,
                                              std::span<const ProtocolInfo> entries);
// The library path of provider_id; kWsaEInval when it has no entry.
[[nodiscard]] platform::Status GetProviderPath(std::string_view provider_id, std::string& out);
// Reorders the catalog; ids must name every entry once (kWsaEInval otherwise).
[[nodiscard]] platform::Status WriteProviderOrder(std::span<const std::uint32_t> ids);
// True where the system offers the in-place update (Windows XP).
[[nodiscard]] bool UpdateProviderAvailable();

// Writes the base providers of the emulated family when the catalog has no counters yet; 0 when
// the catalog exists or was written.
[[nodiscard]] platform::Status SeedCatalog();

// One stored entry (the value "PackedCatalogItem", 612 bytes); nullopt for any other size or a
// chain longer than 7.
[[nodiscard]] std::optional<ProtocolInfo> UnpackCatalogEntry(std::span<const std::uint8_t> bytes);

// A new random GUID text in braces, upper case.
[[nodiscard]] std::string NewGuidText();

}  // namespace nfx::winsock
