/*
 * Gives callers the file and stream handles of a compound file, while a shared FileState does the
 * storage work. The file handle and its streams each hold a shared_ptr to that state, so it lives
 * until the last of them is gone. A stream adds an entry number, a position of its own and the
 * epoch in which it was opened. Its operations first compare that epoch with the state's, so a
 * stream left over from before a revert fails instead of working on an entry that may no longer be
 * its own.
 */
#include "platform/compound/compound_file.h"

#include "platform/compound/internal/file_state.h"

namespace nfx::cfb {

namespace {
using nfx::platform::kStgEAccessDenied;
using nfx::platform::kStgEInvalidFunction;
using nfx::platform::kStgEReverted;
}  // namespace

Status CompoundFile::Open(const std::string& path, FileAccess access, FileDisposition disposition,
                          std::unique_ptr<CompoundFile>* out, unsigned create_mode) {
    std::shared_ptr<internal::FileState> state;
    // Only a read-write open may create: with kReadOnly, kOpenOrCreate acts as kOpenExisting.
    const bool read_write = access == FileAccess::kReadWrite;
    const Status st = internal::FileState::Open(
        path, read_write, read_write && disposition == FileDisposition::kOpenOrCreate, create_mode,
        &state);
    if (st != 0) return st;
    out->reset(new CompoundFile(std::move(state)));
    return 0;
}

CompoundFile::CompoundFile(std::shared_ptr<internal::FileState> state) : state_(std::move(state)) {}

CompoundFile::~CompoundFile() = default;

bool CompoundFile::read_only() const { return state_->read_only(); }
const std::string& CompoundFile::path() const { return state_->path(); }
std::uint32_t CompoundFile::generation() const { return state_->generation(); }
Status CompoundFile::Commit() { return state_->Commit(); }
void CompoundFile::Revert() { state_->Revert(); }

Status CompoundFile::OpenStream(std::u16string_view name, StreamAccess access,
                                StreamDisposition disposition, std::unique_ptr<Stream>* out) {
    std::uint32_t entry = 0;
    const bool write = access == StreamAccess::kReadWrite;
    if (const Status st = state_->OpenStream(name, disposition, &entry); st != 0) return st;
    // The stream keeps the name in the caller's spelling, which may differ in letter case from the
    // directory's.
    out->reset(new Stream(state_, entry, std::u16string(name), write, state_->epoch()));
    return 0;
}

Status CompoundFile::DestroyElement(std::u16string_view name) { return state_->Destroy(name); }

Status CompoundFile::RenameElement(std::u16string_view old_name, std::u16string_view new_name) {
    return state_->Rename(old_name, new_name);
}

Status CompoundFile::ListElements(std::vector<ElementInfo>* out) const { return state_->List(out); }

Stream::Stream(std::shared_ptr<internal::FileState> state, std::uint32_t entry, std::u16string name,
               bool writable, std::uint64_t epoch)
    : state_(std::move(state)),
      entry_(entry),
      name_(std::move(name)),
      writable_(writable),
      epoch_(epoch) {}

Stream::~Stream() { state_->CloseStream(entry_, epoch_); }

Status Stream::CheckUsable() const { return epoch_ == state_->epoch() ? 0 : kStgEReverted; }

Status Stream::Read(std::span<std::uint8_t> buffer, std::size_t* bytes_read) {
    *bytes_read = 0;
    if (const Status st = CheckUsable(); st != 0) return st;
    std::size_t n = 0;
    if (const Status st = state_->ReadAt(entry_, position_, buffer, &n); st != 0) return st;
    // The position moves by what was read, which may be less than the buffer holds; a failed read
    // leaves it in place.
    position_ += n;
    *bytes_read = n;
    return 0;
}

Status Stream::Write(std::span<const std::uint8_t> data, std::size_t* bytes_written) {
    *bytes_written = 0;
    if (const Status st = CheckUsable(); st != 0) return st;
    if (!writable_) return kStgEAccessDenied;
    // A write counts as a whole: on failure the position stays and *bytes_written remains 0.
    if (const Status st = state_->WriteAt(entry_, position_, data); st != 0) return st;
    position_ += data.size();
    *bytes_written = data.size();
    return 0;
}

// From base 5, offset -5 compares 4 with 5 and moves to 0, while -6 compares 5 with 5 and is
// refused. Adding 1 before negating keeps INT64_MIN from overflowing. A refused seek leaves
// *new_position untouched too.
Status Stream::Seek(std::int64_t offset, SeekOrigin origin, std::uint64_t* new_position) {
    if (const Status st = CheckUsable(); st != 0) return st;
    std::int64_t base = 0;
    if (origin == SeekOrigin::kCurrent) base = static_cast<std::int64_t>(position_);
    if (origin == SeekOrigin::kEnd) base = static_cast<std::int64_t>(state_->SizeOf(entry_));
    // Positions stay within 0..2^63; the stream size itself is below 2^32.
    if (offset < 0 && -(offset + 1) >= base) return kStgEInvalidFunction;
    // Tested by subtraction, because base + offset could itself overflow.
    if (offset > 0 && offset > INT64_MAX - base) return kStgEInvalidFunction;
    position_ = static_cast<std::uint64_t>(base + offset);
    if (new_position != nullptr) *new_position = position_;
    return 0;
}

Status Stream::SetSize(std::uint64_t size) {
    if (const Status st = CheckUsable(); st != 0) return st;
    if (!writable_) return kStgEAccessDenied;
    return state_->Resize(entry_, size);
}

// A reverted stream reports 0, just as an empty one does; only the calls that return a Status tell
// the two apart.
std::uint64_t Stream::Size() const { return CheckUsable() == 0 ? state_->SizeOf(entry_) : 0; }

Status Stream::Commit() {
    if (const Status st = CheckUsable(); st != 0) return st;
    // This commits the whole file, including changes made through its other streams.
    return writable_ ? state_->Commit() : 0;
}

Status Stream::Clone(std::unique_ptr<Stream>* out) const {
    if (const Status st = CheckUsable(); st != 0) return st;
    // The clone's destructor will call CloseStream for this entry as well, so the clone is
    // registered as a further open first.
    state_->AddOpen(entry_);
    auto clone = std::unique_ptr<Stream>(new Stream(state_, entry_, name_, false, epoch_));
    clone->position_ = position_;
    *out = std::move(clone);
    return 0;
}

}  // namespace nfx::cfb
