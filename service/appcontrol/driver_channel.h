#pragma once
// The service's side of the driver message channel: building and reading DriverMessages, the
// settings they carry, the process-wide handle of the driver's control device and its exchange,
// and the verdict for one held event.
//
// Devices: a driver endpoint registers itself under its device path ("\\.\NFXTDI"); the channel
// opens whatever is registered there. The stand-in queue (standin_driver.h) registers itself now;
// the driver host registers the real driver's endpoint in its place.
//
// Threads: every function may be called from any thread. TdiDeviceControl holds the device lock
// for one exchange, so the event loop and the trust-response task never interleave one.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/kobj/objects.h"
#include "protocol/appcontrol/app_messages.h"

namespace nfx::appcontrol {

inline constexpr std::string_view kTdiDevicePath = "\\\\.\\NFXTDI";
inline constexpr std::size_t kDriverMessageSize = sizeof(DriverMessage);

// Results of TdiDeviceControl.
inline constexpr std::uint32_t kDeviceOk = 0;
inline constexpr std::uint32_t kNoDeviceHandle = 256;
inline constexpr std::uint32_t kDeviceCallFailed = 257;

// The 36-character identification text every message carries: the string "AppMessageTag" of
// HKLM\Software\Zanthor\Velmora when it holds exactly 36 characters, else the default. Read once.
[[nodiscard]] const std::string& MessageTag();
inline constexpr std::string_view kDefaultMessageTag = NFX_DEFAULT_MESSAGE_TAG;
static_assert(kDefaultMessageTag.size() == NFX_MESSAGE_TAG_LENGTH);

// A message of the given type and value: 428 zero bytes with the identification text.
[[nodiscard]] DriverMessage NewMessage(std::uint32_t type, std::uint32_t value = 0);
// True when the message carries the identification text (compared within its field).
[[nodiscard]] bool HasMessageTag(const DriverMessage& message);

// Reads a message from outside bytes: nullopt unless exactly 428 bytes. Every text field is
// terminated within its width, so no reader runs past it.
[[nodiscard]] std::optional<DriverMessage> ParseDriverMessage(std::span<const std::uint8_t> bytes);
void SerializeDriverMessage(const DriverMessage& message,
                            std::span<std::uint8_t, kDriverMessageSize> out);
// Terminates every text field of a message within its width.
void TerminateMessageTexts(DriverMessage& message);

// Text fields of a message: read up to the terminator or the field's end; written cut to fit
// with a terminator.
[[nodiscard]] std::string MessageText(const DriverMessage& message);
[[nodiscard]] std::string MessageName(const DriverMessage& message);
void SetMessageText(DriverMessage& message, std::string_view text);
void SetMessageName(DriverMessage& message, std::string_view name);
[[nodiscard]] std::array<std::uint8_t, 16> MessageDigest(const DriverMessage& message);
void SetMessageDigest(DriverMessage& message, std::span<const std::uint8_t, 16> digest);

// Reads a notifier's answer from outside bytes: nullopt unless exactly 276 bytes; the host text
// is terminated within its field.
[[nodiscard]] std::optional<TrustResponse> ParseTrustResponse(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string ResponseHost(const TrustResponse& response);

// The provider path: on (Windows 9x profiles) the events come from the layered provider loaded
// into the service, whose held events are event handles of this process (handle_events.h); off
// (NT family) from the TDI filter driver's device. Written once by the event handler task before
// any other thread uses the channel; read by every part of application control. Part of the
// installed AppControlState (app_control_state.h).
void SetProviderPath(bool on);
[[nodiscard]] bool ProviderPath();

// The event's connection id: on the provider path the socket context (`value`); else the first
// context word for TCP, the fourth otherwise.
[[nodiscard]] std::uint32_t GetConnectionId(const DriverMessage& event);

// A driver endpoint: takes one device control exchange. Returns true when the call itself
// succeeded (what the message achieved is inside it). Called under the channel's device lock.
class TdiDevice {
public:
    virtual ~TdiDevice() = default;
    [[nodiscard]] virtual bool Control(std::uint32_t code, std::span<std::uint8_t> in_out) = 0;
};

// Registers (device non-null) or removes the endpoint of a device path. A channel that already
// holds the device keeps its handle until it closes it. Every call sets the registration event.
void RegisterTdiDevice(std::string_view path, std::shared_ptr<TdiDevice> device);
// An auto-reset event (of this process) set by every RegisterTdiDevice: a task that follows the
// driver's endpoint waits on it. Lives as long as the process.
[[nodiscard]] kobj::Event& TdiDeviceRegistrationEvent();
// True when the handle held is the endpoint registered under kTdiDevicePath now (false without
// a handle, or when the endpoint it was opened on was removed or replaced since).
[[nodiscard]] bool HeldTdiDeviceIsRegistered();

// The process-wide device handle.
// True when a handle is held after the call (opened now or before).
[[nodiscard]] bool OpenTdiDevice();
void CloseTdiDevice();
// One exchange of a 428-byte message with the device: kDeviceOk, kNoDeviceHandle without a
// handle, kDeviceCallFailed when the call failed. The message is replaced by the device's answer
// (its texts terminated) only on success.
[[nodiscard]] std::uint32_t TdiDeviceControl(DriverMessage& message);

// The verdict for one held event: handle names it (the event's allowHandle allows, its
// blockHandle denies); 0 or any other handle sends nothing. Returns the exchange's result (the
// host's device gives kDeviceOk once the verdict is sent, host_tdi_device.h), or kDeviceOk when
// nothing was sent. On the provider path the handle itself is set (a value that is
// no event handle of this process is left alone).
std::uint32_t ReleaseHeldEvent(const DriverMessage& event, std::uint32_t handle);
// Provider path only: closes the event's allow and block handles (either may be 0). Nothing on
// the NT family, where the driver owns them.
void CloseHeldHandles(const DriverMessage& event);

}  // namespace nfx::appcontrol
