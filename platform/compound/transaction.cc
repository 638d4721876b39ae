// The writer's working transaction: copy-on-write of sectors, allocation that respects readers'
// leases, and the commit that ends in one header write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>

#include "platform/compound/internal/file_locks.h"
#include "platform/compound/internal/file_state.h"

namespace nfx::cfb::internal {

namespace {

using namespace nfx::platform;  // status codes

// Streams written inside a read-only file live in memory; beyond this they are refused.
constexpr std::uint64_t kStagedLimit = std::uint64_t{256} << 20;

constexpr std::uint64_t SectorOffset(std::uint32_t sector) {
    return (std::uint64_t{sector} + 1) * kSectorSize;
}

constexpr std::uint64_t Units(std::uint64_t bytes, std::uint32_t unit) {
    return (bytes + unit - 1) / unit;
}

// A directory or mini stream container that a commit changes is laid out again as one run when
// it lies in more runs than this, and either the commit wrote an eighth of it anyway or it lies in
// more runs than a quarter of its sectors: a reader follows each run through the FAT sectors
// that link them, one read after the other, and the copying stays within about eight times what
// the commits write there themselves (sectors that move alone add at most two runs each).
constexpr std::size_t kMaxRuns = 8;
// Sectors this near the directory, the mini FAT or the mini stream container count as beside them.
constexpr std::uint32_t kOpenGap = 16;
// A mini stream container is copied only while it is at most this large (1 MB).
constexpr std::size_t kMaxMovedContainerSectors = 2048;

bool WorthOneRun(std::size_t sectors, std::size_t runs, std::size_t changed) {
    return runs > kMaxRuns && (sectors <= 8 * changed || runs > sectors / 4);
}

std::size_t Runs(const std::vector<std::uint32_t>& sectors) {
    std::size_t runs = sectors.empty() ? 0 : 1;
    for (std::size_t i = 1; i < sectors.size(); ++i) {
        if (sectors[i] != sectors[i - 1] + 1) ++runs;
    }
    return runs;
}

}  // namespace

void FileState::SetFat(std::uint32_t sector, std::uint32_t value) {
    fat_.Set(sector, value);
    dirty_fat_pages_.insert(sector / kIdsPerSector);
    modified_ = true;
}

void FileState::SetMini(std::uint32_t mini, std::uint32_t value) {
    minifat_.Set(mini, value);
    dirty_minifat_pages_.insert(mini / kIdsPerSector);
    modified_ = true;
}

void FileState::SetEntry(std::uint32_t index, DirEntry entry) {
    entries_.Set(index, std::move(entry));
    dirty_dir_sectors_.insert(index / kEntriesPerSector);
    modified_ = true;
}

bool FileState::IsFresh(std::uint32_t sector) const {
    return sector < fresh_.size() && fresh_[sector];
}

void FileState::MarkFresh(std::uint32_t sector) {
    if (sector >= fresh_.size()) fresh_.resize(std::size_t{sector} + 1, false);
    fresh_[sector] = true;
    fresh_list_.push_back(sector);
}

void FileState::ReleasePending() {
    while (!pending_.empty() && !AnyLeaseOutside(fd_, pending_.front().first, generation_)) {
        reusable_.insert(pending_.front().second.begin(), pending_.front().second.end());
        pending_.pop_front();
    }
}

std::uint32_t FileState::Alloc() {
    if (pool_next_ < pool_end_) {
        modified_ = true;
        return pool_next_++;  // fresh since the run was taken
    }
    // One look at the readers' leases per transaction is enough: sectors a lease holds back now
    // are looked at again by the next transaction.
    if (reusable_.empty() && !pending_checked_) {
        pending_checked_ = true;
        ReleasePending();
    }
    std::uint32_t sector;
    if (!reusable_.empty()) {
        sector = *reusable_.begin();
        reusable_.erase(reusable_.begin());
    } else {
        sector = nsectors_++;
        CoverSectors();
    }
    MarkFresh(sector);
    modified_ = true;
    return sector;
}

std::uint32_t FileState::AllocRun(std::uint32_t count) {
    if (count == 1) return Alloc();
    if (pool_end_ - pool_next_ >= count) {
        pool_next_ += count;
        modified_ = true;
        return pool_next_ - count;
    }
    const auto find = [this, count](std::uint32_t* first) {
        std::uint32_t length = 0;
        for (const std::uint32_t s : reusable_) {
            if (length > 0 && s == *first + length) {
                ++length;
            } else {
                *first = s;
                length = 1;
            }
            if (length == count) return true;
        }
        return false;
    };
    std::uint32_t first = 0;
    bool found = find(&first);
    if (!found && !pending_checked_) {
        pending_checked_ = true;
        ReleasePending();
        found = find(&first);
    }
    if (found) {
        reusable_.erase(reusable_.find(first), reusable_.upper_bound(first + count - 1));
    } else {
        // New FAT sectors that the run needs go behind it.
        first = nsectors_;
        nsectors_ += count;
        CoverSectors();
    }
    for (std::uint32_t i = 0; i < count; ++i) MarkFresh(first + i);
    modified_ = true;
    return first;
}

void FileState::ReleasePool() {
    for (; pool_next_ < pool_end_; ++pool_next_) {
        fresh_[pool_next_] = false;
        reusable_.insert(pool_next_);
    }
    for (std::uint32_t i = 0; i < pool_difat_; ++i) {
        fresh_[pool_run_.first + i] = false;
        reusable_.insert(pool_run_.first + i);
    }
    pool_difat_ = 0;
}

void FileState::CoverSectors() {
    // A new FAT sector goes right behind the sectors that needed it; a new DIFAT sector right
    // behind that. A run of many sectors can leave a new FAT or DIFAT sector past the range the
    // pages added so far cover, so their own FAT entries are set once the FAT covers every sector.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> own_entries;
    while (nsectors_ > fat_.size()) {
        const std::uint32_t page = static_cast<std::uint32_t>(fat_sectors_.size());
        const std::uint32_t location = nsectors_++;
        fat_.Grow(fat_.size() + kIdsPerSector, kFreeSect);
        fat_loaded_.push_back(true);
        fat_sectors_.PushBack(location);
        MarkFresh(location);
        own_entries.emplace_back(location, kFatSect);
        if (page < kHeaderDifatIds) continue;
        const std::uint32_t k = (page - kHeaderDifatIds) / kDifatIdsPerSector;
        dirty_difat_.insert(k);
        if (k >= difat_sectors_.size()) {
            const std::uint32_t difat = nsectors_++;
            difat_sectors_.PushBack(difat);
            MarkFresh(difat);
            own_entries.emplace_back(difat, kDifSect);
            if (k > 0) dirty_difat_.insert(k - 1);  // its predecessor points at it
        }
    }
    for (const auto& [sector, value] : own_entries) SetFat(sector, value);
}

void FileState::Free(std::uint32_t sector) {
    SetFat(sector, kFreeSect);
    if (IsFresh(sector)) {
        // Never part of a committed state: nobody can be reading it.
        fresh_[sector] = false;
        reusable_.insert(sector);
    } else {
        freed_in_txn_.push_back(sector);
    }
}

Status FileState::AllocMini(std::uint32_t* out) {
    if (!mini_free_.empty()) {
        *out = *mini_free_.begin();
        mini_free_.erase(mini_free_.begin());
        return 0;
    }
    Chain* root = nullptr;
    if (const Status st = GetChain(0, &root); st != 0) return st;
    const std::uint64_t mini = Units(entries_[0].size, kMiniSectorSize);
    if (mini >= kMaxRegSect) return kStgEMediumFull;
    DirEntry root_entry = entries_[0];
    root_entry.size = (mini + 1) * kMiniSectorSize;
    const std::uint64_t needed = Units(root_entry.size, kSectorSize);
    SetEntry(0, std::move(root_entry));
    while (root->ids.size() < needed) Append(0, root, Alloc());
    while (minifat_.size() <= mini) {
        const std::uint32_t sector = Alloc();
        if (!minifat_chain_.empty()) SetFat(minifat_chain_.back(), sector);
        SetFat(sector, kEndOfChain);
        minifat_chain_.PushBack(sector);
        minifat_.Grow(minifat_.size() + kIdsPerSector, kFreeSect);
        dirty_minifat_pages_.insert(static_cast<std::uint32_t>(minifat_chain_.size() - 1));
    }
    *out = static_cast<std::uint32_t>(mini);
    return 0;
}

void FileState::FreeMini(std::uint32_t mini) {
    // A mini sector can be reused at once: its container sector is copied before any write, so
    // readers of older generations keep the old container.
    SetMini(mini, kFreeSect);
    mini_free_.insert(mini);
}

std::uint32_t FileState::AllocEntry() {
    for (std::uint32_t i = 1; i < entries_.size(); ++i) {
        if (entries_[i].type == kTypeEmpty) return i;
    }
    const std::uint32_t sector = Alloc();
    SetFat(dir_chain_.back(), sector);
    SetFat(sector, kEndOfChain);
    dir_chain_.PushBack(sector);
    const std::uint32_t first = static_cast<std::uint32_t>(entries_.size());
    for (std::uint32_t i = 0; i < kEntriesPerSector; ++i) entries_.PushBack(DirEntry{});
    dirty_dir_sectors_.insert(first / kEntriesPerSector);
    return first;
}

void FileState::Append(std::uint32_t entry, Chain* chain, std::uint32_t id) {
    if (chain->ids.empty()) {
        DirEntry e = entries_[entry];
        e.start = id;
        SetEntry(entry, std::move(e));
    } else if (chain->mini) {
        SetMini(chain->ids.back(), id);
    } else {
        SetFat(chain->ids.back(), id);
    }
    if (chain->mini) {
        SetMini(id, kEndOfChain);
    } else {
        SetFat(id, kEndOfChain);
    }
    chain->ids.push_back(id);
}

void FileState::Replace(std::uint32_t entry, Chain* chain, std::size_t index, std::uint32_t id) {
    const std::uint32_t old = chain->ids[index];
    SetFat(id, fat_[old]);
    if (index == 0) {
        DirEntry e = entries_[entry];
        e.start = id;
        SetEntry(entry, std::move(e));
    } else {
        SetFat(chain->ids[index - 1], id);
    }
    chain->ids[index] = id;
    Free(old);
}

void FileState::FreeChain(std::uint32_t entry, Chain* chain) {
    for (const std::uint32_t id : chain->ids) {
        if (chain->mini) {
            FreeMini(id);
        } else {
            Free(id);
        }
    }
    chain->ids.clear();
    DirEntry e = entries_[entry];
    e.start = kEndOfChain;
    e.size = 0;
    SetEntry(entry, std::move(e));
}

Status FileState::WriteRegular(std::uint32_t entry, Chain* chain, std::uint64_t offset,
                               std::span<const std::uint8_t> data) {
    if (entry != 0 && written_tails_.size() < kMaxTails &&
        std::find(written_tails_.begin(), written_tails_.end(), entry) == written_tails_.end()) {
        written_tails_.push_back(entry);
    }
    const std::uint64_t end = offset + data.size();
    const std::size_t old_count = chain->ids.size();
    while (chain->ids.size() < Units(end, kSectorSize)) Append(entry, chain, Alloc());
    std::uint8_t buffer[kSectorSize];
    std::size_t done = 0;
    while (done < data.size()) {
        const std::uint64_t position = offset + done;
        const std::size_t index = static_cast<std::size_t>(position / kSectorSize);
        const std::uint32_t within = static_cast<std::uint32_t>(position % kSectorSize);
        const std::size_t n = std::min<std::size_t>(kSectorSize - within, data.size() - done);
        const std::uint32_t sector = chain->ids[index];
        Status st = 0;
        if (index >= old_count && n == kSectorSize) {
            // New sectors, whole: one write for a run of consecutive ones.
            std::size_t run = 1;
            while (index + run < chain->ids.size() && chain->ids[index + run] == sector + run &&
                   data.size() - done >= (run + 1) * kSectorSize) {
                ++run;
            }
            st = WriteBytes(SectorOffset(sector), data.subspan(done, run * kSectorSize));
            if (st != 0) return st;
            done += run * kSectorSize;
            continue;
        }
        if (index >= old_count) {
            std::memset(buffer, 0, sizeof buffer);
            std::memcpy(buffer + within, data.data() + done, n);
            st = WriteBytes(SectorOffset(sector), buffer);
        } else if (IsFresh(sector)) {
            st = WriteBytes(SectorOffset(sector) + within, data.subspan(done, n));
        } else {
            st = CopySector(entry, chain, index, within, data.subspan(done, n));
        }
        if (st != 0) return st;
        done += n;
    }
    GrowTo(entry, end);
    return 0;
}

Status FileState::WriteMiniBytes(std::uint32_t mini, std::uint32_t offset,
                                 std::span<const std::uint8_t> data) {
    Chain* root = nullptr;
    if (const Status st = GetChain(0, &root); st != 0) return st;
    const std::size_t container = mini / kMiniPerSector;
    if (container >= root->ids.size()) return kStgEDocfileCorrupt;
    const std::uint32_t within = (mini % kMiniPerSector) * kMiniSectorSize + offset;
    const std::uint32_t sector = root->ids[container];
    if (!IsFresh(sector)) return CopySector(0, root, container, within, data);
    return WriteBytes(SectorOffset(sector) + within, data);
}

Status FileState::CopySector(std::uint32_t entry, Chain* chain, std::size_t index,
                             std::uint32_t offset, std::span<const std::uint8_t> data) {
    // The sector is live in the committed state: its changed copy goes to a free sector.
    std::uint8_t buffer[kSectorSize];
    if (const Status st = ReadSector(chain->ids[index], buffer); st != 0) return st;
    std::memcpy(buffer + offset, data.data(), data.size());
    const std::uint32_t copy = Alloc();
    Replace(entry, chain, index, copy);
    return WriteBytes(SectorOffset(copy), buffer);
}

void FileState::GrowTo(std::uint32_t entry, std::uint64_t size) {
    if (size <= entries_[entry].size) return;
    DirEntry e = entries_[entry];
    e.size = size;
    SetEntry(entry, std::move(e));
}

Status FileState::WriteMini(std::uint32_t entry, Chain* chain, std::uint64_t offset,
                            std::span<const std::uint8_t> data) {
    const std::uint64_t end = offset + data.size();
    const std::size_t old_count = chain->ids.size();
    while (chain->ids.size() < Units(end, kMiniSectorSize)) {
        std::uint32_t mini = 0;
        if (const Status st = AllocMini(&mini); st != 0) return st;
        Append(entry, chain, mini);
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const std::uint64_t position = offset + done;
        const std::size_t index = static_cast<std::size_t>(position / kMiniSectorSize);
        const std::uint32_t within = static_cast<std::uint32_t>(position % kMiniSectorSize);
        const std::size_t n = std::min<std::size_t>(kMiniSectorSize - within, data.size() - done);
        Status st;
        if (index >= old_count) {
            std::uint8_t buffer[kMiniSectorSize] = {};
            std::memcpy(buffer + within, data.data() + done, n);
            st = WriteMiniBytes(chain->ids[index], 0, buffer);
        } else {
            st = WriteMiniBytes(chain->ids[index], within, data.subspan(done, n));
        }
        if (st != 0) return st;
        done += n;
    }
    GrowTo(entry, end);
    return 0;
}

Status FileState::Convert(std::uint32_t entry, bool to_mini, std::uint64_t keep) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(keep));
    std::size_t read = 0;
    if (const Status st = ReadAt(entry, 0, data, &read); st != 0) return st;
    if (read != data.size()) return kStgEDocfileCorrupt;
    Chain* chain = nullptr;
    if (const Status st = GetChain(entry, &chain); st != 0) return st;
    FreeChain(entry, chain);
    chain->mini = to_mini;
    return to_mini ? WriteMini(entry, chain, 0, data) : WriteRegular(entry, chain, 0, data);
}

