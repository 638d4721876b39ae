#pragma once
// The two thin wrappers through which the storage library touches a compound file (".dfl"):
// StorageFile (one open file) and StorageStream (one open stream in it), the base classes of the
// library's table and record objects (RefObject, StorageObject), and the stand-alone functions
// that list a file's streams and copy a stream into a flat file.
//
// Every file is opened transacted (platform/compound): nothing reaches the disk before a commit.
// A stream's Close (and so its destruction) commits the whole file when the file was opened
// read-write; StorageFile::Close (and its destruction) commits once more. A read-only file is a
// snapshot of the last commit; streams opened read-write in it stage their changes and never
// commit them.
//
// Names are "ANSI" (Windows-1252) texts; positions, sizes and lengths are unsigned 32-bit values.
// Results are 32-bit status codes: 0 success, 1 (S_FALSE) where the engine gives it, values with
// the high bit set for failures (0x80004005 is the library's own general failure, the 0x8003xxxx
// codes come from the compound-file engine).
//
// Threads: none of these objects has a lock. A StorageFile and its streams are used by one thread
// (the storage manager gives each thread its own instance of a file).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/compound/compound_file.h"

namespace nfx::storage {

using Status = platform::Status;

// Stream open modes as the callers name them (the platform's flag values).
inline constexpr std::uint32_t kModeRead = 0x10;             // exclusive, read
inline constexpr std::uint32_t kModeReadWrite = 0x12;        // exclusive, read-write
inline constexpr std::uint32_t kModeCreateReplace = 0x1012;  // create (replace), read-write
inline constexpr std::uint32_t kModeCreateBit = 0x1000;

// Base of every table and record object: intrusive reference counting. Objects are handed out
// with a count of 1; ReleaseRef drops one and destroys the object when the count falls below 1.
class RefObject {
public:
    RefObject() = default;
    virtual ~RefObject() = default;
    RefObject(const RefObject&) = delete;
    RefObject& operator=(const RefObject&) = delete;

    std::int32_t ref_count = 0;
};

// Drops one reference of object (when set) and clears the pointer once it is destroyed.
template <typename T>
void ReleaseRef(T*& object) {
    if (object == nullptr) return;
    if (--object->ref_count < 1) {
        delete object;
        object = nullptr;
    }
}

// Base of every table bound to one compound file. The name goes unchanged to OpenStorage: a bare
// file name means the file in the home folder, a name with a path separator is used as a path.
class StorageObject : public RefObject {
public:
    StorageObject() : storage_name_("ichgroup.dfl") {}
    explicit StorageObject(std::string storage_name) : storage_name_(std::move(storage_name)) {}
    [[nodiscard]] virtual const std::string& GetStorageName() const { return storage_name_; }

protected:
    std::string storage_name_;
};

class StorageStream;
class IntegrityTable;

class StorageFile {
public:
    StorageFile() = default;
    // Closes first (committing a read-write file).
    virtual ~StorageFile();
    StorageFile(const StorageFile&) = delete;
    StorageFile& operator=(const StorageFile&) = delete;

    // Opens the compound file at path ("\" reads as "/"). Read-only: the file must exist (its
    // status otherwise, kStgEFileNotFound for a missing one). Read-write: a missing or empty file
    // is created; a file another writer holds gives 0x80030021 and is left untouched; a file that
    // is not a compound file, is damaged, or has a newer format version is moved aside to
    // "<path>.bad-<YYYYMMDD-HHMMSS>-<n>", n the first number from 1 that names no file (never
    // replacing one; moved_aside() names it, and the caller reports it), and a new empty file
    // takes its place; every other failure (access denied, I/O error, a file that cannot be moved
    // aside) is returned and nothing is replaced. read_only is recorded whatever the outcome, the
    // path only on success. Call once per object.
    // A store opened read-write that this process owns is closed to others: mode 0660 with the
    // administrators' group (platform/base/admin_group.h), 0600 where that group cannot be given;
    // a new one is never open to others, not even for a moment.
    [[nodiscard]] Status Open(const std::string& path, bool read_only);
    // The file an unreadable file was moved aside to by Open; empty when none was.
    [[nodiscard]] const std::string& moved_aside() const { return moved_aside_; }

