// Transactions of the compound-file engine across real processes: one writer at a time, snapshot
// readers, staged writes in read-only files, crash consistency under SIGKILL, and a soak of many
// commits with concurrent readers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "platform/base/cp1252.h"
#include "platform/base/status.h"
#include "platform/compound/compound_file.h"
#include "platform/compound/testing/cfb_test_util.h"

namespace nfx::cfb {
namespace {

using namespace nfx::platform;  // status codes
using testing::Pattern;
using testing::ReadWhole;
using testing::TempDir;
using testing::WriteWhole;

// Runs body in a child process; its result is the child's exit code. Nothing of the test
// framework is used in the child.
pid_t Spawn(const std::function<int()>& body) {
    // The child works on a copy of the parent's memory, so what body assigns through captured
    // references is lost to the parent. Results must come back by exit code, a pipe or a shared
    // mapping.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            // An exception must not unwind past this point, or the child would go on running the
            // copied test as a second process. 98 keeps it apart from the small step numbers the
            // bodies return.
            code = 98;
        }
        // _exit skips exit handlers, static destructors and the destructors of the parent's copied
        // objects, such as an open CompoundFile. It does not flush stdio either, hence the flush
        // first.
        std::fflush(stderr);
        ::_exit(code);
    }
    return pid;
}

// Folds both ways of ending into one number: a normal exit gives its own code, a signal gives 128
// plus its number, so SIGKILL (9) reads as 137. A wait interrupted by a signal is retried.
int Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int RunInChild(const std::function<int()>& body) { return Wait(Spawn(body)); }

// Creates the file when it is missing, even for a test's first open. Tests that need an existing
// file pass kOpenExisting to CompoundFile::Open themselves.
Status Open(const std::string& path, FileAccess access, std::unique_ptr<CompoundFile>* out) {
    return CompoundFile::Open(path, access, FileDisposition::kOpenOrCreate, out);
}

// Child-side helpers: no gtest macros.
bool ChildRead(CompoundFile& file, std::u16string_view name, std::vector<std::uint8_t>* data) {
    std::unique_ptr<Stream> stream;
    if (file.OpenStream(name, StreamAccess::kRead, StreamDisposition::kOpenExisting, &stream) !=
        0) {
        return false;
    }
    // The buffer takes the stream's full size up front, so one Read has to fill it; a short read
    // counts as failure.
    data->assign(static_cast<std::size_t>(stream->Size()), 0);
    std::size_t n = 0;
    return stream->Read(*data, &n) == 0 && n == data->size();
}

// Leaves the change staged in file: the stream is closed on return, and the caller makes the
// change durable with file.Commit(). That lets several calls land in one transaction.
bool ChildWrite(CompoundFile& file, std::u16string_view name, const std::vector<std::uint8_t>& data,
                bool append = false) {
    std::unique_ptr<Stream> stream;
    const auto disposition =
        append ? StreamDisposition::kOpenOrCreate : StreamDisposition::kCreateOrReplace;
    if (file.OpenStream(name, StreamAccess::kReadWrite, disposition, &stream) != 0) return false;
    std::size_t n = 0;
    // The seek matters for append, where an existing stream is opened with its contents and would
    // otherwise be overwritten from the start.
    return stream->Seek(0, SeekOrigin::kEnd, nullptr) == 0 && stream->Write(data, &n) == 0;
}

