/*
 * Tests the registry library from path parsing up to recovery after a killed writer, mostly
 * against real hives in a scoped state root that the shared fixture holds. Work that needs a
 * second process or another user runs in a forked child, which reports back through its exit code,
 * while pipes put the steps of parent and child in order. What a child changes in memory stays
 * there, so the parent judges it by the exit code and by what it can read from the hives and their
 * files. Tests that switch to the user nobody must start as root and are skipped otherwise.
 */
#include "platform/registry/registry.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/base/admin_group.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/registry/internal/names.h"

namespace nfx::reg {
namespace {

using platform::kErrorAccessDenied;
using platform::kErrorBadPathname;
using platform::kErrorFileNotFound;
using platform::kErrorInvalidData;
using platform::kErrorInvalidHandle;
using platform::kErrorInvalidParameter;
using platform::kErrorKeyDeleted;
using platform::kErrorNoMoreItems;
using platform::kSuccess;
using platform::kWaitTimeout;
using Bytes = std::vector<std::uint8_t>;

// Serves as user id and as group id when a child drops its rights, and ends the name of that
// user's hive, S-1-22-1-65534.
constexpr std::uint32_t kNobody = 65534;

// A check inside a child process: reports the line and makes the child fail.
#define CHILD_CHECK(condition)                                                                 \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #condition); \
            return 1;                                                                          \
        }                                                                                      \
    } while (0)

// Runs body in a forked child process, which ends with body's result as its exit code.
pid_t StartChild(const std::function<int()>& body) {
    // Empties the stdio buffers before the fork; otherwise the child would inherit a copy of
    // pending output, and the same text could be written twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // The child has to end inside this block through _exit. If it returned, it would run the rest
    // of the test, gtest's report and the fixture's destructors a second time, in parallel with
    // the parent.
    if (pid == 0) {
        int code = 2;
        try {
            code = body();
        } catch (...) {
            // An exception must not unwind out of the child into the test code above it. The code
            // 3 tells this end apart from the 1 of a failed CHILD_CHECK.
            code = 3;
        }
        ::_exit(code);
    }
    return pid;
}

