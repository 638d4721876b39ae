/*
 * Loads a shared library after checking the owner and mode of its file and folder, and keeps the
 * one handle that lookup and unloading share.
 */
#include "platform/base/library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nfx::platform {
namespace {

bool SafeOwnerAndMode(const struct stat& st) {
    const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Status Library::Load(const std::string& path) {
    // Freeing comes before the checks, so a failed load leaves nothing loaded.
    Free();
    struct stat file;
    if (::stat(path.c_str(), &file) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? kErrorFileNotFound : kErrorAccessDenied;
    }
    const std::size_t slash = path.find_last_of('/');
    // Keeping the slash makes the folder of "/a.so" the root, not an empty path.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat dir;
    if (!S_ISREG(file.st_mode) || !SafeOwnerAndMode(file) || ::stat(folder.c_str(), &dir) != 0 ||
        !SafeOwnerAndMode(dir)) {
        return kErrorAccessDenied;
    }
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle_ != nullptr ? kSuccess : kErrorModNotFound;
}

void* Library::Symbol(const char* name) const {
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

void Library::Free() {
    if (handle_ != nullptr) ::dlclose(handle_);
    // Clearing the handle makes a repeated Free, or the destructor after it, do nothing.
    handle_ = nullptr;
}

}  // namespace nfx::platform