Status FileState::WriteChunk(std::uint32_t entry, std::uint64_t offset,
                             std::span<const std::uint8_t> data) {
    Chain* chain = nullptr;
    if (const Status st = GetChain(entry, &chain); st != 0) return st;
    if (chain->mini && offset + data.size() >= kMiniStreamCutoff) {
        if (const Status st = Convert(entry, false, entries_[entry].size); st != 0) return st;
    }
    return chain->mini ? WriteMini(entry, chain, offset, data)
                       : WriteRegular(entry, chain, offset, data);
}

Status FileState::WriteZeros(std::uint32_t entry, std::uint64_t offset, std::uint64_t count) {
    static const std::vector<std::uint8_t> kZeros(std::size_t{64} << 10, 0);
    while (count > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeros.size()));
        if (const Status st = WriteChunk(entry, offset, std::span(kZeros).first(n)); st != 0) {
            return st;
        }
        offset += n;
        count -= n;
    }
    return 0;
}

void FileState::Shrink(std::uint32_t entry, Chain* chain, std::uint64_t size) {
    const std::uint64_t keep = Units(size, chain->mini ? kMiniSectorSize : kSectorSize);
    while (chain->ids.size() > keep) {
        const std::uint32_t id = chain->ids.back();
        chain->ids.pop_back();
        if (chain->mini) {
            FreeMini(id);
        } else {
            Free(id);
        }
    }
    DirEntry e = entries_[entry];
    if (chain->ids.empty()) {
        e.start = kEndOfChain;
    } else if (chain->mini) {
        SetMini(chain->ids.back(), kEndOfChain);
    } else {
        SetFat(chain->ids.back(), kEndOfChain);
    }
    e.size = size;
    SetEntry(entry, std::move(e));
}

