#pragma once
// Compound files: the public compound file binary format, version 3 (512-byte sectors, 64-byte mini
// sectors, streams below 4096 bytes in the mini stream), with transacted commits.
//
// Files we write are ordinary compound files that other tools read; files other tools write are
// read here (extra sub-storages are kept untouched, any valid red-black or degenerate directory
// tree is accepted).
//
// Transactions and concurrency across threads and processes:
// - A read-write open is the one writer of a file. A second read-write open of the same file, from
//   this or another process, fails with kStgELockViolation (0x80030021) and changes nothing.
// - Everything a writer changes stays invisible to every other open until Commit. A commit never
//   overwrites a sector that is part of the last committed state: new data and metadata go to free
//   sectors. A file created here keeps two commit slots (sectors 0-3, which other readers pass
//   over): a commit writes its header at offset 0 and into the slot of its turn, with the sectors
//   it wrote listed and checksummed, and flushes once. An open takes the newest slot whose listed
//   sectors all hold what the commit wrote, else the other slot's state (the previous commit's,
//   which this commit did not touch); a read-write open writes that state's header back to offset
//   0. A commit that wrote more than 128 KB, and every commit into a file without slots (written
//   by other tools or earlier versions), flushes its sectors before the header as well. A crash
//   at any point leaves the file with the last committed state or, when the crash cut the commit's
//   flush short, the state of that commit; never a mix. A
//   commit writes in proportion to what changed (plus the whole DIFAT, one sector per 8 MB of
//   file, when a FAT sector past the first 109 moves), never the whole file, and less: a sector
//   that holds the bytes meant already (as a commit two before wrote them, where this one lays its
//   metadata out again) is not written again; what a commit writes goes out in one write per run
//   and its checksums come from memory. The partly filled last sector of a stream that a commit
//   wrote moves into the run of its metadata, and the header and its slot go out in one write, so
//   that an append's commit makes two writes (three when it fills a sector). What an open reads
//   first stays in few runs of sectors: the DIFAT always, and a directory or mini stream container
//   that lies scattered is laid out again as one run, at most about eight times what the commits
//   write there themselves (the mini FAT likewise). A commit records in its slot where that lies;
//   an open asks the disk for all of it right after the header, so that it arrives in one round
//   trip, and asks for every run of a chain or of a read before it reads the first.
// - A read-only open is a snapshot of the last commit. It holds a lease on that commit's
//   generation (an open-file-description lock) for its whole life; a writer recycles the sectors
//   that a commit freed only once no lease on an older generation remains, so a snapshot stays
//   readable and unchanged however many commits follow.
// - Streams opened for writing inside a read-only file stage their changes in memory; they are
//   never written to the file.
// - Destroying (releasing) a read-write file or reverting it discards everything not committed.
//
// Threads: a CompoundFile and the streams opened from it form one unit that one thread at a time
// may use (no internal locks). Separate opens of one path are independent and may be used from
// different threads.
//
// Names are UTF-16, 1 to 31 units, without '/', '\', ':' or '!', and compared without letter case
// by the format's rule (length first, then the upper-case code units). Sizes are limited to
// 0xFFFFFFFF bytes per stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"

namespace nfx::cfb {

using Status = nfx::platform::Status;

namespace internal {
class FileState;
}

enum class FileAccess { kReadOnly, kReadWrite };
enum class FileDisposition {
    kOpenExisting,  // the file must exist (kStgEFileNotFound otherwise)
    kOpenOrCreate,  // read-write only: a missing (or empty) file is created empty
};

enum class StreamAccess { kRead, kReadWrite };
enum class StreamDisposition {
    kOpenExisting,     // kStgEFileNotFound when there is no such stream
    kCreateNew,        // kStgEFileAlreadyExists when an element of that name exists
    kOpenOrCreate,     // an existing stream is kept whole
    kCreateOrReplace,  // an existing element of that name is replaced by an empty stream
};

enum class SeekOrigin { kBegin = 0, kCurrent = 1, kEnd = 2 };

enum class ElementType : std::uint8_t { kStorage = 1, kStream = 2 };

struct ElementInfo {
    std::u16string name;
    ElementType type = ElementType::kStream;
    std::uint64_t size = 0;  // 0 for storages
};

inline constexpr std::uint64_t kMaxStreamSize = 0xFFFFFFFFu;

class Stream;

class CompoundFile {
public:
    // Opens path. Read-only: a snapshot of the last commit (kStgEFileNotFound when the file is
    // missing or was never committed). Read-write with kOpenOrCreate: a missing or empty file is
    // created as an empty compound file and committed at once.
    // A file created here gets create_mode less the process's umask (the caller sets the exact
    // mode and group it wants afterwards; a narrow create_mode keeps the file closed meanwhile).
    // Failures, with nothing created or changed: kStgEFileNotFound, kStgEAccessDenied (no
    // permission), kStgELockViolation (another writer holds the file, or another open keeps the
    // header locked past the bounded wait, see Commit), kStgEInvalidHeader (not a compound file),
    // kStgEOldDll (a compound file of a newer format version than 3), kStgEDocfileCorrupt
    // (damaged structures), kStgEReadFault (I/O error).
    [[nodiscard]] static Status Open(const std::string& path, FileAccess access,
                                     FileDisposition disposition,
                                     std::unique_ptr<CompoundFile>* out,
                                     unsigned create_mode = 0666);

