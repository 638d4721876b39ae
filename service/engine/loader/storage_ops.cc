#include "service/engine/loader/storage_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "storage/records/stream_store.h"

namespace nfx::engine {
namespace {

// Closes a descriptor on every path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

constexpr std::size_t kImportBlock = 2048;

}  // namespace

Status RenameStream(storage::StorageFile& file, std::string_view old_name,
                    std::string_view new_name) {
    // StorageFile::RenameStream commits the file once the rename succeeds.
    return file.RenameStream(old_name, new_name);
}

Status TruncateStream(const std::string& path, std::string_view stream_name) {
    // A read-write open would create a missing file; this operation creates nothing.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return platform::kStgEFileNotFound;
    storage::StorageFile file;
    if (const Status s = file.Open(path, false); s != 0) return s;
    std::unique_ptr<storage::StorageStream> stream;
    const Status opened = file.OpenStream(stream_name, storage::kModeReadWrite, &stream);
    if (opened != 0 && (opened & 0x80000000u) != 0) return opened;
    if (const Status s = stream->SetSize(0); s != 0) return s;
    stream->Close();
    if (const Status s = file.Close(); s != 0) return s;
    return opened;
}

Status ImportFileToStream(const std::string& path, std::string_view stream_name,
                          const std::string& file_path, bool replace) {
    std::vector<std::uint8_t> buffer(kImportBlock, 0);
    Fd flat;
    flat.fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (flat.fd < 0) return platform::HresultFromWin32(platform::StatusFromErrno(errno));
    // Nobody else may hold the file while it is copied.
    if (::flock(flat.fd, LOCK_EX | LOCK_NB) != 0) {
        return platform::HresultFromWin32(platform::kErrorSharingViolation);
    }

    storage::StorageFile file;
    if (const Status s = file.Open(path, false); s != 0) return s;
    {
        std::unique_ptr<storage::StorageStream> existing;
        if (file.OpenStream(stream_name, storage::kModeRead, &existing) == 0 && existing) {
            if (!replace) return platform::kEFail;
        }
    }
    // Create-replace stages the new stream; the old content stays until the commit.
    std::unique_ptr<storage::StorageStream> stream;
    if (const Status s = file.CreateStream(stream_name, storage::kModeCreateReplace, &stream);
        s != 0) {
        return s;
    }
    for (;;) {
        const ssize_t n = ::read(flat.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const Status s = platform::HresultFromWin32(platform::StatusFromErrno(errno));
            stream->Revert();
            file.Revert();
            return s;
        }
        if (n == 0) break;
        std::uint32_t written = 0;
        if (const Status s = stream->Write(buffer.data(), static_cast<std::uint32_t>(n), &written);
            s != 0) {
            return s;  // the failed write reverted the file's uncommitted changes
        }
    }
    if (const Status s = stream->Commit(); s != 0) return s;
    stream->Close();
    return file.Close();
}

Status FindNetworkGroupByName(std::string_view name, storage::NetworkGroup& out) {
    return storage::GetNetworkGroupTable().GetGroup(name, out);
}

bool ListAppGroupNames(std::vector<std::string>& names) {
    (void)storage::GetAppGroupTable().ListNames(names);
    return true;
}

bool UrlHostName(std::string_view url, std::string& host) {
    if (url.empty() || url.size() > kMaxUrlLength) return false;
    // A URL without a scheme reads as one behind "http://", within the same length.
    constexpr std::size_t kDefaultSchemeLength = 7;
    const auto scheme_end = url.find("://");
    const std::string_view rest = scheme_end != std::string_view::npos
                                      ? url.substr(scheme_end + 3)
                                      : url.substr(0, kMaxUrlLength - kDefaultSchemeLength);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view name;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        name = authority.substr(1, close - 1);
    } else {
        name = authority.substr(0, authority.find(':'));
    }
    if (name.empty() || name.size() >= kMaxUrlHostBuffer) return false;
    host.assign(name);
    return true;
}

}  // namespace nfx::engine