Status FileState::Stage(std::uint32_t entry, std::vector<std::uint8_t>** out) {
    if (auto it = staged_.find(entry); it != staged_.end()) {
        *out = &it->second;
        return 0;
    }
    // The chain is checked against the file before its size decides an allocation.
    Chain* chain = nullptr;
    if (const Status st = GetChain(entry, &chain); st != 0) return st;
    if (entries_[entry].size > kStagedLimit) return kStgEInsufficientMemory;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(entries_[entry].size));
    std::size_t read = 0;
    if (const Status st = ReadAt(entry, 0, data, &read); st != 0) return st;
    if (read != data.size()) return kStgEDocfileCorrupt;
    *out = &(staged_[entry] = std::move(data));
    return 0;
}

Status FileState::WriteAt(std::uint32_t entry, std::uint64_t offset,
                          std::span<const std::uint8_t> data) {
    if (data.empty()) return 0;
    if (offset > kMaxStreamSize || data.size() > kMaxStreamSize - offset) {
        return kStgEInvalidParameter;
    }
    const std::uint64_t end = offset + data.size();
    if (read_only_) {
        std::vector<std::uint8_t>* staged = nullptr;
        if (const Status st = Stage(entry, &staged); st != 0) return st;
        if (end > kStagedLimit) return kStgEInsufficientMemory;
        if (end > staged->size()) staged->resize(static_cast<std::size_t>(end), 0);
        std::memcpy(staged->data() + offset, data.data(), data.size());
        return 0;
    }
    if (broken_) return kStgECantSave;
    const std::uint64_t size = entries_[entry].size;
    Status st = offset > size ? WriteZeros(entry, size, offset - size) : 0;
    if (st == 0) st = WriteChunk(entry, offset, data);
    broken_ = st != 0;
    return st;
}

