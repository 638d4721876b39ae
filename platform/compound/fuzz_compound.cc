// Feeds arbitrary bytes to the compound-file reader and writer as a file: opening, listing,
// reading every stream, then changing and committing it must end in a status, never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/compound/compound_file.h"

namespace {

// The process id keeps fuzzers running side by side off each other's file. /dev/shm is preferred
// because it lives in memory.
std::string ScratchPath() {
    const char* folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(folder) + "/nfx_fuzz_cfb_" + std::to_string(::getpid());
}

void ReadEverything(nfx::cfb::CompoundFile& file) {
    std::vector<nfx::cfb::ElementInfo> list;
    if (file.ListElements(&list) != 0) return;
    std::vector<std::uint8_t> buffer(4096);
    for (const auto& element : list) {
        std::unique_ptr<nfx::cfb::Stream> stream;
        // An element that does not open as a stream is skipped, so that the ones after it are
        // still read.
        if (file.OpenStream(element.name, nfx::cfb::StreamAccess::kRead,
                            nfx::cfb::StreamDisposition::kOpenExisting, &stream) != 0) {
            continue;
        }
        std::size_t n = 0;
        // Ends on an error status or on a read of 0 bytes, which marks the end of the stream.
        while (stream->Read(buffer, &n) == 0 && n > 0) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once per process; each input then replaces the file's content, since "wb" truncates
    // it.
    static const std::string path = ScratchPath();
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return 0;
    std::fwrite(data, 1, size, out);
    // Closing flushes the buffered bytes, which must be in the file before Open reads it by path.
    std::fclose(out);
    {
        std::unique_ptr<nfx::cfb::CompoundFile> file;
        if (nfx::cfb::CompoundFile::Open(path, nfx::cfb::FileAccess::kReadOnly,
                                         nfx::cfb::FileDisposition::kOpenExisting, &file) == 0) {
            ReadEverything(*file);
        }
    }
    {
        // The read-only open has ended with its scope, so the writer starts with no other open of
        // the file from this function.
        std::unique_ptr<nfx::cfb::CompoundFile> file;
        if (nfx::cfb::CompoundFile::Open(path, nfx::cfb::FileAccess::kReadWrite,
                                         nfx::cfb::FileDisposition::kOpenExisting, &file) == 0) {
            std::vector<nfx::cfb::ElementInfo> list;
            if (file->ListElements(&list) == 0 && !list.empty()) {
                (void)file->DestroyElement(list.back().name);
            }
            std::unique_ptr<nfx::cfb::Stream> stream;
            if (file->OpenStream(u"fuzz", nfx::cfb::StreamAccess::kReadWrite,
                                 nfx::cfb::StreamDisposition::kOpenOrCreate, &stream) == 0) {
                // 5000 bytes lie above the format's 4096-byte mini stream cutoff and 100 below it,
                // so the write and the resize after it take the stream across that border.
                const std::vector<std::uint8_t> bytes(5000, 0x5A);
                std::size_t n = 0;
                (void)stream->Write(bytes, &n);
                (void)stream->SetSize(100);
            }
            // The stream is let go before the commit, so the commit runs with no stream open here.
            stream.reset();
            if (file->Commit() != 0) file->Revert();
            // The writer must be gone before the reopen, so that the second read sees what the
            // file holds and not the writer's working state. This happens after a reverted commit
            // too.
            file.reset();
            if (nfx::cfb::CompoundFile::Open(path, nfx::cfb::FileAccess::kReadOnly,
                                             nfx::cfb::FileDisposition::kOpenExisting,
                                             &file) == 0) {
                ReadEverything(*file);
            }
        }
    }
    ::unlink(path.c_str());
    return 0;
}
