#include "service/host/adapters/adapters.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>

#include "platform/base/case_fold.h"
#include "platform/base/computer_name.h"
#include "platform/base/profile.h"
#include "platform/net/ip_helper.h"
#include "platform/registry/registry.h"

namespace nfx::host {
namespace {

constexpr std::string_view kNetClass = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr std::string_view kClassKey = "SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr std::string_view kNetworkCards =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
constexpr std::string_view k9xNet = "SYSTEM\\CurrentControlSet\\Services\\Class\\Net";
constexpr std::string_view k9xNetTrans = "SYSTEM\\CurrentControlSet\\Services\\Class\\NetTrans";

enum class Family { k9x, kNt4, kW2k, kXp };

Family CurrentFamily() {
    const auto profile = platform::CurrentPlatformProfile();
    if (platform::IsWin9xFamily(profile)) return Family::k9x;
    if (profile.major < 5) return Family::kNt4;
    if (profile.major == 5 && profile.minor == 0) return Family::kW2k;
    return Family::kXp;
}

std::optional<std::uint32_t> ParseNumber(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::string ReadString(std::string_view path, std::string_view name, std::size_t limit) {
    reg::Key key;
    std::string value;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, path, reg::Access::kRead, key) != 0 ||
        key.GetString(name, value) != 0) {
        return {};
    }
    if (value.size() >= limit) value.resize(limit - 1);
    return value;
}

// Calls visit(subkey name, full path) for each subkey of path, in enumeration order.
void ForEachSubKey(std::string_view path,
                   const std::function<void(const std::string&, const std::string&)>& visit) {
    reg::Key key;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, path, reg::Access::kRead, key) != 0) return;
    std::string name;
    for (std::uint32_t i = 0; key.EnumSubKey(i, name) == 0; ++i) {
        visit(name, std::string(path) + "\\" + name);
    }
}

std::string ClassPath() { return std::string(kClassKey) + std::string(kNetClass); }

// The class-key instance of the real adapter below virtual adapter n (2000 and later).
std::string TrappedInstanceW2k(std::uint32_t n) {
    std::string found;
    ForEachSubKey(
        GetDriverParametersKey() + "\\Adapters", [&](const std::string&, const std::string& path) {
            reg::Key key;
            std::string zt_name;
            std::uint32_t instance = 0;
            if (!found.empty() ||
                reg::Key::Open(reg::RootKey::kLocalMachine, path, reg::Access::kRead, key) != 0 ||
                key.GetString("ZTName", zt_name) != 0 || zt_name.empty() ||
                key.GetDword("InstanceNumber", instance) != 0 || instance != n) {
                return;
            }
            std::string trapped;
            if (key.GetString("TrappedAdapterInstance", trapped) == 0) {
                found = trapped.substr(0, 16);
                if (found.empty()) found = " ";  // present but empty: stop looking
            }
        });
    return found == " " ? std::string() : found;
}

bool IsProvisioned(std::uint8_t adapter_number) {
    reg::Key key;
    return reg::Key::Open(reg::RootKey::kLocalMachine, GetAdapterParametersKey(adapter_number),
                          reg::Access::kRead, key) == 0;
}

bool DialUpByFamily(Family family, std::uint32_t n) {
    char path[300];
    switch (family) {
        case Family::k9x:
            std::snprintf(path, sizeof path, "%.*s\\%04u", static_cast<int>(k9xNet.size()),
                          k9xNet.data(), n);
            return ReadString(path, "DriverDesc", 128) == "Dial-Up Adapter";
        case Family::kNt4: {
            std::snprintf(path, sizeof path,
                          "SYSTEM\\CurrentControlSet\\Services\\NfxImMP%u\\Parameters", n);
            const std::string trapped = ReadString(path, "TrappedAdapterInstance", 256);
            if (trapped.empty()) return false;
            const std::string service = "SYSTEM\\CurrentControlSet\\Services\\" + trapped;
            return service.find("NdisWan") != std::string::npos;
        }
        case Family::kW2k:
        case Family::kXp: {
            const std::string trapped = TrappedInstanceW2k(n);
            if (trapped.empty()) return false;
            return platform::EqualsNoCase(
                ReadString(ClassPath() + "\\" + trapped, "MatchingDeviceId", 64), "ms_ndiswanip");
        }
    }
    return false;
}