// The child's exit code; 128 + signal when it was killed.
int JoinChild(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // SIGKILL is 9, so a child killed by it gives 137, the number a shell would report too.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Blocks until the child has ended, so body may capture the caller's locals by reference.
// Assignments to them happen in the child's copy of memory and do not reach the caller.
int RunChild(const std::function<int()>& body) { return JoinChild(StartChild(body)); }

// A one-way channel that lets parent and child wait for one another. It must be made before the
// fork so that both inherit it. The reading process keeps fds[1] open as well, so a peer that dies
// without sending is noticed by the timeout, not by end of file.
struct Pipe {
    // -1 marks an end that was not opened; when pipe() fails, both stay that way and the
    // destructor closes nothing.
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    bool Send(char c) const { return ::write(fds[1], &c, 1) == 1; }
    // The next byte, or -1 when the other side closed or nothing came within timeout_ms.
    int Receive(int timeout_ms) const {
        pollfd p{fds[0], POLLIN, 0};
        // poll gives 1 for a readable byte and also for a hang-up, 0 at the timeout and -1 on
        // error. After a hang-up the read below returns 0 bytes, which becomes -1 as well.
        if (::poll(&p, 1, timeout_ms) != 1) return -1;
        char c = 0;
        // The tests send ASCII characters, which keeps a received byte non-negative and distinct
        // from the -1 of a failure.
        return ::read(fds[0], &c, 1) == 1 ? c : -1;
    }
};

// Takes the length from the view, so no terminator is added: Raw("abc") is 3 bytes. Data with
// zeros inside needs a view with an explicit length, since a plain literal would end at the first
// zero.
Bytes Raw(std::string_view text) { return Bytes(text.begin(), text.end()); }

// gtest builds a new fixture for each test, so keys made in one test are not there in the next.
class RegistryTest : public ::testing::Test {
protected:
    // Makes the missing keys along the path too, which lets tests name a deep path in an empty
    // hive. The check is EXPECT because a fatal ASSERT needs a function that returns void; after a
    // failure the test goes on.
    Key CreateKey(RootKey root, std::string_view path) {
        Key key;
        EXPECT_EQ(Key::Create(root, path, Access::kReadWrite, key), kSuccess) << path;
        return key;
    }

    // As a member it outlives the keys that a test body holds as locals, so those are closed
    // before the state root goes away.
    platform::ScopedStateRoot state_root_;
};

TEST(RegistryNames, KeyPathsSplitAtBackslash) {
    struct Case {
        std::string_view path;
        platform::Status status;
        std::size_t parts;
    };
    // One backslash at the end is dropped, so "Software\\Zanthor\\" has 2 parts, but a second one
    // leaves an empty part and the path is refused, as with a leading or doubled backslash. A zero
    // byte is a different error, and its case needs the explicit length 9: without it the view
    // would end at "Soft" and be valid. A refused path must leave parts empty.
    const Case cases[] = {
        {"", kSuccess, 0},
        {"Software", kSuccess, 1},
        {"Software\\Zanthor\\Velmora", kSuccess, 3},
        {"Software\\Zanthor\\", kSuccess, 2},
        {"\\Software", kErrorBadPathname, 0},
        {"Software\\\\Zanthor", kErrorBadPathname, 0},
        {"Software\\\\", kErrorBadPathname, 0},
        {std::string_view("Soft\0ware", 9), kErrorInvalidParameter, 0},
    };
    for (const Case& c : cases) {
        // Adds the case to failure messages, which would otherwise show the same source line for
        // the whole table.
        SCOPED_TRACE(std::string(c.path));
        std::vector<std::string_view> parts;
        EXPECT_EQ(internal::SplitKeyPath(c.path, parts), c.status);
        EXPECT_EQ(parts.size(), c.parts);
    }
    // Pins both sides of the limit with a path of one part: kMaxKeyNameLength letters are accepted
    // and one letter more is refused.
    const std::string longest(internal::kMaxKeyNameLength, 'k');
    std::vector<std::string_view> parts;
    EXPECT_EQ(internal::SplitKeyPath(longest, parts), kSuccess);
    // The argument is a temporary string and parts holds views, so parts must not be read after
    // this statement.
    EXPECT_EQ(internal::SplitKeyPath(longest + "k", parts), kErrorInvalidParameter);
}

TEST(RegistryNames, UserHiveNames) {
    struct Case {
        std::string_view name;
        std::optional<std::uint32_t> uid;
    };
    // The prefix may be in either case, but the number must be in its one canonical form, so "01"
    // and "12a" are no hive names. The largest accepted id is 4294967294: 4294967295 is (uid_t)-1,
    // which system calls such as chown take as "no change", and 4294967296 would wrap to 0, root's
    // id, if the overflow went unnoticed.
    const Case cases[] = {
        {"S-1-22-1-1000", 1000},
        {"s-1-22-1-0", 0},
        {"S-1-22-1-4294967294", 4294967294u},
        {"S-1-22-1-", std::nullopt},
        {"S-1-22-1-01", std::nullopt},
        {"S-1-22-1-12a", std::nullopt},
        {"S-1-22-1-4294967295", std::nullopt},
        {"S-1-22-1-4294967296", std::nullopt},
        {"S-1-5-18", std::nullopt},
        {".DEFAULT", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(ParseUserHiveName(c.name), c.uid);
    }
    // The way back: the formatted name has the same form the parser accepts.
    EXPECT_EQ(UserHiveName(65534), "S-1-22-1-65534");
}

TEST_F(RegistryTest, TypedValuesKeepTheSystemsLayout) {
    Key key = CreateKey(RootKey::kLocalMachine, "Software\\Zanthor\\Velmora");
    ASSERT_EQ(key.SetString("Home", "/var/lib/nfx/home/"), kSuccess);
    ASSERT_EQ(key.SetExpandString("EventMessageFile", "%SystemRoot%\\nfxsvc.exe"), kSuccess);
    // Four different bytes make the byte order visible: the stored data must be 04 03 02 01,
    // lowest byte first.
    ASSERT_EQ(key.SetDword("Trace Level", 0x01020304), kSuccess);
    // A zero and bytes above 0x7F would be cut or changed if binary data were handled as text
    // anywhere on its way.
    const Bytes record = {0, 1, 0xFF, 0x80};
    ASSERT_EQ(key.SetBinary("{00000001}", record), kSuccess);
    ASSERT_EQ(key.SetMultiString("Bind", {"\\Device\\NfxImMP1", "\\Device\\NfxImMP2"}), kSuccess);
    ASSERT_EQ(key.SetMultiString("Empty", {}), kSuccess);
    ASSERT_EQ(key.SetString("", "default value"), kSuccess);
    ASSERT_EQ(key.SetString("Caf\xE9", "cr\xE8me br\xFBl\xE9"), kSuccess);  // Windows-1252 bytes

    struct Case {
        std::string_view name;
        std::uint32_t type;
        Bytes data;
    };
    // The stored bytes include the terminators. "/var/lib/nfx/home/" has 18 characters and takes
    // 19 bytes. A list ends its strings with a zero and then itself with another, so two names of
    // 16 characters take 17 + 17 + 1 = 35 bytes, and an empty list is that last zero alone.
    const Case cases[] = {
        {"Home", kTypeString, Raw(std::string_view("/var/lib/nfx/home/\0", 19))},
        {"EventMessageFile", kTypeExpandString,
         Raw(std::string_view("%SystemRoot%\\nfxsvc.exe\0", 24))},
        {"Trace Level", kTypeDword, {0x04, 0x03, 0x02, 0x01}},
        {"{00000001}", kTypeBinary, record},
        {"Bind", kTypeMultiString,
         Raw(std::string_view("\\Device\\NfxImMP1\0\\Device\\NfxImMP2\0\0", 35))},
        {"Empty", kTypeMultiString, {0}},
        {"", kTypeString, Raw(std::string_view("default value\0", 14))},
        {"Caf\xE9", kTypeString, Raw(std::string_view("cr\xE8me br\xFBl\xE9\0", 12))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        std::uint32_t type = 0;
        Bytes data;
        // QueryValue hands out the type and the raw bytes without interpreting them, which is why
        // the layout is checked through it and not through the typed getters.
        ASSERT_EQ(key.QueryValue(c.name, type, data), kSuccess);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, c.data);
    }

    std::string text;
    std::uint32_t number = 0;
    Bytes binary;
    std::vector<std::string> list;
    EXPECT_EQ(key.GetString("EventMessageFile", text), kSuccess);
    EXPECT_EQ(text, "%SystemRoot%\\nfxsvc.exe");  // not expanded
    EXPECT_EQ(key.GetDword("Trace Level", number), kSuccess);
    EXPECT_EQ(number, 0x01020304u);
    EXPECT_EQ(key.GetBinary("{00000001}", binary), kSuccess);
    EXPECT_EQ(binary, record);
    EXPECT_EQ(key.GetMultiString("Bind", list), kSuccess);
    EXPECT_EQ(list, (std::vector<std::string>{"\\Device\\NfxImMP1", "\\Device\\NfxImMP2"}));
    EXPECT_EQ(key.GetMultiString("Empty", list), kSuccess);
    EXPECT_TRUE(list.empty());

    // Typed getters refuse other types and leave their output alone.
    text = "unchanged";
    // Neither preset is what the key stores under the names read below, so a getter that wrote its
    // output before it failed would be caught by the two checks that follow.
    number = 7;
    EXPECT_EQ(key.GetString("Trace Level", text), kErrorInvalidData);
    EXPECT_EQ(key.GetDword("Home", number), kErrorInvalidData);
    EXPECT_EQ(key.GetBinary("Home", binary), kErrorInvalidData);
    EXPECT_EQ(key.GetMultiString("{00000001}", list), kErrorInvalidData);
    EXPECT_EQ(key.GetDword("Missing", number), kErrorFileNotFound);
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(number, 7u);
    const Bytes three = {1, 2, 3};
    // SetValue does not hold the data against the type, so a number of 3 bytes can be stored. The
    // reader has to check the size, and GetDword refuses anything like this instead of filling up
    // the missing byte.
    ASSERT_EQ(key.SetValue("Short", kTypeDword, three), kSuccess);
    EXPECT_EQ(key.GetDword("Short", number), kErrorInvalidData);

    // Strings stored by others without a terminator, or with data after it.
    ASSERT_EQ(key.SetValue("Bare", kTypeString, Raw("abc")), kSuccess);
    // Without a terminator the text runs to the end of the data, here 3 bytes.
    EXPECT_EQ(key.GetString("Bare", text), kSuccess);
    EXPECT_EQ(text, "abc");
    // Of the 6 bytes a, b, 0, c, d, 0 the getter returns those before the first zero, "ab".
    ASSERT_EQ(key.SetValue("Tail", kTypeString, Raw(std::string_view("ab\0cd\0", 6))), kSuccess);
    EXPECT_EQ(key.GetString("Tail", text), kSuccess);
    EXPECT_EQ(text, "ab");
    // The last string has neither its own terminator nor the one of the list; it is still returned
    // and not dropped.
    ASSERT_EQ(key.SetValue("NoEnd", kTypeMultiString, Raw(std::string_view("a\0b", 3))), kSuccess);
    EXPECT_EQ(key.GetMultiString("NoEnd", list), kSuccess);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));

    // The setters refuse what the layout could not give back: a zero inside a string would cut it
    // short when read, and an empty string inside a list would look like the end of the list.
    EXPECT_EQ(key.SetString("Bad", std::string_view("a\0b", 3)), kErrorInvalidParameter);
    EXPECT_EQ(key.SetMultiString("Bad", {"a", ""}), kErrorInvalidParameter);
    // Both refused calls must have stored nothing. Here number merely receives the type.
    EXPECT_EQ(key.QueryValue("Bad", number, binary), kErrorFileNotFound);

    EXPECT_EQ(ReadString(RootKey::kLocalMachine, "Software\\Zanthor\\Velmora", "Home"),
              "/var/lib/nfx/home/");
    EXPECT_EQ(ReadString(RootKey::kLocalMachine, "Software\\Zanthor\\Velmora", "EventMessageFile"),
              "%SystemRoot%\\nfxsvc.exe");
    // The one-call readers answer nullopt for a value of the wrong type and for a missing key
    // alike. A caller who must tell these apart needs an open Key and its status codes.
    EXPECT_EQ(ReadString(RootKey::kLocalMachine, "Software\\Zanthor\\Velmora", "Trace Level"),
              std::nullopt);
    EXPECT_EQ(ReadDword(RootKey::kLocalMachine, "Software\\Zanthor\\Velmora", "trace level"),
              0x01020304u);
    EXPECT_EQ(ReadDword(RootKey::kLocalMachine, "Software\\Zanthor\\Velmora", "Home"),
              std::nullopt);
    EXPECT_EQ(ReadDword(RootKey::kLocalMachine, "Software\\Zanthor\\Missing", "Home"),
              std::nullopt);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
    Key services = CreateKey(RootKey::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services");
    ASSERT_EQ(services.SetDword("TaskMask", 4), kSuccess);

    Key same;
    // Preset to true, so the false below proves that Create wrote the flag.
    bool created = true;
    ASSERT_EQ(Key::Create(RootKey::kLocalMachine, "System\\currentcontrolset\\SERVICES",
                          Access::kReadWrite, same, &created),
              kSuccess);
    EXPECT_FALSE(created);
    std::uint32_t mask = 0;
    ASSERT_EQ(same.GetDword("TASKMASK", mask), kSuccess);
    EXPECT_EQ(mask, 4u);
    ASSERT_EQ(same.SetDword("taskmask", 0x14), kSuccess);  // the same value, renamed not

    std::string name;
    std::uint32_t type = 0;
    Bytes data;
    // Enumeration returns the spelling of the first write with the data of the last: 0x14 as four
    // bytes, lowest first.
    ASSERT_EQ(services.EnumValue(0, name, type, data), kSuccess);
    EXPECT_EQ(name, "TaskMask");
    EXPECT_EQ(data, (Bytes{0x14, 0, 0, 0}));
    // A second entry would mean that "taskmask" had been stored beside "TaskMask".
    EXPECT_EQ(services.EnumValue(1, name, type, data), kErrorNoMoreItems);

    Key root;
    ASSERT_EQ(Key::Open(RootKey::kLocalMachine, "", Access::kRead, root), kSuccess);
    // Creating "System\\..." must have found the existing "SYSTEM", so the root of the hive still
    // has one subkey, in its first spelling.
    ASSERT_EQ(root.EnumSubKey(0, name), kSuccess);
    EXPECT_EQ(name, "SYSTEM");
    EXPECT_EQ(root.EnumSubKey(1, name), kErrorNoMoreItems);

    // Windows-1252 letters: É/é, Š/š, Ÿ/ÿ; the multiplication sign is not a letter.
    Key accented = CreateKey(RootKey::kLocalMachine, "\xC9t\xE9\\\x8A\\\x9F");
    Key found;
    // The letter pairs lie at different distances: C9 and E9 differ by 0x20, 8A and 9A by 0x10, 9F
    // and FF by 0x60. Folding case by flipping one bit would therefore pass for some of them and
    // fail here.
    EXPECT_EQ(Key::Open(RootKey::kLocalMachine, "\xE9T\xC9\\\x9A\\\xFF", Access::kRead, found),
              kSuccess);
    // D7 and F7 are 0x20 apart like many letter pairs, but they are the multiplication and the
    // division sign. The key outlives the returned handle, which is closed at once.
    CreateKey(RootKey::kLocalMachine, "\xD7");
    EXPECT_EQ(Key::Open(RootKey::kLocalMachine, "\xF7", Access::kRead, found), kErrorFileNotFound);
}

TEST_F(RegistryTest, SubkeysEnumerateSortedAndValuesInCreationOrder) {
    Key parent = CreateKey(RootKey::kCurrentUser, "Software\\Zanthor\\Haloway");
    // Upper-cased comparison as the system does it: "_" after the letters, accented letters and
    // the euro sign by their Unicode code points.
    for (const char* name : {"beta", "_x", "\x80uro", "Zeta", "alpha",
                             "\xC9"
                             "clair",
                             "Alpha2"}) {
        Key child;
        ASSERT_EQ(parent.CreateSubKey(name, Access::kReadWrite, child), kSuccess) << name;
    }
    std::vector<std::string> names;
    std::string name;
    for (std::uint32_t i = 0; parent.EnumSubKey(i, name) == kSuccess; ++i) names.push_back(name);
    // The euro sign is byte 0x80 but code point U+20AC, so it comes after É, U+00C9, although its
    // byte is lower. "alpha" is a prefix of "ALPHA2" once case is ignored and comes first. The
    // literal is split after \xC9 because a hex escape runs on over following hex digits and would
    // swallow the c of "clair".
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Alpha2", "beta", "Zeta", "_x",
                                               "\xC9"
                                               "clair",
                                               "\x80uro"}));
    // The loop above stops at whatever failure comes first. Asking for index 7, one past the seven
    // names, shows that it ended because there were no more items.
    EXPECT_EQ(parent.EnumSubKey(7, name), kErrorNoMoreItems);

    for (const char* value : {"z", "a", "m"}) ASSERT_EQ(parent.SetDword(value, 1), kSuccess);
    ASSERT_EQ(parent.SetDword("Z", 2), kSuccess);  // keeps its place
    ASSERT_EQ(parent.DeleteValue("a"), kSuccess);  // and this one goes to the end
    ASSERT_EQ(parent.SetDword("A", 3), kSuccess);
    names.clear();
    std::uint32_t type = 0;
    Bytes data;
    for (std::uint32_t i = 0; parent.EnumValue(i, name, type, data) == kSuccess; ++i) {
        names.push_back(name);
    }
    // Writing "Z" changed the data of "z" and left its spelling, while "A" came after "a" was
    // deleted and so is a new value with its own case.
    EXPECT_EQ(names, (std::vector<std::string>{"z", "m", "A"}));
    EXPECT_EQ(parent.EnumValue(3, name, type, data), kErrorNoMoreItems);
}