    // Releases the file. Uncommitted changes of a read-write file are discarded, unless streams
    // opened from it are still open: they keep the file alive and may still commit it.
    ~CompoundFile();
    CompoundFile(const CompoundFile&) = delete;
    CompoundFile& operator=(const CompoundFile&) = delete;

    [[nodiscard]] bool read_only() const;
    [[nodiscard]] const std::string& path() const;
    // The generation of the committed state this open sees (the header's transaction number).
    [[nodiscard]] std::uint32_t generation() const;

    // Makes every change of the file durable as one transaction. 0 also when nothing changed (then
    // nothing is written) and for a read-only file (staged changes stay staged). On failure
    // (kStgEWriteFault, kStgEMediumFull, kStgELockViolation, or kStgECantSave after a failed
    // change) the last committed state stays in force on the disk and the changes stay pending, so
    // a later Commit may still make them durable; Revert drops them. kStgELockViolation: another
    // open (any process that may read the file) held the header's lock byte for longer than the
    // bounded wait (internal/file_locks.h); a writer never waits on a reader without bound.
    [[nodiscard]] Status Commit();

    // Discards every uncommitted change. Streams open at that moment are reverted: their later
    // operations fail with kStgEReverted.
    void Revert();

    // Opens or creates a top-level stream. kStgEAccessDenied when the stream is open already, when
    // a read-only file is asked to create, replace or resize an element, or when the element is a
    // storage; kStgEInvalidName for a name the format refuses; kStgEFileNotFound,
    // kStgEFileAlreadyExists by disposition; kStgEDocfileCorrupt when the stream's sector chain is
    // damaged. A new stream is positioned at 0, an existing one at 0 too.
    [[nodiscard]] Status OpenStream(std::u16string_view name, StreamAccess access,
                                    StreamDisposition disposition, std::unique_ptr<Stream>* out);

    // Removes a top-level element (a storage with everything in it). kStgEFileNotFound,
    // kStgEAccessDenied (read-only file, or the element is open).
    [[nodiscard]] Status DestroyElement(std::u16string_view name);

    // Renames a top-level element. kStgEFileNotFound, kStgEFileAlreadyExists (new name taken),
    // kStgEInvalidName, kStgEAccessDenied (read-only file, or the element is open).
    [[nodiscard]] Status RenameElement(std::u16string_view old_name, std::u16string_view new_name);

    // The top-level elements in the directory's order (the format's name order). The working state
    // for a writer; staged sizes for a reader's staged streams.
    [[nodiscard]] Status ListElements(std::vector<ElementInfo>* out) const;

private:
    explicit CompoundFile(std::shared_ptr<internal::FileState> state);
    std::shared_ptr<internal::FileState> state_;
};

class Stream {
public:
    // Closing a stream commits nothing by itself; see Commit.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Reads up to buffer.size() bytes at the position and advances it; *bytes_read is 0 at the end.
    [[nodiscard]] Status Read(std::span<std::uint8_t> buffer, std::size_t* bytes_read);
    // Writes at the position, growing the stream (a gap is filled with zeros) and advancing the
    // position. kStgEAccessDenied for a read-only stream; kStgEInvalidParameter beyond
    // kMaxStreamSize. After any other failed write or resize the transaction may be half done:
    // every further change and Commit fail with kStgECantSave until the file's Revert.
    [[nodiscard]] Status Write(std::span<const std::uint8_t> data, std::size_t* bytes_written);
    // Moves the position; a position before 0 gives kStgEInvalidFunction and leaves it. The
    // position may lie beyond the end.
    [[nodiscard]] Status Seek(std::int64_t offset, SeekOrigin origin, std::uint64_t* new_position);
    // Grows (with zeros) or shrinks the stream; the position stays.
    [[nodiscard]] Status SetSize(std::uint64_t size);
    [[nodiscard]] std::uint64_t Size() const;
    [[nodiscard]] std::uint64_t Position() const { return position_; }
    // Commits the owning file (CompoundFile::Commit) when the stream is writable; 0 otherwise.
    [[nodiscard]] Status Commit();
    // A second stream over the same element with its own position (starting at this one's), not
    // writable.
    [[nodiscard]] Status Clone(std::unique_ptr<Stream>* out) const;

    [[nodiscard]] const std::u16string& name() const { return name_; }
    [[nodiscard]] bool writable() const { return writable_; }

private:
    friend class CompoundFile;
    Stream(std::shared_ptr<internal::FileState> state, std::uint32_t entry, std::u16string name,
           bool writable, std::uint64_t epoch);
    [[nodiscard]] Status CheckUsable() const;

    std::shared_ptr<internal::FileState> state_;
    std::uint32_t entry_;
    std::u16string name_;
    bool writable_;
    std::uint64_t epoch_;
    std::uint64_t position_ = 0;
};

}  // namespace nfx::cfb