std::uint32_t ClassMask(std::uint32_t host_address) {
    if ((host_address & 0x80000000u) == 0) return 0xFF000000u;
    if ((host_address & 0xC0000000u) == 0x80000000u) return 0xFFFF0000u;
    return 0xFFFFFF00u;
}

}  // namespace

std::string GetAdapterParametersKey(std::uint8_t adapter_number) {
    char path[300];
    switch (CurrentFamily()) {
        case Family::k9x:
            std::snprintf(
                path, sizeof path,
                "SYSTEM\\CurrentControlSet\\Services\\Class\\Net\\%04d\\Ndi\\params\\nfxsvc",
                adapter_number);
            break;
        case Family::kNt4:
            std::snprintf(path, sizeof path,
                          "SYSTEM\\CurrentControlSet\\Services\\NfxImMP%d\\Parameters\\nfxsvc",
                          adapter_number);
            break;
        default:
            std::snprintf(path, sizeof path, "%s\\%04d\\Ndi\\params\\nfxsvc", ClassPath().c_str(),
                          adapter_number);
            break;
    }
    return path;
}

std::string GetDriverParametersKey() {
    switch (CurrentFamily()) {
        case Family::k9x:
            return "SYSTEM\\CurrentControlSet\\Services\\VxD\\Velmora";
        case Family::kNt4:
            return "SYSTEM\\CurrentControlSet\\Services\\nfxims\\Parameters";
        case Family::kW2k:
            return "SYSTEM\\CurrentControlSet\\Services\\nfxim2ks\\Parameters";
        case Family::kXp:
            break;
    }
    return "SYSTEM\\CurrentControlSet\\Services\\nfximxps\\Parameters";
}

std::vector<DiscoveredAdapter> DiscoverAdapters(std::span<const std::uint8_t> ids) {
    const Family family = CurrentFamily();
    const auto in_ids = [&](std::uint32_t n) {
        return std::find(ids.begin(), ids.end(), n) != ids.end();
    };
    std::size_t count = 0;
    std::vector<std::uint32_t> candidates;
    switch (family) {
        case Family::k9x:
            ForEachSubKey(k9xNetTrans, [&](const std::string&, const std::string& path) {
                if (ReadString(path, "DriverDesc", 128).find("TCP/IP") != std::string::npos) {
                    ++count;
                }
            });
            ForEachSubKey(k9xNet, [&](const std::string& name, const std::string&) {
                if (const auto n = ParseNumber(name)) candidates.push_back(*n);
            });
            break;
        case Family::kNt4:
            ForEachSubKey(kNetworkCards, [&](const std::string&, const std::string& path) {
                if (platform::EqualsNoCase(ReadString(path, "ProductName", 128), "NfxImMP"))
                    ++count;
                const std::string service = ReadString(path, "ServiceName", 128);
                if (service.size() > 7 && platform::EqualsNoCase(service.substr(0, 7), "NfxImMP")) {
                    if (const auto n = ParseNumber(std::string_view(service).substr(7))) {
                        candidates.push_back(*n);
                    }
                }
            });
            break;
        case Family::kW2k:
        case Family::kXp:
            ForEachSubKey(ClassPath(), [&](const std::string& name, const std::string& path) {
                const auto n = ParseNumber(name);
                if (!n || !platform::EqualsNoCase(ReadString(path, "MatchingDeviceId", 128),
                                                  "zt_velmora_bramblemp")) {
                    return;
                }
                if (TrappedInstanceW2k(*n).empty()) return;
                ++count;
                candidates.push_back(*n);
            });
            break;
    }
    count = std::min(count, ids.size());
    std::vector<DiscoveredAdapter> adapters;
    for (const std::uint32_t n : candidates) {
        if (adapters.size() >= count) break;
        if (n > 0xFF || !in_ids(n)) continue;
        adapters.push_back({static_cast<std::uint8_t>(n), DialUpByFamily(family, n)});
    }
    return adapters;
}