TEST_F(RegistryTest, DeletingFollowsNtRules) {
    Key root = CreateKey(RootKey::kLocalMachine, "Software");
    Key leaf = CreateKey(RootKey::kLocalMachine, "Software\\A\\B");
    ASSERT_EQ(leaf.SetDword("Old", 1), kSuccess);

    EXPECT_EQ(root.DeleteSubKey("A"), kErrorAccessDenied);  // it has a subkey
    // DeleteSubKey takes a path of several parts and deletes its last key. leaf still has that key
    // open, which does not hold the deletion up.
    EXPECT_EQ(root.DeleteSubKey("a\\b"), kSuccess);
    EXPECT_EQ(root.DeleteSubKey("A\\B"), kErrorFileNotFound);

    // The open handle sees its key gone, also after a key of the same name is made again.
    std::uint32_t value = 0;
    // A handle belongs to the key it was opened on, not to the path. A deleted key has its own
    // error, so a caller can tell it from a missing value, which gives kErrorFileNotFound.
    EXPECT_EQ(leaf.GetDword("Old", value), kErrorKeyDeleted);
    EXPECT_EQ(leaf.SetDword("New", 1), kErrorKeyDeleted);
    Key again = CreateKey(RootKey::kLocalMachine, "Software\\A\\B");
    // The key made again under the same path starts empty; the old values do not come back.
    EXPECT_EQ(again.GetDword("Old", value), kErrorFileNotFound);
    EXPECT_EQ(leaf.GetDword("Old", value), kErrorKeyDeleted);

    EXPECT_EQ(again.DeleteValue("Old"), kErrorFileNotFound);
    EXPECT_EQ(root.DeleteSubKey(""), kErrorInvalidParameter);
    // Keys go from the bottom up: A could not be deleted above while B was under it.
    EXPECT_EQ(root.DeleteSubKey("A\\B"), kSuccess);
    EXPECT_EQ(root.DeleteSubKey("A"), kSuccess);
    Key gone;
    EXPECT_EQ(Key::Open(RootKey::kLocalMachine, "Software\\A", Access::kRead, gone),
              kErrorFileNotFound);
}