    // Commits a read-write file and releases it. The commit's status; 0 for a read-only or closed
    // file. Streams still open keep the file alive and may still commit it.
    virtual Status Close();

    [[nodiscard]] virtual const std::string& GetName() const { return path_; }
    [[nodiscard]] bool read_only() const { return read_only_; }
    [[nodiscard]] bool is_open() const { return storage_ != nullptr; }

    // Creates or opens a stream. With the create bit (kModeCreateReplace) an existing stream is
    // replaced by an empty one; without it (kModeReadWrite) an existing stream is kept whole and
    // created only when missing. The stream is positioned at its end. On failure *out is null.
    [[nodiscard]] Status CreateStream(std::string_view name, std::uint32_t mode,
                                      std::unique_ptr<StorageStream>* out);
    // Opens an existing stream with mode (kModeRead or kModeReadWrite), positioned at its end.
    [[nodiscard]] Status OpenStream(std::string_view name, std::uint32_t mode,
                                    std::unique_ptr<StorageStream>* out);
    [[nodiscard]] Status OpenStreamForRead(std::string_view name,
                                           std::unique_ptr<StorageStream>* out) {
        return OpenStream(name, kModeRead, out);
    }
    // Removes an element and, when that succeeds, commits the file.
    [[nodiscard]] Status DestroyStream(std::string_view name);
    // Renames an element and, when that succeeds, commits the file.
    [[nodiscard]] Status RenameStream(std::string_view old_name, std::string_view new_name);
    // The names of the top-level elements in the file's order; 0x80004005 when no file is open.
    // A name with a character outside Windows-1252 shows "?" in its place.
    [[nodiscard]] Status EnumStreams(std::vector<std::string>* names) const;
    // Commits the file (0 for a read-only one).
    [[nodiscard]] Status Commit();
    // Discards every uncommitted change of the file; open streams are reverted with it.
    void Revert();

    // The integrity table parsed from this instance, kept while nothing can have changed it: until
    // a stream is opened for writing, created, removed or renamed through the instance (its
    // snapshot of the last commit stays as it was until then). Null when none is kept.
    [[nodiscard]] std::shared_ptr<const IntegrityTable> cached_integrity() const {
        return integrity_;
    }
    // Keeps the table unless the instance may already differ from it.
    void set_cached_integrity(std::shared_ptr<const IntegrityTable> table) {
        if (!changed_) integrity_ = std::move(table);
    }

private:
    void MarkChanged();
    [[nodiscard]] Status MakeStream(std::string_view name, std::uint32_t mode,
                                    cfb::StreamDisposition disposition,
                                    std::unique_ptr<StorageStream>* out);

    std::string path_;
    std::string moved_aside_;
    std::shared_ptr<cfb::CompoundFile> storage_;
    bool read_only_ = true;
    bool changed_ = false;  // a change went through this instance: no table is kept any more
    std::shared_ptr<const IntegrityTable> integrity_;
};

class StorageStream {
public:
    // Closes first (committing).
    virtual ~StorageStream();
    StorageStream(const StorageStream&) = delete;
    StorageStream& operator=(const StorageStream&) = delete;

