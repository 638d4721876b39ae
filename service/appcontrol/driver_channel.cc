/*
 * Builds and reads the fixed-size driver messages and exchanges them with the registered control
 * device. RegisterTdiDevice fills a table of endpoints, OpenTdiDevice takes a reference from it,
 * and TdiDeviceControl sends through that reference until CloseTdiDevice drops it.
 * ReleaseHeldEvent turns a chosen handle into either a local event signal or a MSG_SET_EVENT
 * message, depending on ProviderPath. The table and the held device have separate locks, which are
 * taken one after the other and never nested.
 */
#include "service/appcontrol/driver_channel.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "common/trace_log.h"
#include "platform/base/hop_stamps.h"
#include "platform/kobj/handle_events.h"
#include "platform/registry/registry.h"
#include "service/appcontrol/app_control_state.h"

namespace nfx::appcontrol {
namespace {

template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    // strnlen stops at the field's end, so a field without a terminator yields all N characters.
    return std::string(field, strnlen(field, N));
}

template <std::size_t N>
void SetFieldText(char (&field)[N], std::string_view text) {
    // At most N - 1 characters are kept: in a field of 8, a text of 10 is cut to 7. The memset
    // supplies the terminator and clears whatever a longer earlier text left behind.
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), n);
}

struct DeviceState {
    // Created with the state, so the event exists before the first registration can set it.
    DeviceState() { (void)kobj::Event::Create("", false, false, nullptr, registered); }
    std::mutex registry_lock;  // guards endpoints
    std::map<std::string, std::shared_ptr<TdiDevice>, std::less<>> endpoints;
    kobj::Event registered;  // set by every registration and removal
    std::mutex device_lock;  // guards device; one exchange at a time
    std::shared_ptr<TdiDevice> device;
};

DeviceState& State() {
    static DeviceState* state = new DeviceState;  // outlives task threads at exit
    return *state;
}

}  // namespace

const std::string& MessageTag() {
    static const std::string tag = [] {
        auto stored =
            reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, "AppMessageTag");
        // A stored tag of any other length is passed over for the default. The result is a static,
        // so a later registry change has no effect in a running process.
        if (stored && stored->size() == NFX_MESSAGE_TAG_LENGTH) return *stored;
        return std::string(kDefaultMessageTag);
    }();
    return tag;
}

DriverMessage NewMessage(std::uint32_t type, std::uint32_t value) {
    DriverMessage message;
    // Clears padding as well as fields, because the message is later copied out as raw bytes.
    std::memset(&message, 0, sizeof message);
    SetFieldText(message.tag, MessageTag());
    message.type = type;
    message.value = value;
    return message;
}

bool HasMessageTag(const DriverMessage& message) { return FieldText(message.tag) == MessageTag(); }

void TerminateMessageTexts(DriverMessage& message) {
    message.text[NFX_MESSAGE_TEXT - 1] = '\0';
    message.name[NFX_MESSAGE_NAME - 1] = '\0';
    message.tag[NFX_MESSAGE_TAG - 1] = '\0';
}

std::optional<DriverMessage> ParseDriverMessage(std::span<const std::uint8_t> bytes) {
    // The exact size check comes before the copy, which reads kDriverMessageSize bytes whatever
    // the span holds. Copying into a local also means the input needs no particular alignment.
    if (bytes.size() != kDriverMessageSize) return std::nullopt;
    DriverMessage message;
    std::memcpy(&message, bytes.data(), kDriverMessageSize);
    TerminateMessageTexts(message);
    return message;
}

void SerializeDriverMessage(const DriverMessage& message,
                            std::span<std::uint8_t, kDriverMessageSize> out) {
    std::memcpy(out.data(), &message, kDriverMessageSize);
}

std::string MessageText(const DriverMessage& message) { return FieldText(message.text); }
std::string MessageName(const DriverMessage& message) { return FieldText(message.name); }
void SetMessageText(DriverMessage& message, std::string_view text) {
    SetFieldText(message.text, text);
}
void SetMessageName(DriverMessage& message, std::string_view name) {
    SetFieldText(message.name, name);
}

std::array<std::uint8_t, 16> MessageDigest(const DriverMessage& message) {
    std::array<std::uint8_t, 16> digest{};
    std::memcpy(digest.data(), message.digest, digest.size());
    return digest;
}

void SetMessageDigest(DriverMessage& message, std::span<const std::uint8_t, 16> digest) {
    std::memcpy(message.digest, digest.data(), digest.size());
}

std::optional<TrustResponse> ParseTrustResponse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != sizeof(TrustResponse)) return std::nullopt;
    TrustResponse response;
    std::memcpy(&response, bytes.data(), sizeof response);
    response.host[sizeof response.host - 1] = '\0';
    return response;
}

std::string ResponseHost(const TrustResponse& response) { return FieldText(response.host); }

void SetProviderPath(bool on) {
    // The release store pairs with the acquire load in ProviderPath: a thread that reads the new
    // value also sees what was written before it was set.
    AppControlState::Instance().provider_path().store(on, std::memory_order_release);
}
bool ProviderPath() {
    return AppControlState::Instance().provider_path().load(std::memory_order_acquire);
}