TEST_F(RegistryTest, HandlesKeepTheirAccess) {
    CreateKey(RootKey::kLocalMachine, "Software\\Zanthor");
    Key reader;
    ASSERT_EQ(Key::Open(RootKey::kLocalMachine, "Software\\Zanthor", Access::kRead, reader),
              kSuccess);
    EXPECT_EQ(reader.SetDword("x", 1), kErrorAccessDenied);
    // "x" does not exist yet, but the answer is access denied and not file not found: the rights
    // of the handle are checked before the value is looked up.
    EXPECT_EQ(reader.DeleteValue("x"), kErrorAccessDenied);
    Key writer;
    ASSERT_EQ(Key::Open(RootKey::kLocalMachine, "Software\\Zanthor", Access::kWrite, writer),
              kSuccess);
    ASSERT_EQ(writer.SetDword("x", 1), kSuccess);
    std::uint32_t value = 0;
    // kWrite does not imply kRead, so code that reads back what it wrote has to open with
    // kReadWrite.
    EXPECT_EQ(writer.GetDword("x", value), kErrorAccessDenied);
    // A subkey opened from a read-only handle may still be written: the hive decides.
    Key sub;
    ASSERT_EQ(reader.CreateSubKey("Config", Access::kReadWrite, sub), kSuccess);
    EXPECT_EQ(sub.SetDword("y", 2), kSuccess);

    Key closed;
    // A Key that was not opened answers with an error code, so callers need no is_open() test
    // before a call.
    EXPECT_EQ(closed.GetDword("x", value), kErrorInvalidHandle);
    // The access right moves along with the handle, as the write through moved shows.
    Key moved = std::move(writer);
    EXPECT_FALSE(writer.is_open());  // NOLINT(bugprone-use-after-move): moved-from is closed
    EXPECT_EQ(moved.SetDword("x", 2), kSuccess);
    EXPECT_EQ(Key::Open(RootKey::kLocalMachine, "\\Software", Access::kRead, reader),
              kErrorBadPathname);
    EXPECT_TRUE(reader.is_open());  // a failed open leaves the output alone
}

TEST_F(RegistryTest, CurrentUserIsTheCallersHiveUnderUsers) {
    Key mine = CreateKey(RootKey::kCurrentUser, "Software\\Zanthor\\Haloway\\Tray");
    ASSERT_EQ(mine.SetDword("Show", 1), kSuccess);
    // kCurrentUser follows the effective user id, so a process that changes its id gets another
    // hive.
    const std::string hive = UserHiveName(::geteuid());
    EXPECT_EQ(ReadDword(RootKey::kUsers, hive + "\\software\\zanthor\\haloway\\tray", "Show"), 1u);

    Key users;
    ASSERT_EQ(Key::Open(RootKey::kUsers, "", Access::kRead, users), kSuccess);
    std::string name;
    // The state root began empty, so the hive made by the write above is the one entry, and index
    // 1 is already past the end.
    ASSERT_EQ(users.EnumSubKey(0, name), kSuccess);
    EXPECT_EQ(name, hive);
    EXPECT_EQ(users.EnumSubKey(1, name), kErrorNoMoreItems);
    EXPECT_EQ(users.SetDword("x", 1), kErrorAccessDenied);
    EXPECT_EQ(users.DeleteSubKey(hive), kErrorAccessDenied);
    Key sub;
    EXPECT_EQ(users.OpenSubKey(hive + "\\Software", Access::kRead, sub), kSuccess);

    // Nothing but user hives lives under HKU.
    EXPECT_EQ(Key::Create(RootKey::kUsers, "Other\\Key", Access::kReadWrite, sub),
              kErrorAccessDenied);
    // Opening a name that is no user hive says it is missing, whereas creating it is refused, so
    // the two calls need different handling.
    EXPECT_EQ(Key::Open(RootKey::kUsers, "Other", Access::kRead, sub), kErrorFileNotFound);
}

TEST_F(RegistryTest, KeysSharingAConnectionServeSeveralThreads) {
    Key root = CreateKey(RootKey::kLocalMachine, "Software\\Threads");
    constexpr int kThreads = 4;
    constexpr int kWrites = 10;
    std::vector<std::thread> threads;
    // One slot for each thread, all sized beforehand: the threads write to different elements and
    // need no lock, which a push_back from several threads would.
    std::vector<platform::Status> failures(kThreads, kSuccess);
    for (int t = 0; t < kThreads; ++t) {
        // root and failures are captured by reference, which holds because the threads are joined
        // before either goes out of scope.
        threads.emplace_back([&root, &failures, t] {
            Key own;  // opened from root: the same hive connection
            platform::Status s =
                root.CreateSubKey("T" + std::to_string(t), Access::kReadWrite, own);
            for (int i = 0; s == kSuccess && i < kWrites; ++i) {
                s = own.SetDword("v" + std::to_string(i), static_cast<std::uint32_t>(i));
                std::uint32_t back = 0;
                if (s == kSuccess) s = own.GetDword("v" + std::to_string(i), back);
                // A wrong number read back is turned into an error code, so that mixed-up answers
                // on the shared connection reach the check after the join.
                if (s == kSuccess && back != static_cast<std::uint32_t>(i)) s = kErrorInvalidData;
            }
            failures[static_cast<std::size_t>(t)] = s;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<platform::Status>(kThreads, kSuccess));
    std::string name;
    // Subkeys are sorted by name, so the last of the four, at index 3, is "T3" whatever order the
    // threads ran in.
    EXPECT_EQ(root.EnumSubKey(kThreads - 1, name), kSuccess);
    EXPECT_EQ(name, "T3");
}

TEST_F(RegistryTest, ValuesWrittenByOneProcessAreReadByAnother) {
    // Nothing has been opened in this process yet, so the hive itself is made by the child, and
    // the reads below depend on what the child left on disk.
    const int code = RunChild([] {
        Key key;
        CHILD_CHECK(Key::Create(RootKey::kLocalMachine,
                                "SYSTEM\\CurrentControlSet\\Services\\nfxsvc\\Parameters",
                                Access::kWrite, key) == kSuccess);
        CHILD_CHECK(key.SetString("HomeDirectoryPath", "/var/lib/nfx/home/") == kSuccess);
        CHILD_CHECK(key.SetDword("TaskMask", 0x24) == kSuccess);
        CHILD_CHECK(key.SetMultiString("Profiles", {"one", "two"}) == kSuccess);
        return 0;
    });
    ASSERT_EQ(code, 0);
    const char* path = "System\\CurrentControlSet\\Services\\nfxsvc\\Parameters";
    EXPECT_EQ(ReadString(RootKey::kLocalMachine, path, "HomeDirectoryPath"), "/var/lib/nfx/home/");
    EXPECT_EQ(ReadDword(RootKey::kLocalMachine, path, "TaskMask"), 0x24u);
    // Stays open while the second child writes, so the last read shows whether an open handle sees
    // commits made by another process.
    Key key;
    ASSERT_EQ(Key::Open(RootKey::kLocalMachine, path, Access::kRead, key), kSuccess);
    std::vector<std::string> profiles;
    ASSERT_EQ(key.GetMultiString("Profiles", profiles), kSuccess);
    EXPECT_EQ(profiles, (std::vector<std::string>{"one", "two"}));

    // And the other way round, into a key the reader holds open.
    ASSERT_EQ(
        RunChild([path] {
            Key k;
            CHILD_CHECK(Key::Open(RootKey::kLocalMachine, path, Access::kWrite, k) == kSuccess);
            CHILD_CHECK(k.SetDword("TaskMask", 0) == kSuccess);
            return 0;
        }),
        0);
    // The expected value is 0, so the preset is 1; an output left untouched would otherwise pass.
    std::uint32_t mask = 1;
    ASSERT_EQ(key.GetDword("TaskMask", mask), kSuccess);
    EXPECT_EQ(mask, 0u);
}

TEST_F(RegistryTest, ConcurrentWritersFromSeveralProcessesLoseNothing) {
    constexpr int kWriters = 4;
    constexpr int kWritesEach = 30;  // each commit waits for the disk
    // The starting gate: the children wait here until the parent has forked them all, so that
    // their writes really overlap. One byte is sent for each child, as a read takes its byte away
    // from the others.
    Pipe start;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        children.push_back(StartChild([&start, w] {
            CHILD_CHECK(start.Receive(60000) == 'g');
            for (int i = 0; i < kWritesEach; ++i) {
                // Every writer creates the same path and its own values in it.
                Key key;
                // On the first round the writers race to make the same two keys. One of them makes
                // a key and the others must find it, without an error and without a duplicate.
                CHILD_CHECK(Key::Create(RootKey::kLocalMachine, "Software\\Shared\\Deep",
                                        Access::kWrite, key) == kSuccess);
                // The name and the number both carry writer and round: writer 2 in round 17 stores
                // 2017 as "w2-17". With fewer than 1000 rounds the numbers cannot coincide, so a
                // value that landed under another name would show.
                const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                CHILD_CHECK(key.SetDword(name, static_cast<std::uint32_t>(w * 1000 + i)) ==
                            kSuccess);
                Key own;
                // Makes two levels at once, such as "Writer2\\w2-17", so new keys compete for the
                // hive as well as new values.
                CHILD_CHECK(key.CreateSubKey("Writer" + std::to_string(w) + "\\" + name,
                                             Access::kWrite, own) == kSuccess);
            }
            return 0;
        }));
    }
    for (int w = 0; w < kWriters; ++w) ASSERT_TRUE(start.Send('g'));
    for (const pid_t pid : children) EXPECT_EQ(JoinChild(pid), 0);

    Key shared;
    ASSERT_EQ(Key::Open(RootKey::kLocalMachine, "Software\\Shared\\Deep", Access::kRead, shared),
              kSuccess);
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kWritesEach; ++i) {
            const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
            std::uint32_t value = 0;
            ASSERT_EQ(shared.GetDword(name, value), kSuccess) << name;
            EXPECT_EQ(value, static_cast<std::uint32_t>(w * 1000 + i));
        }
    }
    std::string name;
    std::uint32_t type = 0;
    Bytes data;
    // 4 writers with 30 values each make 120, so index 119 must exist and 120 must not. This
    // catches lost values as well as duplicated ones.
    EXPECT_EQ(shared.EnumValue(kWriters * kWritesEach - 1, name, type, data), kSuccess);
    EXPECT_EQ(shared.EnumValue(kWriters * kWritesEach, name, type, data), kErrorNoMoreItems);
    EXPECT_EQ(shared.EnumSubKey(kWriters, name), kErrorNoMoreItems);
    Key writer;
    ASSERT_EQ(shared.OpenSubKey("Writer3", Access::kRead, writer), kSuccess);
    // Index 29 exists if all 30 subkeys of the last writer are there.
    EXPECT_EQ(writer.EnumSubKey(kWritesEach - 1, name), kSuccess);
}