Status FileState::Resize(std::uint32_t entry, std::uint64_t size) {
    if (size > kMaxStreamSize) return kStgEInvalidParameter;
    if (read_only_) {
        std::vector<std::uint8_t>* staged = nullptr;
        if (const Status st = Stage(entry, &staged); st != 0) return st;
        if (size > kStagedLimit) return kStgEInsufficientMemory;
        staged->resize(static_cast<std::size_t>(size), 0);
        return 0;
    }
    if (broken_) return kStgECantSave;
    const std::uint64_t old = entries_[entry].size;
    if (size == old) return 0;
    Chain* chain = nullptr;
    Status st = GetChain(entry, &chain);
    if (st == 0) {
        if (size > old) {
            st = WriteZeros(entry, old, size - old);
        } else if (!chain->mini && size < kMiniStreamCutoff) {
            st = Convert(entry, true, size);
        } else {
            Shrink(entry, chain, size);
        }
    }
    broken_ = st != 0;
    return st;
}

Status FileState::DestroyTree(std::uint32_t top) {
    std::vector<bool> seen(entries_.size(), false);
    std::vector<std::uint32_t> todo{top};
    // Below the element itself, its whole subtree goes: children and their siblings. Each entry is
    // taken once, so the walk ends.
    while (!todo.empty()) {
        const std::uint32_t index = todo.back();
        todo.pop_back();
        if (index == 0 || index >= entries_.size() || seen[index]) return kStgEDocfileCorrupt;
        seen[index] = true;
        const DirEntry entry = entries_[index];
        if (index != top) {
            if (entry.left != kNoStream) todo.push_back(entry.left);
            if (entry.right != kNoStream) todo.push_back(entry.right);
        }
        if (entry.child != kNoStream) todo.push_back(entry.child);
        if (entry.type == kTypeStream) {
            Chain* chain = nullptr;
            if (const Status st = GetChain(index, &chain); st != 0) return st;
            FreeChain(index, chain);
            chains_.erase(index);
        }
        staged_.erase(index);
        SetEntry(index, DirEntry{});
    }
    return 0;
}

void FileState::RebuildTree() {
    if (!tree_dirty_) return;
    tree_dirty_ = false;
    std::sort(children_.begin(), children_.end(), [this](std::uint32_t a, std::uint32_t b) {
        return CompareNames(entries_[a].name, entries_[b].name) < 0;
    });
    // A balanced tree from the sorted names: every path from the top to a leaf differs in length
    // by at most one, so the nodes of an incomplete last level are red and all others black.
    const std::size_t n = children_.size();
    const int height = static_cast<int>(std::bit_width(n));
    const bool complete = n == (std::size_t{1} << height) - 1;
    struct Builder {
        FileState* self;
        int red_depth;
        std::uint32_t Build(std::size_t lo, std::size_t hi, int depth) {
            if (lo >= hi) return kNoStream;
            const std::size_t mid = lo + (hi - lo) / 2;
            const std::uint32_t index = self->children_[mid];
            const std::uint32_t left = Build(lo, mid, depth + 1);
            const std::uint32_t right = Build(mid + 1, hi, depth + 1);
            const std::uint8_t color = depth == red_depth ? kRed : kBlack;
            const DirEntry& e = self->entries_[index];
            if (e.left != left || e.right != right || e.color != color) {
                DirEntry changed = e;
                changed.left = left;
                changed.right = right;
                changed.color = color;
                self->SetEntry(index, std::move(changed));
            }
            return index;
        }
    };
    Builder builder{this, complete ? -1 : height - 1};
    const std::uint32_t top = builder.Build(0, n, 0);
    if (entries_[0].child != top) {
        DirEntry root = entries_[0];
        root.child = top;
        SetEntry(0, std::move(root));
    }
}