std::string GetAdapterDescription(std::uint8_t adapter_number) {
    // 9x and NT 4 keep one key per adapter, named by its number, under one folder.
    const auto numbered_key_value = [&](std::string_view folder, const char* value) {
        std::string text;
        ForEachSubKey(folder, [&](const std::string& name, const std::string& full) {
            if (ParseNumber(name) == std::optional<std::uint32_t>(adapter_number) && text.empty()) {
                text = ReadString(full, value, 128);
            }
        });
        return text;
    };
    switch (CurrentFamily()) {
        case Family::k9x:
            return numbered_key_value(k9xNet, "DriverDesc");
        case Family::kNt4:
            return numbered_key_value(kNetworkCards, "Title");
        default: {
            const std::string trapped = TrappedInstanceW2k(adapter_number);
            if (trapped.empty()) return {};
            char path[300];
            std::snprintf(path, sizeof path, "%s\\%s", ClassPath().c_str(), trapped.c_str());
            return ReadString(path, "DriverDesc", 128);
        }
    }
}

// ---- the table

AdapterTable::AdapterTable(AdapterLog log) : log_(std::move(log)) {}

AdapterTable::~AdapterTable() = default;

std::uint32_t AdapterTable::InitApplication(bool keep_settings) {
    (void)keep_settings;  // the service configuration block is the settings module's
    if (registerUserAgent(&agent_, NFX_DEVICE_NAME) != 0) {
        log_("Iface", "InitApplication", "E", "Driver is not loaded");
        agent_.driver_handle = 0;
        return 0;
    }
    if (!QueryDriverAdapterIds()) return 0;
    const auto ids = DriverAdapterIds();
    const auto found = DiscoverAdapters(ids);
    std::lock_guard lock(list_lock_);
    for (const DiscoveredAdapter& adapter : found) {
        auto record = std::make_shared<AdapterRecord>(adapter.adapter_number);
        record->provisioned = IsProvisioned(adapter.adapter_number);
        record->dial_up = adapter.dial_up;
        records_.push_back(std::move(record));
    }
    return 0;
}

void AdapterTable::DeinitApplication() {
    {
        std::lock_guard lock(list_lock_);
        records_.clear();
    }
    if (agent_.driver_handle != 0) (void)deregisterUserAgent(&agent_);
}

AdapterPtr AdapterTable::GetAdapterByOrder(std::size_t index) const {
    std::lock_guard lock(list_lock_);
    if (index >= records_.size()) {
        log_("Iface", "GetAdapterByOrder", "E", FormatText("No adapter #%zu", index));
        return nullptr;
    }
    return records_[index];
}

AdapterPtr AdapterTable::GetAdapterById(std::uint8_t adapter_number) const {
    std::lock_guard lock(list_lock_);
    for (const AdapterPtr& record : records_) {
        if (record->adapter_number == adapter_number && !record->removing) return record;
    }
    return nullptr;
}

std::vector<AdapterPtr> AdapterTable::Records() const {
    std::lock_guard lock(list_lock_);
    return records_;
}

std::size_t AdapterTable::count() const {
    std::lock_guard lock(list_lock_);
    return records_.size();
}

AdapterPtr AdapterTable::AddAdapterRecord(std::uint8_t adapter_number) {
    std::size_t count = 0;
    AdapterPtr record;
    {
        std::lock_guard lock(list_lock_);
        for (const AdapterPtr& existing : records_) {
            if (existing->adapter_number == adapter_number) return nullptr;
        }
        record = std::make_shared<AdapterRecord>(adapter_number);
        records_.push_back(record);
        count = records_.size();
    }
    (void)setSessionLimit(static_cast<std::uint32_t>(count));
    return record;
}

void AdapterTable::RemoveAdapterRecord(const AdapterRecord& record) {
    std::lock_guard lock(list_lock_);
    std::erase_if(records_, [&](const AdapterPtr& entry) { return entry.get() == &record; });
}

bool AdapterTable::QueryDriverAdapterIds() {
    NfxAdapterIdList list{};
    if (queryAdapterIds(&agent_, &list) != 0) return false;
    std::lock_guard lock(list_lock_);
    driver_ids_.assign(list.ids, list.ids + std::min<std::size_t>(list.count, NFX_MAX_ADAPTER_IDS));
    return true;
}

std::vector<std::uint8_t> AdapterTable::DriverAdapterIds() const {
    std::lock_guard lock(list_lock_);
    return driver_ids_;
}

bool AdapterTable::IsDriverAdapter(std::uint8_t adapter_number) const {
    std::lock_guard lock(list_lock_);
    return std::find(driver_ids_.begin(), driver_ids_.end(), adapter_number) != driver_ids_.end();
}

void AdapterTable::RemoveDriverAdapterId(std::uint8_t adapter_number) {
    std::lock_guard lock(list_lock_);
    const auto it = std::find(driver_ids_.begin(), driver_ids_.end(), adapter_number);
    if (it != driver_ids_.end()) driver_ids_.erase(it);
}

