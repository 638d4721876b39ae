#pragma once
// The service's shared block: the one named mapping through which the service publishes its live
// state to the console and the taskbar notifier and receives their configuration commands. The
// layout below is what every program that maps the block relies on: 687,098 bytes, packed,
// little-endian, offsets from the start of the block.
//
// The reserved area at offset 4 carries the command channel's bookkeeping (command_channel.h):
//   4  u32 post sequence: the number of the last command written, stored by its poster while it
//      holds the command semaphore
//   8  u32 completed sequence: the post sequence of the last command the service finished,
//      stored by the configuration task right after the result code
//   16 u64 semaphore holder: (process id << 32) | low 32 bits of its start time, 0 when free
//   24 u64 service instance: the same token of the service that last started its engine
// These words are naturally aligned in every mapping (the view starts on a page), so they are
// read and written atomically; every other field is copied byte-wise.
//
// SharedBlockView is a non-owning accessor over mapped bytes. Readers take no lock: fields
// follow the locking of their writers (the command record the channel's protocol; each table one
// writer on the configuration task). Counts, capacities and indices read back are clamped to the
// compile-time capacities, since another process may have written anything there.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "storage/records/adapter_store.h"
#include "storage/records/fixed_records.h"

namespace nfx::engine {

inline constexpr std::string_view kServiceSharedBlockName = storage::kServiceSharedBlockName;
inline constexpr std::size_t kServiceSharedBlockSize = 687098;
static_assert(kServiceSharedBlockSize == storage::kServiceSharedBlockSize);

inline constexpr std::uint32_t kAdapterCapacity = 255;
inline constexpr std::uint32_t kActivityCapacity = 512;
inline constexpr std::uint32_t kConnectionCapacity = 512;
inline constexpr std::uint32_t kTrustedAppCapacity = 50;
inline constexpr std::size_t kActivityRecordSize = 753;
inline constexpr std::size_t kConnectionRowSize = 358;
inline constexpr std::size_t kTrustRecordSize = 1598;

// Service mode byte: kept by the console and the notifier, never written by the service.
inline constexpr std::uint8_t kModeEnforce = 0;
inline constexpr std::uint8_t kModeAllowAll = 1;
inline constexpr std::uint8_t kModeBlockAll = 2;

// Command record state: a poster stores 1; 2 makes posters refuse the record.
inline constexpr std::uint32_t kCommandPosted = 1;
inline constexpr std::uint32_t kCommandLocked = 2;
inline constexpr std::uint32_t kAllInstances = 0xFFFFFFFF;

#pragma pack(push, 1)

// The command record. Its u32 fields sit at odd block offsets (273 + 4n): never bind a pointer or
// reference to them; copy the record out and in with the view's functions.
struct ConfigCommand {
    std::uint32_t
        adapter_group;         // 0 every group of the store, 1 Internet, 2 LAN; -1 adapter notices
    std::uint32_t instance;    // kAllInstances: every instance of the group
    std::uint32_t parameter;   // a user id for the user commands, else 0
    std::uint32_t check_word;  // the channel's guard value (a setting)
    std::uint32_t code;        // command code
    std::uint32_t state;       // kCommandPosted; kCommandLocked makes posters refuse
    char result_text[512];     // kept as the poster left it; the service does not write it
    std::uint32_t result;      // written by the configuration task
};

// Never instantiated or cast to: it pins the offsets of the block.
struct ServiceSharedBlockLayout {
    std::uint32_t service_pid;
    std::uint32_t post_sequence;
    std::uint32_t completed_sequence;
    std::uint32_t reserved_12;
    std::uint64_t semaphore_holder;
    std::uint64_t service_instance;
    std::uint8_t reserved_32[232];
    std::uint32_t active_user;
    std::uint32_t recording_full;
    std::uint8_t service_mode;
    ConfigCommand command;
    std::uint32_t adapter_capacity;
    std::uint32_t adapter_count;
    storage::SharedAdapterEntry adapters[kAdapterCapacity];
    std::uint32_t group_words[kAdapterCapacity];
    std::uint32_t activity_capacity;
    std::uint32_t activity_count;
    std::uint8_t activity[kActivityCapacity][kActivityRecordSize];
    std::uint32_t connection_capacity;
    std::uint32_t connection_count;
    std::uint8_t connections[kConnectionCapacity][kConnectionRowSize];
    std::uint32_t log_limits[3];        // KB: alert, activity, recording
    std::uint32_t lan_buffers[3];       // alert, meter, packet buffer of an adapter of group 2
    std::uint32_t internet_buffers[3];  // the same for group 1
    std::uint32_t trust_capacity;
    std::uint32_t trust_count;
    std::uint8_t trust[kTrustedAppCapacity][kTrustRecordSize];
};

#pragma pack(pop)

static_assert(std::endian::native == std::endian::little);  // stored little-endian
static_assert(sizeof(ConfigCommand) == 540 && std::is_trivially_copyable_v<ConfigCommand>);
static_assert(offsetof(ConfigCommand, check_word) == 12 && offsetof(ConfigCommand, code) == 16 &&
              offsetof(ConfigCommand, state) == 20 && offsetof(ConfigCommand, result_text) == 24 &&
              offsetof(ConfigCommand, result) == 536);

namespace block {
using L = ServiceSharedBlockLayout;
inline constexpr std::size_t kServicePid = offsetof(L, service_pid);
inline constexpr std::size_t kPostSequence = offsetof(L, post_sequence);
inline constexpr std::size_t kCompletedSequence = offsetof(L, completed_sequence);
inline constexpr std::size_t kSemaphoreHolder = offsetof(L, semaphore_holder);
inline constexpr std::size_t kServiceInstance = offsetof(L, service_instance);
inline constexpr std::size_t kActiveUser = offsetof(L, active_user);
inline constexpr std::size_t kRecordingFull = offsetof(L, recording_full);
inline constexpr std::size_t kServiceMode = offsetof(L, service_mode);
inline constexpr std::size_t kCommand = offsetof(L, command);
inline constexpr std::size_t kCommandResult = kCommand + offsetof(ConfigCommand, result);
inline constexpr std::size_t kAdapterCapacityField = offsetof(L, adapter_capacity);
inline constexpr std::size_t kAdapterCount = offsetof(L, adapter_count);
inline constexpr std::size_t kAdapters = offsetof(L, adapters);
inline constexpr std::size_t kGroupWords = offsetof(L, group_words);
inline constexpr std::size_t kActivityCapacityField = offsetof(L, activity_capacity);
inline constexpr std::size_t kActivityCount = offsetof(L, activity_count);
inline constexpr std::size_t kActivity = offsetof(L, activity);
inline constexpr std::size_t kConnectionCapacityField = offsetof(L, connection_capacity);
inline constexpr std::size_t kConnectionCount = offsetof(L, connection_count);
inline constexpr std::size_t kConnections = offsetof(L, connections);
inline constexpr std::size_t kLogLimits = offsetof(L, log_limits);
inline constexpr std::size_t kLanBuffers = offsetof(L, lan_buffers);
inline constexpr std::size_t kInternetBuffers = offsetof(L, internet_buffers);
inline constexpr std::size_t kTrustCapacityField = offsetof(L, trust_capacity);
inline constexpr std::size_t kTrustCount = offsetof(L, trust_count);
inline constexpr std::size_t kTrust = offsetof(L, trust);

static_assert(sizeof(L) == kServiceSharedBlockSize);
static_assert(kPostSequence == 4 && kCompletedSequence == 8 && kSemaphoreHolder == 16 &&
              kServiceInstance == 24 && kSemaphoreHolder % 8 == 0 && kServiceInstance % 8 == 0);
static_assert(kActiveUser == 264 && kRecordingFull == 268 && kServiceMode == 272 &&
              kCommand == 273 && kCommandResult == 809);
static_assert(kAdapterCapacityField == 813 && kAdapterCount == 817 && kAdapters == 821 &&
              kGroupWords == 37286);
static_assert(kGroupWords == storage::kSharedGroupWordsOffset &&
              kAdapters == storage::kSharedAdapterEntriesOffset);
static_assert(kActivityCapacityField == 38306 && kActivityCount == 38310 && kActivity == 38314);
static_assert(kConnectionCapacityField == 423850 && kConnectionCount == 423854 &&
              kConnections == 423858);
static_assert(kLogLimits == 607154 && kLanBuffers == 607166 && kInternetBuffers == 607178);
static_assert(kTrustCapacityField == 607190 && kTrustCount == 607194 && kTrust == 607198);
}  // namespace block

// A process token: (pid << 32) | low 32 bits of the process's start time, so a recycled process
// id never passes for the process that held it. 0 for a process that does not exist.
[[nodiscard]] std::uint64_t ProcessToken(std::uint32_t pid);
[[nodiscard]] std::uint64_t OwnProcessToken();
// True when the process a token names has ended (its id is free or now names another process).
[[nodiscard]] bool TokenProcessEnded(std::uint64_t token);

class SharedBlockView {
public:
    SharedBlockView() = default;
    // bytes: the mapped block, at least kServiceSharedBlockSize bytes, starting 8-aligned.
    explicit SharedBlockView(std::span<std::byte> bytes);

