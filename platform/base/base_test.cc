#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/base/clock.h"
#include "platform/base/cp1252.h"
#include "platform/base/paths.h"
#include "platform/base/profile.h"
#include "platform/base/state_root.h"
#include "platform/base/status.h"
#include "platform/base/testing/scoped_state_root.h"

namespace nfx::platform {
namespace {

TEST(Profile, EveryNameGivesItsVersionAndFamily) {
    struct Case {
        const char* setting;
        std::uint32_t major, minor;
        PlatformId id;
        ProductType type;
    };
    const Case cases[] = {
        {"win95", 4, 0, PlatformId::kWin9x, ProductType::kWorkstation},
        {"win98", 4, 10, PlatformId::kWin9x, ProductType::kWorkstation},
        {"winme", 4, 90, PlatformId::kWin9x, ProductType::kWorkstation},
        {"nt4:server", 4, 0, PlatformId::kNt, ProductType::kServer},
        {"w2k:dc", 5, 0, PlatformId::kNt, ProductType::kDomainController},
        {"xp", 5, 1, PlatformId::kNt, ProductType::kWorkstation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        const auto p = ParsePlatformProfile(c.setting);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->major, c.major);
        EXPECT_EQ(p->minor, c.minor);
        EXPECT_EQ(p->platform_id, c.id);
        EXPECT_EQ(p->product_type, c.type);
    }
    EXPECT_FALSE(ParsePlatformProfile("vista").has_value());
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

TEST(Clock, ThreadIdOverride) {
    const std::uint32_t real = CurrentThreadId();
    EXPECT_NE(real, 0u);
    SetCurrentThreadIdForTesting(1234);
    EXPECT_EQ(CurrentThreadId(), 1234u);
    SetCurrentThreadIdForTesting(0);
    EXPECT_EQ(CurrentThreadId(), real);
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
        ASSERT_EQ(::stat((p.run_dir + "/kobj").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 01777u);
        ASSERT_EQ(::stat((p.run_dir + "/kobj/global").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, ::geteuid() == 0 ? 01775u : 01755u);
    }
    EXPECT_FALSE(IsDirectory(root));
}

TEST(Paths, Rules) {
    EXPECT_EQ(ToNativePath("C:\\Program Files\\x"), "C:/Program Files/x");
    EXPECT_EQ(WithTrailingSlash("/a"), "/a/");
    EXPECT_EQ(WithTrailingSlash("/a/"), "/a/");
    EXPECT_EQ(FileNamePart("/usr/bin/nfxsvc"), "nfxsvc");
    EXPECT_EQ(FileNamePart("nfxsvc"), "nfxsvc");
    EXPECT_EQ(FileNamePart(ProgramPath()), "base_test");
    EXPECT_EQ(ProgramDirectory().back(), '/');
}

}  // namespace
}  // namespace nfx::platform
