/*
 * Moves dated streams from the reports store into the archive file, and deletes old ones from the
 * archive. Both operations list the stream names, narrow them with DatedStreamsUpTo and handle the
 * rest one by one, so one stream's failure does not stop the others. The move holds the reports
 * store only in short spells, for the listing, a read or a removal, and not while it writes the
 * archive.
 */
#include "service/host/reports/report_archive.h"

#include <memory>

#include "platform/base/civil_date.h"
#include "platform/base/clock.h"
#include "protocol/reports/report_lines.h"
#include "service/host/adapters/adapter_log.h"
#include "service/host/stores/dfl_stores.h"
#include "storage/storage_file.h"

namespace nfx::host {
namespace {

constexpr std::string_view kArchiveStoreName = "archive.dfl";

std::string ArchivePath(std::string_view folder) {
    return std::string(folder) + "/" + std::string(kArchiveStoreName);
}

// The whole stream; false when it cannot be opened or read.
bool ReadStream(storage::StorageFile& file, std::string_view name, std::vector<std::uint8_t>& out) {
    std::unique_ptr<storage::StorageStream> stream;
    if (file.OpenStream(name, storage::kModeRead, &stream) != 0) return false;
    std::uint32_t size = 0;
    std::uint32_t position = 0;
    if (stream->GetSize(&size) != 0 || stream->Seek(0, &position, 0) != 0) return false;
    out.resize(size);
    std::uint32_t read = 0;
    // A stream of size 0 succeeds without a Read. A read shorter than size counts as a failure, so
    // a partial stream is not archived.
    return size == 0 || (stream->Read(out.data(), size, &read) == 0 && read == size);
}

}  // namespace

std::vector<std::string> DatedStreamsUpTo(const std::vector<std::string>& names,
                                          std::string_view cutoff) {
    std::vector<std::string> dated;
    for (const std::string& name : names) {
        // Names without a date key are skipped. Keys put the year first, so comparing them as text
        // compares the dates: a name dated 12312025 has the key "20251231", which sorts before
        // "20260306".
        const auto key = ReportStreamDateKey(name);
        if (key && *key <= cutoff) dated.push_back(name);
    }
    return dated;
}

std::string CutoffDateKey(std::int64_t days_back) {
    const platform::SystemTime now = platform::LocalTime();
    // Going through a day number lets the subtraction cross months and years: 2026-03-01 less 1
    // day gives "20260228".
    const platform::CivilDate date =
        platform::CivilFromDays(platform::DaysFromCivil(now.year, now.month, now.day) - days_back);
    return FormatText("%04lld%02u%02u", static_cast<long long>(date.year), date.month, date.day);
}

ArchiveResult MoveReportStreams(std::string_view folder, std::string_view cutoff,
                                const std::function<void(const std::string&)>& log) {
    ArchiveResult result;
    storage::StorageFile archive;
    // If the archive cannot be opened, or the listing below fails, moved and failed are both 0,
    // the same result as when nothing was due.
    if (archive.Open(ArchivePath(folder), false) != 0) return result;
    std::vector<std::string> names;
    {
        const ScopedDflStore reports(kReportsStoreName);
        if (!reports || reports.file()->EnumStreams(&names) != 0) return result;
    }
    for (const std::string& name : DatedStreamsUpTo(names, cutoff)) {
        std::vector<std::uint8_t> bytes;
        {
            const ScopedDflStore reports(kReportsStoreName);
            if (!reports || !ReadStream(*reports.file(), name, bytes)) {
                if (log) log(FormatText("Timer: Error reading stream [0x%08x]", 0x80004005u));
                ++result.failed;
                continue;
            }
        }
        std::unique_ptr<storage::StorageStream> copy;
        std::uint32_t written = 0;
        storage::Status status = archive.CreateStream(name, storage::kModeCreateReplace, &copy);
        // An empty stream has nothing to write but is still created and committed, so it moves
        // like the others.
        if (status == 0 && !bytes.empty()) {
            status = copy->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
        }
        if (status == 0 && copy) status = copy->Commit();
        copy.reset();
        if (status != 0) {
            if (log) log(FormatText("Timer: Error writing stream [0x%08x]", status));
            ++result.failed;
            continue;
        }
        // The copy is committed: only now does the stream leave the reports store.
        DflStore* reports = AcquireDflStore(kReportsStoreName);
        if (reports == nullptr) {
            ++result.failed;
            continue;
        }
        // Taken before the reopen, so the count reflects the removal alone. A stream that could
        // not be removed counts as failed although its archive copy is committed.
        const bool removed = DflStoreFile(reports)->DestroyStream(name) == 0;
        if (ReopenDflStore(reports, true)) ReleaseDflStore(reports);
        removed ? ++result.moved : ++result.failed;
    }
    return result;
}

std::size_t PurgeArchiveStreams(std::string_view folder, std::string_view cutoff) {
    storage::StorageFile archive;
    if (archive.Open(ArchivePath(folder), false) != 0) return 0;
    std::vector<std::string> names;
    if (archive.EnumStreams(&names) != 0) return 0;
    std::size_t removed = 0;
    for (const std::string& name : DatedStreamsUpTo(names, cutoff)) {
        // A stream that cannot be removed is left out of the count and does not end the loop.
        if (archive.DestroyStream(name) == 0) ++removed;
    }
    return removed;
}

}  // namespace nfx::host
