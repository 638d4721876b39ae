/*
 * Defines one unsigned 32-bit type for three families of codes: Win32 numbers, general result
 * codes and storage result codes. HresultFromWin32 carries a Win32 number over into the result
 * codes, and SystemMessageText undoes that step when it looks up a text. Because the families
 * share one type, the compiler does not notice when a value of one is compared with a value of
 * another: 5, 0x80070005 and 0x80030005 all report denied access, yet none equals another.
 */
#pragma once
// Status codes as the product uses them: 32-bit values where 0 is success, Win32 error numbers
// below 0x10000, and result codes with the high bit set (0x80004005, the 0x8003xxxx storage codes,
// 0x80070000 | Win32 code). errno values map onto these codes; FormatSystemError renders them.

#include <cstdint>
#include <string>

namespace nfx::platform {

using Status = std::uint32_t;

// Win32 error numbers.
inline constexpr Status kSuccess = 0;
// The same value as kSFalse, so the number alone does not tell them apart;
// SystemMessageText(kSFalse) gives the text of this error.
inline constexpr Status kErrorInvalidFunction = 1;
inline constexpr Status kErrorFileNotFound = 2;
inline constexpr Status kErrorPathNotFound = 3;
inline constexpr Status kErrorTooManyOpenFiles = 4;
inline constexpr Status kErrorAccessDenied = 5;
inline constexpr Status kErrorInvalidHandle = 6;
// Wraps to 0x80070008, which is not kEOutOfMemory; that one is the wrapped form of 14.
inline constexpr Status kErrorNotEnoughMemory = 8;
inline constexpr Status kErrorInvalidData = 13;
inline constexpr Status kErrorOutOfMemory = 14;
inline constexpr Status kErrorWriteProtect = 19;
inline constexpr Status kErrorCrc = 23;
inline constexpr Status kErrorSeek = 25;
inline constexpr Status kErrorWriteFault = 29;
inline constexpr Status kErrorReadFault = 30;
// The catch-all of StatusFromErrno, so it often says no more than that something failed.
inline constexpr Status kErrorGenFailure = 31;
inline constexpr Status kErrorSharingViolation = 32;
inline constexpr Status kErrorLockViolation = 33;
inline constexpr Status kErrorHandleEof = 38;
inline constexpr Status kErrorHandleDiskFull = 39;
inline constexpr Status kErrorNotSupported = 50;
inline constexpr Status kErrorBadNetPath = 53;
inline constexpr Status kErrorNetworkBusy = 54;
// Not the code for EEXIST, which becomes kErrorAlreadyExists (183).
inline constexpr Status kErrorFileExists = 80;
inline constexpr Status kErrorCannotMake = 82;
inline constexpr Status kErrorInvalidParameter = 87;
inline constexpr Status kErrorBrokenPipe = 109;
inline constexpr Status kErrorOpenFailed = 110;
inline constexpr Status kErrorBufferOverflow = 111;
inline constexpr Status kErrorDiskFull = 112;
inline constexpr Status kErrorCallNotImplemented = 120;
inline constexpr Status kErrorSemTimeout = 121;
inline constexpr Status kErrorInsufficientBuffer = 122;
inline constexpr Status kErrorInvalidName = 123;
inline constexpr Status kErrorModNotFound = 126;
inline constexpr Status kErrorProcNotFound = 127;
inline constexpr Status kErrorDirNotEmpty = 145;
inline constexpr Status kErrorBusy = 170;
// What StatusFromErrno gives for EEXIST.
inline constexpr Status kErrorAlreadyExists = 183;
inline constexpr Status kErrorFilenameExcedRange = 206;
inline constexpr Status kErrorBadPipe = 230;
inline constexpr Status kErrorPipeBusy = 231;
inline constexpr Status kErrorNoData = 232;
inline constexpr Status kErrorPipeNotConnected = 233;
inline constexpr Status kErrorMoreData = 234;
// One of three timeout codes with different values: 121, 258 and 1460 (the one ETIMEDOUT gives). A
// test for one does not catch the others.
inline constexpr Status kWaitTimeout = 258;
inline constexpr Status kErrorNoMoreItems = 259;
inline constexpr Status kErrorNotOwner = 288;
inline constexpr Status kErrorTooManyPosts = 298;
inline constexpr Status kErrorPartialCopy = 299;
inline constexpr Status kErrorOperationAborted = 995;
inline constexpr Status kErrorIoPending = 997;
inline constexpr Status kErrorNoaccess = 998;
// The constants are not strictly in numeric order; nothing here relies on it, but look through the
// whole list before adding a number.
inline constexpr Status kErrorBadPathname = 161;
inline constexpr Status kErrorKeyDeleted = 1018;
inline constexpr Status kErrorChildMustBeVolatile = 1021;
inline constexpr Status kErrorNotifyEnumDir = 1022;
inline constexpr Status kErrorServiceRequestTimeout = 1053;
inline constexpr Status kErrorInvalidServiceControl = 1052;
inline constexpr Status kErrorServiceNoThread = 1054;
inline constexpr Status kErrorServiceDatabaseLocked = 1055;
inline constexpr Status kErrorServiceAlreadyRunning = 1056;
inline constexpr Status kErrorServiceDisabled = 1058;
inline constexpr Status kErrorServiceDoesNotExist = 1060;
inline constexpr Status kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr Status kErrorServiceNotActive = 1062;
inline constexpr Status kErrorFailedServiceControllerConnect = 1063;
inline constexpr Status kErrorServiceSpecificError = 1066;
inline constexpr Status kErrorProcessAborted = 1067;
inline constexpr Status kErrorServiceMarkedForDelete = 1072;
inline constexpr Status kErrorServiceExists = 1073;
inline constexpr Status kErrorDuplicateServiceName = 1078;
inline constexpr Status kErrorShutdownInProgress = 1115;
inline constexpr Status kErrorNoUnicodeTranslation = 1113;
inline constexpr Status kErrorInvalidFlags = 1004;
inline constexpr Status kErrorBadDevice = 1200;
inline constexpr Status kErrorConnectionRefused = 1225;
inline constexpr Status kErrorNotFound = 1168;
inline constexpr Status kErrorInvalidOwner = 1307;
inline constexpr Status kErrorNoSuchPrivilege = 1313;
inline constexpr Status kErrorPrivilegeNotHeld = 1314;
inline constexpr Status kErrorNoSuchUser = 1317;
inline constexpr Status kErrorInvalidSecurityDescr = 1338;
inline constexpr Status kErrorNotAllAssigned = 1300;
inline constexpr Status kErrorTimeout = 1460;
inline constexpr Status kErrorInvalidHandleState = 1609;

// Result codes.
inline constexpr Status kSFalse = 1;
// The type is unsigned, so a test such as status < 0 is never true for these codes; test the high
// bit (status & 0x80000000u) instead.
inline constexpr Status kENotImpl = 0x80004001;
inline constexpr Status kENoInterface = 0x80004002;
inline constexpr Status kEPointer = 0x80004003;
inline constexpr Status kEAbort = 0x80004004;
inline constexpr Status kEFail = 0x80004005;
// The upper half is 0x8000, not 0x8007, so the lookup keeps the code whole and finds its own row.
inline constexpr Status kEUnexpected = 0x8000FFFF;
// This and the next three equal the wrapped Win32 numbers 5, 6, 14 and 87 (0x05, 0x06, 0x0E,
// 0x57). They have no rows in the message table; their texts come from the rows of those numbers.
inline constexpr Status kEAccessDenied = 0x80070005;
inline constexpr Status kEHandle = 0x80070006;
inline constexpr Status kEOutOfMemory = 0x8007000E;
inline constexpr Status kEInvalidArg = 0x80070057;

// Structured-storage result codes.
inline constexpr Status kStgEInvalidFunction = 0x80030001;
// Its text holds a %1 for the file name, as do those of several other codes in this group.
inline constexpr Status kStgEFileNotFound = 0x80030002;
inline constexpr Status kStgEPathNotFound = 0x80030003;
inline constexpr Status kStgETooManyOpenFiles = 0x80030004;
inline constexpr Status kStgEAccessDenied = 0x80030005;
inline constexpr Status kStgEInvalidHandle = 0x80030006;
inline constexpr Status kStgEInsufficientMemory = 0x80030008;
inline constexpr Status kStgEInvalidPointer = 0x80030009;
inline constexpr Status kStgENoMoreFiles = 0x80030012;
inline constexpr Status kStgEDiskIsWriteProtected = 0x80030013;
inline constexpr Status kStgESeekError = 0x80030019;
inline constexpr Status kStgEWriteFault = 0x8003001D;
inline constexpr Status kStgEReadFault = 0x8003001E;
inline constexpr Status kStgEShareViolation = 0x80030020;
inline constexpr Status kStgELockViolation = 0x80030021;
// The low bits are 0x50, which is 80 (kErrorFileExists), not the 183 that EEXIST gives.
inline constexpr Status kStgEFileAlreadyExists = 0x80030050;
inline constexpr Status kStgEInvalidParameter = 0x80030057;
// The low bits are 0x70, which is 112, the number of kErrorDiskFull.
inline constexpr Status kStgEMediumFull = 0x80030070;
inline constexpr Status kStgEAbnormalApiExit = 0x800300FA;
inline constexpr Status kStgEInvalidHeader = 0x800300FB;
inline constexpr Status kStgEInvalidName = 0x800300FC;
inline constexpr Status kStgEUnknown = 0x800300FD;
inline constexpr Status kStgEUnimplementedFunction = 0x800300FE;
inline constexpr Status kStgEInvalidFlag = 0x800300FF;
inline constexpr Status kStgEInUse = 0x80030100;
inline constexpr Status kStgENotCurrent = 0x80030101;
inline constexpr Status kStgEReverted = 0x80030102;
inline constexpr Status kStgECantSave = 0x80030103;
inline constexpr Status kStgEOldFormat = 0x80030104;
inline constexpr Status kStgEOldDll = 0x80030105;
inline constexpr Status kStgEShareRequired = 0x80030106;
inline constexpr Status kStgENotFileBasedStorage = 0x80030107;
inline constexpr Status kStgEDocfileCorrupt = 0x80030109;
inline constexpr Status kStgEIncomplete = 0x80030201;
inline constexpr Status kStgETerminated = 0x80030202;

// 0x80070000 | code for a Win32 error number; 0 stays 0; result codes pass unchanged.
constexpr Status HresultFromWin32(Status code) {
    // The 0 test comes first because 0x80070000 | 0 would turn success into a failure. The
    // high-bit test makes a second call harmless: 5 gives 0x80070005, which then stays as it is,
    // and 0x80030002 is not changed either. A value without the high bit is taken for a Win32
    // number, so kSFalse (1) would become the failure 0x80070001. Bits 16 to 30 of such a value
    // are dropped: 0x10005 gives 0x80070005 too.
    return (code == 0 || (code & 0x80000000u) != 0) ? code : (0x80070000u | (code & 0xFFFFu));
}

// The Win32 error number for an errno value (EACCES -> 5, ENOENT -> 2, ...); unknown values give
// kErrorGenFailure.
[[nodiscard]] Status StatusFromErrno(int error_number);

// StatusFromErrno(errno), for use right after a failing call.
[[nodiscard]] Status LastErrorStatus();

// The message text of a status code from our own message table, ending with a period and a CR LF
// line end as the system's message texts do (2 -> "The system cannot find the file
// specified.\r\n"). A code without a message gives an empty text. 0x80070000 | code is looked up
// as code.
[[nodiscard]] std::string SystemMessageText(Status code);

}  // namespace nfx::platform
