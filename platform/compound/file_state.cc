// Opening, loading and reading a compound file; element operations.
#include "platform/compound/internal/file_state.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/compound/internal/file_locks.h"

namespace nfx::cfb::internal {

namespace {

using namespace nfx::platform;  // status codes

// A reader retries its header-and-lease handshake while commits race it; each round is two
// header reads, so this bound is never reached unless a writer commits without pause.
constexpr int kLeaseAttempts = 10000;
// Opens that find the path pointing at another file after locking (a file moved aside) retry.
constexpr int kOpenAttempts = 8;

// Sectors read in one call at most (128 KB) when a run of them is read at once.
constexpr std::size_t kMaxReadRun = 256;
// A FAT sector that must be read brings the unloaded FAT sectors this near it along (at most
// 2 * kFatWindow + 1 sectors, 128 KB, in one read).
constexpr std::uint32_t kFatWindow = 128;
// Without an open span, an open asks for this many sectors from the directory's first (32 KB, 256
// entries) along with the DIFAT and the mini FAT.
constexpr std::uint32_t kDirectoryGuess = 64;
// Runs asked for this few sectors apart go as one request.
constexpr std::uint64_t kPrefetchGap = 16;
// A writer keeps the bytes of at most this many sectors (256 KB) in memory, and stages writes of
// at most kMaxKeptWrite bytes there; larger ones go to the file at once.
constexpr std::size_t kMaxKnownSectors = 512;
constexpr std::size_t kMaxKeptWrite = std::size_t{64} << 10;
// Sectors the file holds as staged already are written along with the staged ones around them
// while fewer than this many lie together (a 4 KB page); more end the run.
constexpr std::uint32_t kMaxHeldInRun = 8;

// The header fills the first sector-sized block of the file, so sector 0 starts at byte 512 and
// sector 4 at byte 2560. The number is widened before 1 is added, which keeps large sector numbers
// from overflowing 32 bits.
constexpr std::uint64_t SectorOffset(std::uint32_t sector) {
    return (std::uint64_t{sector} + 1) * kSectorSize;
}

// Rounds up, so that a partly filled last unit counts: 513 bytes in units of 512 make 2, and 0
// bytes make 0.
constexpr std::uint64_t Units(std::uint64_t bytes, std::uint32_t unit) {
    return (bytes + unit - 1) / unit;
}

Status OpenErrorStatus(int error_number) {
    switch (error_number) {
        case ENOENT:
        case ENOTDIR:
            return kStgEFileNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return kStgEAccessDenied;
        case EISDIR:
            return kStgEAccessDenied;
        case EMFILE:
        case ENFILE:
            return kStgETooManyOpenFiles;
        default:
            return kStgEReadFault;
    }
}

// One observer for the whole process, constructed on first use. It starts out empty, which Observe
// tests before calling it.
IoObserver& Observer() {
    static IoObserver observer;
    return observer;
}

// wait is true for reads that the caller blocks on (ReadHead, ReadFile) and false for the advice
// that Prefetch gives.
void Observe(bool wait, std::uint64_t offset, std::uint64_t length) {
    if (Observer()) Observer()(wait, offset, length);
}

bool AllZero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

void SetIoObserverForTesting(IoObserver observer) { Observer() = std::move(observer); }

// A writer reads the head, picks the newest intact state and repairs the file to match it; a
// reader gets its header from TakeLease instead. Both then load the same tables. The state reaches
// out only after all of that has succeeded; on an early return it is destroyed, and its destructor
// closes the descriptor and so drops the locks.
Status FileState::Open(const std::string& path, bool read_write, bool create, unsigned create_mode,
                       std::shared_ptr<FileState>* out) {
    auto state = std::make_shared<FileState>();
    state->path_ = path;
    state->read_only_ = !read_write;
    if (const Status st = state->OpenFile(read_write, create, create_mode); st != 0) return st;
    RawHeader header;
    if (read_write) {
        Head head;
        bool empty = false;
        // No header lock is taken for this read, because the writer lock from OpenFile already
        // keeps other writers out.
        if (const Status st = state->ReadHead(&head, &empty); st != 0) return st;
        if (empty) {
            // A file without committed state counts as not found unless the caller allows creating
            // one.
            if (!create) return kStgEFileNotFound;
            if (const Status st = state->InitializeEmpty(); st != 0) return st;
            // The head is read again so that it holds what InitializeEmpty has just written; the
            // steps below work on these bytes.
            if (const Status st = state->ReadHead(&head, &empty); st != 0) return st;
        }
        std::vector<Candidate> candidates;
        std::size_t chosen = 0;
        if (const Status st = state->Candidates(head, &candidates); st != 0) return st;
        // The newest candidate comes first and is usually the one chosen, so its sectors are asked
        // for before Choose starts to read and check them.
        state->PrefetchOpen(candidates.front());
        if (const Status st = state->Choose(candidates, &chosen); st != 0) return st;
        if (const Status st = state->Repair(&head, candidates, chosen); st != 0) return st;
        // Stored after Repair, which also updates this copy, so head_ matches the first sectors of
        // the file.
        state->head_ = head;
        state->head_known_ = true;
        header = candidates[chosen].header;
    } else if (const Status st = state->TakeLease(&header); st != 0) {
        return st;
    }
    if (const Status st = state->Load(header); st != 0) return st;
    if (read_write) {
        if (const Status st = state->PrepareWriter(); st != 0) return st;
    }
    *out = std::move(state);
    return 0;
}

FileState::~FileState() {
    if (fd_ >= 0) ::close(fd_);  // drops every lock of this open
}

// Leaves an open descriptor in fd_ on success. A writer also holds the writer lock by then and
// knows that the path names the locked file; a reader is done after the check for a regular file.
Status FileState::OpenFile(bool read_write, bool create, unsigned create_mode) {
    const int flags = O_CLOEXEC | (read_write ? O_RDWR : O_RDONLY) | (create ? O_CREAT : 0);
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        fd_ = ::open(path_.c_str(), flags, static_cast<mode_t>(create_mode & 0777));
        if (fd_ < 0) return OpenErrorStatus(errno);
        struct stat st = {};
        // On this failure, and when the lock is refused, fd_ stays set and the destructor closes
        // it.
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return kStgEAccessDenied;
        if (!read_write) return 0;
        if (const Status lock = TryLockWriter(fd_); lock != 0) return lock;
        // The lock is on the file we opened; make sure the path still names it.
        struct stat now = {};
        // Device and inode together identify the file. If another file took over the path between
        // open and lock, the two differ, and the descriptor is closed and the path opened again.
        if (::stat(path_.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
            return 0;
        }
        ::close(fd_);
        // Without this, the destructor would close the same number a second time after the last
        // attempt, and by then it could belong to another open file.
        fd_ = -1;
    }
    return kStgELockViolation;
}

Status FileState::ReadHead(Head* head, bool* empty) {
    // Zeroing first gives the bytes past the end of a short file a fixed value, which the
    // comparison of two heads in TakeLease relies on.
    head->fill(0);
    Observe(true, 0, head->size());
    std::size_t done = 0;
    while (done < head->size()) {
        const ssize_t n =
            ::pread(fd_, head->data() + done, head->size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kStgEReadFault;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    // An empty file, or one whose header was never written (a creation cut short), holds no
    // committed state.
    const auto first = std::span<const std::uint8_t>(*head).first(kSectorSize);
    *empty = done == 0 || (done >= kSectorSize && AllZero(first));
    // Some bytes but less than a whole header, say 100, is neither an empty file nor a readable
    // one.
    if (!*empty && done < kSectorSize) return kStgEInvalidHeader;
    return 0;
}

// Lists the states the file may be opened at, newest first: the valid slots, or just the header at
// 0 when the file has no slots or neither of them is valid. Whether the sectors behind a slot
// arrived is not checked here; that is left to Verify.
Status FileState::Candidates(const Head& head, std::vector<Candidate>* out) {
    out->clear();
    Candidate at_zero;
    std::memcpy(&at_zero.header, head.data(), sizeof at_zero.header);
    // A header torn by a crash mixes two headers of this file, which agree in every fixed field:
    // a header that fails the check is no such mix, slots or not.
    if (const Status st = CheckHeader(at_zero.header); st != 0) return st;
    if ((at_zero.header.transaction & kSlottedFlag) == 0) {
        // Written without slots: the header at 0 is the one commit point, flushed after all else.
        out->push_back(at_zero);
        return 0;
    }
    // The flag is in every header of a file with slots, so a torn header at 0 still shows it.
    slotted_ = true;
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
        const auto bytes =
            std::span<const std::uint8_t>(head).subspan(SlotOffset(slot), 2 * kSectorSize);
        Candidate c;
        c.slot = static_cast<int>(slot);
        std::memcpy(&c.header, bytes.data(), sizeof c.header);
        std::memcpy(&c.meta, bytes.data() + kSectorSize, sizeof c.meta);
        // Summed in 64 bits so that large counts cannot wrap round to a small total. run_count is
        // still unchecked at this point, so the loop is capped at the size of the array.
        std::uint64_t sectors = 0;
        for (std::uint32_t r = 0; r < std::min(c.meta.run_count, kMaxSlotRuns); ++r) {
            sectors += c.meta.runs[r][1];
        }
        // A slot counts only if its hash matches, its header and meta carry the same generation,
        // and the lowest bit of that generation equals the slot number. Even generations thus live
        // in slot 0 and odd ones in slot 1, so two consecutive generations never share a slot.
        if (c.meta.magic != kSlotMagic || c.meta.self_hash != SlotHash(bytes) ||
            c.header.transaction != c.meta.generation || (c.meta.generation & kSlottedFlag) == 0 ||
            (c.meta.generation & 1) != slot || c.meta.run_count > kMaxSlotRuns ||
            sectors > kMaxCheckedSectors || CheckHeader(c.header) != 0) {
            continue;
        }
        out->push_back(c);
    }
    if (out->empty()) {
        // A crash never leaves a file of ours without a slot: the flag came from another writer
        // (whose transaction numbers are its own business), and the header at 0 is the state.
        slotted_ = false;
        out->push_back(at_zero);
        return 0;
    }
    // Puts the newer slot first. If slot 0 holds generation g and slot 1 holds g + 1, the
    // difference is 1 and they change places; if slot 1 holds g - 1, it is -1 and the order stays.
    if (out->size() == 2 &&
        static_cast<std::int32_t>((*out)[1].meta.generation - (*out)[0].meta.generation) > 0) {
        std::swap((*out)[0], (*out)[1]);
    }
    return 0;
}

// Chains the runs into one hash: the result for one run, mixed with the place and length of the
// next, seeds the checksum of that next one. A run at sector 7 of 2 sectors mixes in 0x700000002,
// so the same bytes at another place give another hash.
Status FileState::HashRuns(const SlotMeta& meta, std::uint64_t* hash) {
    std::uint64_t h = meta.generation;
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t r = 0; r < meta.run_count && r < kMaxSlotRuns; ++r) {
        const std::uint32_t first = meta.runs[r][0];
        const std::uint32_t count = meta.runs[r][1];
        // The runs come from the file, so they are bounded before the buffer is sized. Comparing
        // first with kMaxRegSect - count avoids a sum that could overflow.
        if (count == 0 || count > kMaxCheckedSectors || first > kMaxRegSect - count) {
            return kStgEDocfileCorrupt;
        }
        bytes.resize(std::size_t{count} * kSectorSize);
        // Sectors past the end of the file read as zeros, so a run that was cut off shows up as a
        // different hash and not as a read error.
        if (const Status st = ReadBytes(SectorOffset(first), bytes); st != 0) return st;
        h = Checksum(h ^ ((std::uint64_t{first} << 32) | count), bytes);
    }
    *hash = h;
    return 0;
}

// Tells whether the sectors a slot vouches for are on the disk. An unfit candidate is reported
// through intact with status 0, so that Choose can go on to the next one; a nonzero status means
// that the check itself could not be made.
Status FileState::Verify(const Candidate& candidate, bool* intact) {
    *intact = true;
    // A header without a slot has no recorded hash to compare with, and a slot flagged as flushed
    // first was written after its sectors were on the disk.
    if (candidate.slot < 0 || (candidate.meta.flags & kSlotFlushedFirst) != 0) return 0;
    std::uint64_t hash = 0;
    const Status st = HashRuns(candidate.meta, &hash);
    // Runs with impossible bounds make the candidate unfit but do not end the open, since an older
    // slot may still be good.
    if (st == kStgEDocfileCorrupt) {
        *intact = false;
        return 0;
    }
    if (st != 0) return st;
    *intact = hash == candidate.meta.content_hash;
    return 0;
}

// Takes the first intact candidate. As the list runs from new to old, that is the newest state
// whose sectors all arrived; if none is intact, the file is corrupt.
Status FileState::Choose(const std::vector<Candidate>& candidates, std::size_t* chosen) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        bool intact = false;
        if (const Status st = Verify(candidates[i], &intact); st != 0) return st;
        if (intact) {
            *chosen = i;
            return 0;
        }
    }
    return kStgEDocfileCorrupt;
}