bool AdapterTable::CopyAdapterTable(std::span<std::uint8_t> area, std::uint8_t& count) const {
    const auto records = Records();
    if (area.size() < records.size() * kSharedAdapterEntrySize) return false;
    std::size_t written = 0;
    for (const AdapterPtr& record : records) {
        if (record->removing) continue;
        std::array<std::uint8_t, kSharedAdapterEntrySize> entry{};
        entry[0] = record->adapter_number;
        const std::uint32_t dial_up = record->dial_up ? 1u : 0u;
        const std::uint32_t provisioned = record->provisioned ? 1u : 0u;
        std::memcpy(&entry[1], &dial_up, 4);
        std::memcpy(&entry[5], &provisioned, 4);
        {
            std::lock_guard lock(record->data_lock);
            std::memcpy(&entry[9], record->mac.data(), 6);
        }
        const std::string description = GetAdapterDescription(record->adapter_number);
        std::memcpy(&entry[15], description.data(), std::min<std::size_t>(description.size(), 127));
        std::memcpy(&area[written * kSharedAdapterEntrySize], entry.data(), entry.size());
        ++written;
    }
    count = static_cast<std::uint8_t>(written);
    return true;
}

void AdapterTable::InitAdapterInformation(AdapterRecord* only) {
    const auto records = only ? std::vector<AdapterPtr>{} : Records();
    std::vector<AdapterRecord*> targets;
    if (only) {
        targets.push_back(only);
    } else {
        for (const AdapterPtr& record : records) targets.push_back(record.get());
    }
    const bool win9x = platform::IsWin9xFamily();
    for (AdapterRecord* record : targets) {
        std::uint8_t address[NFX_HARDWARE_ADDRESS_SIZE] = {};
        if (getHardwareAddress(&record->session, address) != 0) {
            log_("Iface", "InitAdapterInformation", "E", "Failed to get hardware address");
            return;
        }
        log_("Iface", "InitAdapterInformation", "I",
             FormatText("Adapter #%d MAC address %02x-%02x-%02x-%02x-%02x-%02x",
                        record->adapter_number, address[1], address[2], address[3], address[4],
                        address[5], address[6]));
        {
            std::lock_guard lock(record->data_lock);
            std::memcpy(record->mac.data(), address + 1, 6);
        }
        if (win9x && std::memcmp(address + 1, "DEST", 4) == 0) record->dial_up = true;
        QuerySnmpAddress(*record, 0);
    }
}

void AdapterTable::QuerySnmpAddress(AdapterRecord& record, std::uint32_t fallback) {
    const std::string computer_name = platform::ComputerName();
    std::array<std::uint8_t, 6> mac;
    {
        std::lock_guard lock(record.data_lock);
        mac = record.mac;
    }
    std::uint32_t addresses[NFX_MAX_IP_ADDRESSES] = {};
    std::uint32_t masks[NFX_MAX_IP_ADDRESSES] = {};
    std::uint8_t count = 0;
    const std::uint32_t result =
        QuerySnmpIPAddress(mac.data(), 6, addresses, masks, NFX_MAX_IP_ADDRESSES, &count);
    std::lock_guard lock(record.data_lock);
    record.ip_count = 0;
    record.computer_name.clear();
    if (result == 0) {
        record.ip_count = std::min<std::uint8_t>(count, NFX_MAX_IP_ADDRESSES);
        for (std::size_t i = 0; i < record.ip_count; ++i) {
            record.addresses[i] = ntohl(addresses[i]);
            record.masks[i] = ntohl(masks[i]);
        }
    } else if (fallback != 0) {
        record.ip_count = 1;
        record.addresses[0] = ntohl(fallback);
        record.masks[0] = ClassMask(record.addresses[0]);
    }
    record.computer_name = computer_name;
}