std::uint32_t GetConnectionId(const DriverMessage& event) {
    if (ProviderPath()) return event.value;
    // Protocol 6 is TCP and uses word 0; UDP, protocol 17, uses word 3.
    return event.protocol == 6 ? event.contextIds[0] : event.contextIds[3];
}

// A null device removes the path's entry, and removing an unknown path changes nothing, yet the
// event is set in each case. Replacing an entry leaves state.device alone, since that is a
// reference of its own.
void RegisterTdiDevice(std::string_view path, std::shared_ptr<TdiDevice> device) {
    DeviceState& state = State();
    std::lock_guard lock(state.registry_lock);
    if (device) {
        state.endpoints[std::string(path)] = std::move(device);
    } else if (auto it = state.endpoints.find(path); it != state.endpoints.end()) {
        state.endpoints.erase(it);
    }
    (void)state.registered.Set();
}

kobj::Event& TdiDeviceRegistrationEvent() { return State().registered; }

namespace {

// The TDI device registered now, if any (taken under the registry's lock only).
std::shared_ptr<TdiDevice> RegisteredTdiDevice(DeviceState& state) {
    std::lock_guard lock(state.registry_lock);
    if (auto it = state.endpoints.find(kTdiDevicePath); it != state.endpoints.end()) {
        return it->second;
    }
    return nullptr;
}

}  // namespace

bool HeldTdiDeviceIsRegistered() {
    DeviceState& state = State();
    // Looked up before device_lock is taken, so the two locks are not held together. The answer
    // describes that moment; a registration right afterwards can outdate it.
    const std::shared_ptr<TdiDevice> registered = RegisteredTdiDevice(state);
    std::lock_guard lock(state.device_lock);
    return state.device != nullptr && state.device == registered;
}

bool OpenTdiDevice() {
    DeviceState& state = State();
    std::shared_ptr<TdiDevice> found = RegisteredTdiDevice(state);
    std::lock_guard lock(state.device_lock);
    // A device already held is kept even when another is registered now. Moving to the new one
    // takes CloseTdiDevice first, then another open.
    if (!state.device) state.device = std::move(found);
    return state.device != nullptr;
}

void CloseTdiDevice() {
    DeviceState& state = State();
    std::lock_guard lock(state.device_lock);
    state.device.reset();
}

// Holds device_lock through the whole Control call, so a close or a second exchange waits until
// this one returns. A Control implementation must not call back into functions that take the same
// lock.
std::uint32_t TdiDeviceControl(DriverMessage& message) {
    DeviceState& state = State();
    std::lock_guard lock(state.device_lock);
    if (!state.device) return kNoDeviceHandle;
    // The device works on a copy, so a failed call leaves the caller's message as it was, even if
    // the buffer was partly overwritten.
    std::array<std::uint8_t, kDriverMessageSize> buffer;
    SerializeDriverMessage(message, buffer);
    NfxHop_Stamp("channel", 1000 + message.type);
    NfxHop_Stamp("channel", 6);
    const bool answered = state.device->Control(NFX_TDI_IOCTL_MESSAGE, buffer);
    NfxHop_Stamp("channel", 9);
    if (!answered) return kDeviceCallFailed;
    // The dereference cannot meet nullopt: the buffer has exactly the size the parser demands.
    message = *ParseDriverMessage(buffer);
    return kDeviceOk;
}

std::uint32_t ReleaseHeldEvent(const DriverMessage& event, std::uint32_t handle) {
    // Must precede the comparisons below: an event with no block handle holds 0 there, and a
    // handle of 0 would match it.
    if (handle == 0) return kDeviceOk;
    if (ProviderPath()) {
        // Only the event's own handles are signalled; another value is ignored and still reports
        // kDeviceOk.
        if (handle == event.allowHandle || handle == event.blockHandle) {
            (void)kobj::SetHandleEvent(handle);
        }
        return kDeviceOk;
    }
    std::uint32_t object = 0;
    // The message's value carries the object paired with the handle, not the handle itself: with
    // allowHandle 8 and allowObject 80, passing 8 sends 80. Allow is tested first, so it wins if
    // both handles are equal.
    if (handle == event.allowHandle) {
        object = event.allowObject;
    } else if (handle == event.blockHandle) {
        object = event.blockObject;
    } else {
        return kDeviceOk;
    }
    // NewMessage zeroes everything else, so only the handles, objects, slot and sequence are
    // carried over from the event.
    DriverMessage message = NewMessage(MSG_SET_EVENT, object);
    message.allowHandle = event.allowHandle;
    message.allowObject = event.allowObject;
    message.blockHandle = event.blockHandle;
    message.blockObject = event.blockObject;
    message.slot = event.slot;
    message.sequence = event.sequence;
    return TdiDeviceControl(message);
}

void CloseHeldHandles(const DriverMessage& event) {
    if (!ProviderPath()) return;
    if (event.allowHandle != 0) (void)kobj::CloseHandleEvent(event.allowHandle);
    // When both fields hold the same handle it is closed once; a second close could hit a handle
    // value reused in the meantime.
    if (event.blockHandle != 0 && event.blockHandle != event.allowHandle) {
        (void)kobj::CloseHandleEvent(event.blockHandle);
    }
}

}  // namespace nfx::appcontrol