// Makes the file agree with the chosen state: the header at 0 becomes a copy of the chosen header,
// and newer slots that failed the check are voided. It writes nothing when the newest candidate
// was chosen and the header at 0 already equals it.
Status FileState::Repair(Head* head, const std::vector<Candidate>& candidates, std::size_t chosen) {
    const RawHeader& header = candidates[chosen].header;
    const bool header_differs = std::memcmp(head->data(), &header, sizeof header) != 0;
    if (!header_differs && chosen == 0) return 0;
    // Readers take this lock shared while they read the head, so they cannot see it half
    // rewritten.
    if (const Status st = LockHeader(fd_, true); st != 0) return st;
    Status st = 0;
    if (header_differs) {
        std::uint8_t bytes[kSectorSize];
        std::memcpy(bytes, &header, sizeof bytes);
        st = WriteBytes(0, bytes);
        // The copy in memory follows the file, because Open keeps it as head_.
        std::memcpy(head->data(), bytes, sizeof bytes);
    }
    // A newer slot whose sectors did not all arrive must not count once the next commit of its
    // parity is under way.
    const std::uint8_t zeros[kSectorSize] = {};
    for (std::size_t i = 0; i < chosen && st == 0; ++i) {
        // chosen is above 0 only if there are two candidates, and both of those come from slots,
        // so the slot number is 0 or 1 here.
        const auto slot = static_cast<std::uint32_t>(candidates[i].slot);
        st = WriteBytes(SlotOffset(slot) + kSectorSize, zeros);
        std::memcpy(head->data() + SlotOffset(slot) + kSectorSize, zeros, sizeof zeros);
    }
    UnlockHeader(fd_);
    if (st != 0) return st;
    // The repair is on the disk before the open goes on, so later commits start from a header and
    // slots that agree.
    if (::fdatasync(fd_) != 0) return kStgEWriteFault;
    return 0;
}

// Sorts the runs, joins those that lie close together and asks the kernel to read them ahead. Runs
// (10, 4) and (20, 5) go as one request for sectors 10 to 24, as 20 lies within 16 of the end at
// 14; a run at 60 starts a new request. Nothing here can fail: a refused hint costs time, not
// correctness.
void FileState::Prefetch(std::vector<std::pair<std::uint32_t, std::uint32_t>> runs) {
    std::sort(runs.begin(), runs.end());
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    const auto ask = [&] {
        // Before the first run both ends are 0, so the first call asks for nothing.
        if (end > first) {
            Observe(false, SectorOffset(0) + first * kSectorSize, (end - first) * kSectorSize);
            (void)::posix_fadvise(fd_, static_cast<off_t>(SectorOffset(0) + first * kSectorSize),
                                  static_cast<off_t>((end - first) * kSectorSize),
                                  POSIX_FADV_WILLNEED);
        }
    };
    for (const auto& [at, count] : runs) {
        if (count == 0 || at > kMaxRegSect) continue;
        // The lengths may come from a file that is not checked yet, so no single run adds more
        // than kMaxReadRun sectors.
        const std::uint64_t run_end =
            std::uint64_t{at} + std::min<std::uint64_t>(count, kMaxReadRun);
        if (end > first && at <= end + kPrefetchGap) {
            end = std::max(end, run_end);
            continue;
        }
        ask();
        first = at;
        end = run_end;
    }
    ask();
}

