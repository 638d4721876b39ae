// The compound-file engine: format, streams, elements, transactions within one process, and
// interchange with other tools (python3-olefile, gsf).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "platform/base/cp1252.h"
#include "platform/base/status.h"
#include "platform/compound/compound_file.h"
#include "platform/compound/internal/file_state.h"
#include "platform/compound/internal/format.h"
#include "platform/compound/testing/cfb_test_util.h"

namespace nfx::cfb {
namespace {

using namespace nfx::platform;  // status codes
using testing::Pattern;
using testing::ReadWhole;
using testing::RunCommand;
using testing::TempDir;
using testing::WriteWhole;

const std::string kOlefileTool = std::string(NFX_CFB_TESTDATA) + "/olefile_tool.py";

std::unique_ptr<CompoundFile> OpenWriter(const std::string& path) {
    std::unique_ptr<CompoundFile> file;
    EXPECT_EQ(
        CompoundFile::Open(path, FileAccess::kReadWrite, FileDisposition::kOpenOrCreate, &file),
        0u);
    return file;
}

std::unique_ptr<CompoundFile> OpenReader(const std::string& path) {
    std::unique_ptr<CompoundFile> file;
    EXPECT_EQ(
        CompoundFile::Open(path, FileAccess::kReadOnly, FileDisposition::kOpenExisting, &file), 0u);
    return file;
}

std::string Utf8(std::u16string_view name) { return *Utf16ToUtf8(name); }

std::u16string NameOf(std::size_t i) {
    std::string text = std::string("s").append(std::to_string(i));
    return Cp1252ToUtf16(text);
}

// What a file should hold: name -> bytes.
using Contents = std::map<std::u16string, std::vector<std::uint8_t>>;

void ExpectContents(CompoundFile& file, const Contents& expected) {
    std::vector<ElementInfo> list;
    ASSERT_EQ(file.ListElements(&list), 0u);
    std::erase_if(list, [](const ElementInfo& e) { return e.type != ElementType::kStream; });
    ASSERT_EQ(list.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
        SCOPED_TRACE(Utf8(name));
        std::vector<std::uint8_t> read;
        ASSERT_TRUE(ReadWhole(file, name, &read));
        EXPECT_TRUE(read == bytes);
    }
}

// The size table the interchange tests cover: around the mini-stream cutoff and sector sizes.
const std::size_t kSizes[] = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 100000};

TEST(CompoundFile, StreamsOfEverySizeSurviveReopening) {
    TempDir dir;
    const std::string path = dir.File("sizes.dfl");
    Contents expected;
    {
        auto file = OpenWriter(path);
        for (std::size_t i = 0; i < std::size(kSizes); ++i) {
            expected[NameOf(kSizes[i])] = Pattern(kSizes[i], static_cast<std::uint32_t>(i));
            ASSERT_TRUE(WriteWhole(*file, NameOf(kSizes[i]), expected[NameOf(kSizes[i])]));
        }
        ASSERT_EQ(file->Commit(), 0u);
    }
    auto file = OpenReader(path);
    ExpectContents(*file, expected);
    struct stat st = {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size % 512, 0);
}

TEST(CompoundFile, SetSizeMovesStreamsBetweenMiniAndRegularSectors) {
    TempDir dir;
    const std::string path = dir.File("resize.dfl");
    auto file = OpenWriter(path);
    std::unique_ptr<Stream> stream;
    ASSERT_EQ(
        file->OpenStream(u"data", StreamAccess::kReadWrite, StreamDisposition::kCreateNew, &stream),
        0u);
    std::vector<std::uint8_t> model = Pattern(3000, 7);
    std::size_t n = 0;
    ASSERT_EQ(stream->Write(model, &n), 0u);
    // name, new size; each step is checked against a byte model of the stream.
    const std::uint64_t steps[] = {5000, 4096, 4095, 100, 0, 9000, 10, 4096, 1};
    for (const std::uint64_t size : steps) {
        SCOPED_TRACE(size);
        ASSERT_EQ(stream->SetSize(size), 0u);
        model.resize(static_cast<std::size_t>(size), 0);
        ASSERT_EQ(file->Commit(), 0u);
        auto reader = OpenReader(path);
        std::vector<std::uint8_t> read;
        ASSERT_TRUE(ReadWhole(*reader, u"data", &read));
        EXPECT_TRUE(read == model);
    }
    // A write past the end fills the gap with zeros and crosses the cutoff.
    ASSERT_EQ(stream->Seek(6000, SeekOrigin::kBegin, nullptr), 0u);
    const std::vector<std::uint8_t> tail = Pattern(10, 9);
    ASSERT_EQ(stream->Write(tail, &n), 0u);
    model.resize(6000, 0);
    model.insert(model.end(), tail.begin(), tail.end());
    ASSERT_EQ(file->Commit(), 0u);
    auto reader = OpenReader(path);
    std::vector<std::uint8_t> read;
    ASSERT_TRUE(ReadWhole(*reader, u"data", &read));
    EXPECT_TRUE(read == model);
}

TEST(CompoundFile, NamesFollowTheFormatsRules) {
    TempDir dir;
    auto file = OpenWriter(dir.File("names.dfl"));
    const std::u16string longest(31, u'x');
    struct Case {
        std::u16string name;
        Status status;
    };
    const Case cases[] = {
        {longest, 0},
        {std::u16string(32, u'x'), kStgEInvalidName},
        {u"", kStgEInvalidName},
        {u"a/b", kStgEInvalidName},
        {u"a\\b", kStgEInvalidName},
        {u"a:b", kStgEInvalidName},
        {u"a!b", kStgEInvalidName},
        {u"Gr\u00F6\u00DFe \u20AC", 0},
        {u"\u0414\u0430\u043D\u043D\u044B\u0435", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.name));
        std::unique_ptr<Stream> stream;
        EXPECT_EQ(file->OpenStream(c.name, StreamAccess::kReadWrite, StreamDisposition::kCreateNew,
                                   &stream),
                  c.status);
    }
    // Lookup ignores letter case by the format's upper-case mapping.
    std::unique_ptr<Stream> stream;
    EXPECT_EQ(file->OpenStream(u"GR\u00D6\u00DFE \u20AC", StreamAccess::kRead,
                               StreamDisposition::kOpenExisting, &stream),
              0u);
    stream.reset();
    EXPECT_EQ(file->OpenStream(u"\u0434\u0430\u043D\u043D\u044B\u0415", StreamAccess::kRead,
                               StreamDisposition::kOpenExisting, &stream),
              0u);
    stream.reset();
    EXPECT_EQ(file->OpenStream(std::u16string(31, u'X'), StreamAccess::kRead,
                               StreamDisposition::kCreateNew, &stream),
              kStgEFileAlreadyExists);
}

