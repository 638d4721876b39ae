/*
 * Gives typed access to the mapped block and computes the process tokens stored in it. A view is
 * built over mapped bytes and is either empty or exactly one block long; callers test valid()
 * first, because the accessors index the bytes without checking. Ordinary fields are copied in and
 * out with memcpy, while the channel's words are handed out as atomic references into the mapping
 * itself. The table accessors check indices against the compile-time capacities, and
 * ReadLogLimitRequest checks a poster's values before handing them on.
 */
#include "protocol/service/shared_block.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace nfx::engine {
namespace {

// The 22nd field of /proc/<pid>/stat: the start time in clock ticks since boot. The command name
// (field 2) may hold blanks and parentheses, so fields are counted from its last ')'.
bool ReadStartTime(std::uint32_t pid, std::uint64_t& out) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!file || !std::getline(file, text)) return false;
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    // The text after the last ')' begins with field 3, so the loop counts from 3 and leaves field
    // 22 in the variable when it ends. A shorter line makes the read fail.
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return false;
    }
    try {
        out = std::stoull(field);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace

std::uint64_t ProcessToken(std::uint32_t pid) {
    std::uint64_t start = 0;
    if (pid == 0 || !ReadStartTime(pid, start)) return 0;
    // The id is widened before the shift so that its bits are not lost. Process 1234 with start
    // time 0x100000005 gives 0x000004D200000005: 1234 is 0x4D2, and only the low half of the start
    // time is kept.
    return static_cast<std::uint64_t>(pid) << 32 | (start & 0xFFFFFFFFu);
}

std::uint64_t OwnProcessToken() {
    // Computed on the first call and kept, since neither the id nor the start time changes while
    // the process runs.
    static const std::uint64_t token = ProcessToken(static_cast<std::uint32_t>(::getpid()));
    return token;
}

bool TokenProcessEnded(std::uint64_t token) {
    if (token == 0) return false;
    // The id is taken from the upper half and its token computed afresh. A vanished process yields
    // 0 and a recycled id yields another start time, so both differ from the stored token. Token 0
    // names nobody and is answered with false above.
    return ProcessToken(static_cast<std::uint32_t>(token >> 32)) != token;
}

SharedBlockView::SharedBlockView(std::span<std::byte> bytes) {
    // A span that is too short or misaligned leaves the view empty, so valid() is false. The
    // alignment of 8 is what the 64-bit words at offsets 16 and 24 need; a longer span is cut to
    // the block's size.
    if (bytes.size() >= kServiceSharedBlockSize &&
        reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 == 0) {
        bytes_ = bytes.first(kServiceSharedBlockSize);
    }
}

std::uint32_t SharedBlockView::U32(std::size_t offset) const {
    std::uint32_t value = 0;
    // memcpy is needed because many offsets are odd (the command record starts at 273), where
    // dereferencing a u32 pointer would be undefined. The offset itself is not checked.
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
}

void SharedBlockView::SetU32(std::size_t offset, std::uint32_t value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
}

std::uint8_t SharedBlockView::U8(std::size_t offset) const {
    return static_cast<std::uint8_t>(bytes_[offset]);
}

void SharedBlockView::SetU8(std::size_t offset, std::uint8_t value) {
    bytes_[offset] = static_cast<std::byte>(value);
}

void SharedBlockView::InitialiseNew(std::uint32_t service_pid) {
    // These are plain writes that also cover the atomic words, so this belongs before other
    // processes use the block. Zeroing also frees the semaphore holder, empties every table and
    // leaves the mode byte at kModeEnforce.
    std::memset(bytes_.data(), 0, bytes_.size());
    SetU32(block::kAdapterCapacityField, kAdapterCapacity);
    SetU32(block::kActivityCapacityField, kActivityCapacity);
    SetU32(block::kConnectionCapacityField, kConnectionCapacity);
    SetU32(block::kServicePid, service_pid);
    SetU32(block::kTrustCapacityField, kTrustedAppCapacity);
}

ConfigCommand SharedBlockView::ReadCommand() const {
    ConfigCommand command{};
    std::memcpy(&command, bytes_.data() + block::kCommand, sizeof command);
    return command;
}

void SharedBlockView::WriteCommandFields(const ConfigCommand& command) {
    // The offset of result_text is 24, so exactly the six leading u32 fields are copied, to block
    // offsets 273 to 296. A field added before result_text would be copied too.
    constexpr std::size_t kFields = offsetof(ConfigCommand, result_text);
    std::memcpy(bytes_.data() + block::kCommand, &command, kFields);
}

std::uint32_t SharedBlockView::CommandState() const {
    return U32(block::kCommand + offsetof(ConfigCommand, state));
}

// The words below are aligned (block layout) and the view starts 8-aligned (constructor), so
// they are used in place as atomics: the one place where the block's bytes are not copied.
template <typename T>
std::atomic_ref<T> SharedBlockView::Word(std::size_t offset) const {
    // Alignment is a precondition of atomic_ref: 4-byte words sit at 4, 8 and 264, 8-byte words at
    // 16 and 24. The reference writes to the mapping even though the view is const.
    return std::atomic_ref<T>(*reinterpret_cast<T*>(bytes_.data() + offset));
}

std::atomic_ref<std::uint32_t> SharedBlockView::PostSequence() const {
    return Word<std::uint32_t>(block::kPostSequence);
}
std::atomic_ref<std::uint32_t> SharedBlockView::CompletedSequence() const {
    return Word<std::uint32_t>(block::kCompletedSequence);
}
std::atomic_ref<std::uint64_t> SharedBlockView::SemaphoreHolder() const {
    return Word<std::uint64_t>(block::kSemaphoreHolder);
}
std::atomic_ref<std::uint64_t> SharedBlockView::ServiceInstance() const {
    return Word<std::uint64_t>(block::kServiceInstance);
}
std::atomic_ref<std::uint32_t> SharedBlockView::ActiveUser() const {
    return Word<std::uint32_t>(block::kActiveUser);
}

std::uint32_t SharedBlockView::AdapterCapacity() const {
    return std::min(U32(block::kAdapterCapacityField), kAdapterCapacity);
}

std::uint32_t SharedBlockView::AdapterCount() const {
    // Clamped twice: a stored count of 300 reads as 255, or as 100 when the stored capacity is
    // 100.
    return std::min(U32(block::kAdapterCount), AdapterCapacity());
}

std::uint32_t SharedBlockView::ConnectionCount() const {
    const std::uint32_t capacity =
        std::min(U32(block::kConnectionCapacityField), kConnectionCapacity);
    return std::min(U32(block::kConnectionCount), capacity);
}

std::uint32_t SharedBlockView::GroupWord(std::uint32_t instance) const {
    if (instance >= kAdapterCapacity) return 0;
    // Instance 2 lies at 37286 + 2 * 4 = 37294.
    return U32(block::kGroupWords + instance * sizeof(std::uint32_t));
}

void SharedBlockView::SetGroupWord(std::uint32_t instance, std::uint32_t group) {
    if (instance >= kAdapterCapacity) return;
    SetU32(block::kGroupWords + instance * sizeof(std::uint32_t), group);
}

storage::SharedAdapterEntry SharedBlockView::AdapterEntry(std::uint32_t index) const {
    storage::SharedAdapterEntry entry{};
    if (index < kAdapterCapacity) {
        std::memcpy(&entry, bytes_.data() + block::kAdapters + index * sizeof entry, sizeof entry);
        // Another process may have filled the whole name, so the copy is terminated here before it
        // is used as a string. An index of 255 or more returns a zeroed entry.
        entry.name[sizeof entry.name - 1] = '\0';
    }
    return entry;
}

void SharedBlockView::SetAdapterEntry(std::uint32_t index,
                                      const storage::SharedAdapterEntry& entry) {
    // An index out of range is dropped silently. Only the row is written; the adapter count stays
    // as it is.
    if (index >= kAdapterCapacity) return;
    std::memcpy(bytes_.data() + block::kAdapters + index * sizeof entry, &entry, sizeof entry);
}

void SharedBlockView::ClearConnections() {
    SetU32(block::kConnectionCount, 0);
    // Clears all 512 rows of 358 bytes, 183,296 in total, whatever the count was, so no earlier
    // row stays readable.
    std::memset(bytes_.data() + block::kConnections, 0,
                std::size_t{kConnectionCapacity} * kConnectionRowSize);
}

std::optional<LogLimitRequest> ReadLogLimitRequest(const SharedBlockView& block,
                                                   std::uint32_t group) {
    if (!block.valid() || (group != 1 && group != 2)) return std::nullopt;
    struct Range {
        std::uint32_t low, high;
    };
    // Rows follow the order of the buffer words: alert, meter, packet. Both bounds are allowed, so
    // a meter buffer of 131,101 passes and 131,102 fails the whole request.
    constexpr Range kBufferRanges[3] = {{16, 128}, {31, 131'101}, {8, 128}};
    const std::size_t buffers = group == 1 ? block::kInternetBuffers : block::kLanBuffers;
    LogLimitRequest request;
    for (std::size_t i = 0; i < 3; ++i) {
        // Each word is read once and the checks run on that copy, so a later change in the mapping
        // cannot alter a checked value. A block fresh from InitialiseNew holds zeros here and is
        // refused, being below the minimum.
        request.log_kb[i] = block.U32(block::kLogLimits + 4 * i);
        request.buffers[i] = block.U32(buffers + 4 * i);
        if (request.log_kb[i] < kMinLogKB || request.log_kb[i] > kMaxLogKB) return std::nullopt;
        if (request.buffers[i] < kBufferRanges[i].low ||
            request.buffers[i] > kBufferRanges[i].high) {
            return std::nullopt;
        }
    }
    return request;
}

}  // namespace nfx::engine