// Asks for the metadata that an open of this candidate will need. With a valid open span that is
// one stretch around the directory; without one it is the tables the header names. For a slot not
// flushed first, the runs that Verify will hash are asked for as well.
void FileState::PrefetchOpen(const Candidate& candidate) {
    const RawHeader& header = candidate.header;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    // Reset on every call, since TakeLease may come here again with another head after a lost
    // race.
    span_first_ = 0;
    span_end_ = 0;
    if (candidate.slot >= 0) {
        const SlotMeta& meta = candidate.meta;
        if ((meta.flags & kSlotFlushedFirst) == 0) {
            for (std::uint32_t r = 0; r < std::min(meta.run_count, kMaxSlotRuns); ++r) {
                runs.emplace_back(meta.runs[r][0], meta.runs[r][1]);
            }
        }
        // The span packs two counts: the low 16 bits hold the sectors before the first directory
        // sector, the high 16 bits those from it on. With 0x00200010 and a directory at sector 100
        // that is 16 and 32, so the span runs from 84 up to but not including 132.
        const std::uint32_t before = meta.open_span & 0xFFFFu;
        const std::uint32_t after = meta.open_span >> 16;
        // The first test keeps the subtraction below from going under 0, and the second keeps the
        // end of the span in the range of sector numbers.
        if (meta.open_span != 0 && before <= header.first_dir_sector &&
            header.first_dir_sector <= kMaxRegSect - kMaxOpenSpan &&
            before + after <= kMaxOpenSpan) {
            span_first_ = header.first_dir_sector - before;
            span_end_ = header.first_dir_sector + after;
            runs.emplace_back(span_first_, before + after);
        }
    }
    if (span_end_ == 0) {
        // What the header names, the directory's length guessed; the FAT sectors that map them
        // follow once the DIFAT is in (PrefetchFirstFat).
        if (header.num_difat_sectors != 0) {
            runs.emplace_back(header.first_difat_sector, header.num_difat_sectors);
        }
        runs.emplace_back(header.first_dir_sector, kDirectoryGuess);
        if (header.num_minifat_sectors != 0) {
            runs.emplace_back(header.first_minifat_sector, header.num_minifat_sectors);
        }
    }
    Prefetch(std::move(runs));
}

// Finds the FAT sectors that map the start of the directory and of the mini FAT and asks for the
// windows Next would read for them. It needs fat_sectors_ and fat_by_place_, so it runs after
// LoadDifat.
void FileState::PrefetchFirstFat(const RawHeader& header) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    std::vector<std::uint32_t> pages;
    for (const std::uint32_t sector :
         {header.first_dir_sector,
          header.num_minifat_sectors != 0 ? header.first_minifat_sector : kEndOfChain}) {
        // A FAT sector maps 128 sectors, so sector 300 is found on page 2. An absent mini FAT
        // stands as kEndOfChain, which is above kMaxRegSect and skipped by the next test.
        const std::uint32_t page = sector / kIdsPerSector;
        if (sector > kMaxRegSect || page >= fat_loaded_.size() || fat_loaded_[page]) continue;
        std::uint32_t first = 0;
        std::uint32_t count = 0;
        FatWindow(page, &first, &count, &pages);
        runs.emplace_back(first, count);
    }
    Prefetch(std::move(runs));
}

// Reads the head, leases every candidate generation, then reads the head again. If nothing changed
// in between, the leases were in place while that state was still current, and a writer that asks
// for leases will see them. A change means that a commit came between, so all leases are given
// back and the round starts over.
Status FileState::TakeLease(RawHeader* header) {
    for (int attempt = 0; attempt < kLeaseAttempts; ++attempt) {
        Head first;
        Head second;
        bool empty = false;
        if (const Status st = LockHeader(fd_, false); st != 0) return st;
        const Status read_first = ReadHead(&first, &empty);
        UnlockHeader(fd_);
        if (read_first != 0) return read_first;
        if (empty) return kStgEFileNotFound;
        std::vector<Candidate> candidates;
        if (const Status st = Candidates(first, &candidates); st != 0) return st;
        PrefetchOpen(candidates.front());
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // Which candidate is intact is not known yet, so each one gets a lease. If one fails,
            // those taken before it are given back.
            if (const Status st = AddLease(fd_, candidates[i].header.transaction); st != 0) {
                for (std::size_t j = 0; j < i; ++j) {
                    RemoveLease(fd_, candidates[j].header.transaction);
                }
                return st;
            }
        }
        // keep is the index of the lease to hold on to; candidates.size() matches no index and so
        // releases all of them.
        const auto release = [&](std::size_t keep) {
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                // Two candidates have generations of different parity and so different lease
                // bytes, which is why releasing one leaves the other in force.
                if (i != keep) RemoveLease(fd_, candidates[i].header.transaction);
            }
        };
        // The leases count only if the head was still the same after they were taken; then the
        // sectors of every candidate stay as they are while they are checked.
        if (const Status st = LockHeader(fd_, false); st != 0) {
            release(candidates.size());
            return st;
        }
        const Status read_second = ReadHead(&second, &empty);
        UnlockHeader(fd_);
        if (read_second != 0 || empty || first != second) {
            release(candidates.size());
            continue;
        }
        std::size_t chosen = 0;
        // Runs under the leases, because checking a slot reads sectors that a writer might
        // otherwise use again.
        if (const Status st = Choose(candidates, &chosen); st != 0) {
            release(candidates.size());
            return st;
        }
        release(chosen);
        leased_ = true;
        *header = candidates[chosen].header;
        return 0;
    }
    return kStgEInUse;
}

