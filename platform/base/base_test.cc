#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/admin_group.h"
#include "platform/base/case_fold.h"
#include "platform/base/civil_date.h"
#include "platform/base/clock.h"
#include "platform/base/computer_name.h"
#include "platform/base/cp1252.h"
#include "platform/base/little_endian.h"
#include "platform/base/paths.h"
#include "platform/base/profile.h"
#include "platform/base/state_root.h"
#include "platform/base/status.h"
#include "platform/base/testing/run_as_nobody.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/base/thread_priority.h"

namespace nfx::platform {
namespace {

TEST(Profile, EveryNameGivesItsVersionAndFamily) {
    struct Case {
        const char* setting;
        std::uint32_t major, minor;
        PlatformId id;
        ProductType type;
        std::uint32_t service_pack;
    };
    const Case cases[] = {
        {"win95", 4, 0, PlatformId::kWin9x, ProductType::kWorkstation, 0},
        {"win98", 4, 10, PlatformId::kWin9x, ProductType::kWorkstation, 0},
        {"winme", 4, 90, PlatformId::kWin9x, ProductType::kWorkstation, 0},
        {"nt4:server", 4, 0, PlatformId::kNt, ProductType::kServer, 6},
        {"w2k:dc", 5, 0, PlatformId::kNt, ProductType::kDomainController, 4},
        {"xp", 5, 1, PlatformId::kNt, ProductType::kWorkstation, 2},
        {"xp:sp1", 5, 1, PlatformId::kNt, ProductType::kWorkstation, 1},
        {"xp:server:sp0", 5, 1, PlatformId::kNt, ProductType::kServer, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        const auto p = ParsePlatformProfile(c.setting);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->major, c.major);
        EXPECT_EQ(p->minor, c.minor);
        EXPECT_EQ(p->platform_id, c.id);
        EXPECT_EQ(IsWin9xFamily(*p), c.id == PlatformId::kWin9x);
        EXPECT_EQ(p->product_type, c.type);
        EXPECT_EQ(p->service_pack, c.service_pack);
        ASSERT_TRUE(SetPlatformProfile(c.setting));
        EXPECT_EQ(IsWin9xFamily(), c.id == PlatformId::kWin9x);
    }
    ResetPlatformProfile();
    EXPECT_FALSE(ParsePlatformProfile("vista").has_value());
    EXPECT_FALSE(ParsePlatformProfile("xp:sp3").has_value());  // beyond the profile's last
    EXPECT_FALSE(ParsePlatformProfile("win98:sp1").has_value());
    EXPECT_FALSE(ParsePlatformProfile("xp:spx").has_value());
    EXPECT_FALSE(ParsePlatformProfile("xp:kiosk").has_value());
}

TEST(Profile, OverrideAndDefault) {
    ResetPlatformProfile();
    ::unsetenv("NFX_PLATFORM");
    EXPECT_EQ(CurrentPlatformProfile().name, "xp");
    ::setenv("NFX_PLATFORM", "nt4", 1);
    EXPECT_EQ(CurrentPlatformProfile().name, "nt4");
    ASSERT_TRUE(SetPlatformProfile("win98"));
    EXPECT_EQ(CurrentPlatformProfile().name, "win98");
    EXPECT_FALSE(SetPlatformProfile("bogus"));
    EXPECT_EQ(CurrentPlatformProfile().name, "win98");
    ResetPlatformProfile();
    // An unknown setting gives the default and says so once.
    ::setenv("NFX_PLATFORM", "nt40", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CurrentPlatformProfile().name, "xp");
    EXPECT_EQ(CurrentPlatformProfile().name, "xp");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "nfx: NFX_PLATFORM \"nt40\" names no platform profile (win95, win98, winme, nt4, "
              "w2k or xp, optionally with :server, :dc or :sp<N>): xp stands in\n");
    ::unsetenv("NFX_PLATFORM");
}

TEST(Status, ErrnoMapsOntoWin32Codes) {
    EXPECT_EQ(StatusFromErrno(ENOENT), kErrorFileNotFound);
    EXPECT_EQ(StatusFromErrno(EACCES), kErrorAccessDenied);
    EXPECT_EQ(StatusFromErrno(EEXIST), kErrorAlreadyExists);
    EXPECT_EQ(StatusFromErrno(ENOSPC), kErrorDiskFull);
    EXPECT_EQ(HresultFromWin32(kErrorAccessDenied), 0x80070005u);
    EXPECT_EQ(HresultFromWin32(0), 0u);
    EXPECT_EQ(HresultFromWin32(kStgEShareViolation), kStgEShareViolation);
}

TEST(Status, MessageTable) {
    EXPECT_EQ(SystemMessageText(2), "The system cannot find the file specified.\r\n");
    EXPECT_EQ(SystemMessageText(0x80070005), "Access is denied.\r\n");
    EXPECT_FALSE(SystemMessageText(2250).empty());
    EXPECT_EQ(SystemMessageText(0x12345), "");
}

TEST(Cp1252, KnownBytesAndRoundTrips) {
    EXPECT_EQ(Cp1252ToUtf16("\x80\x9f\xe9"), std::u16string(u"\u20ac\u0178\u00e9"));
    EXPECT_EQ(Cp1252ToUtf8("caf\xe9"), "caf\xc3\xa9");
    EXPECT_EQ(Utf8ToCp1252("\xe2\x82\xac"), std::optional<std::string>("\x80"));
    EXPECT_FALSE(Utf8ToCp1252("\xe4\xb8\xad").has_value());  // a CJK character
    EXPECT_FALSE(Utf8ToCp1252("\xc3").has_value());          // cut sequence
    EXPECT_FALSE(Utf8ToCp1252("\xc0\xaf").has_value());      // overlong
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(Utf16ToCp1252(Cp1252ToUtf16(all)), std::optional<std::string>(all));
    EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(all)), std::optional<std::string>(all));
    EXPECT_EQ(Utf8ToUtf16("\xf0\x9f\x98\x80"), std::optional<std::u16string>(u"\U0001F600"));
    EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), std::optional<std::string>("\xf0\x9f\x98\x80"));
    EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, char16_t{0xD800})).has_value());
}

