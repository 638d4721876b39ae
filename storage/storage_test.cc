// The storage layer: wrappers over the compound-file engine, the storage manager's per-thread
// instances and home folders, and the stream integrity table, checked against gsf and Python's
// hmac.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/trace_log.h"
#include "platform/base/admin_group.h"
#include "platform/base/clock.h"
#include "platform/base/status.h"
#include "platform/base/testing/run_as_nobody.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/compound/testing/cfb_test_util.h"
#include "platform/registry/registry.h"
#include "storage/integrity.h"
#include "storage/storage_file.h"
#include "storage/storage_manager.h"

namespace nfx::storage {
namespace {

using namespace nfx::platform;  // status codes
using cfb::testing::Pattern;
using cfb::testing::ReadFile;
using cfb::testing::RunCommand;
using cfb::testing::WriteFile;

const std::string kOlefileTool = std::string(NFX_CFB_TESTDATA) + "/olefile_tool.py";
const std::string kIntegrityCheck = std::string(NFX_STORAGE_TESTDATA) + "/integrity_check.py";

// Every test gets its own state root whose registry names its home folder, and its own trace file.
class StorageTest : public ::testing::Test {
protected:
    // The registry value is written before the two resets, so the first lookup of a folder or key
    // in a test reads this test's own setting. home_ ends in a slash because the tests build paths
    // by plain concatenation, such as home_ + "made.dfl".
    void SetUp() override {
        home_ = root_.path() + "/home/";
        std::filesystem::create_directories(home_);
        SetMachineString(kProductKey, kHomeValue, home_);
        common::ResetTraceLogForTesting();
        common::InitTraceLog(root_.path() + "/trace.log", 0xF, 0);
        ResetStorageFoldersForTesting();
        ResetIntegrityKeyForTesting();
    }
    void TearDown() override {
        // gtest calls TearDown before it destroys the fixture's members, so the instances are
        // closed while the state root that holds their files still exists.
        StorageManager::Instance().CloseAll();
        common::ResetTraceLogForTesting();
    }

    // A failed ASSERT here returns from this helper only; the test that called it runs on with the
    // old registry value. The same holds for WriteGuarded.
    static void SetMachineString(std::string_view key_path, std::string_view name,
                                 std::string_view value) {
        reg::Key key;
        ASSERT_EQ(
            reg::Key::Create(reg::RootKey::kLocalMachine, key_path, reg::Access::kReadWrite, key),
            0u);
        ASSERT_EQ(key.SetString(name, value), 0u);
    }

    // Reads the whole trace file afresh at each call, so a search sees the lines of every earlier
    // step of the same test. A text that an earlier step may also have logged proves nothing about
    // the latest one.
    std::string Trace() const { return ReadFile(root_.path() + "/trace.log"); }

    // Writes a whole guarded stream the way every configuration writer does.
    static void WriteGuarded(const std::string& store, const std::string& name,
                             const std::vector<std::uint8_t>& bytes) {
        // The manager keeps this read-write instance open after the helper returns; only the
        // stream is released here. Tests that want the next read to come from the file close it
        // with CloseStorage(OpenStorage(store, false)), which fetches this thread's instance for
        // that path and closes it.
        StorageFile* file = OpenStorage(store, false);
        ASSERT_NE(file, nullptr);
        std::unique_ptr<StorageStream> stream;
        ASSERT_EQ(file->CreateStream(name, kModeCreateReplace, &stream), 0u);
        std::uint32_t written = 0;
        ASSERT_EQ(stream->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written),
                  0u);
        // The digest is taken after the last write and while the stream is still open. After a
        // failed write the call returns kEFail instead, as
        // AFailedWriteKeepsTheOldStreamAndItsDigest checks.
        ASSERT_EQ(UpdateStreamIntegrity(stream.get()), 0u);
    }

    // What a reader gets through OpenVerifiedStream: the bytes, or the status.
    static Status ReadVerified(const std::string& store, const std::string& name,
                               std::vector<std::uint8_t>* bytes) {
        StorageFile* file = OpenStorage(store, true);
        // A store that does not open gives a plain 1, so a test that expects kEFail or
        // kStgEFileNotFound learns about the stream and not about the store.
        if (file == nullptr) return 1;
        std::unique_ptr<StorageStream> stream;
        if (const Status st = OpenVerifiedStream(file, name, &stream); st != 0) return st;
        std::uint32_t size = 0;
        std::uint32_t read = 0;
        EXPECT_EQ(stream->GetSize(&size), 0u);
        // The read must begin at byte 0 wherever the open left the position: a stream opened for
        // reading can start at its end, and a read from there would return nothing.
        EXPECT_EQ(stream->Seek(0, nullptr, 0), 0u);
        bytes->assign(size, 0);
        EXPECT_EQ(stream->Read(bytes->data(), size, &read), 0u);
        return 0;
    }

