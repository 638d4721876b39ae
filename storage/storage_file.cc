#include "storage/storage_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/trace_log.h"
#include "platform/base/admin_group.h"
#include "platform/base/clock.h"
#include "platform/base/cp1252.h"
#include "platform/base/paths.h"

namespace nfx::storage {

namespace {

using platform::kEFail;
using platform::kSFalse;

constexpr std::size_t kListedNameMax = 259;
constexpr std::size_t kCopyBlock = 2048;

// A store is created closed to others (the umask may narrow it further); CloseToOthers then
// gives it its exact mode and group.
constexpr unsigned kCreateMode = 0660;

// Stores hold what the users did (alert lines with user, site and phrase; programs and their
// peers) and the policy: they are open to their owner and the administrators' group only, the
// tools an administrator uses. A store this process owns gets the administrators' group and mode
// 0660, or 0600 where the group cannot be given (a user outside the group, in a home folder of
// their own); so does one an older release left readable by every user. A store of another owner
// is left as it is.
void CloseToOthers(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st = {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        mode_t mode = kCreateMode;
        const gid_t admins = platform::AdministratorsGroup();
        if (st.st_gid != admins && ::fchown(fd, static_cast<uid_t>(-1), admins) != 0) {
            mode = 0600;
        }
        if ((st.st_mode & 07777) != mode) (void)::fchmod(fd, mode);
    }
    ::close(fd);
}

bool IsUnreadable(Status status) {
    return status == platform::kStgEInvalidHeader || status == platform::kStgEDocfileCorrupt ||
           status == platform::kStgEOldDll;
}

// Moves an unreadable file aside to "<path>.bad-YYYYMMDD-HHMMSS-<n>" (local time, n counting
// from 1 until a free name is found) and never over an existing file, so every damaged copy is
// kept. The name used, or nullopt when the file could not be moved.
std::optional<std::string> MoveAside(const std::string& path) {
    constexpr int kMaxAttempts = 1000;  // far more damaged copies than one second can produce
    const platform::SystemTime t = platform::LocalTime();
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, ".bad-%04u%02u%02u-%02u%02u%02u", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    for (int n = 1; n <= kMaxAttempts; ++n) {
        const std::string aside = path + stamp + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return aside;
        }
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
        // A file system without the no-replace rename: a new link never replaces either.
        if (::link(path.c_str(), aside.c_str()) == 0) {
            if (::unlink(path.c_str()) == 0) return aside;
            (void)::unlink(aside.c_str());
            return std::nullopt;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

std::string ToAnsi(std::u16string_view name) {
    std::string text;
    for (const char16_t unit : name) {
        const auto byte = platform::Utf16ToCp1252(std::u16string_view(&unit, 1));
        text += byte ? *byte : std::string("?");
    }
    return text;
}

Status LastSystemError() {
    const Status error = platform::LastErrorStatus();
    return error != 0 ? platform::HresultFromWin32(error) : kEFail;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

StorageFile::~StorageFile() { (void)Close(); }

Status StorageFile::Open(const std::string& path, bool read_only) {
    read_only_ = read_only;
    const std::string native = platform::ToNativePath(path);
    std::unique_ptr<cfb::CompoundFile> file;
    Status st = cfb::CompoundFile::Open(
        native, read_only ? cfb::FileAccess::kReadOnly : cfb::FileAccess::kReadWrite,
        read_only ? cfb::FileDisposition::kOpenExisting : cfb::FileDisposition::kOpenOrCreate,
        &file, kCreateMode);
    if (st != 0 && !read_only && IsUnreadable(st)) {
        // Keep the unreadable file for inspection; a new empty store takes its place.
        if (auto aside = MoveAside(native)) {
            moved_aside_ = std::move(*aside);
            st = cfb::CompoundFile::Open(native, cfb::FileAccess::kReadWrite,
                                         cfb::FileDisposition::kOpenOrCreate, &file, kCreateMode);
        }
    }
    if (st != 0) return st;
    if (!read_only) CloseToOthers(native);
    storage_ = std::move(file);
    path_ = path;
    return 0;
}

Status StorageFile::Close() {
    if (storage_ == nullptr) return 0;
    const Status st = read_only_ ? 0 : storage_->Commit();
    storage_.reset();
    return st;
}

Status StorageFile::CreateStream(std::string_view name, std::uint32_t mode,
                                 std::unique_ptr<StorageStream>* out) {
    const auto disposition = (mode & kModeCreateBit) != 0 ? cfb::StreamDisposition::kCreateOrReplace
                                                          : cfb::StreamDisposition::kOpenOrCreate;
    return MakeStream(name, mode, disposition, out);
}

Status StorageFile::OpenStream(std::string_view name, std::uint32_t mode,
                               std::unique_ptr<StorageStream>* out) {
    return MakeStream(name, mode, cfb::StreamDisposition::kOpenExisting, out);
}

Status StorageFile::MakeStream(std::string_view name, std::uint32_t mode,
                               cfb::StreamDisposition disposition,
                               std::unique_ptr<StorageStream>* out) {
    out->reset();
    if (storage_ == nullptr) return kEFail;
    const auto access =
        (mode & 0x3u) != 0 ? cfb::StreamAccess::kReadWrite : cfb::StreamAccess::kRead;
    if (access == cfb::StreamAccess::kReadWrite) MarkChanged();
    std::unique_ptr<cfb::Stream> stream;
    const Status st =
        storage_->OpenStream(platform::Cp1252ToUtf16(name), access, disposition, &stream);
    if (st != 0) return st;
    auto wrapper = std::unique_ptr<StorageStream>(new StorageStream());
    (void)stream->Seek(0, cfb::SeekOrigin::kEnd, nullptr);  // every stream starts at its end
    wrapper->stream_ = std::move(stream);
    wrapper->parent_ = storage_;
    wrapper->writable_ = !read_only_;
    wrapper->storage_name_ = path_;
    wrapper->stream_name_ = std::string(name);
    *out = std::move(wrapper);
    return 0;
}

void StorageFile::MarkChanged() {
    changed_ = true;
    integrity_.reset();
}

Status StorageFile::DestroyStream(std::string_view name) {
    if (storage_ == nullptr) return kEFail;
    MarkChanged();
    if (const Status st = storage_->DestroyElement(platform::Cp1252ToUtf16(name)); st != 0) {
        return st;
    }
    return Commit();
}

Status StorageFile::RenameStream(std::string_view old_name, std::string_view new_name) {
    if (storage_ == nullptr) return kEFail;
    MarkChanged();
    const Status st = storage_->RenameElement(platform::Cp1252ToUtf16(old_name),
                                              platform::Cp1252ToUtf16(new_name));
    return st != 0 ? st : Commit();
}

Status StorageFile::EnumStreams(std::vector<std::string>* names) const {
    if (storage_ == nullptr) return kEFail;
    std::vector<cfb::ElementInfo> elements;
    if (const Status st = storage_->ListElements(&elements); st != 0) return st;
    names->clear();
    for (const auto& element : elements) names->push_back(ToAnsi(element.name));
    return 0;
}

Status StorageFile::Commit() {
    if (storage_ == nullptr) return kEFail;
    return read_only_ ? 0 : storage_->Commit();
}

void StorageFile::Revert() {
    if (storage_ != nullptr) storage_->Revert();
}

StorageStream::~StorageStream() { Close(); }

Status StorageStream::Tell(std::uint32_t* position) {
    return Seek(0, position, static_cast<std::uint32_t>(cfb::SeekOrigin::kCurrent));
}

Status StorageStream::Clone(std::unique_ptr<StorageStream>* out) {
    out->reset();
    if (stream_ == nullptr) return kEFail;
    std::unique_ptr<cfb::Stream> clone;
    if (const Status st = stream_->Clone(&clone); st != 0) return st;
    auto wrapper = std::unique_ptr<StorageStream>(new StorageStream());
    wrapper->stream_ = std::move(clone);
    wrapper->storage_name_ = ToAnsi(stream_->name());
    *out = std::move(wrapper);
    return 0;
}

Status StorageStream::Seek(std::int32_t offset, std::uint32_t* new_position, std::uint32_t origin) {
    if (stream_ == nullptr) return kEFail;
    if (origin > 2) return platform::kStgEInvalidFunction;
    std::uint64_t position = 0;
    const Status st =
        stream_->Seek(offset, static_cast<cfb::SeekOrigin>(origin), &position);  // sign-extended
    if (st == 0 && new_position != nullptr) *new_position = static_cast<std::uint32_t>(position);
    return st;
}

Status StorageStream::SetSize(std::uint32_t size) {
    if (stream_ == nullptr) return kEFail;
    const Status st = stream_->SetSize(size);
    if (st != 0 && writable_ && st != platform::kStgEAccessDenied) {
        failed_ = true;
        if (parent_ != nullptr) parent_->Revert();
    }
    return st;
}

Status StorageStream::GetSize(std::uint32_t* size) {
    if (stream_ == nullptr) return kEFail;
    *size = static_cast<std::uint32_t>(stream_->Size());
    return 0;
}

Status StorageStream::Read(void* buffer, std::uint32_t length, std::uint32_t* bytes_read) {
    if (length == 0) {
        if (bytes_read != nullptr) *bytes_read = 0;
        return 0;
    }
    if (stream_ == nullptr) return kEFail;
    std::size_t n = 0;
    const Status st = stream_->Read(std::span(static_cast<std::uint8_t*>(buffer), length), &n);
    if (bytes_read != nullptr) *bytes_read = static_cast<std::uint32_t>(n);
    return st;
}

Status StorageStream::Write(const void* buffer, std::uint32_t length,
                            std::uint32_t* bytes_written) {
    if (length == 0) return 0;
    if (stream_ == nullptr) return kEFail;
    if (failed_) return platform::kStgEReverted;
    std::size_t n = 0;
    const Status st =
        stream_->Write(std::span(static_cast<const std::uint8_t*>(buffer), length), &n);
    if (bytes_written != nullptr) *bytes_written = static_cast<std::uint32_t>(n);
    if (st != 0 && st != platform::kStgEAccessDenied) {
        // Nothing of a half-written stream may reach the file or get a digest.
        failed_ = true;
        if (parent_ != nullptr && writable_) parent_->Revert();
    }
    return st;
}

Status StorageStream::LockRegion(std::uint32_t, std::uint32_t) {
    return stream_ == nullptr ? kEFail : platform::kStgEInvalidFunction;
}

Status StorageStream::UnlockRegion(std::uint32_t, std::uint32_t) {
    return stream_ == nullptr ? kEFail : platform::kStgEInvalidFunction;
}

void StorageStream::Revert() {
    if (stream_ != nullptr && parent_ != nullptr && writable_) parent_->Revert();
    stream_.reset();
    parent_.reset();
    storage_name_.clear();
}

Status StorageStream::Commit() {
    if (stream_ == nullptr) return kEFail;
    if (!writable_ || failed_) return 0;
    return stream_->Commit();
}

void StorageStream::Close() {
    if (stream_ != nullptr) {
        (void)Commit();
        stream_.reset();
        parent_.reset();
    }
    storage_name_.clear();
}

Status ListStreamNames(char* output, const std::string& path, bool to_file,
                       std::uint32_t buffer_size) {
    if (output == nullptr) return kEFail;
    if (!to_file) return ListStreamNamesToBuffer(std::span<char>(output, buffer_size), path);
    StorageFile file;
    if (const Status st = file.Open(path, true); st != 0) return st;
    const int fd = ::open(platform::ToNativePath(output).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return LastSystemError();
    std::vector<std::string> names;
    Status st = file.EnumStreams(&names);
    if (st == 0) {
        for (const auto& name : names) {
            const std::string line = name.substr(0, kListedNameMax) + "\r\n";
            if (!WriteAll(fd, line.data(), line.size())) break;
        }
        st = kSFalse;
    }
    ::close(fd);
    return st;
}

Status ListStreamNamesToBuffer(std::span<char> buffer, const std::string& path) {
    if (!buffer.empty()) buffer[0] = '\0';  // what a file that cannot be listed leaves
    StorageFile file;
    if (const Status st = file.Open(path, true); st != 0) return st;
    std::vector<std::string> names;
    if (const Status st = file.EnumStreams(&names); st != 0) return st;
    if (buffer.empty()) return kSFalse;
    std::size_t total = 0;
    std::size_t used = 0;
    bool full = false;
    for (const auto& name : names) {
        const std::string line = name.substr(0, kListedNameMax) + "\r\n";
        total += line.size();
        // From the first name that does not fit on, names are counted but dropped.
        if (full || total >= buffer.size()) {
            full = true;
            continue;
        }
        std::memcpy(buffer.data() + used, line.data(), line.size());
        used += line.size();
    }
    buffer[used] = '\0';
    return kSFalse;
}

Status CopyStreamToFile(const std::string& path, std::string_view stream_name,
                        const std::string& file_path, bool delete_stream, bool append) {
    // The read-only open comes first even when the stream is to be removed: a missing or
    // unreadable store is reported as it is, never created or moved aside by a read-write open.
    StorageFile reader;
    if (const Status st = reader.Open(path, true); st != 0) return st;
    StorageFile writer;
    StorageFile* file = &reader;
    if (delete_stream) {
        (void)reader.Close();
        if (const Status st = writer.Open(path, false); st != 0) return st;
        file = &writer;
    }
    std::unique_ptr<StorageStream> stream;
    if (const Status st = file->OpenStream(stream_name, kModeReadWrite, &stream); st != 0) {
        return st;
    }
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(platform::ToNativePath(file_path).c_str(), flags, 0644);
    if (fd < 0) return LastSystemError();
    Status st = stream->Seek(0, nullptr, 0);
    std::uint8_t block[kCopyBlock] = {};
    while (st == 0) {
        std::uint32_t n = 0;
        st = stream->Read(block, sizeof block, &n);
        if (st != 0 || n == 0) break;
        if (!WriteAll(fd, block, n)) {
            st = kEFail;
            break;
        }
    }
    // The copy must be on the disk before its source goes.
    if (st == 0 && delete_stream && ::fsync(fd) != 0) st = kEFail;
    if (::close(fd) != 0 && st == 0) st = kEFail;
    if (st != 0 || !delete_stream) return st;
    stream.reset();
    return file->DestroyStream(stream_name);
}

}  // namespace nfx::storage