void FileState::RelocateInChain(UndoVector<std::uint32_t>* chain, std::size_t index) {
    const std::uint32_t old = (*chain)[index];
    const std::uint32_t copy = Alloc();
    SetFat(copy, fat_[old]);
    if (index > 0) SetFat((*chain)[index - 1], copy);
    chain->Set(index, copy);
    Free(old);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> FileState::MovableTails() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tails;
    for (const std::uint32_t entry : written_tails_) {
        const auto it = chains_.find(entry);
        if (it == chains_.end() || it->second.mini || it->second.ids.empty() ||
            entries_[entry].size % kSectorSize == 0) {
            continue;
        }
        const std::uint32_t last = it->second.ids.back();
        const auto known = known_.find(last);
        if (IsFresh(last) && known != known_.end() && known->second.unwritten) {
            tails.emplace_back(entry, last);
        }
    }
    return tails;
}

void FileState::MoveTailsIntoPool() {
    for (const auto& [entry, last] : MovableTails()) {
        if (pool_next_ == pool_end_) break;
        Chain& chain = chains_.find(entry)->second;
        const std::uint32_t copy = Alloc();
        auto node = known_.extract(last);
        node.key() = copy;
        known_.erase(copy);  // what the file held there from an earlier commit
        known_.insert(std::move(node));
        Replace(entry, &chain, chain.ids.size() - 1, copy);
    }
}

void FileState::MoveChainToRun(UndoVector<std::uint32_t>* chain) {
    const std::uint32_t count = static_cast<std::uint32_t>(chain->size());
    const std::uint32_t first = AllocRun(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        SetFat(first + i, i + 1 < count ? first + i + 1 : kEndOfChain);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t old = (*chain)[i];
        chain->Set(i, first + i);
        Free(old);
    }
}

Status FileState::CompactMiniContainer() {
    const auto it = chains_.find(0);
    if (it == chains_.end()) return 0;  // not looked at in this transaction
    std::vector<std::uint32_t>& ids = it->second.ids;
    const std::size_t changed = static_cast<std::size_t>(
        std::count_if(ids.begin(), ids.end(), [this](std::uint32_t s) { return IsFresh(s); }));
    if (changed == 0 || ids.size() > kMaxMovedContainerSectors ||
        !WorthOneRun(ids.size(), Runs(ids), changed)) {
        return 0;
    }
    // The content moves first; the chain changes only once the copy is written.
    std::vector<std::uint8_t> bytes;
    if (const Status st = ReadChain(ids, &bytes); st != 0) return st;
    const std::uint32_t count = static_cast<std::uint32_t>(ids.size());
    const std::uint32_t first = AllocRun(count);
    if (const Status st = WriteBytes(SectorOffset(first), bytes); st != 0) {
        for (std::uint32_t i = 0; i < count; ++i) Free(first + i);
        return st;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        SetFat(first + i, i + 1 < count ? first + i + 1 : kEndOfChain);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t old = ids[i];
        ids[i] = first + i;
        Free(old);
    }
    DirEntry root = entries_[0];
    root.start = first;
    SetEntry(0, std::move(root));
    return 0;
}

