/*
 * Carries an adapter's options, traffic meters and profile choice from one session to the next. A
 * save packs a byte image, replaces a named stream, seals it with a checksum and commits; a load
 * opens the first stream that exists, verifies its checksum and parses the bytes with bounds
 * checks. Profiles go from the registry through two shared records into the adapter record, after
 * which the meters are restored into the driver. Activation passes on only what the adapter record
 * holds, so feature controls have to be loaded before it. A hold on the store ends before another
 * method acquires it.
 */
#include "service/host/features/features.h"

#include <unistd.h>

#include <cstring>

#include "platform/registry/registry.h"
#include "service/host/stores/dfl_stores.h"
#include "service/host/stores/file_crc.h"
#include "service/host/stores/service_settings.h"

namespace nfx::host {
namespace {

// Caps the parse loop whatever the stream's 16-bit count says, which could be as high as 65535.
constexpr std::size_t kMaxFeatureItems = 1024;  // far more than the three ids the driver knows

// The name selects the stream layout as well: OpenFirst takes a '~' to mean that an adapter byte
// follows the checksum. For prefix "fc", id 0x2a and adapter 1 the name is "fc0000002a~01.dat";
// without an adapter it is "fc0000002a.dat".
std::string StreamName(const char* prefix, std::uint32_t id, std::optional<std::uint8_t> adapter) {
    return adapter ? FormatText("%s%08x~%02x.dat", prefix, id, *adapter)
                   : FormatText("%s%08x.dat", prefix, id);
}

// Reads exactly n bytes; false on a short read.
bool ReadExact(storage::StorageStream& stream, void* buffer, std::uint32_t n) {
    std::uint32_t read = 0;
    return stream.Read(buffer, n, &read) == 0 && read == n;
}

// Reads the whole stream from its start; false when it cannot be read or holds more than a sealed
// stream of this store ever does.
bool ReadWhole(storage::StorageStream& stream, std::vector<std::uint8_t>& out) {
    // The limit, 1 MiB, is tested before the buffer is resized, so a damaged size cannot cause a
    // huge allocation. The seek makes the result independent of where an earlier read left the
    // position.
    constexpr std::uint32_t kMaxStreamBytes = 1u << 20;
    std::uint32_t size = 0;
    if (stream.GetSize(&size) != 0 || size > kMaxStreamBytes || stream.Seek(0, nullptr, 0) != 0) {
        return false;
    }
    out.resize(size);
    // An empty stream counts as read; the parsers then stop at their first field, the checksum.
    return size == 0 || ReadExact(stream, out.data(), size);
}

// Little-endian fields taken one after the other, each checked against what is left.
class ByteReader {
public:
    // Holds a view and no copy, so the bytes must outlive the reader and every span that Skip
    // hands out.
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    template <typename T>
    bool Take(T& value) {
        // A failed Take or Skip consumes nothing and leaves its output as it was. The size test
        // has to come before the copy and the subspan, which do not check bounds themselves.
        if (sizeof value > bytes_.size()) return false;
        // Fields are packed without padding and may sit at odd offsets, so they are copied out
        // instead of read through a cast pointer. T must be trivially copyable.
        std::memcpy(&value, bytes_.data(), sizeof value);
        bytes_ = bytes_.subspan(sizeof value);
        return true;
    }
    bool Skip(std::size_t n, std::span<const std::uint8_t>& taken) {
        if (n > bytes_.size()) return false;
        taken = bytes_.first(n);
        bytes_ = bytes_.subspan(n);
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// A short write counts as a failure, so a partly written stream is not sealed by the callers.
bool WriteAll(storage::StorageStream& stream, const void* buffer, std::size_t n) {
    std::uint32_t written = 0;
    return stream.Write(buffer, static_cast<std::uint32_t>(n), &written) == 0 && written == n;
}

// Appends the value's raw bytes with no padding, the counterpart of ByteReader::Take. Callers name
// T explicitly because it fixes the width in the stream: Put<std::uint16_t> adds two bytes
// whatever the argument's own type.
template <typename T>
void Put(std::vector<std::uint8_t>& out, T value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

// Ties one Acquire to one Release across all the early returns. Release runs only when Acquire
// gave a file. Copying is deleted because a copy would release the same hold a second time.
// Declare streams after the hold, so that they are destroyed before the store is released.
class StoreHold {
public:
    explicit StoreHold(ConfigStoreAccess& store) : store_(store), file_(store.Acquire()) {}
    ~StoreHold() {
        if (file_) store_.Release();
    }
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;
    [[nodiscard]] storage::StorageFile* file() const { return file_; }

private:
    ConfigStoreAccess& store_;
    storage::StorageFile* file_;
};

}  // namespace

// The packed layout is checksum (4 bytes), adapter number (1, per-adapter streams only), user id
// (4), item count (2) and area length (4), then items of id (2), length (2) and value. A
// per-adapter stream with the three one-byte options takes 15 header bytes plus 3 times 5, 30 in
// all. A bad header yields a result with no options set.
FeatureControlParse ParseFeatureControlStream(std::span<const std::uint8_t> bytes, bool per_adapter,
                                              std::uint8_t adapter, std::uint32_t default_user_id,
                                              std::uint32_t user_id) {
    FeatureControlParse parsed;
    ByteReader reader(bytes);
    std::uint32_t checksum = 0;
    std::uint8_t stored_adapter = 0;
    std::uint32_t user = 0;
    std::uint16_t count = 0;
    std::uint32_t area_length = 0;
    if (!reader.Take(checksum)) return parsed;
    if (per_adapter) {
        if (!reader.Take(stored_adapter)) return parsed;
        if (stored_adapter != adapter) {
            parsed.other_adapter = true;
            return parsed;
        }
    }
    // The stream may name either the default user or the current one, whichever of the two ids its
    // file name was built from. A stream of another user gives no options.
    if (!reader.Take(user) || (user != default_user_id && user != user_id) || !reader.Take(count) ||
        !reader.Take(area_length)) {
        return parsed;
    }
    for (std::size_t i = 0; i < count && i < kMaxFeatureItems; ++i) {
        std::uint16_t item = 0;
        std::uint16_t length = 0;
        std::span<const std::uint8_t> value;
        // The items are bounded by the bytes that are left, so a count larger than the content
        // just ends the loop. Options read before that point are kept.
        if (!reader.Take(item) || !reader.Take(length) || !reader.Skip(length, value)) break;
        if (item == kFeatureInbound || item == kFeatureActivity || item == kFeatureAutosense) {
            // Guards value[0] below, since a zero-length item has no first byte. If an id occurs
            // twice, the later item wins.
            if (length != 1) break;
            (item == kFeatureInbound    ? parsed.inbound
             : item == kFeatureActivity ? parsed.activity
                                        : parsed.autosense) = value[0];
        } else {
            // The unknown item's value has already been skipped by its own length, so the items
            // after it are still read.
            parsed.unsupported.push_back(item);
        }
    }
    return parsed;
}

// The block follows the checksum directly, at offset 4, or at offset 5 when an adapter byte comes
// between. Bytes beyond the block are ignored.
std::optional<NfxTrafficMeterBlock> ParseTrafficMeterStream(std::span<const std::uint8_t> bytes,
                                                            bool per_adapter,
                                                            std::uint8_t adapter) {
    ByteReader reader(bytes);
    std::uint32_t checksum = 0;
    std::uint8_t stored_adapter = 0;
    NfxTrafficMeterBlock block;
    if (!reader.Take(checksum)) return std::nullopt;
    if (per_adapter && (!reader.Take(stored_adapter) || stored_adapter != adapter)) {
        return std::nullopt;
    }
    if (!reader.Take(block)) return std::nullopt;
    return block;
}

// The handle is kept in store_ because Release needs it, so each successful Acquire must be
// matched by a Release before the next one.
storage::StorageFile* DflConfigStore::Acquire() {
    store_ = AcquireDflStore(kConfigStoreName);
    return store_ ? DflStoreFile(store_) : nullptr;
}

void DflConfigStore::Release() {
    ReleaseDflStore(store_);
    store_ = nullptr;
}

// The table and the store are kept by reference and must outlive this object; the keys are copied.
AdapterFeatures::AdapterFeatures(AdapterTable& table, ConfigStoreAccess& store, const CrcKeys& keys,
                                 std::function<std::string()> current_user)
    : table_(table), store_(store), keys_(keys), current_user_(std::move(current_user)) {}

void AdapterFeatures::Log(std::string_view source, std::string_view function,
                          const std::string& text) {
    table_.log()(source, function, "E", text);
}

// ---- feature controls

bool AdapterFeatures::SaveNFXFeatureControls(AdapterRecord& record, bool per_adapter,
                                             std::uint32_t user_id,
                                             std::span<const FeatureItem> items) {
    // The item area is built first because its size goes into the header in front of it. Item
    // count and value lengths are stored in 16 bits, so callers must stay within 65535 for both.
    std::vector<std::uint8_t> area;
    for (const FeatureItem& item : items) {
        Put<std::uint16_t>(area, item.id);
        Put<std::uint16_t>(area, static_cast<std::uint16_t>(item.value.size()));
        area.insert(area.end(), item.value.begin(), item.value.end());
    }
    // Four zero bytes hold the place of the checksum, the first field the parser takes. The seal
    // can only be made once the whole stream has been written.
    std::vector<std::uint8_t> bytes(4, 0);
    if (per_adapter) bytes.push_back(record.adapter_number);
    Put<std::uint32_t>(bytes, user_id);
    Put<std::uint16_t>(bytes, static_cast<std::uint16_t>(items.size()));
    Put<std::uint32_t>(bytes, static_cast<std::uint32_t>(area.size()));
    bytes.insert(bytes.end(), area.begin(), area.end());

    StoreHold hold(store_);
    if (!hold.file()) {
        Log("fcarchv", "SaveNFXFeatureControls", "Failed to open configuration compound file");
        return false;
    }
    std::unique_ptr<storage::StorageStream> stream;
    const auto name = StreamName("fc", user_id,
                                 per_adapter ? std::optional(record.adapter_number) : std::nullopt);
    if (hold.file()->CreateStream(name, storage::kModeCreateReplace, &stream) != 0 ||
        !WriteAll(*stream, bytes.data(), bytes.size())) {
        Log("fcarchv", "SaveNFXFeatureControls", "Failed to write " + name);
        return false;
    }
    const bool sealed = NFXSetFileCRC(*stream, keys_);
    // The stream is closed before the commit, so the file is committed with no stream of this save
    // still open.
    stream.reset();
    (void)hold.file()->Commit();
    return sealed;
}

// Tries the names in order and stops at the first that opens, so callers list the preferred name
// first. A stream that opens but later fails its check is not replaced by the next name. When
// nothing opens, per_adapter keeps its value.
std::unique_ptr<storage::StorageStream> AdapterFeatures::OpenFirst(
    storage::StorageFile& file, const std::vector<std::string>& names, bool& per_adapter) {
    for (const std::string& name : names) {
        std::unique_ptr<storage::StorageStream> stream;
        if (file.OpenStream(name, storage::kModeRead, &stream) == 0) {
            per_adapter = name.find('~') != std::string::npos;
            return stream;
        }
    }
    return nullptr;
}

// Reads the default user's stream first and the current user's second, so the user's options
// override the defaults one by one. If the default stream sets inbound 1 and autosense 1 and the
// user's holds only autosense 0, the record ends with inbound 1 and autosense 0. Options found in
// neither stream keep their value in the record.
void AdapterFeatures::LoadNFXFeatureControls(AdapterRecord& record) {
    std::uint32_t ids[2];
    {
        // The ids are copied and the profile lock is dropped before the meters lock is taken, so
        // the file work below does not hold up profile changes.
        std::lock_guard lock(record.profile_lock);
        ids[0] = record.default_user_id;
        ids[1] = record.user_id;
    }
    std::lock_guard lock(record.meters_lock);
    StoreHold hold(store_);
    if (!hold.file()) {
        Log("fcarchv", "LoadNFXFeatureControls", "Failed to open configuration compound file");
        return;
    }
    for (int pass = 0; pass < 2; ++pass) {
        // With equal ids the second pass would read the same stream again.
        if (pass == 1 && ids[1] == ids[0]) break;
        const std::optional<FeatureControlParse> parsed =
            ReadFeatureControls(*hold.file(), record, ids[pass], ids);
        if (!parsed) continue;
        if (parsed->inbound) record.inbound_option = *parsed->inbound;
        if (parsed->activity) record.activity_mode = *parsed->activity;
        if (parsed->autosense) record.autosense_option = *parsed->autosense;
    }
}

std::optional<FeatureControlParse> AdapterFeatures::ReadFeatureControls(
    storage::StorageFile& file, const AdapterRecord& record, std::uint32_t id,
    const std::uint32_t (&ids)[2]) {
    std::vector<std::string> names = {StreamName("fc", id, record.adapter_number)};
    // Only dial-up adapters fall back to the stream without an adapter number, and only when their
    // own stream does not open.
    if (record.dial_up) names.push_back(StreamName("fc", id, std::nullopt));
    bool per_adapter = false;
    auto stream = OpenFirst(file, names, per_adapter);
    if (!stream) return std::nullopt;
    if (!NFXVerifyFileCRC(*stream, keys_)) {
        Log("fcarchv", "LoadNFXFeatureControls",
            FormatText("Feature control stream of user %08x failed its check", id));
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    if (!ReadWhole(*stream, bytes)) {
        Log("fcarchv", "LoadNFXFeatureControls",
            FormatText("Feature control stream of user %08x cannot be read", id));
        return std::nullopt;
    }
    FeatureControlParse parsed =
        ParseFeatureControlStream(bytes, per_adapter, record.adapter_number, ids[0], ids[1]);
    if (parsed.other_adapter) {
        Log("fcarchv", "LoadNFXFeatureControls", "Feature control stream of another adapter");
    }
    for (const std::uint16_t item : parsed.unsupported) {
        Log("fcarchv", "LoadNFXFeatureControls",
            FormatText("Unsupported feature control PID (%d)", item));
    }
    // A stream of another adapter or user still returns a value here, but with no options set, so
    // callers treat it like a stream that holds none.
    return parsed;
}

// A save replaces the whole stream, so the stored autosense option is read first and written back
// with the two new values.
bool AdapterFeatures::SavePolicyFeatureControls(AdapterRecord& record, std::uint8_t inbound,
                                                std::uint8_t activity) {
    std::uint32_t ids[2];
    {
        std::lock_guard lock(record.profile_lock);
        ids[0] = record.default_user_id;
        ids[1] = record.user_id;
    }
    std::uint8_t autosense = 0;
    {
        // This scope ends the hold, and with it the store's single access, before
        // SaveNFXFeatureControls acquires the store again below.
        StoreHold hold(store_);
        if (!hold.file()) {
            Log("fcarchv", "SaveNFXFeatureControls", "Failed to open configuration compound file");
            return false;
        }
        const std::optional<FeatureControlParse> stored =
            ReadFeatureControls(*hold.file(), record, ids[0], ids);
        if (stored && stored->autosense) autosense = *stored->autosense;
    }
    const FeatureItem items[] = {
        {kFeatureInbound, {inbound}},
        {kFeatureActivity, {activity}},
        {kFeatureAutosense, {autosense}},
    };
    return SaveNFXFeatureControls(record, true, ids[0], items);
}

// Pushes the record's options to the driver under the meters lock. A failed step is logged and the
// later steps still run; only the tracking mode depends on an earlier step, the subscription.
std::uint32_t AdapterFeatures::ActivateNFXFeatureControls(AdapterRecord& record) {
    std::lock_guard lock(record.meters_lock);
    NfxSessionBlock& session = record.session;
    std::uint32_t result = 0;
    // Subscribed with activity records off too: the connection table is what the content rules
    // read (DriverTrackingMode).
    result = subscribeNFXCRMeters(&session, record.service_thread_id, record.process_id);
    if (result != 0) {
        Log("nfxfc", "ActivateNFXFeatureControls", "Failed to subscribe for activity records");
    } else {
        // Set as soon as the subscription stands, before the mode is set, so that deactivation
        // unsubscribes even if setting the mode fails.
        record.activity_subscribed = true;
        result = setNFXCRMeters(&session, record.service_thread_id, record.process_id,
                                DriverTrackingMode(record.activity_mode));
        if (result != 0) {
            Log("nfxfc", "ActivateNFXFeatureControls", "Failed to set activity reports mode");
        }
    }
    result = setInboundConnections(&session, record.inbound_option);
    if (result != 0) {
        Log("nfxfc", "ActivateNFXFeatureControls", "Failed to set inbound connection option");
    }
    result = setAutosenseMode(&session, record.autosense_option);
    if (result != 0) {
        Log("nfxfc", "ActivateNFXFeatureControls", "Failed to set autosense mode option");
    }
    return result;
}

// Undoes what activation set. Success also clears the option in the record, so
// LoadNFXFeatureControls has to run again before the next activation for the stored options to
// apply.
std::uint32_t AdapterFeatures::DeactivateNFXFeatureControls(AdapterRecord& record) {
    std::lock_guard lock(record.meters_lock);
    NfxSessionBlock& session = record.session;
    std::uint32_t result = 0;
    if (session.session_handle == 0) return result;  // nothing was handed to a driver
    if (record.inbound_option == 1) {
        result = setInboundConnections(&session, 0);
        // The record changes only when the driver accepted the call; after a failure the option
        // stays set and a later call tries again.
        if (result == 0) {
            record.inbound_option = 0;
        } else {
            Log("nfxfc", "DeactivateNFXFeatureControls", "Failed to allow inbound connections");
        }
    }
    if (record.activity_subscribed) {
        result = unsubscribeNFXCRMeters(&session, record.service_thread_id, record.process_id);
        if (result == 0) {
            record.activity_mode = 0;
            record.activity_subscribed = false;
        } else {
            Log("nfxfc", "DeactivateNFXFeatureControls", "Failed to unsubscribe CR meters");
        }
    }
    if (record.autosense_option != 0) {
        result = setAutosenseMode(&session, 1);
        if (result == 0) {
            record.autosense_option = 0;
        } else {
            Log("nfxfc", "DeactivateNFXFeatureControls", "Failed to disable autosense mode");
        }
    }
    return result;
}

// ---- traffic meters

void AdapterFeatures::ArchiveAdapterMeters(AdapterRecord* record) {
    if (record) {
        (void)ArchiveNFXTrafficMeters(*record);
        return;
    }
    for (const AdapterPtr& each : table_.Records()) {
        if (each->provisioned && !each->removing) (void)ArchiveNFXTrafficMeters(*each);
    }
}

// Takes the driver's current block, stamps it with adapter, computer name and profile ids, and
// saves it. The meters lock is held throughout, so a restore cannot run between reading and
// saving.
bool AdapterFeatures::ArchiveNFXTrafficMeters(AdapterRecord& record) {
    std::lock_guard lock(record.meters_lock);
    // Without an open session the driver holds no meters: saving would replace the archived ones
    // with zeros.
    if (record.session.session_handle == 0) return false;
    NfxTrafficMeterBlock block{};
    if (getTrafficMeters(&record.session, &block) != 0) {
        Log("tmarchv", "ArchiveNFXTrafficMeters", "Failed to get traffic meters");
        block = NfxTrafficMeterBlock{};
    }
    block.adapter_number = record.adapter_number;
    {
        std::lock_guard data(record.data_lock);
        // Clearing first leaves no rest of a longer old name behind a shorter new one; the copy
        // takes at most 31 bytes.
        std::memset(block.computer_name, 0, sizeof block.computer_name);
        std::memcpy(block.computer_name, record.computer_name.data(),
                    std::min<std::size_t>(record.computer_name.size(), 31));
    }
    {
        std::lock_guard profiles(profiles_lock_);
        // This id also becomes part of the stream name in SaveNFXTrafficMeters, so it must be set
        // before the save. Index 1 is the meter profile, index 0 the profile itself.
        block.meter_profile_id = current_profile_[1];
        block.current_profile_id = current_profile_[0];
        block.default_profile_id = default_profile_[0];
    }
    if (!SaveNFXTrafficMeters(record.adapter_number, true, block)) {
        Log("tmarchv", "ArchiveNFXTrafficMeters", "Failed to save traffic meters");
        return false;
    }
    return true;
}

// The struct's raw bytes are the stored format, so changing the size or field order of
// NfxTrafficMeterBlock changes how existing streams are read.
bool AdapterFeatures::SaveNFXTrafficMeters(std::uint8_t adapter_number, bool per_adapter,
                                           const NfxTrafficMeterBlock& block) {
    StoreHold hold(store_);
    if (!hold.file()) {
        Log("tmarchv", "SaveNFXTrafficMeters", "Failed to open configuration compound file");
        return false;
    }
    std::vector<std::uint8_t> bytes(4, 0);
    if (per_adapter) bytes.push_back(adapter_number);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&block);
    bytes.insert(bytes.end(), raw, raw + sizeof block);
    std::uint32_t meter_profile_id = 0;
    // Copied by offset, so reading the id does not depend on how the field is aligned in the
    // block.
    std::memcpy(&meter_profile_id, raw + offsetof(NfxTrafficMeterBlock, meter_profile_id), 4);
    const auto name = StreamName("pm", meter_profile_id,
                                 per_adapter ? std::optional(adapter_number) : std::nullopt);
    std::unique_ptr<storage::StorageStream> stream;
    if (hold.file()->CreateStream(name, storage::kModeCreateReplace, &stream) != 0 ||
        !WriteAll(*stream, bytes.data(), bytes.size())) {
        return false;
    }
    const bool sealed = NFXSetFileCRC(*stream, keys_);
    stream.reset();
    (void)hold.file()->Commit();
    return sealed;
}

// On entry block.meter_profile_id says which meters are wanted. The block is overwritten only at
// the end, after every check has passed, so a refusal leaves the caller's values in place.
bool AdapterFeatures::RestoreNFXTrafficMeters(AdapterRecord& record, NfxTrafficMeterBlock& block) {
    std::uint32_t current_meter_id = 0;
    std::uint32_t default_meter_id = 0;
    {
        std::lock_guard profiles(profiles_lock_);
        current_meter_id = current_profile_[1];
        default_meter_id = default_profile_[1];
    }
    StoreHold hold(store_);
    if (!hold.file()) {
        Log("tmarchv", "RestoreNFXTrafficMeters", "Failed to open configuration compound file");
        return false;
    }
    const std::uint32_t block_id = block.meter_profile_id;
    bool per_adapter = false;
    // The wanted id comes before the default meter id, and within each id the adapter's own stream
    // before the shared one.
    auto stream = OpenFirst(*hold.file(),
                            {StreamName("pm", block_id, record.adapter_number),
                             StreamName("pm", block_id, std::nullopt),
                             StreamName("pm", default_meter_id, record.adapter_number),
                             StreamName("pm", default_meter_id, std::nullopt)},
                            per_adapter);
    if (!stream) return false;
    if (!NFXVerifyFileCRC(*stream, keys_)) {
        Log("tmarchv", "RestoreNFXTrafficMeters",
            FormatText("Traffic meter stream of adapter #%d failed its check",
                       record.adapter_number));
        return false;
    }
    std::vector<std::uint8_t> bytes;
    const auto parsed = ReadWhole(*stream, bytes)
                            ? ParseTrafficMeterStream(bytes, per_adapter, record.adapter_number)
                            : std::nullopt;
    if (!parsed) {
        Log("tmarchv", "RestoreNFXTrafficMeters",
            FormatText("Traffic meter stream of adapter #%d refused", record.adapter_number));
        return false;
    }
    NfxTrafficMeterBlock stored = *parsed;
    const std::uint32_t stored_id = stored.meter_profile_id;
    // The id inside the block must match a meter profile in use, current or default, whichever
    // name the stream was opened under.
    if (stored_id != current_meter_id && stored_id != default_meter_id) return false;
    // The archived thread and process ids belong to the run that saved them, so each entry is
    // bound to this service's ids before the driver sees it. Entries in use are also marked
    // active. The work is done on a copy because an entry inside the block may not be aligned.
    for (NfxMeterEntry& entry : stored.entries) {
        NfxMeterEntry copy;
        std::memcpy(&copy, &entry, sizeof copy);
        copy.service_thread_id = record.service_thread_id;
        copy.process_id = record.process_id;
        if (copy.in_use != 0) copy.active = 1;
        std::memcpy(&entry, &copy, sizeof copy);
    }
    block = stored;
    return true;
}

// With no usable archive the driver is given the zeroed block, so the meters start at zero. The
// result is false only when the driver refuses the block. The meters lock is taken here, inside
// the profile lock held by callers of StartProfileLocked.
bool AdapterFeatures::LoadNFXTrafficMetersFile(AdapterRecord& record) {
    std::lock_guard lock(record.meters_lock);
    NfxTrafficMeterBlock block{};
    (void)RestoreNFXTrafficMeters(record, block);
    if (setTrafficMeters(&record.session, &block) != 0) {
        Log("tmarchv", "LoadNFXTrafficMetersFile", "Failed to set traffic meters");
        return false;
    }
    return true;
}

// ---- profiles

std::optional<ProfileRecord> AdapterFeatures::GetProfileRecord(std::uint32_t profile_id) {
    reg::Key key;
    std::vector<std::uint8_t> data;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, std::string(kParametersKey) + "\\Profiles",
                       reg::Access::kRead, key) != 0 ||
        key.GetBinary(FormatText("{%08x}", profile_id), data) != 0 ||
        data.size() != sizeof(ProfileRecord)) {
        return std::nullopt;
    }
    ProfileRecord record;
    std::memcpy(record.data(), data.data(), sizeof record);
    return record;
}

std::optional<std::uint32_t> AdapterFeatures::GetCachedProfileId(std::string_view user) {
    if (user.empty()) return std::nullopt;
    reg::Key key;
    std::uint32_t id = 0;
    // Only the first 273 bytes of the name are used, so a longer user name is found only if its
    // value was stored under the same shortened name.
    const std::string name = "{" + std::string(user.substr(0, 273)) + "}";
    if (reg::Key::Open(reg::RootKey::kLocalMachine, std::string(kParametersKey) + "\\Cache",
                       reg::Access::kRead, key) != 0 ||
        key.GetDword(name, id) != 0) {
        return std::nullopt;
    }
    return id;
}

// A missing value or profile gives a record of eleven zeros, so callers need no separate failure
// path.
ProfileRecord AdapterFeatures::ReadDefaultProfile() {
    reg::Key key;
    std::uint32_t id = 0;
    if (reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kRead, key) != 0 ||
        key.GetDword("DefaultProfile", id) != 0) {
        return ProfileRecord{};
    }
    return GetProfileRecord(id).value_or(ProfileRecord{});
}

void AdapterFeatures::LoadProfiles() {
    // The registry is read before the lock is taken, so the lock covers just the two assignments.
    // The current profile starts as the default and is replaced once a user's profile is found.
    const ProfileRecord profile = ReadDefaultProfile();
    std::lock_guard lock(profiles_lock_);
    default_profile_ = profile;
    current_profile_ = profile;
}

// The caller holds the record's profile lock. Both apply functions copy values 7 to 10 into the
// same profile_values, so the default must be applied first and the user's profile after it; the
// other order would lose the user's values.
void AdapterFeatures::ApplyDefaultProfile(const ProfileRecord& profile, AdapterRecord& record) {
    const bool dial_up = record.dial_up;
    record.default_user_id = profile[dial_up ? 5 : 3];
    record.default_companion = profile[dial_up ? 6 : 4];
    std::copy(profile.begin() + 7, profile.end(), record.profile_values.begin());
    record.default_profile_id = profile[0];
}

void AdapterFeatures::ApplyUserProfile(const ProfileRecord& profile, AdapterRecord& record) {
    const bool dial_up = record.dial_up;
    record.user_id = profile[dial_up ? 5 : 3];
    record.user_companion = profile[dial_up ? 6 : 4];
    std::copy(profile.begin() + 7, profile.end(), record.profile_values.begin());
    record.current_profile_id = profile[0];
}

std::uint32_t AdapterFeatures::StartProfileLocked(AdapterRecord& record) {
    // The meters are restored whenever a profile is applied: the adapter's profile handle, which
    // would otherwise let an unchanged user skip the restore, is never set.
    if (!LoadNFXTrafficMetersFile(record)) return 0;
    (void)table_.SetAdapterDataSet(record);
    // Recorded only after the driver took the meters, so profile_applied stays unset when the load
    // fails.
    record.applied_user_id = record.user_id;
    record.profile_applied = true;
    return 1;
}

// Only fills in the record; StartSessionProfile later restores the meters. The user callback and
// the registry reads come before any lock.
void AdapterFeatures::ApplySessionStartProfile(AdapterRecord& record) {
    const std::string user = current_user_();
    std::optional<ProfileRecord> user_profile;
    if (!user.empty()) {
        if (const auto id = GetCachedProfileId(user)) user_profile = GetProfileRecord(*id);
    }
    ProfileRecord defaults;
    {
        std::lock_guard profiles(profiles_lock_);
        if (user_profile) current_profile_ = *user_profile;
        defaults = default_profile_;
    }
    std::lock_guard lock(record.profile_lock);
    ApplyDefaultProfile(defaults, record);
    // A logged-on user without a cached profile matches neither branch, and the record's user_id
    // stays as it was.
    if (user.empty()) {
        record.user_id = record.default_user_id;
    } else if (user_profile) {
        ApplyUserProfile(*user_profile, record);
    }
}

// For a single record this starts the values already in it. With nullptr it looks up the user's
// profile again and applies it to each provisioned adapter with an open session. That form returns
// 1 even if an adapter failed, and AllProfilesApplied tells whether all of them succeeded.
std::uint32_t AdapterFeatures::StartSessionProfile(AdapterRecord* record) {
    if (record) {
        if (record->session.session_handle == 0) return 0;
        std::lock_guard lock(record->profile_lock);
        return StartProfileLocked(*record);
    }
    std::optional<ProfileRecord> user_profile;
    if (const auto id = GetCachedProfileId(current_user_())) user_profile = GetProfileRecord(*id);
    ProfileRecord defaults;
    {
        std::lock_guard profiles(profiles_lock_);
        if (user_profile) current_profile_ = *user_profile;
        defaults = default_profile_;
    }
    for (const AdapterPtr& each : table_.Records()) {
        if (!each->provisioned || each->removing || each->session.session_handle == 0) continue;
        std::lock_guard lock(each->profile_lock);
        ApplyDefaultProfile(defaults, *each);
        if (user_profile) ApplyUserProfile(*user_profile, *each);
        (void)StartProfileLocked(*each);
    }
    return 1;
}

// Adapters without an open session do not count, so the answer is true when there is no session at
// all.
bool AdapterFeatures::AllProfilesApplied() const {
    for (const AdapterPtr& each : table_.Records()) {
        if (!each->provisioned || each->session.session_handle == 0) continue;
        std::lock_guard lock(each->profile_lock);
        if (!each->profile_applied) return false;
    }
    return true;
}

// Resets just the mark and leaves the profile values alone. With nullptr it covers provisioned
// adapters whether or not they have an open session.
void AdapterFeatures::ClearProfileApplied(AdapterRecord* record) {
    if (record) {
        std::lock_guard lock(record->profile_lock);
        record->profile_applied = false;
        return;
    }
    for (const AdapterPtr& each : table_.Records()) {
        if (!each->provisioned) continue;
        std::lock_guard lock(each->profile_lock);
        each->profile_applied = false;
    }
}

}  // namespace nfx::host