TEST(CompoundFile, ElementsAreListedRenamedAndDestroyed) {
    TempDir dir;
    const std::string path = dir.File("elements.dfl");
    auto file = OpenWriter(path);
    for (const char16_t* name : {u"bb", u"a", u"ccc", u"B1"}) {
        ASSERT_TRUE(WriteWhole(*file, name, Pattern(10, 1)));
    }
    std::vector<ElementInfo> list;
    ASSERT_EQ(file->ListElements(&list), 0u);
    std::vector<std::u16string> names;
    for (const auto& e : list) names.push_back(e.name);
    // Shorter names first, then by upper-case units.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"B1", u"bb", u"ccc"}));

    EXPECT_EQ(file->RenameElement(u"a", u"BB"), kStgEFileAlreadyExists);
    EXPECT_EQ(file->RenameElement(u"missing", u"x"), kStgEFileNotFound);
    EXPECT_EQ(file->RenameElement(u"a", u"~a"), 0u);
    EXPECT_EQ(file->DestroyElement(u"CCC"), 0u);
    EXPECT_EQ(file->DestroyElement(u"ccc"), kStgEFileNotFound);
    {
        std::unique_ptr<Stream> open;
        ASSERT_EQ(
            file->OpenStream(u"bb", StreamAccess::kRead, StreamDisposition::kOpenExisting, &open),
            0u);
        EXPECT_EQ(file->DestroyElement(u"bb"), kStgEAccessDenied);
        EXPECT_EQ(file->RenameElement(u"bb", u"x"), kStgEAccessDenied);
        std::unique_ptr<Stream> again;
        EXPECT_EQ(
            file->OpenStream(u"bb", StreamAccess::kRead, StreamDisposition::kOpenExisting, &again),
            kStgEAccessDenied);
    }
    ASSERT_EQ(file->Commit(), 0u);
    auto reader = OpenReader(path);
    ASSERT_EQ(reader->ListElements(&list), 0u);
    names.clear();
    for (const auto& e : list) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"B1", u"bb", u"~a"}));
}

TEST(CompoundFile, RevertAndReleaseDiscardUncommittedChanges) {
    TempDir dir;
    const std::string path = dir.File("revert.dfl");
    Contents committed;
    {
        auto file = OpenWriter(path);
        committed[u"keep"] = Pattern(5000, 1);
        committed[u"small"] = Pattern(100, 2);
        ASSERT_TRUE(WriteWhole(*file, u"keep", committed[u"keep"]));
        ASSERT_TRUE(WriteWhole(*file, u"small", committed[u"small"]));
        ASSERT_EQ(file->Commit(), 0u);
        const std::uint32_t generation = file->generation();

        std::unique_ptr<Stream> open;
        ASSERT_EQ(file->OpenStream(u"keep", StreamAccess::kReadWrite,
                                   StreamDisposition::kOpenExisting, &open),
                  0u);
        ASSERT_TRUE(WriteWhole(*file, u"small", Pattern(9000, 3)));
        ASSERT_TRUE(WriteWhole(*file, u"new", Pattern(10, 4)));
        ASSERT_EQ(file->DestroyElement(u"small"), 0u);
        file->Revert();
        std::uint8_t byte = 0;
        std::size_t n = 0;
        EXPECT_EQ(open->Read(std::span(&byte, 1), &n), kStgEReverted);
        ExpectContents(*file, committed);
        // Nothing changed: committing writes nothing and keeps the generation.
        ASSERT_EQ(file->Commit(), 0u);
        EXPECT_EQ(file->generation(), generation);
        // Released without commit.
        ASSERT_TRUE(WriteWhole(*file, u"keep", Pattern(1, 5)));
    }
    auto reader = OpenReader(path);
    ExpectContents(*reader, committed);
}

// A count of /proc/self/io: "wchar:" the bytes this process has handed to write calls so far,
// "syscw:" its write calls.
std::uint64_t ProcessIo(std::string_view name) {
    std::istringstream io(testing::ReadFile("/proc/self/io"));
    std::string field;
    std::uint64_t value = 0;
    while (io >> field >> value) {
        if (field == name) return value;
    }
    return 0;
}

std::uint64_t BytesWritten() { return ProcessIo("wchar:"); }

TEST(CompoundFile, ACommitWritesWhatChangedNotTheFile) {
    TempDir dir;
    auto file = OpenWriter(dir.File("large.dfl"));
    // 20 MB: a FAT of 320 sectors, 2 of them DIFAT sectors.
    ASSERT_TRUE(WriteWhole(*file, u"records", Pattern(20 << 20, 1)));
    ASSERT_TRUE(WriteWhole(*file, u"settings", Pattern(300, 2)));
    ASSERT_EQ(file->Commit(), 0u);
    std::unique_ptr<Stream> log;
    ASSERT_EQ(file->OpenStream(u"records", StreamAccess::kReadWrite,
                               StreamDisposition::kOpenExisting, &log),
              0u);
    for (std::uint32_t i = 0; i < 20; ++i) {
        const std::uint64_t before = BytesWritten();
        std::size_t n = 0;
        ASSERT_EQ(log->Seek(0, SeekOrigin::kEnd, nullptr), 0u);
        ASSERT_EQ(log->Write(Pattern(100, i), &n), 0u);
        ASSERT_EQ(file->Commit(), 0u);
        // The record's sector, a few FAT sectors, the DIFAT sectors up to the changed one, the
        // directory sector and the header.
        EXPECT_LE(BytesWritten() - before, 16u * 512u);
    }
}

// A store at `path` with a "records" stream of `size` bytes and a small "settings" one, committed;
// then opened again for writing, its records stream open to be appended to.
void OpenRecordsToAppend(const std::string& path, std::uint64_t size,
                         std::unique_ptr<CompoundFile>& file, std::unique_ptr<Stream>& records) {
    {
        auto built = OpenWriter(path);
        ASSERT_TRUE(WriteWhole(*built, u"records", Pattern(size, 1)));
        ASSERT_TRUE(WriteWhole(*built, u"settings", Pattern(300, 2)));
        ASSERT_EQ(built->Commit(), 0u);
    }
    file = OpenWriter(path);
    ASSERT_EQ(file->OpenStream(u"records", StreamAccess::kReadWrite,
                               StreamDisposition::kOpenExisting, &records),
              0u);
}