// Writes the smallest valid file in two steps. The second commit slot, the FAT and the directory
// are written and flushed first, then the header with slot 0, and those are flushed as well. After
// a crash between the steps the header is still zeros, which ReadHead reports as empty, so the
// creation simply starts anew.
Status FileState::InitializeEmpty() {
    // Sectors 0..3: the two commit slots; sector 4: the FAT; sector 5: the directory with the
    // root entry.
    constexpr std::uint32_t kFatAt = kSlotAreaSectors;
    constexpr std::uint32_t kDirAt = kFatAt + 1;
    std::uint8_t fat[kSectorSize];
    // Fills all ids with 0xFFFFFFFF, the mark of a free sector, so that below only the sectors in
    // use need an entry.
    std::memset(fat, 0xFF, sizeof fat);
    // Each slot is a chain of two sectors: 0 leads to 1 and 2 leads to 3, and both end there. They
    // are thus allocated sectors that no directory entry names.
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
        StoreId(fat, slot * kSlotSectors, slot * kSlotSectors + 1);
        StoreId(fat, slot * kSlotSectors + 1, kEndOfChain);
    }
    StoreId(fat, kFatAt, kFatSect);
    StoreId(fat, kDirAt, kEndOfChain);
    std::uint8_t dir[kSectorSize];
    DirEntry root;
    root.name = u"Root Entry";
    root.type = kTypeRoot;
    SerializeDirEntry(root, std::span<std::uint8_t, 128>(dir, 128));
    // The first 128 bytes hold the root; the other entries of the sector are written as unused
    // ones.
    for (std::uint32_t i = 1; i < kEntriesPerSector; ++i) {
        SerializeDirEntry(DirEntry{}, std::span<std::uint8_t, 128>(dir + i * 128, 128));
    }
    RawHeader header = FreshHeader();
    header.num_fat_sectors = 1;
    header.difat[0] = kFatAt;
    header.first_dir_sector = kDirAt;
    header.transaction = kSlottedFlag;
    // The header and slot 0 go out together, once the rest is on the disk; slot 1 stays empty.
    std::uint8_t head[3 * kSectorSize] = {};
    std::memcpy(head, &header, kSectorSize);
    std::memcpy(head + kSectorSize, &header, kSectorSize);
    SlotMeta meta{};
    meta.magic = kSlotMagic;
    meta.generation = header.transaction;
    meta.flags = kSlotFlushedFirst;
    std::memcpy(head + 2 * kSectorSize, &meta, sizeof meta);
    // The meta is copied in before hashing so that the hash covers its fields, and once more
    // afterwards with the hash filled in.
    meta.self_hash = SlotHash(std::span<const std::uint8_t>(head + kSectorSize, 2 * kSectorSize));
    std::memcpy(head + 2 * kSectorSize, &meta, sizeof meta);
    const std::uint8_t zeros[kSlotSectors * kSectorSize] = {};
    if (const Status st = WriteBytes(SlotOffset(1), zeros); st != 0) return st;
    if (const Status st = WriteBytes(SectorOffset(kFatAt), fat); st != 0) return st;
    if (const Status st = WriteBytes(SectorOffset(kDirAt), dir); st != 0) return st;
    if (::fdatasync(fd_) != 0) return kStgEWriteFault;
    if (const Status st = WriteBytes(0, head); st != 0) return st;
    if (::fdatasync(fd_) != 0) return kStgEWriteFault;
    // The new file's name must survive a crash as well as its content.
    std::string folder = path_;
    // dirname may change the string it is given, hence the copy of the path. If the folder cannot
    // be opened, the creation still succeeds, as the file itself is complete.
    const int dir_fd = ::open(::dirname(folder.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return 0;
}

// The order matters: the DIFAT tells where the FAT sectors are, the FAT is needed to walk the
// chains of the directory and the mini FAT, and CollectChildren works on the loaded entries.
Status FileState::Load(const RawHeader& header) {
    if (const Status st = CheckHeader(header); st != 0) return st;
    struct stat st = {};
    if (::fstat(fd_, &st) != 0) return kStgEReadFault;
    file_bytes_ = static_cast<std::uint64_t>(st.st_size);
    // The subtraction cannot go below 0, since ReadHead accepts no file shorter than one header.
    const std::uint64_t data_bytes = static_cast<std::uint64_t>(st.st_size) - kSectorSize;
    // A short last sector counts as a whole one: 3000 bytes leave 2488 after the header, which
    // makes 5 sectors.
    const std::uint64_t sectors = Units(data_bytes, kSectorSize);
    if (sectors > kMaxRegSect) return kStgEDocfileCorrupt;
    file_sectors_ = static_cast<std::uint32_t>(sectors);
    generation_ = header.transaction;
    if (const Status s = LoadDifat(header); s != 0) return s;
    if (span_end_ == 0) PrefetchFirstFat(header);
    if (const Status s = LoadDirectory(header); s != 0) return s;
    if (const Status s = LoadMiniFat(header); s != 0) return s;
    return CollectChildren();
}

// Collects the sector numbers of the whole FAT, first from the header and then from the DIFAT
// chain, and checks that all of them lie inside the file. The FAT itself is not read here; Next
// loads its pages when they are needed.
Status FileState::LoadDifat(const RawHeader& header) {
    const std::uint32_t count = header.num_fat_sectors;
    if (count == 0 || count > file_sectors_) return kStgEDocfileCorrupt;
    std::vector<std::uint32_t> fat_sectors;
    std::vector<std::uint32_t> difat_sectors;
    fat_sectors.reserve(count);
    for (std::uint32_t i = 0; i < kHeaderDifatIds && fat_sectors.size() < count; ++i) {
        fat_sectors.push_back(header.difat[i]);
    }
    std::uint32_t sector = header.first_difat_sector;
    std::vector<std::uint8_t> run;
    std::uint32_t run_first = 0;
    std::uint32_t run_count = 0;
    // Each DIFAT sector adds up to 127 ids; the count of FAT sectors bounds the walk. Writers lay
    // DIFAT sectors out one after the other, so the ones still needed are read in one go.
    while (fat_sectors.size() < count) {
        // The second test ends a walk through more DIFAT sectors than the file has, which only a
        // cycle could bring about.
        if (sector >= file_sectors_ || difat_sectors.size() >= file_sectors_) {
            return kStgEDocfileCorrupt;
        }
        difat_sectors.push_back(sector);
        // True when the sector is not in the buffer of the last read; a chain that jumps elsewhere
        // starts a new run.
        if (sector < run_first || sector - run_first >= run_count) {
            // With 300 FAT sectors the header supplies 109, and the 191 left need 2 DIFAT sectors
            // of 127 ids. The run is also cut at the end of the file and at kMaxReadRun.
            const std::size_t ids_left = count - fat_sectors.size();
            const std::size_t wanted = (ids_left + kDifatIdsPerSector - 1) / kDifatIdsPerSector;
            run_first = sector;
            run_count = static_cast<std::uint32_t>(
                std::min<std::size_t>({wanted, file_sectors_ - sector, kMaxReadRun}));
            run.resize(std::size_t{run_count} * kSectorSize);
            if (const Status st = ReadRun(run_first, run_count, run); st != 0) return st;
        }
        const auto buffer = std::span<const std::uint8_t>(run).subspan(
            std::size_t{sector - run_first} * kSectorSize, kSectorSize);
        for (std::uint32_t i = 0; i < kDifatIdsPerSector && fat_sectors.size() < count; ++i) {
            fat_sectors.push_back(LoadId(buffer, i));
        }
        // The id after the 127 entries is the link to the next DIFAT sector.
        sector = LoadId(buffer, kDifatIdsPerSector);
    }
    for (const std::uint32_t s : fat_sectors) {
        if (s >= file_sectors_) return kStgEDocfileCorrupt;
    }
    fat_by_place_.clear();
    fat_by_place_.reserve(fat_sectors.size());
    // Pairs of place and page, sorted by place, let FatWindow find neighbours in the file with a
    // binary search.
    for (std::uint32_t p = 0; p < fat_sectors.size(); ++p)
        fat_by_place_.emplace_back(fat_sectors[p], p);
    std::sort(fat_by_place_.begin(), fat_by_place_.end());
    // A reader allocates a page of the FAT when it is first used, so opening a large file stays
    // cheap. A writer needs the whole table and gets it filled with free marks until PrepareWriter
    // has loaded all pages.
    if (read_only_) {
        reader_fat_.clear();
        reader_fat_.resize(count);
    } else {
        fat_.Assign(std::vector<std::uint32_t>(std::size_t{count} * kIdsPerSector, kFreeSect));
    }
    fat_loaded_.assign(count, false);
    fat_sectors_.Assign(std::move(fat_sectors));
    difat_sectors_.Assign(std::move(difat_sectors));
    return 0;
}

// Parses the directory into entries_, where the index in the vector is the entry number that the
// tree links use. Unused entries are kept for that reason, and the members are set only after all
// checks have passed.
Status FileState::LoadDirectory(const RawHeader& header) {
    std::vector<std::uint32_t> chain;
    if (const Status st = WalkChain(header.first_dir_sector, &chain); st != 0) return st;
    std::vector<std::uint8_t> bytes;
    if (const Status st = ReadChain(chain, &bytes); st != 0) return st;
    std::vector<DirEntry> entries;
    entries.reserve(chain.size() * kEntriesPerSector);
    for (std::size_t at = 0; at < bytes.size(); at += 128) {
        DirEntry entry;
        const Status st =
            ParseDirEntry(std::span<const std::uint8_t, 128>(bytes.data() + at, 128), &entry);
        if (st != 0) return st;
        entries.push_back(std::move(entry));
    }
    // Entry 0 is the root and the only one of its type; SizeOf, GetChain and the mini stream code
    // rely on index 0 for it.
    if (entries.empty() || entries[0].type != kTypeRoot) return kStgEDocfileCorrupt;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].type == kTypeRoot) return kStgEDocfileCorrupt;
    }
    dir_chain_.Assign(std::move(chain));
    entries_.Assign(std::move(entries));
    return 0;
}