    ScopedStateRoot root_;
    std::string home_;
};

TEST_F(StorageTest, ManagerKeepsOneInstancePerPathAndThread) {
    // The read-write open creates the store. Without it the read-only open below would fail, since
    // that mode reports a missing file and does not make one.
    StorageFile* first = OpenStorage("ichgroup.dfl", false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetName(), home_ + "ichgroup.dfl");
    CloseStorage(first);

    StorageFile* ro = OpenStorage("ichgroup.dfl", true);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(OpenStorage("ichgroup.dfl", true), ro);
    EXPECT_EQ(StorageManager::Instance().GetMode("ichgroup.dfl"), kModeReadOnlyEntry);

    // Another thread gets its own instance; while this thread writes, it cannot write too.
    StorageFile* rw = OpenStorage("ichgroup.dfl", false);
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(StorageManager::Instance().GetMode("ichgroup.dfl"), kModeReadWriteEntry);
    // A read-only request is met by the writing instance this thread already has: the same pointer
    // comes back and the mode stays read-write. Only the other direction, from read-only to
    // read-write, needs a new open.
    EXPECT_EQ(OpenStorage("ichgroup.dfl", true), rw);
    EXPECT_EQ(StorageManager::Instance().GetMode("ichgroup.dfl"), kModeReadWriteEntry);
    // GetMode answers for the calling thread, so the same path reads as read-only in here and as
    // read-write outside. The join ends the thread before the main thread goes on, which keeps rw
    // valid for the comparison and the mode checks in order.
    std::thread([&] {
        StorageFile* other = OpenStorage("ichgroup.dfl", true);
        EXPECT_NE(other, nullptr);
        EXPECT_NE(other, rw);
        EXPECT_EQ(StorageManager::Instance().GetMode("ichgroup.dfl"), kModeReadOnlyEntry);
        // The upgrade closes the read-only instance first, then the open fails.
        EXPECT_EQ(OpenStorage("ichgroup.dfl", false), nullptr);
        EXPECT_EQ(StorageManager::Instance().GetMode("ichgroup.dfl"), kModeNoEntry);
        CloseStorage(rw);  // not this thread's entry: nothing happens
    }).join();
    EXPECT_EQ(StorageManager::Instance().GetMode("ichgroup.dfl"), kModeReadWriteEntry);
    EXPECT_NE(Trace().find("Unable to open storage file [" + home_ + "ichgroup.dfl]"),
              std::string::npos);

    // A reopen commits and replaces only this thread's instance.
    StorageFile* reopened = OpenStorage("ichgroup.dfl", false, true);
    // Only the mode is compared after the reopen. The replaced instance's memory may be handed out
    // again, so a check that the new pointer differs from rw could fail by chance.
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(StorageManager::Instance().GetMode("ichgroup.dfl"), kModeReadWriteEntry);
    CloseStorage(reopened);
    EXPECT_EQ(StorageManager::Instance().GetMode("ichgroup.dfl"), kModeNoEntry);
}

TEST_F(StorageTest, LongPathsAreNeverCutIntoOneEntry) {
    // Two paths that agree in their first 300 characters.
    const std::string folder =
        root_.path() + "/" + std::string(200, 'a') + "/" + std::string(100, 'b');
    // Each folder name stays below the 255 bytes a Linux file name may have, while the two
    // together add 302 characters to the root. The paths differ only after that, so a key cut at
    // 300 characters would give both stores one entry.
    std::filesystem::create_directories(folder);
    const std::string one = folder + "/one.dfl";
    const std::string two = folder + "/two.dfl";
    StorageFile* first = OpenStorage(one, false);
    StorageFile* second = OpenStorage(two, false);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->GetName(), one);
    EXPECT_EQ(second->GetName(), two);
    // One name of 5000 characters is beyond what the file system takes, so the open must fail and
    // not fall back to a shortened path.
    EXPECT_EQ(OpenStorage(std::string(5000, 'x') + "/too.dfl", false), nullptr);
}

TEST_F(StorageTest, HomeFoldersAndSmallHelpers) {
    EXPECT_EQ(GetHomeDir(), home_);
    const std::string reports = root_.path() + "/reports/";
    std::filesystem::create_directories(reports);
    SetMachineString(kServiceParametersKey, kHomeDirectoryPathValue, reports);
    EXPECT_EQ(GetHomeDirectoryPath(), reports);
    // A name that already holds a separator, a backslash included, is passed through unchanged;
    // only a bare file name gets the home folder in front.
    EXPECT_EQ(StoragePath("a\\b.dfl"), "a\\b.dfl");
    EXPECT_EQ(StoragePath("b.dfl"), home_ + "b.dfl");

    const std::uint8_t mac[6] = {0x00, 0x0a, 0x95, 0x9d, 0x68, 0x16};
    // Each byte becomes two upper-case hex digits with a leading zero where needed: 0x0a gives
    // "0A" and 0x00 gives "00".
    EXPECT_EQ(MacToText(mac), "00-0A-95-9D-68-16");
    // The text has both line endings and an empty line between them. The expected result drops the
    // carriage return from "first" and leaves the empty line out, so callers cannot use an index
    // in the result as a line number.
    WriteFile(root_.path() + "/lines.txt", "first\r\n\r\nthird\n");
    std::vector<std::string> lines;
    ASSERT_EQ(ReadTextFileLines(root_.path() + "/lines.txt", &lines), 0u);
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(ReadTextFileLines(root_.path() + "/missing.txt", &lines), kEFail);
    const std::string name = GetLocalComputerName();
    // The name depends on the machine that runs the test, so only its bounds are checked: not
    // empty, and no longer than 15 characters.
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 15u);
}