// Appends to a large stream, each committed: past the first commits of an open a commit reads
// nothing from the file (the copy of the stream's last sector and the slot's checksum come from
// what the writer wrote itself), and its writes stay small, one per run of sectors.
TEST(CompoundFile, AnAppendCommitReadsNothingBack) {
    TempDir dir;
    const std::string path = dir.File("appends.dfl");
    // 40 MB: a FAT of 640 sectors, 5 of them DIFAT sectors.
    std::unique_ptr<CompoundFile> file;
    std::unique_ptr<Stream> records;
    OpenRecordsToAppend(path, 40 << 20, file, records);
    ASSERT_NE(records, nullptr);
    int reads = 0;
    internal::SetIoObserverForTesting([&reads](bool wait, std::uint64_t, std::uint64_t) {
        if (wait) ++reads;
    });
    for (std::uint32_t i = 0; i < 40; ++i) {
        reads = 0;
        const std::uint64_t bytes = BytesWritten();
        const std::uint64_t calls = ProcessIo("syscw:");
        std::size_t n = 0;
        ASSERT_EQ(records->Seek(0, SeekOrigin::kEnd, nullptr), 0u);
        ASSERT_EQ(records->Write(Pattern(100, i), &n), 0u);
        ASSERT_EQ(file->Commit(), 0u);
        if (i < 2) continue;  // the first commits read what this open did not write
        EXPECT_EQ(reads, 0) << "commit " << i;
        // The record's sector, the directory, FAT and DIFAT sectors, the header and a slot.
        EXPECT_LE(BytesWritten() - bytes, 18u * 512u) << "commit " << i;
        EXPECT_LE(ProcessIo("syscw:") - calls, 5u) << "commit " << i;
    }
    internal::SetIoObserverForTesting(nullptr);
    auto reader = OpenReader(path);
    std::vector<std::uint8_t> read;
    ASSERT_TRUE(ReadWhole(*reader, u"records", &read));
    ASSERT_EQ(read.size(), (40u << 20) + 4000u);
    EXPECT_TRUE(std::equal(read.end() - 100, read.end(), Pattern(100, 39).begin()));
}

TEST(CompoundFile, ACommitPublishesEveryStreamWhileTheyStayOpen) {
    TempDir dir;
    const std::string path = dir.File("open.dfl");
    auto file = OpenWriter(path);
    std::unique_ptr<Stream> first;
    std::unique_ptr<Stream> second;
    ASSERT_EQ(
        file->OpenStream(u"first", StreamAccess::kReadWrite, StreamDisposition::kCreateNew, &first),
        0u);
    ASSERT_EQ(file->OpenStream(u"second", StreamAccess::kReadWrite, StreamDisposition::kCreateNew,
                               &second),
              0u);
    std::size_t n = 0;
    ASSERT_EQ(first->Write(Pattern(10, 1), &n), 0u);
    ASSERT_EQ(second->Write(Pattern(5000, 2), &n), 0u);
    ASSERT_EQ(first->Commit(), 0u);
    ASSERT_EQ(second->Write(Pattern(10, 3), &n), 0u);
    {
        auto reader = OpenReader(path);
        std::vector<std::uint8_t> read;
        ASSERT_TRUE(ReadWhole(*reader, u"second", &read));
        EXPECT_TRUE(read == Pattern(5000, 2));
    }
    first.reset();
    ASSERT_EQ(second->Commit(), 0u);
    auto reader = OpenReader(path);
    std::vector<std::uint8_t> read;
    ASSERT_TRUE(ReadWhole(*reader, u"second", &read));
    EXPECT_EQ(read.size(), 5010u);
}

TEST(CompoundFile, CommitsReuseFreedSectorsWhenNoReaderHoldsThem) {
    TempDir dir;
    const std::string path = dir.File("reuse.dfl");
    auto file = OpenWriter(path);
    for (std::uint32_t i = 0; i < 1000; ++i) {
        ASSERT_TRUE(WriteWhole(*file, u"rewritten", Pattern(5000 + i % 3, i)));
        ASSERT_TRUE(WriteWhole(*file, u"small", Pattern(i % 200, i)));
        ASSERT_EQ(file->Commit(), 0u);
    }
    struct stat st = {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 32 * 1024);
    auto reader = OpenReader(path);
    std::vector<std::uint8_t> read;
    ASSERT_TRUE(ReadWhole(*reader, u"rewritten", &read));
    EXPECT_TRUE(read == Pattern(5000 + 999 % 3, 999));
}

TEST(CompoundFile, OpenRefusesWhatIsNotAVersion3CompoundFile) {
    TempDir dir;
    const std::string good = dir.File("good.dfl");
    {
        auto file = OpenWriter(good);
        ASSERT_TRUE(WriteWhole(*file, u"x", Pattern(100, 1)));
        ASSERT_EQ(file->Commit(), 0u);
    }
    const std::string slotted = testing::ReadFile(good);
    // The same file as a writer without commit slots leaves it: the header's flag cleared.
    std::string plain = slotted;
    plain[55] = static_cast<char>(plain[55] & 0x7F);
    struct Case {
        const char* name;
        std::size_t offset;
        std::string patch;  // bytes written at offset; empty: truncate the file to offset
        Status status;
        // A header that could be a torn one names a state the slots of the file can replace.
        bool slots_recover;
    };
    const Case cases[] = {
        {"text file", 0, "hello world, not a compound file", kStgEInvalidHeader, false},
        {"short header", 100, "", kStgEInvalidHeader, false},
        {"version 4", 26, std::string("\x04\x00", 2), kStgEOldDll, false},
        {"4096-byte sectors in version 3", 30, std::string("\x0c\x00", 2), kStgEInvalidHeader,
         false},
        {"FAT sector beyond the file", 76, std::string("\x00\x01\x00\x00", 4), kStgEDocfileCorrupt,
         true},
        {"no FAT sectors", 44, std::string("\x00\x00\x00\x00", 4), kStgEDocfileCorrupt, true},
        {"directory beyond the file", 48, std::string("\x00\x00\x01\x00", 4), kStgEDocfileCorrupt,
         true},
        // Without a valid slot the header at 0 is taken as it is (another writer's flag).
        {"both slots cleared too", 48, std::string("\x00\x00\x01\x00", 4), kStgEDocfileCorrupt,
         false},
    };
    for (const bool with_slots : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (with_slots ? ", with slots" : ", without slots"));
            const std::string path = dir.File("bad.dfl");
            std::string patched = with_slots ? slotted : plain;
            if (c.patch.empty()) {
                patched.resize(c.offset);
            } else {
                patched.replace(c.offset, c.patch.size(), c.patch);
            }
            if (std::string(c.name) == "both slots cleared too") {
                patched.replace(512, 4 * 512, std::string(4 * 512, '\0'));
            }
            testing::WriteFile(path, patched);
            std::unique_ptr<CompoundFile> file;
            if (with_slots && c.slots_recover) {
                // A reader falls back to the slot's state; a writer writes its header back.
                ASSERT_EQ(CompoundFile::Open(path, FileAccess::kReadOnly,
                                             FileDisposition::kOpenExisting, &file),
                          0u);
                std::vector<std::uint8_t> read;
                ASSERT_TRUE(ReadWhole(*file, u"x", &read));
                EXPECT_TRUE(read == Pattern(100, 1));
                EXPECT_EQ(testing::ReadFile(path), patched);
                ASSERT_EQ(CompoundFile::Open(path, FileAccess::kReadWrite,
                                             FileDisposition::kOpenOrCreate, &file),
                          0u);
                file.reset();
                EXPECT_EQ(testing::ReadFile(path), slotted);
                continue;
            }
            EXPECT_EQ(CompoundFile::Open(path, FileAccess::kReadOnly,
                                         FileDisposition::kOpenExisting, &file),
                      c.status);
            EXPECT_EQ(CompoundFile::Open(path, FileAccess::kReadWrite,
                                         FileDisposition::kOpenOrCreate, &file),
                      c.status);
            EXPECT_EQ(testing::ReadFile(path), patched);  // never replaced
        }
    }
    {
        // The flag without a valid slot: another writer's transaction number; the header stands.
        const std::string path = dir.File("flag.dfl");
        std::string flagged = slotted;
        flagged.replace(512, 4 * 512, std::string(4 * 512, '\0'));
        testing::WriteFile(path, flagged);
        auto file = OpenReader(path);
        ASSERT_NE(file, nullptr);
        std::vector<std::uint8_t> read;
        ASSERT_TRUE(ReadWhole(*file, u"x", &read));
        EXPECT_TRUE(read == Pattern(100, 1));
    }
    std::unique_ptr<CompoundFile> file;
    EXPECT_EQ(CompoundFile::Open(dir.File("missing.dfl"), FileAccess::kReadOnly,
                                 FileDisposition::kOpenExisting, &file),
              kStgEFileNotFound);
    EXPECT_EQ(CompoundFile::Open(dir.File("missing.dfl"), FileAccess::kReadWrite,
                                 FileDisposition::kOpenExisting, &file),
              kStgEFileNotFound);
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing.dfl")));
}