Status FileState::LoadMiniFat(const RawHeader& header) {
    std::vector<std::uint32_t> chain;
    // When the count is 0 the sector number in the header is ignored, and the empty chain leaves
    // an empty mini FAT.
    const std::uint32_t first =
        header.num_minifat_sectors == 0 ? kEndOfChain : header.first_minifat_sector;
    if (const Status st = WalkChain(first, &chain); st != 0) return st;
    std::vector<std::uint8_t> bytes;
    if (const Status st = ReadChain(chain, &bytes); st != 0) return st;
    std::vector<std::uint32_t> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = LoadId(bytes, i);
    minifat_chain_.Assign(std::move(chain));
    minifat_.Assign(std::move(values));
    return 0;
}

// Walks the sibling tree below the root with a stack and records the root's direct elements by
// index and by name. It does not descend into storages, so their contents never appear in
// children_.
Status FileState::CollectChildren() {
    children_.clear();
    child_by_name_.clear();
    std::vector<bool> seen(entries_.size(), false);
    std::vector<std::uint32_t> todo;
    if (entries_[0].child != kNoStream) todo.push_back(entries_[0].child);
    // Every entry is visited at most once, so the walk ends after entries_.size() steps.
    while (!todo.empty()) {
        const std::uint32_t index = todo.back();
        todo.pop_back();
        // Index 0 is the root, which cannot be its own child, and an entry met twice means that
        // the links run in a cycle or join.
        if (index == 0 || index >= entries_.size() || seen[index]) return kStgEDocfileCorrupt;
        seen[index] = true;
        const DirEntry& entry = entries_[index];
        if (entry.type != kTypeStream && entry.type != kTypeStorage) return kStgEDocfileCorrupt;
        children_.push_back(index);
        // If a damaged file repeats a name, emplace keeps the first entry found; Destroy brings
        // the next one forward when that entry goes.
        child_by_name_.emplace(NameKey(entry.name), index);
        if (entry.left != kNoStream) todo.push_back(entry.left);
        if (entry.right != kNoStream) todo.push_back(entry.right);
    }
    return 0;
}

// Prepares what only a writer needs: the complete FAT, the number of sectors in use, and the lists
// of free sectors and free mini sectors. It runs after Load, as it uses the entries and the mini
// FAT.
Status FileState::PrepareWriter() {
    // Load the whole FAT: the writer needs to know every free sector.
    for (std::size_t page = 0; page < fat_loaded_.size(); ++page) {
        // Next is called for its side effect: asking for the first id of a page loads that page,
        // often with its neighbours. The id itself is of no use here.
        std::uint32_t ignored;
        const Status st = Next(static_cast<std::uint32_t>(page * kIdsPerSector), &ignored);
        if (st != 0) return st;
    }
    std::uint32_t highest = 0;
    for (std::size_t page = 0; page < fat_loaded_.size(); ++page) {
        if (!fat_loaded_[page]) continue;
        for (std::uint32_t i = 0; i < kIdsPerSector; ++i) {
            const std::size_t s = page * kIdsPerSector + i;
            if (fat_[s] != kFreeSect) highest = static_cast<std::uint32_t>(s + 1);
        }
    }
    // The count covers the last sector the FAT marks as used, even past the end of the file, and
    // the sectors of the file as far as the FAT maps them. With a file of 130 sectors, one FAT
    // page and sector 99 as the last used, the result is 128.
    nsectors_ = std::max(
        highest, std::min<std::uint32_t>(file_sectors_, static_cast<std::uint32_t>(fat_.size())));
    committed_nsectors_ = nsectors_;
    fresh_.assign(nsectors_, false);
    // Free sectors may still be live in the snapshot of a reader of an older generation.
    std::vector<std::uint32_t> free_sectors;
    for (std::uint32_t s = 0; s < nsectors_; ++s) {
        if (fat_[s] == kFreeSect) free_sectors.push_back(s);
    }
    // They are therefore filed under the loaded generation in pending_ and not offered for use at
    // once.
    if (!free_sectors.empty()) pending_.emplace_back(generation_, std::move(free_sectors));
    RebuildMiniFree();
    return 0;
}

// Lists the free mini sectors that lie inside the mini stream. Those beyond the root's size have
// no container sector behind them: a root size of 1000 bytes covers 16 mini sectors, so ids from
// 16 on are left out.
void FileState::RebuildMiniFree() {
    mini_free_.clear();
    const std::uint64_t count =
        std::min<std::uint64_t>(Units(entries_[0].size, kMiniSectorSize), minifat_.size());
    for (std::uint32_t m = 0; m < count; ++m) {
        if (minifat_[m] == kFreeSect) mini_free_.insert(m);
    }
}

// Reads from the descriptor alone, past the sectors kept in known_; other reads should go through
// ReadBytes, which puts staged bytes on top. pread may deliver less than asked for, hence the
// loop.
Status FileState::ReadFile(std::uint64_t offset, std::span<std::uint8_t> out) {
    Observe(true, offset, out.size());
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kStgEReadFault;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Sectors past the end of the file (a short last sector, or a writer's sector not written
    // yet) read as zeros.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), std::uint8_t{0});
    return 0;
}

// Reads as if all staged writes were in the file already: the bytes come from the file, and the
// sectors in known_ are then laid over them. The header is not held in known_, so a read within it
// goes straight to the file.
Status FileState::ReadBytes(std::uint64_t offset, std::span<std::uint8_t> out) {
    const std::uint64_t end = offset + out.size();
    if (known_.empty() || end <= kSectorSize) return ReadFile(offset, out);
    // The inverse of SectorOffset: byte 1536 lies in sector 1536 / 512 - 1 = 2. A read that starts
    // in the header looks for kept sectors from 0 on.
    const std::uint64_t first = offset < kSectorSize ? 0 : offset / kSectorSize - 1;
    const std::uint64_t last = (end - 1) / kSectorSize - 1;
    if (first > kMaxRegSect) return ReadFile(offset, out);
    const auto begin = known_.lower_bound(static_cast<std::uint32_t>(first));
    const auto stop =
        last >= kMaxRegSect ? known_.end() : known_.upper_bound(static_cast<std::uint32_t>(last));
    if (begin == stop) return ReadFile(offset, out);
    // The file is read only for what known_ does not hold.
    const bool all = offset >= kSectorSize &&
                     static_cast<std::uint64_t>(std::distance(begin, stop)) == last - first + 1;
    if (!all) {
        if (const Status st = ReadFile(offset, out); st != 0) return st;
    }
    // Copies the part of each kept sector that overlaps the read. A read of 200 bytes at 1000
    // takes 24 bytes from sector 0, which ends at 1024, and 176 from sector 1.
    for (auto it = begin; it != stop; ++it) {
        const std::uint64_t at = SectorOffset(it->first);
        const std::uint64_t from = std::max(at, offset);
        const std::uint64_t to = std::min(at + kSectorSize, end);
        std::memcpy(out.data() + (from - offset), it->second.bytes.data() + (from - at),
                    static_cast<std::size_t>(to - from));
    }
    return 0;
}

// Writes everything or reports an error, going on after short writes and signals. A full disk or
// an exhausted quota gets its own status, and file_bytes_ grows only once all the data is written.
Status FileState::PwriteAll(std::uint64_t offset, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return (errno == ENOSPC || errno == EDQUOT) ? kStgEMediumFull : kStgEWriteFault;
        done += static_cast<std::size_t>(n);
    }
    file_bytes_ = std::max(file_bytes_, offset + data.size());
    return 0;
}

// Writes directly and drops the kept sectors that the range touches, even in part, so that
// ReadBytes does not lay old bytes over the new ones. Staged bytes in those sectors would be lost,
// which is why WriteBytes calls WriteUnwritten first.
Status FileState::WriteFile(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (!known_.empty() && offset + data.size() > kSectorSize) {
        const std::uint64_t first = offset < kSectorSize ? 0 : offset / kSectorSize - 1;
        const std::uint64_t last = (offset + data.size() - 1) / kSectorSize - 1;
        if (first <= kMaxRegSect) {
            known_.erase(known_.lower_bound(static_cast<std::uint32_t>(first)),
                         last >= kMaxRegSect
                             ? known_.end()
                             : known_.upper_bound(static_cast<std::uint32_t>(last)));
        }
    }
    return PwriteAll(offset, data);
}

