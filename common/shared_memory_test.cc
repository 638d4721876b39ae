#include "common/shared_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/testing/child_process.h"

namespace nfx::common {
namespace {

using kobj::testing::ChildProcess;

constexpr int kDeadlineMs = 10000;
constexpr const char* kBlock = "Global\\{420568FB-E846-4cb3-B485-25A89A56D91C}";
constexpr std::uint64_t kBlockSize = 687098;

class SharedMemoryViewTest : public ::testing::Test {
protected:
    platform::ScopedStateRoot root_;
};

TEST_F(SharedMemoryViewTest, CreatedNewVersusExisting) {
    SecurityDescriptor descriptor;
    AccessList* list = BuildAdminSD(&descriptor);
    SecurityAttributes attributes{&descriptor, false};
    SharedMemoryView service;
    service.Create(kBlockSize, kBlock, &attributes);
    EXPECT_TRUE(service.created_new());
    ASSERT_NE(service.view(), nullptr);
    auto* bytes = static_cast<unsigned char*>(service.view());
    EXPECT_TRUE(std::all_of(bytes, bytes + kBlockSize, [](unsigned char b) { return b == 0; }));
    const std::uint32_t pid = 4242;
    std::memcpy(bytes, &pid, sizeof pid);

    // A second service instance finds the block that a console still holds: same bytes.
    SharedMemoryView second;
    second.Create(kBlockSize, kBlock, &attributes);
    EXPECT_FALSE(second.created_new());
    EXPECT_EQ(second.last_error(), platform::kErrorAlreadyExists);
    EXPECT_EQ(std::memcmp(second.view(), &pid, sizeof pid), 0);
    FreeAdminSD(list);

    SharedMemoryView console;
    console.Open(kBlock, kBlockSize);
    ASSERT_NE(console.view(), nullptr);
    EXPECT_EQ(console.last_error(), 0u);
    EXPECT_EQ(std::memcmp(console.view(), &pid, sizeof pid), 0);
}

TEST_F(SharedMemoryViewTest, OpenFailuresNeverThrow) {
    SharedMemoryView missing;
    EXPECT_NO_THROW(missing.Open(kBlock, kBlockSize));
    EXPECT_EQ(missing.view(), nullptr);
    EXPECT_EQ(missing.last_error(), platform::kErrorFileNotFound);
    {
        SharedMemoryView destroyed_after_failure;
        destroyed_after_failure.Open("Global\\none", 1);
    }
    SharedMemoryView bad;
    try {
        bad.Create(0, kBlock, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const SystemErrorException& e) {
        EXPECT_EQ(e.code(), platform::kErrorInvalidParameter);
        EXPECT_EQ(bad.last_error(), platform::kErrorInvalidParameter);
    }
}

TEST_F(SharedMemoryViewTest, StaleBlockOfAKilledCreator) {
    ChildProcess creator(KOBJ_TEST_CHILD, {"hold-mapping", kBlock, "687098", "85"});
    ASSERT_EQ(creator.ReadLine(kDeadlineMs), "ready");
    SharedMemoryView view;
    view.Open(kBlock, kBlockSize);
    ASSERT_NE(view.view(), nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(view.view())[kBlockSize - 1], 85);
    view.Open("Global\\other", 1);  // drops the first view
    creator.Kill();
    ASSERT_TRUE(creator.Wait(kDeadlineMs));
    view.Open(kBlock, kBlockSize);
    EXPECT_EQ(view.last_error(), platform::kErrorFileNotFound);
    view.Create(kBlockSize, kBlock, nullptr);
    EXPECT_TRUE(view.created_new());
    EXPECT_EQ(static_cast<unsigned char*>(view.view())[kBlockSize - 1], 0);
}

TEST_F(SharedMemoryViewTest, SizeAndOwnerAreChecked) {
    SharedMemoryView planted;
    planted.Create(100, kBlock, nullptr);
    SharedMemoryView reader;
    reader.Open(kBlock, kBlockSize);
    EXPECT_EQ(reader.view(), nullptr);
    EXPECT_EQ(reader.last_error(), platform::kErrorInvalidData);
    EXPECT_THROW(reader.Create(kBlockSize, kBlock, nullptr), SystemErrorException);
    EXPECT_EQ(reader.last_error(), platform::kErrorInvalidData);

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a block as user 65534";
    const std::string helper = root_.path() + "/kobj_test_child";
    std::filesystem::copy_file(KOBJ_TEST_CHILD, helper);
    ::chmod(helper.c_str(), 0755);
    // Only root and group 0 make global names: the block is made, then given to the user.
    ChildProcess planter(helper, {"hold-mapping", "Global\\foreign", "687098", "1"});
    ASSERT_EQ(planter.ReadLine(kDeadlineMs), "ready");
    ASSERT_EQ(::chown((root_.path() + "/run/kobj/global/foreign").c_str(), 65534, 65534), 0);
    reader.Open("Global\\foreign", kBlockSize);
    EXPECT_EQ(reader.view(), nullptr);
    EXPECT_EQ(reader.last_error(), platform::kErrorAccessDenied);
    kobj::OwnerCheck expected;
    expected.user = 65534;
    reader.Open("Global\\foreign", kBlockSize, expected);
    EXPECT_NE(reader.view(), nullptr);
}

}  // namespace
}  // namespace nfx::common