TEST(CompoundFile, StreamsInsideAReadOnlyFileStageTheirWrites) {
    TempDir dir;
    const std::string path = dir.File("staged.dfl");
    {
        auto file = OpenWriter(path);
        ASSERT_TRUE(WriteWhole(*file, u"table", Pattern(200, 1)));
        ASSERT_EQ(file->Commit(), 0u);
    }
    const std::string before = testing::ReadFile(path);
    auto file = OpenReader(path);
    std::unique_ptr<Stream> stream;
    ASSERT_EQ(file->OpenStream(u"table", StreamAccess::kReadWrite, StreamDisposition::kOpenExisting,
                               &stream),
              0u);
    std::size_t n = 0;
    const std::vector<std::uint8_t> data = Pattern(5000, 2);
    ASSERT_EQ(stream->Write(data, &n), 0u);
    ASSERT_EQ(stream->Commit(), 0u);
    EXPECT_EQ(stream->Size(), 5000u);
    ASSERT_EQ(stream->Seek(0, SeekOrigin::kBegin, nullptr), 0u);
    std::vector<std::uint8_t> read(5000);
    ASSERT_EQ(stream->Read(read, &n), 0u);
    EXPECT_TRUE(read == data);
    // Creating is refused; nothing reaches the file.
    std::unique_ptr<Stream> created;
    EXPECT_EQ(file->OpenStream(u"new", StreamAccess::kReadWrite, StreamDisposition::kOpenOrCreate,
                               &created),
              kStgEAccessDenied);
    EXPECT_EQ(file->Commit(), 0u);
    stream.reset();
    file.reset();
    EXPECT_EQ(testing::ReadFile(path), before);
}

TEST(CompoundFile, SeekAndZeroLengthOperations) {
    TempDir dir;
    auto file = OpenWriter(dir.File("seek.dfl"));
    std::unique_ptr<Stream> stream;
    ASSERT_EQ(
        file->OpenStream(u"s", StreamAccess::kReadWrite, StreamDisposition::kCreateNew, &stream),
        0u);
    std::size_t n = 7;
    ASSERT_EQ(stream->Write({}, &n), 0u);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(stream->Write(Pattern(100, 1), &n), 0u);
    std::uint64_t position = 0;
    ASSERT_EQ(stream->Seek(-10, SeekOrigin::kEnd, &position), 0u);
    EXPECT_EQ(position, 90u);
    EXPECT_EQ(stream->Seek(-91, SeekOrigin::kCurrent, &position), kStgEInvalidFunction);
    EXPECT_EQ(stream->Position(), 90u);
    std::uint8_t buffer[20];
    ASSERT_EQ(stream->Read(buffer, &n), 0u);
    EXPECT_EQ(n, 10u);
    ASSERT_EQ(stream->Read(buffer, &n), 0u);
    EXPECT_EQ(n, 0u);
    std::unique_ptr<Stream> clone;
    ASSERT_EQ(stream->Clone(&clone), 0u);
    EXPECT_EQ(clone->Position(), 100u);
    EXPECT_EQ(clone->Write(Pattern(1, 1), &n), kStgEAccessDenied);
}

// ---- Interchange with other tools ----

struct Extracted {
    std::map<std::string, std::string> streams;  // UTF-8 name -> bytes
};

// Reads every stream of a file through olefile (every incorrect-level defect raised).
::testing::AssertionResult ExtractWithOlefile(const std::string& path, Extracted* out) {
    TempDir scratch;
    std::string output;
    const int rc = RunCommand("/usr/bin/python3 " + kOlefileTool + " extract '" + path + "' '" +
                                  scratch.path() + "' 2>&1",
                              &output);
    if (rc != 0) return ::testing::AssertionFailure() << "olefile: " << output;
    std::istringstream list(testing::ReadFile(scratch.File("list.txt")));
    std::string line;
    while (std::getline(list, line)) {
        const auto tab1 = line.find('\t');
        const auto tab2 = line.find('\t', tab1 + 1);
        out->streams[line.substr(tab2 + 1)] =
            testing::ReadFile(scratch.File(line.substr(0, tab1) + ".bin"));
    }
    return ::testing::AssertionSuccess();
}

// The stream names and sizes that gsf lists for a file.
std::map<std::string, std::size_t> ListWithGsf(const std::string& path) {
    std::string output;
    EXPECT_EQ(RunCommand("gsf list '" + path + "' 2>&1", &output), 0) << output;
    std::map<std::string, std::size_t> names;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // "f  [<date> <time>]  <size> <name>"; entries without a time show blanks instead.
        static const std::regex kLine(R"(^f\s+(?:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)?\s+(\d+) (.*)$)");
        std::smatch match;
        if (!std::regex_match(line, match, kLine)) continue;
        names[match[2].str()] = std::stoul(match[1].str());
    }
    return names;
}

std::string StreamWithGsf(const std::string& path, const std::string& name) {
    std::string output;
    EXPECT_EQ(RunCommand("gsf cat '" + path + "' '" + name + "'", &output), 0) << name;
    return output;
}

