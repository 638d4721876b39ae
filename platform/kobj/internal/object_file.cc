#include "platform/kobj/internal/object_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/admin_group.h"
#include "platform/base/clock.h"
#include "platform/base/state_root.h"
#include "platform/kobj/internal/fault_guard.h"
#include "platform/kobj/names.h"

namespace nfx::kobj::internal {
namespace {

using platform::Status;

// An opener retries when the object it found died under it; each retry means another process
// closed or created the same name meanwhile, so a few rounds always settle.
constexpr int kMaxOpenRounds = 64;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool SameFile(int dir_fd, const std::string& leaf, const struct stat& held) {
    struct stat named {};
    return held.st_nlink > 0 && ::fstatat(dir_fd, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// With the exclusive lock held on fd: removes the name when it still leads to this file. False
// when the name still leads to it (this process may not remove it).
bool RemoveName(int dir_fd, const std::string& leaf, int fd) {
    struct stat held {};
    if (::fstat(fd, &held) == 0 && SameFile(dir_fd, leaf, held)) {
        return ::unlinkat(dir_fd, leaf.c_str(), 0) == 0 || errno == ENOENT;
    }
    return true;
}

Status SetOwnerAndMode(int fd, const ObjectSecurity& security) {
    mode_t mode = ModeFor(security);
    if (::fchown(fd, static_cast<uid_t>(-1), platform::AdministratorsGroup()) != 0) {
        // The group stays the creator's own: give it no more than every user gets.
        mode = static_cast<mode_t>((mode & ~0070u) | ((mode & 0007u) << 3));
    }
    return ::fchmod(fd, mode) == 0 ? platform::kSuccess : platform::LastErrorStatus();
}

Status InitState(void* page, const CreateParams& params) {
    auto* state = reinterpret_cast<ObjectState*>(static_cast<char*>(page) + kStateOffset);
    state->state = params.initial_state;
    if (params.type != ObjectType::kMutex) return platform::kSuccess;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(&state->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) return platform::StatusFromErrno(rc);
    if (params.initial_owner && pthread_mutex_trylock(&state->mutex) != 0) {
        return platform::kErrorGenFailure;
    }
    return platform::kSuccess;
}

void UndoInitialOwner(void* page, const CreateParams& params) {
    if (params.type != ObjectType::kMutex || !params.initial_owner) return;
    auto* state = reinterpret_cast<ObjectState*>(static_cast<char*>(page) + kStateOffset);
    pthread_mutex_unlock(&state->mutex);
}

int MakeUnnamedFile(int dir_fd, std::string& temp_leaf) {
    const int fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // File systems without unnamed files: a private temporary name, removed after linking.
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp_leaf = ".new." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        const int named = ::openat(dir_fd, temp_leaf.c_str(),
                                   O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (named >= 0 || errno != EEXIST) return named;
    }
    return -1;
}

int LinkName(int dir_fd, int fd, const std::string& temp_leaf, const std::string& leaf) {
    if (!temp_leaf.empty()) {
        const int rc = ::linkat(dir_fd, temp_leaf.c_str(), dir_fd, leaf.c_str(), 0);
        const int saved = errno;
        ::unlinkat(dir_fd, temp_leaf.c_str(), 0);
        errno = saved;
        return rc;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), dir_fd, leaf.c_str(), AT_SYMLINK_FOLLOW);
}

void UnmapPage(BackingFile& file) {
    UnguardRange(file.page_guard);
    file.page_guard = 0;
    if (file.page != nullptr) ::munmap(file.page, kHeaderPageSize);
    file.page = nullptr;
}

// Puts the header page under the fault guard when others may shrink the file.
Status GuardPage(BackingFile& file, const struct stat& st) {
    if (!ShrinkableByOthers(st)) return platform::kSuccess;
    file.page_guard = GuardRange(file.page, kHeaderPageSize);
    if (file.page_guard != 0) return platform::kSuccess;
    UnmapPage(file);
    return platform::kErrorNotEnoughMemory;
}

// Creates the object under leaf. Returns 0 with out filled, EEXIST (as a negative number) when
// somebody else linked the name first, or a status.
long CreateNew(int dir_fd, const std::string& leaf, std::string_view name,
               const CreateParams& params, BackingFile& out) {
    std::string temp_leaf;
    Fd fd(MakeUnnamedFile(dir_fd, temp_leaf));
    if (fd.get() < 0) return platform::LastErrorStatus();
    const std::uint64_t size = kHeaderPageSize + params.data_size;
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        const Status status = platform::LastErrorStatus();
        if (!temp_leaf.empty()) ::unlinkat(dir_fd, temp_leaf.c_str(), 0);
        return status;
    }
    void* page = ::mmap(nullptr, kHeaderPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    Status status = page == MAP_FAILED ? platform::LastErrorStatus() : platform::kSuccess;
    ObjectHeader header =
        MakeHeader(params.type, name, params.flags, params.data_size, params.max_count);
    header.creator_pid = static_cast<std::uint32_t>(::getpid());
    if (status == platform::kSuccess) {
        std::memcpy(page, &header, sizeof header);
        status = InitState(page, params);
    }
    if (status == platform::kSuccess) status = SetOwnerAndMode(fd.get(), params.security);
    if (status == platform::kSuccess && ::flock(fd.get(), LOCK_SH) != 0) {
        status = platform::LastErrorStatus();
    }
    long result = status;
    if (status == platform::kSuccess && LinkName(dir_fd, fd.get(), temp_leaf, leaf) != 0) {
        result = errno == EEXIST ? -EEXIST : static_cast<long>(platform::LastErrorStatus());
    } else if (!temp_leaf.empty() && status != platform::kSuccess) {
        ::unlinkat(dir_fd, temp_leaf.c_str(), 0);
    }
    if (result != 0) {
        if (page != MAP_FAILED) {
            UndoInitialOwner(page, params);
            ::munmap(page, kHeaderPageSize);
        }
        return result;
    }
    struct stat st {};
    ::fstat(fd.get(), &st);
    BackingFile made;
    made.dev = st.st_dev;
    made.ino = st.st_ino;
    made.owner = st.st_uid;
    made.group = st.st_gid;
    made.mode = st.st_mode & 07777;
    made.file_size = size;
    made.writable = true;
    made.header = header;
    made.page = page;
    made.fd = fd.release();
    if (const Status guarded = GuardPage(made, st); guarded != platform::kSuccess) {
        made.page = nullptr;
        CloseBackingFile(made);
        return guarded;
    }
    out = std::move(made);
    return 0;
}

// Takes a shared hold on an existing file opened as fd. Returns 0 when held and still named,
// -ENOENT when the object was dead or died meanwhile (the caller starts over), -EPERM when it is
// dead but this process may not remove its name, else a status.
long HoldExisting(int dir_fd, const std::string& leaf, int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds it: its holders ended.
        return RemoveName(dir_fd, leaf, fd) ? -ENOENT : -EPERM;
    }
    if (errno != EWOULDBLOCK) return platform::LastErrorStatus();
    while (::flock(fd, LOCK_SH) != 0) {
        if (errno != EINTR) return platform::LastErrorStatus();
    }
    struct stat held {};
    if (::fstat(fd, &held) != 0 || !SameFile(dir_fd, leaf, held)) return -ENOENT;
    return 0;
}

Status ReadHeader(BackingFile& file, ObjectType type, std::string_view name) {
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return platform::LastErrorStatus();
    if (!S_ISREG(st.st_mode)) return platform::kErrorInvalidData;
    file.dev = st.st_dev;
    file.ino = st.st_ino;
    file.owner = st.st_uid;
    file.group = st.st_gid;
    file.mode = st.st_mode & 07777;
    file.file_size = static_cast<std::uint64_t>(st.st_size);
    if (file.file_size < kHeaderPageSize) return platform::kErrorInvalidData;
    const int prot = file.writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* page = ::mmap(nullptr, kHeaderPageSize, prot, MAP_SHARED, file.fd, 0);
    if (page == MAP_FAILED) return platform::LastErrorStatus();
    const auto header = ParseObjectHeader(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(page), kHeaderPageSize),
        file.file_size);
    Status status = platform::kSuccess;
    if (!header) {
        status = platform::kErrorInvalidData;
    } else if (HeaderName(*header) != name) {
        status = platform::kErrorInvalidName;  // a different name that shares the hashed leaf
    } else if (header->type != static_cast<std::uint32_t>(type)) {
        status = platform::kErrorInvalidHandle;  // as the system answers for a name of another type
    }
    if (status != platform::kSuccess) {
        ::munmap(page, kHeaderPageSize);
        return status;
    }
    file.header = *header;
    file.page = page;
    return GuardPage(file, st);
}

}  // namespace