// A test that points the registry at another folder and forgets the computed folders is given
// that folder, whatever was read before.
TEST_F(StorageTest, ForgottenHomeFoldersAreReadAgain) {
    EXPECT_EQ(GetHomeDir(), home_);
    const std::string other = root_.path() + "/other/";
    std::filesystem::create_directories(other);
    SetMachineString(kProductKey, kHomeValue, other);
    EXPECT_EQ(GetHomeDir(), home_) << "computed once";
    ResetStorageFoldersForTesting();
    EXPECT_EQ(GetHomeDir(), other);
    // StoragePath builds on the same remembered folder as GetHomeDir, so one reset moves both.
    EXPECT_EQ(StoragePath("b.dfl"), other + "b.dfl");
}

TEST_F(StorageTest, StoresAreOpenToTheAdministratorsGroupOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user nobody";
    // The state root and the home folder are opened to everyone just below, so that nobody can
    // reach the stores. Otherwise the refusal checked later could come from a closed folder and
    // would say nothing about the mode of the store itself.
    const gid_t admins = AdministratorsGroup();
    ::chmod(root_.path().c_str(), 0755);
    ::chmod(home_.c_str(), 0755);
    const std::string made = home_ + "made.dfl";
    const std::string older = home_ + "older.dfl";
    {
        // A store an older release left readable by every user.
        std::unique_ptr<cfb::CompoundFile> file;
        // Made with the engine directly and then set to 0644, so that no StorageFile has touched
        // its owner or mode. The loop below thus covers both a store that Open creates and one
        // that it finds with wider access.
        ASSERT_EQ(cfb::CompoundFile::Open(older, cfb::FileAccess::kReadWrite,
                                          cfb::FileDisposition::kOpenOrCreate, &file),
                  0u);
        ASSERT_EQ(::chmod(older.c_str(), 0644), 0);
    }
    for (const std::string& path : {made, older}) {
        SCOPED_TRACE(path);
        {
            // The block closes the stream and then the file before the mode is read and before
            // another user opens the store, so no writer of this process is in the way.
            StorageFile file;
            ASSERT_EQ(file.Open(path, false), 0u);
            std::unique_ptr<StorageStream> stream;
            ASSERT_EQ(file.CreateStream("al.log", kModeCreateReplace, &stream), 0u);
            std::uint32_t written = 0;
            ASSERT_EQ(stream->Write("line", 4, &written), 0u);
        }
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, admins);
        // The mask drops the file type bits but keeps set-user-ID, set-group-ID and sticky: a
        // regular file's 0100660 becomes 0660. The comparison is exact, so any right for other
        // users or any special bit fails it.
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        // Anyone else cannot open it at all (so cannot lock its bytes either); a member of the
        // administrators' group reads it.
        EXPECT_EQ(RunAsNobody(false,
                              [&] {
                                  StorageFile file;
                                  return file.Open(path, true) == kStgEAccessDenied ? 0 : 1;
                              }),
                  0);
        EXPECT_EQ(RunAsNobody(true,
                              [&] {
                                  StorageFile file;
                                  std::unique_ptr<StorageStream> stream;
                                  // The child can only hand back a number: 0 is success, 1 means
                                  // the store did not open and 2 that the store opened but its
                                  // stream did not.
                                  if (file.Open(path, true) != 0) return 1;
                                  return file.OpenStream("al.log", kModeRead, &stream) == 0 ? 0 : 2;
                              }),
                  0);
    }
}