TEST(Clock, ManualClockAndTimeoutScale) {
    ManualClock clock(1'078'470'489, 3600);  // 2004-03-05 07:08:09 UTC, local one hour later
    SetClock(&clock);
    clock.Advance(10);
    const SystemTime local = LocalTime();
    EXPECT_EQ(local.year, 2004);
    EXPECT_EQ(local.month, 3);
    EXPECT_EQ(local.day, 5);
    EXPECT_EQ(local.hour, 8);
    EXPECT_EQ(local.minute, 8);
    EXPECT_EQ(local.second, 9);
    EXPECT_EQ(local.milliseconds, 10);
    EXPECT_EQ(local.day_of_week, 5);  // a Friday
    EXPECT_EQ(UtcTime().hour, 7);
    EXPECT_EQ(TickCount64(), 1010u);
    SetClock(nullptr);

    SetTimeoutScale(0.01);
    EXPECT_EQ(ScaleTimeout(30000), 300u);
    EXPECT_EQ(ScaleTimeout(10), 1u);
    EXPECT_EQ(ScaleTimeout(0), 0u);
    EXPECT_EQ(ScaleTimeout(kInfinite), kInfinite);
    SetTimeoutScale(0);
}

// A clock whose UTC reading comes one millisecond after its local reading, across a second.
class StraddlingClock final : public Clock {
public:
    explicit StraddlingClock(std::int32_t offset) : local_(1'078'470'489, offset), utc_(0, 0) {
        local_.SetUnixTimeMs(1'078'470'489'999);
        utc_.SetUnixTimeMs(1'078'470'490'000);
    }
    SystemTime LocalTime() override { return local_.LocalTime(); }
    SystemTime UtcTime() override { return utc_.UtcTime(); }
    std::int64_t UnixTime() override { return utc_.UnixTime(); }
    std::uint64_t TickCount64() override { return 0; }

private:
    ManualClock local_, utc_;
};

TEST(Clock, TheLocalOffsetIsWholeSecondsWhenItsReadingsStraddleASecond) {
    for (const std::int32_t offset : {0, 3600, -5 * 3600, 5 * 3600 + 1800, 14 * 3600}) {
        SCOPED_TRACE(offset);
        ManualClock manual(1'078'470'489, offset);
        SetClock(&manual);
        EXPECT_EQ(LocalTimeOffsetSeconds(), offset);
        StraddlingClock straddling(offset);
        SetClock(&straddling);
        EXPECT_EQ(LocalTimeOffsetSeconds(), offset);
    }
    SetClock(nullptr);
}

TEST(Clock, LocalTimeToTheMicrosecond) {
    ManualClock clock(1'078'470'489, 3600);
    clock.SetUnixTimeUs(1'078'470'489'123'456);
    SetClock(&clock);
    std::uint16_t microseconds = 0;
    const SystemTime local = LocalTimeWithMicroseconds(microseconds);
    EXPECT_EQ(local.hour, 8);
    EXPECT_EQ(local.second, 9);
    EXPECT_EQ(local.milliseconds, 123);
    EXPECT_EQ(microseconds, 456);
    EXPECT_EQ(LocalTime().milliseconds, 123);
    SetClock(nullptr);

    // The system clock under a zone one hour east of UTC.
    const char* zone = std::getenv("TZ");
    const std::string saved = zone != nullptr ? zone : "";
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
    EXPECT_EQ(LocalTimeOffsetSeconds(), 3600);
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 50; ++i) {
        (void)LocalTimeWithMicroseconds(microseconds);
        EXPECT_LT(microseconds, 1000);
        seen.insert(microseconds);
    }
    EXPECT_GT(seen.size(), 1u) << "the system clock keeps microseconds";
    if (zone != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(Clock, ThreadIdOverride) {
    const std::uint32_t real = CurrentThreadId();
    EXPECT_NE(real, 0u);
    SetCurrentThreadIdForTesting(1234);
    EXPECT_EQ(CurrentThreadId(), 1234u);
    SetCurrentThreadIdForTesting(0);
    EXPECT_EQ(CurrentThreadId(), real);
}

// A test binary never runs on the machine's own state (an installed system's): its main gives it
// a private root, and a test's own root gives way to that one again, not to the machine's.
TEST(StateRoot, TestsRunOnAPrivateRootAndGoBackToIt) {
    const std::string binary_root = CurrentStatePaths().root;
    EXPECT_NE(binary_root, "/var/lib/nfx");
    EXPECT_NE(CurrentStatePaths().run_dir, "/run/nfx");
    EXPECT_TRUE(IsDirectory(CurrentStatePaths().registry_dir));
    {
        ScopedStateRoot scoped;
        EXPECT_EQ(CurrentStatePaths().root, scoped.path());
        {
            ScopedStateRoot inner;
            EXPECT_EQ(CurrentStatePaths().root, inner.path());
        }
        EXPECT_EQ(CurrentStatePaths().root, scoped.path());
    }
    EXPECT_EQ(CurrentStatePaths().root, binary_root);
    const char* exported = std::getenv("NFX_STATE_ROOT");
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(std::string(exported), binary_root);
}

TEST(StateRoot, TemporaryRootHoldsTheFolders) {
    std::string root;
    {
        ScopedStateRoot scoped;
        root = scoped.path();
        const StatePaths p = CurrentStatePaths();
        EXPECT_EQ(p.root, root);
        EXPECT_EQ(p.home_dir, root + "/home/");
        EXPECT_TRUE(IsDirectory(p.registry_dir));
        EXPECT_TRUE(IsDirectory(p.home_dir));
        struct stat st {};
        ASSERT_EQ(::stat(p.run_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        // The parents of the users' hive folders and the sessions' namespaces: nobody else writes
        // in them.
        for (const std::string& parent : {p.run_dir + "/kobj", p.registry_dir + "/users"}) {
            ASSERT_EQ(::stat(parent.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u) << parent;
        }
        ASSERT_EQ(::stat((p.run_dir + "/kobj/global").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, ::geteuid() == 0 ? 01775u : 01755u);
    }
    EXPECT_FALSE(IsDirectory(root));
}

// A new login session of user login (a child that sets its loginuid, which gives it a new audit
// session), held until Release. Root only; session() is 0 when the kernel refused.
class LoginSession {
public:
    explicit LoginSession(uid_t login) {
        if (::pipe(ready_) != 0 || ::pipe(release_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            std::uint32_t id = 0;
            if (FILE* f = std::fopen("/proc/self/loginuid", "w")) {
                const bool set = std::fprintf(f, "%u", static_cast<unsigned>(login)) > 0;
                if (std::fclose(f) == 0 && set) {
                    if (FILE* in = std::fopen("/proc/self/sessionid", "r")) {
                        if (std::fscanf(in, "%u", &id) != 1) id = 0;
                        std::fclose(in);
                    }
                }
            }
            (void)!::write(ready_[1], &id, sizeof id);
            char go = 0;
            (void)!::read(release_[0], &go, 1);
            ::_exit(0);
        }
        if (::read(ready_[0], &session_, sizeof session_) != sizeof session_) session_ = 0;
    }
    ~LoginSession() {
        if (pid_ > 0) {
            (void)!::write(release_[1], "g", 1);
            (void)::waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {ready_[0], ready_[1], release_[0], release_[1]}) ::close(fd);
    }
    [[nodiscard]] std::uint32_t session() const { return session_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    int ready_[2] = {-1, -1};
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
    std::uint32_t session_ = 0;
};

TEST(StateRoot, FoldersMadeAheadOfTheirUserAreMovedAsideAndMadeForTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root moves another user's folder";
    constexpr uid_t kVictim = 4242;
    constexpr uid_t kSquatter = 65534;
    const LoginSession login(kVictim);
    if (login.session() == 0) GTEST_SKIP() << "the kernel gives no new login session here";
    const ScopedStateRoot root;
    const StatePaths p = CurrentStatePaths();
    const std::string hive = p.registry_dir + "/users/S-1-22-1-" + std::to_string(kVictim);
    const std::string session = p.run_dir + "/kobj/session." + std::to_string(login.session());
    const std::string ended = p.run_dir + "/kobj/session.4000000000";
    const std::string stale = p.run_dir + "/kobj/session.4000000001";
    const std::string own = p.registry_dir + "/users/S-1-22-1-" + std::to_string(kSquatter);
    for (const std::string& path : {hive, session, ended, stale, own}) {
        ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), kSquatter, kSquatter), 0);
    }
    ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    ASSERT_EQ(::chown(stale.c_str(), kVictim, kVictim), 0);
    {
        std::FILE* f = std::fopen((ended + "/object").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }

    const std::vector<FolderOutcome> found = ReclaimUserFolders();
    std::vector<std::string> reported;
    for (const FolderOutcome& outcome : found) {
        EXPECT_EQ(outcome.state, FolderState::kReclaimed) << DescribeFolderOutcome(outcome);
        EXPECT_EQ(outcome.owner, kSquatter);
        EXPECT_TRUE(IsDirectory(outcome.moved_to));
        reported.push_back(outcome.path);
    }
    std::sort(reported.begin(), reported.end());
    std::vector<std::string> expected{hive, session, ended};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reported, expected);
    struct Made {
        std::string path;
        uid_t owner;
        mode_t mode;
    };
    for (const Made& made :
         {Made{hive, kVictim, 0700}, Made{session, kVictim, 01777}, Made{own, kSquatter, 0700}}) {
        SCOPED_TRACE(made.path);
        struct stat st {};
        ASSERT_EQ(::lstat(made.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, made.owner);
        EXPECT_EQ(st.st_mode & 07777, made.mode);
    }
    // The folders of sessions nobody is in: gone (the empty one removed, the other moved aside).
    EXPECT_FALSE(IsDirectory(ended));
    EXPECT_FALSE(IsDirectory(stale));
    // A second pass finds nothing more.
    EXPECT_TRUE(ReclaimUserFolders().empty());
}

TEST(StateRoot, OnlyRootMakesTheUsersFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user nobody";
    const ScopedStateRoot root;
    const StatePaths p = CurrentStatePaths();
    const std::string hive = p.registry_dir + "/users/S-1-22-1-" + std::to_string(kNobodyId);
    const std::string session = p.run_dir + "/kobj/session.4000000002";
    const int code = RunAsNobody(false, [&] {
        for (const std::string& path : {hive, session}) {
            if (::mkdir(path.c_str(), 0777) == 0 || errno != EACCES) return 1;
        }
        // Asking root for them without a server to answer changes nothing.
        return RequestUserFolders(100) ? 2 : 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(IsDirectory(hive));
    EXPECT_FALSE(IsDirectory(session));
}

// What root makes for a program that asks: the asker's own hive folder, and the folder of the
// asker's login session with its login user's hive folder, whatever was there before.
TEST(StateRoot, FoldersOfAPeerAreMadeForItsUserAndItsSession) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root makes the users' folders";
    constexpr uid_t kVictim = 4242;
    constexpr uid_t kAsker = 4343;
    constexpr uid_t kSquatter = 65534;
    const LoginSession login(kVictim);
    if (login.session() == 0) GTEST_SKIP() << "the kernel gives no new login session here";
    const ScopedStateRoot root;
    const StatePaths p = CurrentStatePaths();
    const std::string victim_hive = p.registry_dir + "/users/S-1-22-1-" + std::to_string(kVictim);
    const std::string asker_hive = p.registry_dir + "/users/S-1-22-1-" + std::to_string(kAsker);
    const std::string session = p.run_dir + "/kobj/session." + std::to_string(login.session());
    // Planted while the parents were open to all (an older installation).
    for (const std::string& path : {victim_hive, session}) {
        ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), kSquatter, kSquatter), 0);
    }
    // The asker: a process of uid kAsker in the victim's session (the session and its login user
    // are read from the process, the uid is the kernel's word for the connection).
    const std::vector<FolderOutcome> outcomes = MakeFoldersOfPeer(kAsker, login.pid());
    struct Expected {
        std::string path;
        FolderState state;
        uid_t owner;
        mode_t mode;
    };
    const Expected expected[] = {
        {asker_hive, FolderState::kTrusted, kAsker, 0700},
        {session, FolderState::kReclaimed, kVictim, 01777},
        {victim_hive, FolderState::kReclaimed, kVictim, 0700},
    };
    ASSERT_EQ(outcomes.size(), std::size(expected));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(outcomes[i].path, expected[i].path);
        EXPECT_EQ(outcomes[i].state, expected[i].state) << DescribeFolderOutcome(outcomes[i]);
        struct stat st {};
        ASSERT_EQ(::lstat(expected[i].path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, expected[i].owner);
        EXPECT_EQ(st.st_mode & 07777, expected[i].mode);
    }
    // A process outside any login session gets its hive folder only.
    std::uint32_t own_session = 0;
    if (std::FILE* in = std::fopen("/proc/self/sessionid", "r")) {
        if (std::fscanf(in, "%u", &own_session) != 1) own_session = 0;
        std::fclose(in);
    }
    if (own_session == 0xFFFFFFFFu) {
        const std::vector<FolderOutcome> alone = MakeFoldersOfPeer(kAsker, ::getpid());
        ASSERT_EQ(alone.size(), 1u);
        EXPECT_EQ(alone[0].path, asker_hive);
    }
}

TEST(Paths, CurrentDirectoryHasRoomFor128Characters) {
    const ScopedStateRoot root;
    std::string deep = root.path();
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(deep.c_str()), 0);
    EXPECT_EQ(CurrentDirectory(), deep);
    EXPECT_EQ(WorkingDirectory(), deep);
    while (deep.size() <= 128) {
        deep += "/folder";
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    ASSERT_EQ(::chdir(deep.c_str()), 0);
    EXPECT_EQ(CurrentDirectory(), "/");
    EXPECT_EQ(WorkingDirectory(), deep);  // the tools' reading has no such bound
    ASSERT_EQ(::chdir(previous), 0);
}

TEST(Paths, Rules) {
    EXPECT_EQ(ToNativePath("C:\\Program Files\\x"), "C:/Program Files/x");
    EXPECT_EQ(WithTrailingSlash("/a"), "/a/");
    EXPECT_EQ(WithTrailingSlash("/a/"), "/a/");
    EXPECT_EQ(FileNamePart("/usr/bin/nfxsvc"), "nfxsvc");
    EXPECT_EQ(FileNamePart("nfxsvc"), "nfxsvc");
    EXPECT_EQ(FileNamePart(ProgramPath()), "nfx_base_test");
    EXPECT_EQ(ProgramDirectory().back(), '/');
}

TEST(CaseFold, EveryByteFoldsOntoItsUpperCaseLetterOrItself) {
    // Lower-case letter -> upper-case letter of Windows-1252; every other byte stays.
    std::array<unsigned char, 256> expected{};
    for (unsigned b = 0; b < 256; ++b) expected[b] = static_cast<unsigned char>(b);
    for (unsigned b = 'a'; b <= 'z'; ++b) expected[b] = static_cast<unsigned char>(b - 32);
    for (unsigned b = 0xE0; b <= 0xFE; ++b) {
        if (b != 0xF7) expected[b] = static_cast<unsigned char>(b - 32);  // not the division sign
    }
    expected[0x9A] = 0x8A;  // s caron
    expected[0x9C] = 0x8C;  // oe
    expected[0x9E] = 0x8E;  // z caron
    expected[0xFF] = 0x9F;  // y diaeresis
    // 0x83 (f hook), 0xB5 (micro) and 0xDF (sharp s) have no upper case in the code page.
    for (unsigned b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(UpperCp1252(static_cast<unsigned char>(b)), expected[b]);
        const char lower = static_cast<char>(b);
        const char upper = static_cast<char>(expected[b]);
        EXPECT_TRUE(EqualsNoCase(std::string_view(&lower, 1), std::string_view(&upper, 1)));
        EXPECT_EQ(FoldedCodePoint(static_cast<unsigned char>(b)),
                  Cp1252ToUtf16(std::string_view(&upper, 1)).at(0));
    }
}

TEST(LittleEndian, ReadsAndWritesAtAnyOffset) {
    constexpr std::uint8_t kBytes[] = {0xEE, 0x34, 0x12, 0x78, 0x56, 0xFF};
    static_assert(Le16(kBytes + 1) == 0x1234);
    static_assert(Le32(kBytes + 1) == 0x56781234u);
    static_assert(Le32(kBytes + 2) == 0xFF567812u);  // the top byte does not sign-extend
    std::uint8_t out[7] = {};
    PutLe32(out + 1, 0xA1B2C3D4u);
    PutLe16(out + 5, 0xE5F6);
    const std::uint8_t want[7] = {0, 0xD4, 0xC3, 0xB2, 0xA1, 0xF6, 0xE5};
    EXPECT_EQ(std::memcmp(out, want, sizeof want), 0);
    EXPECT_EQ(Le32(out + 1), 0xA1B2C3D4u);
    EXPECT_EQ(Le16(out + 5), 0xE5F6);
}

TEST(CaseFold, LowerAsciiChangesOnlyAsciiLetters) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
        EXPECT_EQ(LowerAscii(c), want) << b;
    }
    EXPECT_EQ(LowerAscii("NFXADMIN.EXE \xC9t\xE9"), "nfxadmin.exe \xC9t\xE9");
    EXPECT_EQ(LowerAscii(""), "");
}

TEST(CaseFold, ComparisonTable) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of CompareNoCase(a, b); 0 means equal without regard to case
    };
    const Case cases[] = {
        {"CommandCheckWord", "commandcheckword", 0},
        {"", "", 0},
        {"Caf\xE9", "CAF\xC9", 0},                    // e acute
        {"\x9A\x9C\x9E\xFF", "\x8A\x8C\x8E\x9F", 0},  // the pairs outside Latin-1
        {"\xF7", "\xD7", 1},                          // division and multiplication signs differ
        {"\xDF", "\xFF", -1},  // sharp s has no upper case; y diaeresis is U+0178
        {"\xB5", "\xB5", 0},
        {"a", "B", -1},
        {"b", "A", 1},
        {"ab", "ABC", -1},    // a text sorts before a longer one it begins
        {"[", "a", 1},        // "[" (0x5B) sorts after "A" (0x41)
        {"\x80", "\xE9", 1},  // the euro sign (U+20AC) after every Latin-1 letter
        {"\x80", "\x81", 1},  // undefined 0x81 stays U+0081
        {"z", "\xE0", -1},
        {"ichu1.dat", "ICHU1.DAT", 0},
        {"ichu1.dat", "ichu2.dat", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const int order = CompareNoCase(c.a, c.b);
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order);
        EXPECT_EQ(EqualsNoCase(c.a, c.b), c.order == 0);
        const int reverse = CompareNoCase(c.b, c.a);
        EXPECT_EQ(reverse < 0 ? -1 : reverse > 0 ? 1 : 0, -c.order);
    }
    // Lengths are explicit: a NUL byte is an ordinary byte.
    EXPECT_FALSE(EqualsNoCase(std::string_view("a\0b", 3), "a"));
    EXPECT_GT(CompareNoCase(std::string_view("a\0b", 3), "a"), 0);
    EXPECT_TRUE(StartsWithNoCase("S-1-22-1-0", "s-1-22-1-"));
    EXPECT_TRUE(StartsWithNoCase("\xC9t\xE9", "\xE9T"));
    EXPECT_FALSE(StartsWithNoCase("S-1", "s-1-22-1-"));
    EXPECT_EQ(UpperCaseCp1252("caf\xE9 \xFF\xF7!"), "CAF\xC9 \x9F\xF7!");
}

TEST(CivilDate, DatesAndDayCounts) {
    struct Case {
        std::int64_t year;
        unsigned month, day;
        std::int64_t days;  // since 1970-01-01
    };
    const Case cases[] = {
        {1970, 1, 1, 0},
        {1969, 12, 31, -1},
        {1601, 1, 1, -kDaysFrom1601To1970},
        {1980, 1, 1, kDaysFrom1970To1980},
        {1600, 2, 29, -135'081},  // divisible by 400: leap
        {1700, 3, 1, -98'556},    // 1700 has no Feb 29
        {1900, 2, 28, -25'509},
        {1900, 3, 1, -25'508},  // divisible by 100: no leap day between
        {2000, 2, 29, 11'016},  // divisible by 400: leap
        {2000, 3, 1, 11'017},
        {2004, 2, 29, 12'477},
        {2038, 1, 19, 24'855},  // the last day of 32-bit Unix time
        {2100, 2, 28, 47'540},
        {2100, 3, 1, 47'541},
        {2107, 12, 31, 50'402},  // the last day a 7-bit year count from 1980 holds
        {9999, 12, 31, 2'932'896},
        {0, 3, 1, -719'468},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                     std::to_string(c.day));
        EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days);
        const CivilDate date = CivilFromDays(c.days);
        EXPECT_EQ(date.year, c.year);
        EXPECT_EQ(date.month, c.month);
        EXPECT_EQ(date.day, c.day);
    }
    static_assert(DaysFromCivil(1601, 1, 1) == -kDaysFrom1601To1970);
    // Against the C library's calendar, every day from 1601 to 2400.
    for (std::int64_t days = -kDaysFrom1601To1970; days < 156'000; days += 1) {
        const std::time_t t = static_cast<std::time_t>(days * 86'400);
        std::tm tm{};
        ASSERT_NE(::gmtime_r(&t, &tm), nullptr);
        const CivilDate date = CivilFromDays(days);
        ASSERT_EQ(date.year, tm.tm_year + 1900) << days;
        ASSERT_EQ(date.month, static_cast<unsigned>(tm.tm_mon + 1)) << days;
        ASSERT_EQ(date.day, static_cast<unsigned>(tm.tm_mday)) << days;
        ASSERT_EQ(DaysFromCivil(date.year, date.month, date.day), days);
    }
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_FALSE(IsLeapYear(2023));
}

TEST(ComputerName, HostNameUpToItsFirstDotInUpperCaseAndAtMost15Characters) {
    const std::string own = ComputerName();
    EXPECT_FALSE(own.empty());
    EXPECT_LE(own.size(), kMaxComputerNameLength);
    EXPECT_EQ(own.find('.'), std::string::npos);
    EXPECT_EQ(own, UpperCaseCp1252(own));

    // Other host names, each in a child of its own with a host name of its own.
    struct Case {
        const char* host;
        const char* name;
    };
    const Case cases[] = {
        {"office-pc.example.org", "OFFICE-PC"},
        {"averyveryverylonghostname", "AVERYVERYVERYLO"},
        {"short", "SHORT"},
        {"x.y", "X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(c.host, std::strlen(c.host)) != 0) {
                ::_exit(2);
            }
            const std::string name = ComputerName();
            ::_exit(::write(pipe_fds[1], name.data(), name.size()) ==
                            static_cast<ssize_t>(name.size())
                        ? 0
                        : 1);
        }
        ::close(pipe_fds[1]);
        char text[64] = {};
        const ssize_t n = ::read(pipe_fds[0], text, sizeof text - 1);
        ::close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "a host name of its own needs root";
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(std::string(text, static_cast<std::size_t>(n > 0 ? n : 0)), c.name);
    }
}

// Restores NFX_ADMIN_GROUP and forgets the resolved group around a test.
class AdminGroupSetting {
public:
    AdminGroupSetting() {
        if (const char* old = std::getenv("NFX_ADMIN_GROUP"); old != nullptr) old_ = old;
    }
    ~AdminGroupSetting() {
        if (old_.has_value()) {
            ::setenv("NFX_ADMIN_GROUP", old_->c_str(), 1);
        } else {
            ::unsetenv("NFX_ADMIN_GROUP");
        }
        ResetAdministratorsGroupForTesting();
    }
    void Use(const char* name) {
        if (name != nullptr) {
            ::setenv("NFX_ADMIN_GROUP", name, 1);
        } else {
            ::unsetenv("NFX_ADMIN_GROUP");
        }
        ResetAdministratorsGroupForTesting();
    }

private:
    std::optional<std::string> old_;
};

// A group of the system other than group 0, to stand for the administrators' group.
std::optional<std::pair<std::string, gid_t>> SomeOtherGroup() {
    for (const char* name : {"daemon", "adm", "sys", "users", "nogroup"}) {
        if (const auto gid = GroupIdByName(name); gid.has_value() && *gid != 0) {
            return std::make_pair(std::string(name), *gid);
        }
    }
    return std::nullopt;
}

TEST(AdminGroup, TheSettingNamesTheGroupAndAMissingGroupFallsBackToGroupZero) {
    AdminGroupSetting setting;
    setting.Use(nullptr);
    EXPECT_EQ(AdministratorsGroupName(), "nfxadmin");
    setting.Use("");
    EXPECT_EQ(AdministratorsGroupName(), "nfxadmin");
    if (const auto made = GroupIdByName("nfxadmin")) {
        EXPECT_EQ(AdministratorsGroup(), *made);
    }

    EXPECT_EQ(GroupIdByName("root"), std::optional<gid_t>(0));
    EXPECT_EQ(GroupIdByName("no-such-group-nfx"), std::nullopt);
    setting.Use("no-such-group-nfx");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(AdministratorsGroup(), 0u);
    EXPECT_EQ(AdministratorsGroup(), 0u);  // said once per process, not on every use
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said,
              "nfx: no group \"no-such-group-nfx\" (setting NFX_ADMIN_GROUP): group 0 stands in as "
              "the administrators' group\n");

    const auto other = SomeOtherGroup();
    if (!other) GTEST_SKIP() << "no group other than root to stand for the administrators";
    setting.Use(other->first.c_str());
    EXPECT_EQ(AdministratorsGroup(), other->second);
}

TEST(AdminGroup, GroupWritableStateFolderTakesTheAdministratorsGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root gives its folders a group";
    const auto other = SomeOtherGroup();
    if (!other) GTEST_SKIP() << "no group other than root to stand for the administrators";
    AdminGroupSetting setting;
    setting.Use(other->first.c_str());
    const ScopedStateRoot root;
    ASSERT_TRUE(EnsureStateFolders());
    const std::string global = CurrentStatePaths().run_dir + "/kobj/global";
    struct stat st {};
    ASSERT_EQ(::stat(global.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, other->second);
    EXPECT_EQ(st.st_mode & 07777, 01775u);
    struct stat scm {};
    ASSERT_EQ(::stat((CurrentStatePaths().run_dir + "/scm").c_str(), &scm), 0);
    EXPECT_EQ(scm.st_gid, 0u);  // nobody's group writes there

    // A folder left by a run under another group setting is given the group in force.
    ASSERT_EQ(::chown(global.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(global.c_str(), 01775), 0);
    ASSERT_TRUE(EnsureStateFolders());
    ASSERT_EQ(::stat(global.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, other->second);
}

TEST(ThreadPriority, RaisedWhilePermittedAndRestoredAfter) {
    EXPECT_EQ(NiceValueOfPriority(kThreadPriorityNormal), 0);
    EXPECT_EQ(NiceValueOfPriority(kThreadPriorityAboveNormal), -5);
    EXPECT_EQ(NiceValueOfPriority(kThreadPriorityHighest), -10);
    EXPECT_EQ(NiceValueOfPriority(kThreadPriorityTimeCritical), -20);
    EXPECT_EQ(NiceValueOfPriority(-2), 10);
    EXPECT_EQ(NiceValueOfPriority(-15), 19);

    // On a thread of its own: the raise concerns the calling thread only.
    std::thread([] {
        const int before = CurrentThreadNiceValue();
        {
            const ScopedThreadPriority lowered_is_no_raise(-2);
            EXPECT_FALSE(lowered_is_no_raise.raised());
            EXPECT_EQ(CurrentThreadNiceValue(), before);
        }
        bool raised = false;
        {
            const ScopedThreadPriority highest(kThreadPriorityHighest);
            raised = highest.raised();
            if (raised) {
                EXPECT_EQ(CurrentThreadNiceValue(), -10);
            } else {
                EXPECT_TRUE(before <= -10 || ::geteuid() != 0);
                EXPECT_EQ(CurrentThreadNiceValue(), before);
            }
            // The process's other threads keep their priority.
            EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())), before);
            // A thread started by the raised one inherits the raise until it resets itself.
            std::thread([raised, before] {
                if (raised) {
                    EXPECT_EQ(CurrentThreadNiceValue(), -10);
                }
                ResetThreadPriorityToProcess();
                EXPECT_EQ(CurrentThreadNiceValue(), before);
            }).join();
        }
        EXPECT_EQ(CurrentThreadNiceValue(), before);
        if (::geteuid() == 0 && before > -10) {
            EXPECT_TRUE(raised);
        }
    }).join();
}

}  // namespace
}  // namespace nfx::platform
