#include "service/appcontrol/standin_driver.h"

#include <cstring>
#include <string>

#include "platform/base/clock.h"

namespace nfx::appcontrol {

platform::Status StandInTdiDriver::Load(std::shared_ptr<StandInTdiDriver>& out) {
    std::shared_ptr<StandInTdiDriver> driver(new StandInTdiDriver);
    const platform::Status status = kobj::Event::Create(NFX_TDI_NOTIFICATION_EVENT, false, false,
                                                        nullptr, driver->notification_);
    if (status != 0) return status;
    RegisterTdiDevice(kTdiDevicePath, driver);
    out = std::move(driver);
    return 0;
}

StandInTdiDriver::~StandInTdiDriver() = default;

void StandInTdiDriver::Unload() {
    RegisterTdiDevice(kTdiDevicePath, nullptr);
    std::lock_guard lock(lock_);
    enabled_ = connected_ = false;
    ReleaseQueued();
    for (HeldSlot& slot : slots_) {
        if (slot.sequence != 0 && slot.allow) (void)slot.allow->Set();
        slot = HeldSlot{};
    }
    notification_.Close();
}

bool StandInTdiDriver::IsHeldKind(std::uint32_t flags) {
    constexpr std::uint32_t kNotHeld = EVT_CLOSE_SOCKET | EVT_SHUTDOWN | EVT_BEGIN_RESYNC |
                                       EVT_SOCKET_RESYNC | EVT_END_RESYNC | EVT_PROCESS_DETACH |
                                       EVT_PROCESS_ATTACH | EVT_LOAD_IMAGE | EVT_IPFILTER_CLOSE;
    return (flags & kNotHeld) == 0;
}

bool StandInTdiDriver::Control(std::uint32_t code, std::span<std::uint8_t> in_out) {
    if (code == NFX_TDI_IOCTL_SELF_TEST) return true;
    if (code != NFX_TDI_IOCTL_MESSAGE || in_out.size() != kDriverMessageSize) return false;
    DriverMessage message;
    std::memcpy(&message, in_out.data(), sizeof message);
    {
        std::lock_guard lock(lock_);
        Handle(message);
    }
    std::memcpy(in_out.data(), &message, sizeof message);
    return true;
}

void StandInTdiDriver::ReleaseQueued() {
    for (const EventRecord& record : ring_) {
        HeldSlot& slot = slots_[record.slot % NFX_TDI_RING_SLOTS];
        if (slot.sequence == record.sequence && slot.allow) {
            (void)slot.allow->Set();
            slot = HeldSlot{};
        }
    }
    ring_.clear();
}

void StandInTdiDriver::Handle(DriverMessage& message) {
    message.tag[NFX_MESSAGE_TAG - 1] = '\0';
    if (!HasMessageTag(message)) {
        if (message.type == MSG_GET_NEXT_EVENT) message.status = NFX_EVENT_TAG_REFUSED;
        return;
    }
    switch (message.type) {
        case MSG_INIT_EVENT_QUEUE: {
            if (message.mask == 0) return;
            ReleaseQueued();
            mask_ = message.mask;
            enabled_ = connected_ = true;
            EventRecord record;
            std::memset(&record, 0, sizeof record);
            for (std::uint32_t kind :
                 {std::uint32_t{EVT_BEGIN_RESYNC}, std::uint32_t{EVT_END_RESYNC}}) {
                record.flags = kind;
                record.slot = write_index_;
                write_index_ = (write_index_ + 1) % NFX_TDI_RING_SLOTS;
                ring_.push_back(record);
            }
            (void)notification_.Set();
            return;
        }
        case MSG_DEINIT_EVENT_QUEUE:
            enabled_ = (options_ & NFX_OPT_KEEP_ENABLED) != 0;
            connected_ = false;
            ReleaseQueued();
            // Held events the service has taken are released too: no one is left to answer.
            for (HeldSlot& slot : slots_) {
                if (slot.sequence != 0 && slot.allow) (void)slot.allow->Set();
                slot = HeldSlot{};
            }
            return;
        case MSG_GET_NEXT_EVENT: {
            if (ring_.empty()) {
                message.status = NFX_EVENT_QUEUE_EMPTY;
                return;
            }
            const EventRecord record = ring_.front();
            ring_.pop_front();
            message.protocol = record.protocol;
            message.localAddress = record.localAddress;
            message.localPort = record.localPort;
            message.remoteAddress = record.remoteAddress;
            message.remotePort = record.remotePort;
            std::memcpy(message.text, record.text, sizeof message.text);
            std::memcpy(message.name, record.name, sizeof message.name);
            message.flags = record.flags;
            message.value = record.socketContext;
            message.pid = record.pid;
            message.allowHandle = record.allowHandle;
            message.allowObject = record.allowObject;
            message.blockHandle = record.blockHandle;
            message.blockObject = record.blockObject;
            std::memcpy(message.contextIds, record.contextIds, sizeof message.contextIds);
            message.slot = record.slot;
            message.sequence = record.sequence;
            message.status = NFX_EVENT_COPIED;
            return;
        }
        case MSG_PRE_NOTIFY_TIMEOUT: {
            const auto ms = static_cast<std::int32_t>(message.value);
            const std::uint32_t value =
                ms < 0 ? 5000u : (ms > 120000 ? 120000u : static_cast<std::uint32_t>(ms));
            pre_timeout_s_ = value / 1000;
            return;
        }
        case MSG_POST_NOTIFY_TIMEOUT:
            post_timeout_s_ = message.value / 1000;
            return;
        case MSG_TDI_OPTIONS:
            options_ = message.value;
            return;
        case MSG_SET_EVENT_MASK:
            mask_ = message.value;
            return;
        case MSG_SET_EVENT: {
            if (message.slot >= NFX_TDI_RING_SLOTS) return;
            HeldSlot& slot = slots_[message.slot];
            if (slot.sequence == 0 || slot.sequence != message.sequence) return;
            if (message.value == slot.allow_object && slot.allow) {
                (void)slot.allow->Set();
            } else if (message.value == slot.block_object && slot.block) {
                (void)slot.block->Set();
            } else {
                return;
            }
            slot = HeldSlot{};
            return;
        }
        case MSG_ADD_APP_NAME:
        case MSG_REMOVE_APP_NAME:
        case MSG_CLEAR_APP_NAMES:
        case MSG_SET_ALL_PROCESSES:
        case MSG_CLEAR_ALL_PROCESSES:
        case MSG_MAP_UNLOAD_EVENT:
        case MSG_UNMAP_UNLOAD_EVENT:
            return;
        default:
            message.status = 13;
            return;
    }
}

bool StandInTdiDriver::Report(EventRecord record) {
    record.text[NFX_MESSAGE_TEXT - 1] = '\0';
    record.name[NFX_MESSAGE_NAME - 1] = '\0';
    std::shared_ptr<kobj::Event> allow, block;
    std::uint32_t slot_index = 0, sequence = 0, timeout_ms = 0;
    bool deny_on_timeout = false;
    {
        std::lock_guard lock(lock_);
        const std::uint32_t kind = record.flags & ~NFX_EVT_PRE_OPERATION;
        if (!enabled_ || (kind & mask_) == 0) return true;
        const bool hold = connected_ && IsHeldKind(kind);
        if (ring_.size() >= NFX_TDI_RING_SLOTS) {
            if (connected_) return true;
            ring_.pop_front();
        }
        slot_index = write_index_;
        write_index_ = (write_index_ + 1) % NFX_TDI_RING_SLOTS;
        record.slot = slot_index;
        record.held = 0;
        if (hold) {
            HeldSlot& slot = slots_[slot_index];
            if (slot.sequence != 0) return true;  // the slot's earlier event still waits
            sequence = next_sequence_++;
            if (next_sequence_ == 0) next_sequence_ = 1;
            const std::uint64_t tick = platform::TickCount64();
            allow = std::make_shared<kobj::Event>();
            block = std::make_shared<kobj::Event>();
            if (kobj::Event::Create("", false, false, nullptr, *allow) != 0) return true;
            if (kobj::Event::Create("", false, false, nullptr, *block) != 0) return true;
            slot.sequence = sequence;
            slot.allow_handle = next_handle_;
            slot.block_handle = next_handle_ + 4;
            slot.allow_object = 0x80000000u | next_handle_;
            slot.block_object = 0x80000000u | (next_handle_ + 4);
            next_handle_ += 8;
            slot.allow = allow;
            slot.block = block;
            record.sequence = sequence;
            record.allowHandle = slot.allow_handle;
            record.allowObject = slot.allow_object;
            record.blockHandle = slot.block_handle;
            record.blockObject = slot.block_object;
            record.tickHigh = static_cast<std::uint32_t>(tick >> 32);
            record.tickLow = static_cast<std::uint32_t>(tick);
            record.held = 1;
            const bool pre = (record.flags & NFX_EVT_PRE_OPERATION) != 0;
            timeout_ms = (pre ? pre_timeout_s_ : post_timeout_s_) * 1000;
            deny_on_timeout =
                (options_ & (pre ? NFX_OPT_DENY_PRE_TIMEOUT : NFX_OPT_DENY_POST_TIMEOUT)) != 0;
        }
        ring_.push_back(record);
        (void)notification_.Set();
        if (!hold) return true;
    }
    const kobj::WaitResult result =
        kobj::WaitForMultiple({allow.get(), block.get()}, false, timeout_ms);
    std::lock_guard lock(lock_);
    HeldSlot& slot = slots_[slot_index];
    if (slot.sequence == sequence) slot = HeldSlot{};  // time-out: later verdicts change nothing
    if (result.status == kobj::WaitStatus::kSignalled) return result.index == 0;
    return !deny_on_timeout;
}

bool StandInTdiDriver::connected() const {
    std::lock_guard lock(lock_);
    return connected_;
}
std::uint32_t StandInTdiDriver::options() const {
    std::lock_guard lock(lock_);
    return options_;
}
std::uint32_t StandInTdiDriver::event_mask() const {
    std::lock_guard lock(lock_);
    return mask_;
}
std::uint32_t StandInTdiDriver::pre_timeout_seconds() const {
    std::lock_guard lock(lock_);
    return pre_timeout_s_;
}
std::size_t StandInTdiDriver::queued() const {
    std::lock_guard lock(lock_);
    return ring_.size();
}
std::size_t StandInTdiDriver::held() const {
    std::lock_guard lock(lock_);
    std::size_t n = 0;
    for (const HeldSlot& slot : slots_) n += slot.sequence != 0 ? 1 : 0;
    return n;
}

}  // namespace nfx::appcontrol