void FileState::RelocateMetadata() {
    // Every metadata sector that changed and is live in the committed state moves to a free
    // sector. Moving one changes FAT entries (and DIFAT entries), which may make further FAT and
    // DIFAT sectors dirty; repeat until every dirty sector is fresh.
    // What an open reads first stays in few runs: a directory that a commit changes is laid out
    // again as one run once it lies in too many (WorthOneRun), and the DIFAT, a chain that a
    // reader can only follow sector by sector, always moves whole into one run in chain order.
    if (!dirty_dir_sectors_.empty() &&
        WorthOneRun(dir_chain_.size(), Runs(dir_chain_.values()), dirty_dir_sectors_.size())) {
        MoveChainToRun(&dir_chain_);
        for (std::uint32_t k = 0; k < dir_chain_.size(); ++k) dirty_dir_sectors_.insert(k);
    }
    // The mini FAT likewise: it grows a sector at a time between the mini stream's.
    if (!dirty_minifat_pages_.empty() &&
        WorthOneRun(minifat_chain_.size(), Runs(minifat_chain_.values()),
                    dirty_minifat_pages_.size())) {
        MoveChainToRun(&minifat_chain_);
        for (std::uint32_t p = 0; p < minifat_chain_.size(); ++p) dirty_minifat_pages_.insert(p);
    }
    // The sectors this is likely to move, taken as one run: every changed metadata sector still
    // live in the committed state, the DIFAT, and a few FAT sectors that the moves change.
    std::size_t expected = 4 + difat_sectors_.size();
    for (const std::uint32_t k : dirty_dir_sectors_) expected += IsFresh(dir_chain_[k]) ? 0u : 1u;
    for (const std::uint32_t p : dirty_minifat_pages_) {
        expected += IsFresh(minifat_chain_[p]) ? 0u : 1u;
    }
    for (const std::uint32_t p : dirty_fat_pages_) expected += IsFresh(fat_sectors_[p]) ? 0u : 1u;
    // The FAT sectors that map what an open reads first join the run even when this transaction
    // wrote them already elsewhere (a FAT sector that the file's growth added among a stream's
    // sectors): an open then asks the disk for that run, not for everything in between.
    for (const std::uint32_t p : OpenFatPages()) expected += IsFresh(fat_sectors_[p]) ? 1u : 0u;
    // The partly filled last sectors of the streams written: they join the run behind the DIFAT.
    expected += MovableTails().size();
    // The run of the commit before last when it is free whole and long enough: the commit before
    // freed it, and what this commit lays out there as that one did (the DIFAT first, at the
    // same place) often holds its bytes already and is not written again. Else the first free
    // run; the file grows for it only when no such run is free; the runs of the commits before
    // come free again once no reader holds them.
    if (!pending_checked_) {
        pending_checked_ = true;
        ReleasePending();
    }
    std::uint32_t pool_first = 0;
    std::uint32_t pool_count = static_cast<std::uint32_t>(expected);
    const auto [at, length] = recent_pools_[1];
    const auto taken = reusable_.lower_bound(at);
    if (length >= expected && taken != reusable_.end() && *taken == at &&
        std::distance(taken, reusable_.upper_bound(at + length - 1)) ==
            static_cast<std::ptrdiff_t>(length)) {
        reusable_.erase(taken, reusable_.upper_bound(at + length - 1));
        for (std::uint32_t i = 0; i < length; ++i) MarkFresh(at + i);
        pool_first = at;
        pool_count = length;
        modified_ = true;
    } else {
        pool_first = AllocRun(pool_count);
    }
    pool_run_ = {pool_first, pool_count};
    pool_difat_ = static_cast<std::uint32_t>(difat_sectors_.size());
    pool_next_ = pool_first + pool_difat_;
    pool_end_ = pool_first + pool_count;
    MoveTailsIntoPool();
    const auto in_pool = [&](std::uint32_t sector) {
        return sector >= pool_first && sector < pool_end_;
    };
    // Only when the run lies beside the rest of what an open reads first.
    std::uint32_t low = kMaxRegSect;
    std::uint32_t high = 0;
    for (const std::uint32_t s : OpenSectors()) {
        low = std::min(low, s);
        high = std::max(high, s);
    }
    const bool gather = low <= high && pool_end_ + kOpenGap >= low && pool_first <= high + kOpenGap;
    bool moved = true;
    while (moved) {
        moved = false;
        for (const std::uint32_t k :
             std::vector<std::uint32_t>(dirty_dir_sectors_.begin(), dirty_dir_sectors_.end())) {
            if (!IsFresh(dir_chain_[k])) {
                RelocateInChain(&dir_chain_, k);
                moved = true;
            }
        }
        for (const std::uint32_t p :
             std::vector<std::uint32_t>(dirty_minifat_pages_.begin(), dirty_minifat_pages_.end())) {
            if (!IsFresh(minifat_chain_[p])) {
                RelocateInChain(&minifat_chain_, p);
                moved = true;
            }
        }
        std::set<std::uint32_t> pages(dirty_fat_pages_.begin(), dirty_fat_pages_.end());
        std::set<std::uint32_t> gathered;  // fresh, but an open reads them away from the run
        if (gather && pool_next_ < pool_end_) {
            for (const std::uint32_t p : OpenFatPages()) {
                if (IsFresh(fat_sectors_[p]) && !in_pool(fat_sectors_[p])) gathered.insert(p);
            }
            pages.insert(gathered.begin(), gathered.end());
        }
        for (const std::uint32_t p : pages) {
            const std::uint32_t old = fat_sectors_[p];
            // A fresh sector moves only into the run while the run has room, so the moves end.
            if (IsFresh(old) && (gathered.count(p) == 0 || pool_next_ == pool_end_)) continue;
            dirty_fat_pages_.insert(p);
            const std::uint32_t copy = Alloc();
            SetFat(copy, kFatSect);
            fat_sectors_.Set(p, copy);
            Free(old);
            if (p >= kHeaderDifatIds)
                dirty_difat_.insert((p - kHeaderDifatIds) / kDifatIdsPerSector);
            moved = true;
        }
        const std::vector<std::uint32_t>& difat = difat_sectors_.values();
        if (dirty_difat_.empty() || difat.empty()) continue;
        const bool in_place =
            Runs(difat) == 1 &&
            std::all_of(difat.begin(), difat.end(), [this](std::uint32_t s) { return IsFresh(s); });
        if (in_place) continue;
        const std::uint32_t count = static_cast<std::uint32_t>(difat.size());
        std::uint32_t first = pool_run_.first;
        if (pool_difat_ == count) {
            pool_difat_ = 0;
        } else {
            first = AllocRun(count);
        }
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint32_t old = difat_sectors_[k];
            SetFat(first + k, kDifSect);
            difat_sectors_.Set(k, first + k);
            Free(old);
            dirty_difat_.insert(k);
        }
        moved = true;
    }
    // What the moves did not need is free again.
    ReleasePool();
}

Status FileState::WriteMetadata() {
    // Every dirty metadata sector is laid out first, by its place in the file; then one write
    // goes out per run of sectors that follow each other.
    std::map<std::uint32_t, std::array<std::uint8_t, kSectorSize>> sectors;
    for (const std::uint32_t k : dirty_dir_sectors_) {
        std::uint8_t* buffer = sectors[dir_chain_[k]].data();
        for (std::uint32_t i = 0; i < kEntriesPerSector; ++i) {
            const std::size_t index = std::size_t{k} * kEntriesPerSector + i;
            SerializeDirEntry(index < entries_.size() ? entries_[index] : DirEntry{},
                              std::span<std::uint8_t, 128>(buffer + i * 128, 128));
        }
    }
    const auto lay_ids = [&](const UndoVector<std::uint32_t>& ids, std::uint32_t page,
                             std::uint32_t sector) {
        const std::span<std::uint8_t> buffer(sectors[sector]);
        for (std::uint32_t i = 0; i < kIdsPerSector; ++i) {
            StoreId(buffer, i, ids[std::size_t{page} * kIdsPerSector + i]);
        }
    };
    for (const std::uint32_t p : dirty_minifat_pages_) lay_ids(minifat_, p, minifat_chain_[p]);
    for (const std::uint32_t p : dirty_fat_pages_) lay_ids(fat_, p, fat_sectors_[p]);
    for (const std::uint32_t k : dirty_difat_) {
        const std::span<std::uint8_t> buffer(sectors[difat_sectors_[k]]);
        for (std::uint32_t i = 0; i < kDifatIdsPerSector; ++i) {
            const std::size_t page = kHeaderDifatIds + std::size_t{k} * kDifatIdsPerSector + i;
            StoreId(buffer, i, page < fat_sectors_.size() ? fat_sectors_[page] : kFreeSect);
        }
        StoreId(buffer, kDifatIdsPerSector,
                k + 1 < difat_sectors_.size() ? difat_sectors_[k + 1] : kEndOfChain);
    }
    std::vector<std::uint8_t> run;
    for (auto it = sectors.begin(); it != sectors.end();) {
        const std::uint32_t first = it->first;
        run.clear();
        std::uint32_t next = first;
        for (; it != sectors.end() && it->first == next; ++it, ++next) {
            run.insert(run.end(), it->second.begin(), it->second.end());
        }
        if (const Status st = WriteBytes(SectorOffset(first), run); st != 0) return st;
    }
    // Sectors allocated but never written (a mini stream container's unused part) still belong to
    // the file: other readers expect whole sectors up to the last one.
    const std::uint64_t length = SectorOffset(nsectors_);
    if (file_bytes_ < length) {
        if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return kStgEMediumFull;
        file_bytes_ = length;
    }
    return 0;
}