Status NamespaceFolder(const std::string& name_space, std::string& out) {
    const std::string run_dir = platform::CurrentStatePaths().run_dir;
    const std::string base = run_dir + "/kobj";
    const std::string global = base + "/global";
    struct stat st {};
    if (::lstat(global.c_str(), &st) != 0) {
        if (!platform::EnsureStateFolders()) return platform::LastErrorStatus();
    }
    struct stat run {};
    if (::stat(run_dir.c_str(), &run) != 0) return platform::LastErrorStatus();
    for (const auto& [path, mode] : {std::pair{&base, 0755}, std::pair{&global, 01775}}) {
        if (::lstat(path->c_str(), &st) != 0) return platform::LastErrorStatus();
        // A kobj folder that root left open to all (as it once was) is closed by root's first
        // program rather than refused.
        if (!platform::FolderTrusted(st, static_cast<mode_t>(mode)) &&
            (::geteuid() != 0 || !platform::EnsureStateFolders() ||
             ::lstat(path->c_str(), &st) != 0 ||
             !platform::FolderTrusted(st, static_cast<mode_t>(mode)))) {
            return platform::kErrorAccessDenied;
        }
    }
    if (name_space == "global") {
        out = global;
        return platform::kSuccess;
    }
    const std::string dir = base + "/" + name_space;
    // Every user's programs of the session make objects here: modes past the umask, sticky.
    if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
    const auto check = [&]() -> Status {
        if (::lstat(dir.c_str(), &st) != 0) {
            return errno == ENOENT ? platform::kErrorAccessDenied : platform::LastErrorStatus();
        }
        const bool trusted_owner =
            st.st_uid == 0 || st.st_uid == ::geteuid() || st.st_uid == run.st_uid;
        const bool open_to_all = (st.st_mode & S_IWOTH) != 0;
        if (!S_ISDIR(st.st_mode) || !trusted_owner || (open_to_all && !(st.st_mode & S_ISVTX))) {
            return platform::kErrorAccessDenied;
        }
        return platform::kSuccess;
    };
    Status status = check();
    // Missing in root's kobj folder, where only root makes it, or planted: root makes the
    // session's own when asked.
    if (status == platform::kErrorAccessDenied && ::geteuid() != 0 &&
        platform::RequestUserFolders(static_cast<int>(platform::ScaleTimeout(2000)))) {
        status = check();
    }
    if (status != platform::kSuccess) return status;
    out = dir;
    return platform::kSuccess;
}

