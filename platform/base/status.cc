/*
 * Turns errno values into 32-bit status codes and status codes into message text. LastErrorStatus
 * reads errno and hands it to StatusFromErrno, whose switch picks a Win32 number.
 * SystemMessageText takes such a number, or a result code, and finds its text by scanning one
 * constant table. Nothing here keeps changeable state; the one shared input is errno, which
 * belongs to the calling thread and must be read before another call changes it. For example,
 * errno EACCES becomes 5, and 5 becomes "Access is denied." plus CR LF.
 */
#include "platform/base/status.h"

#include <cerrno>
#include <utility>

namespace nfx::platform {

// The result is a plain Win32 number below 0x10000, never a 0x8007xxxx code; a caller that needs
// the latter passes it through HresultFromWin32. Several errno values share one code, so the errno
// cannot be recovered from the result. Each code returned here has a row in kMessages; a new case
// needs a code with a row too, or its message text comes out empty.
Status StatusFromErrno(int error_number) {
    switch (error_number) {
        // Without this case 0 would reach the default and a success would be reported as a
        // failure.
        case 0:
            return kSuccess;
        // On Linux a missing parent folder also arrives as ENOENT, so it gives 2 as well. Opening
        // /a/b gives 2 when /a is missing, but 3 (ENOTDIR) when /a is a regular file.
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        // The limit of the process (EMFILE) and that of the whole system (ENFILE) are not told
        // apart.
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        // Denied by file permissions (EACCES) or by a missing privilege or ownership (EPERM):
        // callers see 5 for both.
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case EBADF:
            return kErrorInvalidHandle;
        // Gives 8, not the similar kErrorOutOfMemory (14); a check for 14 alone misses a failed
        // allocation reported through errno.
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case EROFS:
            return kErrorWriteProtect;
        case ESPIPE:
            return kErrorSeek;
        case EIO:
            return kErrorGenFailure;
        // No errno value maps to kErrorSharingViolation (32), so code that waits for a file in use
        // has to test for 170 when the status came from here.
        case EBUSY:
            return kErrorBusy;
        // EWOULDBLOCK has the same value on Linux, so a second case label for it would not
        // compile. It also means that a non-blocking read with no data ready gives 33, just as a
        // refused file lock does.
        case EAGAIN:
            return kErrorLockViolation;
        // Gives 183, not kErrorFileExists (80); code that tolerates an existing file must compare
        // with 183.
        case EEXIST:
            return kErrorAlreadyExists;
        case EINVAL:
            return kErrorInvalidParameter;
        case EPIPE:
            return kErrorBrokenPipe;
        // A full disk and a used-up quota look the same to the caller, and so does EFBIG further
        // down. The code is 112, not kErrorHandleDiskFull (39).
        case ENOSPC:
        case EDQUOT:
            return kErrorDiskFull;
        // A system call the kernel lacks gives 120, while an operation that a particular file or
        // socket does not support gives 50 (ENOTSUP).
        case ENOSYS:
            return kErrorCallNotImplemented;
        // Gives 206, although kErrorBufferOverflow (111) has a text about long file names too.
        case ENAMETOOLONG:
            return kErrorFilenameExcedRange;
        case ENOTEMPTY:
            return kErrorDirNotEmpty;
        // Gives 1460; the other timeout codes, 121 and 258, do not come from errno.
        case ETIMEDOUT:
            return kErrorTimeout;
        case ECONNREFUSED:
            return kErrorConnectionRefused;
        // EOPNOTSUPP is the same number on Linux, so it is covered here and cannot have a label of
        // its own.
        case ENOTSUP:
            return kErrorNotSupported;
        // A process or thread that no longer exists is reported like a bad descriptor (EBADF):
        // both give 6.
        case ESRCH:
            return kErrorInvalidHandle;
        case ENXIO:
        case ENODEV:
            return kErrorBadDevice;
        // A file grown past its size limit counts as a full disk, even when the disk has room
        // left.
        case EFBIG:
            return kErrorDiskFull;
        case ECANCELED:
            return kErrorOperationAborted;
        case EILSEQ:
            return kErrorNoUnicodeTranslation;
        // Takes in whatever has no case, such as EINTR, and also negative numbers: a kernel-style
        // -EACCES ends here as 31, not 5. EIO gives 31 too, so 31 alone does not prove an I/O
        // error.
        default:
            return kErrorGenFailure;
    }
}

// Success does not clear errno, so a call made after a success may report an older failure.
// Cleanup such as close or free between the failure and this call can replace the value; save
// errno first, or call this before cleaning up.
Status LastErrorStatus() { return StatusFromErrno(errno); }

namespace {

// One row of the message table. Both fields are constants known at compile time, so the table
// needs no construction at start-up and can be read from several threads without a lock.
struct Message {
    // The lookup key: a Win32 number or a full result code. A row keyed 0x8007xxxx would never be
    // found, because the lookup cuts such codes down to their low 16 bits first.
    Status code;
    // Points to a string literal, so nobody frees it. The text stands without a line end, since
    // the lookup appends CR LF; a row that had its own would end in two.
    const char* text;
};

// Our own message table, worded after the messages the product shows to its users.
constexpr Message kMessages[] = {
    {kSuccess, "The operation completed successfully."},
    {kErrorInvalidFunction, "Incorrect function."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorPathNotFound, "The system cannot find the path specified."},
    {kErrorTooManyOpenFiles, "The system cannot open the file."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorNotEnoughMemory, "Not enough storage is available to process this command."},
    {kErrorInvalidData, "The data is invalid."},
    {kErrorOutOfMemory, "Not enough storage is available to complete this operation."},
    {kErrorWriteProtect, "The media is write protected."},
    {kErrorCrc, "Data error (cyclic redundancy check)."},
    {kErrorSeek, "The drive cannot locate a specific area or track on the disk."},
    {kErrorWriteFault, "The system cannot write to the specified device."},
    {kErrorReadFault, "The system cannot read from the specified device."},
    {kErrorGenFailure, "A device attached to the system is not functioning."},
    {kErrorSharingViolation,
     "The process cannot access the file because it is being used by another process."},
    {kErrorLockViolation,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {kErrorHandleEof, "Reached the end of the file."},
    {kErrorHandleDiskFull, "The disk is full."},
    {kErrorNotSupported, "The request is not supported."},
    {kErrorBadNetPath, "The network path was not found."},
    {kErrorNetworkBusy, "The network is busy."},
    {kErrorFileExists, "The file exists."},
    {kErrorCannotMake, "The directory or file cannot be created."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorBrokenPipe, "The pipe has been ended."},
    {kErrorOpenFailed, "The system cannot open the device or file specified."},
    {kErrorBufferOverflow, "The file name is too long."},
    {kErrorDiskFull, "There is not enough space on the disk."},
    {kErrorCallNotImplemented, "This function is not supported on this system."},
    {kErrorSemTimeout, "The semaphore timeout period has expired."},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {kErrorModNotFound, "The specified module could not be found."},
    {kErrorProcNotFound, "The specified procedure could not be found."},
    {kErrorDirNotEmpty, "The directory is not empty."},
    {kErrorBadPathname, "The specified path is invalid."},
    {kErrorBusy, "The requested resource is in use."},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {kErrorFilenameExcedRange, "The filename or extension is too long."},
    {kErrorBadPipe, "The pipe state is invalid."},
    {kErrorPipeBusy, "All pipe instances are busy."},
    {kErrorNoData, "The pipe is being closed."},
    {kErrorPipeNotConnected, "No process is on the other end of the pipe."},
    {kErrorMoreData, "More data is available."},
    {kWaitTimeout, "The wait operation timed out."},
    {kErrorNoMoreItems, "No more data is available."},
    {kErrorNotOwner, "Attempt to release mutex not owned by caller."},
    {kErrorTooManyPosts, "Too many posts were made to a semaphore."},
    {kErrorPartialCopy,
     "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {kErrorOperationAborted,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {kErrorIoPending, "Overlapped I/O operation is in progress."},
    {kErrorNoaccess, "Invalid access to memory location."},
    {kErrorInvalidFlags, "Invalid flags."},
    {kErrorKeyDeleted,
     "Illegal operation attempted on a registry key that has been marked for deletion."},
    {kErrorNotifyEnumDir,
     "A notify change request is being completed and the information is not being returned in "
     "the caller's buffer."},
    {kErrorInvalidServiceControl, "The requested control is not valid for this service."},
    {kErrorServiceRequestTimeout,
     "The service did not respond to the start or control request in a timely fashion."},
    {kErrorServiceNoThread, "A thread could not be created for the service."},
    {kErrorServiceDatabaseLocked, "The service database is locked."},
    {kErrorServiceAlreadyRunning, "An instance of the service is already running."},
    {kErrorServiceDisabled,
     "The service cannot be started, either because it is disabled or because it has no enabled "
     "devices associated with it."},
    {kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."},
    {kErrorServiceCannotAcceptCtrl, "The service cannot accept control messages at this time."},
    {kErrorServiceNotActive, "The service has not been started."},
    {kErrorFailedServiceControllerConnect,
     "The service process could not connect to the service controller."},
    {kErrorServiceSpecificError, "The service has returned a service-specific error code."},
    {kErrorProcessAborted, "The process terminated unexpectedly."},
    {kErrorServiceMarkedForDelete, "The specified service has been marked for deletion."},
    {kErrorServiceExists, "The specified service already exists."},
    {kErrorDuplicateServiceName,
     "The name is already in use as either a service name or a service display name."},
    {kErrorNoUnicodeTranslation,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {kErrorShutdownInProgress, "A system shutdown is in progress."},
    {kErrorNotFound, "Element not found."},
    {kErrorBadDevice, "The specified device name is invalid."},
    {kErrorConnectionRefused, "The remote system refused the network connection."},
    {kErrorNotAllAssigned, "Not all privileges referenced are assigned to the caller."},
    {kErrorInvalidOwner, "This security ID may not be assigned as the owner of this object."},
    {kErrorNoSuchPrivilege, "A specified privilege does not exist."},
    {kErrorPrivilegeNotHeld, "A required privilege is not held by the client."},
    {kErrorNoSuchUser, "The specified user does not exist."},
    {kErrorInvalidSecurityDescr, "The security descriptor structure is invalid."},
    {kErrorTimeout, "This operation returned because the timeout period expired."},
    {kErrorInvalidHandleState, "Handle is in an invalid state."},
    // Network messages.
    {2250, "The network connection could not be found."},
    {2102, "The workstation driver is not installed."},
    {2138, "The network is not present or not started."},
    // Result codes.
    {kENotImpl, "Not implemented."},
    {kENoInterface, "No such interface supported."},
    {kEPointer, "Invalid pointer."},
    {kEAbort, "Operation aborted."},
    {kEFail, "Unspecified error."},
    {kEUnexpected, "Catastrophic failure."},
    {kStgEInvalidFunction, "Unable to perform requested operation."},
    {kStgEFileNotFound, "%1 could not be found."},
    {kStgEPathNotFound, "The path %1 could not be found."},
    {kStgETooManyOpenFiles, "There are insufficient resources to open another file."},
    {kStgEAccessDenied, "Access Denied."},
    {kStgEInvalidHandle, "Attempted an operation on an invalid object."},
    {kStgEInsufficientMemory, "There is insufficient memory available to complete operation."},
    {kStgEInvalidPointer, "Invalid pointer error."},
    {kStgENoMoreFiles, "There are no more entries to return."},
    {kStgEDiskIsWriteProtected, "Disk is write-protected."},
    {kStgESeekError, "An error occurred during a seek operation."},
    {kStgEWriteFault, "A disk error occurred during a write operation."},
    {kStgEReadFault, "A disk error occurred during a read operation."},
    {kStgEShareViolation, "A share violation has occurred."},
    {kStgELockViolation, "A lock violation has occurred."},
    {kStgEFileAlreadyExists, "%1 already exists."},
    {kStgEInvalidParameter, "Invalid parameter error."},
    {kStgEMediumFull, "There is insufficient disk space to complete operation."},
    {kStgEAbnormalApiExit, "An API call exited abnormally."},
    {kStgEInvalidHeader, "The file %1 is not a valid compound file."},
    {kStgEInvalidName, "The name %1 is not valid."},
    {kStgEUnknown, "An unexpected error occurred."},
    {kStgEUnimplementedFunction, "That function is not implemented."},
    {kStgEInvalidFlag, "Invalid flag error."},
    {kStgEInUse, "Attempted to use an object that is busy."},
    {kStgENotCurrent, "The storage has been changed since the last commit."},
    {kStgEReverted, "Attempted to use an object that has ceased to exist."},
    {kStgECantSave, "Can't save."},
    {kStgEOldFormat, "The compound file %1 was produced with an incompatible version of storage."},
    {kStgEOldDll, "The compound file %1 was produced with a newer version of storage."},
    {kStgEShareRequired, "Share.exe or equivalent is required for operation."},
    {kStgENotFileBasedStorage, "Illegal operation called on non-file based storage."},
    {kStgEDocfileCorrupt, "The compound file %1 is corrupt."},
    {kStgEIncomplete, "The file download was aborted abnormally. The file is incomplete."},
    {kStgETerminated, "The file download has been terminated."},
};

}  // namespace

// Placeholders are returned as they stand: 0x80030002 gives "%1 could not be found." with the %1
// still in it, and filling in the name is left to the caller.
std::string SystemMessageText(Status code) {
    Status key = code;
    // Only the 0x8007 prefix is cut off. 0x80070005 becomes 5 and gives "Access is denied.", while
    // 0x80030005 keeps all its bits and finds its own row, "Access Denied.". Cutting every result
    // code down to 16 bits would give storage codes the Win32 texts. 0x80070000 itself becomes 0
    // and gives the success text.
    if ((code & 0xFFFF0000u) == 0x80070000u) key = code & 0xFFFFu;
    // The scan needs no sorted table, so rows may be added anywhere; if two rows had the same
    // code, the first would win.
    for (const Message& m : kMessages) {
        if (m.code == key) return std::string(m.text) + "\r\n";
    }
    // An empty text carries no CR LF either, so a caller can test empty() to fall back to printing
    // the number.
    return {};
}

}  // namespace nfx::platform