// Tells whether a write may wait in memory. All sectors it touches must be fresh; a write to the
// header or to a sector that is not fresh goes to the file directly.
bool FileState::Keeps(std::uint64_t offset, std::size_t length) const {
    if (read_only_ || length == 0 || length > kMaxKeptWrite || offset < kSectorSize) return false;
    const std::uint64_t first = offset / kSectorSize - 1;
    const std::uint64_t last = (offset + length - 1) / kSectorSize - 1;
    if (last >= kMaxRegSect) return false;
    for (std::uint64_t s = first; s <= last; ++s) {
        if (!IsFresh(static_cast<std::uint32_t>(s))) return false;
    }
    return true;
}

// Stages a write sector by sector in known_. A sector that is covered in part and not known yet is
// first read from the file, so that known_ always holds whole sectors that WriteUnwritten can
// write out as they are.
Status FileState::Keep(std::uint64_t offset, std::span<const std::uint8_t> data) {
    const std::uint64_t end = offset + data.size();
    for (std::uint64_t s = offset / kSectorSize - 1;
         SectorOffset(static_cast<std::uint32_t>(s)) < end; ++s) {
        const auto sector = static_cast<std::uint32_t>(s);
        const std::uint64_t at = SectorOffset(sector);
        const std::uint64_t from = std::max(at, offset);
        const std::uint64_t to = std::min(at + kSectorSize, end);
        const std::uint8_t* bytes = data.data() + (from - offset);
        auto it = known_.find(sector);
        if (it == known_.end()) {
            KnownSector known;
            known.commit = commits_;
            // A sector covered completely needs no read, and it counts as unwritten without a
            // comparison because the old content is not known.
            if (to - from == kSectorSize) {
                std::memcpy(known.bytes.data(), bytes, kSectorSize);
                known.unwritten = true;
                known_.emplace(sector, known);
                continue;
            }
            // The rest of the sector as the file holds it.
            if (const Status st = ReadFile(at, known.bytes); st != 0) return st;
            it = known_.emplace(sector, known).first;
        }
        std::uint8_t* kept = it->second.bytes.data() + (from - at);
        // Writing the same bytes again leaves the flag as it was, so a sector the file already
        // holds is not written a second time.
        if (std::memcmp(kept, bytes, static_cast<std::size_t>(to - from)) != 0) {
            std::memcpy(kept, bytes, static_cast<std::size_t>(to - from));
            it->second.unwritten = true;
        }
    }
    if (known_.size() <= kMaxKnownSectors) return 0;
    // A large transaction: its sectors go to the file as they come, and are read from there.
    if (const Status st = WriteUnwritten(); st != 0) return st;
    // Clearing is possible only after WriteUnwritten has succeeded; from then on the file has all
    // the bytes.
    known_.clear();
    return 0;
}

// The entry point for writes: small ones to fresh sectors are staged, all others go to the file at
// once.
Status FileState::WriteBytes(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (data.empty()) return 0;
    if (Keeps(offset, data.size())) return Keep(offset, data);
    // Sectors staged among these reach the file first, so that these bytes stay the last.
    if (!known_.empty()) {
        if (const Status st = WriteUnwritten(); st != 0) return st;
    }
    return WriteFile(offset, data);
}

// Brings staged sectors to the file in ascending order and joins neighbours into one write. The
// sectors stay in known_ afterwards as copies of what the file holds, so later reads need no
// input.
Status FileState::WriteUnwritten() {
    std::vector<std::uint8_t> run;
    for (auto it = known_.begin(); it != known_.end();) {
        if (!it->second.unwritten) {
            ++it;
            continue;
        }
        if (!IsFresh(it->first)) {
            // Freed again in this transaction: what it holds matters to nobody, and the file
            // never got these bytes.
            it = known_.erase(it);
            continue;
        }
        // A run of staged sectors, with the sectors of this transaction that the file holds as
        // staged already between them while there are few: one write instead of two.
        auto last = it;
        // Counts the sectors in a row that need no write. With 10 and 13 unwritten and 11 and 12
        // held, one write covers 10 to 13; held sectors after the last unwritten one are not
        // written, because the run ends at last.
        std::uint32_t held = 0;
        for (auto next = std::next(it);
             next != known_.end() && next->first == std::prev(next)->first + 1 &&
             IsFresh(next->first);
             ++next) {
            if (next->second.unwritten) {
                last = next;
                held = 0;
            } else if (++held >= kMaxHeldInRun) {
                break;
            }
        }
        run.clear();
        const std::uint32_t first = it->first;
        for (auto j = it;; ++j) {
            run.insert(run.end(), j->second.bytes.begin(), j->second.bytes.end());
            if (j == last) break;
        }
        if (const Status st = PwriteAll(SectorOffset(first), run); st != 0) return st;
        // The flags are cleared only after the write succeeded, so after an error the sectors are
        // still staged.
        for (auto j = it;; ++j) {
            j->second.unwritten = false;
            if (j == last) break;
        }
        it = std::next(last);
    }
    return 0;
}

// Drops kept sectors that are too old to be worth the memory. It depends on IsFresh still
// answering for the transaction that ends, since those sectors get the new commit number here.
void FileState::AgeKnown() {
    ++commits_;
    for (auto it = known_.begin(); it != known_.end();) {
        if (IsFresh(it->first)) it->second.commit = commits_;
        // The last two commits' sectors: the runs a commit frees come free again for the commit
        // after next, which then finds there what it often writes anew.
        if (it->second.unwritten || it->second.commit + 1 < commits_) {
            it = known_.erase(it);
        } else {
            ++it;
        }
    }
}

// Checks that the run lies inside the file or, for a writer, inside the sectors allocated so far.
// The length is compared with what is left after first, as first + count could overflow.
Status FileState::ReadRun(std::uint32_t first, std::uint32_t count, std::span<std::uint8_t> out) {
    const std::uint32_t limit = std::max(nsectors_, file_sectors_);
    if (first >= limit || count > limit - first || out.size() < std::size_t{count} * kSectorSize) {
        return kStgEDocfileCorrupt;
    }
    return ReadBytes(SectorOffset(first), out.first(std::size_t{count} * kSectorSize));
}

// Follows a chain to its end mark, for the directory and the mini FAT. Both loops that call for it
// run at open time, so file_sectors_ is the bound; chains of streams go through GetChain, which
// knows their length.
Status FileState::WalkChain(std::uint32_t first, std::vector<std::uint32_t>* chain) {
    chain->clear();
    for (std::uint32_t sector = first; sector != kEndOfChain;) {
        // A chain longer than the file has sectors runs in a cycle.
        if (sector >= file_sectors_ || chain->size() >= file_sectors_) return kStgEDocfileCorrupt;
        chain->push_back(sector);
        // Next takes the sector by value, so the same variable can receive the result.
        if (const Status st = Next(sector, &sector); st != 0) return st;
    }
    return 0;
}

Status FileState::ReadChain(const std::vector<std::uint32_t>& chain,
                            std::vector<std::uint8_t>* bytes) {
    bytes->resize(chain.size() * kSectorSize);
    // Every run is asked for before the first is read, so that they arrive together.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    // Splits the chain into runs of neighbours: 5, 6, 7, 20 gives (5, 3) and (20, 1). The reading
    // loop below cuts it the same way.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i > 0 && chain[i] == chain[i - 1] + 1 && runs.back().second < kMaxReadRun) {
            ++runs.back().second;
        } else {
            runs.emplace_back(chain[i], 1);
        }
    }
    if (runs.size() > 1) Prefetch(std::move(runs));
    for (std::size_t i = 0; i < chain.size();) {
        std::size_t n = 1;
        while (n < kMaxReadRun && i + n < chain.size() && chain[i + n] == chain[i + n - 1] + 1) ++n;
        const auto out = std::span<std::uint8_t>(*bytes).subspan(i * kSectorSize, n * kSectorSize);
        if (const Status st = ReadRun(chain[i], static_cast<std::uint32_t>(n), out); st != 0) {
            return st;
        }
        i += n;
    }
    return 0;
}