std::vector<std::uint8_t> Counter(std::uint32_t value) {
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// A stream that is not exactly four bytes gives 0xFFFFFFFF, far above any commit number used here,
// so a damaged counter cannot pass for a real one.
std::uint32_t CounterValue(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t value = 0xFFFFFFFFu;
    if (bytes.size() == 4) std::memcpy(&value, bytes.data(), 4);
    return value;
}

TEST(CompoundFileTxn, OneWriterAtATimeAcrossProcessesAndThreads) {
    TempDir dir;
    const std::string path = dir.File("writer.dfl");
    std::unique_ptr<CompoundFile> writer;
    ASSERT_EQ(Open(path, FileAccess::kReadWrite, &writer), 0u);
    ASSERT_TRUE(WriteWhole(*writer, u"a", Pattern(10, 1)));
    ASSERT_EQ(writer->Commit(), 0u);
    // Compared again after the refused opens: an attempt to become a second writer must not change
    // a single byte of the file.
    const std::string before = testing::ReadFile(path);

    // Another process: refused as a writer, admitted as a reader.
    EXPECT_EQ(RunInChild([&] {
                  std::unique_ptr<CompoundFile> second;
                  // Each step has its own exit code, so a failed expectation shows which open went
                  // wrong.
                  if (Open(path, FileAccess::kReadWrite, &second) != kStgELockViolation) return 1;
                  if (Open(path, FileAccess::kReadOnly, &second) != 0) return 2;
                  return 0;
              }),
              0);
    // Another thread of this process, with its own open.
    Status from_thread = 0;
    // Classic POSIX record locks belong to the process and would not conflict here, so this case
    // needs a refusal that also works between two opens in one process. The join comes before
    // from_thread is read, so there is no race on it.
    std::thread([&] {
        std::unique_ptr<CompoundFile> second;
        from_thread = Open(path, FileAccess::kReadWrite, &second);
    }).join();
    EXPECT_EQ(from_thread, kStgELockViolation);
    EXPECT_EQ(testing::ReadFile(path), before);

    // Closing the file gives up the writer role; the next child must then be admitted as a writer.
    writer.reset();
    EXPECT_EQ(RunInChild([&] {
                  std::unique_ptr<CompoundFile> second;
                  return Open(path, FileAccess::kReadWrite, &second) == 0 ? 0 : 1;
              }),
              0);
}

// The header's lock byte, as any process that may open the file can lock it (a reader: shared
// only; a process with write access: exclusive too).
constexpr off_t kHeaderLockByte = (off_t{1} << 60) + 1;

// Returns the descriptor that carries the lock, or -1 if the open or the lock failed. The caller
// keeps it open for as long as the lock is wanted, since closing it drops the lock. An exclusive
// lock needs a descriptor opened for writing, a shared one a descriptor opened for reading.
int HoldHeaderLock(const std::string& path, bool exclusive) {
    const int fd = ::open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return -1;
    // Zeroed as a whole because the F_OFD_ commands require l_pid to be 0.
    struct flock lock = {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kHeaderLockByte;
    lock.l_len = 1;
    // An open-file-description lock belongs to this open, not to the process, so it also conflicts
    // with other opens in the same process. F_OFD_SETLK does not wait: a conflicting lock makes it
    // fail at once.
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

TEST(CompoundFileTxn, AHeldHeaderLockBoundsTheWriterAndTheCommitSucceedsLater) {
    TempDir dir;
    const std::string path = dir.File("held.dfl");
    std::unique_ptr<CompoundFile> writer;
    ASSERT_EQ(Open(path, FileAccess::kReadWrite, &writer), 0u);
    ASSERT_TRUE(WriteWhole(*writer, u"line", Pattern(100, 1)));
    ASSERT_EQ(writer->Commit(), 0u);

    // Another process (a reader that never lets go) holds the byte shared.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // The holder reports "r" once it has the lock or "f" if it could not get it, then blocks on
    // the release pipe. Its descriptor is closed by process exit, which is what frees the byte.
    const pid_t holder = Spawn([&] {
        const int fd = HoldHeaderLock(path, false);
        if (::write(ready[1], fd >= 0 ? "r" : "f", 1) != 1) return 1;
        char go = 0;
        return ::read(release[0], &go, 1) == 1 ? 0 : 2;
    });
    char state = 0;
    // Blocks until the holder has reported, so the commit below is certain to meet the lock rather
    // than race with it.
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ASSERT_EQ(state, 'r');

    ASSERT_TRUE(WriteWhole(*writer, u"line", Pattern(200, 2)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(writer->Commit(), kStgELockViolation);
    const std::int64_t waited = MillisecondsSince(start);
    // The lower bound shows that Commit keeps trying for a while instead of failing at the first
    // conflict; the upper one shows that it gives up and does not hang.
    EXPECT_GE(waited, 400);
    EXPECT_LT(waited, 5000);
    // Readers share the byte with the holder: they still see the last commit.
    std::unique_ptr<CompoundFile> reader;
    ASSERT_EQ(Open(path, FileAccess::kReadOnly, &reader), 0u);
    std::vector<std::uint8_t> seen;
    ASSERT_TRUE(ReadWhole(*reader, u"line", &seen));
    EXPECT_EQ(seen, Pattern(100, 1));
    reader.reset();

    // Once the holder lets go, the pending change commits.
    ASSERT_EQ(::write(release[1], "g", 1), 1);
    // Waiting for the exit, not just sending the byte, guarantees that the lock is gone before the
    // next Commit.
    EXPECT_EQ(Wait(holder), 0);
    // Nothing is written again before this call, so it passes only if the failed commit kept the
    // staged 200 bytes.
    EXPECT_EQ(writer->Commit(), 0u);
    ASSERT_EQ(Open(path, FileAccess::kReadOnly, &reader), 0u);
    ASSERT_TRUE(ReadWhole(*reader, u"line", &seen));
    EXPECT_EQ(seen, Pattern(200, 2));
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(CompoundFileTxn, AHeldExclusiveHeaderLockBoundsTheReadersOpen) {
    TempDir dir;
    const std::string path = dir.File("held.dfl");
    {
        // The inner scope closes the writer before the lock is taken, so the refusal below comes
        // from the header byte and not from a live writer.
        std::unique_ptr<CompoundFile> writer;
        ASSERT_EQ(Open(path, FileAccess::kReadWrite, &writer), 0u);
        ASSERT_TRUE(WriteWhole(*writer, u"line", Pattern(10, 3)));
        ASSERT_EQ(writer->Commit(), 0u);
    }
    // Held by the test process itself, which works because the lock belongs to the descriptor and
    // therefore conflicts with the reader's separate open.
    const int held = HoldHeaderLock(path, true);
    ASSERT_GE(held, 0);
    std::unique_ptr<CompoundFile> reader;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        CompoundFile::Open(path, FileAccess::kReadOnly, FileDisposition::kOpenExisting, &reader),
        kStgELockViolation);
    EXPECT_LT(MillisecondsSince(start), 5000);
    ::close(held);
    EXPECT_EQ(
        CompoundFile::Open(path, FileAccess::kReadOnly, FileDisposition::kOpenExisting, &reader),
        0u);
}

TEST(CompoundFileTxn, ANewFileGetsTheCreateModeLessTheUmask) {
    TempDir dir;
    // The umask is process-wide, so it is set to a known value here and put back at the end for
    // the other tests.
    const mode_t old_mask = ::umask(022);
    // With umask 022 the write bits of group and others are cleared: 0666 becomes 0644, 0660
    // becomes 0640, and 0600 has nothing to lose.
    for (const auto& [mode, expected] :
         {std::pair{0666u, 0644u}, std::pair{0660u, 0640u}, std::pair{0600u, 0600u}}) {
        SCOPED_TRACE(mode);
        const std::string path = dir.File("made" + std::to_string(mode) + ".dfl");
        std::unique_ptr<CompoundFile> file;
        ASSERT_EQ(CompoundFile::Open(path, FileAccess::kReadWrite, FileDisposition::kOpenOrCreate,
                                     &file, mode),
                  0u);
        struct stat st = {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file-type bits of st_mode and keeps the permission and set-id bits.
        EXPECT_EQ(st.st_mode & 07777, expected);
    }
    ::umask(old_mask);
}

TEST(CompoundFileTxn, ASnapshotStaysUnchangedByLaterCommits) {
    TempDir dir;
    const std::string path = dir.File("snapshot.dfl");
    {
        std::unique_ptr<CompoundFile> writer;
        ASSERT_EQ(Open(path, FileAccess::kReadWrite, &writer), 0u);
        ASSERT_TRUE(WriteWhole(*writer, u"big", Pattern(20000, 1)));
        ASSERT_TRUE(WriteWhole(*writer, u"small", Pattern(300, 2)));
        ASSERT_TRUE(WriteWhole(*writer, u"gone", Pattern(5000, 3)));
        ASSERT_EQ(writer->Commit(), 0u);
    }
    std::unique_ptr<CompoundFile> snapshot;
    ASSERT_EQ(Open(path, FileAccess::kReadOnly, &snapshot), 0u);
    // Read part of a stream before the commits and the rest after them.
    std::unique_ptr<Stream> partly;
    ASSERT_EQ(snapshot->OpenStream(u"big", StreamAccess::kRead, StreamDisposition::kOpenExisting,
                                   &partly),
              0u);
    std::vector<std::uint8_t> big(20000);
    std::size_t n = 0;
    // Leaves the stream positioned at 7000, so the later read has to fetch the other 13000 bytes
    // after 50 commits have gone by.
    ASSERT_EQ(partly->Read(std::span(big).first(7000), &n), 0u);

    // Another process rewrites everything, many times over, so that freed sectors would be
    // reused if the snapshot's lease did not hold them.
    ASSERT_EQ(RunInChild([&] {
                  std::unique_ptr<CompoundFile> writer;
                  if (Open(path, FileAccess::kReadWrite, &writer) != 0) return 1;
                  for (std::uint32_t i = 0; i < 50; ++i) {
                      // Sizes and seeds change with every pass, so a sector taken from a later
                      // commit shows up as wrong content. The last pass, i = 49, writes 20000 -
                      // 343 = 19657 bytes with seed 149, which the fresh reader expects below.
                      if (!ChildWrite(*writer, u"big", Pattern(20000 - i * 7, 100 + i))) return 2;
                      if (!ChildWrite(*writer, u"small", Pattern(300 + i, 200 + i))) return 3;
                      if (i == 0 && writer->DestroyElement(u"gone") != 0) return 4;
                      if (writer->Commit() != 0) return 5;
                  }
                  return 0;
              }),
              0);

    ASSERT_EQ(partly->Read(std::span(big).subspan(7000), &n), 0u);
    EXPECT_TRUE(big == Pattern(20000, 1));
    std::vector<std::uint8_t> read;
    ASSERT_TRUE(ReadWhole(*snapshot, u"small", &read));
    EXPECT_TRUE(read == Pattern(300, 2));
    // This stream was destroyed by the first of the child's commits, yet the snapshot must still
    // list and read it.
    ASSERT_TRUE(ReadWhole(*snapshot, u"gone", &read));
    EXPECT_TRUE(read == Pattern(5000, 3));

    std::unique_ptr<CompoundFile> fresh;
    ASSERT_EQ(Open(path, FileAccess::kReadOnly, &fresh), 0u);
    ASSERT_TRUE(ReadWhole(*fresh, u"big", &read));
    EXPECT_TRUE(read == Pattern(20000 - 49 * 7, 149));
    std::vector<ElementInfo> list;
    ASSERT_EQ(fresh->ListElements(&list), 0u);
    // Just "big" and "small" remain for a new reader.
    EXPECT_EQ(list.size(), 2u);
}

TEST(CompoundFileTxn, ReadWriteStreamsInAReadOnlyFileNeverReachTheFile) {
    TempDir dir;
    const std::string path = dir.File("staged.dfl");
    {
        std::unique_ptr<CompoundFile> writer;
        ASSERT_EQ(Open(path, FileAccess::kReadWrite, &writer), 0u);
        ASSERT_TRUE(WriteWhole(*writer, u"ichint.dat", Pattern(60, 1)));
        ASSERT_EQ(writer->Commit(), 0u);
    }
    std::unique_ptr<CompoundFile> reader;
    ASSERT_EQ(Open(path, FileAccess::kReadOnly, &reader), 0u);
    std::unique_ptr<Stream> stream;
    ASSERT_EQ(reader->OpenStream(u"ichint.dat", StreamAccess::kReadWrite,
                                 StreamDisposition::kOpenExisting, &stream),
              0u);
    std::size_t n = 0;
    // Cutting and rewriting the stream, then committing it, all succeed on a read-only file, but
    // they affect only this open's own staged view.
    ASSERT_EQ(stream->SetSize(0), 0u);
    ASSERT_EQ(stream->Write(Pattern(9000, 2), &n), 0u);
    ASSERT_EQ(stream->Commit(), 0u);
    // Meanwhile a writer in another process still works and another reader sees the old bytes.
    EXPECT_EQ(RunInChild([&] {
                  std::unique_ptr<CompoundFile> other;
                  std::vector<std::uint8_t> read;
                  if (Open(path, FileAccess::kReadOnly, &other) != 0) return 1;
                  if (!ChildRead(*other, u"ichint.dat", &read) || read != Pattern(60, 1)) return 2;
                  // Succeeds while the parent still has its read-write stream open, so staging in
                  // a read-only file must not take the writer role.
                  if (Open(path, FileAccess::kReadWrite, &other) != 0) return 3;
                  return 0;
              }),
              0);
    stream.reset();
    reader.reset();
    ASSERT_EQ(Open(path, FileAccess::kReadOnly, &reader), 0u);
    std::vector<std::uint8_t> read;
    ASSERT_TRUE(ReadWhole(*reader, u"ichint.dat", &read));
    EXPECT_TRUE(read == Pattern(60, 1));
}

// The state after commit c of the crash test, as a pure function of c.
constexpr std::uint32_t kRecord = 100;
// Spreads the sizes over 0 to 8999, on both sides of the format's usual 4096-byte limit for the
// mini stream: commit 4 writes 3988 bytes, commit 5 writes 4985. Streams thus move between the two
// kinds of storage as they are replaced.
std::uint32_t DataSize(std::uint32_t i) { return (i * 997u) % 9000u; }

constexpr std::uint32_t kSmallStreams = 40;
// Stays below 1500 bytes, so these streams remain small ones whatever the commit number.
std::uint32_t SmallSize(std::uint32_t i) { return (i * 131u) % 1500u; }
std::u16string SmallName(std::uint32_t k) {
    return Cp1252ToUtf16(std::string("small").append(std::to_string(k)));
}

// Must mirror CrashCommit exactly: a change to what one commit writes has to be made in both, or
// the comparison fails on a sound file.
std::map<std::u16string, std::vector<std::uint8_t>> CrashState(std::uint32_t c) {
    std::map<std::u16string, std::vector<std::uint8_t>> state;
    state[u"counter"] = Counter(c);
    std::vector<std::uint8_t> log;
    for (std::uint32_t j = 1; j <= c; ++j) {
        const auto record = Pattern(kRecord, j);
        log.insert(log.end(), record.begin(), record.end());
    }
    state[u"log"] = log;
    for (std::uint32_t k = 0; k < 5; ++k) {
        // The last commit i <= c with i % 5 == k wrote data<k>.
        if (c < k || (k == 0 && c < 5)) continue;
        // Steps back from c to the latest commit with the right remainder. For c = 13 and k = 1,
        // (13 - 1) % 5 is 2, giving commit 11, and 11 % 5 is 1. For k = 0 the first such commit is
        // 5, hence the extra test above.
        const std::uint32_t i = c - (c - k) % 5;
        if (i == 0) continue;
        state[Cp1252ToUtf16(std::string("data").append(std::to_string(k)))] =
            Pattern(DataSize(i), i);
    }
    // The stream comes and goes in blocks of seven commits: present for 7 to 13, absent for 14 to
    // 20, present again for 21 to 27. Its seed is fixed within a block, 1 in the first and 3 in
    // the next.
    if ((c / 7) % 2 == 1) state[u"temp"] = Pattern(50, c / 7);
    // Small streams, one rewritten per commit: as they are created the directory and the mini
    // stream grow in sectors spread among the others, which the commits lay out again in runs.
    for (std::uint32_t k = 0; k < kSmallStreams && k <= c; ++k) {
        // Same step back with a cycle of 40: for c = 45 and k = 3 it gives commit 43. For k = 0 it
        // gives 0 until commit 40, meaning not written yet.
        const std::uint32_t i = c - (c - k) % kSmallStreams;
        if (i == 0) continue;
        // The offset of 1000 gives this stream another seed than the data stream written by the
        // same commit, so mixed-up contents are noticed.
        state[SmallName(k)] = Pattern(SmallSize(i), i + 1000);
    }
    return state;
}

// One commit of the crash test, from state c - 1 to state c.
bool CrashCommit(CompoundFile& file, std::uint32_t c) {
    // The file must hold state c - 1 and c must be at least 1: the log is appended to, so
    // repeating or skipping a commit would leave it wrong for good.
    if (!ChildWrite(file, u"counter", Counter(c))) return false;
    if (!ChildWrite(file, u"log", Pattern(kRecord, c), true)) return false;
    const std::u16string data = Cp1252ToUtf16(std::string("data").append(std::to_string(c % 5)));
    if (!ChildWrite(file, data, Pattern(DataSize(c), c))) return false;
    // Compares the blocks before and after this commit. At c = 7 the stream appears and is
    // written; at c = 14 it disappears and is destroyed; within a block it is left alone.
    const bool temp_before = ((c - 1) / 7) % 2 == 1;
    const bool temp_after = (c / 7) % 2 == 1;
    if (temp_after && (!temp_before || c % 7 == 0)) {
        if (!ChildWrite(file, u"temp", Pattern(50, c / 7))) return false;
    }
    if (!temp_after && temp_before && file.DestroyElement(u"temp") != 0) return false;
    if (!ChildWrite(file, SmallName(c % kSmallStreams), Pattern(SmallSize(c), c + 1000))) {
        return false;
    }
    // Everything above becomes visible together here, so a kill earlier in the function must leave
    // no trace of commit c.
    return file.Commit() == 0;
}

// Returns an empty string when the file equals CrashState(c), otherwise the first difference.
// Comparing the count first catches leftover elements, which the loop over expected names would
// not notice.
std::string DescribeMismatch(CompoundFile& file, std::uint32_t c) {
    const auto expected = CrashState(c);
    std::vector<ElementInfo> list;
    if (file.ListElements(&list) != 0) return "list failed";
    if (list.size() != expected.size()) return "element count " + std::to_string(list.size());
    for (const auto& [name, bytes] : expected) {
        std::vector<std::uint8_t> read;
        if (!ChildRead(file, name, &read)) return "missing " + *Utf16ToUtf8(name);
        if (read != bytes) return "content of " + *Utf16ToUtf8(name);
    }
    return "";
}

TEST(CompoundFileTxn, AWriterKilledAtAnyPointLeavesTheLastCommittedState) {
    TempDir dir;
    const std::string path = dir.File("crash.dfl");
    // The fixed seed repeats the same waits and delays in each run; where the kill lands still
    // depends on timing.
    std::mt19937 random(20261214);
    std::uint32_t committed = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        // Each round continues from the state the previous one left, so the file goes through 40
        // kills and reopenings without being recreated.
        const std::uint32_t start = committed + 1;
        const pid_t child = Spawn([&] {
            ::close(report[0]);
            std::unique_ptr<CompoundFile> file;
            if (Open(path, FileAccess::kReadWrite, &file) != 0) return 1;
            for (std::uint32_t c = start;; ++c) {
                if (!CrashCommit(*file, c)) return 2;
                // Sent after Commit has returned, so a number in the pipe stands for a commit that
                // must survive the kill.
                if (::write(report[1], &c, sizeof c) != sizeof c) return 3;
            }
        });
        ::close(report[1]);
        // Let it commit a few times, then kill it somewhere inside a later commit.
        const std::uint32_t wanted = std::uniform_int_distribution<std::uint32_t>(1, 8)(random);
        std::uint32_t reported = committed;
        std::uint32_t value = 0;
        for (std::uint32_t k = 0; k < wanted; ++k) {
            // The parent has closed its write end, so if the child dies early this read returns 0
            // and the test fails instead of hanging.
            ASSERT_EQ(::read(report[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
            reported = value;
        }
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        ::kill(child, SIGKILL);
        // The child may have committed more during the sleep. Reports already in the pipe outlive
        // it, and the loop ends at end of file once the child's write end is gone.
        while (::read(report[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
            reported = value;
        }
        ::close(report[0]);
        // Confirms that the signal ended the child; an exit code of 1, 2 or 3 would mean that an
        // open, a commit or a report failed before the kill.
        ASSERT_EQ(Wait(child), 128 + SIGKILL);

        std::unique_ptr<CompoundFile> file;
        ASSERT_EQ(Open(path, FileAccess::kReadOnly, &file), 0u);
        std::vector<std::uint8_t> counter;
        ASSERT_TRUE(ReadWhole(*file, u"counter", &counter));
        // With 12 as the last report, 12 or 13 is right: commit 13 may have finished just before
        // its report could be sent. 11 would mean a lost commit.
        const std::uint32_t found = CounterValue(counter);
        // The commit in flight when the kill came may or may not have reached its header write.
        ASSERT_TRUE(found == reported || found == reported + 1) << found << " after " << reported;
        EXPECT_EQ(DescribeMismatch(*file, found), "");
        // Taken from the file and not from the reports, so the next round starts at the state
        // really there, as CrashCommit requires.
        committed = found;
    }
    // The surviving file is also read by a separate Python tool, so its validity does not rest on
    // this engine's own reader alone.
    std::string output;
    EXPECT_EQ(
        testing::RunCommand("/usr/bin/python3 " + std::string(NFX_CFB_TESTDATA) +
                                "/olefile_tool.py extract '" + path + "' '" + dir.path() + "' 2>&1",
                            &output),
        0)
        << output;
}

TEST(CompoundFileTxn, SoakOfTenThousandCommitsWithConcurrentReaders) {
    // Prefers the memory-backed /dev/shm, where ten thousand commits do not wait for a disk.
    TempDir dir(std::filesystem::exists("/dev/shm") ? "/dev/shm" : nullptr);
    const std::string path = dir.File("soak.dfl");
    constexpr std::uint32_t kCommits = 10000;
    // Size and content both follow from the commit number, so a reader can check the blob knowing
    // just the counter. Commit 0 has an empty blob, and sizes stay below 6000.
    const auto blob = [](std::uint32_t c) { return Pattern((c * 131u) % 6000u, c); };
    {
        std::unique_ptr<CompoundFile> writer;
        ASSERT_EQ(Open(path, FileAccess::kReadWrite, &writer), 0u);
        ASSERT_TRUE(WriteWhole(*writer, u"counter", Counter(0)));
        ASSERT_TRUE(WriteWhole(*writer, u"blob", blob(0)));
        ASSERT_EQ(writer->Commit(), 0u);
    }
    // Each reader publishes the last commit it saw; the writer stays at most kLead commits ahead
    // of the slower reader, so how much a kept snapshot pins does not depend on scheduling.
    constexpr std::uint32_t kLead = 64;
    constexpr std::uint32_t kKeepFor = 256;
    // A shared anonymous mapping stays common to parent and children after fork, unlike ordinary
    // variables. It has to exist before the first Spawn.
    void* shared = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* seen = static_cast<std::atomic<std::uint32_t>*>(shared);
    new (&seen[0]) std::atomic<std::uint32_t>(0);
    new (&seen[1]) std::atomic<std::uint32_t>(0);
    // A reader checks that every snapshot it opens is one whole commit, and that one snapshot it
    // keeps open over kKeepFor commits never changes. It stops when it sees the last commit.
    const auto reader = [&](std::atomic<std::uint32_t>* last_seen) -> int {
        std::unique_ptr<CompoundFile> kept;
        std::uint32_t kept_counter = 0;
        for (;;) {
            std::unique_ptr<CompoundFile> file;
            if (Open(path, FileAccess::kReadOnly, &file) != 0) return 1;
            std::vector<std::uint8_t> counter, data, log;
            if (!ChildRead(*file, u"counter", &counter) || !ChildRead(*file, u"blob", &data)) {
                return 2;
            }
            const std::uint32_t c = CounterValue(counter);
            if (data != blob(c)) return 3;
            // The log is first written by commit 1, so it may be missing only while the counter is
            // still 0.
            if (!ChildRead(*file, u"log", &log) && c != 0) return 4;
            // Each commit appends 16 bytes, so at counter 100 the log must hold 1600. Any other
            // size means that the snapshot mixes two commits.
            if (log.size() != std::size_t{c} * 16) return 5;
            // The first snapshot is kept, then replaced once the counter has moved on by 256 or
            // more; the assignment closes the old one and ends its hold on sectors. In between,
            // the kept blob is read again on every pass.
            if (!kept || c >= kept_counter + kKeepFor) {
                kept = std::move(file);
                kept_counter = c;
            } else if (!ChildRead(*kept, u"blob", &data) || data != blob(kept_counter)) {
                return 6;
            }
            // Published after the checks, so the writer is not allowed to advance on a snapshot
            // that has not been verified.
            last_seen->store(c);
            if (c == kCommits) return 0;
        }
    };
    const pid_t readers[] = {Spawn([&] { return reader(&seen[0]); }),
                             Spawn([&] { return reader(&seen[1]); })};
    const pid_t writer = Spawn([&] {
        std::unique_ptr<CompoundFile> file;
        if (Open(path, FileAccess::kReadWrite, &file) != 0) return 1;
        // A reader that fails stops publishing, which would leave the writer spinning; the
        // deadline turns that into exit code 3.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        for (std::uint32_t c = 1; c <= kCommits; ++c) {
            // The slower reader sets the pace: while it stands at 0, commit 64 may go ahead, but
            // commit 65 waits until it has seen at least commit 1.
            while (std::min(seen[0].load(), seen[1].load()) + kLead < c) {
                if (std::chrono::steady_clock::now() > deadline) return 3;
                std::this_thread::yield();
            }
            if (!ChildWrite(*file, u"counter", Counter(c)) ||
                !ChildWrite(*file, u"blob", blob(c)) ||
                !ChildWrite(*file, u"log", Pattern(16, c), true) || file->Commit() != 0) {
                return 2;
            }
        }
        return 0;
    });
    EXPECT_EQ(Wait(writer), 0);
    for (const pid_t r : readers) EXPECT_EQ(Wait(r), 0);
    ::munmap(shared, 4096);
    // Freed sectors were recycled: the commits wrote about 90 MB; the file holds the live data
    // and what the readers' snapshots pinned while they were open.
    struct stat st = {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 16 MiB leaves ample room: at the end the log holds 160000 bytes, the blob 2000 and the
    // counter 4. A file that grew with each commit would go far past it.
    EXPECT_LT(st.st_size, 16 << 20);
}

}  // namespace
}  // namespace nfx::cfb