std::string AsString(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The runs of consecutive sectors that olefile finds the directory chain, the DIFAT chain and the
// mini stream's container in.
struct Layout {
    int directory = -1;
    int difat = -1;
    int ministream = -1;
    int ministream_sectors = -1;
};

Layout LayoutRuns(const std::string& path) {
    std::string output;
    EXPECT_EQ(
        RunCommand("/usr/bin/python3 " + kOlefileTool + " layout '" + path + "' 2>&1", &output), 0)
        << output;
    Layout layout;
    EXPECT_EQ(
        std::sscanf(output.c_str(), "directory %d difat %d ministream %d %d", &layout.directory,
                    &layout.difat, &layout.ministream, &layout.ministream_sectors),
        4)
        << output;
    return layout;
}

TEST(CompoundFile, WhatAnOpenReadsFirstStaysInFewRuns) {
    TempDir dir;
    const std::string path = dir.File("store.dfl");
    auto file = OpenWriter(path);
    // 20 MB (2 DIFAT sectors), then 120 regular streams, each followed by a small one: the
    // writer takes new directory sectors and mini stream sectors between the streams' data.
    ASSERT_TRUE(WriteWhole(*file, u"records", Pattern(20 << 20, 1)));
    Contents expected;
    for (std::size_t i = 0; i < 240; ++i) {
        expected[NameOf(i)] = Pattern(i % 2 == 0 ? 5000 : 600, static_cast<std::uint32_t>(i));
        ASSERT_TRUE(WriteWhole(*file, NameOf(i), expected[NameOf(i)]));
    }
    ASSERT_EQ(file->Commit(), 0u);
    const Layout built = LayoutRuns(path);
    EXPECT_EQ(built.directory, 1);
    EXPECT_EQ(built.difat, 1);
    EXPECT_EQ(built.ministream, 1);
    // Appends to three streams whose entries lie in different directory sectors, one of them in
    // the mini stream: the DIFAT moves whole each time, changed sectors of the directory and the
    // mini stream alone until they lie in more than 8 runs and in more runs than a quarter of
    // their sectors.
    for (std::uint32_t i = 0; i < 30; ++i) {
        for (const std::u16string name : {u"records", u"s238", u"s3"}) {
            std::unique_ptr<Stream> stream;
            std::size_t n = 0;
            ASSERT_EQ(file->OpenStream(name, StreamAccess::kReadWrite,
                                       StreamDisposition::kOpenExisting, &stream),
                      0u);
            ASSERT_EQ(stream->Seek(0, SeekOrigin::kEnd, nullptr), 0u);
            ASSERT_EQ(stream->Write(Pattern(100, i), &n), 0u);
        }
        ASSERT_EQ(file->Commit(), 0u);
        if (i % 10 != 9) continue;
        const Layout layout = LayoutRuns(path);
        EXPECT_LE(layout.directory, 8);
        EXPECT_EQ(layout.difat, 1);
        EXPECT_LE(layout.ministream, std::max(8, layout.ministream_sectors / 4));
    }
    auto reader = OpenReader(path);
    ExpectContents(*reader, [&] {
        Contents all = expected;
        all[u"records"] = Pattern(20 << 20, 1);
        for (std::uint32_t i = 0; i < 30; ++i) {
            const auto record = Pattern(100, i);
            for (std::vector<std::uint8_t>* stream :
                 {&all[u"records"], &all[u"s238"], &all[u"s3"]}) {
                stream->insert(stream->end(), record.begin(), record.end());
            }
        }
        return all;
    }());
    Extracted olefile;
    EXPECT_TRUE(ExtractWithOlefile(path, &olefile));
}

// Counts the dependent round trips to the disk that the reads and read-ahead requests of compound
// files make while it is set: a read waits for the blocks it needs that are not in memory yet; a
// block asked for ahead arrives one round after the round it was asked in, a block never asked for
// costs a round of its own. Blocks of 512 bytes, the file's sectors.
class RoundTrips {
public:
    RoundTrips() {
        internal::SetIoObserverForTesting(
            [this](bool wait, std::uint64_t offset, std::uint64_t length) {
                if (length == 0) return;
                const std::uint64_t first = offset / 512;
                const std::uint64_t last = (offset + length - 1) / 512;
                if (!wait) {
                    for (std::uint64_t b = first; b <= last; ++b) ready_.emplace(b, now_ + 1);
                    return;
                }
                int needed = now_;
                for (std::uint64_t b = first; b <= last; ++b) {
                    const auto it = ready_.find(b);
                    needed = std::max(needed, it == ready_.end() ? now_ + 1 : it->second);
                }
                now_ = needed;
                for (std::uint64_t b = first; b <= last; ++b) ready_.emplace(b, now_);
            });
    }
    ~RoundTrips() { internal::SetIoObserverForTesting(nullptr); }
    RoundTrips(const RoundTrips&) = delete;
    RoundTrips& operator=(const RoundTrips&) = delete;
    [[nodiscard]] int count() const { return now_; }
    // The blocks asked from the disk, read or asked for ahead.
    [[nodiscard]] std::size_t asked() const { return ready_.size(); }

private:
    std::map<std::uint64_t, int> ready_;  // block -> the round it is in memory from
    int now_ = 0;
};

// A read-only open and the reading of one stream, from a cold cache: the round trips it waits for
// and the blocks it asks the disk for.
std::pair<int, std::size_t> RoundTripsToRead(const std::string& path, std::u16string_view name,
                                             const std::vector<std::uint8_t>& expected) {
    RoundTrips rounds;
    auto file = OpenReader(path);
    std::vector<std::uint8_t> read;
    EXPECT_TRUE(file != nullptr && ReadWhole(*file, name, &read) && read == expected);
    return {rounds.count(), rounds.asked()};
}

// What an open reads before any stream (header, DIFAT, FAT sectors, directory, mini FAT, mini
// stream container) is asked for in as few rounds as the file allows: a commit records where it
// lies, so the open asks for all of it right after the header; a stream in the mini stream is in
// the same round, another stream needs its FAT sectors and then its data.
TEST(CompoundFile, AnOpenWaitsForFewRoundTripsToTheDisk) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(CompoundFile&, Contents*)> build;
        std::u16string small;  // a stream in the mini stream
        std::u16string large;  // a stream of regular sectors
        int small_rounds;
        int large_rounds;
        // The blocks the open and the read of the small stream ask for at most (0: not checked).
        std::size_t small_blocks;
    };
    const auto store = [](CompoundFile& file, Contents* contents, std::u16string name,
                          std::vector<std::uint8_t> bytes) {
        ASSERT_TRUE(WriteWhole(file, name, bytes));
        (*contents)[name] = std::move(bytes);
    };
    const auto append = [](CompoundFile& file, Contents* contents, std::u16string name,
                           std::uint32_t seed) {
        std::unique_ptr<Stream> stream;
        std::size_t n = 0;
        ASSERT_EQ(file.OpenStream(name, StreamAccess::kReadWrite, StreamDisposition::kOpenExisting,
                                  &stream),
                  0u);
        ASSERT_EQ(stream->Seek(0, SeekOrigin::kEnd, nullptr), 0u);
        const auto record = Pattern(100, seed);
        ASSERT_EQ(stream->Write(record, &n), 0u);
        auto& kept = (*contents)[name];
        kept.insert(kept.end(), record.begin(), record.end());
    };
    const std::vector<Case> cases = {
        {"a large store built in one commit",
         [&](CompoundFile& file, Contents* contents) {
             store(file, contents, u"records", Pattern(12 << 20, 1));
             for (std::uint32_t i = 0; i < 200; ++i) {
                 store(file, contents, NameOf(i), Pattern(20000, i));
             }
             store(file, contents, u"settings", Pattern(3000, 2));
             ASSERT_EQ(file.Commit(), 0u);
         },
         // The header and slots (5 blocks), the DIFAT (2), the directory (51), the mini FAT (1),
         // the container (6) and the three FAT sectors that map them, which the file's growth put
         // among the streams' sectors before the commit moved them beside the rest.
         u"settings", NameOf(150), 2, 3, 72},
        {"a large store after small commits",
         [&](CompoundFile& file, Contents* contents) {
             store(file, contents, u"records", Pattern(12 << 20, 1));
             for (std::uint32_t i = 0; i < 240; ++i) {
                 store(file, contents, NameOf(i), Pattern(i % 2 == 0 ? 5000 : 600, i));
             }
             ASSERT_EQ(file.Commit(), 0u);
             for (std::uint32_t i = 0; i < 30; ++i) {
                 for (const std::u16string name : {u"records", u"s238", u"s3"}) {
                     append(file, contents, name, i);
                 }
                 ASSERT_EQ(file.Commit(), 0u);
             }
         },
         u"s3", u"s238", 3, 3, 0},
        {"a mini stream too large to ask for at once",
         [&](CompoundFile& file, Contents* contents) {
             for (std::uint32_t i = 0; i < 120; ++i) {
                 store(file, contents, NameOf(i), Pattern(4000, i));
             }
             store(file, contents, u"large", Pattern(50000, 3));
             ASSERT_EQ(file.Commit(), 0u);
         },
         NameOf(77), u"large", 5, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("rounds.dfl");
        std::filesystem::remove(path);
        Contents contents;
        {
            auto file = OpenWriter(path);
            ASSERT_NE(file, nullptr);
            c.build(*file, &contents);
        }
        const auto [small, small_blocks] = RoundTripsToRead(path, c.small, contents[c.small]);
        const int large = RoundTripsToRead(path, c.large, contents[c.large]).first;
        EXPECT_LE(small, c.small_rounds);
        EXPECT_LE(large, c.large_rounds);
        if (c.small_blocks != 0) {
            EXPECT_LE(small_blocks, c.small_blocks);
        }
    }
}