RawHeader FileState::BuildHeader(std::uint32_t generation) const {
    RawHeader h = FreshHeader();
    h.num_fat_sectors = static_cast<std::uint32_t>(fat_sectors_.size());
    h.first_dir_sector = dir_chain_[0];
    h.transaction = generation;
    h.first_minifat_sector = minifat_chain_.empty() ? kEndOfChain : minifat_chain_[0];
    h.num_minifat_sectors = static_cast<std::uint32_t>(minifat_chain_.size());
    h.first_difat_sector = difat_sectors_.empty() ? kEndOfChain : difat_sectors_[0];
    h.num_difat_sectors = static_cast<std::uint32_t>(difat_sectors_.size());
    for (std::uint32_t i = 0; i < kHeaderDifatIds; ++i) {
        h.difat[i] = i < fat_sectors_.size() ? fat_sectors_[i] : kFreeSect;
    }
    return h;
}

Status FileState::Commit() {
    if (read_only_) return 0;
    if (broken_) return kStgECantSave;
    RebuildTree();
    if (!modified_) return 0;
    if (const Status st = CompactMiniContainer(); st != 0) return st;
    RelocateMetadata();
    if (const Status st = WriteMetadata(); st != 0) return st;
    const std::uint32_t next = slotted_ ? ((generation_ + 1) | kSlottedFlag) : generation_ + 1;
    if (const Status st = WriteCommitPoint(next); st != 0) return st;
    FinishCommit(next);
    return 0;
}

std::vector<std::uint32_t> FileState::OpenSectors() const {
    std::vector<std::uint32_t> sectors(dir_chain_.values());
    sectors.insert(sectors.end(), minifat_chain_.values().begin(), minifat_chain_.values().end());
    const std::uint64_t container = Units(entries_[0].size, kSectorSize);
    if (container <= kMaxOpenSpan) {
        std::uint32_t s = entries_[0].start;
        for (std::uint64_t i = 0; i < container && s < fat_.size(); ++i, s = fat_[s]) {
            sectors.push_back(s);
        }
    }
    return sectors;
}

std::set<std::uint32_t> FileState::OpenFatPages() const {
    std::set<std::uint32_t> pages;
    for (const std::uint32_t s : OpenSectors()) pages.insert(s / kIdsPerSector);
    return pages;
}

std::uint32_t FileState::OpenSpan() const {
    // The sectors an open reads before any stream: the DIFAT, the directory, the mini FAT, the mini
    // stream container, and the FAT sectors that map the last three.
    std::vector<std::uint32_t> sectors;
    sectors.reserve(difat_sectors_.size() + 2 * (dir_chain_.size() + minifat_chain_.size()) + 8);
    sectors.insert(sectors.end(), difat_sectors_.values().begin(), difat_sectors_.values().end());
    const auto add_mapped = [&](std::uint32_t s) {
        sectors.push_back(s);
        sectors.push_back(fat_sectors_[s / kIdsPerSector]);
    };
    for (const std::uint32_t s : dir_chain_.values()) add_mapped(s);
    for (const std::uint32_t s : minifat_chain_.values()) add_mapped(s);
    const auto span = [this](const std::vector<std::uint32_t>& list) -> std::uint32_t {
        if (list.empty() || dir_chain_.empty()) return 0;
        const auto [low, high] = std::minmax_element(list.begin(), list.end());
        const std::uint32_t first_dir = dir_chain_[0];
        if (*high - *low >= kMaxOpenSpan) return 0;
        return (first_dir - *low) | ((*high + 1 - first_dir) << 16);
    };
    // The container's sectors when they fit, else only the FAT sectors that map them.
    const std::uint64_t container = Units(entries_[0].size, kSectorSize);
    if (container > kMaxOpenSpan) return span(sectors);
    std::vector<std::uint32_t> fat_only = sectors;
    std::uint32_t s = entries_[0].start;
    for (std::uint64_t i = 0; i < container && s < fat_.size(); ++i, s = fat_[s]) {
        add_mapped(s);
        fat_only.push_back(fat_sectors_[s / kIdsPerSector]);
    }
    const std::uint32_t whole = span(sectors);
    return whole != 0 ? whole : span(fat_only);
}

