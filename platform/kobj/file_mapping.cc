#include "platform/kobj/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/kobj/internal/object_file.h"
#include "platform/kobj/names.h"

namespace nfx::kobj {

using platform::Status;

namespace {

bool OwnerAccepted(uid_t owner, const OwnerCheck& owners) {
    return (owners.root && owner == 0) || (owners.self && owner == ::geteuid()) ||
           (owners.user && owner == *owners.user);
}

}  // namespace

FileMapping::FileMapping() = default;
FileMapping::~FileMapping() { Close(); }

FileMapping::FileMapping(FileMapping&& other) noexcept { *this = std::move(other); }

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    if (this != &other) {
        Close();
        file_ = std::move(other.file_);
        view_ = other.view_;
        size_ = other.size_;
        owner_ = other.owner_;
        writable_ = other.writable_;
        other.view_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

Status FileMapping::Adopt(std::unique_ptr<internal::BackingFile> file, std::uint64_t expected_size,
                          const OwnerCheck& owners, bool writable) {
    Status status = platform::kSuccess;
    if (!OwnerAccepted(file->owner, owners)) {
        status = platform::kErrorAccessDenied;
    } else if (file->header.data_size < expected_size) {
        status = platform::kErrorInvalidData;
    }
    void* mapped = MAP_FAILED;
    if (status == platform::kSuccess) {
        const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
        mapped = ::mmap(nullptr, static_cast<std::size_t>(file->header.data_size), prot, MAP_SHARED,
                        file->fd, static_cast<off_t>(internal::kHeaderPageSize));
        if (mapped == MAP_FAILED) status = platform::LastErrorStatus();
    }
    if (status == platform::kSuccess && file->page_guard != 0) {
        // Others may shrink the file: the view goes under the fault guard with the header page.
        file->view_guard =
            internal::GuardRange(mapped, static_cast<std::size_t>(file->header.data_size));
        if (file->view_guard == 0) {
            ::munmap(mapped, static_cast<std::size_t>(file->header.data_size));
            status = platform::kErrorNotEnoughMemory;
        }
    }
    if (status != platform::kSuccess) {
        internal::CloseBackingFile(*file);
        return status;
    }
    Close();
    view_ = mapped;
    size_ = file->header.data_size;
    owner_ = file->owner;
    writable_ = writable;
    file_ = std::move(file);
    return platform::kSuccess;
}

void FileMapping::Close() {
    if (file_) internal::UnguardRange(file_->view_guard);
    if (view_ != nullptr) ::munmap(view_, static_cast<std::size_t>(size_));
    view_ = nullptr;
    size_ = 0;
    if (file_) internal::CloseBackingFile(*file_);
    file_.reset();
}

Status FileMapping::Create(std::string_view name, std::uint64_t size,
                           const ObjectSecurity* security, FileMapping& out,
                           const OwnerCheck* owners) {
    if (size == 0) return platform::kErrorInvalidParameter;
    if (name.empty()) {
        void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return platform::LastErrorStatus();
        out.Close();
        out.view_ = mapped;
        out.size_ = size;
        out.owner_ = ::geteuid();
        out.writable_ = true;
        return platform::kSuccess;
    }
    internal::CreateParams params;
    params.type = internal::ObjectType::kMapping;
    params.data_size = size;
    if (security != nullptr) params.security = *security;
    auto file = std::make_unique<internal::BackingFile>();
    const Status status =
        internal::OpenBackingFile(name, internal::ObjectType::kMapping, &params, true, *file);
    if (status != platform::kSuccess && status != platform::kErrorAlreadyExists) return status;
    const Status adopted =
        out.Adopt(std::move(file), size, owners != nullptr ? *owners : OwnerCheck{}, true);
    if (adopted != platform::kSuccess) return adopted;
    return status;
}

Status FileMapping::Open(std::string_view name, std::uint32_t access, std::uint64_t expected_size,
                         const OwnerCheck& owners, FileMapping& out) {
    if (name.empty() || (access & (kMapRead | kMapWrite)) == 0) {
        return platform::kErrorInvalidParameter;
    }
    const bool writable = (access & kMapWrite) != 0;
    auto file = std::make_unique<internal::BackingFile>();
    const Status status =
        internal::OpenBackingFile(name, internal::ObjectType::kMapping, nullptr, writable, *file);
    if (status != platform::kSuccess) return status;
    return out.Adopt(std::move(file), expected_size, owners, writable);
}

Status RemoveMappingName(std::string_view name) {
    ObjectPath path;
    Status status = ResolveObjectName(name, path);
    if (status != platform::kSuccess) return status;
    std::string dir;
    status = internal::NamespaceFolder(path.name_space, dir);
    if (status != platform::kSuccess) return status;
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return platform::LastErrorStatus();
    const int rc = ::unlinkat(dir_fd, path.leaf.c_str(), 0);
    status = rc == 0 ? platform::kSuccess : platform::LastErrorStatus();
    ::close(dir_fd);
    return status;
}

}  // namespace nfx::kobj