TEST(CompoundFileInterchange, OtherToolsReadWhatWeWrite) {
    TempDir dir;
    const std::string path = dir.File("ours.dfl");
    std::map<std::string, std::string> expected;
    {
        auto file = OpenWriter(path);
        for (std::size_t i = 0; i < std::size(kSizes); ++i) {
            const auto data = Pattern(kSizes[i], static_cast<std::uint32_t>(i));
            ASSERT_TRUE(WriteWhole(*file, NameOf(kSizes[i]), data));
            expected[Utf8(NameOf(kSizes[i]))] = AsString(data);
        }
        const std::u16string special[] = {std::u16string(31, u'L'), u"Gr\u00F6\u00DFe \u20AC",
                                          u"\u0414\u0430\u043D\u043D\u044B\u0435"};
        for (const auto& name : special) {
            const auto data = Pattern(777, static_cast<std::uint32_t>(name.size()));
            ASSERT_TRUE(WriteWhole(*file, name, data));
            expected[Utf8(name)] = AsString(data);
        }
        // More than 7 MB: the FAT outgrows the header's 109 entries and needs a DIFAT sector.
        const auto big = Pattern(7500000, 99);
        ASSERT_TRUE(WriteWhole(*file, u"big", big));
        expected["big"] = AsString(big);
        ASSERT_EQ(file->Commit(), 0u);
        // 300 more streams in a second commit, some of them replacing earlier content.
        for (std::size_t i = 0; i < 300; ++i) {
            const std::u16string name =
                Cp1252ToUtf16(std::string("record.").append(std::to_string(i)));
            const auto data = Pattern(i * 37 % 5000, static_cast<std::uint32_t>(i + 1000));
            ASSERT_TRUE(WriteWhole(*file, name, data));
            expected[Utf8(name)] = AsString(data);
        }
        ASSERT_EQ(file->Commit(), 0u);
    }
    Extracted olefile;
    ASSERT_TRUE(ExtractWithOlefile(path, &olefile));
    EXPECT_EQ(olefile.streams.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(olefile.streams.count(name), 1u);
        EXPECT_TRUE(olefile.streams[name] == bytes);
    }
    const auto listed = ListWithGsf(path);
    EXPECT_EQ(listed.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(listed.count(name), 1u);
        EXPECT_EQ(listed.at(name), bytes.size());
        // Every stream but the numbered records (covered by olefile) also through gsf cat.
        if (name.rfind("record.", 0) != 0 || name == "record.299") {
            EXPECT_TRUE(StreamWithGsf(path, name) == bytes);
        }
    }
}