Status FileState::WriteCommitPoint(std::uint32_t generation) {
    const RawHeader header = BuildHeader(generation);
    std::uint8_t bytes[3 * kSectorSize];
    std::memcpy(bytes, &header, kSectorSize);
    if (!slotted_) {
        // The header is the one commit point: everything it names is on the disk before it.
        if (const Status st = WriteUnwritten(); st != 0) return st;
        if (const Status st = Flush(); st != 0) return st;
        head_known_ = false;
        if (const Status st = LockHeader(fd_, true); st != 0) return st;
        const Status written = WriteBytes(0, std::span<const std::uint8_t>(bytes, kSectorSize));
        UnlockHeader(fd_);
        if (written != 0) return written;
        return Flush();
    }
    // The sectors this commit wrote that the new state uses, in runs.
    std::vector<std::uint32_t> written;
    written.reserve(fresh_list_.size());
    for (const std::uint32_t s : fresh_list_) {
        if (IsFresh(s)) written.push_back(s);
    }
    std::sort(written.begin(), written.end());
    written.erase(std::unique(written.begin(), written.end()), written.end());
    SlotMeta meta{};
    meta.magic = kSlotMagic;
    meta.generation = generation;
    bool listed = written.size() <= kMaxCheckedSectors;
    for (std::size_t i = 0; listed && i < written.size(); ++i) {
        if (i > 0 && written[i] == written[i - 1] + 1) {
            ++meta.runs[meta.run_count - 1][1];
        } else if (meta.run_count == kMaxSlotRuns) {
            listed = false;
        } else {
            meta.runs[meta.run_count][0] = written[i];
            meta.runs[meta.run_count][1] = 1;
            ++meta.run_count;
        }
    }
    if (listed) {
        // One flush for all: an open that finds any of these sectors not as written falls back to
        // the other slot's state. The checksum comes from the bytes staged or written lately.
        if (const Status st = HashRuns(meta, &meta.content_hash); st != 0) return st;
        if (const Status st = WriteUnwritten(); st != 0) return st;
    } else {
        meta = SlotMeta{};
        meta.magic = kSlotMagic;
        meta.generation = generation;
        meta.flags = kSlotFlushedFirst;
        if (const Status st = WriteUnwritten(); st != 0) return st;
        if (const Status st = Flush(); st != 0) return st;
    }
    meta.open_span = OpenSpan();
    std::memcpy(bytes + kSectorSize, &header, kSectorSize);
    std::memcpy(bytes + 2 * kSectorSize, &meta, sizeof meta);
    meta.self_hash = SlotHash(std::span<const std::uint8_t>(bytes + kSectorSize, 2 * kSectorSize));
    std::memcpy(bytes + 2 * kSectorSize, &meta, sizeof meta);
    const std::uint32_t slot = generation & 1;
    // Slot 1 lies behind slot 0: with slot 0's bytes as the file holds them between, the header
    // and slot 1 go out in one write too. The disk gets the head's first 4 KB as one block
    // either way.
    Head head = head_;
    std::memcpy(head.data(), bytes, kSectorSize);
    std::memcpy(head.data() + SlotOffset(slot), bytes + kSectorSize, 2 * kSectorSize);
    const bool whole_head = slot == 1 && head_known_ && file_bytes_ >= kHeadBytes;
    if (const Status st = LockHeader(fd_, true); st != 0) return st;
    Status st = 0;
    if (slot == 0) {
        st = WriteBytes(0, bytes);  // the header and slot 0 follow each other
    } else if (whole_head) {
        st = WriteBytes(0, head);
    } else {
        st = WriteBytes(0, std::span<const std::uint8_t>(bytes, kSectorSize));
        if (st == 0) {
            st = WriteBytes(SlotOffset(1),
                            std::span<const std::uint8_t>(bytes + kSectorSize, 2 * kSectorSize));
        }
    }
    UnlockHeader(fd_);
    if (st != 0) {
        head_known_ = false;
        return st;
    }
    head_ = head;
    return Flush();
}

Status FileState::Flush() {
    if (::fdatasync(fd_) == 0) return 0;
    // What the file was given may not have reached the disk, whatever the file shows now: what
    // known_ and head_ hold no longer tells what need not be written again.
    known_.clear();
    head_known_ = false;
    return kStgEWriteFault;
}

void FileState::FinishCommit(std::uint32_t generation) {
    generation_ = generation;
    AgeKnown();
    recent_pools_[1] = recent_pools_[0];
    recent_pools_[0] = pool_run_;
    pool_run_ = {0, 0};
    for (const std::uint32_t s : fresh_list_) {
        if (s < fresh_.size()) fresh_[s] = false;
    }
    fresh_list_.clear();
    written_tails_.clear();
    if (!freed_in_txn_.empty()) {
        pending_.emplace_back(generation, std::move(freed_in_txn_));
        freed_in_txn_.clear();
    }
    committed_nsectors_ = nsectors_;
    fat_.Commit();
    fat_sectors_.Commit();
    difat_sectors_.Commit();
    minifat_.Commit();
    minifat_chain_.Commit();
    entries_.Commit();
    dir_chain_.Commit();
    dirty_fat_pages_.clear();
    dirty_minifat_pages_.clear();
    dirty_dir_sectors_.clear();
    dirty_difat_.clear();
    modified_ = false;
    pending_checked_ = false;
}

void FileState::Revert() {
    ++epoch_;
    open_count_.clear();
    staged_.clear();
    chains_.clear();
    broken_ = false;
    if (read_only_) return;
    fat_.Revert();
    fat_sectors_.Revert();
    fat_loaded_.resize(fat_sectors_.size());
    difat_sectors_.Revert();
    minifat_.Revert();
    minifat_chain_.Revert();
    entries_.Revert();
    dir_chain_.Revert();
    pool_run_ = {0, 0};
    // The file holds what known_ holds, except for what was staged.
    for (auto it = known_.begin(); it != known_.end();) {
        it = it->second.unwritten ? known_.erase(it) : std::next(it);
    }
    for (const std::uint32_t s : fresh_list_) {
        if (s < fresh_.size()) fresh_[s] = false;
        if (s < committed_nsectors_) reusable_.insert(s);
    }
    fresh_list_.clear();
    reusable_.erase(reusable_.lower_bound(committed_nsectors_), reusable_.end());
    freed_in_txn_.clear();
    written_tails_.clear();
    nsectors_ = committed_nsectors_;
    fresh_.resize(nsectors_);
    dirty_fat_pages_.clear();
    dirty_minifat_pages_.clear();
    dirty_dir_sectors_.clear();
    dirty_difat_.clear();
    modified_ = false;
    tree_dirty_ = false;
    pending_checked_ = false;
    RebuildMiniFree();
    (void)CollectChildren();  // the committed tree was read or written by us: it is sound
}

}  // namespace nfx::cfb::internal