TEST_F(RegistryTest, UnprivilegedUserCannotWriteMachineHiveButOwnsItsHive) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user nobody";
    Key product = CreateKey(RootKey::kLocalMachine, "Software\\Zanthor\\Velmora");
    ASSERT_EQ(product.SetString("Product", "Haloway"), kSuccess);
    // Makes root's hive exist, which the child needs for the listing of HKU and for the refused
    // open at its end.
    Key own = CreateKey(RootKey::kCurrentUser, "Software\\Zanthor");  // root's own hive
    // Root may make a user's hive for them; it belongs to the user.
    Key preset = CreateKey(RootKey::kUsers, UserHiveName(kNobody) + "\\Software\\Preset");
    ASSERT_EQ(preset.SetDword("Set", 1), kSuccess);

    const int code = RunChild([] {
        // The order matters: the groups are given up while the process is still root, since after
        // setuid it may not change them any more. Supplementary groups left in place would give
        // the child root's group rights.
        CHILD_CHECK(::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 &&
                    ::setuid(kNobody) == 0);
        // The machine hive: read yes, write no, whichever way it is asked for.
        CHILD_CHECK(ReadString(RootKey::kLocalMachine, "Software\\Zanthor\\Velmora", "Product") ==
                    "Haloway");
        Key key;
        CHILD_CHECK(Key::Open(RootKey::kLocalMachine, "Software\\Zanthor\\Velmora",
                              Access::kReadWrite, key) == kErrorAccessDenied);
        // Asking for kRead does not help here: the key is missing, and making it means writing to
        // the hive.
        CHILD_CHECK(Key::Create(RootKey::kLocalMachine, "Software\\Other", Access::kRead, key) ==
                    kErrorAccessDenied);
        CHILD_CHECK(Key::Open(RootKey::kLocalMachine, "Software\\Zanthor\\Velmora", Access::kRead,
                              key) == kSuccess);
        CHILD_CHECK(key.SetString("Product", "changed") == kErrorAccessDenied);
        Key sub;
        CHILD_CHECK(key.CreateSubKey("Config", Access::kWrite, sub) == kErrorAccessDenied);
        // Its own hive: the one root prepared, reached as HKCU.
        Key mine;
        CHILD_CHECK(Key::Create(RootKey::kCurrentUser, "Software\\Zanthor\\Haloway\\Tray",
                                Access::kReadWrite, mine) == kSuccess);
        CHILD_CHECK(mine.SetDword("Show", 1) == kSuccess);
        CHILD_CHECK(ReadDword(RootKey::kCurrentUser, "Software\\Preset", "Set") == 1u);
        // HKU lists every user's hive, also to those who may not open them.
        Key users;
        std::string name;
        CHILD_CHECK(Key::Open(RootKey::kUsers, "", Access::kRead, users) == kSuccess);
        // The names are sorted, and "S-1-22-1-0" comes before "S-1-22-1-65534".
        CHILD_CHECK(users.EnumSubKey(0, name) == kSuccess && name == UserHiveName(0));
        CHILD_CHECK(users.EnumSubKey(1, name) == kSuccess && name == UserHiveName(kNobody));
        CHILD_CHECK(users.EnumSubKey(2, name) == kErrorNoMoreItems);
        // Root's hive is not open to it.
        CHILD_CHECK(Key::Open(RootKey::kUsers, UserHiveName(0) + "\\Software", Access::kRead,
                              key) == kErrorAccessDenied);
        return 0;
    });
    ASSERT_EQ(code, 0);
    // Seen from the parent, the refused writes of the child have changed nothing.
    EXPECT_EQ(ReadString(RootKey::kLocalMachine, "Software\\Zanthor\\Velmora", "Product"),
              "Haloway");
    EXPECT_EQ(ReadDword(RootKey::kUsers,
                        UserHiveName(kNobody) + "\\Software\\Zanthor\\Haloway\\Tray", "Show"),
              1u);

    const std::string registry = state_root_.path() + "/registry";
    struct FileCase {
        std::string path;
        uid_t owner;
        mode_t mode;
    };
    // The folder "users" is 0755 so that anyone can list the hives, while 0700 on a user's own
    // folder keeps others out of it. The user's files belong to nobody although root made that
    // hive, because the user has to be able to write them.
    const FileCase files[] = {
        {registry + "/machine.db", 0, 0644},
        // The write-ahead log and its index stay for readers that may not make them.
        {registry + "/machine.db-wal", 0, 0644},
        {registry + "/machine.db-shm", 0, 0644},
        {registry + "/users", 0, 0755},
        {registry + "/users/" + UserHiveName(kNobody), kNobody, 0700},
        {registry + "/users/" + UserHiveName(kNobody) + "/user.db", kNobody, 0600},
        {registry + "/users/" + UserHiveName(kNobody) + "/user.db-wal", kNobody, 0600},
        {registry + "/users/" + UserHiveName(0) + "/user.db", 0, 0600},
    };
    for (const FileCase& f : files) {
        SCOPED_TRACE(f.path);
        // lstat does not follow a symbolic link, so a link in place of one of these files would be
        // judged itself and not by its target.
        struct stat st {};
        ASSERT_EQ(::lstat(f.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, f.owner);
        // The mask removes the file type but keeps the setuid, setgid and sticky bits, so one of
        // those being set would fail the comparison too.
        EXPECT_EQ(st.st_mode & 07777, f.mode);
    }
}

