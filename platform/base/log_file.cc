/*
 * Opens the log first and then examines the open descriptor, not the path, so the file checked is
 * the very file later written to.
 */
#include "platform/base/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nfx::platform {

int OpenLogFile(const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, mode);
    if (fd < 0) return -1;
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else if (st.st_uid != ::geteuid()) {
        error = EACCES;
    }
    if (error == 0) return fd;
    ::close(fd);
    // close may overwrite errno, so the cause saved earlier is put back last.
    errno = error;
    return -1;
}

}  // namespace nfx::platform
