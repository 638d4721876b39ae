#pragma once
// Result codes of the configuration commands: the 32-bit value every command ends with, which the
// service's configuration task writes back into the command record for the poster to read. 0 is
// success; the engine's own failures are the 0x80041001 family below; a failing call into the
// packet-filter library passes its own status on unchanged. The posters' own failures
// (command_channel.h) are codes of this family too.
//
// Thread-safe: everything here is constant.

#include <cstdint>

namespace nfx::engine {

using ResultCode = std::uint32_t;

inline constexpr ResultCode kResultSuccess = 0;
inline constexpr ResultCode kResultGeneralFailure = 1;
inline constexpr ResultCode kResultNotImplemented = 0x80041001;
inline constexpr ResultCode kResultNoSharedBlock = 0x80041002;  // no text of its own
inline constexpr ResultCode kResultApplicationData = 0x80041003;
inline constexpr ResultCode kResultSharedMemory = 0x80041004;
inline constexpr ResultCode kResultSharedData = 0x80041005;
inline constexpr ResultCode kResultArbFile = 0x80041006;
inline constexpr ResultCode kResultDriverProfile = 0x80041007;
inline constexpr ResultCode kResultInvalidAdapter = 0x80041008;
inline constexpr ResultCode kResultSaveFeatureControls = 0x80041009;
inline constexpr ResultCode kResultLoadFeatureControls = 0x80041010;
inline constexpr ResultCode kResultActivateFeatureControls = 0x80041011;
inline constexpr ResultCode kResultDisarmFileTypes = 0x80041012;
inline constexpr ResultCode kResultContentFileTypes = 0x80041013;
inline constexpr ResultCode kResultCrSize = 0x80041014;
inline constexpr ResultCode kResultCrEntry = 0x80041015;
inline constexpr ResultCode kResultRegisterAdapter = 0x80041016;
inline constexpr ResultCode kResultAddAdapter = 0x80041017;
inline constexpr ResultCode kResultDeleteAdapter = 0x80041018;
inline constexpr ResultCode kResultInvalidInstance = 0x80041019;
inline constexpr ResultCode kResultPreviousAdapter = 0x80041020;
inline constexpr ResultCode kResultAdapterNotFound = 0x80041021;
inline constexpr ResultCode kResultUserNotFound = 0x80041022;
inline constexpr ResultCode kResultConfigEvent = 0x80041023;
inline constexpr ResultCode kResultConfigSemaphore = 0x80041024;
inline constexpr ResultCode kResultInvalidState = 0x80041025;
inline constexpr ResultCode kResultResolveAddress = 0x80041026;
inline constexpr ResultCode kResultInvalidCommand = 0x80041027;
inline constexpr ResultCode kResultWaitFailed = 0x80041028;
inline constexpr ResultCode kResultContentTypes = 0x80041029;  // no text of its own

// The text of a code for the trace log: the first row of the table with that code, else
// "Unknown Error Code". Never fails; the text is constant.
[[nodiscard]] const char* GetErrorText(ResultCode code);

}  // namespace nfx::engine