std::uint32_t AdapterTable::SetAdapterDataSet(AdapterRecord& record) {
    NfxAdapterDataSet data_set{};
    {
        std::lock_guard lock(record.data_lock);
        data_set.adapter_number = record.adapter_number;
        data_set.address_count = record.ip_count;
        for (std::size_t i = 0; i < record.ip_count; ++i) {
            const std::uint32_t address = record.addresses[i];
            const std::uint32_t mask = record.masks[i];
            std::memcpy(reinterpret_cast<std::uint8_t*>(&data_set) +
                            offsetof(NfxAdapterDataSet, addresses) + 4 * i,
                        &address, 4);
            std::memcpy(reinterpret_cast<std::uint8_t*>(&data_set) +
                            offsetof(NfxAdapterDataSet, masks) + 4 * i,
                        &mask, 4);
        }
        std::memcpy(data_set.mac, record.mac.data(), 6);
    }
    data_set.status = record.status;
    return setAdapterDataSet(&record.session, &data_set);
}

void AdapterTable::SetAdapterStatusValue(const AdapterRecord& record) {
    reg::Key key;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, GetAdapterParametersKey(record.adapter_number),
                       reg::Access::kReadWrite, key) != 0) {
        return;
    }
    (void)key.SetDword("Status", record.status);
}

bool AdapterTable::AdapterHasAddress(const AdapterRecord& record, std::uint32_t address) {
    std::lock_guard lock(record.data_lock);
    return std::find(record.addresses.begin(), record.addresses.begin() + record.ip_count,
                     address) != record.addresses.begin() + record.ip_count;
}

std::size_t AdapterTable::HandleAddressChange() {
    if (platform::CurrentPlatformProfile().name == "win95") return 0;
    std::vector<net::AdapterInfo> interfaces;
    if (net::GetAdaptersInfo(interfaces) != 0) return 0;
    std::size_t changed = 0;
    for (const AdapterPtr& record : Records()) {
        if (!record->provisioned || record->removing) continue;
        std::array<std::uint8_t, 6> mac;
        {
            std::lock_guard lock(record->data_lock);
            mac = record->mac;
        }
        const auto entry = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& i) {
            return i.hardware_address.size() == 6 &&
                   std::equal(mac.begin(), mac.end(), i.hardware_address.begin());
        });
        if (entry == interfaces.end()) continue;
        std::optional<std::uint32_t> added;
        bool same = true;
        {
            std::lock_guard lock(record->data_lock);
            const std::size_t count =
                std::min<std::size_t>(entry->addresses.size(), NFX_MAX_IP_ADDRESSES);
            same = count == record->ip_count;
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t address = ntohl(entry->addresses[i].address);
                const auto held = record->addresses.begin() + record->ip_count;
                if (!added && std::find(record->addresses.begin(), held, address) == held) {
                    added = entry->addresses[i].address;
                }
                same = same && record->addresses[i] == address &&
                       record->masks[i] == ntohl(entry->addresses[i].mask);
            }
            if (!same) {
                record->ip_count = static_cast<std::uint8_t>(count);
                for (std::size_t i = 0; i < count; ++i) {
                    record->addresses[i] = ntohl(entry->addresses[i].address);
                    record->masks[i] = ntohl(entry->addresses[i].mask);
                }
                record->computer_name = platform::ComputerName();
            }
        }
        if (same) continue;
        ++changed;
        if (added) {
            NFXAddressChange(*record, *added, false);
        } else {
            (void)SetAdapterDataSet(*record);
        }
    }
    return changed;
}

void AdapterTable::NFXAddressChange(AdapterRecord& record, std::uint32_t address, bool refresh) {
    std::uint8_t hardware[NFX_HARDWARE_ADDRESS_SIZE] = {};
    if (getHardwareAddress(&record.session, hardware) != 0) {
        log_("Iface", "NFXAddressChange", "E", "Failed to get hardware address");
        return;
    }
    log_("Iface", "NFXAddressChange", "I",
         FormatText("Adapter #%d MAC address %02x-%02x-%02x-%02x-%02x-%02x", record.adapter_number,
                    hardware[1], hardware[2], hardware[3], hardware[4], hardware[5], hardware[6]));
    {
        std::lock_guard lock(record.data_lock);
        std::memcpy(record.mac.data(), hardware + 1, 6);
    }
    if (refresh) QuerySnmpAddress(record, address);
    if (AdapterHasAddress(record, ntohl(address))) {
        char text[INET_ADDRSTRLEN] = {};
        in_addr in{};
        in.s_addr = address;
        inet_ntop(AF_INET, &in, text, sizeof text);
        log_("Iface", "NFXAddressChange", "I",
             FormatText("IP address %s assigned to adapter #%d", text, record.adapter_number));
        (void)SetAdapterDataSet(record);
    }
}

}  // namespace nfx::host