TEST(CompoundFileInterchange, WeReadAndUpdateWhatOtherToolsWrite) {
    TempDir dir;
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::string args;
    for (std::size_t i = 0; i < std::size(kSizes); ++i) {
        const std::string name = std::string("f").append(std::to_string(kSizes[i]));
        files[name] = Pattern(kSizes[i], static_cast<std::uint32_t>(i + 50));
        testing::WriteFile(dir.File(name), AsString(files[name]));
        args += " " + name;
    }
    for (std::size_t i = 0; i < 300; ++i) {
        const std::string name = std::string("n").append(std::to_string(i));
        files[name] = Pattern(i % 7 * 100, static_cast<std::uint32_t>(i));
        testing::WriteFile(dir.File(name), AsString(files[name]));
        args += " " + name;
    }
    // A folder becomes a sub-storage; gsf writes its trees as all-black chains.
    std::filesystem::create_directories(dir.File("sub"));
    const auto inner = Pattern(5000, 77);
    testing::WriteFile(dir.File("sub/inner"), AsString(inner));
    testing::WriteFile(dir.File("sub/small"), "small");
    const std::string path = dir.File("gsf.ole");
    std::string output;
    ASSERT_EQ(RunCommand("cd '" + dir.path() + "' && gsf createole gsf.ole" + args + " sub 2>&1",
                         &output),
              0)
        << output;
    {
        auto file = OpenReader(path);
        ASSERT_NE(file, nullptr);
        Contents expected;
        for (const auto& [name, bytes] : files) expected[Cp1252ToUtf16(name)] = bytes;
        ExpectContents(*file, expected);
        std::vector<ElementInfo> list;
        ASSERT_EQ(file->ListElements(&list), 0u);
        EXPECT_EQ(std::count_if(list.begin(), list.end(),
                                [](const ElementInfo& e) {
                                    return e.name == u"sub" && e.type == ElementType::kStorage;
                                }),
                  1);
        std::unique_ptr<Stream> stream;
        EXPECT_EQ(file->OpenStream(u"sub", StreamAccess::kRead, StreamDisposition::kOpenExisting,
                                   &stream),
                  kStgEAccessDenied);
    }
    // olefile changes a stream in place; we see the change.
    ASSERT_EQ(
        RunCommand("/usr/bin/python3 " + kOlefileTool + " overwrite '" + path + "' f4097 2>&1",
                   &output),
        0)
        << output;
    auto flipped = files["f4097"];
    for (auto& b : flipped) b ^= 0xA5;
    {
        auto file = OpenReader(path);
        ASSERT_NE(file, nullptr);
        std::vector<std::uint8_t> read;
        ASSERT_TRUE(ReadWhole(*file, u"f4097", &read));
        EXPECT_TRUE(read == flipped);
    }
    // Our commit into their file stays readable by olefile.
    {
        auto file = OpenWriter(path);
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(WriteWhole(*file, u"f1", Pattern(6000, 5)));
        ASSERT_EQ(file->DestroyElement(u"n7"), 0u);
        ASSERT_EQ(file->Commit(), 0u);
    }
    Extracted olefile;
    ASSERT_TRUE(ExtractWithOlefile(path, &olefile));
    EXPECT_EQ(olefile.streams.size(), files.size() - 1 + 2);
    EXPECT_TRUE(olefile.streams["f1"] == AsString(Pattern(6000, 5)));
    EXPECT_TRUE(olefile.streams["f4097"] == AsString(flipped));
    EXPECT_TRUE(olefile.streams["n299"] == AsString(files["n299"]));
    // The sub-storage we do not use is kept whole, and goes whole when destroyed.
    EXPECT_TRUE(olefile.streams["sub/inner"] == AsString(inner));
    EXPECT_EQ(olefile.streams["sub/small"], "small");
    {
        auto file = OpenWriter(path);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->DestroyElement(u"SUB"), 0u);
        ASSERT_EQ(file->Commit(), 0u);
    }
    Extracted after;
    ASSERT_TRUE(ExtractWithOlefile(path, &after));
    EXPECT_EQ(after.streams.size(), files.size() - 1);
    EXPECT_EQ(after.streams.count("sub/inner"), 0u);
}

// An append commit writes the record's sector and the metadata that changed in one run, and the
// header with its slot in one more write: two places for the flush, where a record that fills the
// stream's last sector and starts another adds the filled sector.
TEST(CompoundFile, AnAppendCommitWritesTwoRuns) {
    TempDir dir;
    const std::string path = dir.File("runs.dfl");
    constexpr std::uint64_t kBase = 20 << 20;
    std::unique_ptr<CompoundFile> file;
    std::unique_ptr<Stream> records;
    OpenRecordsToAppend(path, kBase, file, records);
    ASSERT_NE(records, nullptr);
    int two_writes = 0;
    for (std::uint32_t i = 0; i < 60; ++i) {
        const std::uint64_t calls = ProcessIo("syscw:");
        const std::uint64_t within = (kBase + 100u * i) % 512u;
        std::size_t n = 0;
        ASSERT_EQ(records->Seek(0, SeekOrigin::kEnd, nullptr), 0u);
        ASSERT_EQ(records->Write(Pattern(100, i), &n), 0u);
        ASSERT_EQ(file->Commit(), 0u);
        if (i < 2) continue;  // the first commits lay the metadata's runs out
        const bool fills = within != 0 && within + 100 > 512;
        const std::uint64_t writes = ProcessIo("syscw:") - calls;
        EXPECT_LE(writes, fills ? 3u : 2u) << "commit " << i;
        two_writes += writes == 2 ? 1 : 0;
    }
    EXPECT_GE(two_writes, 40);
    file.reset();
    records.reset();
    auto reader = OpenReader(path);
    std::vector<std::uint8_t> read;
    ASSERT_TRUE(ReadWhole(*reader, u"records", &read));
    ASSERT_EQ(read.size(), kBase + 6000u);
    for (std::uint32_t i = 0; i < 60; ++i) {
        const std::vector<std::uint8_t> record = Pattern(100, i);
        EXPECT_TRUE(std::equal(record.begin(), record.end(),
                               read.begin() + static_cast<std::ptrdiff_t>(kBase + 100u * i)))
            << "record " << i;
    }
    Extracted olefile;
    ASSERT_TRUE(ExtractWithOlefile(path, &olefile));
    EXPECT_TRUE(olefile.streams["records"] == AsString(read));
}

// What an open finds in a file: every stream's bytes (nullopt when the open or a read fails).
std::optional<Contents> ReadContents(const std::string& path, FileAccess access) {
    std::unique_ptr<CompoundFile> file;
    const auto disposition = access == FileAccess::kReadOnly ? FileDisposition::kOpenExisting
                                                             : FileDisposition::kOpenOrCreate;
    if (CompoundFile::Open(path, access, disposition, &file) != 0) return std::nullopt;
    std::vector<ElementInfo> list;
    if (file->ListElements(&list) != 0) return std::nullopt;
    Contents contents;
    for (const ElementInfo& e : list) {
        std::unique_ptr<Stream> stream;
        if (file->OpenStream(e.name, StreamAccess::kRead, StreamDisposition::kOpenExisting,
                             &stream) != 0) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> bytes(e.size);
        std::size_t n = 0;
        if (!bytes.empty() && (stream->Read(bytes, &n) != 0 || n != bytes.size())) {
            return std::nullopt;
        }
        contents[e.name] = std::move(bytes);
    }
    return contents;
}

// Whether a commit's header went out in one flush with everything it wrote (its slot lists them)
// rather than after a flush of its own.
bool OneFlush(const std::string& bytes) {
    std::uint32_t generation = 0;
    std::memcpy(&generation, bytes.data() + 52, 4);
    EXPECT_NE(generation & internal::kSlottedFlag, 0u);
    internal::SlotMeta meta;
    std::memcpy(&meta, bytes.data() + internal::SlotOffset(generation & 1) + 512, sizeof meta);
    EXPECT_EQ(meta.generation, generation);
    return (meta.flags & internal::kSlotFlushedFirst) == 0;
}

