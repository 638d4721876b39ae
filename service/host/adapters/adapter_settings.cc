/*
 * Moves adapter settings between the registry and the adapter records: status, buffer sizes and a
 * group number, stored under one parameters key per adapter. Sizes pass a range rule both when
 * read and when set. The setters change the registry alone, and a record takes new sizes when
 * ReadAdapterSettings runs for it. Defaults can be written and keys deleted for one adapter or for
 * all records of a table.
 */
#include "service/host/adapters/adapter_settings.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/base/computer_name.h"
#include "platform/registry/registry.h"

namespace nfx::host {
namespace {

constexpr std::uint32_t kMinMeterBuffer = 31;
constexpr std::uint32_t kMaxMeterBuffer = 131101;

}  // namespace

// Gives a size of the form 30 * n + 1 from 31 to 131,101. So 100 becomes 30 * 3 + 1 = 91, 60
// becomes 61, and 61 stays. Applying the rule to its own result changes nothing.
std::uint32_t ReadRuleMeterBuffer(std::uint32_t stored) {
    if (stored < kMinMeterBuffer) return kMinMeterBuffer;
    if (stored > kMaxMeterBuffer) return kMaxMeterBuffer;
    return 30 * (stored / 30) + 1;
}

// A size out of range falls back to 16, not to the nearest bound: 200 gives 16 rather than 128,
// and 4 gives 16 rather than 8.
std::uint32_t ReadRulePacketBuffer(std::uint32_t stored) {
    return stored >= 8 && stored <= 128 ? stored : 16;
}

std::uint32_t ReadRuleAlertBuffer(std::uint32_t stored) {
    return stored >= 16 && stored <= 128 ? stored : 16;
}

common::Md5Digest NFXHashData(std::span<const std::uint8_t> data) {
    common::Md5Context context;
    common::Md5Init(context);
    common::Md5Update(context, data);
    common::Md5Digest digest{};
    common::Md5Final(context, digest);
    return digest;
}

// When the key cannot be opened the record keeps the status and sizes it had. Otherwise all three
// sizes are replaced, a missing value giving its default.
void ReadAdapterSettings(AdapterRecord& record) {
    reg::Key key;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, GetAdapterParametersKey(record.adapter_number),
                       reg::Access::kReadWrite, key) != 0) {
        return;
    }
    std::uint32_t status = 0;
    if (key.GetDword("Status", status) != 0) status = 0;
    // This assigns rather than merges: other bits in the record are lost, and of the stored ones
    // only the running bit survives, which tells the next start that the last session was not
    // ended.
    record.status = status & kStatusRunning;
    std::uint32_t meter = 61;
    std::uint32_t stored = 0;
    if (key.GetDword("MaxMeterBufferSize", stored) == 0) {
        meter = ReadRuleMeterBuffer(stored);
        // Only the meter size is corrected in the registry, hence the read-write access. Replaced
        // packet and alert sizes live in the record alone.
        if (meter != stored) (void)key.SetDword("MaxMeterBufferSize", meter);
    }
    std::uint32_t packet = 16;
    if (key.GetDword("MaxPacketBufferSize", stored) == 0) packet = ReadRulePacketBuffer(stored);
    std::uint32_t alert = 16;
    if (key.GetDword("MaxAlertBufferSize", stored) == 0) alert = ReadRuleAlertBuffer(stored);
    record.session.packet_buffer_size = packet;
    record.session.alert_buffer_size = alert;
    record.session.meter_buffer_size = meter;
}

// Each value that fails to be written has its own result number, and the values written before it
// stay. Values already in the key are overwritten.
std::uint32_t WriteAdapterDefaults(std::string_view path) {
    reg::Key key;
    if (reg::Key::Create(reg::RootKey::kLocalMachine, path, reg::Access::kReadWrite, key) != 0) {
        return 0;
    }
    if (key.SetDword("Status", 0) != 0) return 1;
    if (key.SetDword("MaxMeterBufferSize", 61) != 0) return 4;
    if (key.SetDword("MaxPacketBufferSize", 16) != 0) return 5;
    if (key.SetDword("MaxAlertBufferSize", 16) != 0) return 6;
    const std::string name = platform::ComputerName();
    const common::Md5Digest digest =
        NFXHashData(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    if (key.SetBinary("DefaultFS", digest) != 0) return 9;
    return 0;
}

// Stops at the first adapter that fails; those handled before it keep their new defaults.
std::uint32_t WriteAdapterParameters(const AdapterTable& table) {
    for (const AdapterPtr& record : table.Records()) {
        const std::string path = GetAdapterParametersKey(record->adapter_number);
        if (path.empty()) return 20;
        if (WriteAdapterDefaults(path) != 0) return 21;
    }
    return 0;
}

namespace {

// Deletes the key at path with its two log subkeys; the number of failures (0 when absent).
std::uint32_t DeleteParametersKey(const std::string& path) {
    std::uint32_t failures = 0;
    reg::Key key;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, path, reg::Access::kReadWrite, key) != 0) {
        return 0;  // nothing to delete
    }
    // The subkeys go first because Windows NT refuses to delete a key that still has any. An
    // absent subkey is no failure.
    for (const char* subkey : {"FSLog", "TMLog"}) {
        const auto status = key.DeleteSubKey(subkey);
        if (status != 0 && status != platform::kErrorFileNotFound) ++failures;
    }
    // Closed before the parent deletes it, since a Windows key deleted under an open handle goes
    // away only when that handle closes.
    key.Close();
    const std::size_t slash = path.rfind('\\');
    reg::Key parent;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, path.substr(0, slash), reg::Access::kReadWrite,
                       parent) != 0 ||
        parent.DeleteSubKey(path.substr(slash + 1)) != 0) {
        ++failures;
    }
    return failures;
}

