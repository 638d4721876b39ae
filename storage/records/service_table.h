#pragma once
// Service definitions: eight built-in services that are never stored, and the administrator's
// services in the stream "ichtc.dat" of "ichgroup.dfl" (u32 version 2, u32 count, records in name
// order). A stored record flagged built-in extends the ports of the built-in service of its name;
// such records are kept and written back on every save, so an extension survives later saves.
//
// A ServiceTable is used by one thread at a time.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/group_tables.h"
#include "storage/records/stream_store.h"

namespace nfx::storage {

inline constexpr std::string_view kServiceStream = "ichtc.dat";
inline constexpr std::uint32_t kServiceTableVersion = 2;

// A port range in one u32: first port in the low 16 bits, last port in the high 16 bits.
[[nodiscard]] constexpr std::uint32_t PortRange(std::uint16_t first, std::uint16_t last) {
    return static_cast<std::uint32_t>(first) | (static_cast<std::uint32_t>(last) << 16);
}

struct ServiceGroup {
    std::vector<std::uint32_t> port_ranges;
    std::uint16_t first_protocol = 0;  // IP protocol numbers: 6 TCP, 17 UDP
    std::uint16_t last_protocol = 0;
    std::string name;
    std::uint8_t builtin = 0;    // the record extends a built-in service
    std::uint8_t port_side = 1;  // 1: remote end's ports; 0: local end's ports
    bool operator==(const ServiceGroup&) const = default;
};

using ServiceMap = std::map<std::string, ServiceGroup>;

// The records of an "ichtc.dat" stream in stream order. status kStatusUnavailable for a version
// above 2 (nothing read); `complete` false when a record runs past the end.
[[nodiscard]] ParseResult ParseServiceStream(std::span<const std::uint8_t> bytes,
                                             std::vector<ServiceGroup>& records);
[[nodiscard]] std::vector<std::uint8_t> SerializeServiceStream(
    const std::vector<ServiceGroup>& records);

class ServiceTable {
public:
    explicit ServiceTable(std::string storage_name = std::string(kGroupFile))
        : storage_name_(std::move(storage_name)) {}

    [[nodiscard]] const std::string& GetStorageName() const { return storage_name_; }

    // Fills the built-in services.
    void AddBuiltins();
    // The built-ins, then the stored records. 0; kStatusUnavailable when the file cannot be
    // opened or the version is above 2; the store's status for a missing or unverifiable stream.
    [[nodiscard]] Status Load();
    // Writes the user-defined services and the kept built-in extensions.
    [[nodiscard]] Status Save() const;

    // Copies the user-defined service of that name, else the built-in one; `out` is unchanged
    // when neither exists.
    void FindService(std::string_view name, ServiceGroup& out) const;
    // User-defined names, then built-in names, each in name order.
    void ListNames(std::vector<std::string>& names) const;
    void ListBuiltinNames(std::vector<std::string>& names) const;
    void ListCustomNames(std::vector<std::string>& names) const;
    // Stores the service among the user-defined ones and saves.
    [[nodiscard]] Status SetService(const ServiceGroup& group);
    // 0 for an empty name; kStatusUnavailable when no user-defined service has that name;
    // otherwise removes it and saves.
    [[nodiscard]] Status RemoveService(std::string_view name);

    [[nodiscard]] const ServiceMap& custom() const { return custom_; }
    [[nodiscard]] const ServiceMap& builtins() const { return builtins_; }
    [[nodiscard]] const ServiceMap& builtin_extensions() const { return extensions_; }

private:
    std::string storage_name_;
    ServiceMap custom_;
    ServiceMap builtins_;
    ServiceMap extensions_;  // stored records that extend a built-in service, as stored
};

// The table of the named file (the Get form: "ichgroup.dfl"), loaded; a table of its own for
// every call, as the group tables' getters give.
[[nodiscard]] ServiceTable OpenServiceTable(std::string_view file);
[[nodiscard]] ServiceTable GetServiceTable();
// Stores the service in the table of "ichgroup.dfl".
[[nodiscard]] Status SaveServiceGroup(const ServiceGroup& group);
// Looks the service up in the table of "ichgroup.dfl". 0.
Status FindServiceByName(std::string_view name, ServiceGroup& out);

}  // namespace nfx::storage