Status FileState::ReadSector(std::uint32_t sector, std::span<std::uint8_t> out) {
    if (sector >= std::max(nsectors_, file_sectors_)) return kStgEDocfileCorrupt;
    return ReadBytes(SectorOffset(sector), out.first(kSectorSize));
}

void FileState::FatWindow(std::uint32_t page, std::uint32_t* first, std::uint32_t* count,
                          std::vector<std::uint32_t>* pages) const {
    // The FAT sectors not loaded yet that lie within kFatWindow sectors of this one in the file
    // come with it in one read: a writer keeps a commit's metadata together, and FAT sectors that
    // follow each other are usually walked one after the other. Inside the open span the read
    // stays inside it, as the rest of the window was not asked for.
    const std::uint32_t at = fat_sectors_[page];
    // For a FAT sector at 200 the window is 72 to 328. If others not loaded yet lie at 150, 210
    // and 400, the read covers 150 to 210, which is 61 sectors, and pages gets the three in it.
    std::uint32_t low = at > kFatWindow ? at - kFatWindow : 0;
    std::uint32_t high = at + std::min(kFatWindow, kMaxRegSect - at);
    if (at >= span_first_ && at < span_end_) {
        low = std::max(low, span_first_);
        high = std::min(high, span_end_ - 1);
    }
    std::uint32_t last = at;
    *first = at;
    pages->clear();
    for (auto it = std::lower_bound(fat_by_place_.begin(), fat_by_place_.end(),
                                    std::make_pair(low, std::uint32_t{0}));
         it != fat_by_place_.end() && it->first <= high; ++it) {
        // fat_by_place_ is built in LoadDifat, so an entry whose FAT sector has another place by
        // now is passed over.
        if (fat_loaded_[it->second] || fat_sectors_[it->second] != it->first) continue;
        *first = std::min(*first, it->first);
        last = std::max(last, it->first);
        pages->push_back(it->second);
    }
    // The page asked for must be in the list in any case, since Next uses it right after loading.
    if (std::find(pages->begin(), pages->end(), page) == pages->end()) pages->push_back(page);
    *count = last - *first + 1;
}

// Gives the FAT entry of a sector and loads the page it is on if needed. The value comes from the
// file unchecked: it may be an end mark or out of range, and WalkChain and GetChain test it before
// they use it as a sector.
Status FileState::Next(std::uint32_t sector, std::uint32_t* next) {
    const std::size_t page = sector / kIdsPerSector;
    if (page >= fat_loaded_.size() || (!read_only_ && sector >= fat_.size())) {
        return kStgEDocfileCorrupt;
    }
    if (!fat_loaded_[page]) {
        std::uint32_t first = 0;
        std::uint32_t count = 0;
        std::vector<std::uint32_t> pages;
        FatWindow(static_cast<std::uint32_t>(page), &first, &count, &pages);
        std::vector<std::uint8_t> buffer(std::size_t{count} * kSectorSize);
        if (const Status st = ReadRun(first, count, buffer); st != 0) return st;
        // The buffer may also hold sectors between the FAT sectors that are something else; only
        // the listed pages are taken from it.
        for (const std::uint32_t p : pages) {
            const auto ids = std::span<const std::uint8_t>(buffer).subspan(
                std::size_t{fat_sectors_[p] - first} * kSectorSize, kSectorSize);
            if (read_only_) {
                reader_fat_[p] = std::make_unique<std::array<std::uint32_t, kIdsPerSector>>();
                std::memcpy(reader_fat_[p]->data(), ids.data(), kSectorSize);
            } else {
                for (std::uint32_t i = 0; i < kIdsPerSector; ++i) {
                    fat_.SetCommitted(std::size_t{p} * kIdsPerSector + i, LoadId(ids, i));
                }
            }
            fat_loaded_[p] = true;
        }
    }
    *next = read_only_ ? (*reader_fat_[page])[sector % kIdsPerSector] : fat_[sector];
    return 0;
}

Status FileState::NextMini(std::uint32_t mini, std::uint32_t* next) const {
    if (mini >= minifat_.size()) return kStgEDocfileCorrupt;
    *next = minifat_[mini];
    return 0;
}

// Returns the list of sectors of an entry, built once and then kept in chains_. The size of the
// entry decides how many ids are followed: 100 bytes make 2 mini sectors of 64. What the table
// says after the last of them is not looked at.
Status FileState::GetChain(std::uint32_t entry, Chain** out) {
    if (auto it = chains_.find(entry); it != chains_.end()) {
        *out = &it->second;
        return 0;
    }
    const DirEntry& e = entries_[entry];
    Chain chain;
    // The root is exempt from the cutoff because its chain holds the mini stream itself, which
    // lies in ordinary sectors however small it is.
    chain.mini = entry != 0 && e.size < kMiniStreamCutoff;
    const std::uint32_t unit = chain.mini ? kMiniSectorSize : kSectorSize;
    const std::uint64_t count = Units(e.size, unit);
    const std::uint64_t limit = chain.mini ? Units(entries_[0].size, kMiniSectorSize)
                                           : (read_only_ ? file_sectors_ : nsectors_);
    // Checked before memory is reserved, so that a false size in the entry cannot ask for more ids
    // than the file can have.
    if (count > limit) return kStgEDocfileCorrupt;
    chain.ids.reserve(count);
    std::vector<bool> seen(limit, false);
    std::uint32_t id = e.start;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Every id lies inside its area and appears once, so the chain is no cycle.
        if (id >= limit || seen[id]) return kStgEDocfileCorrupt;
        seen[id] = true;
        chain.ids.push_back(id);
        const Status st = chain.mini ? NextMini(id, &id) : Next(id, &id);
        if (st != 0) return st;
    }
    auto [it, inserted] = chains_.emplace(entry, std::move(chain));
    *out = &it->second;
    return 0;
}

// Translates a mini sector into a file offset through the chain of the root. With 8 mini sectors
// to a sector, number 19 lies in the root's sector at index 2, 192 bytes in.
Status FileState::MiniOffset(std::uint32_t mini, std::uint64_t* at) {
    Chain* root = nullptr;
    if (const Status st = GetChain(0, &root); st != 0) return st;
    const std::size_t container = mini / kMiniPerSector;
    if (container >= root->ids.size()) return kStgEDocfileCorrupt;
    *at = SectorOffset(root->ids[container]) + (mini % kMiniPerSector) * kMiniSectorSize;
    return 0;
}

// The staged content, where there is one, is newer than the entry, so its length is the valid
// size.
std::uint64_t FileState::SizeOf(std::uint32_t entry) const {
    if (auto it = staged_.find(entry); it != staged_.end()) return it->second.size();
    return entries_[entry].size;
}