// Only root makes a user's hive folder: a user's first write asks root for it through the run
// folder's socket (served here as the service serves it) and gets 5 while nobody answers.
TEST_F(RegistryTest, AUsersFirstWriteAsksRootForItsHiveFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user nobody";
    // Can be run twice with the same steps, first without and then with someone answering on the
    // socket.
    const auto write_as_nobody = [] {
        return RunChild([] {
            CHILD_CHECK(::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 &&
                        ::setuid(kNobody) == 0);
            Key key;
            const Status s =
                Key::Create(RootKey::kCurrentUser, "Software\\Mine", Access::kReadWrite, key);
            // Hands the status to the parent as the exit code. An exit code keeps 8 bits, which is
            // enough for access denied, 5.
            if (s != kSuccess) return static_cast<int>(s);
            CHILD_CHECK(key.SetDword("Set", 1) == kSuccess);
            return 0;
        });
    };
    EXPECT_EQ(write_as_nobody(), static_cast<int>(kErrorAccessDenied));
    const std::string folder =
        platform::CurrentStatePaths().registry_dir + "/users/" + UserHiveName(kNobody);
    struct stat st {};
    // The refused attempt must not have left a folder behind, or the second run would not need to
    // ask.
    EXPECT_NE(::lstat(folder.c_str(), &st), 0);

    const std::string path =
        platform::CurrentStatePaths().run_dir + "/" + platform::kUserFoldersSocketName;
    // SOCK_SEQPACKET keeps message boundaries, so the single recv in the server gets one request
    // and not a part of it.
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the copy below takes size() + 1 bytes, with the terminating zero,
    // into the fixed array.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Connecting to a Unix socket needs write permission on its file, and the client runs as
    // nobody.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::vector<std::string> asked;
    // Runs in this process because it has to be root to make the folder, while the client is
    // forked by write_as_nobody. It serves one connection and ends.
    std::thread server([&] {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        char message[64];
        const ssize_t n = ::recv(client, message, sizeof message, 0);
        ucred peer{};
        socklen_t size = sizeof peer;
        bool made = false;
        // The kernel supplies the peer's ids for the connection. The folder is made for that user,
        // and nothing in the message can name another one.
        if (n > 0 && ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
            asked.emplace_back(message, static_cast<std::size_t>(n));
            const auto outcomes = platform::MakeFoldersOfPeer(peer.uid, peer.pid);
            made = !outcomes.empty();
        }
        // The first of the four reply bytes tells whether a folder was made; the rest are zero.
        const std::uint8_t reply[4] = {static_cast<std::uint8_t>(made ? 1 : 0), 0, 0, 0};
        (void)::send(client, reply, sizeof reply, MSG_NOSIGNAL);
        ::close(client);
    });
    EXPECT_EQ(write_as_nobody(), 0);
    // asked is filled by the server thread and may be read only after this join.
    server.join();
    ::close(listener);
    // One entry with exactly the request text: the client asked once and then used the folder for
    // its key and its value.
    EXPECT_EQ(asked, std::vector<std::string>{std::string(platform::kUserFoldersRequest)});
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(ReadDword(RootKey::kUsers, UserHiveName(kNobody) + "\\Software\\Mine", "Set"), 1u);
}

TEST_F(RegistryTest, ProtectedHiveIsRefusedWhenOpenToOthers) {
    Key key = CreateKey(RootKey::kProtected, "Software\\Zanthor\\Velmora\\Protected");
    ASSERT_EQ(key.SetString("AuthorizationCode", "code"), kSuccess);
    key.Close();
    EXPECT_EQ(ReadString(RootKey::kProtected, "Software\\Zanthor\\Velmora\\Protected",
                         "AuthorizationCode"),
              "code");
    const std::string db = state_root_.path() + "/registry/protected.db";
    // 0664 lets others read the file. The owner's own rights stay as they were, so the refusal
    // below comes from the library looking at the mode and not from the kernel.
    ASSERT_EQ(::chmod(db.c_str(), 0664), 0);
    EXPECT_EQ(Key::Open(RootKey::kProtected, "Software", Access::kRead, key), kErrorAccessDenied);
}

TEST_F(RegistryTest, ProtectedHiveIsOpenToTheAdministratorsGroupOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user nobody";
    const gid_t admins = platform::AdministratorsGroup();
    Key key = CreateKey(RootKey::kProtected, "Software\\Zanthor\\Velmora\\Protected");
    ASSERT_EQ(key.SetString("AuthorizationCode", "by root"), kSuccess);
    key.Close();

    // A member of the administrators' group who is not root reads and writes it.
    const int member = RunChild([admins] {
        // The administrators' group is given as a supplementary group, while user and primary
        // group are nobody, so the access below can come from membership alone. setgroups has to
        // come first, while the process is still root.
        CHILD_CHECK(::setgroups(1, &admins) == 0 && ::setgid(kNobody) == 0 &&
                    ::setuid(kNobody) == 0);
        CHILD_CHECK(ReadString(RootKey::kProtected, "Software\\Zanthor\\Velmora\\Protected",
                               "AuthorizationCode") == "by root");
        Key mine;
        CHILD_CHECK(Key::Create(RootKey::kProtected, "Software\\Zanthor\\Velmora\\Config",
                                Access::kReadWrite, mine) == kSuccess);
        CHILD_CHECK(mine.SetString("Key", "by a member") == kSuccess);
        return 0;
    });
    ASSERT_EQ(member, 0);
    EXPECT_EQ(ReadString(RootKey::kProtected, "Software\\Zanthor\\Velmora\\Config", "Key"),
              "by a member");

    // Anyone else is refused, whichever way they ask.
    const int other = RunChild([] {
        CHILD_CHECK(::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 &&
                    ::setuid(kNobody) == 0);
        Key refused;
        CHILD_CHECK(Key::Open(RootKey::kProtected, "Software", Access::kRead, refused) ==
                    kErrorAccessDenied);
        CHILD_CHECK(Key::Create(RootKey::kProtected, "Software\\Other", Access::kReadWrite,
                                refused) == kErrorAccessDenied);
        // ReadString turns the refusal into nullopt, so the caller gets no text but also no
        // reason; the two checks above look at the reason.
        CHILD_CHECK(!ReadString(RootKey::kProtected, "Software\\Zanthor\\Velmora\\Protected",
                                "AuthorizationCode"));
        return 0;
    });
    ASSERT_EQ(other, 0);

    const std::string registry = state_root_.path() + "/registry";
    for (const char* name :
         {"/protected.db", "/protected.db-wal", "/protected.db-shm", "/protected.chg"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::lstat((registry + name).c_str(), &st), 0);
        // The member has written to the hive by now, and the files must still belong to root and
        // the group. 0660 gives both of them read and write and others nothing.
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, admins);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
    }
}

