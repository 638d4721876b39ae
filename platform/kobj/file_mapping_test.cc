#include "platform/kobj/file_mapping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/testing/child_process.h"

namespace nfx::kobj {
namespace {

using platform::kErrorAccessDenied;
using platform::kErrorAlreadyExists;
using platform::kErrorFileNotFound;
using platform::kErrorInvalidData;
using platform::kSuccess;
using testing::ChildProcess;

constexpr int kDeadlineMs = 10000;
constexpr std::uint64_t kSize = 687098;  // an odd size, as the service's shared block has

class FileMappingTest : public ::testing::Test {
protected:
    platform::ScopedStateRoot root_;
};

bool AllBytesAre(const FileMapping& mapping, std::byte value) {
    const auto view = mapping.view();
    return std::all_of(view.begin(), view.end(), [&](std::byte b) { return b == value; });
}

TEST_F(FileMappingTest, CreatedNewVersusExisting) {
    FileMapping first;
    ASSERT_EQ(FileMapping::Create("Global\\block", kSize, nullptr, first), kSuccess);
    ASSERT_EQ(first.size(), kSize);
    EXPECT_TRUE(AllBytesAre(first, std::byte{0}));
    first.view()[kSize - 1] = std::byte{0x5A};
    // A second create finds it: same bytes, its own size, whatever size the caller gave.
    FileMapping second;
    ASSERT_EQ(FileMapping::Create("Global\\block", 100, nullptr, second), kErrorAlreadyExists);
    EXPECT_EQ(second.size(), kSize);
    EXPECT_EQ(second.view()[kSize - 1], std::byte{0x5A});
    second.view()[0] = std::byte{1};
    EXPECT_EQ(first.view()[0], std::byte{1});
    FileMapping opened;
    ASSERT_EQ(FileMapping::Open("Global\\block", kMapRead, kSize, OwnerCheck{}, opened), kSuccess);
    EXPECT_FALSE(opened.writable());
    EXPECT_EQ(opened.view()[0], std::byte{1});
    FileMapping missing;
    EXPECT_EQ(FileMapping::Open("Global\\none", kMapRead, 1, OwnerCheck{}, missing),
              kErrorFileNotFound);
    EXPECT_FALSE(missing.IsValid());
    // Gone with the last handle: the next create starts from zeros.
    first.Close();
    second.Close();
    opened.Close();
    FileMapping fresh;
    ASSERT_EQ(FileMapping::Create("Global\\block", kSize, nullptr, fresh), kSuccess);
    EXPECT_TRUE(AllBytesAre(fresh, std::byte{0}));
}

TEST_F(FileMappingTest, StaleSegmentOfAKilledCreatorIsNotReused) {
    ChildProcess creator(KOBJ_TEST_CHILD, {"hold-mapping", "Global\\stale", "4096", "171"});
    ASSERT_EQ(creator.ReadLine(kDeadlineMs), "ready");
    {
        FileMapping live;
        ASSERT_EQ(FileMapping::Open("Global\\stale", kMapRead, 4096, OwnerCheck{}, live), kSuccess);
        EXPECT_TRUE(AllBytesAre(live, std::byte{171}));
    }
    creator.Kill();
    ASSERT_TRUE(creator.Wait(kDeadlineMs));
    FileMapping after;
    EXPECT_EQ(FileMapping::Open("Global\\stale", kMapRead, 4096, OwnerCheck{}, after),
              kErrorFileNotFound);
    ASSERT_EQ(FileMapping::Create("Global\\stale", 4096, nullptr, after), kSuccess);
    EXPECT_TRUE(AllBytesAre(after, std::byte{0}));
}

TEST_F(FileMappingTest, SmallerMappingUnderTheNameIsRefused) {
    FileMapping planted;
    ASSERT_EQ(FileMapping::Create("Global\\small", 100, nullptr, planted), kSuccess);
    FileMapping opened;
    EXPECT_EQ(FileMapping::Open("Global\\small", kMapRead | kMapWrite, kSize, OwnerCheck{}, opened),
              kErrorInvalidData);
    EXPECT_FALSE(opened.IsValid());
    EXPECT_EQ(FileMapping::Create("Global\\small", kSize, nullptr, opened), kErrorInvalidData);
    EXPECT_EQ(FileMapping::Open("Global\\small", kMapRead, 100, OwnerCheck{}, opened), kSuccess);
}

TEST_F(FileMappingTest, ForeignOwnerIsRefusedUnlessExpected) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a mapping as user 65534";
    const std::string helper = root_.path() + "/kobj_test_child";
    std::filesystem::copy_file(KOBJ_TEST_CHILD, helper);
    ::chmod(helper.c_str(), 0755);
    FileMapping own;  // the namespace folders are root's, as on a system where the service runs
    ASSERT_EQ(FileMapping::Create("Global\\own", 1, nullptr, own), kSuccess);
    // Only root and the administrators' group make global names: the plant is made and then given
    // to the user, as a mapping from before that rule, or from a member of that group, would be.
    ChildProcess planter(helper, {"hold-mapping", "Global\\planted", "4096", "7"});
    ASSERT_EQ(planter.ReadLine(kDeadlineMs), "ready");
    const std::string planted = root_.path() + "/run/kobj/global/planted";
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    FileMapping mapping;
    EXPECT_EQ(FileMapping::Open("Global\\planted", kMapRead, 4096, OwnerCheck{}, mapping),
              kErrorAccessDenied);
    EXPECT_EQ(FileMapping::Create("Global\\planted", 4096, nullptr, mapping), kErrorAccessDenied);
    OwnerCheck expected;
    expected.user = 65534;
    ASSERT_EQ(FileMapping::Open("Global\\planted", kMapRead, 4096, expected, mapping), kSuccess);
    EXPECT_EQ(mapping.owner(), 65534u);
    EXPECT_TRUE(AllBytesAre(mapping, std::byte{7}));
    // The planter's admin descriptor lets users read, not write: root reads and writes anyway,
    // another user only reads.
    ChildProcess reader(helper, {"--uid", "65533", "open-mapping", "Global\\planted", "4096", "1"});
    EXPECT_EQ(reader.Wait(kDeadlineMs), static_cast<int>(kErrorAccessDenied));
}

}  // namespace
}  // namespace nfx::kobj