// Reads up to the end of the stream and reports the length in bytes_read, which stays 0 on an
// error. Staged content is served from memory; otherwise the chain is cut into pieces that lie
// together in the file, with one read for each.
Status FileState::ReadAt(std::uint32_t entry, std::uint64_t offset, std::span<std::uint8_t> out,
                         std::size_t* bytes_read) {
    *bytes_read = 0;
    const std::uint64_t size = SizeOf(entry);
    // Reading at or past the end is no error; it succeeds with 0 bytes.
    if (offset >= size || out.empty()) return 0;
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - offset));
    if (auto it = staged_.find(entry); it != staged_.end()) {
        std::memcpy(out.data(), it->second.data() + offset, length);
        *bytes_read = length;
        return 0;
    }
    Chain* chain = nullptr;
    if (const Status st = GetChain(entry, &chain); st != 0) return st;
    const std::uint32_t unit = chain->mini ? kMiniSectorSize : kSectorSize;
    // The sectors the read covers are asked for at once when they lie in more than one run.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (std::size_t i = static_cast<std::size_t>(offset / unit);
         i <= (offset + length - 1) / unit && i < chain->ids.size(); ++i) {
        std::uint32_t sector = chain->ids[i];
        if (chain->mini) {
            std::uint64_t at = 0;
            // This loop only collects hints, so an error just ends it; the reading loop below
            // meets the same error and returns it.
            if (MiniOffset(chain->ids[i], &at) != 0) break;
            sector = static_cast<std::uint32_t>(at / kSectorSize - 1);
        }
        // Several mini sectors usually share one container sector, which is then listed once.
        if (!runs.empty() && sector + 1 == runs.back().first + runs.back().second) continue;
        if (!runs.empty() && sector == runs.back().first + runs.back().second) {
            ++runs.back().second;
            continue;
        }
        runs.emplace_back(sector, 1);
    }
    if (runs.size() > 1) Prefetch(std::move(runs));
    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t position = offset + done;
        const std::size_t index = static_cast<std::size_t>(position / unit);
        const std::uint32_t within = static_cast<std::uint32_t>(position % unit);
        if (chain->mini) {
            // One read for the mini sectors that lie one after the other in the file: in the
            // same container sector, or in containers that follow each other.
            std::uint64_t at = 0;
            if (const Status st = MiniOffset(chain->ids[index], &at); st != 0) return st;
            std::size_t n = std::min<std::size_t>(unit - within, length - done);
            for (std::size_t next = index + 1; done + n < length && next < chain->ids.size();
                 ++next) {
                std::uint64_t next_at = 0;
                // The next mini sector joins the read only if it lies exactly where the bytes so
                // far would continue, counted from the start of the first one.
                if (MiniOffset(chain->ids[next], &next_at) != 0 ||
                    next_at != at + (next - index) * unit) {
                    break;
                }
                n += std::min<std::size_t>(unit, length - done - n);
            }
            if (const Status st = ReadBytes(at + within, out.subspan(done, n)); st != 0) return st;
            done += n;
            continue;
        }
        // One read for a run of consecutive sectors.
        std::size_t run = 1;
        // Extends the run only while it is shorter than what is wanted. For 1000 bytes from byte
        // 100 of a sector, one sector gives 412, two give 924 and three are enough, so the run
        // stops at 3.
        while (index + run < chain->ids.size() &&
               chain->ids[index + run] == chain->ids[index] + run &&
               std::uint64_t{run} * unit - within < length - done) {
            ++run;
        }
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::uint64_t{run} * unit - within, length - done));
        const Status st = ReadBytes(SectorOffset(chain->ids[index]) + within, out.subspan(done, n));
        if (st != 0) return st;
        done += n;
    }
    *bytes_read = length;
    return 0;
}

bool FileState::FindChild(std::u16string_view name, std::uint32_t* entry) const {
    const auto it = child_by_name_.find(NameKey(name));
    if (it == child_by_name_.end()) return false;
    *entry = it->second;
    return true;
}

bool FileState::IsOpen(std::uint32_t entry) const {
    auto it = open_count_.find(entry);
    return it != open_count_.end() && it->second > 0;
}

// Opens or creates a stream below the root and counts it as open. A stream can be open once at a
// time, and the count rises only at the end, so a failed open leaves none behind.
Status FileState::OpenStream(std::u16string_view name, StreamDisposition disposition,
                             std::uint32_t* entry) {
    if (const Status st = ValidateName(name); st != 0) return st;
    std::uint32_t index = 0;
    const bool exists = FindChild(name, &index);
    const bool creates = disposition == StreamDisposition::kCreateNew ||
                         disposition == StreamDisposition::kCreateOrReplace ||
                         (disposition == StreamDisposition::kOpenOrCreate && !exists);
    // Tested before anything is changed; for kOpenOrCreate it matters only if the name does not
    // exist yet.
    if (creates && read_only_) return kStgEAccessDenied;
    if (exists) {
        if (disposition == StreamDisposition::kCreateNew) return kStgEFileAlreadyExists;
        if (IsOpen(index)) return kStgEAccessDenied;
        if (disposition == StreamDisposition::kCreateOrReplace) {
            if (entries_[index].type != kTypeStream) {
                // A storage cannot be turned into a stream in place. Once it is destroyed, the
                // second call normally finds no such name and creates the stream.
                if (const Status st = Destroy(name); st != 0) return st;
                return OpenStream(name, disposition, entry);
            }
            if (const Status st = Resize(index, 0); st != 0) return st;
        } else if (entries_[index].type != kTypeStream) {
            return kStgEAccessDenied;
        }
        Chain* chain = nullptr;
        // The chain is not used here; loading it now makes a damaged chain fail the open and not a
        // later read.
        if (const Status st = GetChain(index, &chain); st != 0) return st;
    } else {
        if (disposition == StreamDisposition::kOpenExisting) return kStgEFileNotFound;
        index = AllocEntry();
        DirEntry created;
        created.name = std::u16string(name);
        created.type = kTypeStream;
        SetEntry(index, std::move(created));
        children_.push_back(index);
        child_by_name_.emplace(NameKey(name), index);
        // An empty stream is below the mini stream cutoff, so its chain starts as an empty mini
        // chain. The assignment also replaces a chain still cached under this index.
        chains_[index] = Chain{true, {}};
        tree_dirty_ = true;
    }
    ++open_count_[index];
    *entry = index;
    return 0;
}

void FileState::CloseStream(std::uint32_t entry, std::uint64_t epoch) {
    // A close with another epoch does nothing, so it cannot lower the count of a stream opened
    // under the current one.
    if (epoch != epoch_) return;
    if (auto it = open_count_.find(entry); it != open_count_.end() && --it->second <= 0) {
        open_count_.erase(it);
    }
}

// Removes an element that is not open, with whatever DestroyTree finds below it, and then takes it
// out of both lookups. These are left alone if DestroyTree fails.
Status FileState::Destroy(std::u16string_view name) {
    if (read_only_) return kStgEAccessDenied;
    std::uint32_t index = 0;
    if (!FindChild(name, &index)) return kStgEFileNotFound;
    if (IsOpen(index)) return kStgEAccessDenied;
    if (const Status st = DestroyTree(index); st != 0) return st;
    children_.erase(std::find(children_.begin(), children_.end(), index));
    const std::u16string key = NameKey(name);
    child_by_name_.erase(key);
    for (const std::uint32_t other : children_) {  // a damaged file may repeat a name
        if (NameKey(entries_[other].name) == key) {
            child_by_name_.emplace(key, other);
            break;
        }
    }
    tree_dirty_ = true;
    modified_ = true;
    return 0;
}

// Changes the name in place; the entry keeps its index, and the content is not touched.
Status FileState::Rename(std::u16string_view old_name, std::u16string_view new_name) {
    if (read_only_) return kStgEAccessDenied;
    if (const Status st = ValidateName(new_name); st != 0) return st;
    std::uint32_t index = 0;
    if (!FindChild(old_name, &index)) return kStgEFileNotFound;
    std::uint32_t other = 0;
    // A new name whose key equals the old one finds the same entry and is let through, so the
    // spelling alone can change.
    if (FindChild(new_name, &other) && other != index) return kStgEFileAlreadyExists;
    if (IsOpen(index)) return kStgEAccessDenied;
    DirEntry entry = entries_[index];
    entry.name = std::u16string(new_name);
    SetEntry(index, std::move(entry));
    // The old key must go first: if both names have the same key, erasing afterwards would remove
    // the new mapping.
    child_by_name_.erase(NameKey(old_name));
    child_by_name_[NameKey(new_name)] = index;
    tree_dirty_ = true;
    return 0;
}

Status FileState::List(std::vector<ElementInfo>* out) const {
    // Sorts a copy, so children_ keeps its own order.
    std::vector<std::uint32_t> order = children_;
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
        return CompareNames(entries_[a].name, entries_[b].name) < 0;
    });
    std::vector<ElementInfo> list;
    list.reserve(order.size());
    for (const std::uint32_t index : order) {
        const DirEntry& e = entries_[index];
        ElementInfo info;
        info.name = e.name;
        info.type = e.type == kTypeStorage ? ElementType::kStorage : ElementType::kStream;
        // Goes through SizeOf so that a stream with staged content shows its current length; a
        // storage is listed with size 0.
        info.size = e.type == kTypeStream ? SizeOf(index) : 0;
        list.push_back(std::move(info));
    }
    *out = std::move(list);
    return 0;
}

}  // namespace nfx::cfb::internal
