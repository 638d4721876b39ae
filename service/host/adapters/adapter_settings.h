#pragma once
// The registry values of an adapter's own parameter key: its stored status, its three buffer
// sizes (with their read and write rules), the "DefaultFS" digest written when the key is made,
// and the adapter half of install and uninstall.
//
// Any thread may call these; each opens its keys for the call only.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/md5.h"
#include "service/host/adapters/adapters.h"

namespace nfx::host {

struct AdapterBufferSizes {
    std::uint32_t alert = 16;
    std::uint32_t meter = 61;
    std::uint32_t packet = 16;
};

// The read rules: meter below 31 gives 31, up to 131,101 is rounded down to 30 x n + 1, above
// gives 131,101; packet 8 to 128 and alert 16 to 128 are taken, anything else gives 16.
[[nodiscard]] std::uint32_t ReadRuleMeterBuffer(std::uint32_t stored);
[[nodiscard]] std::uint32_t ReadRulePacketBuffer(std::uint32_t stored);
[[nodiscard]] std::uint32_t ReadRuleAlertBuffer(std::uint32_t stored);

// Reads "Status" (bit 0x8000 only) and the buffer sizes into the record and its session block,
// writing back a "MaxMeterBufferSize" that the read rule changed. Nothing changes when the key
// cannot be opened for reading and writing.
void ReadAdapterSettings(AdapterRecord& record);

// Creates an adapter parameter key with its defaults and "DefaultFS", the MD5 digest of the
// computer name. 0 when the key cannot be created; else 1 ("Status"), 4 to 6 (buffer sizes) or 9
// ("DefaultFS") for the value that failed; 0 on success too (the key exists).
std::uint32_t WriteAdapterDefaults(std::string_view path);

// An adapter's parameter key, the mark of a provisioned adapter. Create: when the key is missing,
// makes it with the defaults of WriteAdapterDefaults; true when the key exists afterwards. Delete:
// removes the key with its "FSLog" and "TMLog" subkeys; true when no key is left (also when there
// was none), false when a present key could not be deleted.
[[nodiscard]] bool CreateAdapterParameters(std::uint8_t adapter_number);
[[nodiscard]] bool DeleteAdapterParameters(std::uint8_t adapter_number);
// The DWORD "AdapterInfo" of the key: the adapter group the adapter serves. Only for an adapter
// with a record whose key exists; Set false and Get nullopt otherwise.
[[nodiscard]] bool SetAdapterInfo(const AdapterTable& table, std::uint8_t adapter_number,
                                  std::uint32_t group);
[[nodiscard]] std::optional<std::uint32_t> GetAdapterInfo(const AdapterTable& table,
                                                          std::uint8_t adapter_number);

// Install: the defaults of every adapter's key. 0, 20 (no key path) or 21 (defaults not written).
std::uint32_t WriteAdapterParameters(const AdapterTable& table);
// Uninstall: every adapter's "FSLog" and "TMLog" subkeys and its parameter key. Returns the
// number of failures.
std::uint32_t DeleteAdapterParametersAll(const AdapterTable& table);

// The sizes in force for an adapter (its session block's), and the engine's write of new registry
// values (taking effect at the adapter's next session). 0, or 1 no record, 2 no key path, 7 key,
// 3 meter, 4 packet, 5 alert.
std::uint32_t GetAdapterBufferSizes(const AdapterTable& table, std::uint8_t adapter_number,
                                    AdapterBufferSizes& out);
std::uint32_t SetAdapterBufferSizes(const AdapterTable& table, std::uint8_t adapter_number,
                                    const AdapterBufferSizes& sizes);

// MD5 of data.
[[nodiscard]] common::Md5Digest NFXHashData(std::span<const std::uint8_t> data);

}  // namespace nfx::host