Status OpenBackingFile(std::string_view name, ObjectType type, const CreateParams* params,
                       bool want_write, BackingFile& out) {
    ObjectPath path;
    Status status = ResolveObjectName(name, path);
    if (status != platform::kSuccess) return status;
    std::string dir;
    status = NamespaceFolder(path.name_space, dir);
    if (status != platform::kSuccess) return status;
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return platform::LastErrorStatus();
    const bool writable = params != nullptr || want_write;
    for (int round = 0; round < kMaxOpenRounds; ++round) {
        Fd fd(::openat(dir_fd.get(), path.leaf.c_str(),
                       (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() >= 0) {
            const long held = HoldExisting(dir_fd.get(), path.leaf, fd.get());
            if (held == -ENOENT) continue;
            if (held == -EPERM) {
                // A dead object that this user may not remove: missing for an opener, a name
                // this user cannot take for a creator.
                return params != nullptr ? platform::kErrorAccessDenied
                                         : platform::kErrorFileNotFound;
            }
            if (held != 0) return static_cast<Status>(held);
            BackingFile file;
            file.fd = fd.get();
            file.writable = writable;
            status = ReadHeader(file, type, name);
            if (status != platform::kSuccess) return status;
            if (params != nullptr && file.owner != 0 && file.owner != ::geteuid() &&
                IsAdministrator()) {
                UnmapPage(file);
                return platform::kErrorAccessDenied;
            }
            file.fd = fd.release();
            file.dir = dir;
            file.leaf = path.leaf;
            out = std::move(file);
            return params != nullptr ? platform::kErrorAlreadyExists : platform::kSuccess;
        }
        if (errno == EACCES || errno == EPERM) return platform::kErrorAccessDenied;
        if (errno != ENOENT) return platform::LastErrorStatus();
        if (params == nullptr) return platform::kErrorFileNotFound;
        BackingFile file;
        const long created = CreateNew(dir_fd.get(), path.leaf, name, *params, file);
        if (created == -EEXIST) continue;  // somebody made it first: open theirs
        if (created != 0) return static_cast<Status>(created);
        file.dir = dir;
        file.leaf = path.leaf;
        out = std::move(file);
        return platform::kSuccess;
    }
    return platform::kErrorBusy;
}

void CloseBackingFile(BackingFile& file) {
    UnmapPage(file);
    if (file.fd < 0) return;
    if (::flock(file.fd, LOCK_EX | LOCK_NB) == 0) {
        Fd dir_fd(::open(file.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir_fd.get() >= 0) (void)RemoveName(dir_fd.get(), file.leaf, file.fd);
    }
    ::close(file.fd);
    file.fd = -1;
}

bool IsHeldOrRemove(int dir_fd, const std::string& leaf) {
    Fd fd(::openat(dir_fd, leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        (void)RemoveName(dir_fd, leaf, fd.get());
        return false;
    }
    return true;
}

}  // namespace nfx::kobj::internal