// A user outside the administrators' group who runs the system on a state root of their own (a
// demo, at first empty) gets its hives; the protected one cannot carry that group, so it is
// closed to every group.
TEST_F(RegistryTest, ProtectedHiveOfAUsersOwnStateRootIsTheirsAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user nobody";
    const std::string mine = state_root_.path() + "/mine";
    ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
    // The folder was made by root; without the new owner the child could not create its registry
    // folder in it.
    ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
    const int child = RunChild([&mine] {
        CHILD_CHECK(::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 &&
                    ::setuid(kNobody) == 0);
        // Takes effect in the child alone, so the parent keeps the fixture's state root and
        // reaches the files below through the path in mine.
        platform::SetStateRoot(mine);
        // The state root is still empty: its folders are made with the first hive.
        Key machine;
        CHILD_CHECK(Key::Create(RootKey::kLocalMachine, "Software\\Zanthor", Access::kReadWrite,
                                machine) == kSuccess);
        Key key;
        CHILD_CHECK(Key::Create(RootKey::kProtected, "Software\\Zanthor\\Velmora\\Protected",
                                Access::kReadWrite, key) == kSuccess);
        CHILD_CHECK(key.SetString("AuthorizationCode", "by the owner") == kSuccess);
        // Closed so that the read after it has to open the hive again and pass the permission
        // check with the files the child has just made.
        key.Close();
        CHILD_CHECK(ReadString(RootKey::kProtected, "Software\\Zanthor\\Velmora\\Protected",
                               "AuthorizationCode") == "by the owner");
        return 0;
    });
    ASSERT_EQ(child, 0);
    for (const char* name :
         {"/protected.db", "/protected.db-wal", "/protected.db-shm", "/protected.chg"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::lstat((mine + "/registry" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST_F(RegistryTest, MoveKeyValuesKeepsWhatTheDestinationHas) {
    Key old = CreateKey(RootKey::kCurrentUser, "Software\\Zanthor\\Velmora\\Config");
    ASSERT_EQ(old.SetString("Key", "old digest"), kSuccess);
    ASSERT_EQ(old.SetString("History", "old history"), kSuccess);
    ASSERT_EQ(old.SetDword("Count", 7), kSuccess);
    Key moved = CreateKey(RootKey::kProtected, "Software\\Zanthor\\Velmora\\Config");
    // The one name that exists on both sides, with different texts, so that the checks can tell
    // which side won.
    ASSERT_EQ(moved.SetString("History", "newer history"), kSuccess);

    ASSERT_EQ(MoveKeyValues(RootKey::kCurrentUser, "Software\\Zanthor\\Velmora\\Config",
                            RootKey::kProtected, "Software\\Zanthor\\Velmora\\Config"),
              kSuccess);
    const char* kConfig = "Software\\Zanthor\\Velmora\\Config";
    EXPECT_EQ(ReadString(RootKey::kProtected, kConfig, "Key"), "old digest");
    // On a clash the destination keeps its value, and the source's "old history" is gone together
    // with the source key.
    EXPECT_EQ(ReadString(RootKey::kProtected, kConfig, "History"), "newer history");
    EXPECT_EQ(ReadDword(RootKey::kProtected, kConfig, "Count"), 7u);
    Key gone;
    EXPECT_EQ(Key::Open(RootKey::kCurrentUser, kConfig, Access::kRead, gone), kErrorFileNotFound);
    // The move deletes the source key itself but leaves its parent in place.
    EXPECT_EQ(Key::Open(RootKey::kCurrentUser, "Software\\Zanthor\\Velmora", Access::kRead, gone),
              kSuccess);

    // Nothing to move: the destination is made all the same.
    ASSERT_EQ(MoveKeyValues(RootKey::kCurrentUser, "Software\\Missing", RootKey::kProtected,
                            "Software\\Made"),
              kSuccess);
    EXPECT_EQ(Key::Open(RootKey::kProtected, "Software\\Made", Access::kRead, gone), kSuccess);
}

TEST_F(RegistryTest, ChangeNotificationReachesAWaitingProcess) {
    Key catalog =
        CreateKey(RootKey::kLocalMachine,
                  "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9");
    ASSERT_EQ(catalog.SetDword("Num_Catalog_Entries", 10), kSuccess);
    // Tells the parent that the watch is set. Without it the change could be committed before the
    // watch starts, and the child would wait the full 60 seconds for something already past.
    Pipe ready;
    const pid_t waiter = StartChild([&ready] {
        Key key;
        CHILD_CHECK(Key::Open(RootKey::kLocalMachine,
                              "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\"
                              "Protocol_Catalog9",
                              Access::kRead, key) == kSuccess);
        ChangeWatch watch;
        CHILD_CHECK(key.Watch(true, kNotifyLastSet, watch) == kSuccess);
        CHILD_CHECK(ready.Send('r'));
        CHILD_CHECK(watch.Wait(60000) == kSuccess);
        std::uint32_t entries = 0;
        // When Wait returns, the new number must be readable already: 11, not the 10 from before
        // the watch.
        CHILD_CHECK(key.GetDword("Num_Catalog_Entries", entries) == kSuccess && entries == 11);
        return 0;
    });
    ASSERT_EQ(ready.Receive(60000), 'r');
    ASSERT_EQ(catalog.SetDword("Num_Catalog_Entries", 11), kSuccess);
    EXPECT_EQ(JoinChild(waiter), 0);
}

TEST_F(RegistryTest, WatchesMatchTheirKeyFilterAndSubtree) {
    enum Action {
        kSetOnKey,
        kSetOnChild,
        kSubkeyOfKey,
        kSubkeyOfChild,
        kDeleteValueOnChild,
        kSetElsewhere
    };
    struct Case {
        const char* name;
        bool subtree;
        std::uint32_t filter;
        Action action;
        bool fires;
    };
    // The table varies three things: what changes, which kind of change the filter asks for, and
    // whether changes below the key count. A value written on the key does not fire for
    // kNotifyName even with subtree, and a change on the child does not fire without subtree.
    const Case cases[] = {
        {"value of the key", false, kNotifyLastSet, kSetOnKey, true},
        {"value below, key only", false, kNotifyLastSet, kSetOnChild, false},
        {"value below, subtree", true, kNotifyLastSet, kSetOnChild, true},
        {"value is no name change", true, kNotifyName, kSetOnKey, false},
        {"new subkey", false, kNotifyName, kSubkeyOfKey, true},
        {"new subkey below, key only", false, kNotifyName, kSubkeyOfChild, false},
        {"new subkey below, subtree", true, kNotifyName, kSubkeyOfChild, true},
        {"deleted value below", true, kNotifyName | kNotifyLastSet, kDeleteValueOnChild, true},
        {"another key", true, kNotifyName | kNotifyLastSet, kSetElsewhere, false},
    };
    Key elsewhere = CreateKey(RootKey::kCurrentUser, "Elsewhere");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name becomes part of the path, so each case watches a key of its own and
        // leftovers of an earlier case cannot fire it.
        Key key = CreateKey(RootKey::kCurrentUser, std::string("Watched\\") + c.name);
        Key child;
        ASSERT_EQ(key.CreateSubKey("Child", Access::kReadWrite, child), kSuccess);
        // Has to happen before the watch is set: the delete case needs a value to delete, and this
        // write must not count as the change that is waited for.
        ASSERT_EQ(child.SetDword("v", 1), kSuccess);
        ChangeWatch watch;
        ASSERT_EQ(key.Watch(c.subtree, c.filter, watch), kSuccess);
        // A watch starts from the present state, so the keys and the value made just above are not
        // reported.
        EXPECT_EQ(watch.Wait(0), kWaitTimeout);
        Key made;
        switch (c.action) {
            case kSetOnKey:
                ASSERT_EQ(key.SetDword("v", 2), kSuccess);
                break;
            case kSetOnChild:
                ASSERT_EQ(child.SetDword("v", 2), kSuccess);
                break;
            case kSubkeyOfKey:
                ASSERT_EQ(key.CreateSubKey("New", Access::kRead, made), kSuccess);
                break;
            case kSubkeyOfChild:
                ASSERT_EQ(child.CreateSubKey("New", Access::kRead, made), kSuccess);
                break;
            case kDeleteValueOnChild:
                ASSERT_EQ(child.DeleteValue("v"), kSuccess);
                break;
            case kSetElsewhere:
                // Lies in the same hive as the watched key, so the commit wakes the watch, but it
                // matches neither the key nor its subtree.
                ASSERT_EQ(elsewhere.SetDword("v", 2), kSuccess);
                break;
        }
        // Any committed change makes the descriptor readable; Wait(0) tells whether it matched.
        pollfd p{watch.fd(), POLLIN, 0};
        // Holds for the cases that do not fire as well. A caller that polls the descriptor must
        // therefore call Wait(0) after waking and take kWaitTimeout as a normal answer.
        EXPECT_EQ(::poll(&p, 1, 0), 1);
        EXPECT_EQ(watch.Wait(0), c.fires ? kSuccess : kWaitTimeout);
        EXPECT_EQ(watch.Wait(0), kWaitTimeout);  // each change is reported once
    }

    Key doomed = CreateKey(RootKey::kCurrentUser, "Watched\\Doomed");
    ChangeWatch watch;
    ASSERT_EQ(doomed.Watch(false, kNotifyLastSet, watch), kSuccess);
    Key parent = CreateKey(RootKey::kCurrentUser, "Watched");
    ASSERT_EQ(parent.DeleteSubKey("Doomed"), kSuccess);
    // Deleting the watched key wakes the watch although the filter asked for values and not for
    // names. It is reported once as a change; after that the watch answers kErrorKeyDeleted and
    // does not time out.
    EXPECT_EQ(watch.Wait(0), kSuccess);
    EXPECT_EQ(watch.Wait(0), kErrorKeyDeleted);
    EXPECT_EQ(parent.Watch(false, 0x2, watch), kErrorInvalidParameter);
}

// The result of reading the blob of KilledWriterLeavesWholeValuesAndASoundHive: 0 for a whole
// value, 170 when the hive waits for a process with write rights to undo the broken commit.
int ReadWholeBlob(std::size_t size) {
    Key key;
    const platform::Status s =
        Key::Open(RootKey::kLocalMachine, "Software\\Blob", Access::kRead, key);
    if (s == platform::kErrorBusy) return static_cast<int>(s);
    // Here the macro returns 1 from this function, so it also works in the parent, where the
    // result is compared directly.
    CHILD_CHECK(s == kSuccess);
    Bytes blob;
    CHILD_CHECK(key.GetBinary("Blob", blob) == kSuccess);
    // The writer is killed after it has reported round 3, so a value from round 1 or 2 would mean
    // that a reported commit was lost.
    CHILD_CHECK(blob.size() == size && blob[0] >= 3);
    // A blob is filled with one byte, its round. A mixture of two rounds would give a count below
    // the size, which is how a torn value shows.
    CHILD_CHECK(std::count(blob.begin(), blob.end(), blob[0]) == static_cast<long>(size));
    return 0;
}

int ReadWholeBlobAsNobody(std::size_t size) {
    // Forks because the change of user cannot be undone; the test itself has to stay root for the
    // steps that follow.
    return RunChild([size] {
        CHILD_CHECK(::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 &&
                    ::setuid(kNobody) == 0);
        return ReadWholeBlob(size);
    });
}

// The log beside a hive stays short while a writer keeps it open, even after one large value,
// and a writer leaves it empty when it closes: a later first opener has nothing to replay.
TEST_F(RegistryTest, TheLogStaysShortAndAClosingWriterEmptiesIt) {
    const std::string log = state_root_.path() + "/registry/machine.db-wal";
    const auto log_bytes = [&log] {
        struct stat st {};
        // -1 for a missing file keeps it apart from an empty one, which matters for the last
        // check: the log must still exist, with length 0.
        return ::stat(log.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    };
    constexpr long long kBound = 1 << 20;  // what a log of 200 pages and a commit can reach
    {
        // Lives to the end of this block, so the closing brace is the moment when the writer
        // closes the hive.
        Key key = CreateKey(RootKey::kLocalMachine, "Software\\Log");
        for (std::uint32_t i = 0; i < 150; ++i) ASSERT_EQ(key.SetDword("Counter", i), kSuccess);
        EXPECT_GT(log_bytes(), 0);
        EXPECT_LT(log_bytes(), kBound);
        // One value larger than the bound, then small commits: the long log file is cut back.
        ASSERT_EQ(key.SetBinary("Large", Bytes(3 << 20, 0x5A)), kSuccess);
        EXPECT_GT(log_bytes(), 3 << 20);
        // Twenty small commits must be enough for the log to be cut back while the writer is still
        // open.
        for (std::uint32_t i = 0; i < 20; ++i) ASSERT_EQ(key.SetDword("Counter", i), kSuccess);
        EXPECT_LT(log_bytes(), kBound);

        // A reader's connection closing leaves the log as it was.
        const long long before = log_bytes();
        EXPECT_EQ(ReadDword(RootKey::kLocalMachine, "Software\\Log", "Counter"), 19u);
        EXPECT_EQ(log_bytes(), before);
    }
    EXPECT_EQ(log_bytes(), 0);  // kept, empty, for readers that may not write
    Key key;
    // With the log emptied, the large value has to come from the database file itself, so nothing
    // was thrown away with the log.
    ASSERT_EQ(Key::Open(RootKey::kLocalMachine, "Software\\Log", Access::kRead, key), kSuccess);
    Bytes large;
    ASSERT_EQ(key.GetBinary("Large", large), kSuccess);
    EXPECT_EQ(large, Bytes(3 << 20, 0x5A));
}

TEST_F(RegistryTest, KilledWriterLeavesWholeValuesAndASoundHive) {
    // 262144 bytes are more than the largest SQLite page, 65536, so a commit covers several pages
    // and the kill can fall in the middle of one.
    constexpr std::size_t kSize = 256 * 1024;
    Pipe progress;
    const pid_t writer = StartChild([&progress] {
        Key key;
        CHILD_CHECK(Key::Create(RootKey::kLocalMachine, "Software\\Blob", Access::kWrite, key) ==
                    kSuccess);
        // Has no end of its own: the writer goes on until it is killed, so the signal is likely to
        // meet it while it is writing.
        for (std::uint8_t round = 1;; ++round) {
            const Bytes blob(kSize, round);
            CHILD_CHECK(key.SetBinary("Blob", blob) == kSuccess);
            // Sent after SetBinary has returned, so round 3 is committed by the time the parent
            // hears of it.
            if (round == 3) CHILD_CHECK(progress.Send('3'));
        }
    });
    ASSERT_EQ(progress.Receive(60000), '3');
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    // Makes sure that the writer died from the signal; a failed check in the child would have
    // given 1.
    ASSERT_EQ(JoinChild(writer), 128 + SIGKILL);

    const bool root = ::geteuid() == 0;
    if (root) {
        // An unprivileged reader cannot undo a broken commit: it sees the whole old value, or
        // is told the hive is busy, never a torn value.
        const int code = ReadWholeBlobAsNobody(kSize);
        EXPECT_TRUE(code == 0 || code == static_cast<int>(platform::kErrorBusy)) << code;
    }
    EXPECT_EQ(ReadWholeBlob(kSize), 0);  // a process with write rights puts the hive right
    if (root) {
        // After the repair, busy is no longer accepted: the unprivileged reader must get the whole
        // value.
        EXPECT_EQ(ReadWholeBlobAsNobody(kSize), 0);
    }

    // SQLite's own tool agrees that the hive is sound.
    const std::string command = "sqlite3 -readonly '" + state_root_.path() +
                                "/registry/machine.db' 'PRAGMA integrity_check'";
    // popen runs the command through the shell, so sqlite3 must be installed and on the PATH. With
    // -readonly the check cannot repair or change the hive it judges.
    FILE* tool = ::popen(command.c_str(), "r");
    ASSERT_NE(tool, nullptr);
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, tool) != nullptr;
    // The tool is closed before the results are asserted, because a failing ASSERT leaves the
    // function at once and would skip the pclose.
    const int status = ::pclose(tool);
    ASSERT_TRUE(got) << "sqlite3 printed nothing";
    // integrity_check prints the single line "ok" for a sound database and a list of problems
    // otherwise, so the first line is enough.
    EXPECT_STREQ(line, "ok\n");
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace nfx::reg
