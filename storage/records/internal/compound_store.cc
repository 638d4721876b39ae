// The default store: the configuration compound files through the storage manager. Readers take
// the calling thread's instance of a file read-only and leave it open; writers take it read-write,
// replace the stream, guard it, commit explicitly (reporting the commit's status), then close the
// file.
#include <memory>

#include "storage/integrity.h"
#include "storage/records/internal/default_store.h"
#include "storage/records/internal/trace.h"
#include "storage/storage_file.h"
#include "storage/storage_manager.h"

namespace nfx::storage::internal {
namespace {

Status ReadAll(StorageStream& stream, std::vector<std::uint8_t>& out) {
    std::uint32_t size = 0;
    if (const Status status = stream.GetSize(&size); status != 0) return status;
    if (size > kMaxStreamBytes) return kStatusFail;
    if (const Status status = stream.Seek(0, nullptr, 0); status != 0) return status;
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t read = 0;
    if (const Status status = stream.Read(bytes.data(), size, &read); status != 0) return status;
    if (read != size) return kStatusFail;
    out = std::move(bytes);
    return 0;
}

Status Unopenable(std::string_view file) {
    common::TraceLog(common::kTraceError, "Error Opening Storage [%s]", std::string(file).c_str());
    return kStatusUnavailable;
}

void LogCreateFailure(WriteTrace trace, Status status, const std::string& stream) {
    const std::string text = StatusText(status);
    switch (trace) {
        case WriteTrace::kAdapterStore:
            common::TraceLog(common::kTraceError, "Error [%s] creating stream %s", text.c_str(),
                             stream.c_str());
            return;
        case WriteTrace::kTrust:
            common::TraceLog(common::kTraceError, "Error Creating Stream [%s]", stream.c_str());
            return;
        case WriteTrace::kDefault:
        case WriteTrace::kAdapterGroup:
            break;
    }
    common::TraceLog(common::kTraceError, "Error [%s] creating stream [%s]", text.c_str(),
                     stream.c_str());
}

void LogWriteFailure(WriteTrace trace, Status status, std::size_t size, const std::string& stream) {
    const std::string text = StatusText(status);
    if (trace == WriteTrace::kAdapterGroup) {
        common::TraceLog(common::kTraceError, "Error [%s] writing %d bytes", text.c_str(),
                         static_cast<int>(size));
        return;
    }
    common::TraceLog(common::kTraceError, "Error [%s] writing %d bytes to file %s", text.c_str(),
                     static_cast<int>(size), stream.c_str());
}

class CompoundStreamStore final : public StreamStore {
public:
    Status ReadVerified(std::string_view file, std::string_view stream,
                        std::vector<std::uint8_t>& out) override {
        StorageFile* storage = OpenStorage(file, /*read_only=*/true);
        if (storage == nullptr) return Unopenable(file);
        std::unique_ptr<StorageStream> opened;
        if (const Status status = OpenVerifiedStream(storage, stream, &opened); status != 0) {
            return status;
        }
        return ReadAll(*opened, out);
    }

    Status ReadUnverified(std::string_view file, std::string_view stream,
                          std::vector<std::uint8_t>& out, bool& verified) override {
        StorageFile* storage = OpenStorage(file, /*read_only=*/true);
        if (storage == nullptr) return Unopenable(file);
        std::unique_ptr<StorageStream> opened;
        if (const Status status = storage->OpenStreamForRead(stream, &opened); status != 0) {
            return status;
        }
        const bool matches = VerifyStreamIntegrity(opened.get());
        if (const Status status = ReadAll(*opened, out); status != 0) return status;
        verified = matches;
        return 0;
    }

    Status WriteWhole(std::string_view file, std::string_view stream,
                      std::span<const std::uint8_t> bytes, bool reopen, WriteTrace trace) override {
        if (bytes.size() > kMaxStreamBytes) return kStatusFail;
        StorageFile* storage = OpenStorage(file, /*read_only=*/false, reopen);
        if (storage == nullptr) return Unopenable(file);
        std::unique_ptr<StorageStream> created;
        Status status = storage->CreateStream(stream, kModeCreateReplace, &created);
        const std::string stream_name(stream);
        if (status != 0) {
            LogCreateFailure(trace, status, stream_name);
        } else if (!bytes.empty()) {
            std::uint32_t written = 0;
            // A failed write reverts the file's uncommitted changes: the stored stream stays.
            status =
                created->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
            if (status != 0) LogWriteFailure(trace, status, bytes.size(), stream_name);
        }
        // Guarding the stream commits it with its digest; the second commit finds nothing left
        // unless there was nothing to guard.
        if (status == 0) {
            status = UpdateStreamIntegrity(created.get());
            if (status == 0) status = created->Commit();
            if (status != 0) {
                created->Revert();
                common::TraceLog(common::kTraceError, "Error [%s] committing stream [%s]",
                                 StatusText(status).c_str(), stream_name.c_str());
            }
        }
        created.reset();
        CloseStorage(storage);
        return status;
    }

    Status ListStreams(std::string_view file, std::vector<std::string>& names) override {
        StorageFile* storage = OpenStorage(file, /*read_only=*/true);
        if (storage == nullptr) return Unopenable(file);
        std::vector<std::string> found;
        if (const Status status = storage->EnumStreams(&found); status != 0) return status;
        names.insert(names.end(), found.begin(), found.end());
        return 0;
    }

    Status DestroyStream(std::string_view file, std::string_view stream) override {
        StorageFile* storage = OpenStorage(file, /*read_only=*/false, /*reopen=*/true);
        if (storage == nullptr) return Unopenable(file);
        const Status status = storage->DestroyStream(stream);
        CloseStorage(storage);
        return status;
    }
};

}  // namespace

StreamStore& DefaultStreamStore() {
    static CompoundStreamStore store;
    return store;
}

}  // namespace nfx::storage::internal