// A power cut during a commit's flush leaves any subset of the sectors written since the last
// flush on the disk, one of them perhaps torn (its first bytes new, the rest old). Every such image
// opens to the state before the commit or the state after it, never a mix, for a reader and a
// writer alike; the writer's repair makes olefile read the same state.
TEST(CompoundFile, ACommitCutShortInItsFlushLeavesTheOldOrTheNewState) {
    TempDir dir;
    const std::string path = dir.File("cut.dfl");
    const std::string image = dir.File("image.dfl");
    Contents state;
    const auto write = [&state](CompoundFile& file, std::u16string name,
                                std::vector<std::uint8_t> bytes) {
        ASSERT_TRUE(WriteWhole(file, name, bytes));
        state[name] = std::move(bytes);
    };
    // Writes bytes at offset into an existing stream, the rest of it unchanged.
    const auto patch = [&state](CompoundFile& file, std::u16string name, std::uint64_t offset,
                                const std::vector<std::uint8_t>& bytes) {
        std::unique_ptr<Stream> stream;
        ASSERT_EQ(file.OpenStream(name, StreamAccess::kReadWrite, StreamDisposition::kOpenExisting,
                                  &stream),
                  0u);
        std::uint64_t at = 0;
        ASSERT_EQ(stream->Seek(static_cast<std::int64_t>(offset), SeekOrigin::kBegin, &at), 0u);
        std::size_t n = 0;
        ASSERT_EQ(stream->Write(bytes, &n), 0u);
        auto& kept = state[name];
        kept.resize(std::max<std::size_t>(kept.size(), offset + bytes.size()));
        std::copy(bytes.begin(), bytes.end(), kept.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    {
        auto file = OpenWriter(path);
        write(*file, u"big", Pattern(200000, 1));
        write(*file, u"log", Pattern(3000, 2));
        for (std::uint32_t i = 0; i < 12; ++i) write(*file, NameOf(i), Pattern(100 + i * 300, i));
        ASSERT_EQ(file->Commit(), 0u);
    }
    struct Step {
        const char* name;
        bool one_flush;
        std::function<void(CompoundFile&)> apply;
    };
    const std::vector<Step> steps = {
        {"append to a large stream", true,
         [&](CompoundFile& file) { patch(file, u"big", state[u"big"].size(), Pattern(100, 7)); }},
        {"rewrite a small stream", true,
         [&](CompoundFile& file) { write(file, u"log", Pattern(3100, 8)); }},
        {"change the middle of a large stream", true,
         [&](CompoundFile& file) { patch(file, u"big", 70000, Pattern(1500, 11)); }},
        {"create, destroy and rename", true,
         [&](CompoundFile& file) {
             write(file, u"fresh", Pattern(6000, 9));
             ASSERT_EQ(file.DestroyElement(NameOf(3)), 0u);
             state.erase(NameOf(3));
             ASSERT_EQ(file.RenameElement(NameOf(4), u"renamed"), 0u);
             state[u"renamed"] = state[NameOf(4)];
             state.erase(NameOf(4));
         }},
        {"many new streams", true,
         [&](CompoundFile& file) {
             for (std::uint32_t i = 20; i < 60; ++i) write(file, NameOf(i), Pattern(70, i));
         }},
        {"a commit too large to list", false,
         [&](CompoundFile& file) { write(file, u"bulk", Pattern(300000, 10)); }},
    };
    std::uint64_t seed = 0x2545F4914F6CDD1Dull;
    const auto random = [&seed](std::uint64_t bound) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed % bound;
    };
    int old_states = 0;
    int new_states = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::string before = testing::ReadFile(path);
        const Contents old_state = state;
        {
            auto file = OpenWriter(path);
            ASSERT_NE(file, nullptr);
            step.apply(*file);
            ASSERT_EQ(file->Commit(), 0u);
        }
        const std::string after = testing::ReadFile(path);
        ASSERT_EQ(OneFlush(after), step.one_flush);
        // The 512-byte blocks the last flush carried: all that changed for one flush; only the
        // header and the slots when the rest was flushed first.
        const std::size_t length = std::max(before.size(), after.size());
        std::string base = before;
        base.resize(length, '\0');
        std::vector<std::size_t> changed;
        for (std::size_t b = 0; b * 512 < length; ++b) {
            const bool in_flush = step.one_flush || b <= internal::kSlotAreaSectors;
            const std::string_view old_block = std::string_view(base).substr(b * 512, 512);
            const std::string_view new_block =
                std::string_view(after).substr(std::min(b * 512, after.size()), 512);
            if (old_block == new_block) continue;
            if (in_flush) {
                changed.push_back(b);
            } else {
                base.replace(b * 512, 512, new_block);
            }
        }
        ASSERT_FALSE(changed.empty());
        for (int c = 0; c < 24; ++c) {
            SCOPED_TRACE("case " + std::to_string(c));
            std::string disk = base;
            // Cases 0 and 1 keep nothing and everything; the rest a random share.
            const std::uint64_t keep_percent = c == 0 ? 0 : c == 1 ? 100 : random(101);
            for (const std::size_t b : changed) {
                if (random(100) < keep_percent) disk.replace(b * 512, 512, after, b * 512, 512);
            }
            if (c >= 2 && c % 2 == 0) {
                const std::size_t b = changed[random(changed.size())];
                const std::size_t cut = 1 + random(511);
                disk.replace(b * 512, cut, after, b * 512, cut);
            }
            // The file's new length may or may not have reached the disk.
            if (after.size() > before.size() && random(2) == 0) {
                const bool beyond_kept =
                    disk.find_first_not_of('\0', before.size()) != std::string::npos;
                if (!beyond_kept) disk.resize(before.size());
            }
            testing::WriteFile(image, disk);
            const auto seen = ReadContents(image, FileAccess::kReadOnly);
            ASSERT_TRUE(seen.has_value());
            const bool is_old = *seen == old_state;
            ASSERT_TRUE(is_old || *seen == state);
            if (c == 1) {
                EXPECT_FALSE(is_old);  // all arrived: the new state
            }
            (is_old ? old_states : new_states)++;
            const auto repaired = ReadContents(image, FileAccess::kReadWrite);
            ASSERT_TRUE(repaired.has_value());
            EXPECT_TRUE(*repaired == *seen);
            if (c % 3 != 0 && c != 1) continue;  // olefile is slow; a third of the cases
            Extracted olefile;
            ASSERT_TRUE(ExtractWithOlefile(image, &olefile));
            std::map<std::string, std::string> expected;
            for (const auto& [name, bytes] : *seen) expected[Utf8(name)] = AsString(bytes);
            EXPECT_TRUE(olefile.streams == expected);
        }
    }
    // Both outcomes occurred, so the images did cut commits short.
    EXPECT_GT(old_states, 20);
    EXPECT_GT(new_states, static_cast<int>(steps.size()));
}

}  // namespace
}  // namespace nfx::cfb