bool ParametersKeyExists(std::uint8_t adapter_number) {
    reg::Key key;
    return reg::Key::Open(reg::RootKey::kLocalMachine, GetAdapterParametersKey(adapter_number),
                          reg::Access::kRead, key) == 0;
}

}  // namespace

// Goes on after a failure, so one adapter's stuck key does not keep the others from being deleted.
std::uint32_t DeleteAdapterParametersAll(const AdapterTable& table) {
    std::uint32_t failures = 0;
    for (const AdapterPtr& record : table.Records()) {
        failures += DeleteParametersKey(GetAdapterParametersKey(record->adapter_number));
    }
    return failures;
}

// An existing key is left alone, so settings already stored survive a second call. The final check
// is needed because WriteAdapterDefaults also returns 0 when the key cannot be created.
bool CreateAdapterParameters(std::uint8_t adapter_number) {
    if (ParametersKeyExists(adapter_number)) return true;
    return WriteAdapterDefaults(GetAdapterParametersKey(adapter_number)) == 0 &&
           ParametersKeyExists(adapter_number);
}

// Succeeds for a key that was already absent, as that counts as no failure.
bool DeleteAdapterParameters(std::uint8_t adapter_number) {
    return DeleteParametersKey(GetAdapterParametersKey(adapter_number)) == 0 &&
           !ParametersKeyExists(adapter_number);
}

bool SetAdapterInfo(const AdapterTable& table, std::uint8_t adapter_number, std::uint32_t group) {
    if (!table.GetAdapterById(adapter_number)) return false;
    reg::Key key;
    return reg::Key::Open(reg::RootKey::kLocalMachine, GetAdapterParametersKey(adapter_number),
                          reg::Access::kReadWrite, key) == 0 &&
           key.SetDword("AdapterInfo", group) == 0;
}

// An unknown adapter, a missing key and a missing value all give no result, while a stored 0 comes
// back as 0.
std::optional<std::uint32_t> GetAdapterInfo(const AdapterTable& table,
                                            std::uint8_t adapter_number) {
    if (!table.GetAdapterById(adapter_number)) return std::nullopt;
    reg::Key key;
    std::uint32_t group = 0;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, GetAdapterParametersKey(adapter_number),
                       reg::Access::kRead, key) != 0 ||
        key.GetDword("AdapterInfo", group) != 0) {
        return std::nullopt;
    }
    return group;
}

// Reports the record's sizes, not the stored ones, which may differ after SetAdapterBufferSizes.
// The session lock keeps the three consistent with each other.
std::uint32_t GetAdapterBufferSizes(const AdapterTable& table, std::uint8_t adapter_number,
                                    AdapterBufferSizes& out) {
    const AdapterPtr record = table.GetAdapterById(adapter_number);
    if (!record) return 1;
    std::lock_guard lock(record->session_lock);
    out.alert = record->session.alert_buffer_size;
    out.meter = record->session.meter_buffer_size;
    out.packet = record->session.packet_buffer_size;
    return 0;
}

// Packet and alert sizes are clamped here, so a packet size of 200 is stored as 128, whereas
// reading a stored 200 gives 16. The values are written in turn, so result 4 means the new meter
// size is already stored.
std::uint32_t SetAdapterBufferSizes(const AdapterTable& table, std::uint8_t adapter_number,
                                    const AdapterBufferSizes& sizes) {
    if (!table.GetAdapterById(adapter_number)) return 1;
    const std::string path = GetAdapterParametersKey(adapter_number);
    if (path.empty()) return 2;
    reg::Key key;
    if (reg::Key::Create(reg::RootKey::kLocalMachine, path, reg::Access::kReadWrite, key) != 0) {
        return 7;
    }
    if (key.SetDword("MaxMeterBufferSize", ReadRuleMeterBuffer(sizes.meter)) != 0) return 3;
    if (key.SetDword("MaxPacketBufferSize", std::clamp<std::uint32_t>(sizes.packet, 8, 128)) != 0) {
        return 4;
    }
    if (key.SetDword("MaxAlertBufferSize", std::clamp<std::uint32_t>(sizes.alert, 16, 128)) != 0) {
        return 5;
    }
    return 0;
}

}  // namespace nfx::host