TEST_F(StorageTest, OpenNeverReplacesAFileItCannotRead) {
    const std::string missing = home_ + "missing.dfl";
    StorageFile ro;
    // A failed open leaves no name behind, yet read_only() still tells the mode that was asked
    // for.
    EXPECT_EQ(ro.Open(missing, true), kStgEFileNotFound);
    EXPECT_TRUE(ro.read_only());
    EXPECT_TRUE(ro.GetName().empty());
    {
        StorageFile rw;
        EXPECT_EQ(rw.Open(missing, false), 0u);  // a missing file is created
    }
    EXPECT_TRUE(std::filesystem::exists(missing));

    struct Case {
        const char* name;
        std::string bytes;
    };
    // A whole, valid store with one byte changed. Offset 26 is the low byte of the major version
    // in a compound file's header, so the signature still matches and only the version makes the
    // file unreadable.
    std::string newer = ReadFile(missing);
    newer[26] = 4;  // major version 4
    const Case cases[] = {
        {"not a compound file", "this is a text file, not a store"},
        {"newer format", newer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = home_ + "bad.dfl";
        WriteFile(path, c.bytes);
        StorageFile file;
        // The open succeeds although the file cannot be read: the old bytes are moved to another
        // name and a new store takes the path. The checks below look for both halves, the kept
        // copy with its exact bytes and the changed content at the path.
        ASSERT_EQ(file.Open(path, false), 0u);
        ASSERT_EQ(file.Close(), 0u);
        // The unreadable file is kept beside the new one under a ".bad-<time>" name.
        int kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(home_)) {
            const std::string file_name = entry.path().filename();
            // rfind with position 0 can only match at the start, so this is a prefix test. The
            // kept copy is deleted afterwards, so the next case counts from zero again.
            if (file_name.rfind("bad.dfl.bad-", 0) == 0) {
                ++kept;
                EXPECT_EQ(ReadFile(entry.path()), c.bytes);
                std::filesystem::remove(entry.path());
            }
        }
        EXPECT_EQ(kept, 1);
        EXPECT_NE(ReadFile(path), c.bytes);
        // moved_aside() still gives the name after Close, so a caller can report the move once it
        // is done with the file.
        EXPECT_EQ(file.moved_aside().rfind(path + ".bad-", 0), 0u);
        // The caller reports it: the storage manager in the trace log.
        WriteFile(path, c.bytes);
        StorageFile* const opened = OpenStorage(path, false, true);
        ASSERT_NE(opened, nullptr);
        EXPECT_NE(Trace().find("moved unreadable file [" + path + "] aside"), std::string::npos);
        CloseStorage(opened);
        for (const auto& entry : std::filesystem::directory_iterator(home_)) {
            if (entry.path().filename().string().rfind("bad.dfl.bad-", 0) == 0) {
                std::filesystem::remove(entry.path());
            }
        }
    }
    // A path the engine may not open is reported, never replaced.
    const std::string folder = home_ + "folder.dfl";
    std::filesystem::create_directories(folder);
    StorageFile file;
    // A folder at the path is an access error, not unreadable content, so it does not take the
    // move-aside route that the two cases above went through.
    EXPECT_EQ(file.Open(folder, false), kStgEAccessDenied);
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    // Held by another process's writer: refused, untouched.
    StorageFile held;
    ASSERT_EQ(held.Open(missing, false), 0u);
    const std::string before = ReadFile(missing);
    // The child leaves through _exit, which runs no destructors and no exit handlers. Its copies
    // of the held store and of gtest's state are therefore dropped without being closed or
    // reported a second time. Its exit code 0 stands for the expected lock violation.
    const pid_t child = ::fork();
    if (child == 0) {
        StorageFile second;
        ::_exit(second.Open(missing, false) == kStgELockViolation ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED is asked first because the exit status means something only for a child that ended
    // by itself; one killed by a signal must count as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(missing), before);
}

TEST_F(StorageTest, EveryDamagedCopyIsKeptWithinOneSecond) {
    // The name of a kept copy is built from the time, so with the clock standing still all three
    // moves would choose the same name. Each must still find a free one, or a later copy would
    // overwrite an earlier one.
    platform::ManualClock clock;  // every move aside in the same second
    platform::SetClock(&clock);
    const std::string path = home_ + "twice.dfl";
    const std::string damage[] = {"first damaged copy", "second damaged copy", "third"};
    for (const std::string& bytes : damage) {
        // Each round writes its damage over the good store that the round before created at the
        // same path, so every open has something to move aside.
        WriteFile(path, bytes);
        StorageFile file;
        ASSERT_EQ(file.Open(path, false), 0u);
        ASSERT_EQ(file.Close(), 0u);
    }
    platform::SetClock(nullptr);
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(home_)) {
        if (entry.path().filename().string().rfind("twice.dfl.bad-", 0) == 0) {
            kept.push_back(ReadFile(entry.path()));
        }
    }
    // A directory is listed in no particular order, so the copies are sorted before the
    // comparison. The texts in damage are already in alphabetical order; a new one has to keep
    // that order or the comparison fails.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{damage[0], damage[1], damage[2]}));
}

TEST_F(StorageTest, AFailedOpenIsOneTraceLineWithTheFileNamed) {
    const std::string path = home_ + "absent.dfl";
    EXPECT_EQ(OpenStorage("absent.dfl", true), nullptr);
    // The whole text is searched for in one piece, which proves that the file, the reason and the
    // line end stand together on one line. The caller gave the bare name, while the log shows the
    // full path, once as the file and once within the reason.
    const std::string expected = "Unable to open storage file [" + path + "] due to error [" +
                                 path + " could not be found.]\r\n";
    EXPECT_NE(Trace().find(expected), std::string::npos) << Trace();
}

TEST_F(StorageTest, StreamsBehaveAsTheirCallersExpect) {
    const std::string path = home_ + "streams.dfl";
    {
        StorageFile file;
        ASSERT_EQ(file.Open(path, false), 0u);
        std::unique_ptr<StorageStream> stream;
        ASSERT_EQ(file.CreateStream("ichag.dat", kModeCreateReplace, &stream), 0u);
        // The 99 shows whether the call touches the count. A write of no bytes leaves it alone,
        // while the read of no bytes further down sets it to 0, so a caller cannot rely on the
        // count after an empty write.
        std::uint32_t n = 99;
        ASSERT_EQ(stream->Write("x", 0, &n), 0u);
        EXPECT_EQ(n, 99u);
        const auto data = Pattern(100, 1);
        ASSERT_EQ(stream->Write(data.data(), 100, &n), 0u);
        EXPECT_EQ(stream->LockRegion(0, 1), kStgEInvalidFunction);
        stream.reset();  // destroyed without closing the file: committed
        // The appending mode keeps an existing stream whole and starts at its end.
        ASSERT_EQ(file.CreateStream("ichag.dat", kModeReadWrite, &stream), 0u);
        std::uint32_t position = 0;
        ASSERT_EQ(stream->Tell(&position), 0u);
        EXPECT_EQ(position, 100u);
        stream.reset();
        ASSERT_EQ(file.CreateStream("ichfg.dat", kModeCreateReplace, &stream), 0u);
        // Seeking by -10 from the end: the offset is sign-extended.
        ASSERT_EQ(stream->Write(data.data(), 100, &n), 0u);
        // Origin 2 counts from the end: 100 - 10 = 90. As an unsigned 32-bit number -10 would be
        // 4294967286, far beyond the stream.
        ASSERT_EQ(stream->Seek(-10, &position, 2), 0u);
        EXPECT_EQ(position, 90u);
        std::uint8_t buffer[4];
        ASSERT_EQ(stream->Read(buffer, 0, &n), 0u);
        EXPECT_EQ(n, 0u);
    }
    {
        // Another StorageFile, opened after the first was closed, reads the stream back, so what
        // it finds has really reached the file.
        StorageFile other;
        ASSERT_EQ(other.Open(path, true), 0u);
        std::unique_ptr<StorageStream> stream;
        ASSERT_EQ(other.OpenStreamForRead("ichag.dat", &stream), 0u);
        std::uint32_t position = 0;
        ASSERT_EQ(stream->Tell(&position), 0u);
        EXPECT_EQ(position, 100u);  // a stream opened for reading starts at its end
    }
    // Each name takes 9 characters and a line end of 2, so both lines need 22 bytes and a
    // terminator. In 20 bytes only the first fits, with 12 used, and the second is left out whole
    // and not cut.
    char buffer[20];
    EXPECT_EQ(ListStreamNamesToBuffer(buffer, path), kSFalse);
    EXPECT_EQ(std::string(buffer), "ichag.dat\r\n");
    // Filling the buffer with 'x' makes sure that the terminator the comparison relies on was
    // written by this call and was not left by the one before.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(ListStreamNames(buffer, path, false, sizeof buffer), kSFalse);
    EXPECT_EQ(std::string(buffer), "ichag.dat\r\n");
    std::string names_file = root_.path() + "/names.txt";
    // With the third argument true, the first is the name of a file to write and not a buffer.
    // Both names fit there and the result is kSFalse all the same, so that status does not mean
    // that names were left out.
    EXPECT_EQ(ListStreamNames(names_file.data(), path, true, 0), kSFalse);
    EXPECT_EQ(ReadFile(names_file), "ichag.dat\r\nichfg.dat\r\n");
    // A store that cannot be listed leaves the buffer empty.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(ListStreamNamesToBuffer(buffer, home_ + "none.dfl"), kStgEFileNotFound);
    EXPECT_EQ(buffer[0], '\0');

    const std::string flat = root_.path() + "/flat.bin";
    WriteFile(flat, "head");
    // The last argument chooses between appending, which keeps "head", and replacing, which leaves
    // just the stream's 100 bytes. The one before it asks for the stream to be removed after the
    // copy; it is false here, so the same stream can be copied twice.
    ASSERT_EQ(CopyStreamToFile(path, "ichag.dat", flat, false, true), 0u);
    const auto data = Pattern(100, 1);
    EXPECT_EQ(ReadFile(flat), "head" + std::string(data.begin(), data.end()));
    ASSERT_EQ(CopyStreamToFile(path, "ichag.dat", flat, false, false), 0u);
    EXPECT_EQ(ReadFile(flat).size(), 100u);
    EXPECT_EQ(CopyStreamToFile(path, "missing", flat, false, false), kStgEFileNotFound);
}

TEST_F(StorageTest, CopyStreamToFileRemovesTheStreamOnlyAfterAWholeCopy) {
    const std::string path = home_ + "records.dfl";
    const auto data = Pattern(5000, 7);  // more than two copy blocks
    {
        StorageFile file;
        ASSERT_EQ(file.Open(path, false), 0u);
        for (const char* name : {"cr1", "cr2"}) {
            std::unique_ptr<StorageStream> stream;
            ASSERT_EQ(file.CreateStream(name, kModeCreateReplace, &stream), 0u);
            std::uint32_t n = 0;
            ASSERT_EQ(stream->Write(data.data(), static_cast<std::uint32_t>(data.size()), &n), 0u);
        }
    }
    const auto streams = [&path] {
        std::vector<std::string> names;
        // The store is opened and closed within each call. An instance left open here could get in
        // the way of the read-write open that the next copy with removal needs.
        StorageFile file;
        EXPECT_EQ(file.Open(path, true), 0u);
        EXPECT_EQ(file.EnumStreams(&names), 0u);
        return names;
    };
    const std::string flat = root_.path() + "/flat.bin";
    WriteFile(flat, "head");

    // Another writer holds the store: nothing is copied and the stream stays.
    {
        StorageFile holder;
        ASSERT_EQ(holder.Open(path, false), 0u);
        // Removal needs the store for writing, so the copy is refused at the open. The flat file
        // still holds only "head" afterwards, which shows that the open comes before any byte is
        // appended.
        EXPECT_EQ(CopyStreamToFile(path, "cr1", flat, true, true), kStgELockViolation);
    }
    EXPECT_EQ(ReadFile(flat), "head");
    // A flat file that cannot be written keeps the stream.
    EXPECT_NE(CopyStreamToFile(path, "cr1", root_.path() + "/no/such/folder", true, false), 0u);
    EXPECT_EQ(streams(), (std::vector<std::string>{"cr1", "cr2"}));

    ASSERT_EQ(CopyStreamToFile(path, "cr1", flat, true, true), 0u);
    EXPECT_EQ(ReadFile(flat), "head" + std::string(data.begin(), data.end()));
    EXPECT_EQ(streams(), (std::vector<std::string>{"cr2"}));
    // Asking again after a successful move reports the stream as missing, so a repeated call
    // cannot append the same records twice.
    EXPECT_EQ(CopyStreamToFile(path, "cr1", flat, true, false), kStgEFileNotFound);

    // A missing store is reported, never created by the removal's read-write open.
    EXPECT_EQ(CopyStreamToFile(home_ + "none.dfl", "cr2", flat, true, false), kStgEFileNotFound);
    EXPECT_FALSE(std::filesystem::exists(home_ + "none.dfl"));
}

TEST_F(StorageTest, GuardedStreamsVerifyAndOtherToolsAgreeOnTheirDigests) {
    const std::string store = "ichgroup.dfl";
    const std::string path = home_ + store;
    WriteGuarded(store, "ichag.dat", Pattern(300, 1));
    WriteGuarded(store, "ichfg.dat", Pattern(5000, 2));
    WriteGuarded(store, "empty.dat", {});
    WriteGuarded(store, "ichag.dat", Pattern(310, 3));  // one entry, with the second digest
    // Closes the writing instance, so the reads below open the store again and check what was
    // saved, not what the writer still held.
    CloseStorage(OpenStorage(store, false));

    std::vector<std::uint8_t> read;
    ASSERT_EQ(ReadVerified(store, "ichag.dat", &read), 0u);
    EXPECT_TRUE(read == Pattern(310, 3));
    ASSERT_EQ(ReadVerified(store, "empty.dat", &read), 0u);
    EXPECT_TRUE(read.empty());
    IntegrityTable* table = nullptr;
    ASSERT_EQ(GetIntegrityTable(store, &table), 0u);
    std::vector<std::string> listed;
    for (const IntegrityEntry& entry : table->Entries()) listed.push_back(entry.stream_name);
    // The entries come back ordered by name and not in the order of writing, in which "empty.dat"
    // was third. "ichag.dat" was written twice and is listed once.
    EXPECT_EQ(listed, (std::vector<std::string>{"empty.dat", "ichag.dat", "ichfg.dat"}));
    // The caller holds a reference to the table and must give it back; ReleaseRef also clears the
    // pointer, so it cannot be used by mistake afterwards.
    ReleaseRef(table);
    EXPECT_EQ(table, nullptr);
    // No instance stays open while the outside tools work on the file, and the later reads load
    // the changed bytes from it.
    CloseStorage(OpenStorage(store, true));

    // Python's hmac over what gsf reads out of the file gives our digests.
    std::string output;
    // The registry of this test sets no integrity key, so the digests were made with the default
    // one and the script is given the same. Error output is joined to the normal output so that a
    // failure shows its cause.
    ASSERT_EQ(RunCommand("/usr/bin/python3 " + kIntegrityCheck + " '" + path + "' '" +
                             std::string(kDefaultIntegrityKey) + "' 2>&1",
                         &output),
              0)
        << output;
    EXPECT_EQ(output, "empty.dat ok\nichag.dat ok\nichfg.dat ok\n");

    // A stream changed behind our back by another tool fails verification, and the log says so
    // apart from a missing stream.
    ASSERT_EQ(
        RunCommand("/usr/bin/python3 " + kOlefileTool + " overwrite '" + path + "' ichfg.dat 2>&1",
                   &output),
        0)
        << output;
    EXPECT_EQ(ReadVerified(store, "ichfg.dat", &read), kEFail);
    EXPECT_EQ(ReadVerified(store, "nothere.dat", &read), kStgEFileNotFound);
    const std::string trace = Trace();
    EXPECT_NE(trace.find("-E-"), std::string::npos);
    EXPECT_NE(trace.find("stream [ichfg.dat] of [" + path + "] failed its integrity check"),
              std::string::npos);
    EXPECT_NE(trace.find("stream [nothere.dat] of [" + path + "] is missing"), std::string::npos);
    // The missing stream must not be logged as failed too, since that would make an absent file
    // look like a changed one.
    EXPECT_EQ(trace.find("stream [nothere.dat] of [" + path + "] failed"), std::string::npos);
}

TEST_F(StorageTest, VerificationEdgeCases) {
    const std::string store = "edges.dfl";
    WriteGuarded(store, "guarded.dat", Pattern(100, 1));
    {
        // Written without an entry.
        StorageFile* file = OpenStorage(store, false);
        std::unique_ptr<StorageStream> stream;
        ASSERT_EQ(file->CreateStream("unguarded.dat", kModeCreateReplace, &stream), 0u);
        std::uint32_t n = 0;
        ASSERT_EQ(stream->Write("abc", 3, &n), 0u);
    }
    CloseStorage(OpenStorage(store, false));
    std::vector<std::uint8_t> read;
    // A stream without an entry in the table is refused with the same status as one whose digest
    // does not match; having no digest never counts as valid.
    EXPECT_EQ(ReadVerified(store, "unguarded.dat", &read), kEFail);
    EXPECT_EQ(ReadVerified(store, "guarded.dat", &read), 0u);
    CloseStorage(OpenStorage(store, true));

    // Written through a read-only instance: neither committed nor guarded.
    {
        StorageFile* file = OpenStorage(store, true);
        std::unique_ptr<StorageStream> stream;
        // The write on this read-only instance reports success, but its bytes are gone once the
        // instance is closed. The integrity update also returns 0 without a new digest, so the old
        // content and its old digest still match below.
        ASSERT_EQ(file->OpenStream("guarded.dat", kModeReadWrite, &stream), 0u);
        std::uint32_t n = 0;
        ASSERT_EQ(stream->Write("zzz", 3, &n), 0u);
        EXPECT_EQ(UpdateStreamIntegrity(stream.get()), 0u);  // nothing to guard
    }
    CloseStorage(OpenStorage(store, true));
    ASSERT_EQ(ReadVerified(store, "guarded.dat", &read), 0u);
    EXPECT_TRUE(read == Pattern(100, 1));
    CloseStorage(OpenStorage(store, true));

    // Another key makes every guarded stream unverifiable.
    SetMachineString(kProductKey, kIntegrityKeyValue, "another key");
    // The key is remembered after its first use, so a change in the registry has no effect until
    // it is forgotten. The stored digests were made with the former key and no longer match.
    ResetIntegrityKeyForTesting();
    EXPECT_EQ(ReadVerified(store, "guarded.dat", &read), kEFail);
    SetMachineString(kProductKey, kIntegrityKeyValue, "");
    ResetIntegrityKeyForTesting();
    EXPECT_EQ(ReadVerified(store, "guarded.dat", &read), 0u);
    CloseStorage(OpenStorage(store, true));

    // A table of a newer version loads empty; "ichint.dat" itself always verifies.
    {
        StorageFile* file = OpenStorage(store, false);
        std::unique_ptr<StorageStream> stream;
        ASSERT_EQ(file->CreateStream(kIntegrityStreamName, kModeCreateReplace, &stream), 0u);
        // Two 32-bit numbers, low byte first: version 3 and a count of 0. The stream replaces the
        // store's real table, so "guarded.dat" loses its entry although its own bytes are
        // unchanged.
        const std::uint8_t version3[8] = {3, 0, 0, 0, 0, 0, 0, 0};
        std::uint32_t n = 0;
        ASSERT_EQ(stream->Write(version3, 8, &n), 0u);
    }
    CloseStorage(OpenStorage(store, false));
    EXPECT_EQ(ReadVerified(store, "guarded.dat", &read), kEFail);
    EXPECT_EQ(ReadVerified(store, std::string(kIntegrityStreamName), &read), 0u);
}

TEST_F(StorageTest, IntegrityTableParsingStopsAtTheFirstImpossibleLength) {
    // Builds one entry: name length, name, the number 2, digest length and 16 digest bytes. The
    // lengths are written as given and need not match what follows, which is how the impossible
    // ones are made. A good entry with a one-letter name takes 4 + 1 + 4 + 4 + 16 = 29 bytes.
    const auto entry = [](std::uint32_t name_length, const std::string& name,
                          std::uint32_t digest_length) {
        std::string text;
        const auto put = [&](std::uint32_t v) {
            text.append(reinterpret_cast<const char*>(&v), 4);
        };
        put(name_length);
        text += name;
        put(2);
        put(digest_length);
        text.append(16, static_cast<char>(0xAB));
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    const auto table = [](std::uint32_t version, std::uint32_t count,
                          std::vector<std::vector<std::uint8_t>> entries) {
        // The header is 8 bytes, with version and count each in the low byte of a 32-bit number,
        // so a case can use values up to 255 only.
        std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(version), 0, 0, 0,
                                         static_cast<std::uint8_t>(count),   0, 0, 0};
        for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Status status;
        std::size_t entries;
    };
    const std::string long_name(260, 'n');
    // Entries read before the bad one are kept: a count of 200 over the bytes of one entry reports
    // corruption and still yields 1. The length 0xFFFFFFF0 tests the arithmetic: 12 bytes in,
    // adding it and the 8 bytes of the next two fields wraps to 4 in 32 bits, which would look
    // like a valid offset.
    const Case cases[] = {
        {"two whole entries", table(2, 2, {entry(1, "a", 16), entry(1, "b", 16)}), 0, 2},
        {"version 0 and 1 are read", table(1, 1, {entry(1, "a", 16)}), 0, 1},
        {"newer version", table(3, 1, {entry(1, "a", 16)}), 1, 0},
        {"count beyond the bytes", table(2, 200, {entry(1, "a", 16)}), kStgEDocfileCorrupt, 1},
        {"name of 260 characters", table(2, 2, {entry(1, "a", 16), entry(260, long_name, 16)}),
         kStgEDocfileCorrupt, 1},
        {"digest length 17", table(2, 2, {entry(1, "a", 16), entry(1, "b", 17)}),
         kStgEDocfileCorrupt, 1},
        {"name length beyond the bytes", table(2, 1, {entry(0xFFFFFFF0u, "", 16)}),
         kStgEDocfileCorrupt, 0},
        {"truncated header", {2, 0, 0}, kStgEDocfileCorrupt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case parses into a new table, so the number of entries is its own.
        IntegrityTable parsed("x.dfl");
        EXPECT_EQ(ParseIntegrityTable(c.bytes, &parsed), c.status);
        EXPECT_EQ(parsed.size(), c.entries);
    }
}

TEST_F(StorageTest, AFailedWriteKeepsTheOldStreamAndItsDigest) {
    const std::string store = "fail.dfl";
    WriteGuarded(store, "table.dat", Pattern(500, 1));
    {
        StorageFile* file = OpenStorage(store, false);
        std::unique_ptr<StorageStream> stream;
        ASSERT_EQ(file->CreateStream("table.dat", kModeCreateReplace, &stream), 0u);
        std::uint32_t n = 0;
        ASSERT_EQ(stream->Write("new", 3, &n), 0u);
        // A write the engine refuses (beyond the 4 GB a stream may hold) fails half way through
        // the writer's work.
        ASSERT_EQ(stream->Seek(-16, nullptr, 0), kStgEInvalidFunction);
        // The two seeks reach 0x7FFFFFFF + 0x7FFFFFFF = 4294967294, two bytes short of 4 GB, since
        // a single signed offset cannot go that far. The 100 bytes would then end 98 bytes past
        // the limit.
        ASSERT_EQ(stream->Seek(0x7FFFFFFF, nullptr, 0), 0u);
        ASSERT_EQ(stream->Seek(0x7FFFFFFF, nullptr, 1), 0u);
        const auto block = Pattern(100, 2);
        EXPECT_NE(stream->Write(block.data(), 100, &n), 0u);
        EXPECT_TRUE(stream->failed());
        // As the writer does: nothing may be guarded now.
        EXPECT_EQ(UpdateStreamIntegrity(stream.get()), kEFail);
        // The failure sticks to the stream: even a single byte is refused afterwards, so a writer
        // that goes on cannot turn a half-written stream into one that looks complete.
        EXPECT_NE(stream->Write("x", 1, &n), 0u);
    }
    CloseStorage(OpenStorage(store, false));
    std::vector<std::uint8_t> read;
    // Neither the short "new" nor a new digest was kept, so the old 500 bytes still pass. Had only
    // one of the two been saved, the stream would fail its check.
    ASSERT_EQ(ReadVerified(store, "table.dat", &read), 0u);
    EXPECT_TRUE(read == Pattern(500, 1));
}

}  // namespace
}  // namespace nfx::storage