    [[nodiscard]] bool valid() const { return !bytes_.empty(); }
    [[nodiscard]] std::span<std::byte> bytes() const { return bytes_; }

    [[nodiscard]] std::uint32_t U32(std::size_t offset) const;
    void SetU32(std::size_t offset, std::uint32_t value);
    [[nodiscard]] std::uint8_t U8(std::size_t offset) const;
    void SetU8(std::size_t offset, std::uint8_t value);

    // Zeroes the block and stores the capacities and the creator's process id.
    void InitialiseNew(std::uint32_t service_pid);

    [[nodiscard]] ConfigCommand ReadCommand() const;
    // Stores the poster's fields (group to state); the result text and result stay as they are.
    void WriteCommandFields(const ConfigCommand& command);
    [[nodiscard]] std::uint32_t CommandState() const;
    [[nodiscard]] std::uint32_t CommandResult() const { return U32(block::kCommandResult); }
    void SetCommandResult(std::uint32_t result) { SetU32(block::kCommandResult, result); }

    // The channel's atomic words (release stores, acquire loads).
    [[nodiscard]] std::atomic_ref<std::uint32_t> PostSequence() const;
    [[nodiscard]] std::atomic_ref<std::uint32_t> CompletedSequence() const;
    [[nodiscard]] std::atomic_ref<std::uint64_t> SemaphoreHolder() const;
    [[nodiscard]] std::atomic_ref<std::uint64_t> ServiceInstance() const;
    [[nodiscard]] std::atomic_ref<std::uint32_t> ActiveUser() const;

