#pragma once
// The state of one open compound file: its committed snapshot and, for the writer, the working
// transaction above it. Used by CompoundFile and Stream only; one thread at a time.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/compound/compound_file.h"
#include "platform/compound/internal/format.h"

namespace nfx::cfb::internal {

// Sees every read of a compound file in this process (wait: true) and every request to read ahead
// (wait: false), by file offset and length, in order, on the thread that makes it. Tests only: set
// it while no compound file is in use; an empty function stops it.
using IoObserver = std::function<void(bool wait, std::uint64_t offset, std::uint64_t length)>;
void SetIoObserverForTesting(IoObserver observer);

// A vector whose changes since the last Commit can be undone. Growth is undone by truncation;
// it never shrinks below its committed size.
template <typename T>
class UndoVector {
public:
    [[nodiscard]] const T& operator[](std::size_t i) const { return values_[i]; }
    [[nodiscard]] std::size_t size() const { return values_.size(); }
    [[nodiscard]] bool empty() const { return values_.empty(); }
    [[nodiscard]] const T& back() const { return values_.back(); }
    [[nodiscard]] const std::vector<T>& values() const { return values_; }

    void Set(std::size_t i, T value) {
        if (i < committed_size_ && !logged_[i]) {
            logged_[i] = true;
            log_.emplace_back(i, values_[i]);
        }
        values_[i] = std::move(value);
    }
    void PushBack(T value) { values_.push_back(std::move(value)); }
    void Grow(std::size_t n, const T& fill) {
        if (n > values_.size()) values_.resize(n, fill);
    }
    // Sets a value that belongs to the committed state (lazy loading); not undoable.
    void SetCommitted(std::size_t i, T value) { values_[i] = std::move(value); }
    // Replaces everything as committed state.
    void Assign(std::vector<T> values) {
        values_ = std::move(values);
        log_.clear();
        committed_size_ = values_.size();
        logged_.assign(committed_size_, false);
    }
    void Commit() {
        for (const auto& change : log_) logged_[change.first] = false;
        log_.clear();
        committed_size_ = values_.size();
        logged_.resize(committed_size_, false);
    }
    void Revert() {
        for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
            logged_[it->first] = false;
            values_[it->first] = std::move(it->second);
        }
        log_.clear();
        values_.resize(committed_size_);
    }

private:
    std::vector<T> values_;
    std::size_t committed_size_ = 0;
    std::vector<bool> logged_;  // per committed index: an old value is in log_
    std::vector<std::pair<std::size_t, T>> log_;
};

class FileState {
public:
    [[nodiscard]] static Status Open(const std::string& path, bool read_write, bool create,
                                     unsigned create_mode, std::shared_ptr<FileState>* out);
    FileState() = default;
    ~FileState();
    FileState(const FileState&) = delete;
    FileState& operator=(const FileState&) = delete;