    // All operations need an open stream (0x80004005 otherwise).
    [[nodiscard]] virtual Status Tell(std::uint32_t* position);
    // A second wrapper over the same stream at the same position; not writable, no parent.
    [[nodiscard]] virtual Status Clone(std::unique_ptr<StorageStream>* out);
    // origin 0 beginning, 1 current, 2 end; the offset is sign-extended.
    [[nodiscard]] virtual Status Seek(std::int32_t offset, std::uint32_t* new_position,
                                      std::uint32_t origin);
    [[nodiscard]] virtual Status SetSize(std::uint32_t size);
    [[nodiscard]] virtual Status GetSize(std::uint32_t* size);
    // A length of 0 sets *bytes_read to 0 and returns 0.
    [[nodiscard]] virtual Status Read(void* buffer, std::uint32_t length,
                                      std::uint32_t* bytes_read);
    // A length of 0 returns 0 and leaves *bytes_written untouched. A failed write reverts every
    // uncommitted change of the file (so the stored stream stays as it was), marks the stream
    // failed (it commits nothing and gets no integrity entry) and returns the failure.
    [[nodiscard]] virtual Status Write(const void* buffer, std::uint32_t length,
                                       std::uint32_t* bytes_written);
    // Region locks are not supported by compound files: 0x80030001.
    [[nodiscard]] virtual Status LockRegion(std::uint32_t offset, std::uint32_t length);
    [[nodiscard]] virtual Status UnlockRegion(std::uint32_t offset, std::uint32_t length);
    // Discards the file's uncommitted changes, releases the stream and the parent reference and
    // clears the storage name.
    virtual void Revert();
    // When writable and not failed: commits the file. The commit's status; 0 when not writable.
    [[nodiscard]] virtual Status Commit();
    // Commits (as Commit), releases the stream and the parent reference, clears the storage name.
    virtual void Close();
    [[nodiscard]] virtual const std::string& GetStorageName() const { return storage_name_; }
    [[nodiscard]] virtual const std::string& GetStreamName() const { return stream_name_; }

    [[nodiscard]] bool is_open() const { return stream_ != nullptr; }
    [[nodiscard]] bool writable() const { return writable_; }
    // True after a write failed: the stream's content must not be trusted or guarded.
    [[nodiscard]] bool failed() const { return failed_; }

private:
    friend class StorageFile;
    StorageStream() = default;

    std::unique_ptr<cfb::Stream> stream_;
    std::string storage_name_;
    std::string stream_name_;
    std::shared_ptr<cfb::CompoundFile> parent_;
    bool writable_ = false;
    bool failed_ = false;
};

// Lists the top-level element names of the compound file at path (opened privately, read-only),
// each cut to 259 characters and followed by CR LF.
// - With to_file: output is the NUL-terminated name of a text file, created (replaced); a failed
//   creation gives 0x80070000 | the system error; a failed write ends the listing. buffer_size is
//   not used.
// - Without: output is a buffer of buffer_size characters, filled as ListStreamNamesToBuffer does.
// The status of the first failing step (0x80004005 for a null output), else 1 (S_FALSE: the
// enumeration ran to its end).
[[nodiscard]] Status ListStreamNames(char* output, const std::string& path, bool to_file,
                                     std::uint32_t buffer_size);
// ListStreamNames without to_file: names are appended while the running total of name lengths
// plus 2 stays below buffer.size(); later names are counted but dropped; a NUL ends the text. A
// file that cannot be listed leaves the buffer empty (a NUL at its start); an empty buffer gets
// nothing.
[[nodiscard]] Status ListStreamNamesToBuffer(std::span<char> buffer, const std::string& path);

// Copies a stream of the compound file at path into the flat file file_path in 2048-byte blocks:
// appended to its end with append, else the file is replaced. With delete_stream the compound file
// is opened read-write (as the one writer, so nothing is added to the stream between the copy and
// its removal) and the stream is removed and the file committed once the whole stream is in the
// flat file; a failed copy keeps the stream.
// 0 when the whole stream was copied (and removed); 0x80070000 | the system error when the flat
// file cannot be opened; 0x80004005 when a write fails; the compound file's status when it or the
// stream cannot be opened (0x80030021 while another writer holds it and delete_stream is set); the
// removal's status when the stream was copied but cannot be removed.
[[nodiscard]] Status CopyStreamToFile(const std::string& path, std::string_view stream_name,
                                      const std::string& file_path, bool delete_stream,
                                      bool append);

}  // namespace nfx::storage