    // Capacities as stored, clamped to the compile-time ones; counts clamped to those.
    [[nodiscard]] std::uint32_t AdapterCapacity() const;
    [[nodiscard]] std::uint32_t AdapterCount() const;
    [[nodiscard]] std::uint32_t ConnectionCount() const;
    // The group word of an instance id; 0 (and nothing written) for ids of 255 or more.
    [[nodiscard]] std::uint32_t GroupWord(std::uint32_t instance) const;
    void SetGroupWord(std::uint32_t instance, std::uint32_t group);
    [[nodiscard]] storage::SharedAdapterEntry AdapterEntry(std::uint32_t index) const;
    void SetAdapterEntry(std::uint32_t index, const storage::SharedAdapterEntry& entry);
    // Sets the connection count to 0 and zeroes every row.
    void ClearConnections();

private:
    template <typename T>
    [[nodiscard]] std::atomic_ref<T> Word(std::size_t offset) const;

    std::span<std::byte> bytes_;
};

// Log limits and buffer sizes as a poster leaves them in the block for the command that writes
// them: log limits in KB (alert, activity, recording) and the buffer sizes of one adapter group
// (alert, meter, packet). Every value is checked against its range before anything is written:
// log limits 32 to 1,000,000 KB; alert buffer 16 to 128, meter buffer 31 to 131,101, packet
// buffer 8 to 128.
struct LogLimitRequest {
    std::uint32_t log_kb[3] = {};
    std::uint32_t buffers[3] = {};
    // The log limits in bytes, computed in 64 bits.
    [[nodiscard]] std::uint64_t LogBytes(std::size_t index) const {
        return std::uint64_t{log_kb[index]} * 1024u;
    }
};
inline constexpr std::uint32_t kMinLogKB = 32;
inline constexpr std::uint32_t kMaxLogKB = 1'000'000;
// The request for adapter group 1 or 2; nullopt for another group or when any value lies outside
// its range (the caller then writes nothing and fails the command).
[[nodiscard]] std::optional<LogLimitRequest> ReadLogLimitRequest(const SharedBlockView& block,
                                                                 std::uint32_t group);

}  // namespace nfx::engine