    [[nodiscard]] bool read_only() const { return read_only_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::uint32_t generation() const { return generation_; }
    [[nodiscard]] std::uint64_t epoch() const { return epoch_; }

    [[nodiscard]] Status Commit();
    void Revert();

    // Finds or creates the stream and counts it open; *entry is its directory index.
    [[nodiscard]] Status OpenStream(std::u16string_view name, StreamDisposition disposition,
                                    std::uint32_t* entry);
    // One more open of an entry (a clone).
    void AddOpen(std::uint32_t entry) { ++open_count_[entry]; }
    // Ends one open; ignored for opens of an earlier epoch (a revert ended them all).
    void CloseStream(std::uint32_t entry, std::uint64_t epoch);

    [[nodiscard]] Status Destroy(std::u16string_view name);
    [[nodiscard]] Status Rename(std::u16string_view old_name, std::u16string_view new_name);
    [[nodiscard]] Status List(std::vector<ElementInfo>* out) const;

    [[nodiscard]] std::uint64_t SizeOf(std::uint32_t entry) const;
    [[nodiscard]] Status ReadAt(std::uint32_t entry, std::uint64_t offset,
                                std::span<std::uint8_t> out, std::size_t* bytes_read);
    [[nodiscard]] Status WriteAt(std::uint32_t entry, std::uint64_t offset,
                                 std::span<const std::uint8_t> data);
    [[nodiscard]] Status Resize(std::uint32_t entry, std::uint64_t size);

private:
    struct Chain {
        bool mini = false;
        std::vector<std::uint32_t> ids;
    };

    // A committed state that the head of the file names: the header at 0 of a file without slots
    // (slot -1), or the header copy of a valid slot.
    struct Candidate {
        RawHeader header;
        int slot = -1;
        SlotMeta meta{};
    };
    // The header and both slots, read at once.
    static constexpr std::size_t kHeadBytes = std::size_t{1 + kSlotAreaSectors} * kSectorSize;
    using Head = std::array<std::uint8_t, kHeadBytes>;

    // Opening and loading (file_state.cc).
    [[nodiscard]] Status OpenFile(bool read_write, bool create, unsigned create_mode);
    // *empty: no committed state (an empty file, or a header never written).
    [[nodiscard]] Status ReadHead(Head* head, bool* empty);
    // The states the head names, newest first: each valid slot of a file with slots; else the
    // header at 0.
    [[nodiscard]] Status Candidates(const Head& head, std::vector<Candidate>* out);
    // The content checksum of a slot's runs as the file holds them now.
    [[nodiscard]] Status HashRuns(const SlotMeta& meta, std::uint64_t* hash);
    // Whether every sector the candidate's commit wrote holds what it wrote.
    [[nodiscard]] Status Verify(const Candidate& candidate, bool* intact);
    // The newest candidate that is intact (kStgEDocfileCorrupt when none is).
    [[nodiscard]] Status Choose(const std::vector<Candidate>& candidates, std::size_t* chosen);
    // A writer makes the file name the chosen state again: its header at 0, and every newer slot
    // (of a commit that did not reach the disk whole) cleared, flushed before anything else.
    // *head becomes what the file's head holds afterwards.
    [[nodiscard]] Status Repair(Head* head, const std::vector<Candidate>& candidates,
                                std::size_t chosen);
    // Asks the disk at once for what opening the candidate's state reads first: the sectors its
    // slot lists (checked before it is trusted) and its open span, else what its header names.
    void PrefetchOpen(const Candidate& candidate);
    // After the DIFAT, when no open span was known: the FAT sectors that map the directory's and
    // the mini FAT's first sectors, as Next reads them.
    void PrefetchFirstFat(const RawHeader& header);
    // Starts reading runs of sectors (first, count) into the page cache without waiting.
    void Prefetch(std::vector<std::pair<std::uint32_t, std::uint32_t>> runs);
    [[nodiscard]] Status TakeLease(RawHeader* header);
    [[nodiscard]] Status InitializeEmpty();
    [[nodiscard]] Status Load(const RawHeader& header);
    [[nodiscard]] Status LoadDifat(const RawHeader& header);
    [[nodiscard]] Status LoadDirectory(const RawHeader& header);
    [[nodiscard]] Status LoadMiniFat(const RawHeader& header);
    [[nodiscard]] Status CollectChildren();
    [[nodiscard]] Status PrepareWriter();
    void RebuildMiniFree();

    // Sector access. A writer's writes into sectors of its transaction wait in known_ (up to
    // kMaxKnownSectors) for the commit, which writes them one run at a time; reads see them.
    [[nodiscard]] Status ReadBytes(std::uint64_t offset, std::span<std::uint8_t> out);
    [[nodiscard]] Status WriteBytes(std::uint64_t offset, std::span<const std::uint8_t> data);
    // The file itself, past known_: ReadFile reads what the file holds; WriteFile writes and
    // forgets what known_ held for the bytes it overwrites.
    [[nodiscard]] Status ReadFile(std::uint64_t offset, std::span<std::uint8_t> out);
    [[nodiscard]] Status WriteFile(std::uint64_t offset, std::span<const std::uint8_t> data);
    [[nodiscard]] Status PwriteAll(std::uint64_t offset, std::span<const std::uint8_t> data);
    // Whether the bytes go to known_: whole or partial sectors of this transaction, not too many.
    [[nodiscard]] bool Keeps(std::uint64_t offset, std::size_t length) const;
    [[nodiscard]] Status Keep(std::uint64_t offset, std::span<const std::uint8_t> data);
    // Writes every sector of known_ that the file does not hold yet, one write per run.
    [[nodiscard]] Status WriteUnwritten();
    // Drops what known_ holds of the sectors of earlier commits than the last two.
    void AgeKnown();
    [[nodiscard]] Status ReadSector(std::uint32_t sector, std::span<std::uint8_t> out);
    // count consecutive sectors from first in one read.
    [[nodiscard]] Status ReadRun(std::uint32_t first, std::uint32_t count,
                                 std::span<std::uint8_t> out);
    // The sectors of the chain from first (kEndOfChain: none), bounded by the file's sectors.
    [[nodiscard]] Status WalkChain(std::uint32_t first, std::vector<std::uint32_t>* chain);
    // The bytes of the chain's sectors, each run of consecutive sectors read at once.
    [[nodiscard]] Status ReadChain(const std::vector<std::uint32_t>& chain,
                                   std::vector<std::uint8_t>* bytes);
    [[nodiscard]] Status Next(std::uint32_t sector, std::uint32_t* next);
    // The sectors [*first, *first + *count) that one read for FAT page `page` takes in, and the
    // unloaded pages among them.
    void FatWindow(std::uint32_t page, std::uint32_t* first, std::uint32_t* count,
                   std::vector<std::uint32_t>* pages) const;
    [[nodiscard]] Status NextMini(std::uint32_t mini, std::uint32_t* next) const;
    [[nodiscard]] Status GetChain(std::uint32_t entry, Chain** out);
    // Where a mini sector lies in the file.
    [[nodiscard]] Status MiniOffset(std::uint32_t mini, std::uint64_t* at);
    [[nodiscard]] bool FindChild(std::u16string_view name, std::uint32_t* entry) const;
    [[nodiscard]] bool IsOpen(std::uint32_t entry) const;

    // The working transaction (transaction.cc).
    void SetFat(std::uint32_t sector, std::uint32_t value);
    void SetMini(std::uint32_t mini, std::uint32_t value);
    void SetEntry(std::uint32_t index, DirEntry entry);
    [[nodiscard]] std::uint32_t Alloc();
    // count sectors that follow each other: the first run of them free for reuse, else at the end.
    [[nodiscard]] std::uint32_t AllocRun(std::uint32_t count);
    // The pool's sectors not handed out (and those kept for the DIFAT, unused) are free again.
    void ReleasePool();
    void Free(std::uint32_t sector);
    void MarkFresh(std::uint32_t sector);
    [[nodiscard]] bool IsFresh(std::uint32_t sector) const;
    void RelocateInChain(UndoVector<std::uint32_t>* chain, std::size_t index);
    // Moves the partly filled last sectors of streams that this transaction wrote and that wait in
    // known_ into the run taken for the commit's metadata (up to the run's room).
    void MoveTailsIntoPool();
    // The sectors MoveTailsIntoPool would move, as (entry, sector).
    [[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint32_t>> MovableTails();
    // Moves every sector of a chain of FAT-linked sectors into one run of fresh sectors.
    void MoveChainToRun(UndoVector<std::uint32_t>* chain);
    void CoverSectors();
    void ReleasePending();
    [[nodiscard]] Status AllocMini(std::uint32_t* out);
    void FreeMini(std::uint32_t mini);
    [[nodiscard]] std::uint32_t AllocEntry();
    void Append(std::uint32_t entry, Chain* chain, std::uint32_t id);
    void Replace(std::uint32_t entry, Chain* chain, std::size_t index, std::uint32_t id);
    void FreeChain(std::uint32_t entry, Chain* chain);
    [[nodiscard]] Status WriteRegular(std::uint32_t entry, Chain* chain, std::uint64_t offset,
                                      std::span<const std::uint8_t> data);
    [[nodiscard]] Status WriteMini(std::uint32_t entry, Chain* chain, std::uint64_t offset,
                                   std::span<const std::uint8_t> data);
    [[nodiscard]] Status CopySector(std::uint32_t entry, Chain* chain, std::size_t index,
                                    std::uint32_t offset, std::span<const std::uint8_t> data);
    void GrowTo(std::uint32_t entry, std::uint64_t size);
    [[nodiscard]] Status WriteMiniBytes(std::uint32_t mini, std::uint32_t offset,
                                        std::span<const std::uint8_t> data);
    [[nodiscard]] Status WriteChunk(std::uint32_t entry, std::uint64_t offset,
                                    std::span<const std::uint8_t> data);
    [[nodiscard]] Status WriteZeros(std::uint32_t entry, std::uint64_t offset, std::uint64_t count);
    [[nodiscard]] Status Convert(std::uint32_t entry, bool to_mini, std::uint64_t keep);
    void Shrink(std::uint32_t entry, Chain* chain, std::uint64_t size);
    [[nodiscard]] Status DestroyTree(std::uint32_t entry);
    [[nodiscard]] Status Stage(std::uint32_t entry, std::vector<std::uint8_t>** out);
    void RebuildTree();
    // Lays a changed mini stream container that lies in too many runs out again as one run.
    [[nodiscard]] Status CompactMiniContainer();
    void RelocateMetadata();
    [[nodiscard]] Status WriteMetadata();
    [[nodiscard]] RawHeader BuildHeader(std::uint32_t generation) const;
    // The sectors of the directory, the mini FAT and (when an open asks for it at once) the mini
    // stream container of the working state, and the FAT pages that map them.
    [[nodiscard]] std::vector<std::uint32_t> OpenSectors() const;
    [[nodiscard]] std::set<std::uint32_t> OpenFatPages() const;
    // Where what an open of the working state reads first lies, as SlotMeta::open_span (0 when it
    // spans kMaxOpenSpan sectors or more).
    [[nodiscard]] std::uint32_t OpenSpan() const;
    // fdatasync; on failure nothing in known_ counts as on the disk any more.
    [[nodiscard]] Status Flush();
    // Writes the header (and the slot of a file with slots) and makes the commit durable.
    [[nodiscard]] Status WriteCommitPoint(std::uint32_t generation);
    void FinishCommit(std::uint32_t generation);

    std::string path_;
    int fd_ = -1;
    bool read_only_ = true;
    bool leased_ = false;
    bool slotted_ = false;  // the file keeps commit slots (kSlottedFlag)
    std::uint32_t generation_ = 0;
    std::uint64_t epoch_ = 0;
    std::uint32_t file_sectors_ = 0;  // sectors the file held at open (readers' bound)

    UndoVector<std::uint32_t> fat_;  // the writer's whole FAT
    std::vector<bool> fat_loaded_;   // per FAT page (readers load pages on demand)
    // A reader's FAT: the pages it loaded (a reader of a large file needs few of them).
    std::vector<std::unique_ptr<std::array<std::uint32_t, kIdsPerSector>>> reader_fat_;
    // Sectors [span_first_, span_end_): the open span asked for at open, read as one.
    std::uint32_t span_first_ = 0;
    std::uint32_t span_end_ = 0;
    // (sector, page) of each FAT sector as the open found them, by sector: the pages that lie near
    // one another in the file.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> fat_by_place_;
    UndoVector<std::uint32_t> fat_sectors_;
    UndoVector<std::uint32_t> difat_sectors_;
    UndoVector<std::uint32_t> minifat_;
    UndoVector<std::uint32_t> minifat_chain_;
    UndoVector<DirEntry> entries_;
    UndoVector<std::uint32_t> dir_chain_;
    std::vector<std::uint32_t> children_;  // top-level elements
    // NameKey of each top-level element -> its entry; the first of equal names in a damaged file.
    std::unordered_map<std::u16string, std::uint32_t> child_by_name_;
    std::unordered_map<std::uint32_t, Chain> chains_;
    std::unordered_map<std::uint32_t, int> open_count_;
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> staged_;

    // Writer only.
    std::uint32_t nsectors_ = 0;  // sectors of the working file
    std::uint32_t committed_nsectors_ = 0;
    std::vector<bool> fresh_;  // written since the last commit: may be overwritten in place
    std::vector<std::uint32_t> fresh_list_;
    std::set<std::uint32_t> reusable_;  // free in every state a reader may hold
    // Sectors freed by the commit of generation .first; reusable once no lease is older.
    std::deque<std::pair<std::uint32_t, std::vector<std::uint32_t>>> pending_;
    std::vector<std::uint32_t> freed_in_txn_;  // live in the committed state, free in the working
    std::set<std::uint32_t> mini_free_;
    std::set<std::uint32_t> dirty_fat_pages_;
    std::set<std::uint32_t> dirty_minifat_pages_;
    std::set<std::uint32_t> dirty_dir_sectors_;
    std::set<std::uint32_t> dirty_difat_;
    bool modified_ = false;
    bool broken_ = false;  // a failed change may have left the transaction half done
    bool tree_dirty_ = false;
    bool pending_checked_ = false;
    // Sectors [pool_next_, pool_end_): a run taken for one commit's moved metadata, handed out by
    // Alloc in order so that the metadata goes out in one write.
    std::uint32_t pool_next_ = 0;
    std::uint32_t pool_end_ = 0;
    // (first, count) of the run the commit under way took, and of those the last two took. The
    // run's first pool_difat_ sectors are kept for the DIFAT, should the commit move it.
    std::pair<std::uint32_t, std::uint32_t> pool_run_{0, 0};
    std::array<std::pair<std::uint32_t, std::uint32_t>, 2> recent_pools_{};
    std::uint32_t pool_difat_ = 0;
    // The bytes of sectors this writer wrote in its last two commits or staged for the next, by
    // sector: reads of them (the commit's checksums, a copy of the last sector of an appended
    // stream) need not go to the file, and a sector staged with the bytes the file holds is not
    // written again (the runs a commit frees come free for the commit after next, which often
    // lays its metadata out there as that commit did). unwritten: the file does not hold them
    // yet. commit: the last commit that wrote or kept them.
    struct KnownSector {
        std::array<std::uint8_t, kSectorSize> bytes;
        bool unwritten = false;
        std::uint64_t commit = 0;
    };
    std::map<std::uint32_t, KnownSector> known_;
    // Streams whose regular sectors this transaction wrote (at most kMaxTails; more are not
    // noted): a commit moves a last sector of theirs that is partly filled and waits in known_
    // into the run of its metadata, so that both go out in one write. That sector is the one the
    // next append copies again, so it leaves the run free for the commit after next.
    static constexpr std::size_t kMaxTails = 8;
    std::vector<std::uint32_t> written_tails_;
    // The bytes of the file's head (header and both slots) as this writer last read or wrote
    // them; head_known_ false after a failed write or flush. A commit into slot 1 writes slot 0's
    // bytes again beside it, unchanged, so that the head goes out in one write.
    Head head_{};
    bool head_known_ = false;
    std::uint64_t commits_ = 0;     // commits by this open
    std::uint64_t file_bytes_ = 0;  // the file's length as far as this writer knows it
};

}  // namespace nfx::cfb::internal
